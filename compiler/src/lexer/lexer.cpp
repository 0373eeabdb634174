#include "lexer/lexer.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "common/debug_text.hpp"
#include "common/unicode.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The scan of one token is inlined into both of its loops (the next-token
// step and `tokenize`), so its outcome stays in registers; the scan of what
// is rare (strings, comments, long runs, errors) stays out of those loops,
// which keeps them small.
#if defined(__GNUC__)
#define ZK_LEXER_INLINE [[gnu::always_inline]] inline
#define ZK_LEXER_OUTLINE [[gnu::noinline]]
#else
#define ZK_LEXER_INLINE inline
#define ZK_LEXER_OUTLINE
#endif

namespace lexer::lexer {

namespace {

// The lexer's copy of the text ends in this many NUL bytes. The scanners
// read blocks of bytes ahead from any place at or before the end of the
// text: a window of 64 bytes, a block of 16 bytes, or the 16 bytes of a
// word. No run (whitespace, identifier characters, digits, UTF-8
// continuation bytes) takes in a NUL byte, so no scanner counts the bytes
// left: the NUL after the text ends each run, and a NUL met where a token
// should start is the end of the text when it stands at the end.
constexpr std::size_t window_size = 64;
constexpr std::size_t block = 16;
constexpr std::size_t padding = window_size;
static_assert(padding >= block, "a block read at the end of the text stays inside the copy");

// Tokens are taken from the masks only when they start in the first 48
// bytes of the window, so that a token of up to 16 bytes also ends in it;
// the window then moves on to the next token's start.
constexpr std::size_t window_refill = window_size - block;

// What the first byte of a token decides.
enum class ByteClass : std::uint8_t {
  Other,     // no token starts with this byte; NUL also ends the text
  Space,     // space, tab, line feed, carriage return
  Ident,     // an ASCII letter or "_": an identifier or keyword
  Digit,     // a number
  Operator,  // an operator or punctuation, "/" with the comments, "&" and "|"
  Quote,     // a string
};

// Markers beside the token kinds for what an operator byte may begin that
// is no token.
constexpr std::uint8_t line_comment = 0xF0;
constexpr std::uint8_t block_comment = 0xF1;
constexpr std::uint8_t no_token = 0xF2;  // a lone "&" or "|"
static_assert(Token::kind_count < line_comment, "markers stay apart from the kinds");

// The forms an operator byte begins: its one-byte form, and up to two bytes
// that may follow it to make a two-byte form (or a comment). A follower of
// 0x100 matches no byte.
struct OperatorForms {
  std::uint8_t one = no_token;
  std::uint8_t two_a = no_token;
  std::uint8_t two_b = no_token;
  std::uint16_t second_a = 0x100;
  std::uint16_t second_b = 0x100;
};

struct ByteTables {
  std::array<ByteClass, 256> first{};
  std::array<OperatorForms, 256> operators{};
};

constexpr ByteTables make_tables() {
  ByteTables t;
  for (auto& c : t.first) c = ByteClass::Other;
  for (unsigned char c : {' ', '\t', '\n', '\r'}) t.first[c] = ByteClass::Space;
  for (int c = '0'; c <= '9'; ++c) t.first[c] = ByteClass::Digit;
  for (int c = 'a'; c <= 'z'; ++c) t.first[c] = ByteClass::Ident;
  for (int c = 'A'; c <= 'Z'; ++c) t.first[c] = ByteClass::Ident;
  t.first['_'] = ByteClass::Ident;
  t.first['"'] = ByteClass::Quote;
  struct Form {
    char first;
    std::uint8_t one;
    char second_a;
    std::uint8_t two_a;
    char second_b;
    std::uint8_t two_b;
  };
  const Form forms[] = {
      {'+', Token::Plus, 0, no_token, 0, no_token},
      {'*', Token::Star, 0, no_token, 0, no_token},
      {'.', Token::Dot, 0, no_token, 0, no_token},
      {',', Token::Comma, 0, no_token, 0, no_token},
      {';', Token::Semicolon, 0, no_token, 0, no_token},
      {':', Token::Colon, 0, no_token, 0, no_token},
      {'(', Token::LParen, 0, no_token, 0, no_token},
      {')', Token::RParen, 0, no_token, 0, no_token},
      {'{', Token::LBrace, 0, no_token, 0, no_token},
      {'}', Token::RBrace, 0, no_token, 0, no_token},
      {'[', Token::LBracket, 0, no_token, 0, no_token},
      {']', Token::RBracket, 0, no_token, 0, no_token},
      {'=', Token::Assign, '=', Token::EqEq, '>', Token::FatArrow},
      {'!', Token::Bang, '=', Token::NotEq, 0, no_token},
      {'<', Token::Lt, '=', Token::LtEq, 0, no_token},
      {'>', Token::Gt, '=', Token::GtEq, 0, no_token},
      {'-', Token::Minus, '>', Token::Arrow, 0, no_token},
      {'&', no_token, '&', Token::AndAnd, 0, no_token},
      {'|', no_token, '|', Token::OrOr, 0, no_token},
      {'/', Token::Slash, '/', line_comment, '*', block_comment},
  };
  for (const Form& form : forms) {
    auto c = static_cast<unsigned char>(form.first);
    t.first[c] = ByteClass::Operator;
    OperatorForms& entry = t.operators[c];
    entry.one = form.one;
    if (form.second_a != 0) {
      entry.second_a = static_cast<unsigned char>(form.second_a);
      entry.two_a = form.two_a;
    }
    if (form.second_b != 0) {
      entry.second_b = static_cast<unsigned char>(form.second_b);
      entry.two_b = form.two_b;
    }
  }
  return t;
}

constexpr ByteTables tables = make_tables();

inline unsigned char byte_of(const char* p) { return static_cast<unsigned char>(*p); }

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The place of the lowest set bit of a mask known to have one. Without
// that knowledge a count of trailing zeros must also give 64 for an empty
// mask, which costs a test and a move on processors without a count
// instruction defined for zero.
inline std::size_t lowest_bit(std::uint64_t mask) {
  assert(mask != 0 && "a mask with a set bit");
#if defined(__GNUC__)
  return static_cast<std::size_t>(__builtin_ctzll(mask));
#else
  return static_cast<std::size_t>(std::countr_zero(mask));
#endif
}

// Masks of one block: bit i is set when byte i of the 16 bytes at `p` is in
// the run. Where the processor has 128-bit registers all 16 bytes are
// tested at once.
#if defined(__SSE2__)
inline __m128i load_block(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline unsigned bits_of(__m128i bytes) { return static_cast<unsigned>(_mm_movemask_epi8(bytes)); }

inline __m128i bytes_equal(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }

// A byte lies in [lo, lo + n) when adding 0x80 - lo moves it into the n
// smallest signed byte values: one signed comparison.
inline __m128i bytes_in(__m128i v, char lo, int n) {
  __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
  return _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(-128 + n)), shifted);
}

inline __m128i digit_bytes(__m128i v) { return bytes_in(v, '0', 10); }

// Letters, digits and "_". Setting bit 5 turns exactly the upper-case
// letters into lower-case ones among the bytes that can land in "a".."z".
inline __m128i word_bytes(__m128i v) {
  __m128i letter = bytes_in(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
  return _mm_or_si128(_mm_or_si128(letter, digit_bytes(v)), bytes_equal(v, '_'));
}

// Spaces and line feeds only: they make up almost all whitespace, and the
// caller steps over a tab or carriage return that ends the block's run.
inline unsigned blank_mask(const char* p) {
  __m128i v = load_block(p);
  return bits_of(_mm_or_si128(bytes_equal(v, ' '), bytes_equal(v, '\n')));
}

inline unsigned digit_mask(const char* p) { return bits_of(digit_bytes(load_block(p))); }

inline unsigned ident_mask(const char* p) { return bits_of(word_bytes(load_block(p))); }
#else
template <class InRun>
unsigned block_mask(const char* p, InRun in_run) {
  unsigned mask = 0;
  for (std::size_t i = 0; i < block; ++i) {
    if (in_run(byte_of(p + i))) mask |= 1u << i;
  }
  return mask;
}

inline unsigned blank_mask(const char* p) {
  return block_mask(p, [](unsigned char c) { return c == ' ' || c == '\n'; });
}

inline unsigned digit_mask(const char* p) { return block_mask(p, is_digit); }

inline unsigned ident_mask(const char* p) {
  return block_mask(p, [](unsigned char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  });
}
#endif

using detail::Window;

// The masks of the window of 64 bytes from `p` on. Every byte from the
// refill place on counts as a possible token start: the scan moves the
// window on when it reaches one, so the whitespace there is never needed.
ZK_LEXER_INLINE Window classify(const char* p) {
  Window window;
  window.base = p;
  window.solid = ~std::uint64_t{0} << window_refill;
  std::uint64_t word = 0;
  std::uint64_t digit = 0;
#if defined(__SSE2__)
  for (std::size_t at = 0; at < window_size; at += block) {
    __m128i v = load_block(p + at);
    if (at < window_refill) {
      __m128i blank = _mm_or_si128(_mm_or_si128(bytes_equal(v, ' '), bytes_equal(v, '\n')),
                                   _mm_or_si128(bytes_equal(v, '\t'), bytes_equal(v, '\r')));
      window.solid |= std::uint64_t{static_cast<std::uint16_t>(~bits_of(blank))} << at;
    }
    word |= std::uint64_t{bits_of(word_bytes(v))} << at;
    digit |= std::uint64_t{bits_of(digit_bytes(v))} << at;
  }
#else
  for (std::size_t at = 0; at < window_size; ++at) {
    const ByteClass byte_class = tables.first[byte_of(p + at)];
    const std::uint64_t bit = std::uint64_t{1} << at;
    if (byte_class != ByteClass::Space) window.solid |= bit;
    if (byte_class == ByteClass::Ident || byte_class == ByteClass::Digit) word |= bit;
    if (byte_class == ByteClass::Digit) digit |= bit;
  }
#endif
  window.letter = word & ~digit;
  window.not_word = ~word;
  window.not_digit = ~digit;
  return window;
}

// The first byte from `p` on that is outside the run whose block masks
// `mask_of` gives. The NUL bytes after the text end every run.
template <class MaskOf>
ZK_LEXER_INLINE const char* end_of_run(const char* p, MaskOf mask_of) {
  for (;;) {
    unsigned outside = ~mask_of(p) & 0xFFFFu;
    if (outside != 0) return p + lowest_bit(outside);
    p += block;
  }
}

// The first byte from `p` on that is no whitespace.
ZK_LEXER_INLINE const char* skip_whitespace(const char* p) {
  for (;;) {
    p = end_of_run(p, blank_mask);
    if (*p != '\t' && *p != '\r') return p;
    ++p;
  }
}

// The keyword spelled by an identifier run, found by a perfect hash: the
// word's first eight bytes (with zeros after the word) times a constant,
// whose top six bits pick a slot of its own for every keyword. The word is
// the slot's keyword when its first sixteen bytes, with zeros after the
// word, equal the keyword's; a word of 16 bytes or more keeps none of its
// bytes and so matches no keyword. Empty slots hold Ident and zeros, which
// no word of one to fifteen bytes equals, so the answer is picked without a
// branch.
constexpr std::string_view kind_spellings[] = {
#define ZK_KIND_SPELLING(name, text) text,
    ZK_TOKEN_KINDS(ZK_KIND_SPELLING)
#undef ZK_KIND_SPELLING
};

constexpr std::uint64_t keyword_multiplier = 0x2e555b8e1fcfdaabULL;
constexpr unsigned keyword_slot_bits = 6;

constexpr std::size_t keyword_slot(std::uint64_t head) {
  return static_cast<std::size_t>((head * keyword_multiplier) >> (64 - keyword_slot_bits));
}

// The word as its bytes are laid out in memory, read as a 64-bit number.
constexpr std::uint64_t native_word(std::string_view bytes) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) {
    unsigned shift = std::endian::native == std::endian::little ? 8 * i : 8 * (7 - i);
    word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << shift;
  }
  return word;
}

