#pragma once

// The lexer cuts Zelk source text into tokens with their byte ranges, or
// stops at the first lexical error with one diagnostic. The compilation
// session runs it as a lexical check before parsing and uses only the count
// of tokens; the parser reads the text itself.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/short_string.hpp"
#include "error/error.hpp"
#include "lexer/token.hpp"

namespace lexer::lexer {

using token::Token;

// A token with its byte range in the text: [start, end).
struct SpannedToken {
  Token token;
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const SpannedToken&, const SpannedToken&) = default;
};

// Debug text: SpannedToken { token: Ident("x"), start: 0, end: 1 }.
void debug_write(std::string& out, const SpannedToken& token);

// The tokens of one text, kept compactly: a kind byte and a byte range per
// token, with a copy of the text from which each payload is read when the
// token is looked at. The list shares that copy with the lexer that made it,
// so it stays valid after the lexer and its text are gone. Tokens come out
// as `SpannedToken` values.
class TokenList {
 public:
  class iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = SpannedToken;
    using reference = SpannedToken;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    SpannedToken operator*() const { return (*list_)[index_]; }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++index_;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.index_ == b.index_; }

   private:
    friend class TokenList;
    iterator(const TokenList* list, std::size_t index) : list_(list), index_(index) {}
    const TokenList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using const_iterator = iterator;
  using value_type = SpannedToken;
  using size_type = std::size_t;

  TokenList() = default;

  std::size_t size() const noexcept { return kinds_.size(); }
  bool empty() const noexcept { return kinds_.empty(); }

  // The token at `index` (below `size()`) with its payload and range.
  SpannedToken operator[](std::size_t index) const;

  // The kind and range alone, without reading a payload.
  Token::Kind kind(std::size_t index) const noexcept { return static_cast<Token::Kind>(kinds_[index]); }
  std::size_t start(std::size_t index) const noexcept {
    return wide_.empty() ? narrow_[index].start : wide_[index].start;
  }
  std::size_t end(std::size_t index) const noexcept { return wide_.empty() ? narrow_[index].end : wide_[index].end; }

  iterator begin() const noexcept { return iterator(this, 0); }
  iterator end() const noexcept { return iterator(this, size()); }

  friend bool operator==(const TokenList& a, const TokenList& b);

 private:
  friend class Lexer;

  template <class Offset>
  struct Range {
    Offset start;
    Offset end;
  };

  // Leaves new elements uninitialised, so the lexer can size the lists
  // ahead and write each token once.
  template <class T>
  struct Uninitialised : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = Uninitialised<U>;
    };
    Uninitialised() = default;
    template <class U>
    Uninitialised(const Uninitialised<U>&) noexcept {}
    template <class U>
    void construct(U* place) noexcept {
      ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
      ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
  };
  template <class T>
  using List = std::vector<T, Uninitialised<T>>;

  // The lexer's copy of the text; nobody writes to it once it is made.
  std::shared_ptr<const char[]> text_;
  List<std::uint8_t> kinds_;
  // Texts shorter than 4 GiB keep 32-bit ranges; longer ones 64-bit ranges.
  List<Range<std::uint32_t>> narrow_;
  List<Range<std::uint64_t>> wide_;
};

// Debug text: the tokens as a list, [SpannedToken { ... }, ...].
void debug_write(std::string& out, const TokenList& tokens);

// What one next-token step found.
enum class Step : std::uint8_t {
  Token,  // a token, now current, with its range
  End,    // nothing but whitespace and comments was left
  Error,  // a lexical error over the current range
};

namespace detail {

// Bit masks over the 64 bytes of the lexer's copy of the text from `base`
// on, bit i for byte i: where a token may start (no whitespace), which
// bytes begin an identifier (letters and "_"), and which bytes are no
// identifier character and no digit. The scanner finds where runs end from
// these masks, without reading the bytes again for every token.
struct Window {
  const char* base = nullptr;
  std::uint64_t solid = 0;
  std::uint64_t letter = 0;
  std::uint64_t not_word = 0;
  std::uint64_t not_digit = 0;
};

}  // namespace detail

// The outcome of `tokenize`: the tokens in text order (index 0), or the
// diagnostic of the first lexical error (index 1).
using Tokenized = std::variant<TokenList, error::Diagnostic>;

// One lexer per source text. It borrows the text, which must outlive it.
class Lexer {
 public:
  // Builds the line-start table and stands at offset 0 with no current token.
  explicit Lexer(std::string_view source);

  // The next-token step: from the end of the current token, skips whitespace
  // and comments and recognises one token, or finds the end of the text, or
  // a lexical error. `token()`, `start()` and `end()` then describe it.
  Step next_token();

  // The step finds only the kind and range; the payload is read from the
  // text the first time the token is asked for.
  const Token& token() const {
    if (token_pending_) fill_token();
    return token_;
  }
  std::size_t start() const noexcept { return start_; }
  std::size_t end() const noexcept { return end_; }

  // Runs the next-token step to the end of the text. At the first lexical
  // error the tokens collected so far are dropped and the error's diagnostic
  // is returned instead: "unexpected character '{}'" with the first
  // character of the erroneous text.
  Tokenized tokenize();

  // The line and column of both ends of a byte range, in a span naming `file`.
  error::Span byte_to_span(std::size_t start, std::size_t end, common::ShortString file) const;

  // 0, one past each line feed in text order, then the length of the text.
  // Made the first time it is asked for, here or by `byte_to_span`: lexing
  // alone never needs it.
  const std::vector<std::size_t>& line_starts() const;

  std::string_view source() const noexcept { return source_; }

 private:
  template <class Offset>
  Tokenized tokenize_into(TokenList& tokens, TokenList::List<TokenList::Range<Offset>>& ranges);
  error::Diagnostic error_diagnostic() const;

  void fill_token() const;

  std::string_view source_;
  // A copy of the source followed by NUL bytes, which no run of whitespace,
  // identifier characters or digits takes in: the scanners read blocks of
  // bytes ahead and stop at the end of the text without counting.
  std::shared_ptr<const char[]> text_;
  // The masks of the part of the copy where the scan stands.
  detail::Window window_;
  // Empty until first asked for; it always has two entries or more after.
  mutable std::vector<std::size_t> line_starts_;
  // The current token; while `token_pending_`, only `pending_kind_` is known
  // and the payload still has to be read from [start_, end_).
  mutable Token token_;
  mutable bool token_pending_ = false;
  Token::Kind pending_kind_ = Token::Program;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace lexer::lexer
