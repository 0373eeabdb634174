// The type error's display text and the environment's custom-type table and
// function-type maker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/debug_text.hpp"
#include "support/display_text.hpp"
#include "support/names.hpp"
#include "typeck/context.hpp"
#include "typeck/unify.hpp"

namespace typeck {
namespace {

using test_support::texts;
using common::debug_text;
using context::Type;
using context::TypeEnv;
using unify::TypeError;

// Display prints "Type error: " followed by the message and drops the span, so the (3, 14)
// position never shows and an empty message still leaves the trailing space.
TEST(TypeErrorDisplay, ShowsTheMessageButNotTheSpan) {
  test_support::expect_display(TypeError{std::make_pair(3u, 14u), "Undefined variable: x"},
                               "Type error: Undefined variable: x");
  test_support::expect_display(TypeError{std::nullopt, ""}, "Type error: ");

  TypeEnv env;
  // Int and Bool cannot unify, so the result holds an error; its message wording is not pinned
  // here, only that display adds the same prefix to whatever message it carries.
  auto failed = unify::unify(Type{Type::Int{}}, Type{Type::Bool{}}, env);
  ASSERT_FALSE(failed.ok());
  test_support::expect_display(failed.error(), "Type error: " + failed.error().message);
}

// Registering Vec2 a second time replaces its field list instead of merging, so the table ends
// with two entries; lookup matches case exactly ("vec2" misses), and a type with no fields still
// returns a non-null empty list.
TEST(CustomTypes, TheLastRegisteredListOfANameIsKept) {
  TypeEnv env;
  EXPECT_EQ(env.get_custom_fields("Vec2"), nullptr);
  env.register_custom_type("Vec2", {"x", "y"});
  env.register_custom_type("Player", {});
  env.register_custom_type("Vec2", {"x", "y", "z"});
  ASSERT_NE(env.get_custom_fields("Vec2"), nullptr);
  EXPECT_EQ(texts(*env.get_custom_fields("Vec2")), (std::vector<std::string>{"x", "y", "z"}));
  ASSERT_NE(env.get_custom_fields("Player"), nullptr);
  EXPECT_TRUE(env.get_custom_fields("Player")->empty());
  EXPECT_EQ(env.get_custom_fields("vec2"), nullptr);
  EXPECT_EQ(env.custom_types.size(), 2u);
}

// new_function_type and fresh_type_var draw from the same counter, next_type_var: each call takes
// the current value and adds one, so the calls get 0, 1, 2 and 3 and the counter ends at 4.
TEST(NewFunctionType, TakesTheNextTypeVariableAsItsResult) {
  TypeEnv env;
  EXPECT_EQ(debug_text(env.new_function_type()), "Function { params: [], ret: TypeVar(0) }");
  EXPECT_EQ(debug_text(env.new_function_type()), "Function { params: [], ret: TypeVar(1) }");
  EXPECT_EQ(debug_text(env.fresh_type_var()), "TypeVar(2)");
  EXPECT_EQ(debug_text(env.new_function_type()), "Function { params: [], ret: TypeVar(3) }");
  EXPECT_EQ(env.next_type_var, 4u);
}

}  // namespace
}  // namespace typeck
