#pragma once

// The lexer's tokens: 59 kinds, numbered 0 to 58, and their payloads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/short_string.hpp"

// The one list of token kinds, in number order: X(name, text). The text is the
// exact spelling of keywords and operators; the four kinds with a payload
// have an empty text.
#define ZK_TOKEN_KINDS(X)              \
  X(Program, "program")                \
  X(Function, "function")              \
  X(If, "if")                          \
  X(Else, "else")                      \
  X(Loop, "loop")                      \
  X(While, "while")                    \
  X(For, "for")                        \
  X(Return, "return")                  \
  X(Var, "var")                        \
  X(Let, "let")                        \
  X(Const, "const")                    \
  X(True, "true")                      \
  X(False, "false")                    \
  X(Null, "null")                      \
  X(Import, "import")                  \
  X(From, "from")                      \
  X(As, "as")                          \
  X(Entity, "entity")                  \
  X(Component, "component")            \
  X(System, "system")                  \
  X(Actor, "actor")                    \
  X(On, "on")                          \
  X(State, "state")                    \
  X(View, "view")                      \
  X(Model, "model")                    \
  X(Tensor, "tensor")                  \
  X(Differentiable, "differentiable")  \
  X(Async, "async")                    \
  X(Await, "await")                    \
  X(Plus, "+")                         \
  X(Minus, "-")                        \
  X(Star, "*")                         \
  X(Slash, "/")                        \
  X(Assign, "=")                       \
  X(EqEq, "==")                        \
  X(NotEq, "!=")                       \
  X(Lt, "<")                           \
  X(Gt, ">")                           \
  X(LtEq, "<=")                        \
  X(GtEq, ">=")                        \
  X(AndAnd, "&&")                      \
  X(OrOr, "||")                        \
  X(Bang, "!")                         \
  X(Dot, ".")                          \
  X(Comma, ",")                        \
  X(Semicolon, ";")                    \
  X(Colon, ":")                        \
  X(Arrow, "->")                       \
  X(FatArrow, "=>")                    \
  X(LParen, "(")                       \
  X(RParen, ")")                       \
  X(LBrace, "{")                       \
  X(RBrace, "}")                       \
  X(LBracket, "[")                     \
  X(RBracket, "]")                     \
  X(Float, "")                         \
  X(Int, "")                           \
  X(String, "")                        \
  X(Ident, "")

namespace lexer::token {

// A token: its kind and, for Float, Int, String and Ident, its payload.
// The kinds are spelled as members (`Token::Plus`) and convert to their
// numbers.
struct Token {
  enum Kind : std::uint8_t {
#define ZK_TOKEN_ENUM(name, text) name,
    ZK_TOKEN_KINDS(ZK_TOKEN_ENUM)
#undef ZK_TOKEN_ENUM
  };
  static constexpr std::size_t kind_count = 59;

  // monostate for kinds without payload; double for Float; int64 for Int;
  // ShortString for String (the text between the quotes) and Ident.
  using Payload = std::variant<std::monostate, double, std::int64_t, common::ShortString>;

  Kind kind = Program;
  Payload payload;

  static Token float_literal(double value) { return Token{Float, value}; }
  static Token int_literal(std::int64_t value) { return Token{Int, value}; }
  static Token string_literal(common::ShortString text) { return Token{String, std::move(text)}; }
  static Token ident(common::ShortString name) { return Token{Ident, std::move(name)}; }

  friend bool operator==(const Token&, const Token&) = default;
};

static_assert(Token::Ident == 58 && Token::Plus == 29, "token kinds keep their fixed numbers");

// The kind's name as written in the code: "Program", "EqEq", "Ident".
std::string_view kind_name(Token::Kind kind) noexcept;

// The kind's spelling: "program", "==", "->"; empty for Float, Int, String
// and Ident.
std::string_view kind_text(Token::Kind kind) noexcept;

// The keyword spelled exactly `word` (lower case only), if any.
std::optional<Token::Kind> keyword(std::string_view word) noexcept;

// Debug text: the kind's name, with the payload in parentheses when there is
// one: `Plus`, `Int(42)`, `Float(1.5)`, `Ident("x")`.
void debug_write(std::string& out, const Token& token);

}  // namespace lexer::token
