#include "parser/fast_reader.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "parser/grammar.hpp"

namespace parser::fast_reader {

namespace {

using ast::AstArena;
using ast::BinOp;
using ast::NodeId;
using ast::UnaryOp;
using common::ShortString;
using error::is_digit;
using error::is_letter;
using error::is_space;
using grammar::is_keyword_follower;

// The position every step gives when it leaves the text to the rules.
constexpr std::size_t give_up = std::numeric_limits<std::size_t>::max();

// The rules count their own nesting levels against `grammar::max_nesting_depth`.
// This reader counts a level at least wherever they do and gives up far below
// that limit, so a text it reads never comes near it in the rules either
// (the rules' abandoned alternatives go at most two levels further).
constexpr int max_depth = 128;
static_assert(max_depth + 8 < grammar::max_nesting_depth, "the rules' limit must stay out of reach");

struct Reader {
  Reader(std::string_view text, AstArena& nodes, Trail& left) : src(text), arena(nodes), trail(left) {}

  std::string_view src;
  AstArena& arena;
  Trail& trail;
  int depth = 0;
  // Statement lists read so far; a statement that changes it held one.
  std::size_t lists_read = 0;

  // The byte at `p`, or NUL past the end. A NUL inside the text is matched
  // by no step either, so the two need not be told apart.
  char at(std::size_t p) const { return p < src.size() ? src[p] : '\0'; }
  // Byte by byte: the words are a few bytes long and most comparisons fail
  // at the first.
  bool starts_with(std::size_t p, std::string_view word) const {
    if (p > src.size() || src.size() - p < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (src[p + i] != word[i]) return false;
    }
    return true;
  }
  // ws, as the rules skip whitespace and comments; a comment is left to
  // their own function. Several steps look past the same whitespace (after
  // an operand, for their own operators), so the last skip is remembered.
  std::size_t skip(std::size_t p) {
    if (p == skipped_from) return skipped_to;
    std::size_t q = p;
    while (is_space(at(q))) ++q;
    if (at(q) == '/' && (at(q + 1) == '/' || at(q + 1) == '*')) q = grammar::skip_whitespace_and_comments(src, q);
    skipped_from = p;
    skipped_to = q;
    return q;
  }
  ShortString text(std::size_t from, std::size_t to) const { return ShortString(src.substr(from, to - from)); }

  bool enter() { return ++depth <= max_depth; }
  void leave() { --depth; }

  // The ids of the lists being read (statements, arguments, handlers,
  // operands of a chain), innermost last. Each list keeps its ids here until
  // it is complete and then moves them, at their exact size, into the
  // arena's list storage.
  std::size_t list_start() const { return pending.size(); }
  ast::Ids take_list(std::size_t start) {
    ast::Ids ids(arena.lists, pending.begin() + static_cast<std::ptrdiff_t>(start), pending.end());
    pending.resize(start);
    return ids;
  }

  std::size_t skipped_from = give_up;
  std::size_t skipped_to = 0;
  std::vector<NodeId> pending;
};

// What a step read: the position after it and its node.
struct Read {
  std::size_t pos = give_up;
  NodeId id = 0;

  bool failed() const { return pos == give_up; }
};

const Read not_read{};

// keyword(W) = W ( whitespace_run | "(" | "{" | ")" | "}" | ":" | "," )
// The position after the follower, or give_up when the keyword is not there.
std::size_t keyword_end(const Reader& r, std::size_t p, std::string_view word) {
  if (!r.starts_with(p, word)) return give_up;
  std::size_t q = p + word.size();
  const char c = r.at(q);
  if (is_space(c)) {
    while (is_space(r.at(q))) ++q;
    return q;
  }
  return is_keyword_follower(c) ? q + 1 : give_up;
}

// Which bytes may continue an identifier: letters, digits and "_".
constexpr std::array<bool, 256> ident_bytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    table[static_cast<std::size_t>(c)] = is_letter(ch) || is_digit(ch) || ch == '_';
  }
  return table;
}();

// ident = ( letter | "_" ) { letter | digit | "_" }
std::size_t ident_end(const Reader& r, std::size_t p) {
  const char first = r.at(p);
  if (!is_letter(first) && first != '_') return give_up;
  const std::size_t n = r.src.size();
  std::size_t q = p + 1;
  while (q < n && ident_bytes[static_cast<unsigned char>(r.src[q])]) ++q;
  return q;
}

