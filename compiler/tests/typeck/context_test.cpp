/*
 * Checks the typeck context: the debug text of every Type variant, fresh variable numbering, name
 * tables, resolution through substitution chains, and bind_type_var's Recorded, Itself and Cycle
 * outcomes. Results are compared as debug text, so one string shows a whole type. bind_type_var
 * stores the resolved form of what it is given, so later rebindings affect resolution but not what
 * is already stored. The last two tests build types 200000 levels deep. They check that copying,
 * resolving, searching, printing and releasing such types works, including release while NoMemory
 * makes every operator new throw.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/debug_text.hpp"
#include "support/failing_allocations.hpp"
#include "typeck/context.hpp"

namespace {

using common::debug_text;
using typeck::context::Binding;
using typeck::context::function_type;
using typeck::context::FunctionType;
using typeck::context::optional_type;
using typeck::context::tensor_type;
using typeck::context::Type;
using typeck::context::type_var;
using typeck::context::TypeEnv;

Type int_type() { return Type{Type::Int{}}; }

TEST(TypeDebugText, EveryVariantPrintsByTheConvention) {
  std::vector<Type> int_and_var;
  int_and_var.push_back(int_type());
  int_and_var.push_back(type_var(2));
  std::vector<Type> one_int;
  one_int.push_back(int_type());

  struct Case {
    Type type;
    const char* text;
  };
  // The Custom name containing a quote and a newline shows both escaped inside the printed quotes.
  const Case cases[] = {
      {Type{Type::Int{}}, "Int"},
      {Type{Type::Float{}}, "Float"},
      {Type{Type::Bool{}}, "Bool"},
      {Type{Type::String{}}, "String"},
      {Type{Type::Null{}}, "Null"},
      {Type{Type::Void{}}, "Void"},
      {tensor_type(Type{Type::Float{}}, 0), "Tensor { element: Float, dims: 0 }"},
      {function_type(int_and_var, Type{Type::Bool{}}), "Function { params: [Int, TypeVar(2)], ret: Bool }"},
      {function_type({}, Type{Type::Void{}}), "Function { params: [], ret: Void }"},
      {type_var(3), "TypeVar(3)"},
      {Type{Type::Generic{"Array", one_int}}, "Generic { name: \"Array\", params: [Int] }"},
      {optional_type(int_type()), "Optional(Int)"},
      {Type{Type::Entity{"Player"}}, "Entity(\"Player\")"},
      {Type{Type::Custom{"Vec3", {}}}, "Custom(\"Vec3\", [])"},
      {Type{Type::Custom{"Map", int_and_var}}, "Custom(\"Map\", [Int, TypeVar(2)])"},
      {Type{Type::Custom{"a\"b\nc", {}}}, "Custom(\"a\\\"b\\nc\", [])"},
      {Type{Type::Infer{}}, "Infer"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.type), c.text);
}

TEST(TypeEnv, FreshVariablesAreNumberedInOrder) {
  TypeEnv env;
  // A fresh TypeEnv counts from 0, and each call takes the next number.
  EXPECT_EQ(debug_text(env.fresh_type_var()), "TypeVar(0)");
  EXPECT_EQ(debug_text(env.fresh_type_var()), "TypeVar(1)");
  EXPECT_EQ(debug_text(env.fresh_type_var()), "TypeVar(2)");
  EXPECT_EQ(env.next_type_var, 3u);
}

TEST(TypeEnv, LaterBindingOfANameReplacesTheEarlierOne) {
  TypeEnv env;
  // Both tables start empty, so both lookups give a null pointer.
  EXPECT_EQ(env.lookup_var("x"), nullptr);
  EXPECT_EQ(env.lookup_fn("f"), nullptr);

  env.bind_var("x", int_type());
  env.bind_var("x", Type{Type::String{}});
  ASSERT_NE(env.lookup_var("x"), nullptr);
  EXPECT_EQ(debug_text(*env.lookup_var("x")), "String");

  env.bind_fn("f", FunctionType{{int_type()}, int_type(), false});
  // Rebinding replaces the whole signature, including is_differentiable, and does not add a second
  // entry.
  env.bind_fn("f", FunctionType{{}, Type{Type::Bool{}}, true});
  const FunctionType* f = env.lookup_fn("f");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->params.empty());
  EXPECT_EQ(debug_text(f->ret), "Bool");
  EXPECT_TRUE(f->is_differentiable);
  EXPECT_EQ(env.variables.size(), 1u);
  EXPECT_EQ(env.functions.size(), 1u);
}

TEST(TypeEnv, CopiesAreDeep) {
  Type original = optional_type(function_type({type_var(1)}, int_type()));
  Type copy = original;
  // Reassigning the original leaves the copy's nested function and optional intact.
  original = int_type();
  EXPECT_EQ(debug_text(copy), "Optional(Function { params: [TypeVar(1)], ret: Int })");
}

TEST(TypeEnv, ResolveFollowsChainsAndRebuildsStructure) {
  TypeEnv env;
  env.substitutions.emplace(1, int_type());
  // Bound variables are replaced at any depth, and the unbound TypeVar(2) is left as it is.
  EXPECT_EQ(debug_text(env.resolve(function_type({type_var(1)}, type_var(2)))),
            "Function { params: [Int], ret: TypeVar(2) }");

  // 5 -> 4 -> 3 -> Optional(1) and 1 -> Int: the whole chain, then the inner part.
  env.substitutions.emplace(5, type_var(4));
  env.substitutions.emplace(4, type_var(3));
  env.substitutions.emplace(3, optional_type(type_var(1)));
  // The tensor's dims count, 2, passes through resolution unchanged.
  EXPECT_EQ(debug_text(env.resolve(tensor_type(type_var(5), 2))),
            "Tensor { element: Optional(Int), dims: 2 }");
  // Resolution does not shorten the chain it walked.
  EXPECT_EQ(debug_text(env.substitutions.at(5)), "TypeVar(4)");

  std::vector<Type> params;
  params.push_back(type_var(4));
  // Custom and Generic parameters are resolved too; an Entity has no parts, so it comes back as it
  // was.
  EXPECT_EQ(debug_text(env.resolve(Type{Type::Custom{"Box", params}})), "Custom(\"Box\", [Optional(Int)])");
  EXPECT_EQ(debug_text(env.resolve(Type{Type::Generic{"Array", params}})),
            "Generic { name: \"Array\", params: [Optional(Int)] }");
  EXPECT_EQ(debug_text(env.resolve(Type{Type::Entity{"E"}})), "Entity(\"E\")");
}

TEST(TypeEnv, BindTypeVarStoresTheResolvedFormAndReplaces) {
  TypeEnv env;
  EXPECT_EQ(env.bind_type_var(1, int_type()), Binding::Recorded);
  // Var 1 is already Int, so the stored form is Optional(Int), not Optional(TypeVar(1)).
  EXPECT_EQ(env.bind_type_var(2, optional_type(type_var(1))), Binding::Recorded);
  EXPECT_EQ(debug_text(env.substitutions.at(2)), "Optional(Int)");
  EXPECT_EQ(env.bind_type_var(1, Type{Type::String{}}), Binding::Recorded);
  EXPECT_EQ(debug_text(env.substitutions.at(1)), "String");
  EXPECT_EQ(debug_text(env.substitutions.at(2)), "Optional(Int)") << "stored forms are not revisited";
}

// A binding whose resolved form is or contains the variable itself would make
// resolution endless; it is not recorded.
TEST(TypeEnv, BindTypeVarNeverRecordsACycle) {
  TypeEnv env;
  EXPECT_EQ(env.bind_type_var(1, type_var(2)), Binding::Recorded);
  // TypeVar(1) resolves through 1 to TypeVar(2), the variable being bound, so nothing is stored.
  ASSERT_EQ(env.bind_type_var(2, type_var(1)), Binding::Itself);
  ASSERT_EQ(env.bind_type_var(3, type_var(3)), Binding::Itself);
  // Optional(TypeVar(1)) resolves to Optional(TypeVar(2)), which contains 2 without being it, so
  // the outcome is Cycle rather than Itself.
  EXPECT_EQ(env.bind_type_var(2, optional_type(type_var(1))), Binding::Cycle);
  EXPECT_EQ(env.substitutions.count(2), 0u);
  EXPECT_EQ(env.substitutions.count(3), 0u);
  EXPECT_EQ(debug_text(env.resolve(type_var(1))), "TypeVar(2)");
}

// Each binding is shown as the map stood when it was made, and resolved as
// it stands now: rebinding a variable it went through later changes neither,
// while a variable that was unbound then is resolved as bound now.
TEST(TypeEnv, BindingsKeepTheMomentTheyWereMadeAt) {
  TypeEnv env;
  const Type bool_type{Type::Bool{}};
  const std::string stored = "Function { params: [Optional(TypeVar(4))], ret: TypeVar(4) }";
  ASSERT_EQ(env.bind_type_var(3, optional_type(type_var(4))), Binding::Recorded);
  // TypeVar(3) is stored as its resolved form, Optional(TypeVar(4)); var 4 is unbound, so it stays
  // a variable.
  ASSERT_EQ(env.bind_type_var(5, function_type({type_var(3)}, type_var(4))), Binding::Recorded);
  EXPECT_EQ(debug_text(env.substitutions.at(5)), stored);
  ASSERT_EQ(env.bind_type_var(4, bool_type), Binding::Recorded);
  EXPECT_EQ(debug_text(env.substitutions.at(5)), stored);
  EXPECT_EQ(debug_text(env.resolve(type_var(5))), "Function { params: [Optional(Bool)], ret: Bool }");
  // Var 5's stored form no longer mentions 3, so rebinding 3 leaves resolve(5) as it was.
  ASSERT_EQ(env.bind_type_var(3, int_type()), Binding::Recorded);
  EXPECT_EQ(debug_text(env.resolve(type_var(5))), "Function { params: [Optional(Bool)], ret: Bool }");
  EXPECT_EQ(debug_text(env.resolve(type_var(3))), "Int");
  EXPECT_EQ(debug_text(env.substitutions.at(3)), "Int");
}

// A cycle closed only through the parts of earlier bindings is still found.
TEST(TypeEnv, CyclesThroughEarlierBindingsAreRefused) {
  TypeEnv env;
  ASSERT_EQ(env.bind_type_var(6, type_var(7)), Binding::Recorded);
  ASSERT_EQ(env.bind_type_var(7, optional_type(type_var(8))), Binding::Recorded);
  // TypeVar(6) resolves through 7 to Optional(TypeVar(8)), so the parameter contains 8.
  EXPECT_EQ(env.bind_type_var(8, function_type({type_var(6)}, int_type())), Binding::Cycle);
  EXPECT_EQ(env.bind_type_var(8, type_var(6)), Binding::Cycle);
  EXPECT_EQ(env.substitutions.count(8), 0u);
  // Var 9 is stored as Optional(TypeVar(8)), which is why binding 8 through 9 is refused next.
  ASSERT_EQ(env.bind_type_var(9, type_var(6)), Binding::Recorded);
  EXPECT_EQ(env.bind_type_var(8, function_type({type_var(9)}, int_type())), Binding::Cycle);
  ASSERT_EQ(env.bind_type_var(10, type_var(11)), Binding::Recorded);
  // TypeVar(10) resolves to TypeVar(11), the variable itself.
  EXPECT_EQ(env.bind_type_var(11, type_var(10)), Binding::Itself);
  // A bound variable never occurs in a resolved form, so rebinding it never
  // closes a cycle.
  EXPECT_EQ(env.bind_type_var(7, function_type({type_var(6)}, int_type())), Binding::Recorded);
  // Var 6 is stored as TypeVar(7), and 7 now holds the function resolved when 7 was rebound, with
  // 6 already replaced by Optional(TypeVar(8)).
  EXPECT_EQ(debug_text(env.resolve(type_var(6))), "Function { params: [Optional(TypeVar(8))], ret: Int }");
}

// Resolved forms grow as deep as the chain of functions a program compares
// with one another; copying, resolving, searching, printing and releasing
// them must not recurse once per level.
TEST(TypeEnv, DeepTypesCopyResolvePrintAndRelease) {
  const int depth = 200000;
  Type deep = type_var(0);
  std::string prefix;
  std::string suffix;
  // Even levels wrap in Optional and odd ones in a function taking TypeVar(1), so the outermost of
  // the 200000 levels, i = 199999, is a function.
  for (int i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      deep = optional_type(std::move(deep));
      suffix += ")";
    } else {
      deep = function_type({type_var(1)}, std::move(deep));
      suffix += " }";
    }
  }
  // The prefix is written outermost first, so i counts down from the top level, while the suffix
  // was built innermost first.
  for (int i = depth; i-- > 0;) prefix += (i % 2 == 0) ? "Optional(" : "Function { params: [TypeVar(1)], ret: ";

  TypeEnv env;
  env.substitutions.emplace(0, int_type());
  // Only the innermost TypeVar(0) is bound, so resolution replaces just that leaf with Int.
  Type resolved = env.resolve(deep);
  EXPECT_EQ(debug_text(resolved), prefix + "Int" + suffix);
  Type copy = deep;
  EXPECT_EQ(debug_text(copy), prefix + "TypeVar(0)" + suffix);

  EXPECT_TRUE(typeck::context::contains_type_var(1, resolved));
  // The only TypeVar(0) was the leaf that resolution replaced.
  EXPECT_FALSE(typeck::context::contains_type_var(0, resolved));
  EXPECT_EQ(env.bind_type_var(2, deep), Binding::Recorded);
  // Var 1 occurs in every function level's parameters, so binding 1 to the deep type closes a
  // cycle.
  EXPECT_EQ(env.bind_type_var(1, deep), Binding::Cycle);
}

// Inference that runs out of memory releases its types while allocations
// fail. A chain goes without any memory; past it, parts too many for the
// release's own places still go.
TEST(TypeEnv, TypesAreReleasedWhenMemoryHasRunOut) {
  // With wide 0 the innermost function has no parameters; with 100 it holds 100 Optional
  // parameters to release under the chain.
  for (std::size_t wide : {0, 100}) {
    SCOPED_TRACE(wide);
    std::vector<Type> params;
    for (std::size_t i = 0; i < wide; ++i) params.push_back(optional_type(int_type()));
    std::optional<Type> deep = function_type(std::move(params), int_type());
    for (int i = 0; i < 200000; ++i) deep = optional_type(std::move(*deep));
    test_support::NoMemory no_memory;
    // Every operator new of this thread throws std::bad_alloc while no_memory lives, so releasing
    // the chain must complete without allocating.
    deep.reset();
  }
}

}  // namespace