struct KeywordTable {
  std::array<Token::Kind, 1u << keyword_slot_bits> kind{};
  std::array<std::uint64_t, 1u << keyword_slot_bits> head{};
  std::array<std::uint64_t, 1u << keyword_slot_bits> tail{};
  // For each word length below 16: all ones over the word's bytes in the
  // first and second eight bytes, zeros after them. Longer words use the
  // masks of length 0.
  std::array<std::uint64_t, 16> head_mask{};
  std::array<std::uint64_t, 16> tail_mask{};
  bool slots_distinct = true;
};

constexpr KeywordTable make_keyword_table() {
  KeywordTable t;
  for (auto& k : t.kind) k = Token::Ident;
  const std::string_view ones = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff";
  for (std::size_t length = 1; length < 16; ++length) {
    t.head_mask[length] = native_word(ones.substr(0, std::min<std::size_t>(length, 8)));
    t.tail_mask[length] = length > 8 ? native_word(ones.substr(0, length - 8)) : 0;
  }
  for (std::size_t kind = 0; kind < Token::Plus; ++kind) {
    std::string_view word = kind_spellings[kind];
    if (word.empty() || word.size() >= 16) t.slots_distinct = false;
    std::uint64_t head = native_word(word);
    std::size_t slot = keyword_slot(head);
    if (t.kind[slot] != Token::Ident) t.slots_distinct = false;
    t.kind[slot] = static_cast<Token::Kind>(kind);
    t.head[slot] = head;
    t.tail[slot] = word.size() > 8 ? native_word(word.substr(8)) : 0;
  }
  return t;
}

