/*
 * Tests the HIR value types: debug_text renders every HirType, operator, HirNode and HirFunction
 * in one fixed textual scheme, clone and the HirType copy operations make deep, independent
 * copies, and equality tells variants and payloads apart. One test pins the variant index layout.
 * The last two tests stress boxed HirNode allocation. They free boxes out of order, refill the
 * gaps and free boxes on a thread other than the one that made them. Each time they check that
 * every surviving box still holds the numbers it was built with. The helpers box, numbered_boxes
 * and intact are shared by those tests.
 */
#include "hir/ir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "common/debug_text.hpp"

namespace hir::ir {
namespace {

using common::debug_text;

// Heap-allocates a node for the child fields that hold std::unique_ptr<HirNode>; the node is moved
// in, so the argument is left moved-from.
std::unique_ptr<HirNode> box(HirNode node) { return std::make_unique<HirNode>(std::move(node)); }

// Each case pairs a type with its expected text; the last case checks that quotes and a newline
// inside a name come out backslash-escaped within the quoted name.
TEST(HirTypeDebugText, PrintsEachVariantByTheScheme) {
  struct Case {
    HirType type;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({HirType::Int{}, "Int"});
  cases.push_back({HirType::Float{}, "Float"});
  cases.push_back({HirType::Bool{}, "Bool"});
  cases.push_back({HirType::String{}, "String"});
  cases.push_back({HirType::Null{}, "Null"});
  cases.push_back({HirType::Infer{}, "Infer"});
  // tensor given only an element type prints dims: 0, the same value the equality test passes
  // explicitly.
  cases.push_back({HirType::tensor(HirType::Float{}), "Tensor { element: Float, dims: 0 }"});
  cases.push_back({HirType::function({HirType::Int{}, HirType::named("Vec")}, HirType::Bool{}),
                   "Function { params: [Int, Named(\"Vec\")], ret: Bool }"});
  cases.push_back({HirType::function({}, HirType::Infer{}), "Function { params: [], ret: Infer }"});
  cases.push_back({HirType::optional(HirType::Int{}), "Optional(Int)"});
  cases.push_back({HirType::named("say \"hi\"\n"), "Named(\"say \\\"hi\\\"\\n\")"});
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.type), c.expected);
}

TEST(HirTypeDebugText, OperatorsPrintTheirVariantNames) {
  EXPECT_EQ(debug_text(HirBinOp::Add), "Add");
  EXPECT_EQ(debug_text(HirBinOp::Neq), "Neq");
  EXPECT_EQ(debug_text(HirBinOp::Mod), "Mod");
  EXPECT_EQ(debug_text(HirUnaryOp::Neg), "Neg");
  EXPECT_EQ(debug_text(HirUnaryOp::Not), "Not");
  // Pins Mod's underlying enumerator value at 12, so inserting or reordering HirBinOp enumerators
  // before it fails here.
  EXPECT_EQ(static_cast<int>(HirBinOp::Mod), 12);
}

TEST(HirTypeCopy, CopyOfAFunctionTypeIsEqualAndIndependent) {
  HirType original =
      HirType::function({HirType::Int{}, HirType::optional(HirType::named("Vec"))}, HirType::tensor(HirType::Float{}));
  // clone must allocate new boxes for every nested type; the checks below compare the raw pointers
  // of the return box and of the Optional's inner box.
  HirType copy = clone(original);
  EXPECT_EQ(copy, original);
  EXPECT_EQ(debug_text(copy), debug_text(original));

  // Mutable references into both Function payloads, so the original can be edited after the copy
  // is taken.
  auto& f = std::get<HirType::Function>(original.value);
  auto& g = std::get<HirType::Function>(copy.value);
  EXPECT_NE(f.ret.get(), g.ret.get()) << "the return type must be a fresh allocation";
  EXPECT_NE(std::get<HirType::Optional>(f.params[1].value).inner.get(),
            std::get<HirType::Optional>(g.params[1].value).inner.get());

  // Changing the original leaves the copy as it was.
  f.params[0] = HirType::Bool{};
  *f.ret = HirType::Null{};
  EXPECT_FALSE(copy == original);
  // The copy still prints the original's pre-edit parameter and return types, although both were
  // overwritten in the original.
  EXPECT_EQ(debug_text(copy),
            "Function { params: [Int, Optional(Named(\"Vec\"))], ret: Tensor { element: Float, dims: 0 } }");

  // The copy constructor and assignment copy deeply too.
  HirType by_ctor(copy);
  // Default-constructed first so that the next statement exercises copy assignment rather than
  // copy construction.
  HirType by_assign;
  by_assign = copy;
  EXPECT_EQ(by_ctor, copy);
  EXPECT_EQ(by_assign, copy);
  // Pointer inequality shows the constructor allocated its own return box instead of sharing the
  // one in copy.
  EXPECT_NE(std::get<HirType::Function>(by_ctor.value).ret.get(), g.ret.get());
}

// Each pair differs in one respect only: variant, name, tensor dims or parameter count; the last
// pair shows Optional compares its inner types by value, not by box address.
TEST(HirTypeEquality, DistinguishesVariantsNamesAndDims) {
  EXPECT_FALSE(HirType(HirType::Int{}) == HirType(HirType::Float{}));
  EXPECT_FALSE(HirType::named("A") == HirType::named("B"));
  EXPECT_FALSE(HirType::tensor(HirType::Int{}, 0) == HirType::tensor(HirType::Int{}, 2));
  EXPECT_FALSE(HirType::function({HirType::Int{}}, HirType::Int{}) == HirType::function({}, HirType::Int{}));
  EXPECT_TRUE(HirType::optional(HirType::named("A")) == HirType::optional(HirType::named("A")));
}

TEST(HirNodeDebugText, PrintsNodesAndFunctions) {
  // If is aggregate-initialised with a condition and two empty bodies; the then body is filled
  // afterwards.
  HirNode::If branch{box(HirNode::BoolLiteral{true}), {}, {}};
  // A Return holding a boxed value prints that value wrapped in Some(...).
  branch.then_body.push_back(HirNode::Return{box(HirNode::IntLiteral{-3})});
  EXPECT_EQ(debug_text(HirNode(std::move(branch))),
            "If { cond: BoolLiteral(true), then_body: [Return(Some(IntLiteral(-3)))], else_body: [] }");

  // A null init pointer prints as None; the trailing bool prints as the mutable field.
  EXPECT_EQ(debug_text(HirNode(HirNode::Let{"x", HirType::Infer{}, nullptr, true})),
            "Let { name: \"x\", ty: Infer, init: None, mutable: true }");
  // The float 2.0 keeps its decimal point and prints as 2.0, not 2.
  EXPECT_EQ(debug_text(
                HirNode(HirNode::Binary{HirBinOp::Le, box(HirNode::Identifier{"a"}), box(HirNode::FloatLiteral{2.0})})),
            "Binary { op: Le, left: Identifier(\"a\"), right: FloatLiteral(2.0) }");
  EXPECT_EQ(debug_text(HirNode(HirNode::View{})), "View { children: [] }");
  EXPECT_EQ(debug_text(HirNode(HirNode::Null{})), "Null");

  HirNode::EntityDef entity{"Player", {}};
  // A component prints its fields as full HirParam records, each with name and type.
  entity.components.push_back(HirComponent{"Health", {HirParam{"hp", HirType::Int{}}}});
  EXPECT_EQ(debug_text(HirNode(std::move(entity))),
            "EntityDef { name: \"Player\", components: [HirComponent { name: \"Health\", fields: "
            "[HirParam { name: \"hp\", ty: Int }] }] }");

  // Positional fields: name, params, return type, body, then is_async false and is_differentiable
  // true, matching the printed order.
  HirFunction function{"main", {}, HirType::Int{}, {}, false, true};
  function.body.push_back(HirNode::Block{});
  EXPECT_EQ(debug_text(function),
            "HirFunction { name: \"main\", params: [], ret_type: Int, body: [Block([])], is_async: false, "
            "is_differentiable: true }");
}

// Pins variant indices at several positions and the total counts: 26 node alternatives and 10 type
// alternatives; adding or reordering alternatives breaks this test.
TEST(HirNodeShape, VariantNumbersFollowTheTable) {
  EXPECT_EQ(HirNode(HirNode::If{}).value.index(), 0u);
  EXPECT_EQ(HirNode(HirNode::Block{}).value.index(), 6u);
  EXPECT_EQ(HirNode(HirNode::Identifier{"x"}).value.index(), 13u);
  EXPECT_EQ(HirNode(HirNode::Null{}).value.index(), 18u);
  EXPECT_EQ(HirNode(HirNode::EntityDef{}).value.index(), 21u);
  EXPECT_EQ(HirNode(HirNode::StateDecl{}).value.index(), 25u);
  EXPECT_EQ(std::variant_size_v<HirNode::Variant>, 26u);
  EXPECT_EQ(HirType(HirType::Named{}).value.index(), 8u);
  EXPECT_EQ(std::variant_size_v<HirType::Variant>, 10u);
}

// Boxed nodes holding `first`, `first + 1`, ...; each box's child is boxed
// too, so that every entry takes two nodes of the pool.
std::vector<std::unique_ptr<HirNode>> numbered_boxes(std::int64_t first, std::size_t count) {
  std::vector<std::unique_ptr<HirNode>> boxes;
  for (std::size_t i = 0; i < count; ++i) {
    // The index is converted to int64 before adding, so a negative first works: first -7000 gives
    // -7000, -6999 and so on.
    boxes.push_back(box(HirNode::Unary{HirUnaryOp::Neg, box(HirNode::IntLiteral{first + static_cast<std::int64_t>(i)})}));
  }
  return boxes;
}

// Each entry still holds what it was made with.
bool intact(const std::vector<std::unique_ptr<HirNode>>& boxes, std::int64_t first) {
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    // std::get throws std::bad_variant_access if a reused box now holds another alternative, so
    // such an entry fails the test by exception rather than by returning false.
    const auto& unary = std::get<HirNode::Unary>(boxes[i]->value);
    if (std::get<HirNode::IntLiteral>(unary.operand->value).value != first + static_cast<std::int64_t>(i)) return false;
  }
  return true;
}

