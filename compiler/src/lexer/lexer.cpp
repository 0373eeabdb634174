#include "lexer/lexer.hpp"

#include <algorithm>
#include <array>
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
// step and `tokenize`), so its outcome stays in registers.
#if defined(__GNUC__)
#define ZK_LEXER_INLINE [[gnu::always_inline]] inline
#else
#define ZK_LEXER_INLINE inline
#endif

namespace lexer::lexer {

namespace {

// What the first byte of a token decides.
enum class ByteClass : std::uint8_t {
  Error,       // no token starts with this byte
  Space,       // space, tab, line feed, carriage return
  Slash,       // "/": a comment or Token::Slash
  Digit,       // a number
  Quote,       // a string
  IdentStart,  // an ASCII letter or "_": an identifier or keyword
  Single,      // an operator of one byte only: + * . , ; : ( ) { } [ ]
  Equals,      // "=", "==", "=>"
  Bang,        // "!", "!="
  Less,        // "<", "<="
  Greater,     // ">", ">="
  Minus,       // "-", "->"
  Amp,         // "&&" only
  Pipe,        // "||" only
};

struct ByteTables {
  std::array<ByteClass, 256> first{};
  std::array<bool, 256> ident{};       // letters, digits and "_"
  std::array<Token::Kind, 256> single{};  // the kind of each ByteClass::Single byte
};

constexpr ByteTables make_tables() {
  ByteTables t;
  for (auto& c : t.first) c = ByteClass::Error;
  for (unsigned char c : {' ', '\t', '\n', '\r'}) t.first[c] = ByteClass::Space;
  for (int c = '0'; c <= '9'; ++c) {
    t.first[c] = ByteClass::Digit;
    t.ident[c] = true;
  }
  for (int c = 'a'; c <= 'z'; ++c) {
    t.first[c] = ByteClass::IdentStart;
    t.ident[c] = true;
  }
  for (int c = 'A'; c <= 'Z'; ++c) {
    t.first[c] = ByteClass::IdentStart;
    t.ident[c] = true;
  }
  t.first['_'] = ByteClass::IdentStart;
  t.ident['_'] = true;
  t.first['/'] = ByteClass::Slash;
  t.first['"'] = ByteClass::Quote;
  t.first['='] = ByteClass::Equals;
  t.first['!'] = ByteClass::Bang;
  t.first['<'] = ByteClass::Less;
  t.first['>'] = ByteClass::Greater;
  t.first['-'] = ByteClass::Minus;
  t.first['&'] = ByteClass::Amp;
  t.first['|'] = ByteClass::Pipe;
  const std::pair<char, Token::Kind> singles[] = {
      {'+', Token::Plus},   {'*', Token::Star},      {'.', Token::Dot},      {',', Token::Comma},
      {';', Token::Semicolon}, {':', Token::Colon},  {'(', Token::LParen},   {')', Token::RParen},
      {'{', Token::LBrace}, {'}', Token::RBrace},    {'[', Token::LBracket}, {']', Token::RBracket},
  };
  for (auto [c, kind] : singles) {
    t.first[static_cast<unsigned char>(c)] = ByteClass::Single;
    t.single[static_cast<unsigned char>(c)] = kind;
  }
  return t;
}

constexpr ByteTables tables = make_tables();

inline unsigned char byte_at(const char* text, std::size_t pos) { return static_cast<unsigned char>(text[pos]); }

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Runs of whitespace (indentation above all) and of identifier characters
// are scanned eight bytes at a time: every byte of a 64-bit word is tested at
// once, and the first byte outside the run ends it.
constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

// The high bit of every byte of `word` that equals `byte`, exactly.
inline std::uint64_t bytes_equal(std::uint64_t word, unsigned char byte) {
  std::uint64_t diff = word ^ (ones * byte);
  std::uint64_t nonzero = ((diff & ~high_bits) + ~high_bits) | diff;
  return ~nonzero & high_bits;
}

// The high bit of every byte of `word` in [lo, hi] (hi below 0x80; bytes from
// 0x80 up never match). The additions cannot carry from byte to byte.
inline std::uint64_t bytes_in_range(std::uint64_t word, unsigned char lo, unsigned char hi) {
  std::uint64_t low7 = word & ~high_bits;
  std::uint64_t at_least_lo = low7 + ones * static_cast<unsigned char>(0x80 - lo);
  std::uint64_t above_hi = low7 + ones * static_cast<unsigned char>(0x7F - hi);
  return at_least_lo & ~above_hi & ~word & high_bits;
}

inline std::uint64_t whitespace_bytes(std::uint64_t word) {
  return bytes_equal(word, ' ') | bytes_equal(word, '\t') | bytes_equal(word, '\n') | bytes_equal(word, '\r');
}

// Letters, digits and "_". Setting bit 5 of every byte turns exactly the
// upper-case letters into lower-case ones among the bytes that can land in
// "a".."z".
inline std::uint64_t ident_bytes(std::uint64_t word) {
  return bytes_in_range(word | (ones * 0x20), 'a', 'z') | bytes_in_range(word, '0', '9') | bytes_equal(word, '_');
}

#if defined(__SSE2__)
// Sixteen bytes at a time where the processor has 128-bit registers: one bit
// per byte of `text`, set for the bytes in the run.
inline unsigned whitespace_mask16(const char* text) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
  __m128i feed = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(blank, feed)));
}

