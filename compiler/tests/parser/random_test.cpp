// Generated texts built from the grammar's own pieces, read with and
// without the remembered results: both readings must agree exactly on the
// outcome and on the tree reachable from the result, and every tree must
// satisfy the arena's invariants.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "parse_helpers.hpp"

namespace parser {
namespace {

using ast::AstArena;
using ast::AstNode;
using ast::NodeId;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Copies the tree under `id` into `out` in post-order, so that the copy's
// ids depend only on the tree's shape, not on the order nodes were made in.
// Checks on the way that every child was made before its parent.
NodeId canonical(const AstArena& in, NodeId id, AstArena& out) {
  AstNode node = in.get(id);
  auto child = [&](NodeId& c) {
    EXPECT_LT(c, id) << "a child made after its parent";
    c = canonical(in, c, out);
  };
  auto children = [&](ast::Ids& ids) {
    for (NodeId& c : ids) child(c);
  };
  auto maybe = [&](std::optional<NodeId>& c) {
    if (c) child(*c);
  };
  std::visit(Overloaded{
                 [&](ast::Program& n) { children(n.body); },
                 [&](ast::Function& n) { children(n.body); },
                 [&](ast::Block& n) { children(n.stmts); },
                 [&](ast::If& n) {
                   child(n.cond);
                   child(n.then_block);
                   maybe(n.else_block);
                 },
                 [&](ast::While& n) {
                   child(n.cond);
                   child(n.body);
                 },
                 [&](ast::Loop& n) {
                   child(n.from);
                   child(n.to);
                   child(n.body);
                 },
                 [&](ast::Return& n) { maybe(n.value); },
                 [&](ast::VarDecl& n) { maybe(n.init); },
                 [&](ast::Binary& n) {
                   child(n.left);
                   child(n.right);
                 },
                 [&](ast::Unary& n) { child(n.operand); },
                 [&](ast::Call& n) {
                   child(n.callee);
                   children(n.args);
                 },
                 [&](ast::MethodCall& n) {
                   child(n.object);
                   children(n.args);
                 },
                 [&](ast::FieldAccess& n) { child(n.object); },
                 [&](ast::Index& n) {
                   child(n.object);
                   child(n.index);
                 },
                 [&](ast::EntityDef& n) { children(n.components); },
                 [&](ast::SystemDef& n) { child(n.body); },
                 [&](ast::ActorDef& n) { children(n.handlers); },
                 [&](ast::OnHandler& n) { child(n.body); },
                 [&](ast::View& n) { children(n.children); },
                 [&](ast::StateDecl& n) { maybe(n.init); },
                 [&](auto&) {},
             },
             node);
  return out.alloc(std::move(node));
}

std::string describe(std::string_view text, bool remember) {
  AstArena arena;
  grammar::ParseContext ctx(arena);
  ctx.remember = remember;
  auto r = grammar::many_stmt(ctx, error::Input(text));
  if (ctx.too_deep) return "too deep";
  std::string out = "rest " + std::to_string(r.rest.pos) + "\n";
  AstArena canon;
  for (NodeId id : r.value) canonical(arena, id, canon);
  out += testing_support::dump(canon);
  // The first statement alone, success or failure.
  AstArena arena2;
  grammar::ParseContext ctx2(arena2);
  ctx2.remember = remember;
  auto first = grammar::stmt(ctx2, error::Input(text));
  if (!first.ok) {
    out += "stmt error " + first.error.message() + " at " + std::to_string(first.error.offset);
  } else {
    AstArena c2;
    canonical(arena2, first.value, c2);
    out += "stmt rest " + std::to_string(first.rest.pos) + "\n" + testing_support::dump(c2);
  }
  return out;
}

// A random text from pieces of statements and expressions, nested a little,
// often slightly wrong.
std::string random_text(std::mt19937& rng, int depth) {
  static const char* const pieces[] = {
      "var x = 1;", "let y: Int = a + b;", "x = 1;", "f(1, 2)", "a.b(c)", "a.b", "(a", "a)", "Return 1;",
      "Return;", "Return (x);", "print(x);", "true", "false ", "\"s\"", "1.5e3", "-x", "!!y", "a < b && c",
      "a || b || c", "else", "On (tick) { };", ";", ",", "}", "{", "  ", "\n", "/* c */", "// c\n", "a[1]",
      "State <Int> s = 2;", "Loop(i from 0 to 3) ", "if (a) ", "while (b) ", "Function f(a, b: Int) -> Int ",
      "Entity E ", "View ", "Actor A ", "System S(q) ", "async ", "differentiable ",
  };
  std::string out;
  const int count = static_cast<int>(rng() % 6);
  for (int i = 0; i < count; ++i) {
    if (depth > 0 && rng() % 3 == 0) {
      // A compound statement: often a header whose block holds more.
      static const char* const headers[] = {"", "if (a) ", "while (b) ", "Loop(i from 0 to 3) ",
                                            "Function f(a, b: Int) -> Int ", "Entity E ", "View ",
                                            "System S(q) ", "if (a) { } else "};
      out += headers[rng() % std::size(headers)];
      out += "{ " + random_text(rng, depth - 1) + (rng() % 5 == 0 ? "" : " }");
      out += rng() % 3 == 0 ? " else { x; }" : " ";
    } else {
      out += pieces[rng() % std::size(pieces)];
      out += ' ';
    }
  }
  return out;
}

TEST(RandomTexts, RememberedResultsChangeNothing) {
  std::mt19937 rng(20261214);
  for (int i = 0; i < 3000; ++i) {
    std::string text = random_text(rng, 4);
    ASSERT_EQ(describe(text, true), describe(text, false)) << text;
  }
}

TEST(RandomTexts, ProgramsParseOrFailWithOneMessage) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string text = "Program P { " + random_text(rng, 4) + " }";
    auto r = grammar::parse_program(text);
    if (r.ok()) {
      EXPECT_EQ(r->root + 1, r->arena.size()) << text;
      AstArena canon;
      canonical(r->arena, r->root, canon);
      continue;
    }
    EXPECT_EQ(r.error().rfind("Parse error: ", 0), 0u) << text;
    EXPECT_NE(r.error().find(" (at offset "), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace parser