// Whether an expression may begin at `p`. When it may not, the rules'
// expression fails there at once, having appended nothing: neither prefix
// operator nor "(" follows the whitespace, and no literal or identifier
// starts right at `p`.
bool may_start_expression(Reader& r, std::size_t p) {
  const char c = r.at(p);
  if (is_digit(c) || is_letter(c) || c == '_' || c == '"') return true;
  const char after_ws = r.at(r.skip(p));
  return after_ws == '-' || after_ws == '!' || after_ws == '(';
}

// type_expr = "_" | ident
struct TypeRead {
  std::size_t pos = give_up;
  ast::OptionalBox<ast::TypeExpr> type;
};
TypeRead type_expr(const Reader& r, std::size_t p) {
  if (r.at(p) == '_') return TypeRead{p + 1, ast::TypeExpr(ast::TypeExpr::Infer{})};
  const std::size_t end = ident_end(r, p);
  if (end == give_up) return {};
  return TypeRead{end, ast::TypeExpr(ast::TypeExpr::Named{r.text(p, end)})};
}

// ---- Expressions --------------------------------------------------------------

Read or_expr(Reader& r, std::size_t p);

// float_literal | int_literal, at a digit. A number too large for 64 bits
// fails in the rules, and is left to them.
Read number(Reader& r, std::size_t p) {
  std::size_t end = p;
  while (is_digit(r.at(end))) ++end;
  if (r.at(end) == '.' && is_digit(r.at(end + 1))) {
    // Rare enough to read with the rule itself, which gives the value.
    error::ParseResult<ast::AstNode> f = grammar::float_literal(error::Input(r.src, p));
    if (!f.ok) return not_read;
    return Read{f.rest.pos, r.arena.alloc(std::move(f.value))};
  }
  std::int64_t value = 0;
  auto [stop, ec] = std::from_chars(r.src.data() + p, r.src.data() + end, value);
  if (ec != std::errc() || stop != r.src.data() + end) return not_read;
  return Read{end, r.arena.alloc(ast::IntLiteral{value})};
}

// primary = float_literal | int_literal | bool_literal | string | ident
//         | ws "(" ws or_expr ws ")" ws
Read primary(Reader& r, std::size_t p) {
  const char c = r.at(p);
  if (is_digit(c)) return number(r, p);
  if (c == '"') {
    const std::size_t close = r.src.find('"', p + 1);
    if (close == std::string_view::npos) return not_read;
    return Read{close + 1, r.arena.alloc(ast::StringLiteral{r.text(p + 1, close)})};
  }
  if (is_letter(c) || c == '_') {
    // bool_literal: the keyword, its follower consumed.
    if (c == 't') {
      if (std::size_t q = keyword_end(r, p, "true"); q != give_up) return Read{q, r.arena.alloc(ast::BoolLiteral{true})};
    } else if (c == 'f') {
      if (std::size_t q = keyword_end(r, p, "false"); q != give_up) {
        return Read{q, r.arena.alloc(ast::BoolLiteral{false})};
      }
    }
    const std::size_t end = ident_end(r, p);
    return Read{end, r.arena.alloc(ast::Identifier{r.text(p, end)})};
  }
  const std::size_t open = r.skip(p);
  if (r.at(open) != '(') return not_read;
  const Read inner = or_expr(r, r.skip(open + 1));
  if (inner.failed()) return not_read;
  const std::size_t close = r.skip(inner.pos);
  if (r.at(close) != ')') return not_read;
  return Read{r.skip(close + 1), inner.id};
}

// call_args = ws "(" ws separated_expr_list0 ws ")" ws, with `open` at the "(".
// Arguments that do not close are left to the rules: they abandon the form
// and keep the argument nodes.
struct Args {
  std::size_t pos = give_up;
  ast::Ids ids;
};
Args call_args(Reader& r, std::size_t open) {
  if (!r.enter()) return {};
  const std::size_t start = r.list_start();
  std::size_t cur = r.skip(open + 1);
  if (may_start_expression(r, cur)) {
    for (;;) {
      const Read arg = or_expr(r, cur);
      if (arg.failed()) return {};
      r.pending.push_back(arg.id);
      cur = arg.pos;
      const std::size_t comma = r.skip(cur);
      if (r.at(comma) != ',') break;
      cur = r.skip(comma + 1);
    }
  }
  const std::size_t close = r.skip(cur);
  if (r.at(close) != ')') return {};
  r.leave();
  return Args{r.skip(close + 1), r.take_list(start)};
}

