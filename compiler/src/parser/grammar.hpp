#pragma once

// The Zelk grammar: recursive-descent rules over the source text (not the
// lexer's tokens) that fill a syntax arena. `parse_program` is the entry
// point for callers outside the parser; the other rules are exposed so that
// each can be exercised on its own.
//
// Rules take the remaining input and return a ParseResult: the input after
// what they consumed and their value, or a ParseErrorInfo. "ws" below is
// `skip_whitespace_and_comments`.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "common/short_string.hpp"
#include "parser/ast.hpp"
#include "parser/error.hpp"
#include "parser/fast_reader.hpp"

namespace parser::grammar {

using ast::AstArena;
using ast::AstNode;
using ast::NodeId;
using error::Input;
using error::ParseErrorInfo;
using error::ParseResult;
using error::Unit;

// Nesting deeper than this many levels of statements, parenthesised or
// argument expressions and prefix operators ends the parse with an ordinary
// failure instead of exhausting the stack. No real program comes near it.
inline constexpr int max_nesting_depth = 256;

// The message of that failure (its number is max_nesting_depth).
inline constexpr const char* too_deep_message =
    "nesting too deep: more than 256 levels of blocks, statements or expressions";

// What the node-building rules share during one parse: the arena they append
// to, the nesting depth, and the remembered results of compound statements,
// which keep the re-reading of abandoned statement alternatives linear in
// the input. A context belongs to one source text.
struct ParseContext {
  explicit ParseContext(AstArena& a) : arena(a) {}

  // Enters one nesting level at `in`. Gives false, and marks the parse as too
  // deep, when that would pass the limit; the caller then fails at once.
  bool enter(Input in);
  void leave() { --depth; }

  AstArena& arena;
  int depth = 0;
  // Set when the nesting limit was hit. From then on every rule that enters
  // a level (statements, expressions, argument lists, prefix operators)
  // fails at once, so the parse winds down quickly; its outcome is that
  // failure whatever the rules return meanwhile.
  bool too_deep = false;
  std::optional<ParseErrorInfo> too_deep_error;

  struct StmtMemo {
    bool ok;
    std::size_t rest;
    NodeId id;
    ParseErrorInfo error;
  };
  // Whether to remember results that reading again would give anyway (the
  // statements above, and a method's failed argument list for the call form
  // at the same place). Off, every alternative re-reads its text: the same
  // outcome, slower, with more unreferenced nodes; tests compare the two.
  bool remember = true;
  std::string_view memo_source;
  std::unordered_map<std::size_t, StmtMemo> stmt_memo;
  std::vector<bool> stmt_memo_marks;
  // One past the last position with a remembered statement.
  std::size_t memo_end = 0;
  // Counts statement lists read, so a statement knows whether it held any.
  std::size_t lists_read = 0;

  // Whether a statement is first given to the fast reader (when remembering),
  // which reads it exactly as the rules would, or gives up. It is given only
  // where no remembered statement lies ahead, since the rules would take
  // those from memory rather than read them again.
  bool use_fast_reader = true;
  // Statement starts (after their leading whitespace) where the fast reader
  // gave up; it would give up there again.
  std::vector<bool> fast_gave_up;
  // Reused by every fast reading, so that it allocates nothing of its own.
  fast_reader::Trail fast_trail;

