#include "parser/grammar.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace parser::grammar {

using ast::BinOp;
using ast::UnaryOp;
using error::ErrorKind;
using error::failure;
using error::is_digit;
using error::is_letter;
using error::is_space;
using error::literal;
using error::success;

bool ParseContext::enter(Input in) {
  if (too_deep) return false;
  if (depth >= max_nesting_depth) {
    too_deep = true;
    too_deep_error = ParseErrorInfo::with_text(in, too_deep_message);
    return false;
  }
  ++depth;
  return true;
}

namespace {

// Leaves the nesting level entered by a successful `ParseContext::enter`.
class DepthScope {
 public:
  DepthScope(ParseContext& ctx, Input in) : ctx_(ctx), entered_(ctx.enter(in)) {}
  ~DepthScope() {
    if (entered_) ctx_.leave();
  }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
  bool entered() const { return entered_; }

 private:
  ParseContext& ctx_;
  bool entered_;
};

ParseResult<NodeId> too_deep_failure(ParseContext& ctx) { return failure<NodeId>(*ctx.too_deep_error); }

// The value of a float literal's text: the nearest double. Texts whose
// exponent leaves the double range give infinity or zero.
double float_value(std::string_view text) {
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc::result_out_of_range) return value;
  // Out of range: decide between infinity and zero by the decimal magnitude
  // (position of the first significant digit plus the exponent).
  std::size_t point = text.find('.');
  std::size_t e_pos = text.find_first_of("eE");
  long long exponent = 0;
  if (e_pos != std::string_view::npos) {
    std::string_view exp_text = text.substr(e_pos + 1);
    bool negative = !exp_text.empty() && exp_text.front() == '-';
    if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+')) exp_text.remove_prefix(1);
    for (char c : exp_text) {
      exponent = exponent * 10 + (c - '0');
      if (exponent > 1'000'000'000) break;
    }
    if (negative) exponent = -exponent;
  }
  std::string_view int_part = text.substr(0, point);
  std::size_t first = int_part.find_first_not_of('0');
  long long magnitude = 0;
  if (first != std::string_view::npos) {
    magnitude = static_cast<long long>(int_part.size() - first);
  } else {
    std::string_view frac = text.substr(point + 1, e_pos == std::string_view::npos ? text.npos : e_pos - point - 1);
    std::size_t nz = frac.find_first_not_of('0');
    if (nz == std::string_view::npos) return 0.0;
    magnitude = -static_cast<long long>(nz);
  }
  return magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace

// ---- Foundations ------------------------------------------------------------

// ws = repeat until nothing is consumed:
//        { " " | "\t" | "\n" | "\r" } [ "//" up to the line feed | "/*" nested comment "*/" ]
// At most one comment per pass; an unterminated block comment takes the rest.
// A pass that skips whitespace but finds no comment after it leaves nothing
// for the next pass, so the loop ends there without one.
Input skip_whitespace_and_comments(Input in) { return Input(in.source, skip_whitespace_and_comments(in.source, in.pos)); }

std::size_t skip_whitespace_and_comments(std::string_view s, std::size_t pos) {
  const std::size_t n = s.size();
  for (;;) {
    while (pos < n && is_space(s[pos])) ++pos;
    if (pos + 1 >= n || s[pos] != '/') return pos;
    if (s[pos + 1] == '/') {
      const void* nl = std::memchr(s.data() + pos, '\n', n - pos);
      pos = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s.data()) : n;
      continue;
    }
    if (s[pos + 1] != '*') return pos;
    pos += 2;
    std::size_t depth = 1;
    while (depth > 0 && pos < n) {
      if (pos + 1 < n && s[pos] == '/' && s[pos + 1] == '*') {
        ++depth;
        pos += 2;
      } else if (pos + 1 < n && s[pos] == '*' && s[pos + 1] == '/') {
        --depth;
        pos += 2;
      } else {
        ++pos;
      }
    }
  }
}

// keyword(W) = W ( whitespace_run | "(" | "{" | ")" | "}" | ":" | "," )
// The follower is consumed. When no follower is there, all seven
// alternatives fail at the same place, so the whitespace-run failure is kept.
ParseResult<Unit> keyword(Input in, std::string_view word) {
  ParseResult<Unit> w = literal(in, word);
  if (!w.ok) return w;
  Input after = w.rest;
  ParseResult<Unit> run = error::whitespace_run(after);
  if (run.ok) return run;
  if (!after.at_end() && is_keyword_follower(after.peek())) return success(after.advance(1), Unit{});
  return failure<Unit>(ParseErrorInfo::append(after, ErrorKind::Alternation, std::move(run.error)));
}

// letter = "A".."Z" | "a".."z"
// Its failure sits at offset 0, so in a choice it loses to any later error.
ParseResult<Unit> letter(Input in) {
  if (!in.at_end() && is_letter(in.peek())) return success(in.advance(1), Unit{});
  ParseErrorInfo e = ParseErrorInfo::with_text(in, "expected letter");
  e.offset = 0;
  return failure<Unit>(std::move(e));
}

// ident = ( letter | "_" ) { letter | digit | "_" }
ParseResult<common::ShortString> ident(Input in) {
  if (in.at_end() || !(is_letter(in.peek()) || in.peek() == '_')) {
    ParseErrorInfo folded = letter(in).error;
    folded = std::move(folded).or_(literal(in, "_").error);
    return failure<common::ShortString>(ParseErrorInfo::append(in, ErrorKind::Alternation, std::move(folded)));
  }
  const std::string_view s = in.source;
  std::size_t end = in.pos + 1;
  while (end < s.size() && (is_letter(s[end]) || is_digit(s[end]) || s[end] == '_')) ++end;
  return success(Input(s, end), common::ShortString(s.substr(in.pos, end - in.pos)));
}

// digits = digit { digit }
ParseResult<std::string_view> digits(Input in) { return error::digit_run(in); }

// int_literal = digits   -- converted to a signed 64-bit integer
ParseResult<AstNode> int_literal(Input in) {
  return error::converted<AstNode>(in, digits, [](std::string_view text, AstNode& out) -> const char* {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
    if (ec != std::errc() || end != text.data() + text.size()) return "invalid digit found in string";
    out = ast::IntLiteral{value};
    return nullptr;
  });
}

namespace {

// The text a float literal spans: digits "." digits [ ("e" | "E") [ "+" | "-" ] digits ].
// The exponent is all or nothing.
ParseResult<Unit> float_text(Input in) {
  ParseResult<std::string_view> whole = digits(in);
  if (!whole.ok) return failure<Unit>(std::move(whole.error));
  ParseResult<Unit> point = error::single_char(whole.rest, '.');
  if (!point.ok) return point;
  ParseResult<std::string_view> fraction = digits(point.rest);
  if (!fraction.ok) return failure<Unit>(std::move(fraction.error));
  Input end = fraction.rest;
  if (!end.at_end() && (end.peek() == 'e' || end.peek() == 'E')) {
    Input exp = end.advance(1);
    if (!exp.at_end() && (exp.peek() == '+' || exp.peek() == '-')) exp = exp.advance(1);
    ParseResult<std::string_view> exp_digits = digits(exp);
    if (exp_digits.ok) end = exp_digits.rest;
  }
  return success(end, Unit{});
}

}  // namespace

// float_literal = digits "." digits [ ("e" | "E") [ "+" | "-" ] digits ]
ParseResult<AstNode> float_literal(Input in) {
  return error::converted<AstNode>(in, float_text, [](std::string_view text, AstNode& out) -> const char* {
    out = ast::FloatLiteral{float_value(text)};
    return nullptr;
  });
}

// type_expr = "_" | ident
ParseResult<ast::TypeExpr> type_expr(Input in) {
  // The results are built in place, without a moved-from TypeExpr.
  ParseResult<Unit> infer = literal(in, "_");
  if (infer.ok) return ParseResult<ast::TypeExpr>{true, infer.rest, ast::TypeExpr::Infer{}, {}};
  ParseResult<common::ShortString> name = ident(in);
  if (name.ok) return ParseResult<ast::TypeExpr>{true, name.rest, ast::TypeExpr::Named{std::move(name.value)}, {}};
  ParseErrorInfo folded = std::move(infer.error).or_(std::move(name.error));
  return failure<ast::TypeExpr>(ParseErrorInfo::append(in, ErrorKind::Alternation, std::move(folded)));
}

// param = ident [ ws ":" ws type_expr ]
// Without ":" the whitespace after the name is given back; after ":" a type
// is required.
ParseResult<ast::Param> param(Input in) {
  ParseResult<common::ShortString> name = ident(in);
  if (!name.ok) return failure<ast::Param>(std::move(name.error));
  ParseResult<Unit> colon = literal(skip_ws(name.rest), ":");
  if (!colon.ok) return success(name.rest, ast::Param{std::move(name.value), std::nullopt});
  ParseResult<ast::TypeExpr> type = type_expr(skip_ws(colon.rest));
  if (!type.ok) return failure<ast::Param>(std::move(type.error));
  return success(type.rest, ast::Param{std::move(name.value), std::move(type.value)});
}

// ---- Expressions --------------------------------------------------------------

// or_expr = and_expr [ ws "||" ws or_expr ]
// Read as a loop, which appends the same nodes in the same order as the
// right-recursive rule: every operand first, then the Or nodes from the
// right, so «a || b || c» is a || (b || c).
ParseResult<NodeId> or_expr(ParseContext& ctx, Input in) {
  DepthScope scope(ctx, in);
  if (!scope.entered()) return too_deep_failure(ctx);
  ParseResult<NodeId> first = and_expr(ctx, in);
  if (!first.ok) return first;
  std::optional<Input> op = try_padded(first.rest, "||");
  if (!op) return first;
  std::vector<NodeId> operands{first.value};
  Input cur;
  for (;;) {
    ParseResult<NodeId> next = and_expr(ctx, *op);
    if (!next.ok) return next;
    operands.push_back(next.value);
    cur = next.rest;
    op = try_padded(cur, "||");
    if (!op) break;
  }
  NodeId right = operands.back();
  for (std::size_t i = operands.size() - 1; i-- > 0;) {
    right = ctx.arena.alloc(ast::Binary{BinOp::Or, operands[i], right});
  }
  return success(cur, right);
}

namespace {

// One operand of "&&": add_expr [ try_cmp_op add_expr ].
ParseResult<NodeId> compared(ParseContext& ctx, Input in) {
  ParseResult<NodeId> left = add_expr(ctx, in);
  if (!left.ok) return left;
  ParseResult<std::optional<BinOp>> cmp = try_cmp_op(left.rest);
  if (!cmp.value) return left;
  ParseResult<NodeId> right = add_expr(ctx, cmp.rest);
  if (!right.ok) return right;
  return success(right.rest, ctx.arena.alloc(ast::Binary{*cmp.value, left.value, right.value}));
}

}  // namespace

// and_expr = add_expr [ try_cmp_op add_expr ] [ ws "&&" ws and_expr ]
// Read as a loop like or_expr: «a && b && c» is a && (b && c).
ParseResult<NodeId> and_expr(ParseContext& ctx, Input in) {
  ParseResult<NodeId> first = compared(ctx, in);
  if (!first.ok) return first;
  std::optional<Input> op = try_padded(first.rest, "&&");
  if (!op) return first;
  std::vector<NodeId> operands{first.value};
  Input cur;
  for (;;) {
    ParseResult<NodeId> next = compared(ctx, *op);
    if (!next.ok) return next;
    operands.push_back(next.value);
    cur = next.rest;
    op = try_padded(cur, "&&");
    if (!op) break;
  }
  NodeId right = operands.back();
  for (std::size_t i = operands.size() - 1; i-- > 0;) {
    right = ctx.arena.alloc(ast::Binary{BinOp::And, operands[i], right});
  }
  return success(cur, right);
}

// try_cmp_op = [ ws ( "==" | "!=" | "<=" | ">=" | "<" | ">" ) ws ]
ParseResult<std::optional<BinOp>> try_cmp_op(Input in) {
  struct Op {
    std::string_view text;
    BinOp op;
  };
  static constexpr Op ops[] = {{"==", BinOp::Eq}, {"!=", BinOp::Neq}, {"<=", BinOp::Le},
                               {">=", BinOp::Ge}, {"<", BinOp::Lt},   {">", BinOp::Gt}};
  Input start = skip_ws(in);
  if (start.at_end()) return success<std::optional<BinOp>>(in, std::nullopt);
  const char c = start.peek();
  if (c != '=' && c != '!' && c != '<' && c != '>') return success<std::optional<BinOp>>(in, std::nullopt);
  for (const Op& candidate : ops) {
    ParseResult<Unit> r = literal(start, candidate.text);
    if (r.ok) return success<std::optional<BinOp>>(skip_ws(r.rest), candidate.op);
  }
  return success<std::optional<BinOp>>(in, std::nullopt);
}

namespace {

struct OperatorWord {
  std::string_view text;
  BinOp op;
};

// left [ ws OP ws operand ] for the first OP whose operand parses; an operand
// failure is discarded and the next operator tried.
template <std::size_t N, class Operand>
ParseResult<NodeId> one_operator(ParseContext& ctx, Input in, const OperatorWord (&ops)[N], Operand operand) {
  ParseResult<NodeId> left = operand(ctx, in);
  if (!left.ok) return left;
  // ws is read once: every operator is tried at the same place after it.
  const Input at = skip_ws(left.rest);
  for (const OperatorWord& candidate : ops) {
    if (!at.starts_with(candidate.text)) continue;
    ParseResult<NodeId> right = operand(ctx, skip_ws(at.advance(candidate.text.size())));
    if (!right.ok) continue;
    return success(right.rest, ctx.arena.alloc(ast::Binary{candidate.op, left.value, right.value}));
  }
  return left;
}

constexpr OperatorWord additive[] = {{"+", BinOp::Add}, {"-", BinOp::Sub}};
constexpr OperatorWord multiplicative[] = {{"*", BinOp::Mul}, {"/", BinOp::Div}, {"%", BinOp::Mod}};

}  // namespace

// add_expr = mul_expr [ ws ( "+" | "-" ) ws mul_expr ]
ParseResult<NodeId> add_expr(ParseContext& ctx, Input in) { return one_operator(ctx, in, additive, mul_expr); }

// mul_expr = unary_expr [ ws ( "*" | "/" | "%" ) ws unary_expr ]
ParseResult<NodeId> mul_expr(ParseContext& ctx, Input in) { return one_operator(ctx, in, multiplicative, unary_expr); }

// unary_expr = ws "-" ws unary_expr | ws "!" ws unary_expr | call_expr
// A failing operand is discarded and the next form tried; the last form reads
// the input as given, leading whitespace included.
ParseResult<NodeId> unary_expr(ParseContext& ctx, Input in) {
  struct Prefix {
    std::string_view text;
    UnaryOp op;
  };
  static constexpr Prefix prefixes[] = {{"-", UnaryOp::Neg}, {"!", UnaryOp::Not}};
  for (const Prefix& prefix : prefixes) {
    std::optional<Input> op = try_padded(in, prefix.text);
    if (!op) continue;
    ParseResult<NodeId> operand;
    {
      DepthScope scope(ctx, *op);
      if (!scope.entered()) return too_deep_failure(ctx);
      operand = unary_expr(ctx, *op);
    }
    if (!operand.ok) continue;
    return success(operand.rest, ctx.arena.alloc(ast::Unary{prefix.op, operand.value}));
  }
  return call_expr(ctx, in);
}

// bool_literal = keyword("true") | keyword("false")
ParseResult<AstNode> bool_literal(Input in) {
  static const AstNode true_node = ast::BoolLiteral{true};
  static const AstNode false_node = ast::BoolLiteral{false};
  return error::choice<AstNode>(
      in,
      [](Input i) -> ParseResult<AstNode> {
        ParseResult<Unit> k = keyword(i, "true");
        if (!k.ok) return failure<AstNode>(std::move(k.error));
        return success(k.rest, ast::deep_copy(true_node));
      },
      [](Input i) -> ParseResult<AstNode> {
        ParseResult<Unit> k = keyword(i, "false");
        if (!k.ok) return failure<AstNode>(std::move(k.error));
        return success(k.rest, ast::deep_copy(false_node));
      });
}

namespace {

// string = '"' { any character but '"' } '"'   -- no escapes; may span lines
ParseResult<AstNode> string_literal(Input in) {
  ParseResult<Unit> open = error::single_char(in, '"');
  if (!open.ok) return failure<AstNode>(std::move(open.error));
  std::string_view rest = open.rest.rest();
  std::size_t close = rest.find('"');
  if (close == std::string_view::npos) {
    return failure<AstNode>(ParseErrorInfo::from_char(Input(in.source, in.source.size()), U'"'));
  }
  return success(open.rest.advance(close + 1), AstNode{ast::StringLiteral{rest.substr(0, close)}});
}

// call_args = ws "(" ws separated_expr_list0 ws ")" ws
// An argument list counts as a nesting level of its own besides its
// expressions: the path through it holds the most stack per level.
// Its callers discard its failures, so it gives only whether it matched.
struct CallArgs {
  Input rest;
  std::vector<NodeId> args;
};
std::optional<CallArgs> call_args(ParseContext& ctx, Input in) {
  std::optional<Input> open = try_padded(in, "(");
  if (!open) return std::nullopt;
  DepthScope scope(ctx, *open);
  if (!scope.entered()) return std::nullopt;
  ParseResult<std::vector<NodeId>> args = separated_expr_list0(ctx, *open);
  std::optional<Input> close = try_padded(args.rest, ")");
  if (!close) return std::nullopt;
  return CallArgs{*close, std::move(args.value)};
}

// The primaries that hold no expression: float_literal | int_literal |
// bool_literal | string | ident. Kept out of line: their node values are
// large, and `primary` is on the path of every nested expression, whose
// stack use per level this keeps small.
//
// Each alternative can only match on its own first character (a digit, "t"
// or "f", a double quote, a letter or "_"), and the errors of the ones that
// fail are discarded, so only those that can match are tried.
[[gnu::noinline]] ParseResult<NodeId> leaf_primary(ParseContext& ctx, Input in) {
  const char c = in.at_end() ? '\0' : in.peek();
  if (is_digit(c)) {
    if (ParseResult<AstNode> f = float_literal(in); f.ok) return success(f.rest, ctx.arena.alloc(std::move(f.value)));
    if (ParseResult<AstNode> i = int_literal(in); i.ok) return success(i.rest, ctx.arena.alloc(std::move(i.value)));
  } else if (c == '"') {
    if (ParseResult<AstNode> s = string_literal(in); s.ok) return success(s.rest, ctx.arena.alloc(std::move(s.value)));
  } else if (is_letter(c) || c == '_') {
    if (c == 't' || c == 'f') {
      if (ParseResult<AstNode> b = bool_literal(in); b.ok) return success(b.rest, ctx.arena.alloc(std::move(b.value)));
    }
    ParseResult<common::ShortString> name = ident(in);
    return success(name.rest, ctx.arena.alloc(ast::Identifier{std::move(name.value)}));
  }
  return failure<NodeId>(ParseErrorInfo::with_text(in, "expected expression"));
}

// primary = float_literal | int_literal | bool_literal | string | ident
//         | ws "(" ws or_expr ws ")" ws
// After "(" has matched, a failure inside is the primary's own failure;
// otherwise all failing gives "expected expression" at the input.
ParseResult<NodeId> primary(ParseContext& ctx, Input in) {
  ParseResult<NodeId> leaf = leaf_primary(ctx, in);
  if (leaf.ok) return leaf;
  ParseResult<Unit> open = padded(in, "(");
  if (!open.ok) return leaf;
  ParseResult<NodeId> inner = or_expr(ctx, open.rest);
  if (!inner.ok) return inner;
  ParseResult<Unit> close = padded(inner.rest, ")");
  if (!close.ok) return failure<NodeId>(std::move(close.error));
  return success(close.rest, inner.value);
}

}  // namespace

// call_expr = primary { "." ident [ call_args ]        -- MethodCall, else FieldAccess
//                     | call_args                      -- Call
//                     | ws "[" ws or_expr ws "]" ws }  -- Index
// A postfix form that fails part-way is abandoned whole; the nodes its
// arguments appended stay behind unreferenced.
ParseResult<NodeId> call_expr(ParseContext& ctx, Input in) {
  ParseResult<NodeId> head = primary(ctx, in);
  if (!head.ok) return head;
  NodeId current = head.value;
  Input cur = head.rest;
  // Where a method's argument list just failed. The call form would read the
  // very same text there and fail the same way, so it is not tried again.
  std::optional<std::size_t> args_failed_at;
  for (;;) {
    if (cur.starts_with(".")) {
      if (ParseResult<common::ShortString> name = ident(cur.advance(1)); name.ok) {
        std::optional<CallArgs> call = call_args(ctx, name.rest);
        if (call) {
          current = ctx.arena.alloc(ast::MethodCall{current, std::move(name.value), std::move(call->args)});
          ctx.arena.mark(current, cur.pos + 1);
          cur = call->rest;
          continue;
        }
        current = ctx.arena.alloc(ast::FieldAccess{current, std::move(name.value)});
        cur = name.rest;
        if (ctx.remember) args_failed_at = cur.pos;
        continue;
      }
    }
    if (args_failed_at != cur.pos) {
      if (std::optional<CallArgs> call = call_args(ctx, cur)) {
        current = ctx.arena.alloc(ast::Call{current, std::move(call->args)});
        ctx.arena.mark(current, skip_ws(in).pos);
        cur = call->rest;
        continue;
      }
    }
    if (std::optional<Input> open = try_padded(cur, "[")) {
      ParseResult<NodeId> index = or_expr(ctx, *open);
      if (index.ok) {
        if (std::optional<Input> close = try_padded(index.rest, "]")) {
          current = ctx.arena.alloc(ast::Index{current, index.value});
          cur = *close;
          continue;
        }
      }
    }
    return success(cur, current);
  }
}

// separated_expr_list0 = [ or_expr { ws "," ws or_expr } ]
// A trailing "," and the whitespace before it are given back.
ParseResult<std::vector<NodeId>> separated_expr_list0(ParseContext& ctx, Input in) {
  std::vector<NodeId> items;
  ParseResult<NodeId> first = or_expr(ctx, in);
  if (!first.ok) return success(in, std::move(items));
  items.push_back(first.value);
  Input cur = first.rest;
  while (std::optional<Input> comma = try_padded(cur, ",")) {
    ParseResult<NodeId> next = or_expr(ctx, *comma);
    if (!next.ok) break;
    items.push_back(next.value);
    cur = next.rest;
  }
  return success(cur, std::move(items));
}

}  // namespace parser::grammar
