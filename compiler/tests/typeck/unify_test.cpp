/*
 * Tests unify and occurs_check from typeck::unify by building types with small helpers, unifying
 * them in a TypeEnv and comparing the debug text of the result or the error message. One group of
 * cases covers the structural rules and which pair each mismatch message names. Others follow how
 * variables bind into env.substitutions, which keeps bindings made before a failure and replaces
 * earlier ones without resolving the inputs. The rest cover the occurs check on given and resolved
 * forms, a two-variable chain that must not loop, and deeply nested types. Within a test, cases
 * share one environment, so their order matters because bindings pile up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/debug_text.hpp"
#include "typeck/context.hpp"
#include "typeck/unify.hpp"

namespace {

using common::debug_text;
using typeck::context::function_type;
using typeck::context::optional_type;
using typeck::context::tensor_type;
using typeck::context::Type;
using typeck::context::type_var;
using typeck::context::TypeEnv;
using typeck::unify::occurs_check;
using typeck::unify::unify;

Type int_type() { return Type{Type::Int{}}; }
Type float_type() { return Type{Type::Float{}}; }
Type string_type() { return Type{Type::String{}}; }
// Generic and Custom both carry a name and a parameter list, yet the last structural case shows
// they never unify with each other, even with the same name and parameters.
Type generic(const char* name, std::vector<Type> params) { return Type{Type::Generic{name, std::move(params)}}; }
Type custom(const char* name, std::vector<Type> params) { return Type{Type::Custom{name, std::move(params)}}; }
// Two entities unify only when their names match; an entity never unifies with a primitive.
Type entity(const char* name) { return Type{Type::Entity{name}}; }

// The unified type's debug text, or "error: " and the message.
std::string outcome(const Type& left, const Type& right, TypeEnv& env) {
  // unify gives either the unified type or an error holding a message and an optional span.
  auto result = unify(left, right, env);
  if (!result) {
    // unify on its own attaches no source location in any of these cases, and every outcome call
    // checks that before returning the message.
    EXPECT_FALSE(result.error().span.has_value());
    return "error: " + result.error().message;
  }
  return debug_text(result.value());
}

TEST(Unify, StructuralRulesGiveTheirResultsAndMessages) {
  struct Case {
    Type left;
    Type right;
    const char* expected;
  };
  // Mismatch messages name the left operand first. Infer on either side yields the other side.
  // Tensor dimensions are compared before elements, so 2 vs 3 is reported even though Int vs Float
  // also differ. When both a parameter pair and the result of two functions fail, the message is
  // the result's; for generics the first failing parameter pair is reported.
  const Case cases[] = {
      {int_type(), int_type(), "Int"},
      {int_type(), float_type(), "error: Type mismatch: Int vs Float"},
      {float_type(), int_type(), "error: Type mismatch: Float vs Int"},
      {Type{Type::Void{}}, Type{Type::Null{}}, "error: Type mismatch: Void vs Null"},
      {optional_type(int_type()), int_type(), "error: Type mismatch: Optional(Int) vs Int"},
      {int_type(), optional_type(int_type()), "error: Type mismatch: Int vs Optional(Int)"},
      {Type{Type::Infer{}}, tensor_type(int_type(), 0), "Tensor { element: Int, dims: 0 }"},
      {string_type(), Type{Type::Infer{}}, "String"},
      {Type{Type::Infer{}}, Type{Type::Infer{}}, "Infer"},
      {tensor_type(int_type(), 2), tensor_type(float_type(), 3), "error: Tensor dimension mismatch: 2 vs 3"},
      {tensor_type(int_type(), 2), tensor_type(float_type(), 2), "error: Type mismatch: Int vs Float"},
      {tensor_type(Type{Type::Infer{}}, 1), tensor_type(int_type(), 1), "Tensor { element: Int, dims: 1 }"},
      {function_type({int_type()}, int_type()), function_type({int_type(), int_type()}, int_type()),
       "error: Function parameter count mismatch: 1 vs 2"},
      {function_type({int_type()}, int_type()), function_type({string_type()}, float_type()),
       "error: Type mismatch: Int vs Float"},
      {function_type({int_type(), float_type()}, int_type()), function_type({int_type(), string_type()}, int_type()),
       "error: Type mismatch: Float vs String"},
      {function_type({Type{Type::Infer{}}}, int_type()), function_type({string_type()}, int_type()),
       "Function { params: [String], ret: Int }"},
      {generic("Array", {int_type()}), generic("Map", {int_type()}), "error: Generic type mismatch: Array vs Map"},
      {generic("Array", {int_type()}), generic("Array", {int_type(), int_type()}),
       "error: Generic parameter count mismatch"},
      {generic("Array", {int_type(), float_type()}), generic("Array", {string_type(), Type{Type::Bool{}}}),
       "error: Type mismatch: Int vs String"},
      {generic("Array", {Type{Type::Infer{}}}), generic("Array", {int_type()}),
       "Generic { name: \"Array\", params: [Int] }"},
      {optional_type(int_type()), optional_type(string_type()), "error: Type mismatch: Int vs String"},
      {optional_type(Type{Type::Infer{}}), optional_type(string_type()), "Optional(String)"},
      {entity("Player"), entity("Player"), "Entity(\"Player\")"},
      {entity("Player"), entity("Enemy"), "error: Type mismatch: Entity(\"Player\") vs Entity(\"Enemy\")"},
      {int_type(), entity("Player"), "error: Type mismatch: Int vs Entity(\"Player\")"},
      {custom("Vec3", {}), custom("Vec2", {}), "error: Custom type mismatch: Vec3 vs Vec2"},
      {custom("Box", {int_type()}), custom("Box", {}), "error: Custom type parameter count mismatch"},
      {custom("Box", {Type{Type::Infer{}}}), custom("Box", {float_type()}), "Custom(\"Box\", [Float])"},
      {custom("Box", {int_type()}), generic("Box", {int_type()}),
       "error: Type mismatch: Custom(\"Box\", [Int]) vs Generic { name: \"Box\", params: [Int] }"},
  };
  for (const Case& c : cases) {
    // A fresh environment per case keeps one case's bindings from reaching the next.
    TypeEnv env;
    EXPECT_EQ(outcome(c.left, c.right, env), c.expected) << debug_text(c.left) << " with " << debug_text(c.right);
  }
}

TEST(Unify, VariablesBindWithoutConsultingEarlierSubstitutions) {
  TypeEnv env;
  // Binding a variable to a concrete type stores that type under the variable's number and gives
  // the concrete type back.
  EXPECT_EQ(outcome(type_var(1), int_type(), env), "Int");
  EXPECT_EQ(debug_text(env.substitutions.at(1)), "Int");
  // The existing substitution of 1 is not consulted: it is replaced.
  EXPECT_EQ(outcome(type_var(1), string_type(), env), "String");
  EXPECT_EQ(debug_text(env.substitutions.at(1)), "String");

  // A variable unified with itself gives the variable and stores no binding, which avoids a
  // self-cycle.
  EXPECT_EQ(outcome(type_var(2), type_var(2), env), "TypeVar(2)");
  EXPECT_EQ(env.substitutions.count(2), 0u);

  EXPECT_EQ(outcome(int_type(), type_var(4), env), "Int");
  EXPECT_EQ(debug_text(env.substitutions.at(4)), "Int");

  // Infer is stored as an ordinary binding rather than leaving the variable unbound.
  EXPECT_EQ(outcome(type_var(3), Type{Type::Infer{}}, env), "Infer");
  EXPECT_EQ(debug_text(env.substitutions.at(3)), "Infer");

  // The inputs are compared as given: variable 1 stands for String, yet a
  // variable on either side binds rather than being resolved first.
  EXPECT_EQ(outcome(float_type(), type_var(1), env), "Float");
  // Variable 1 held String, yet Float wins because the variable is bound directly, not resolved
  // and compared first.
  EXPECT_EQ(debug_text(env.substitutions.at(1)), "Float");
}

TEST(Unify, BindingStoresTheResolvedFormButGivesTheTypeAsGiven) {
  TypeEnv env;
  ASSERT_EQ(outcome(type_var(1), int_type(), env), "Int");
  // The result shows TypeVar(1) as written, while the stored binding has variable 1 replaced by
  // its binding, Int.
  EXPECT_EQ(outcome(type_var(2), optional_type(type_var(1)), env), "Optional(TypeVar(1))");
  EXPECT_EQ(debug_text(env.substitutions.at(2)), "Optional(Int)");
}

TEST(Unify, OccursCheckRefusesADirectCycle) {
  TypeEnv env;
  EXPECT_EQ(outcome(type_var(1), function_type({type_var(1)}, int_type()), env),
            "error: Occurs check failed: type variable 1 appears in Function { params: [TypeVar(1)], ret: Int }");
  EXPECT_EQ(outcome(optional_type(type_var(7)), type_var(7), env),
            "error: Occurs check failed: type variable 7 appears in Optional(TypeVar(7))");
  // Neither refused cycle left a binding, whichever side held the variable.
  EXPECT_TRUE(env.substitutions.empty());
}

TEST(Unify, BindingsBeforeAFailureStay) {
  TypeEnv env;
  EXPECT_EQ(outcome(function_type({type_var(1), int_type()}, type_var(2)),
                    function_type({string_type(), float_type()}, Type{Type::Bool{}}), env),
            "error: Type mismatch: Int vs Float");
  // Variable 1 was bound to String by the first parameter pair, before the second pair failed, and
  // the binding stays.
  EXPECT_EQ(debug_text(env.substitutions.at(1)), "String");
  // The results are unified even after a parameter pair failed.
  EXPECT_EQ(debug_text(env.substitutions.at(2)), "Bool");
}

TEST(OccursCheck, LooksAtTheTypeAsGiven) {
  TypeEnv env;
  // Variable 2 is bound to variable 1, but occurs_check takes no environment, so the binding
  // cannot be followed.
  env.substitutions.emplace(2, type_var(1));
  EXPECT_TRUE(occurs_check(1, type_var(1)));
  EXPECT_FALSE(occurs_check(1, type_var(2))) << "substitutions are not followed";
  EXPECT_TRUE(occurs_check(1, tensor_type(type_var(1), 0)));
  EXPECT_TRUE(occurs_check(1, function_type({int_type()}, type_var(1))));
  EXPECT_TRUE(occurs_check(1, generic("Array", {int_type(), type_var(1)})));
  EXPECT_TRUE(occurs_check(1, custom("Box", {type_var(1)})));
  EXPECT_TRUE(occurs_check(1, optional_type(type_var(1))));
  // Entity and Infer hold no type variables, so they never contain one.
  EXPECT_FALSE(occurs_check(1, entity("E")));
  EXPECT_FALSE(occurs_check(1, Type{Type::Infer{}}));
  // Only variables 2 and 3 appear here, so variable 1 is absent.
  EXPECT_FALSE(occurs_check(1, function_type({type_var(2)}, type_var(3))));
}

// Unifying two variables in both orders used to bind the second to itself;
// resolving it afterwards never ended. It now binds nothing.
TEST(Unify, TwoVariablesInBothOrdersLeaveNoCycle) {
  TypeEnv env;
  // Variable 1 binds to variable 2, and the right side is given back.
  EXPECT_EQ(outcome(type_var(1), type_var(2), env), "TypeVar(2)");
  // Variable 2 against 1, which resolves to 2, is the self-pair case, so nothing is bound and the
  // loop is avoided.
  EXPECT_EQ(outcome(type_var(2), type_var(1), env), "TypeVar(1)");
  ASSERT_EQ(env.substitutions.count(2), 0u) << "2 is bound to itself";
  // A third variable written on the left resolves through the chain and ends.
  EXPECT_EQ(outcome(type_var(3), type_var(1), env), "TypeVar(1)");
  // Variable 3 stores the resolved form of variable 1, TypeVar(2), not TypeVar(1), so the chain is
  // one step.
  EXPECT_EQ(debug_text(env.substitutions.at(3)), "TypeVar(2)");
  EXPECT_EQ(debug_text(env.resolve(type_var(3))), "TypeVar(2)");
  // Every other outcome is unchanged: 2 can still be bound later.
  EXPECT_EQ(outcome(type_var(2), int_type(), env), "Int");
  EXPECT_EQ(debug_text(env.resolve(type_var(1))), "Int");
  EXPECT_EQ(debug_text(env.resolve(type_var(3))), "Int");
}

// The occurs check looks at the type as given; a type whose resolved form
// contains the variable is refused too, naming that resolved form.
TEST(Unify, ACycleThroughTheResolvedFormIsRefused) {
  TypeEnv env;
  ASSERT_EQ(outcome(type_var(1), optional_type(type_var(2)), env), "Optional(TypeVar(2))");
  // Variable 1 resolves to Optional(TypeVar(2)), so the function contains 2 once resolved; the
  // check refuses it and names that resolved form.
  EXPECT_EQ(outcome(type_var(2), function_type({type_var(1)}, int_type()), env),
            "error: Occurs check failed: type variable 2 appears in Function { params: [Optional(TypeVar(2))], ret: "
            "Int }");
  ASSERT_EQ(env.substitutions.count(2), 0u) << "2 is bound to a type that contains it";
  // The refused unification left variable 1's earlier binding as it was.
  EXPECT_EQ(debug_text(env.resolve(type_var(1))), "Optional(TypeVar(2))");
}

TEST(Unify, DeepTypesUnify) {
  TypeEnv env;
  Type left = type_var(0);
  Type right = int_type();
  // Each side becomes 400 levels of Optional wrapping a one-Int-parameter function; the innermost
  // result is variable 0 on the left and Int on the right.
  for (int i = 0; i < 400; ++i) {
    left = optional_type(function_type({int_type()}, std::move(left)));
    right = optional_type(function_type({int_type()}, std::move(right)));
  }
  auto result = unify(left, right, env);
  ASSERT_TRUE(result.ok());
  // Unification reaches the innermost result and binds variable 0 there.
  EXPECT_EQ(debug_text(env.substitutions.at(0)), "Int");
  // The result text equals the right side, the fully concrete one, as with the given-side result
  // in the binding test above.
  EXPECT_EQ(debug_text(result.value()), debug_text(right));
}

}  // namespace