  // Prepares the remembered results for `source`.
  void start(std::string_view source);
};

// A successful parse: the arena and the id of its `Program` node.
struct ParsedProgram {
  AstArena arena;
  NodeId root = 0;
};

// ---- Foundations ------------------------------------------------------------

// ws = { " " | "\t" | "\n" | "\r" | "//" ... | "/*" nested "*/" }   -- never fails
Input skip_whitespace_and_comments(Input in);

// The same on `source` from byte `pos`: the position after what it skips.
std::size_t skip_whitespace_and_comments(std::string_view source, std::size_t pos);

// The same, inline for the common case of nothing to skip.
inline Input skip_ws(Input in) {
  if (in.at_end()) return in;
  const char c = in.peek();
  if (!error::is_space(c) && c != '/') return in;
  return skip_whitespace_and_comments(in);
}

// keyword(W) = W ( whitespace_run | "(" | "{" | ")" | "}" | ":" | "," )
ParseResult<Unit> keyword(Input in, std::string_view word);

// The single characters that may end a keyword besides white space.
constexpr bool is_keyword_follower(char c) {
  return c == '(' || c == '{' || c == ')' || c == '}' || c == ':' || c == ',';
}

// letter = "A".."Z" | "a".."z"
ParseResult<Unit> letter(Input in);

// ident = ( letter | "_" ) { letter | digit | "_" }
ParseResult<common::ShortString> ident(Input in);

// digits = digit { digit }
ParseResult<std::string_view> digits(Input in);

// int_literal = digits   -- as a signed 64-bit integer
ParseResult<AstNode> int_literal(Input in);

// float_literal = digits "." digits [ ("e" | "E") [ "+" | "-" ] digits ]
ParseResult<AstNode> float_literal(Input in);

// type_expr = "_" | ident
ParseResult<ast::TypeExpr> type_expr(Input in);

// param = ident [ ws ":" ws type_expr ]
ParseResult<ast::Param> param(Input in);

// padded(W) = ws W ws   -- the shape of every sign between tokens
inline ParseResult<Unit> padded(Input in, std::string_view word) {
  ParseResult<Unit> r = error::literal(skip_ws(in), word);
  if (r.ok) r.rest = skip_ws(r.rest);
  return r;
}

// The same where the sign is optional and its failure would be discarded:
// the input after it, or nothing.
inline std::optional<Input> try_padded(Input in, std::string_view word) {
  const Input at = skip_ws(in);
  if (!at.starts_with(word)) return std::nullopt;
  return skip_ws(at.advance(word.size()));
}

// ---- Expressions --------------------------------------------------------------

// or_expr = and_expr [ ws "||" ws or_expr ]
ParseResult<NodeId> or_expr(ParseContext& ctx, Input in);

// and_expr = add_expr [ try_cmp_op add_expr ] [ ws "&&" ws and_expr ]
ParseResult<NodeId> and_expr(ParseContext& ctx, Input in);

// try_cmp_op = [ ws ( "==" | "!=" | "<=" | ">=" | "<" | ">" ) ws ]   -- never fails
ParseResult<std::optional<ast::BinOp>> try_cmp_op(Input in);

// add_expr = mul_expr [ ws ( "+" | "-" ) ws mul_expr ]   -- at most one operator
ParseResult<NodeId> add_expr(ParseContext& ctx, Input in);

// mul_expr = unary_expr [ ws ( "*" | "/" | "%" ) ws unary_expr ]   -- at most one operator
ParseResult<NodeId> mul_expr(ParseContext& ctx, Input in);

// unary_expr = ws "-" ws unary_expr | ws "!" ws unary_expr | call_expr
ParseResult<NodeId> unary_expr(ParseContext& ctx, Input in);

// call_expr = primary { "." ident [ call_args ] | call_args | ws "[" ws or_expr ws "]" ws }
ParseResult<NodeId> call_expr(ParseContext& ctx, Input in);

// separated_expr_list0 = [ or_expr { ws "," ws or_expr } ]   -- never fails
ParseResult<std::vector<NodeId>> separated_expr_list0(ParseContext& ctx, Input in);

// bool_literal = keyword("true") | keyword("false")
ParseResult<AstNode> bool_literal(Input in);

// ---- Statements -----------------------------------------------------------------

// stmt = ws ( var_decl | if_stmt | while_stmt | loop_stmt | return_stmt
//           | function_def | entity_def | system_def | actor_def | view_def
//           | state_decl | block_stmt | expr_stmt )
ParseResult<NodeId> stmt(ParseContext& ctx, Input in);

ParseResult<NodeId> var_decl(ParseContext& ctx, Input in);
ParseResult<NodeId> if_stmt(ParseContext& ctx, Input in);
ParseResult<NodeId> while_stmt(ParseContext& ctx, Input in);
ParseResult<NodeId> loop_stmt(ParseContext& ctx, Input in);
ParseResult<NodeId> return_stmt(ParseContext& ctx, Input in);
ParseResult<NodeId> function_def(ParseContext& ctx, Input in);
ParseResult<NodeId> entity_def(ParseContext& ctx, Input in);
ParseResult<NodeId> system_def(ParseContext& ctx, Input in);
ParseResult<NodeId> actor_def(ParseContext& ctx, Input in);
ParseResult<NodeId> view_def(ParseContext& ctx, Input in);
ParseResult<NodeId> state_decl(ParseContext& ctx, Input in);
ParseResult<NodeId> block_stmt(ParseContext& ctx, Input in);
ParseResult<NodeId> expr_stmt(ParseContext& ctx, Input in);
ParseResult<NodeId> on_handler(ParseContext& ctx, Input in);

// block_inner = ws "{" ws many_stmt ws "}" ws
ParseResult<NodeId> block_inner(ParseContext& ctx, Input in);

// many_stmt = { stmt }   -- never fails; stops before the first failing statement
ParseResult<std::vector<NodeId>> many_stmt(ParseContext& ctx, Input in);

// program = { " " | "\t" | "\n" | "\r" } keyword("Program") ident ws "{" ws many_stmt ws "}" ws
//
// Gives the arena and its root, or the one message
// "Parse error: {} (at offset {}, near {})". Text after the program is ignored.
common::Result<ParsedProgram> parse_program(std::string_view source);

// The same reading done by the rules alone, without the fast reader that
// `parse_program` tries first: the reference the fast reader is held to.
common::Result<ParsedProgram> parse_program_by_rules(std::string_view source);

// The failure message of `parse_program` for error `e` in `source`.
std::string failure_message(std::string_view source, const ParseErrorInfo& e);

}  // namespace parser::grammar