// call_expr = primary { "." ident [ call_args ] | call_args | ws "[" ws or_expr ws "]" ws }
Read call_expr(Reader& r, std::size_t p) {
  const Read head = primary(r, p);
  if (head.failed()) return head;
  NodeId current = head.id;
  std::size_t cur = head.pos;
  for (;;) {
    if (r.at(cur) == '.') {
      if (const std::size_t name_end = ident_end(r, cur + 1); name_end != give_up) {
        ShortString name = r.text(cur + 1, name_end);
        const std::size_t open = r.skip(name_end);
        if (r.at(open) == '(') {
          Args args = call_args(r, open);
          if (args.pos == give_up) return not_read;
          current = r.arena.alloc(ast::MethodCall{current, std::move(name), std::move(args.ids)});
          r.arena.mark(current, cur + 1);
          cur = args.pos;
          continue;
        }
        current = r.arena.alloc(ast::FieldAccess{current, std::move(name)});
        cur = name_end;
        continue;
      }
    }
    const std::size_t next = r.skip(cur);
    if (r.at(next) == '(') {
      Args args = call_args(r, next);
      if (args.pos == give_up) return not_read;
      current = r.arena.alloc(ast::Call{current, std::move(args.ids)});
      r.arena.mark(current, r.skip(p));
      cur = args.pos;
      continue;
    }
    if (r.at(next) == '[') {
      const Read index = or_expr(r, r.skip(next + 1));
      if (index.failed()) return not_read;
      const std::size_t close = r.skip(index.pos);
      if (r.at(close) != ']') return not_read;
      current = r.arena.alloc(ast::Index{current, index.id});
      cur = r.skip(close + 1);
      continue;
    }
    return Read{cur, current};
  }
}

// unary_expr = ws "-" ws unary_expr | ws "!" ws unary_expr | call_expr
Read unary_expr(Reader& r, std::size_t p) {
  const std::size_t op = r.skip(p);
  const char c = r.at(op);
  if (c != '-' && c != '!') return call_expr(r, p);
  if (!r.enter()) return not_read;
  const Read operand = unary_expr(r, r.skip(op + 1));
  if (operand.failed()) return not_read;
  r.leave();
  return Read{operand.pos, r.arena.alloc(ast::Unary{c == '-' ? UnaryOp::Neg : UnaryOp::Not, operand.id})};
}

// Every binary level begins with a unary operand. Each level is written as
// what follows an operand already read (`left`), so that `or_expr` can read
// the operand first and, when no operator follows it, return at once instead
// of passing through every level (most expressions are a single operand).

// mul_expr = unary_expr [ ws ( "*" | "/" | "%" ) ws unary_expr ]   -- at most one operator
// add_expr = mul_expr [ ws ( "+" | "-" ) ws mul_expr ]             -- at most one operator
// Each operator is one character, so the character after the whitespace
// names the only one that can match. Where the rules' operand after it
// fails, they try the remaining operators (which cannot match) and keep the
// operand's nodes; that is left to them.
Read mul_after(Reader& r, const Read left) {
  if (left.failed()) return left;
  const std::size_t at = r.skip(left.pos);
  BinOp op;
  switch (r.at(at)) {
    case '*': op = BinOp::Mul; break;
    case '/': op = BinOp::Div; break;
    case '%': op = BinOp::Mod; break;
    default: return left;
  }
  const Read right = unary_expr(r, r.skip(at + 1));
  if (right.failed()) return not_read;
  return Read{right.pos, r.arena.alloc(ast::Binary{op, left.id, right.id})};
}

Read mul_expr(Reader& r, std::size_t p) { return mul_after(r, unary_expr(r, p)); }

Read add_after(Reader& r, const Read operand) {
  const Read left = mul_after(r, operand);
  if (left.failed()) return left;
  const std::size_t at = r.skip(left.pos);
  BinOp op;
  switch (r.at(at)) {
    case '+': op = BinOp::Add; break;
    case '-': op = BinOp::Sub; break;
    default: return left;
  }
  const Read right = mul_expr(r, r.skip(at + 1));
  if (right.failed()) return not_read;
  return Read{right.pos, r.arena.alloc(ast::Binary{op, left.id, right.id})};
}