TEST(HirNodeBoxes, SurviveTheirNeighboursBeingFreedAndTheMemoryBeingReused) {
  // Several chunks' worth, freed every other one, then made again into the
  // holes; after everything is gone the pool starts over.
  for (int round = 0; round < 2; ++round) {
    // 5000 entries starting at 1000, so entry i holds 1000 + i.
    auto boxes = numbered_boxes(1000, 5000);
    // Frees the even-indexed entries, 2500 of them, leaving gaps between the live odd entries.
    for (std::size_t i = 0; i < boxes.size(); i += 2) boxes[i].reset();
    // Exactly as many new entries as were freed, numbered from -7000, so they can land in the
    // gaps.
    auto refill = numbered_boxes(-7000, 2500);
    // Odd entries were never freed and must still hold 1000 + i; ASSERT ends the test at the first
    // mismatch.
    for (std::size_t i = 1; i < boxes.size(); i += 2) {
      const auto& unary = std::get<HirNode::Unary>(boxes[i]->value);
      ASSERT_EQ(std::get<HirNode::IntLiteral>(unary.operand->value).value, 1000 + static_cast<std::int64_t>(i));
    }
    EXPECT_TRUE(intact(refill, -7000));
  }
}

TEST(HirNodeBoxes, MadeOnOneThreadAndFreedOnAnother) {
  constexpr std::size_t threads = 4;
  constexpr std::size_t per_thread = 20000;
  // One vector per thread; in the first phase each is written only by its own worker.
  std::vector<std::vector<std::unique_ptr<HirNode>>> made(threads);
  // Not a vector of bools: its elements share bytes, and each thread
  // writes its own.
  std::vector<char> kept(threads, 0);
  {
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      // Thread t fills made[t] with values from t * 20000, so the four threads' ranges do not
      // overlap.
      workers.emplace_back([&, t] { made[t] = numbered_boxes(static_cast<std::int64_t>(t * per_thread), per_thread); });
    }
    // Joining before the second phase makes every made[t] complete and visible to the other
    // threads.
    for (auto& worker : workers) worker.join();
  }
  // Each thread checks and frees another's nodes while making new ones.
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Thread t takes its successor's vector (0 takes 1, 3 takes 0), so each vector is handled by
      // exactly one thread and never by the one that made it.
      std::size_t other = (t + 1) % threads;
      kept[other] = intact(made[other], static_cast<std::int64_t>(other * per_thread));
      // Clearing frees all 20000 boxes of another thread's vector on this thread.
      made[other].clear();
      // 5000 new entries from -1, made while the other threads are freeing, then checked at once.
      auto fresh = numbered_boxes(-1, per_thread / 4);
      kept[other] = kept[other] && intact(fresh, -1);
    });
  }
  for (auto& worker : workers) worker.join();
  // kept[t] is nonzero only if vector t and the fresh entries of the thread that freed it were all
  // intact.
  for (std::size_t t = 0; t < threads; ++t) EXPECT_TRUE(kept[t]) << "thread " << t;
}

}  // namespace
}  // namespace hir::ir
