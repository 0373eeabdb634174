// Scope resolution and capture analysis over hand-built modules: the errors
// each walk rule produces, in order; the captured names of each function, in
// order of first use; the binding numbers of the scope tree; and trees far
// deeper than the call stack could follow.

#include "hir/scope.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/names.hpp"

namespace hir::scope {
namespace {

using test_support::texts;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;
using testing::UnorderedElementsAre;
using Names = std::vector<std::string>;

// ---- Building trees by hand ---------------------------------------------------

template <class... Nodes>
std::vector<HirNode> nodes(Nodes&&... each) {
  // The comma fold pushes the arguments in the order they are written, converting each to a
  // HirNode, so node alternatives such as HirNode::Call can be passed directly.
  std::vector<HirNode> list;
  (list.push_back(HirNode(std::forward<Nodes>(each))), ...);
  return list;
}

// Gives the owning child slots of If, Loop, Binary, Unary and the like their heap node.
std::unique_ptr<HirNode> box(HirNode node) { return std::make_unique<HirNode>(std::move(node)); }

HirNode id(std::string_view name) { return HirNode::Identifier{name}; }
HirNode one() { return HirNode::IntLiteral{1}; }
// With the default null init the Let has no initialiser; the two remaining fields are left as {}
// and false.
HirNode let(std::string_view name, std::unique_ptr<HirNode> init = nullptr) {
  return HirNode::Let{name, {}, std::move(init), false};
}
HirNode block(std::vector<HirNode> statements) { return HirNode::Block{std::move(statements)}; }
// The else branch defaults to empty, so if_(c, body) is an if with no else.
HirNode if_(HirNode cond, std::vector<HirNode> then_body, std::vector<HirNode> else_body = {}) {
  return HirNode::If{box(std::move(cond)), std::move(then_body), std::move(else_body)};
}
HirNode loop(std::string_view var, HirNode from, HirNode to, std::vector<HirNode> body) {
  return HirNode::Loop{var, box(std::move(from)), box(std::move(to)), std::move(body)};
}
HirNode add(HirNode left, HirNode right) {
  return HirNode::Binary{ir::HirBinOp::Add, box(std::move(left)), box(std::move(right))};
}
// An entity takes its components in order; resolution declares their fields where the entity
// stands.
HirNode entity(std::string_view name, std::vector<HirComponent> components) {
  return HirNode::EntityDef{name, std::move(components)};
}
// Each field becomes an untyped HirParam in the order given.
HirComponent component(std::string_view name, const Names& fields) {
  HirComponent c{name, {}};
  for (const std::string& field : fields) c.fields.push_back(HirParam{field, {}});
  return c;
}
// Used both for a function's parameters and for a module's typed_items.
std::vector<HirParam> params(const Names& names) {
  std::vector<HirParam> list;
  for (const std::string& name : names) list.push_back(HirParam{name, {}});
  return list;
}
// Types and any other HirFunction fields keep their defaults; only name, parameters and body are
// set.
HirFunction function(std::string_view name, const Names& parameters, std::vector<HirNode> body) {
  HirFunction f;
  f.name = name;
  f.params = params(parameters);
  f.body = std::move(body);
  return f;
}

// ---- The scope tree -------------------------------------------------------------

TEST(ScopeTree, ABindingNumberIsTheCountOfBoundNamesSoNumbersComeBack) {
  ScopeTree tree;
  // enter_scope returns the index of the new scope in tree.scopes, so the first is 0.
  EXPECT_EQ(tree.enter_scope(std::nullopt), 0u);
  EXPECT_EQ(tree.declare("a").value(), 0u);
  // Opening with parent 0 gives scope 1, and the parent is stored as given.
  EXPECT_EQ(tree.enter_scope(0), 1u);
  EXPECT_EQ(tree.scopes[1].parent, std::optional<std::size_t>(0));
  EXPECT_EQ(tree.declare("b").value(), 1u);
  // Closing scope 1 unbinds b, leaving a as the only bound name.
  tree.exit_scope();
  EXPECT_FALSE(tree.is_bound("b"));
  // b is gone, so one name is bound again and c gets b's number.
  EXPECT_EQ(tree.declare("c").value(), 1u);
  // all_bindings maps each bound name to its binding numbers, outermost first.
  EXPECT_THAT(tree.all_bindings(), UnorderedElementsAre(Pair("a", ElementsAre(0u)), Pair("c", ElementsAre(1u))));
}

TEST(ScopeTree, AnInnerBindingHidesTheOuterOneUntilItsScopeCloses) {
  ScopeTree tree;
  tree.enter_scope(std::nullopt);
  ASSERT_EQ(tree.declare("x").value(), 0u);
  tree.enter_scope(std::nullopt);
  // One name is bound before each of these, so both get number 1.
  EXPECT_EQ(tree.declare("x").value(), 1u);
  EXPECT_EQ(tree.declare("y").value(), 1u);
  // The innermost binding wins: 1, not 0.
  EXPECT_EQ(tree.resolve("x"), std::optional<BindingId>(1));
  EXPECT_THAT(tree.all_bindings(), UnorderedElementsAre(Pair("x", ElementsAre(0u, 1u)), Pair("y", ElementsAre(1u))));
  tree.exit_scope();
  EXPECT_EQ(tree.resolve("x"), std::optional<BindingId>(0));
  EXPECT_EQ(tree.resolve("y"), std::nullopt);
  EXPECT_THAT(tree.all_bindings(), UnorderedElementsAre(Pair("x", ElementsAre(0u))));
  // Closing the last open scope empties tree.scopes itself.
  tree.exit_scope();
  EXPECT_THAT(tree.all_bindings(), IsEmpty());
  EXPECT_TRUE(tree.scopes.empty());
}

TEST(ScopeTree, ASecondDeclarationInOneScopeFailsAndChangesNothing) {
  ScopeTree tree;
  tree.enter_scope(std::nullopt);
  ASSERT_TRUE(tree.declare("speed").ok());
  auto again = tree.declare("speed");
  ASSERT_FALSE(again.ok());
  // The failure carries the exact message that resolve later reports for a repeated name.
  EXPECT_EQ(again.error(), "shadowing not allowed in same scope: `speed`");
  EXPECT_THAT(texts(tree.scopes[0].names), ElementsAre("speed"));
  // The failed declaration adds neither a name to the scope nor a binding number.
  EXPECT_THAT(tree.all_bindings(), UnorderedElementsAre(Pair("speed", ElementsAre(0u))));
  // Names compare byte for byte.
  EXPECT_TRUE(tree.declare("Speed").ok());
  EXPECT_TRUE(tree.declare("speed ").ok());
}

TEST(ScopeTreeDeathTest, ClosingWithNoScopeOpenStops) {
  // exit_scope with no open scope ends the process with code 101 and exactly this line on stderr,
  // rather than returning an error.
  EXPECT_EXIT(
      {
        ScopeTree tree;
        tree.enter_scope(std::nullopt);
        tree.exit_scope();
        tree.exit_scope();
      },
      testing::ExitedWithCode(101), "^scope stack underflow\n$");
}

TEST(ScopeTreeDeathTest, DeclaringWithNoScopeOpenStops) {
  // declare needs an open scope; without one it also exits with code 101.
  EXPECT_EXIT(
      {
        ScopeTree tree;
        (void)tree.declare("x");
      },
      testing::ExitedWithCode(101), "^declaration outside any scope\n$");
}

// ---- Name resolution ---------------------------------------------------------------

struct ResolveCase {
  std::string title;
  // Built on demand, so each run of a case gets its own fresh tree.
  std::function<HirModule()> module;
  // The full error list expected from resolve, in the order the walk meets the problems.
  Names errors;
};

// Every resolution case wraps its body in a single function named f.
HirModule one_function(const Names& parameters, std::vector<HirNode> body) {
  HirModule module;
  module.functions.push_back(function("f", parameters, std::move(body)));
  return module;
}

TEST(Resolve, EachWalkRuleGivesItsErrorsInOrder) {
  const std::vector<ResolveCase> cases = {
      {"a variable declared twice in one block",
       [] { return one_function({}, nodes(block(nodes(let("x", box(one())), let("x", box(one())))))); },
       {"shadowing not allowed in same scope: `x`"}},
      {"a nested block may declare the name again, and the outer binding is back after it",
       [] {
         // The inner block's x is a new binding in a new scope, so neither the inner nor the outer
         // use of x gives an error.
         return one_function({}, nodes(block(nodes(let("x"), block(nodes(let("x"), id("x"))), id("x")))));
       },
       {}},
      {"a then-branch variable is unbound after the if",
       [] {
         // The then-branch's y lives in the branch's own scope, so the use in the else branch and
         // the one after the if each fail: two errors, then before after.
         return one_function({}, nodes(block(nodes(if_(HirNode::BoolLiteral{true}, nodes(let("y")), nodes(id("y"))),
                                                   id("y")))));
       },
       {"unresolved identifier `y`", "unresolved identifier `y`"}},
      {"a loop body sees its loop variable; its bounds do not",
       [] { return one_function({}, nodes(loop("i", id("i"), one(), nodes(add(id("i"), id("i")))), id("i"))); },
       {"unresolved identifier `i`", "unresolved identifier `i`"}},
      {"a loop body's own declaration of the loop variable is a second one",
       [] { return one_function({}, nodes(loop("i", one(), one(), nodes(let("i"), block(nodes(let("i"))))))); },
       {"shadowing not allowed in same scope: `i`"}},
      {"a function's name is not bound, and a callee or method name is never looked up",
       [] {
         // The callee name g is never looked up, and f is unresolved because function names are
         // not bound; the arguments are resolved in order, f then a.
         HirModule module = one_function({}, nodes(HirNode::Call{"g", nodes(id("f"), id("a"))}));
         // The receiver b and argument c are resolved but the method name len is not; of the field
         // access only the object d is resolved, so the second function adds b, c, d.
         module.functions.push_back(function("g", {}, nodes(HirNode::MethodCall{box(id("b")), "len", nodes(id("c"))},
                                                            HirNode::FieldAccess{box(id("d")), "field"})));
         return module;
       },
       {"unresolved identifier `f`", "unresolved identifier `a`", "unresolved identifier `b`",
        "unresolved identifier `c`", "unresolved identifier `d`"}},
      {"a parameter may share a module-level name; two parameters may not share one",
       [] {
         // Parameters open their own scope inside the module's, so speed may repeat a typed item,
         // while the second a clashes with the first in that scope: one error.
         HirModule module = one_function({"speed", "a", "a"}, nodes(id("speed"), id("a")));
         module.typed_items = params({"speed"});
         return module;
       },
       {"shadowing not allowed in same scope: `a`"}},
      {"module-level names: typed items, then first items, then second items",
       [] {
         HirModule module = one_function({}, nodes(id("pos"), id("Player"), id("hp")));
         // Declaration order is typed_items (hp, Player), then first_items (Player clashes, pos),
         // then second_items (hp clashes), giving the two errors in that order; the uses of pos,
         // Player and hp all resolve.
         module.typed_items = params({"hp", "Player"});
         module.first_items = {component("Player", {"unread"}), component("pos", {})};
         module.second_items = {component("hp", {})};
         return module;
       },
       {"shadowing not allowed in same scope: `Player`", "shadowing not allowed in same scope: `hp`"}},
      {"one function's variables are not visible in the next",
       [] {
         // Each function gets its own scopes, which close before the next, so g sees neither f's
         // parameter p nor its local a.
         HirModule module = one_function({"p"}, nodes(let("a", box(id("p")))));
         module.functions.push_back(function("g", {}, nodes(id("a"), id("p"))));
         return module;
       },
       {"unresolved identifier `a`", "unresolved identifier `p`"}},
      {"an initialiser is resolved before its variable is declared",
       [] { return one_function({}, nodes(let("x", box(id("x"))), HirNode::StateDecl{"s", {}, box(id("s"))}, id("s"))); },
       {"unresolved identifier `x`", "unresolved identifier `s`"}},
      {"an entity declares its fields where it stands, but not its own or its components' names",
       [] {
         // Pos declares x and y and Vel's x then clashes with Pos's; Player and Pos are never
         // declared, so using them fails.
         return one_function(
             {}, nodes(entity("Player", {component("Pos", {"x", "y"}), component("Vel", {"x"})}), id("x"), id("y"),
                       id("Player"), id("Pos")));
       },
       {"shadowing not allowed in same scope: `x`", "unresolved identifier `Player`", "unresolved identifier `Pos`"}},
      {"systems, handlers, views and while bodies are scopes; names and queries are not declared",
       [] {
         // Each let("a") sits in its own closed scope, so the While condition's a is unresolved;
         // the View's use of Move fails because a system's name is not declared, nor are the
         // handler name click and the query Pos.
         return one_function(
             {}, nodes(HirNode::SystemDef{"Move", "Pos", nodes(let("a"))},
                       HirNode::OnHandler{"click", nodes(let("a"))}, HirNode::View{nodes(let("a"), id("Move"))},
                       HirNode::While{box(id("a")), nodes(let("a"))}, id("click"), id("Pos")));
       },
       {"unresolved identifier `Move`", "unresolved identifier `a`", "unresolved identifier `click`",
        "unresolved identifier `Pos`"}},
      {"children are resolved in their written order",
       [] {
         // Each node's children come in written order: Assign target then value, Index object then
         // index, both lists of a TensorLiteral; a Return without a value, Null and the literals
         // add nothing.
         return one_function(
             {}, nodes(HirNode::Assign{box(id("t")), box(id("v"))}, HirNode::Index{box(id("o")), box(id("k"))},
                       HirNode::TensorLiteral{nodes(id("d")), nodes(id("e"))}, HirNode::Array{nodes(id("arr"))},
                       HirNode::Unary{ir::HirUnaryOp::Neg, box(id("u"))}, HirNode::Return{box(id("r"))},
                       HirNode::Return{nullptr}, HirNode::Null{}, HirNode::StringLiteral{"text"},
                       HirNode::FloatLiteral{1.5}));
       },
       {"unresolved identifier `t`", "unresolved identifier `v`", "unresolved identifier `o`",
        "unresolved identifier `k`", "unresolved identifier `d`", "unresolved identifier `e`",
        "unresolved identifier `arr`", "unresolved identifier `u`", "unresolved identifier `r`"}},
      {"an empty module", [] { return HirModule{}; }, {}},
  };
  for (const ResolveCase& c : cases) {
    // SCOPED_TRACE labels any failure with the case title, as the cases share one loop.
    SCOPED_TRACE(c.title);
    // Compared as whole vectors, so count and order of the messages both matter.
    EXPECT_EQ(resolve(c.module()), c.errors);
  }
}

TEST(Resolve, ResolvingANodeLeavesTheCallersScopesAsTheyWere) {
  ScopeTree tree;
  tree.enter_scope(std::nullopt);
  ASSERT_TRUE(tree.declare("outer").ok());
  std::vector<std::string> errors = {"earlier"};
  // The condition's outer resolves; the then branch's let outer is in a new scope and so no clash;
  // inner is unbound there and only declared in the else branch's scope.
  const HirNode node = if_(id("outer"), nodes(let("outer"), id("inner")), nodes(let("inner")));
  // resolve_node appends to the caller's list, keeping "earlier" first.
  resolve_node(node, tree, errors);
  EXPECT_THAT(errors, ElementsAre("earlier", "unresolved identifier `inner`"));
  // Both branch scopes are closed again, leaving only the caller's scope and its one binding.
  ASSERT_EQ(tree.scopes.size(), 1u);
  EXPECT_THAT(tree.all_bindings(), UnorderedElementsAre(Pair("outer", ElementsAre(0u))));
  // A declaration made directly by the node stays in the caller's scope.
  resolve_node(let("made"), tree, errors);
  EXPECT_TRUE(tree.is_bound("made"));
  // Declaring made adds no error: errors still holds the earlier two.
  EXPECT_EQ(errors.size(), 2u);
}

// ---- Capture analysis ----------------------------------------------------------------

struct CaptureCase {
  std::string title;
  std::function<HirModule()> module;
  // The names captured_for("f") should list, in order of first use.
  Names captured;
};

TEST(CaptureAnalysis, RecordsOuterNamesInOrderOfFirstUse) {
  const std::vector<CaptureCase> cases = {
      {"only its own variables", [] { return one_function({}, nodes(let("a", box(one())), add(id("a"), id("a")))); },
       {}},
      {"a module-level name and a parameter, each once",
       [] {
         // speed and p are captured once each, in first-use order; v is a local, and unbound is
         // not captured because no scope binds it.
         HirModule module = one_function({"p"}, nodes(add(id("speed"), id("p")), id("p"), let("v", box(id("speed"))),
                                                     id("v"), id("unbound")));
         module.typed_items = params({"speed"});
         return module;
       },
       {"speed", "p"}},
      {"a use before a local of the same name is declared counts",
       [] {
         // The first g precedes the let, so it is captured; the initialiser's g and the later use
         // add nothing, g already being in the list.
         HirModule module = one_function({}, nodes(id("g"), let("g", box(id("g"))), id("g")));
         module.first_items = {component("g", {})};
         return module;
       },
       {"g"}},
      {"a local stays local after its block closes",
       [] {
         // t is recorded as a local when declared, so it stays uncaptured after its block closes
         // even though a module-level t is bound then.
         HirModule module = one_function({}, nodes(block(nodes(HirNode::StateDecl{"t", {}, nullptr})), id("t")));
         module.second_items = {component("t", {})};
         return module;
       },
       {}},
      {"a loop variable is neither declared nor local",
       [] {
         // The bounds are visited before the body, so lo comes before i; the loop does not make i
         // local, so the body's i is the typed item and is captured, while j, bound nowhere, is
         // not.
         HirModule module = one_function({}, nodes(loop("i", id("lo"), one(), nodes(id("i"), id("j")))));
         module.typed_items = params({"lo", "i"});
         return module;
       },
       {"lo", "i"}},
      {"an entity declares nothing",
       [] {
         // The entity adds no locals, so hp is captured as the typed item, and mp, bound nowhere,
         // is not.
         HirModule module = one_function({}, nodes(entity("E", {component("C", {"hp", "mp"})}), id("mp"), id("hp")));
         module.typed_items = params({"hp"});
         return module;
       },
       {"hp"}},
  };
  for (const CaptureCase& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh analysis per case, so entries from an earlier case cannot answer for f.
    CaptureAnalysis analysis;
    analysis.analyze(c.module());
    // Every case names its function f, so this pointer must be non-null.
    const CaptureInfo* info = analysis.captures_for("f");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(texts(info->captured), c.captured);
  }
}

TEST(CaptureAnalysis, KeepsOneEntryPerFunctionNameAcrossModules) {
  CaptureAnalysis analysis;
  // Before any analysis there is no entry for any name.
  EXPECT_EQ(analysis.captures_for("f"), nullptr);

  HirModule first;
  first.typed_items = params({"a", "b"});
  first.functions.push_back(function("f", {}, nodes(id("a"))));
  // Two functions named f: the later one's entry wins, so only b is listed.
  first.functions.push_back(function("f", {}, nodes(id("b"))));
  // The parameter x is captured; the local y is not.
  first.functions.push_back(function("g", {"x"}, nodes(let("y"), id("x"), id("y"))));
  analysis.analyze(first);
  ASSERT_NE(analysis.captures_for("f"), nullptr);
  EXPECT_THAT(texts(analysis.captures_for("f")->captured), ElementsAre("b"));
  ASSERT_NE(analysis.captures_for("g"), nullptr);
  EXPECT_THAT(texts(analysis.captures_for("g")->captured), ElementsAre("x"));
  EXPECT_EQ(analysis.captures_for("h"), nullptr);

  HirModule second;
  second.functions.push_back(function("g", {}, nodes(id("x"))));
  second.functions.push_back(function("h", {"q"}, nodes(id("q"))));
  // Entries are kept across analyses and replaced by name: f stays from the first module, g is
  // replaced, h is added.
  analysis.analyze(second);
  EXPECT_THAT(texts(analysis.captures_for("f")->captured), ElementsAre("b"));
  // The first module's typed items are not bound while the second is analysed, so the new g's x
  // captures nothing.
  EXPECT_THAT(analysis.captures_for("g")->captured, IsEmpty());
  // A function's own parameter is captured, as in g of the first module.
  EXPECT_THAT(texts(analysis.captures_for("h")->captured), ElementsAre("q"));
}

TEST(CaptureVisitor, AddsToTheListItWasGivenWithoutRepeatingIt) {
  ScopeTree tree;
  tree.enter_scope(std::nullopt);
  ASSERT_TRUE(tree.declare("a").ok());
  ASSERT_TRUE(tree.declare("b").ok());
  // The visitor works on this list directly; a is already in it.
  std::vector<ShortString> captured = {"a"};
  // The visitor keeps references to tree and captured and uses them while visiting.
  CaptureVisitor visitor(tree, captured);
  visitor.visit_node(add(id("a"), id("b")));
  // The initialiser is visited first, capturing b, then c becomes a local and is declared in the
  // tree's current scope.
  visitor.visit_node(let("c", box(id("b"))));
  // The second declaration of c fails in the tree without reporting, but c is still pushed onto
  // locals.
  visitor.visit_node(let("c"));
  EXPECT_THAT(texts(captured), ElementsAre("a", "b"));
  EXPECT_THAT(texts(visitor.locals), ElementsAre("c", "c"));
  // The locals were declared in the caller's scope; the second failed quietly.
  EXPECT_THAT(tree.all_bindings(),
              UnorderedElementsAre(Pair("a", ElementsAre(0u)), Pair("b", ElementsAre(1u)), Pair("c", ElementsAre(2u))));
}

// What the caller does to the visitor and to its output list between visits,
// and both lists afterwards. The tree binds a, b, c and d.
struct VisitCase {
  std::string title;
  // Run against a fresh visitor over one scope binding a, b, c and d, with an empty output list.
  std::function<void(CaptureVisitor&, std::vector<ShortString>&)> steps;
  Names captured;
  Names locals;
};

TEST(CaptureVisitor, DecidesByTheListsAsTheCallerLeftThem) {
  const std::vector<VisitCase> cases = {
      {"a name the caller made local is not captured",
       [](CaptureVisitor& v, std::vector<ShortString>&) {
         // A caller-pushed local counts at once: a is skipped, b is captured.
         v.locals.push_back("a");
         v.visit_node(add(id("a"), id("b")));
       },
       {"b"},
       {"a"}},
      {"after the caller empties the output list a name used again is appended again",
       [](CaptureVisitor& v, std::vector<ShortString>& captured) {
         v.visit_node(add(id("a"), id("b")));
         captured.clear();
         // With the list emptied, b and a are appended again in this visit's order.
         v.visit_node(add(id("b"), id("a")));
       },
       {"b", "a"},
       {}},
      {"a name removed from the locals is captured at its next use",
       [](CaptureVisitor& v, std::vector<ShortString>&) {
         // let("a") pushes a onto locals; the tree's a is already declared, so that declaration
         // fails quietly.
         v.visit_node(let("a"));
         v.visit_node(id("a"));
         v.locals.clear();
         // Only the current locals list decides, so a is captured now.
         v.visit_node(id("a"));
       },
       {"a"},
       {}},
      {"a name made local after it was captured stays captured once and is not appended again",
       [](CaptureVisitor& v, std::vector<ShortString>&) {
         v.visit_node(id("a"));
         v.locals.push_back("a");
         v.locals.push_back("b");
         // a is already in the output list and is not appended again; b is local before its first
         // use, so it is never captured.
         v.visit_node(add(id("a"), id("b")));
       },
       {"a"},
       {"a", "b"}},
      {"an output list edited in the middle: a replaced name is there, a removed one is appended",
       [](CaptureVisitor& v, std::vector<ShortString>& captured) {
         // Captures a, b, c. Replacing b with d gives [a, d, c]; then d is present and b is
         // appended, giving [a, d, c, b]; erasing a gives [d, c, b]; then c is present and a is
         // appended.
         v.visit_node(add(add(id("a"), id("b")), id("c")));
         captured[1] = "d";
         v.visit_node(add(id("d"), id("b")));
         captured.erase(captured.begin());
         v.visit_node(add(id("c"), id("a")));
       },
       {"d", "c", "b", "a"},
       {}},
      {"a local replaced by another name of the same length",
       [](CaptureVisitor& v, std::vector<ShortString>&) {
         v.visit_node(let("a"));
         v.locals[0] = "b";
         // Only the list's contents count: a is no longer local and is captured, while b is.
         v.visit_node(add(id("a"), id("b")));
       },
       {"a"},
       {"b"}},
      {"one of two equal locals removed: the name is still local",
       [](CaptureVisitor& v, std::vector<ShortString>&) {
         v.locals = {"c", "c"};
         // With c listed twice it is local; after one pop it is still local; after the second pop
         // the next use captures it.
         v.visit_node(id("c"));
         v.locals.pop_back();
         v.visit_node(id("c"));
         v.locals.pop_back();
         v.visit_node(id("c"));
       },
       {"c"},
       {}},
      {"an output list replaced by another of the same length",
       [](CaptureVisitor& v, std::vector<ShortString>& captured) {
         v.visit_node(id("a"));
         captured = {"b"};
         // The list now holds b instead of a: b is found, and a is appended after it.
         v.visit_node(add(id("b"), id("a")));
       },
       {"b", "a"},
       {}},
  };
  for (const VisitCase& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case gets its own tree, list and visitor, so no state carries over between cases.
    ScopeTree tree;
    tree.enter_scope(std::nullopt);
    for (const char* name : {"a", "b", "c", "d"}) ASSERT_TRUE(tree.declare(name).ok());
    std::vector<ShortString> captured;
    CaptureVisitor visitor(tree, captured);
    c.steps(visitor, captured);
    EXPECT_EQ(texts(captured), c.captured);
    EXPECT_EQ(texts(visitor.locals), c.locals);
  }
}

// ---- Wide scopes ------------------------------------------------------------------

std::string numbered(std::size_t i) { return "n" + std::to_string(i); }

TEST(WideScope, EveryRepeatedNameOfAWideModuleIsReportedInOrder) {
  // Module-level names, a function's parameters and a block's variables,
  // each thousands wide, with every 997th name given twice.
  constexpr std::size_t width = 5000;
  HirModule module;
  std::vector<HirNode> statements;
  Names expected;
  for (std::size_t i = 0; i < width; ++i) {
    // Module-level names n0 to n4999, all distinct so far.
    module.typed_items.push_back(HirParam{numbered(i), {}});
    statements.push_back(let(numbered(i)));
    // Indices 0, 997, 1994, 2991, 3988 and 4985 (six of them) declare their name twice in the
    // block.
    if (i % 997 == 0) statements.push_back(let(numbered(i)));
    statements.push_back(id(numbered(i)));
  }
  // A second module-level n4999; module-level names are declared before any function body, so its
  // error comes first.
  module.typed_items.push_back(HirParam{numbered(width - 1), {}});
  // The block is its own scope, so its lets do not clash with the module-level names of the same
  // spelling.
  module.functions.push_back(function("f", {}, nodes(block(std::move(statements)), id("missing"))));
  expected.push_back("shadowing not allowed in same scope: `" + numbered(width - 1) + "`");
  for (std::size_t i = 0; i < width; i += 997) expected.push_back("shadowing not allowed in same scope: `" + numbered(i) + "`");
  expected.push_back("unresolved identifier `missing`");
  EXPECT_EQ(resolve(module), expected);

  // Capture analysis of the same module: a name used before the block
  // declares it is captured; after its declaration it stays local.
  std::vector<HirNode>& body = module.functions[0].body;
  // A use of n4998 before the block declares it: captured as the module-level name.
  body.insert(body.begin(), id(numbered(width - 2)));
  // n3 was declared in the block and stays local after it closes, so it is not captured.
  body.push_back(id(numbered(3)));
  // n4998 is local by now and already captured, so no second entry.
  body.push_back(id(numbered(width - 2)));
  module.typed_items.push_back(HirParam{"speed", {}});
  // A module-level name used last, giving the second and final capture.
  body.push_back(id("speed"));
  CaptureAnalysis analysis;
  analysis.analyze(module);
  ASSERT_NE(analysis.captures_for("f"), nullptr);
  EXPECT_THAT(texts(analysis.captures_for("f")->captured), ElementsAre(numbered(width - 2), "speed"));
}

TEST(WideScope, ANameTheCallerAddsToAScopeCountsForItsNextDeclaration) {
  ScopeTree tree;
  tree.enter_scope(std::nullopt);
  ASSERT_TRUE(tree.declare("a").ok());
  // A name pushed straight into the scope's list is seen by the next declaration check.
  tree.scopes.back().names.push_back("b");
  auto again = tree.declare("b");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "shadowing not allowed in same scope: `b`");
  EXPECT_TRUE(tree.declare("c").ok());
  // The failed b is not added; c follows the pushed b.
  EXPECT_THAT(texts(tree.scopes.back().names), ElementsAre("a", "b", "c"));
}

TEST(WideScope, ANameTheCallerReplacesOrRemovesIsGoneForTheNextDeclaration) {
  ScopeTree tree;
  tree.enter_scope(std::nullopt);
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(tree.declare(name).ok());
  ScopeNames& names = tree.scopes.back().names;
  // Names are now x, c after the erase, and x, c, x after the push.
  names.replace(0, "x");
  names.erase(names.begin() + 1);
  names.push_back("x");

  // a and b are no longer in the scope, so both can be declared again; the list becomes x, c, x,
  // a, b.
  EXPECT_TRUE(tree.declare("a").ok());
  EXPECT_TRUE(tree.declare("b").ok());
  auto again = tree.declare("x");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "shadowing not allowed in same scope: `x`");
  names.pop_back();  // "b"
  names.pop_back();  // "a"
  // The list is now c, x.
  names.erase(names.begin());  // one of the two "x"
  EXPECT_FALSE(tree.declare("x").ok()) << "the other \"x\" is still declared here";
  names.clear();
  // An emptied list lets x be declared once more.
  EXPECT_TRUE(tree.declare("x").ok());
  EXPECT_THAT(texts(names), ElementsAre("x"));
}