Read add_expr(Reader& r, std::size_t p) { return add_after(r, unary_expr(r, p)); }

// add_expr [ try_cmp_op add_expr ], the operators tried in the rules' order
// "==", "!=", "<=", ">=", "<", ">": a two-character sign before its first
// character alone.
Read compared_after(Reader& r, const Read operand) {
  const Read left = add_after(r, operand);
  if (left.failed()) return left;
  const std::size_t at = r.skip(left.pos);
  const bool then_equals = r.at(at + 1) == '=';
  BinOp op;
  switch (r.at(at)) {
    case '=':
      if (!then_equals) return left;
      op = BinOp::Eq;
      break;
    case '!':
      if (!then_equals) return left;
      op = BinOp::Neq;
      break;
    case '<': op = then_equals ? BinOp::Le : BinOp::Lt; break;
    case '>': op = then_equals ? BinOp::Ge : BinOp::Gt; break;
    default: return left;
  }
  const std::size_t sign_length = then_equals ? 2 : 1;
  const Read right = add_expr(r, r.skip(at + sign_length));
  if (right.failed()) return not_read;
  return Read{right.pos, r.arena.alloc(ast::Binary{op, left.id, right.id})};
}

Read compared(Reader& r, std::size_t p) { return compared_after(r, unary_expr(r, p)); }

// A chain of operands joined by the two-character `sign`, appended as the
// rules append it: every operand first, then the operator nodes from the
// right. `after` completes the first operand, `operand` reads the others.
template <Read (*after)(Reader&, Read), Read (*operand)(Reader&, std::size_t)>
Read chain_after(Reader& r, const Read head, const char (&sign)[3], BinOp op) {
  const Read first = after(r, head);
  if (first.failed()) return first;
  std::size_t at = r.skip(first.pos);
  auto sign_at = [&](std::size_t q) { return r.at(q) == sign[0] && r.at(q + 1) == sign[1]; };
  if (!sign_at(at)) return first;
  const std::size_t start = r.list_start();
  r.pending.push_back(first.id);
  std::size_t cur = first.pos;
  while (sign_at(at)) {
    const Read next = operand(r, r.skip(at + 2));
    if (next.failed()) return not_read;
    r.pending.push_back(next.id);
    cur = next.pos;
    at = r.skip(cur);
  }
  NodeId right = r.pending.back();
  for (std::size_t i = r.pending.size() - 1; i-- > start;) right = r.arena.alloc(ast::Binary{op, r.pending[i], right});
  r.pending.resize(start);
  return Read{cur, right};
}

Read and_after(Reader& r, const Read operand) {
  return chain_after<compared_after, compared>(r, operand, "&&", BinOp::And);
}

Read and_expr(Reader& r, std::size_t p) { return and_after(r, unary_expr(r, p)); }

// Whether `c` can begin the operator of some binary level.
bool may_start_operator(char c) {
  switch (c) {
    case '*': case '/': case '%': case '+': case '-': case '=': case '!': case '<': case '>': case '&': case '|':
      return true;
    default:
      return false;
  }
}

// or_expr = and_expr [ ws "||" ws or_expr ]
Read or_expr(Reader& r, std::size_t p) {
  if (!r.enter()) return not_read;
  const Read operand = unary_expr(r, p);
  if (operand.failed()) return operand;
  if (may_start_operator(r.at(r.skip(operand.pos)))) {
    const Read e = chain_after<and_after, and_expr>(r, operand, "||", BinOp::Or);
    if (e.failed()) return e;
    r.leave();
    return e;
  }
  r.leave();
  return operand;
}

// ---- Statements -----------------------------------------------------------------

Read statement(Reader& r, std::size_t from, std::size_t at);

// many_stmt = { stmt }. In a text the rules accept, a statement list ends
// only before its closing "}", where every statement form fails having
// appended nothing; any other end is left to the rules.
struct List {
  std::size_t pos = give_up;
  ast::Ids ids;
};
List statements(Reader& r, std::size_t p) {
  ++r.lists_read;
  const std::size_t start = r.list_start();
  std::size_t cur = p;
  for (;;) {
    const std::size_t at = r.skip(cur);
    if (r.at(at) == '}') break;
    const Read s = statement(r, cur, at);
    if (s.failed()) return {};
    r.pending.push_back(s.id);
    cur = s.pos;
  }
  return List{cur, r.take_list(start)};
}

