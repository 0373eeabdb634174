// Trees far deeper than any parse produces convert, lower and are released
// without exhausting the stack.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "hir/lower.hpp"
#include "parser/ast.hpp"
#include "support/failing_allocations.hpp"

namespace hir::lower {
namespace {

namespace ast = parser::ast;

// Deep enough that a walk recursing once per level would need far more stack than a thread usually
// has. Every tree below is a single chain of this many levels.
constexpr std::size_t depth = 100000;

// Follows the first child of each node down to a leaf, without recursion.
std::size_t chain_length(const HirNode& root) {
  // The root itself counts, so a lone leaf gives 1.
  std::size_t length = 1;
  const HirNode* node = &root;
  while (true) {
    const HirNode* next = nullptr;
    // A node holds only one variant, so at most one of these three lookups sets next. The walk
    // goes into a unary operand, the first statement of a block, or the first statement of an If's
    // then body.
    if (const auto* unary = std::get_if<HirNode::Unary>(&node->value)) next = unary->operand.get();
    if (const auto* block = std::get_if<HirNode::Block>(&node->value)) {
      if (!block->statements.empty()) next = &block->statements.front();
    }
    if (const auto* branch = std::get_if<HirNode::If>(&node->value)) {
      if (!branch->then_body.empty()) next = &branch->then_body.front();
    }
    // A node with no such child, or with an empty list, ends the chain.
    if (!next) return length;
    node = next;
    ++length;
  }
}

TEST(DeepNesting, AChainOfPrefixOperatorsConvertsAndLowers) {
  ast::AstArena parsed;
  ast::NodeId expr = parsed.alloc(ast::Identifier{"x"});
  // Each pass wraps the previous expression, so the outermost Neg is allocated last and the
  // identifier sits at the bottom. The chain is depth Negs plus one identifier.
  for (std::size_t i = 0; i < depth; ++i) expr = parsed.alloc(ast::Unary{ast::UnaryOp::Neg, expr});
  ast::NodeId ret = parsed.alloc(ast::Return{expr});
  // One function whose body is the single Return.
  ast::NodeId function = parsed.alloc(ast::Function{"f", {}, std::nullopt, {ret}, false, false});
  parsed.alloc(ast::Program{"Deep", {function}});

  auto result = from_parser_ast(parsed);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->functions.size(), 1u);
  // The conversion wraps a function's statements in one Block before lowering, so the body holds
  // exactly one node.
  const auto& body = result->functions[0].body;
  ASSERT_EQ(body.size(), 1u);
  const auto& block = std::get<HirNode::Block>(body[0].value);
  ASSERT_EQ(block.statements.size(), 1u);
  const auto& returned = std::get<HirNode::Return>(block.statements[0].value);
  ASSERT_NE(returned.value, nullptr);
  // 100000 Neg nodes above the identifier give 100001.
  EXPECT_EQ(chain_length(*returned.value), depth + 1);
}

TEST(DeepNesting, NestedBlocksAndIfsConvertAndLower) {
  ast::AstArena parsed;
  ast::NodeId cond = parsed.alloc(ast::BoolLiteral{true});
  ast::NodeId statement = parsed.alloc(ast::IntLiteral{1});
  // Each pass puts the previous statement inside a Block and makes that block the then branch of a
  // new If. So depth/2 Ifs stack above the literal 1.
  for (std::size_t i = 0; i < depth / 2; ++i) {
    ast::NodeId block = parsed.alloc(ast::Block{{statement}});
    statement = parsed.alloc(ast::If{cond, block, std::nullopt});
  }
  // The Program is allocated last and is the only one in the arena. Its body becomes the sole
  // top-level id.
  ast::NodeId program = parsed.alloc(ast::Program{"Deep", {statement}});
  (void)program;

  auto result = from_parser_ast(parsed);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->top_level.size(), 1u);
  auto lowered = lower(result->arena, result->top_level);
  ASSERT_TRUE(lowered.ok()) << lowered.error();
  ASSERT_EQ(lowered->size(), 1u);
  // Each level is an If whose then body holds the next level.
  EXPECT_EQ(chain_length(lowered->front()), depth / 2 + 1);
}

TEST(DeepNesting, AnErrorAtTheBottomOfADeepTreeIsOneMessage) {
  ast::AstArena parsed;
  // A Program is not allowed in expression position, so the conversion fails at the very bottom of
  // the chain.
  ast::NodeId expr = parsed.alloc(ast::Program{"Inner", {}});
  for (std::size_t i = 0; i < depth; ++i) expr = parsed.alloc(ast::Unary{ast::UnaryOp::Not, expr});
  parsed.alloc(ast::Program{"Outer", {expr}});
  AstArena arena;
  Memo memo;
  // The walk starts from the outermost Not and ignores the Outer program. Each Not converts its
  // operand before allocating itself, so the failure comes before any level is appended.
  auto converted = convert_node(parsed, expr, arena, memo);
  ASSERT_FALSE(converted.ok());
  // Only the innermost failure is reported; no level adds its own wrapping to the message.
  EXPECT_EQ(converted.error(), "unexpected parser node Program { name: \"Inner\", body: [] } in expression position");
  // No node is appended, because every level stops before its own allocation.
  EXPECT_TRUE(arena.nodes.empty());
}

// A build that runs out of memory releases its trees while allocations
// fail. A chain goes without any memory; past it, statements too many for
// the release's own places still go.
TEST(DeepNesting, TreesAreReleasedWhenMemoryHasRunOut) {
  // With zero statements the bottom Block is empty. With 100 it has more siblings to release than
  // the chain alone.
  for (std::size_t wide : {0, 100}) {
    SCOPED_TRACE(wide);
    std::vector<HirNode> statements;
    for (std::size_t i = 0; i < wide; ++i) {
      statements.push_back(HirNode::Unary{HirUnaryOp::Neg, std::make_unique<HirNode>(HirNode::Identifier{"x"})});
    }
    std::optional<HirNode> tree(HirNode::Block{std::move(statements)});
    for (std::size_t i = 0; i < depth; ++i) {
      // The make_unique argument moves the current tree into a new heap node before emplace
      // destroys the moved-from value. Each level therefore owns the one below through a single
      // pointer.
      tree.emplace(HirNode::Unary{HirUnaryOp::Not, std::make_unique<HirNode>(std::move(*tree))});
    }
    // From here on allocations are meant to fail. Destroying the tree must therefore get by
    // without new heap memory.
    test_support::NoMemory no_memory;
    // Releases all 100000 levels and the bottom block's statements at once.
    tree.reset();
  }
}

}  // namespace
}  // namespace hir::lower