constexpr KeywordTable keyword_table = make_keyword_table();
static_assert(keyword_table.slots_distinct, "every keyword needs a slot of its own and 1 to 15 bytes");

inline std::uint64_t load_word(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, 8);
  return word;
}

// The kind of the identifier run of `length` bytes at `word`: its keyword,
// or Ident. Reads 16 bytes from the word's start, which the copy's NUL
// bytes after the text always allow.
ZK_LEXER_INLINE Token::Kind word_kind(const char* word, std::size_t length) {
  std::size_t masked = length < 16 ? length : 0;
  std::uint64_t head = load_word(word) & keyword_table.head_mask[masked];
  std::uint64_t tail = load_word(word + 8) & keyword_table.tail_mask[masked];
  std::size_t slot = keyword_slot(head);
  std::uint64_t differ = (head ^ keyword_table.head[slot]) | (tail ^ keyword_table.tail[slot]);
  // Chosen by a mask rather than a branch: whether a word is a keyword
  // follows no pattern that a branch predictor could learn.
  const unsigned keyword = keyword_table.kind[slot];
  const unsigned is_keyword = 0u - static_cast<unsigned>(differ == 0);
  return static_cast<Token::Kind>(Token::Ident ^ ((keyword ^ Token::Ident) & is_keyword));
}