// ws "{" ws many_stmt ws "}" ws: the position after it and the statements.
List braced(Reader& r, std::size_t p) {
  const std::size_t open = r.skip(p);
  if (r.at(open) != '{') return {};
  List body = statements(r, r.skip(open + 1));
  if (body.pos == give_up) return body;
  const std::size_t close = r.skip(body.pos);
  if (r.at(close) != '}') return {};
  body.pos = r.skip(close + 1);
  return body;
}

// block_inner = ws "{" ws many_stmt ws "}" ws
Read block(Reader& r, std::size_t p) {
  List body = braced(r, p);
  if (body.pos == give_up) return not_read;
  return Read{body.pos, r.arena.alloc(ast::Block{std::move(body.ids)})};
}

// The position after ws SIGN ws, or give_up.
std::size_t sign_end(Reader& r, std::size_t p, char sign) {
  const std::size_t at = r.skip(p);
  if (r.at(at) != sign) return give_up;
  return r.skip(at + 1);
}

// [ ws "=" ws / or_expr ] ws ";" ws, the tail of var_decl and state_decl.
struct Init {
  std::size_t pos = give_up;
  std::optional<NodeId> init;
};
Init initialiser_and_semicolon(Reader& r, std::size_t p) {
  Init out;
  std::size_t cur = p;
  if (const std::size_t eq = sign_end(r, cur, '='); eq != give_up) {
    const Read value = or_expr(r, eq);
    if (value.failed()) return {};
    out.init = value.id;
    cur = value.pos;
  }
  out.pos = sign_end(r, cur, ';');
  return out;
}

// var_decl, after its keyword: ident [ ws ":" ws / type_expr ] [ ws "=" ws / or_expr ] ws ";" ws
Read var_decl(Reader& r, std::size_t p) {
  const std::size_t name_end = ident_end(r, p);
  if (name_end == give_up) return not_read;
  std::size_t cur = name_end;
  ast::OptionalBox<ast::TypeExpr> type;
  if (const std::size_t colon = sign_end(r, cur, ':'); colon != give_up) {
    TypeRead t = type_expr(r, colon);
    if (t.pos == give_up) return not_read;
    type = std::move(t.type);
    cur = t.pos;
  }
  Init tail = initialiser_and_semicolon(r, cur);
  if (tail.pos == give_up) return not_read;
  const NodeId id = r.arena.alloc(ast::VarDecl{r.text(p, name_end), std::move(type), tail.init, true});
  r.arena.mark(id, p);
  return Read{tail.pos, id};
}

// The condition and block of if and while, after the keyword, with `open`
// at the "(": "(" ws or_expr ws ")" ws block_inner.
struct Conditional {
  std::size_t pos = give_up;
  NodeId cond = 0;
  NodeId body = 0;
};
Conditional condition_and_block(Reader& r, std::size_t open) {
  const Read cond = or_expr(r, r.skip(open + 1));
  if (cond.failed()) return {};
  const std::size_t close = sign_end(r, cond.pos, ')');
  if (close == give_up) return {};
  const Read body = block(r, close);
  if (body.failed()) return {};
  return Conditional{body.pos, cond.id, body.id};
}

// if_stmt, from the "(" on: ... block_inner [ keyword("else") / block_inner ]
Read if_stmt(Reader& r, std::size_t open) {
  const Conditional head = condition_and_block(r, open);
  if (head.pos == give_up) return not_read;
  std::size_t cur = head.pos;
  std::optional<NodeId> else_block;
  if (const std::size_t else_end = keyword_end(r, cur, "else"); else_end != give_up) {
    const Read b = block(r, else_end);
    if (b.failed()) return not_read;
    else_block = b.id;
    cur = b.pos;
  }
  return Read{cur, r.arena.alloc(ast::If{head.cond, head.body, else_block})};
}

Read while_stmt(Reader& r, std::size_t open) {
  const Conditional head = condition_and_block(r, open);
  if (head.pos == give_up) return not_read;
  return Read{head.pos, r.arena.alloc(ast::While{head.cond, head.body})};
}