// ---- Deep trees ------------------------------------------------------------------

constexpr std::size_t depth = 100000;

// A chain of `depth` nodes of every scoped kind in turn, each loop binding
// "i" in its own scope, around `bottom`.
HirNode deep_chain(HirNode bottom) {
  // Levels wrap outward, so the last one (99999, 99999 % 6 == 3, a Loop) is outermost, and every
  // If at level L sits inside the Loop at level L + 2.
  HirNode node = std::move(bottom);
  for (std::size_t level = 0; level < depth; ++level) {
    switch (level % 6) {
      case 0:
        node = block(nodes(std::move(node)));
        break;
      case 1:
        // Each If conditions on i, which resolves only if a surrounding loop binds it.
        node = if_(id("i"), nodes(std::move(node)));
        break;
      case 2:
        node = HirNode::Unary{ir::HirUnaryOp::Not, box(std::move(node))};
        break;
      case 3:
        node = loop("i", one(), one(), nodes(std::move(node)));
        break;
      case 4:
        node = add(one(), std::move(node));
        break;
      default:
        node = HirNode::View{nodes(std::move(node))};
        break;
    }
  }
  return node;
}

TEST(DeepTree, ResolutionOfAHundredThousandLevelsFindsItsErrorsInOrder) {
  // At the bottom "i" is bound by the loops around it; after the chain every
  // scope of it is closed again.
  HirModule module = one_function(
      {"p"}, nodes(id("before"), deep_chain(add(add(id("i"), id("p")), id("deep"))), id("i"), id("after")));
  // The bottom's i and p resolve while deep does not; the i after the chain fails because every
  // loop scope has closed again. Before and after bracket the deep errors.
  EXPECT_THAT(resolve(module), ElementsAre("unresolved identifier `before`", "unresolved identifier `deep`",
                                           "unresolved identifier `i`", "unresolved identifier `after`"));
}

TEST(DeepTree, CaptureAnalysisOfAHundredThousandLevelsKeepsFirstUseOrder) {
  // The loops bind nothing here, so the outermost If's condition is the
  // first use of the module-level "i".
  HirModule module =
      one_function({"p"}, nodes(deep_chain(add(add(id("m"), id("p")), add(id("i"), id("m")))), id("last")));
  module.typed_items = params({"m", "last", "i"});
  CaptureAnalysis analysis;
  analysis.analyze(module);
  ASSERT_NE(analysis.captures_for("f"), nullptr);
  // i comes first from the outermost If's condition, then m, p and last follow from the bottom and
  // the end; m's second use adds nothing.
  EXPECT_THAT(texts(analysis.captures_for("f")->captured), ElementsAre("i", "m", "p", "last"));
}

}  // namespace
}  // namespace hir::scope