// The byte just after the "*/" that closes a block comment whose body
// starts at `body`, or nullptr when the text ends first. Searches for each
// "/" and looks at the byte before it, so a run of "*" before the "/"
// closes too.
const char* block_comment_end(const char* body, const char* end) {
  const char* p = body + 1;  // the earliest "/" that can close: "/*/" is open
  while (p < end) {
    const void* found = std::memchr(p, '/', static_cast<std::size_t>(end - p));
    if (found == nullptr) return nullptr;
    const char* slash = static_cast<const char*>(found);
    if (slash[-1] == '*') return slash + 1;
    p = slash + 1;
  }
  return nullptr;
}

// The value of a decimal float text "digits.digits", rounded to nearest. A
// value beyond the format is infinity; one below its smallest step is zero.
double float_value(std::string_view text) {
  double value = 0.0;
  auto read = std::from_chars(text.data(), text.data() + text.size(), value);
  if (read.ec != std::errc::result_out_of_range) return value;
  std::size_t dot = text.find('.');
  bool whole_part_nonzero = text.substr(0, dot).find_first_not_of('0') != std::string_view::npos;
  return whole_part_nonzero ? std::numeric_limits<double>::infinity() : 0.0;
}

// The value of a decimal digit run; a value beyond the signed 64-bit range
// is the largest one (the parser rejects the literal with its own message).
std::int64_t int_value(std::string_view digits) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : digits) {
    int digit = c - '0';
    if (value > (max - digit) / 10) return max;
    value = value * 10 + digit;
  }
  return value;
}