// loop_stmt, after keyword("Loop"): ident ws keyword("from") ws or_expr ws keyword("to") ws or_expr
//                                  ws ")" ws block_inner
Read loop_stmt(Reader& r, std::size_t p) {
  const std::size_t var_end = ident_end(r, p);
  if (var_end == give_up) return not_read;
  const std::size_t from_kw = keyword_end(r, r.skip(var_end), "from");
  if (from_kw == give_up) return not_read;
  const Read from = or_expr(r, r.skip(from_kw));
  if (from.failed()) return not_read;
  const std::size_t to_kw = keyword_end(r, r.skip(from.pos), "to");
  if (to_kw == give_up) return not_read;
  const Read to = or_expr(r, r.skip(to_kw));
  if (to.failed()) return not_read;
  const std::size_t close = sign_end(r, to.pos, ')');
  if (close == give_up) return not_read;
  const Read body = block(r, close);
  if (body.failed()) return not_read;
  return Read{body.pos, r.arena.alloc(ast::Loop{r.text(p, var_end), from.id, to.id, body.id})};
}

// return_stmt, after keyword("Return"): [ or_expr ] ws ";" ws
Read return_stmt(Reader& r, std::size_t p) {
  std::size_t cur = p;
  std::optional<NodeId> value;
  if (may_start_expression(r, p)) {
    const Read e = or_expr(r, p);
    if (e.failed()) return not_read;
    value = e.id;
    cur = e.pos;
  }
  const std::size_t end = sign_end(r, cur, ';');
  if (end == give_up) return not_read;
  return Read{end, r.arena.alloc(ast::Return{value})};
}

// param = ident [ ws ":" ws type_expr ]; a ":" without a type is left to
// the rules.
struct ParamRead {
  enum class Outcome { Read, Absent, GiveUp } outcome = Outcome::GiveUp;
  std::size_t pos = give_up;
  std::optional<ast::Param> param;
};
ParamRead param(Reader& r, std::size_t p) {
  const std::size_t name_end = ident_end(r, p);
  if (name_end == give_up) return ParamRead{ParamRead::Outcome::Absent, give_up, std::nullopt};
  ShortString name = r.text(p, name_end);
  const std::size_t colon = sign_end(r, name_end, ':');
  if (colon == give_up) return ParamRead{ParamRead::Outcome::Read, name_end, ast::Param{std::move(name), std::nullopt}};
  TypeRead t = type_expr(r, colon);
  if (t.pos == give_up) return {};
  return ParamRead{ParamRead::Outcome::Read, t.pos, ast::Param{std::move(name), std::move(t.type)}};
}

// function_def, after keyword("Function"): ident ws "(" ws params ws ")" ws
//                                          [ ws "->" ws / type_expr ] block_inner
Read function_def(Reader& r, std::size_t p, bool is_async, bool is_differentiable) {
  const std::size_t name_end = ident_end(r, p);
  if (name_end == give_up) return not_read;
  const std::size_t open = sign_end(r, name_end, '(');
  if (open == give_up) return not_read;
  std::vector<ast::Param> params;
  std::size_t cur = open;
  ParamRead first = param(r, open);
  if (first.outcome == ParamRead::Outcome::GiveUp) return not_read;
  if (first.outcome == ParamRead::Outcome::Read) {
    params.push_back(std::move(*first.param));
    cur = first.pos;
    for (std::size_t comma = sign_end(r, cur, ','); comma != give_up; comma = sign_end(r, cur, ',')) {
      ParamRead next = param(r, comma);
      if (next.outcome != ParamRead::Outcome::Read) return not_read;
      params.push_back(std::move(*next.param));
      cur = next.pos;
    }
  }
  const std::size_t close = sign_end(r, cur, ')');
  if (close == give_up) return not_read;
  cur = close;
  ast::OptionalBox<ast::TypeExpr> ret_type;
  if (const std::size_t arrow = r.skip(cur); r.starts_with(arrow, "->")) {
    TypeRead t = type_expr(r, r.skip(arrow + 2));
    if (t.pos == give_up) return not_read;
    ret_type = std::move(t.type);
    cur = t.pos;
  }
  const Read body = block(r, cur);
  if (body.failed()) return not_read;
  const NodeId id = r.arena.alloc(
      ast::Function{r.text(p, name_end), std::move(params), std::move(ret_type), {body.id}, is_async, is_differentiable});
  r.arena.mark(id, p);
  return Read{body.pos, id};
}

