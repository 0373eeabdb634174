// Statements, blocks and the program: the top of the Zelk grammar.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/debug_text.hpp"
#include "parser/fast_reader.hpp"
#include "parser/grammar.hpp"
#include "platform/platform.hpp"

namespace parser::grammar {

using error::ErrorKind;
using error::failure;
using error::is_space;
using error::literal;
using error::success;

namespace {

ParseResult<NodeId> fail_with(ParseErrorInfo e) { return failure<NodeId>(std::move(e)); }

// ws "{" ws many_stmt ws "}" ws: the statements of a braced body.
ParseResult<std::vector<NodeId>> braced_statements(ParseContext& ctx, Input in) {
  ParseResult<Unit> open = padded(in, "{");
  if (!open.ok) return failure<std::vector<NodeId>>(std::move(open.error));
  ParseResult<std::vector<NodeId>> body = many_stmt(ctx, open.rest);
  ParseResult<Unit> close = padded(body.rest, "}");
  if (!close.ok) return failure<std::vector<NodeId>>(std::move(close.error));
  return success(close.rest, std::move(body.value));
}

// The end that declarations share: [ ws "=" ws / or_expr ] ws ";" ws, giving
// the initialiser when there is one.
ParseResult<std::optional<NodeId>> initialiser_and_end(ParseContext& ctx, Input cur) {
  std::optional<NodeId> init;
  if (ParseResult<Unit> eq = padded(cur, "="); eq.ok) {
    ParseResult<NodeId> value = or_expr(ctx, eq.rest);
    if (!value.ok) return failure<std::optional<NodeId>>(std::move(value.error));
    init = value.value;
    cur = value.rest;
  }
  ParseResult<Unit> semi = padded(cur, ";");
  if (!semi.ok) return failure<std::optional<NodeId>>(std::move(semi.error));
  return success(semi.rest, init);
}

// The thirteen statement forms in the order they are tried, each with the
// characters its text can start with (empty: any).
using StmtRule = ParseResult<NodeId> (*)(ParseContext&, Input);
struct StatementForm {
  StmtRule rule;
  std::string_view first_chars;
};
constexpr StatementForm statement_forms[] = {
    {var_decl, "vlc"},   {if_stmt, "i"},    {while_stmt, "w"}, {loop_stmt, "L"},  {return_stmt, "R"},
    {function_def, "adF"}, {entity_def, "E"}, {system_def, "S"}, {actor_def, "A"}, {view_def, "V"},
    {state_decl, "S"},   {block_stmt, "{"}, {expr_stmt, ""},
};

bool can_start(std::string_view first_chars, char c) {
  for (char f : first_chars) {
    if (f == c) return true;
  }
  return false;
}

// stmt after its leading skip: the first form that succeeds; when all fail,
// the failure of the last one (the expression statement). A form whose
// first word or sign cannot start here would fail, and the failures of all
// forms but the last are discarded, so such forms are passed over.
ParseResult<NodeId> first_statement_form(ParseContext& ctx, Input in) {
  Input start = skip_ws(in);
  const char c = start.at_end() ? '\0' : start.peek();
  ParseResult<NodeId> r;
  for (const StatementForm& form : statement_forms) {
    if (!form.first_chars.empty() && !can_start(form.first_chars, c)) continue;
    r = form.rule(ctx, start);
    if (r.ok) return r;
  }
  return r;
}

void remember_statement(ParseContext& ctx, std::size_t pos, ParseContext::StmtMemo memo) {
  ctx.stmt_memo.emplace(pos, std::move(memo));
  ctx.stmt_memo_marks[pos] = true;
  ctx.memo_end = std::max(ctx.memo_end, pos + 1);
}

// The statement at `in` as the fast reader reads it, where it may: when no
// remembered statement lies at or after `in` (the rules would take it from
// memory instead of appending new nodes) and the reader has not given up at
// this statement before. A reading that gives up leaves no nodes behind.
// A successful one leaves the statements the rules would have remembered
// while reading it, so that later readings of the same text find them.
std::optional<fast_reader::StatementRead> read_fast(ParseContext& ctx, Input in) {
  if (!ctx.use_fast_reader || ctx.too_deep || ctx.memo_end > in.pos) return std::nullopt;
  const std::size_t at = skip_ws(in).pos;
  if (ctx.fast_gave_up[at]) return std::nullopt;
  fast_reader::Trail& trail = ctx.fast_trail;
  trail.record_compounds = true;
  trail.compounds.clear();
  trail.open_statements.clear();
  const std::size_t nodes_before = ctx.arena.size();
  std::optional<fast_reader::StatementRead> r =
      fast_reader::read_statement(in.source, in.pos, ctx.arena, ctx.depth, trail);
  if (!r) {
    ctx.arena.truncate(nodes_before);
    for (std::size_t open : trail.open_statements) ctx.fast_gave_up[open] = true;
    return std::nullopt;
  }
  for (const fast_reader::Trail::Compound& c : trail.compounds) {
    remember_statement(ctx, c.from, ParseContext::StmtMemo{true, c.rest, c.id, ParseErrorInfo{}});
  }
  // The lists it read count as read, as when the rules read them.
  if (!trail.compounds.empty()) ++ctx.lists_read;
  return r;
}

}  // namespace

void ParseContext::start(std::string_view source) {
  memo_source = source;
  stmt_memo.clear();
  stmt_memo_marks.assign(source.size() + 1, false);
  memo_end = 0;
  fast_gave_up.assign(source.size() + 1, false);
}

// stmt = ws ( var_decl | if_stmt | while_stmt | loop_stmt | return_stmt
//           | function_def | entity_def | system_def | actor_def | view_def
//           | state_decl | block_stmt | expr_stmt )
//
// Every abandoned alternative re-reads its text, and a statement that holds
// blocks is read again by the later alternatives of its enclosing statement.
// The result of a statement that held a statement list is remembered by its
// position, so nested re-reading stays linear; a statement is a function of
// its position, so the remembered result is exactly what reading again would
// give (only the unreferenced nodes a second reading would append are saved).
// Before the alternatives are tried, the fast reader may read the statement
// in one pass (see `read_fast`).
ParseResult<NodeId> stmt(ParseContext& ctx, Input in) {
  if (!ctx.enter(in)) return fail_with(*ctx.too_deep_error);
  if (ctx.memo_source.data() != in.source.data() || ctx.memo_source.size() != in.source.size()) ctx.start(in.source);
  if (!ctx.remember) {
    ParseResult<NodeId> r = first_statement_form(ctx, in);
    ctx.leave();
    return r;
  }
  if (ctx.stmt_memo_marks[in.pos]) {
    ctx.leave();
    const ParseContext::StmtMemo& m = ctx.stmt_memo.at(in.pos);
    if (!m.ok) return fail_with(m.error);
    return success(Input(in.source, m.rest), m.id);
  }
  if (std::optional<fast_reader::StatementRead> fast = read_fast(ctx, in)) {
    ctx.leave();
    return success(Input(in.source, fast->rest), fast->id);
  }
  const std::size_t lists_before = ctx.lists_read;
  ParseResult<NodeId> r = first_statement_form(ctx, in);
  ctx.leave();
  if (ctx.lists_read != lists_before && !ctx.too_deep) {
    remember_statement(ctx, in.pos, ParseContext::StmtMemo{r.ok, r.rest.pos, r.value, r.error});
  }
  return r;
}

// var_decl = ( keyword("var") | keyword("let") | keyword("const") ) ident
//            [ ws ":" ws / type_expr ] [ ws "=" ws / or_expr ] ws ";" ws
ParseResult<NodeId> var_decl(ParseContext& ctx, Input in) {
  ParseResult<Unit> kw = error::choice<Unit>(
      in, [](Input i) { return keyword(i, "var"); }, [](Input i) { return keyword(i, "let"); },
      [](Input i) { return keyword(i, "const"); });
  if (!kw.ok) return fail_with(std::move(kw.error));
  ParseResult<common::ShortString> name = ident(kw.rest);
  if (!name.ok) return fail_with(std::move(name.error));
  Input cur = name.rest;
  ast::OptionalBox<ast::TypeExpr> type;
  if (ParseResult<Unit> colon = padded(cur, ":"); colon.ok) {
    ParseResult<ast::TypeExpr> t = type_expr(colon.rest);
    if (!t.ok) return fail_with(std::move(t.error));
    type = std::move(t.value);
    cur = t.rest;
  }
  ParseResult<std::optional<NodeId>> end = initialiser_and_end(ctx, cur);
  if (!end.ok) return fail_with(std::move(end.error));
  const NodeId id = ctx.arena.alloc(ast::VarDecl{std::move(name.value), std::move(type), end.value, true});
  ctx.arena.mark(id, kw.rest.pos);
  return success(end.rest, id);
}

namespace {

// condition = keyword(word) ws "(" ws or_expr ws ")"   -- the head of if and while
ParseResult<NodeId> keyword_condition(ParseContext& ctx, Input in, std::string_view word) {
  ParseResult<Unit> kw = keyword(in, word);
  if (!kw.ok) return fail_with(std::move(kw.error));
  ParseResult<Unit> open = padded(kw.rest, "(");
  if (!open.ok) return fail_with(std::move(open.error));
  ParseResult<NodeId> cond = or_expr(ctx, open.rest);
  if (!cond.ok) return cond;
  ParseResult<Unit> close = padded(cond.rest, ")");
  if (!close.ok) return fail_with(std::move(close.error));
  return success(close.rest, cond.value);
}

}  // namespace

// if_stmt = condition("if") ws block_inner [ keyword("else") / block_inner ]
ParseResult<NodeId> if_stmt(ParseContext& ctx, Input in) {
  ParseResult<NodeId> cond = keyword_condition(ctx, in, "if");
  if (!cond.ok) return cond;
  ParseResult<NodeId> then_block = block_inner(ctx, cond.rest);
  if (!then_block.ok) return then_block;
  Input cur = then_block.rest;
  std::optional<NodeId> else_block;
  if (ParseResult<Unit> else_kw = keyword(cur, "else"); else_kw.ok) {
    ParseResult<NodeId> block = block_inner(ctx, else_kw.rest);
    if (!block.ok) return block;
    else_block = block.value;
    cur = block.rest;
  }
  return success(cur, ctx.arena.alloc(ast::If{cond.value, then_block.value, else_block}));
}

// while_stmt = condition("while") ws block_inner
ParseResult<NodeId> while_stmt(ParseContext& ctx, Input in) {
  ParseResult<NodeId> cond = keyword_condition(ctx, in, "while");
  if (!cond.ok) return cond;
  ParseResult<NodeId> body = block_inner(ctx, cond.rest);
  if (!body.ok) return body;
  return success(body.rest, ctx.arena.alloc(ast::While{cond.value, body.value}));
}

// loop_stmt = keyword("Loop") ident ws keyword("from") ws or_expr ws keyword("to") ws or_expr
//             ws ")" ws block_inner
// The "(" of «Loop(i from 0 to n)» is the keyword's follower.
ParseResult<NodeId> loop_stmt(ParseContext& ctx, Input in) {
  ParseResult<Unit> kw = keyword(in, "Loop");
  if (!kw.ok) return fail_with(std::move(kw.error));
  ParseResult<common::ShortString> var = ident(kw.rest);
  if (!var.ok) return fail_with(std::move(var.error));
  ParseResult<Unit> from_kw = keyword(skip_ws(var.rest), "from");
  if (!from_kw.ok) return fail_with(std::move(from_kw.error));
  ParseResult<NodeId> from = or_expr(ctx, skip_ws(from_kw.rest));
  if (!from.ok) return from;
  ParseResult<Unit> to_kw = keyword(skip_ws(from.rest), "to");
  if (!to_kw.ok) return fail_with(std::move(to_kw.error));
  ParseResult<NodeId> to = or_expr(ctx, skip_ws(to_kw.rest));
  if (!to.ok) return to;
  ParseResult<Unit> close = padded(to.rest, ")");
  if (!close.ok) return fail_with(std::move(close.error));
  ParseResult<NodeId> body = block_inner(ctx, close.rest);
  if (!body.ok) return body;
  return success(body.rest, ctx.arena.alloc(ast::Loop{std::move(var.value), from.value, to.value, body.value}));
}

// return_stmt = keyword("Return") [ or_expr ] ws ";" ws
ParseResult<NodeId> return_stmt(ParseContext& ctx, Input in) {
  ParseResult<Unit> kw = keyword(in, "Return");
  if (!kw.ok) return fail_with(std::move(kw.error));
  Input cur = kw.rest;
  std::optional<NodeId> value;
  if (ParseResult<NodeId> e = or_expr(ctx, cur); e.ok) {
    value = e.value;
    cur = e.rest;
  }
  ParseResult<Unit> semi = padded(cur, ";");
  if (!semi.ok) return fail_with(std::move(semi.error));
  return success(semi.rest, ctx.arena.alloc(ast::Return{value}));
}

// function_def = [ keyword("async") ] [ keyword("differentiable") ] keyword("Function") ident
//                ws "(" ws params ws ")" ws [ ws "->" ws / type_expr ] block_inner
// params = [ param { ws "," ws param } ]   -- a "," without a param after it is given back
ParseResult<NodeId> function_def(ParseContext& ctx, Input in) {
  Input cur = in;
  bool is_async = false;
  bool is_differentiable = false;
  if (ParseResult<Unit> k = keyword(cur, "async"); k.ok) {
    is_async = true;
    cur = k.rest;
  }
  if (ParseResult<Unit> k = keyword(cur, "differentiable"); k.ok) {
    is_differentiable = true;
    cur = k.rest;
  }
  ParseResult<Unit> kw = keyword(cur, "Function");
  if (!kw.ok) return fail_with(std::move(kw.error));
  ParseResult<common::ShortString> name = ident(kw.rest);
  if (!name.ok) return fail_with(std::move(name.error));
  ParseResult<Unit> open = padded(name.rest, "(");
  if (!open.ok) return fail_with(std::move(open.error));
  ParseResult<std::vector<ast::Param>> params =
      error::separated_list0<ast::Param>(open.rest, [](Input i) { return padded(i, ","); }, param);
  ParseResult<Unit> close = padded(params.rest, ")");
  if (!close.ok) return fail_with(std::move(close.error));
  cur = close.rest;
  ast::OptionalBox<ast::TypeExpr> ret_type;
  if (ParseResult<Unit> arrow = padded(cur, "->"); arrow.ok) {
    ParseResult<ast::TypeExpr> t = type_expr(arrow.rest);
    if (!t.ok) return fail_with(std::move(t.error));
    ret_type = std::move(t.value);
    cur = t.rest;
  }
  ParseResult<NodeId> body = block_inner(ctx, cur);
  if (!body.ok) return body;
  const NodeId id = ctx.arena.alloc(ast::Function{std::move(name.value), std::move(params.value), std::move(ret_type),
                                                  {body.value}, is_async, is_differentiable});
  ctx.arena.mark(id, kw.rest.pos);
  return success(body.rest, id);
}

// entity_def = keyword("Entity") ident ws "{" ws many_stmt ws "}" ws
ParseResult<NodeId> entity_def(ParseContext& ctx, Input in) {
  ParseResult<Unit> kw = keyword(in, "Entity");
  if (!kw.ok) return fail_with(std::move(kw.error));
  ParseResult<common::ShortString> name = ident(kw.rest);
  if (!name.ok) return fail_with(std::move(name.error));
  ParseResult<std::vector<NodeId>> body = braced_statements(ctx, name.rest);
  if (!body.ok) return fail_with(std::move(body.error));
  return success(body.rest, ctx.arena.alloc(ast::EntityDef{std::move(name.value), std::move(body.value)}));
}

// system_def = keyword("System") ident ws "(" ws ident ws ")" ws block_inner
ParseResult<NodeId> system_def(ParseContext& ctx, Input in) {
  ParseResult<Unit> kw = keyword(in, "System");
  if (!kw.ok) return fail_with(std::move(kw.error));
  ParseResult<common::ShortString> name = ident(kw.rest);
  if (!name.ok) return fail_with(std::move(name.error));
  ParseResult<Unit> open = padded(name.rest, "(");
  if (!open.ok) return fail_with(std::move(open.error));
  ParseResult<common::ShortString> query = ident(open.rest);
  if (!query.ok) return fail_with(std::move(query.error));
  ParseResult<Unit> close = padded(query.rest, ")");
  if (!close.ok) return fail_with(std::move(close.error));
  ParseResult<NodeId> body = block_inner(ctx, close.rest);
  if (!body.ok) return body;
  return success(body.rest,
                 ctx.arena.alloc(ast::SystemDef{std::move(name.value), std::move(query.value), body.value}));
}

// actor_def = keyword("Actor") ident ws "{" ws { on_handler } ws "}" ws
// The handler list ends where keyword("On") fails; once it matched, the rest
// of the handler is required.
ParseResult<NodeId> actor_def(ParseContext& ctx, Input in) {
  ParseResult<Unit> kw = keyword(in, "Actor");
  if (!kw.ok) return fail_with(std::move(kw.error));
  ParseResult<common::ShortString> name = ident(kw.rest);
  if (!name.ok) return fail_with(std::move(name.error));
  ParseResult<Unit> open = padded(name.rest, "{");
  if (!open.ok) return fail_with(std::move(open.error));
  Input cur = open.rest;
  std::vector<NodeId> handlers;
  while (keyword(cur, "On").ok) {
    ParseResult<NodeId> handler = on_handler(ctx, cur);
    if (!handler.ok) return handler;
    handlers.push_back(handler.value);
    cur = handler.rest;
  }
  ParseResult<Unit> close = padded(cur, "}");
  if (!close.ok) return fail_with(std::move(close.error));
  return success(close.rest, ctx.arena.alloc(ast::ActorDef{std::move(name.value), std::move(handlers)}));
}

// on_handler = keyword("On") ws "(" ws ident ws ")" ws block_inner ws ";" ws
ParseResult<NodeId> on_handler(ParseContext& ctx, Input in) {
  ParseResult<Unit> kw = keyword(in, "On");
  if (!kw.ok) return fail_with(std::move(kw.error));
  ParseResult<Unit> open = padded(kw.rest, "(");
  if (!open.ok) return fail_with(std::move(open.error));
  ParseResult<common::ShortString> event = ident(open.rest);
  if (!event.ok) return fail_with(std::move(event.error));
  ParseResult<Unit> close = padded(event.rest, ")");
  if (!close.ok) return fail_with(std::move(close.error));
  ParseResult<NodeId> body = block_inner(ctx, close.rest);
  if (!body.ok) return body;
  ParseResult<Unit> semi = padded(body.rest, ";");
  if (!semi.ok) return fail_with(std::move(semi.error));
  return success(semi.rest, ctx.arena.alloc(ast::OnHandler{std::move(event.value), body.value}));
}

// view_def = keyword("View") ws "{" ws many_stmt ws "}" ws
ParseResult<NodeId> view_def(ParseContext& ctx, Input in) {
  ParseResult<Unit> kw = keyword(in, "View");
  if (!kw.ok) return fail_with(std::move(kw.error));
  ParseResult<std::vector<NodeId>> children = braced_statements(ctx, kw.rest);
  if (!children.ok) return fail_with(std::move(children.error));
  return success(children.rest, ctx.arena.alloc(ast::View{std::move(children.value)}));
}

// state_decl = keyword("State") ws "<" ws type_expr ws ">" ws ident [ ws "=" ws / or_expr ] ws ";" ws
ParseResult<NodeId> state_decl(ParseContext& ctx, Input in) {
  ParseResult<Unit> kw = keyword(in, "State");
  if (!kw.ok) return fail_with(std::move(kw.error));
  ParseResult<Unit> open = padded(kw.rest, "<");
  if (!open.ok) return fail_with(std::move(open.error));
  ParseResult<ast::TypeExpr> type = type_expr(open.rest);
  if (!type.ok) return fail_with(std::move(type.error));
  ParseResult<Unit> close = padded(type.rest, ">");
  if (!close.ok) return fail_with(std::move(close.error));
  ParseResult<common::ShortString> name = ident(close.rest);
  if (!name.ok) return fail_with(std::move(name.error));
  ParseResult<std::optional<NodeId>> end = initialiser_and_end(ctx, name.rest);
  if (!end.ok) return fail_with(std::move(end.error));
  const NodeId id = ctx.arena.alloc(ast::StateDecl{std::move(name.value), std::move(type.value), end.value});
  ctx.arena.mark(id, close.rest.pos);
  return success(end.rest, id);
}

// block_stmt = block_inner
ParseResult<NodeId> block_stmt(ParseContext& ctx, Input in) { return block_inner(ctx, in); }

// expr_stmt = or_expr [ ws ";" ws ]
ParseResult<NodeId> expr_stmt(ParseContext& ctx, Input in) {
  ParseResult<NodeId> e = or_expr(ctx, in);
  if (!e.ok) return e;
  if (std::optional<Input> semi = try_padded(e.rest, ";")) return success(*semi, e.value);
  return e;
}

// block_inner = ws "{" ws many_stmt ws "}" ws
ParseResult<NodeId> block_inner(ParseContext& ctx, Input in) {
  ParseResult<std::vector<NodeId>> body = braced_statements(ctx, in);
  if (!body.ok) return fail_with(std::move(body.error));
  return success(body.rest, ctx.arena.alloc(ast::Block{std::move(body.value)}));
}

// many_stmt = { stmt }
// Ends before the first statement that fails (before its leading skip); that
// failure is dropped.
ParseResult<std::vector<NodeId>> many_stmt(ParseContext& ctx, Input in) {
  ++ctx.lists_read;
  std::vector<NodeId> ids;
  Input cur = in;
  for (;;) {
    ParseResult<NodeId> s = stmt(ctx, cur);
    if (!s.ok) return success(cur, std::move(ids));
    ids.push_back(s.value);
    cur = s.rest;
  }
}

// program = { " " | "\t" | "\n" | "\r" } keyword("Program") ident ws "{" ws many_stmt ws "}" ws
namespace {

ParseResult<NodeId> program(ParseContext& ctx, Input in) {
  std::size_t pos = in.pos;
  while (pos < in.source.size() && is_space(in.source[pos])) ++pos;
  ParseResult<Unit> kw = keyword(Input(in.source, pos), "Program");
  if (!kw.ok) return fail_with(std::move(kw.error));
  ParseResult<common::ShortString> name = ident(kw.rest);
  if (!name.ok) return fail_with(std::move(name.error));
  ParseResult<std::vector<NodeId>> body = braced_statements(ctx, name.rest);
  if (!body.ok) return fail_with(std::move(body.error));
  return success(body.rest, ctx.arena.alloc(ast::Program{std::move(name.value), std::move(body.value)}));
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

namespace {

// Programs hold up to about one node per five bytes of text. Reserving that up
// front spares the arena its copies while it grows; pages that stay unused
// are never touched, and those that are come in large pages where possible,
// since faulting in the nodes page by page cost as much as reading the text.
// The cap keeps a huge text from asking for more address space than it may
// get.
void reserve_for(std::string_view source, AstArena& arena) {
  constexpr std::size_t reserve_cap = std::size_t{1} << 23;
  platform::reserve_large(arena.nodes, std::min(source.size() / 5 + 16, reserve_cap));
}

// Reads `source` with the rules into `parsed`, whose arena is empty; with
// the fast reader for single statements unless `rules_only`, and never again
// at the statements in `gave_up`.
common::Result<ParsedProgram> read_by_rules(std::string_view source, ParsedProgram parsed, bool rules_only,
                                            const std::vector<std::size_t>& gave_up) {
  ParseContext ctx(parsed.arena);
  ctx.use_fast_reader = !rules_only;
  ctx.start(source);
  for (std::size_t at : gave_up) ctx.fast_gave_up[at] = true;
  ParseResult<NodeId> r = program(ctx, Input(source));
  // Past the nesting limit every rule failed at once, so whatever the rules
  // returned afterwards is meaningless: the limit is the outcome.
  if (ctx.too_deep) return common::Error{failure_message(source, *ctx.too_deep_error)};
  if (!r.ok) return common::Error{failure_message(source, r.error)};
  parsed.root = r.value;
  parsed.arena.locate_places(source);
  return parsed;
}

}  // namespace

// Most programs are read by the fast reader alone, which gives exactly what
// the rules give; the rest, and every text with an error, by the rules. The
// fast reader's arena is emptied and handed on, so its memory is used again.
common::Result<ParsedProgram> parse_program(std::string_view source) {
  ParsedProgram parsed;
  reserve_for(source, parsed.arena);
  fast_reader::Trail trail;
  if (std::optional<NodeId> root = fast_reader::read_program(source, parsed.arena, trail)) {
    parsed.root = *root;
    parsed.arena.locate_places(source);
    return parsed;
  }
  parsed.arena.truncate(0);
  parsed.arena.lists = common::ListStorage();
  return read_by_rules(source, std::move(parsed), false, trail.open_statements);
}

common::Result<ParsedProgram> parse_program_by_rules(std::string_view source) {
  ParsedProgram parsed;
  reserve_for(source, parsed.arena);
  return read_by_rules(source, std::move(parsed), true, {});
}

std::string failure_message(std::string_view source, const ParseErrorInfo& e) {
  const std::size_t o = e.offset;
  const std::size_t n = source.size();
  std::string snippet;
  if (o < n) {
    std::size_t lo = o >= 20 ? o - 20 : 0;
    std::size_t hi = std::min(o + 20, n);
    // The ends are byte positions; widen each to a whole character (at most
    // three bytes, the longest tail of a UTF-8 character).
    for (int i = 0; i < 3 && lo > 0 && is_continuation_byte(source[lo]); ++i) --lo;
    for (int i = 0; i < 3 && hi < n && is_continuation_byte(source[hi]); ++i) ++hi;
    snippet = "...";
    snippet += source.substr(lo, hi - lo);
    snippet += "...";
  }
  std::string out = "Parse error: ";
  out += e.message();
  out += " (at offset ";
  out += std::to_string(o);
  out += ", near ";
  common::write_debug(out, std::string_view(snippet));
  out += ')';
  return out;
}

}  // namespace parser::grammar
