/*
 * Checks what driver::session::register_builtins puts into a fresh TypeEnv: how many functions it
 * adds, how many type variables it takes from the counter, and the exact signature of a sample
 * from each family of builtins. The signature helper renders a looked-up FunctionType as one
 * string, so each check is a single comparison, and a name that is not registered renders as
 * "missing".
 */
#include <gtest/gtest.h>

#include <string>

#include "common/debug_text.hpp"
#include "driver/builtins.hpp"
#include "typeck/context.hpp"

namespace {

using common::debug_text;
using typeck::context::FunctionType;
using typeck::context::TypeEnv;

// The signature as "(params) -> ret", from the types' debug texts.
std::string signature(const TypeEnv& env, const char* name) {
  // lookup_fn gives a null pointer for an unknown name; it is turned into the text "missing" so
  // that absent names can sit in the same table as present ones.
  const FunctionType* f = env.lookup_fn(name);
  if (f == nullptr) return "missing";
  // None of the sampled builtins is differentiable; the name is streamed so that a failure says
  // which one.
  EXPECT_FALSE(f->is_differentiable) << name;
  std::string params = debug_text(f->params);
  // The list's debug text is bracketed, so dropping its first and last characters leaves the bare
  // list: "[String, Int]" becomes "String, Int", and "[]" becomes an empty string, giving "() ->
  // String".
  return "(" + params.substr(1, params.size() - 2) + ") -> " + debug_text(f->ret);
}

TEST(Builtins, FillAFreshEnvironment) {
  TypeEnv env;
  driver::session::register_builtins(env);
  // 134 is the whole table, so adding or removing any builtin changes it.
  EXPECT_EQ(env.functions.size(), 134u);
  // Print and PrintLine take the two variables, TypeVar(0) and TypeVar(1), which leaves the
  // counter at 2.
  EXPECT_EQ(env.next_type_var, 2u);
  EXPECT_TRUE(env.variables.empty());
  EXPECT_TRUE(env.substitutions.empty());
  EXPECT_EQ(signature(env, "Print"), "(TypeVar(0)) -> Void");
  EXPECT_EQ(signature(env, "PrintLine"), "(TypeVar(1)) -> Void");
}

TEST(Builtins, PrintTakesTheNextVariableOfTheCounter) {
  TypeEnv env;
  // Starting the counter at 40 shows the two variables are drawn from it in order rather than
  // fixed at 0 and 1.
  env.next_type_var = 40;
  driver::session::register_builtins(env);
  EXPECT_EQ(signature(env, "Print"), "(TypeVar(40)) -> Void");
  EXPECT_EQ(signature(env, "PrintLine"), "(TypeVar(41)) -> Void");
  EXPECT_EQ(env.next_type_var, 42u);
}

TEST(Builtins, SignaturesOfEachFamily) {
  TypeEnv env;
  driver::session::register_builtins(env);
  struct Case {
    const char* name;
    const char* signature;
  };
  const Case cases[] = {
      {"ReadLine", "() -> String"},
      {"ReadFloat", "() -> Float"},
      {"WriteAllText", "(String, String) -> Void"},
      {"FileExists", "(String) -> Bool"},
      {"FileSize", "(String) -> Int"},
      {"DirList", "(String) -> String"},
      {"GetCurrentDir", "() -> String"},
      {"CursorPos", "(Int, Int) -> Void"},
      {"ReadKey", "() -> Int"},
      {"ExitF", "(Int) -> Void"},
      {"SleepF", "(Int) -> Void"},
      {"SetEnv", "(String, String) -> Void"},
      {"GetCPUCount", "() -> Int"},
      {"NowString", "() -> String"},
      {"Second", "() -> Int"},
      {"StringSub", "(String, Int, Int) -> String"},
      {"StringReplace", "(String, String, String) -> String"},
      {"StringAt", "(String, Int) -> String"},
      {"StringPadRight", "(String, Int, String) -> String"},
      {"ToInt", "(Int) -> Int"},
      {"ToFloat", "(Float) -> Float"},
      {"ToString", "(String) -> String"},
      {"CharCode", "(String) -> Int"},
      {"CodeChar", "(Int) -> String"},
      {"BoolToStr", "(Bool) -> String"},
      {"Clamp", "(Int, Int, Int) -> Int"},
      {"ClampF", "(Float, Float, Float) -> Float"},
      {"Floor", "(Float) -> Int"},
      {"Trunc", "(Float) -> Int"},
      {"Random", "() -> Float"},
      {"RandomInt", "(Int, Int) -> Int"},
      {"SeedRandom", "(Int) -> Void"},
      {"Hypot", "(Float, Float) -> Float"},
      {"MemorySize", "() -> Int"},
      {"CopyMem_", "(Int, Int, Int) -> Void"},
      {"CompareMemory", "(Int, Int, Int) -> Bool"},
      {"RunProcess", "(String, String) -> Int"},
      {"WaitProcess", "(Int) -> Int"},
      {"DownloadFile", "(String, String) -> Bool"},
      {"PingHost", "(String) -> Bool"},
      {"TypeOf", "(Int) -> String"},
      {"IsFloat", "(Float) -> Bool"},
      {"IsBool", "(Bool) -> Bool"},
      // Names are exact and case-sensitive.
      {"Exit", "missing"},
      {"CopyMem", "missing"},
      {"print", "missing"},
  };
  for (const Case& c : cases) EXPECT_EQ(signature(env, c.name), c.signature) << c.name;
}

}  // namespace