// entity_def, after keyword("Entity"): ident ws "{" ws many_stmt ws "}" ws
Read entity_def(Reader& r, std::size_t p) {
  const std::size_t name_end = ident_end(r, p);
  if (name_end == give_up) return not_read;
  List body = braced(r, name_end);
  if (body.pos == give_up) return not_read;
  return Read{body.pos, r.arena.alloc(ast::EntityDef{r.text(p, name_end), std::move(body.ids)})};
}

// system_def, after keyword("System"): ident ws "(" ws ident ws ")" ws block_inner
Read system_def(Reader& r, std::size_t p) {
  const std::size_t name_end = ident_end(r, p);
  if (name_end == give_up) return not_read;
  const std::size_t open = sign_end(r, name_end, '(');
  if (open == give_up) return not_read;
  const std::size_t query_end = ident_end(r, open);
  if (query_end == give_up) return not_read;
  const std::size_t close = sign_end(r, query_end, ')');
  if (close == give_up) return not_read;
  const Read body = block(r, close);
  if (body.failed()) return not_read;
  return Read{body.pos,
              r.arena.alloc(ast::SystemDef{r.text(p, name_end), r.text(open, query_end), body.id})};
}

// on_handler, after keyword("On"): ws "(" ws ident ws ")" ws block_inner ws ";" ws
Read on_handler(Reader& r, std::size_t p) {
  const std::size_t open = sign_end(r, p, '(');
  if (open == give_up) return not_read;
  const std::size_t event_end = ident_end(r, open);
  if (event_end == give_up) return not_read;
  const std::size_t close = sign_end(r, event_end, ')');
  if (close == give_up) return not_read;
  const Read body = block(r, close);
  if (body.failed()) return not_read;
  const std::size_t end = sign_end(r, body.pos, ';');
  if (end == give_up) return not_read;
  return Read{end, r.arena.alloc(ast::OnHandler{r.text(open, event_end), body.id})};
}

// actor_def, after keyword("Actor"): ident ws "{" ws { on_handler } ws "}" ws
Read actor_def(Reader& r, std::size_t p) {
  const std::size_t name_end = ident_end(r, p);
  if (name_end == give_up) return not_read;
  std::size_t cur = sign_end(r, name_end, '{');
  if (cur == give_up) return not_read;
  const std::size_t start = r.list_start();
  for (std::size_t on = keyword_end(r, cur, "On"); on != give_up; on = keyword_end(r, cur, "On")) {
    const Read handler = on_handler(r, on);
    if (handler.failed()) return not_read;
    r.pending.push_back(handler.id);
    cur = handler.pos;
  }
  const std::size_t end = sign_end(r, cur, '}');
  if (end == give_up) return not_read;
  return Read{end, r.arena.alloc(ast::ActorDef{r.text(p, name_end), r.take_list(start)})};
}

// view_def, after keyword("View"): ws "{" ws many_stmt ws "}" ws
Read view_def(Reader& r, std::size_t p) {
  List body = braced(r, p);
  if (body.pos == give_up) return not_read;
  return Read{body.pos, r.arena.alloc(ast::View{std::move(body.ids)})};
}

// state_decl, after keyword("State"): ws "<" ws type_expr ws ">" ws ident
//                                    [ ws "=" ws / or_expr ] ws ";" ws
Read state_decl(Reader& r, std::size_t p) {
  const std::size_t open = sign_end(r, p, '<');
  if (open == give_up) return not_read;
  TypeRead type = type_expr(r, open);
  if (type.pos == give_up) return not_read;
  const std::size_t close = sign_end(r, type.pos, '>');
  if (close == give_up) return not_read;
  const std::size_t name_end = ident_end(r, close);
  if (name_end == give_up) return not_read;
  Init tail = initialiser_and_semicolon(r, name_end);
  if (tail.pos == give_up) return not_read;
  const NodeId id = r.arena.alloc(ast::StateDecl{r.text(close, name_end), std::move(type.type), tail.init});
  r.arena.mark(id, close);
  return Read{tail.pos, id};
}

// expr_stmt = or_expr [ ws ";" ws ]
Read expr_stmt(Reader& r, std::size_t at) {
  const Read e = or_expr(r, at);
  if (e.failed()) return e;
  if (const std::size_t semi = sign_end(r, e.pos, ';'); semi != give_up) return Read{semi, e.id};
  return e;
}