// The payload of a token of `kind` whose text is `word`: the text between
// the quotes of a string, the name of an identifier, the value of a number.
void set_payload(Token& token, Token::Kind kind, std::string_view word) {
  token.kind = kind;
  switch (kind) {
    case Token::Float:
      token.payload = float_value(word);
      return;
    case Token::Int:
      token.payload = int_value(word);
      return;
    case Token::String:
      token.payload.emplace<common::ShortString>(word.substr(1, word.size() - 2));
      return;
    case Token::Ident:
      token.payload.emplace<common::ShortString>(word);
      return;
    default:
      token.payload = std::monostate{};
      return;
  }
}

// The operator at `p`, a comment marker, or no_token: the two-byte form
// wins when its second byte follows.
struct OperatorFound {
  std::uint8_t kind;
  std::size_t length;
};

ZK_LEXER_INLINE OperatorFound operator_at(const char* p) {
  const OperatorForms& forms = tables.operators[byte_of(p)];
  const unsigned second = byte_of(p + 1);
  if (second == forms.second_a) return {forms.two_a, 2};
  if (second == forms.second_b) return {forms.two_b, 2};
  return {forms.one, 1};
}

// What the scan for one token found: the step's outcome, the token's kind,
// and the range of the token (or of the error; for the end, the end twice).
struct Scanned {
  Step step;
  Token::Kind kind;
  const char* start;
  const char* end;
};

// The next-token step over the copy of the text from `p` on, without
// payloads. The first byte decides the token's class; every class reads
// forward only, with one byte of look-ahead after a digit run's ".".
ZK_LEXER_OUTLINE Scanned scan_bytes(const char* p, const char* const end) {
  for (;;) {
    ByteClass byte_class = tables.first[byte_of(p)];
    if (byte_class == ByteClass::Space) {
      p = skip_whitespace(p + 1);
      byte_class = tables.first[byte_of(p)];
    }

    // Identifiers and keywords are the most frequent tokens by far, then
    // operators and punctuation.
    if (byte_class == ByteClass::Ident) {
      const char* q = end_of_run(p + 1, ident_mask);
      return Scanned{Step::Token, word_kind(p, static_cast<std::size_t>(q - p)), p, q};
    }

    if (byte_class == ByteClass::Operator) {
      const auto [kind, length] = operator_at(p);
      if (kind < Token::kind_count) return Scanned{Step::Token, static_cast<Token::Kind>(kind), p, p + length};
      if (kind == line_comment) {
        // A line comment ends before its line feed, which the whitespace
        // loop then skips.
        const void* feed = std::memchr(p + 2, '\n', static_cast<std::size_t>(end - (p + 2)));
        p = feed != nullptr ? static_cast<const char*>(feed) : end;
        continue;
      }
      if (kind == block_comment) {
        const char* close = block_comment_end(p + 2, end);
        if (close == nullptr) return Scanned{Step::Error, Token::Program, p, end};
        p = close;
        continue;
      }
      // A lone "&" or "|" is an error, as below.
    }

    if (byte_class == ByteClass::Digit) {
      const char* q = end_of_run(p + 1, digit_mask);
      if (*q == '.' && is_digit(byte_of(q + 1))) {
        return Scanned{Step::Token, Token::Float, p, end_of_run(q + 2, digit_mask)};
      }
      return Scanned{Step::Token, Token::Int, p, q};
    }

    if (byte_class == ByteClass::Quote) {
      const void* close = std::memchr(p + 1, '"', static_cast<std::size_t>(end - (p + 1)));
      if (close == nullptr) return Scanned{Step::Error, Token::Program, p, end};
      return Scanned{Step::Token, Token::String, p, static_cast<const char*>(close) + 1};
    }

    if (p == end) return Scanned{Step::End, Token::Program, end, end};

    // The error covers its first byte and the UTF-8 continuation bytes after
    // it: one character.
    const char* q = p + 1;
    while (is_continuation(byte_of(q))) ++q;
    return Scanned{Step::Error, Token::Program, p, q};
  }
}

// The token from `start` on, read byte by byte. It may end anywhere after
// the window; the window then moves on to its end.
ZK_LEXER_OUTLINE Scanned scan_bytes(const char* start, const char* const end, Window& window) {
  Scanned found = scan_bytes(start, end);
  if (static_cast<std::size_t>(found.end - window.base) >= window_refill) window = classify(found.end);
  return found;
}

