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

// The offset of the first byte from `pos` on that is not in the run.
template <class WordTest, class ByteTest>
inline std::size_t end_of_run(const char* text, std::size_t pos, std::size_t size, WordTest in_run_word,
                              ByteTest in_run_byte) {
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

inline std::size_t skip_whitespace(const char* text, std::size_t pos, std::size_t size) {
  if (pos == size || tables.first[byte_at(text, pos)] != ByteClass::Space) return pos;
  // Most tokens stand one blank apart.
  if (pos + 1 == size || tables.first[byte_at(text, pos + 1)] != ByteClass::Space) return pos + 1;
  return end_of_run(text, pos + 1, size, whitespace_bytes,
                    [](unsigned char c) { return tables.first[c] == ByteClass::Space; });
}

inline std::size_t end_of_ident(const char* text, std::size_t pos, std::size_t size) {
  return end_of_run(text, pos, size, ident_bytes, [](unsigned char c) { return tables.ident[c]; });
}

// The keyword spelled by an identifier run, found by its first letter and
// length; most identifiers leave after looking at their first letter.
constexpr std::string_view kind_spellings[] = {
#define ZK_KIND_SPELLING(name, text) text,
    ZK_TOKEN_KINDS(ZK_KIND_SPELLING)
#undef ZK_KIND_SPELLING
};

struct KeywordBuckets {
  // For each lower-case letter, the keywords that start with it.
  std::array<std::array<std::uint8_t, 4>, 26> kinds{};
  std::array<std::uint8_t, 26> count{};
  std::size_t longest = 0;
};

constexpr KeywordBuckets make_keyword_buckets() {
  KeywordBuckets b;
  for (std::size_t kind = 0; kind < Token::Plus; ++kind) {
    auto letter = static_cast<std::size_t>(kind_spellings[kind][0] - 'a');
    b.kinds[letter][b.count[letter]++] = static_cast<std::uint8_t>(kind);
    b.longest = std::max(b.longest, kind_spellings[kind].size());
  }
  return b;
}

constexpr KeywordBuckets keyword_buckets = make_keyword_buckets();

inline bool match_keyword(std::string_view word, Token::Kind& kind) {
  auto first = static_cast<unsigned char>(word[0]);
  if (first < 'a' || first > 'z' || word.size() > keyword_buckets.longest) return false;
  std::size_t letter = first - 'a';
  for (std::size_t i = 0; i < keyword_buckets.count[letter]; ++i) {
    std::uint8_t candidate = keyword_buckets.kinds[letter][i];
    std::string_view spelling = kind_spellings[candidate];
    if (spelling == word) {
      kind = static_cast<Token::Kind>(candidate);
      return true;
    }
  }
  return false;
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

// The next-token step. The first byte decides the token's class; every class
// reads forward only, with one byte of look-ahead after a digit run's ".".
Step Lexer::next_token() {
  const char* text = source_.data();
  const std::size_t size = source_.size();
  std::size_t pos = end_;

  for (;;) {
    pos = skip_whitespace(text, pos, size);
    start_ = pos;
    if (pos == size) {
      end_ = pos;
      return Step::End;
    }

    const unsigned char c = byte_at(text, pos);
    const unsigned char next = pos + 1 < size ? byte_at(text, pos + 1) : 0;
    auto token = [&](Token::Kind kind, std::size_t length) {
      token_.kind = kind;
      token_.payload = std::monostate{};
      end_ = pos + length;
      return Step::Token;
    };
    auto error = [&](std::size_t end) {
      end_ = end;
      return Step::Error;
    };

    switch (tables.first[c]) {
      case ByteClass::Space:  // skipped above
        continue;

      case ByteClass::Slash: {
        if (next == '/') {
          // A line comment ends before its line feed, which the whitespace
          // loop then skips.
          const void* feed = std::memchr(text + pos + 2, '\n', size - pos - 2);
          pos = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - text) : size;
          continue;
        }
        if (next == '*') {
          std::size_t close = block_comment_end(source_, pos + 2);
          if (close == std::string_view::npos) return error(size);
          pos = close;
          continue;
        }
        return token(Token::Slash, 1);
      }

      case ByteClass::Digit: {
        std::size_t p = pos;
        std::int64_t value = 0;
        bool too_large = false;
        constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
        while (p < size && is_digit(byte_at(text, p))) {
          int digit = byte_at(text, p) - '0';
          if (value > (max - digit) / 10) too_large = true;
          if (!too_large) value = value * 10 + digit;
          ++p;
        }
        if (p + 1 < size && text[p] == '.' && is_digit(byte_at(text, p + 1))) {
          std::size_t q = p + 2;
          while (q < size && is_digit(byte_at(text, q))) ++q;
          token_.kind = Token::Float;
          token_.payload = float_value(source_.substr(pos, q - pos));
          end_ = q;
          return Step::Token;
        }
        // An integer beyond the signed 64-bit range still lexes, as the
        // largest value; the parser rejects the literal with its own message.
        token_.kind = Token::Int;
        token_.payload = too_large ? max : value;
        end_ = p;
        return Step::Token;
      }

      case ByteClass::Quote: {
        const void* close = std::memchr(text + pos + 1, '"', size - pos - 1);
        if (close == nullptr) return error(size);
        std::size_t q = static_cast<std::size_t>(static_cast<const char*>(close) - text);
        token_.kind = Token::String;
        token_.payload.emplace<common::ShortString>(source_.substr(pos + 1, q - pos - 1));
        end_ = q + 1;
        return Step::Token;
      }

      case ByteClass::IdentStart: {
        std::size_t p = end_of_ident(text, pos + 1, size);
        std::string_view word = source_.substr(pos, p - pos);
        Token::Kind kind;
        if (match_keyword(word, kind)) {
          token_.kind = kind;
          token_.payload = std::monostate{};
        } else {
          token_.kind = Token::Ident;
          token_.payload.emplace<common::ShortString>(word);
        }
        end_ = p;
        return Step::Token;
      }

      case ByteClass::Single:
        return token(tables.single[c], 1);
      case ByteClass::Equals:
        if (next == '=') return token(Token::EqEq, 2);
        if (next == '>') return token(Token::FatArrow, 2);
        return token(Token::Assign, 1);
      case ByteClass::Bang:
        return next == '=' ? token(Token::NotEq, 2) : token(Token::Bang, 1);
      case ByteClass::Less:
        return next == '=' ? token(Token::LtEq, 2) : token(Token::Lt, 1);
      case ByteClass::Greater:
        return next == '=' ? token(Token::GtEq, 2) : token(Token::Gt, 1);
      case ByteClass::Minus:
        return next == '>' ? token(Token::Arrow, 2) : token(Token::Minus, 1);
      case ByteClass::Amp:
        if (next == '&') return token(Token::AndAnd, 2);
        break;
      case ByteClass::Pipe:
        if (next == '|') return token(Token::OrOr, 2);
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

Tokenized Lexer::tokenize() {
  TokenList tokens;
  // Realistic text averages well over four bytes per token; reserving for
  // that avoids most regrowth of a long list.
  tokens.reserve(source_.size() / 5 + 16);
  for (;;) {
    switch (next_token()) {
      case Step::End:
        return tokens;
      case Step::Token:
        tokens.emplace_back(std::move(token_), start_, end_);
        continue;
      case Step::Error:
        break;
    }
    // The first character of the erroneous text; bytes that are not UTF-8
    // show as the replacement character.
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