// The statement form the rules end up taking at `at` (just after the
// statement's leading ws). A form whose keyword is missing fails in the rules
// before appending anything, and the next form is tried, as there; once a
// keyword has matched, the form must be read to its end.
Read statement_form(Reader& r, std::size_t at) {
  switch (r.at(at)) {
    case 'v':
      if (std::size_t q = keyword_end(r, at, "var"); q != give_up) return var_decl(r, q);
      break;
    case 'l':
      if (std::size_t q = keyword_end(r, at, "let"); q != give_up) return var_decl(r, q);
      break;
    case 'c':
      if (std::size_t q = keyword_end(r, at, "const"); q != give_up) return var_decl(r, q);
      break;
    case 'i':
      // Without "(" after the keyword the form fails before appending
      // anything, and «if(x)» is read as an expression.
      if (std::size_t q = keyword_end(r, at, "if"); q != give_up) {
        if (const std::size_t open = r.skip(q); r.at(open) == '(') return if_stmt(r, open);
      }
      break;
    case 'w':
      if (std::size_t q = keyword_end(r, at, "while"); q != give_up) {
        if (const std::size_t open = r.skip(q); r.at(open) == '(') return while_stmt(r, open);
      }
      break;
    case 'L':
      if (std::size_t q = keyword_end(r, at, "Loop"); q != give_up) return loop_stmt(r, q);
      break;
    case 'R':
      if (std::size_t q = keyword_end(r, at, "Return"); q != give_up) return return_stmt(r, q);
      break;
    case 'a':
    case 'd':
    case 'F': {
      std::size_t cur = at;
      const std::size_t async_end = keyword_end(r, cur, "async");
      if (async_end != give_up) cur = async_end;
      const std::size_t diff_end = keyword_end(r, cur, "differentiable");
      if (diff_end != give_up) cur = diff_end;
      if (std::size_t q = keyword_end(r, cur, "Function"); q != give_up) {
        return function_def(r, q, async_end != give_up, diff_end != give_up);
      }
      break;
    }
    case 'E':
      if (std::size_t q = keyword_end(r, at, "Entity"); q != give_up) return entity_def(r, q);
      break;
    case 'S':
      if (std::size_t q = keyword_end(r, at, "System"); q != give_up) return system_def(r, q);
      if (std::size_t q = keyword_end(r, at, "State"); q != give_up) return state_decl(r, q);
      break;
    case 'A':
      if (std::size_t q = keyword_end(r, at, "Actor"); q != give_up) return actor_def(r, q);
      break;
    case 'V':
      if (std::size_t q = keyword_end(r, at, "View"); q != give_up) return view_def(r, q);
      break;
    case '{':
      return block(r, at);
    default:
      break;
  }
  return expr_stmt(r, at);
}

// stmt, read from `from`, with `at` just after its leading ws. A statement
// that gives up stays on the trail's list of open statements.
Read statement(Reader& r, std::size_t from, std::size_t at) {
  r.trail.open_statements.push_back(at);
  if (!r.enter()) return not_read;
  const std::size_t lists_before = r.lists_read;
  const Read s = statement_form(r, at);
  if (s.failed()) return s;
  r.leave();
  r.trail.open_statements.pop_back();
  if (r.trail.record_compounds && r.lists_read != lists_before) r.trail.compounds.push_back({from, s.pos, s.id});
  return s;
}

}  // namespace

// program = { " " | "\t" | "\n" | "\r" } keyword("Program") ident ws "{" ws many_stmt ws "}" ws
std::optional<NodeId> read_program(std::string_view source, AstArena& arena, Trail& trail) {
  Reader r(source, arena, trail);
  std::size_t p = 0;
  while (is_space(r.at(p))) ++p;
  const std::size_t kw = keyword_end(r, p, "Program");
  if (kw == give_up) return std::nullopt;
  const std::size_t name_end = ident_end(r, kw);
  if (name_end == give_up) return std::nullopt;
  List body = braced(r, name_end);
  if (body.pos == give_up) return std::nullopt;
  return arena.alloc(ast::Program{r.text(kw, name_end), std::move(body.ids)});
}

std::optional<StatementRead> read_statement(std::string_view source, std::size_t from, AstArena& arena, int depth,
                                            Trail& trail) {
  Reader r(source, arena, trail);
  r.depth = depth;
  const Read s = statement(r, from, r.skip(from));
  if (s.failed()) return std::nullopt;
  return StatementRead{s.pos, s.id};
}

}  // namespace parser::fast_reader