// A byte is in [lo, lo + span] when its distance from lo, taken modulo 256,
// is at most span. Setting bit 5 turns exactly the upper-case letters into
// lower-case ones among the bytes that can land in "a".."z".
inline unsigned ident_mask16(const char* text) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  __m128i from_a = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(from_a, _mm_set1_epi8(25)), from_a);
  __m128i from_0 = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(from_0, _mm_set1_epi8(9)), from_0);
  __m128i underscore = _mm_cmpeq_epi8(v, _mm_set1_epi8('_'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), underscore)));
}
#endif

// The offset of the first byte from `pos` on that is not in the run.
template <class BlockTest, class WordTest, class ByteTest>
ZK_LEXER_INLINE std::size_t end_of_run(const char* text, std::size_t pos, std::size_t size,
                                       [[maybe_unused]] BlockTest in_run_block, WordTest in_run_word,
                                       ByteTest in_run_byte) {
#if defined(__SSE2__)
  while (size - pos >= 16) {
    unsigned outside = ~in_run_block(text + pos) & 0xFFFFu;
    if (outside != 0) return pos + static_cast<std::size_t>(std::countr_zero(outside));
    pos += 16;
  }
#endif
  while (size - pos >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text + pos, 8);
    std::uint64_t outside = ~in_run_word(word) & high_bits;
    if (outside != 0) {
      int bit = std::endian::native == std::endian::little ? std::countr_zero(outside) : std::countl_zero(outside);
      return pos + static_cast<std::size_t>(bit / 8);
    }
    pos += 8;
  }
  while (pos < size && in_run_byte(byte_at(text, pos))) ++pos;
  return pos;
}

#if defined(__SSE2__)
inline unsigned digit_mask16(const char* text) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  __m128i from_0 = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(from_0, _mm_set1_epi8(9)), from_0)));
}
#endif

#if defined(__SSE2__)
constexpr auto whitespace_block = whitespace_mask16;
constexpr auto digit_block = digit_mask16;
constexpr auto ident_block = ident_mask16;
#else
constexpr auto whitespace_block = nullptr;
constexpr auto digit_block = nullptr;
constexpr auto ident_block = nullptr;
#endif

// A token that follows the last one directly costs one table look-up; a
// blank or an indentation before a token ends within the first block.
ZK_LEXER_INLINE std::size_t skip_whitespace(const char* text, std::size_t pos, std::size_t size) {
  if (pos < size && tables.first[byte_at(text, pos)] != ByteClass::Space) return pos;
  return end_of_run(text, pos, size, whitespace_block, whitespace_bytes,
                    [](unsigned char c) { return tables.first[c] == ByteClass::Space; });
}