// The next-token step as `scan_bytes` takes it, with the ends of the
// frequent tokens (identifiers, keywords, operators, integers and short
// floats) found in the masks of `window`. Everything else, and every run
// that reaches the end of the window, is left to `scan_bytes` from the
// token's first byte. `p` lies in the window, and so does the end of the
// token found, or the window moves on to it.
ZK_LEXER_INLINE Scanned scan(Window& window, const char* p, const char* const end) {
  // The bits from the refill place on are all set, so a start is always
  // found; past the refill place the window moves on to it.
  const auto at = static_cast<std::size_t>(p - window.base);
  std::size_t first = at + lowest_bit(window.solid >> at);
  while (first >= window_refill) {
    window = classify(window.base + first);
    first = lowest_bit(window.solid);
  }
  const char* const start = window.base + first;

  // Identifiers, the most frequent tokens, are told from the masks alone,
  // without waiting for the byte.
  if ((window.letter >> first) & 1) {
    const std::uint64_t rest = window.not_word >> (first + 1);
    if (rest != 0) {
      const char* const stop = start + 1 + lowest_bit(rest);
      return Scanned{Step::Token, word_kind(start, static_cast<std::size_t>(stop - start)), start, stop};
    }
    return scan_bytes(start, end, window);
  }

  if (!((window.not_digit >> first) & 1)) {
    const std::uint64_t rest = window.not_digit >> (first + 1);
    if (rest != 0) {
      const std::size_t digits_end = first + 1 + lowest_bit(rest);
      const char* const stop = window.base + digits_end;
      if (*stop != '.' || !is_digit(byte_of(stop + 1))) return Scanned{Step::Token, Token::Int, start, stop};
      if (digits_end + 2 < window_size) {
        const std::uint64_t fraction = window.not_digit >> (digits_end + 2);
        if (fraction != 0) return Scanned{Step::Token, Token::Float, start, stop + 2 + lowest_bit(fraction)};
      }
    }
    return scan_bytes(start, end, window);
  }

  // Operators. Bytes that begin no operator have no forms, and go to the
  // byte scan with the comments and the lone "&" and "|".
  const auto [kind, length] = operator_at(start);
  if (kind < Token::kind_count) return Scanned{Step::Token, static_cast<Token::Kind>(kind), start, start + length};
  return scan_bytes(start, end, window);
}

}  // namespace

void debug_write(std::string& out, const SpannedToken& token) {
  common::Record(out, "SpannedToken")
      .field("token", token.token)
      .field("start", token.start)
      .field("end", token.end)
      .finish();
}

// Copies the text into the lexer's own copy, followed by NUL bytes.
Lexer::Lexer(std::string_view source) : source_(source) {
  const std::size_t size = source_.size();
  std::shared_ptr<char[]> copy(new char[size + padding]);
  if (size > 0) std::memcpy(copy.get(), source_.data(), size);
  std::memset(copy.get() + size, 0, padding);
  text_ = std::move(copy);
  window_ = classify(text_.get());
}

const std::vector<std::size_t>& Lexer::line_starts() const {
  if (!line_starts_.empty()) return line_starts_;
  const char* text = text_.get();
  const std::size_t size = source_.size();
  line_starts_.push_back(0);
  std::size_t pos = 0;
  while (pos < size) {
    const void* found = std::memchr(text + pos, '\n', size - pos);
    if (found == nullptr) break;
    pos = static_cast<std::size_t>(static_cast<const char*>(found) - text) + 1;
    line_starts_.push_back(pos);
  }
  line_starts_.push_back(size);
  return line_starts_;
}

Step Lexer::next_token() {
  const char* text = text_.get();
  Scanned found = scan(window_, text + end_, text + source_.size());
  if (found.step == Step::Token) {
    pending_kind_ = found.kind;
    token_pending_ = true;
  } else if (token_pending_) {
    // The range moves on; the token found before stays current.
    fill_token();
  }
  start_ = static_cast<std::size_t>(found.start - text);
  end_ = static_cast<std::size_t>(found.end - text);
  return found.step;
}

void Lexer::fill_token() const {
  set_payload(token_, pending_kind_, std::string_view(text_.get() + start_, end_ - start_));
  token_pending_ = false;
}