ZK_LEXER_INLINE std::size_t end_of_digits(const char* text, std::size_t pos, std::size_t size) {
  return end_of_run(text, pos, size, digit_block, [](std::uint64_t word) { return bytes_in_range(word, '0', '9'); },
                    is_digit);
}

ZK_LEXER_INLINE std::size_t end_of_ident(const char* text, std::size_t pos, std::size_t size) {
  return end_of_run(text, pos, size, ident_block, ident_bytes, [](unsigned char c) { return tables.ident[c]; });
}

// The keyword spelled by an identifier run. Each keyword has its own slot,
// found from its first two bytes and its length; the word then matches when
// its bytes, padded with zeros to 16, equal the slot's spelling. Slots
// without a keyword hold Ident and the spelling of no word, so the answer
// is picked without a branch.
constexpr std::string_view kind_spellings[] = {
#define ZK_KIND_SPELLING(name, text) text,
    ZK_TOKEN_KINDS(ZK_KIND_SPELLING)
#undef ZK_KIND_SPELLING
};

constexpr std::size_t keyword_width = 16;

constexpr std::size_t keyword_slot(unsigned char first, unsigned char second, std::size_t length) {
  return (first * 21u + second * 41u + length) & 63u;
}

struct KeywordTable {
  std::array<Token::Kind, 64> kind{};
  std::array<std::array<char, keyword_width>, 64> spelling{};
  // For each length below keyword_width, 0xFF in the bytes of the word and
  // 0 after them. Longer words use the all-zero mask of length 0, which
  // matches no keyword's spelling.
  std::array<std::array<unsigned char, keyword_width>, keyword_width> mask{};
  bool slots_distinct = true;
};

constexpr KeywordTable make_keyword_table() {
  KeywordTable t;
  for (auto& k : t.kind) k = Token::Ident;
  for (std::size_t kind = 0; kind < Token::Plus; ++kind) {
    std::string_view word = kind_spellings[kind];
    if (word.size() < 2 || word.size() >= keyword_width) t.slots_distinct = false;
    std::size_t slot = keyword_slot(static_cast<unsigned char>(word[0]), static_cast<unsigned char>(word[1]),
                                    word.size());
    if (t.kind[slot] != Token::Ident) t.slots_distinct = false;
    t.kind[slot] = static_cast<Token::Kind>(kind);
    for (std::size_t i = 0; i < word.size(); ++i) t.spelling[slot][i] = word[i];
  }
  for (std::size_t length = 0; length < keyword_width; ++length) {
    for (std::size_t i = 0; i < length; ++i) t.mask[length][i] = 0xFF;
  }
  return t;
}

constexpr KeywordTable keyword_table = make_keyword_table();
static_assert(keyword_table.slots_distinct, "every keyword needs a slot of its own, 2 to 15 bytes long");

inline std::uint64_t load_word(const void* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, 8);
  return word;
}

// The kind of the identifier run of `length` bytes at `text + start`: its
// keyword, or Ident. Reads 16 bytes from the word's start when the text has
// them; near the end of the text it copies the word first.
ZK_LEXER_INLINE Token::Kind word_kind(const char* text, std::size_t start, std::size_t length, std::size_t size) {
  const char* word = text + start;
  char padded[keyword_width] = {};
  if (size - start < keyword_width) {
    std::memcpy(padded, word, std::min(length, keyword_width));
    word = padded;
  }
  std::size_t slot = keyword_slot(static_cast<unsigned char>(word[0]), static_cast<unsigned char>(word[1]), length);
  const char* spelling = keyword_table.spelling[slot].data();
  const unsigned char* mask = keyword_table.mask[length < keyword_width ? length : 0].data();
  std::uint64_t differ = ((load_word(word) & load_word(mask)) ^ load_word(spelling)) |
                         ((load_word(word + 8) & load_word(mask + 8)) ^ load_word(spelling + 8));
  Token::Kind keyword = keyword_table.kind[slot];
  return differ == 0 ? keyword : Token::Ident;
}

// The offset just after the "*/" that closes a block comment whose body
// starts at `body`, or npos when the text ends first. Searches for each "/"
// and looks at the byte before it, so a run of "*" before the "/" closes too.
std::size_t block_comment_end(std::string_view text, std::size_t body) {
  std::size_t pos = body + 1;  // the earliest "/" that can close: "/*/" is open
  while (pos < text.size()) {
    const void* found = std::memchr(text.data() + pos, '/', text.size() - pos);
    if (found == nullptr) return std::string_view::npos;
    std::size_t slash = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (text[slash - 1] == '*') return slash + 1;
    pos = slash + 1;
  }
  return std::string_view::npos;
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

// What the scan for one token found: the step's outcome, the token's kind,
// and the range of the token (or of the error; for the end, the end twice).
struct Scanned {
  Step step;
  Token::Kind kind;
  std::size_t start;
  std::size_t end;
};

// The next-token step over the text from `pos` on, without payloads. The
// first byte decides the token's class; every class reads forward only, with
// one byte of look-ahead after a digit run's ".".
ZK_LEXER_INLINE Scanned scan(const char* text, std::size_t pos, const std::size_t size) {
  for (;;) {
    pos = skip_whitespace(text, pos, size);
    if (pos == size) return Scanned{Step::End, Token::Program, pos, pos};

    const unsigned char c = byte_at(text, pos);
    // The byte after the first, for operators of two bytes.
    auto next = [&] { return pos + 1 < size ? byte_at(text, pos + 1) : 0; };
    auto token = [&](Token::Kind kind, std::size_t length) {
      return Scanned{Step::Token, kind, pos, pos + length};
    };
    auto error = [&](std::size_t end) { return Scanned{Step::Error, Token::Program, pos, end}; };

    const ByteClass byte_class = tables.first[c];
    // Identifiers and keywords are the most frequent tokens by far.
    if (byte_class == ByteClass::IdentStart) {
      std::size_t p = end_of_ident(text, pos + 1, size);
      return Scanned{Step::Token, word_kind(text, pos, p - pos, size), pos, p};
    }
    switch (byte_class) {
      case ByteClass::IdentStart:  // taken above
        continue;

      case ByteClass::Single:
        return token(tables.single[c], 1);

      case ByteClass::Space:  // skipped above
        continue;

      case ByteClass::Slash: {
        if (next() == '/') {
          // A line comment ends before its line feed, which the whitespace
          // loop then skips.
          const void* feed = std::memchr(text + pos + 2, '\n', size - pos - 2);
          pos = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - text) : size;
          continue;
        }
        if (next() == '*') {
          std::size_t close = block_comment_end(std::string_view(text, size), pos + 2);
          if (close == std::string_view::npos) return error(size);
          pos = close;
          continue;
        }
        return token(Token::Slash, 1);
      }

      case ByteClass::Digit: {
        std::size_t p = end_of_digits(text, pos + 1, size);
        if (p + 1 < size && text[p] == '.' && is_digit(byte_at(text, p + 1))) {
          return Scanned{Step::Token, Token::Float, pos, end_of_digits(text, p + 2, size)};
        }
        return Scanned{Step::Token, Token::Int, pos, p};
      }

      case ByteClass::Quote: {
        const void* close = std::memchr(text + pos + 1, '"', size - pos - 1);
        if (close == nullptr) return error(size);
        return Scanned{Step::Token, Token::String, pos,
                       static_cast<std::size_t>(static_cast<const char*>(close) - text) + 1};
      }

      case ByteClass::Equals:
        if (next() == '=') return token(Token::EqEq, 2);
        if (next() == '>') return token(Token::FatArrow, 2);
        return token(Token::Assign, 1);
      case ByteClass::Bang:
        return next() == '=' ? token(Token::NotEq, 2) : token(Token::Bang, 1);
      case ByteClass::Less:
        return next() == '=' ? token(Token::LtEq, 2) : token(Token::Lt, 1);
      case ByteClass::Greater:
        return next() == '=' ? token(Token::GtEq, 2) : token(Token::Gt, 1);
      case ByteClass::Minus:
        return next() == '>' ? token(Token::Arrow, 2) : token(Token::Minus, 1);
      case ByteClass::Amp:
        if (next() == '&') return token(Token::AndAnd, 2);
        break;
      case ByteClass::Pipe:
        if (next() == '|') return token(Token::OrOr, 2);
        break;
      case ByteClass::Error:
        break;
    }

    // The error covers its first byte and the UTF-8 continuation bytes after
    // it: one character.
    std::size_t p = pos + 1;
    while (p < size && is_continuation(byte_at(text, p))) ++p;
    return error(p);
  }
}

}  // namespace