// Runs the scan to the end of the text, keeping each token's kind and range
// only; the list reads payloads from the shared copy of the text when asked.
template <class Offset>
Tokenized Lexer::tokenize_into(TokenList& tokens, TokenList::List<TokenList::Range<Offset>>& ranges) {
  if (token_pending_) fill_token();
  const char* text = text_.get();
  const char* const end = text + source_.size();
  // Realistic text averages well over four bytes per token; room for that
  // avoids most regrowth of a long list. The list is written through raw
  // pointers, so growing is the only check per token.
  std::size_t capacity = (source_.size() - end_) / 4 + 16;
  std::size_t count = 0;
  tokens.kinds_.resize(capacity);
  ranges.resize(capacity);
  std::uint8_t* kinds = tokens.kinds_.data();
  TokenList::Range<Offset>* out = ranges.data();
  const char* p = text + end_;
  Window window = window_;
  for (;;) {
    Scanned found = scan(window, p, end);
    if (found.step != Step::Token) {
      // The last token found stays the current one, as after the same
      // next-token steps.
      if (count > 0) {
        pending_kind_ = static_cast<Token::Kind>(kinds[count - 1]);
        start_ = out[count - 1].start;
        end_ = out[count - 1].end;
        fill_token();
      }
      start_ = static_cast<std::size_t>(found.start - text);
      end_ = static_cast<std::size_t>(found.end - text);
      window_ = window;
      if (found.step == Step::Error) return error_diagnostic();
      tokens.kinds_.resize(count);
      ranges.resize(count);
      tokens.text_ = text_;
      return std::move(tokens);
    }
    if (count == capacity) {
      capacity *= 2;
      tokens.kinds_.resize(capacity);
      ranges.resize(capacity);
      kinds = tokens.kinds_.data();
      out = ranges.data();
    }
    kinds[count] = found.kind;
    out[count] = {static_cast<Offset>(found.start - text), static_cast<Offset>(found.end - text)};
    ++count;
    p = found.end;
  }
}

Tokenized Lexer::tokenize() {
  TokenList tokens;
  if (source_.size() <= std::numeric_limits<std::uint32_t>::max()) return tokenize_into(tokens, tokens.narrow_);
  return tokenize_into(tokens, tokens.wide_);
}

// The first character of the erroneous text names the error; bytes that are
// not UTF-8 show as the replacement character.
error::Diagnostic Lexer::error_diagnostic() const {
  common::Decoded first = common::decode_utf8(source_, start_);
  std::string character;
  common::append_utf8(character, first.valid ? first.code_point : U'\uFFFD');

  error::Diagnostic diagnostic;
  diagnostic.message = "unexpected character '" + character + "'";
  diagnostic.span = byte_to_span(start_, end_, common::ShortString());
  diagnostic.suggestions.push_back("check for typos or unsupported syntax");
  diagnostic.level = error::DiagnosticLevel::Error;
  return diagnostic;
}

SpannedToken TokenList::operator[](std::size_t index) const {
  SpannedToken spanned;
  spanned.start = start(index);
  spanned.end = end(index);
  set_payload(spanned.token, kind(index), std::string_view(text_.get() + spanned.start, spanned.end - spanned.start));
  return spanned;
}

bool operator==(const TokenList& a, const TokenList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.kind(i) != b.kind(i) || a[i] != b[i]) return false;
  }
  return true;
}

void debug_write(std::string& out, const TokenList& tokens) {
  out += '[';
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += ", ";
    debug_write(out, tokens[i]);
  }
  out += ']';
}

// For each offset: the last line start at or before it gives the line, and
// the distance from it the column. An offset at the end of the text falls at
// column 1 of the line after the last line start.
error::Span Lexer::byte_to_span(std::size_t start, std::size_t end, common::ShortString file) const {
  const std::vector<std::size_t>& starts = line_starts();
  auto locate = [&](std::size_t offset) {
    auto after = std::upper_bound(starts.begin(), starts.end(), offset);
    auto index = static_cast<std::size_t>(after - starts.begin()) - 1;
    return std::pair{index + 1, offset - starts[index] + 1};
  };
  auto [line, column] = locate(start);
  auto [end_line, end_column] = locate(end);
  return error::Span{std::move(file), line, column, end_line, end_column};
}

}  // namespace lexer::lexer