void debug_write(std::string& out, const SpannedToken& token) {
  common::Record(out, "SpannedToken")
      .field("token", token.token)
      .field("start", token.start)
      .field("end", token.end)
      .finish();
}

Lexer::Lexer(std::string_view source) : source_(source) {
  line_starts_.push_back(0);
  const char* text = source_.data();
  std::size_t pos = 0;
  while (pos < source_.size()) {
    const void* found = std::memchr(text + pos, '\n', source_.size() - pos);
    if (found == nullptr) break;
    pos = static_cast<std::size_t>(static_cast<const char*>(found) - text) + 1;
    line_starts_.push_back(pos);
  }
  line_starts_.push_back(source_.size());
}

Step Lexer::next_token() {
  Scanned found = scan(source_.data(), end_, source_.size());
  if (found.step == Step::Token) {
    pending_kind_ = found.kind;
    token_pending_ = true;
  } else if (token_pending_) {
    // The range moves on; the token found before stays current.
    fill_token();
  }
  start_ = found.start;
  end_ = found.end;
  return found.step;
}

void Lexer::fill_token() const {
  set_payload(token_, pending_kind_, std::string_view(source_.data() + start_, end_ - start_));
  token_pending_ = false;
}

// Runs the scan to the end of the text, keeping each token's kind and range
// only; the list reads payloads from its copy of the text when asked.
template <class Offset>
Tokenized Lexer::tokenize_into(TokenList& tokens, TokenList::List<TokenList::Range<Offset>>& ranges) {
  if (token_pending_) fill_token();
  const char* text = source_.data();
  const std::size_t size = source_.size();
  // Realistic text averages well over four bytes per token; room for that
  // avoids most regrowth of a long list. The list is written through raw
  // pointers, so growing is the only check per token.
  std::size_t capacity = (size - end_) / 4 + 16;
  std::size_t count = 0;
  tokens.kinds_.resize(capacity);
  ranges.resize(capacity);
  std::uint8_t* kinds = tokens.kinds_.data();
  TokenList::Range<Offset>* out = ranges.data();
  std::size_t pos = end_;
  for (;;) {
    Scanned found = scan(text, pos, size);
    if (found.step != Step::Token) {
      // The last token found stays the current one, as after the same
      // next-token steps.
      if (count > 0) {
        pending_kind_ = static_cast<Token::Kind>(kinds[count - 1]);
        start_ = out[count - 1].start;
        end_ = out[count - 1].end;
        fill_token();
      }
      start_ = found.start;
      end_ = found.end;
      if (found.step == Step::Error) return error_diagnostic();
      tokens.kinds_.resize(count);
      ranges.resize(count);
      tokens.text_.assign(source_);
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
    out[count] = {static_cast<Offset>(found.start), static_cast<Offset>(found.end)};
    ++count;
    pos = found.end;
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
  set_payload(spanned.token, kind(index), std::string_view(text_).substr(spanned.start, spanned.end - spanned.start));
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
  auto locate = [&](std::size_t offset) {
    auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    auto index = static_cast<std::size_t>(after - line_starts_.begin()) - 1;
    return std::pair{index + 1, offset - line_starts_[index] + 1};
  };
  auto [line, column] = locate(start);
  auto [end_line, end_column] = locate(end);
  return error::Span{std::move(file), line, column, end_line, end_column};
}

}  // namespace lexer::lexer
