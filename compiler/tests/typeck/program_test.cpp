#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/debug_text.hpp"
#include "driver/builtins.hpp"
#include "parser/grammar.hpp"
#include "typeck/context.hpp"
#include "typeck/infer.hpp"

namespace {

using typeck::context::TypeEnv;

// Parses a program and checks it as a build does: a fresh environment with
// the builtins, then inference from the root. Gives the root's type as debug
// text, "error: " and the type error, or "parse error: " and the message.
std::string check_source(const std::string& source) {
  auto parsed = parser::grammar::parse_program(source);
  if (!parsed) return "parse error: " + parsed.error();
  TypeEnv env;
  driver::session::register_builtins(env);
  auto type = typeck::infer::infer_expr(parsed->arena, parsed->root, env);
  if (!type) return "error: " + type.error().message;
  return common::debug_text(type.value());
}

TEST(Programs, CheckOrFailAsWritten) {
  struct Case {
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {"Program Main {}", "Null"},
      {"Program Main { 1 + 2 }", "Int"},
      {"Program Main { var s = \"a\"; 1 + s; }", "error: Type mismatch: Int vs String"},
      {"Program Main { var b = true ; b * 2; }", "error: Left operand must be numeric, got Bool"},
      {"Program Main { f(); }", "error: Undefined variable: f"},
      {"Program Main { g(); Function g() { } }", "error: Undefined variable: g"},
      {"Program Main { Function f(n: Int) -> Int { f(n) } }", "error: Undefined variable: f"},
      {"Program Main { Print(); }", "error: Function Print expects 1 arguments, got 0"},
      {"Program Main { PrintLine(1, 2); }", "error: Function PrintLine expects 1 arguments, got 2"},
      {"Program Main { Print(1); Print(\"two\"); PrintLine(3.0); }", "Void"},
      {"Program Main { Sqrt(1); }", "error: Type mismatch: Int vs Float"},
      {"Program Main { ToString(1); }", "error: Type mismatch: Int vs String"},
      {"Program Main { TypeOf(\"a\"); }", "error: Type mismatch: String vs Int"},
      {"Program Main { var x = 1; x(); }", "error: Int is not callable"},
      {"Program Main { Function add(a: Int, b: Int) -> Int { a + b } }",
       "Function { params: [Int, Int], ret: Int }"},
      {"Program Main { Function add(a: Int, b: Int) -> Float { a + b } }", "error: Type mismatch: Float vs Int"},
      {"Program Main { Function f(x) { x } }", "Function { params: [TypeVar(2)], ret: TypeVar(3) }"},
      {"Program Main { Function f() -> Int { Loop(i from 0 to 3) { } } }", "Function { params: [], ret: Int }"},
      {"Program Main { Function f() -> Int { Return ; } }", "Function { params: [], ret: Int }"},
      {"Program Main { if (1) { } }", "error: Type mismatch: Int vs Bool"},
      {"Program Main { while (1) { } }", "error: Type mismatch: Int vs Bool"},
      {"Program Main { var x: Int = \"s\"; x }", "String"},
      {"Program Main { Function Min(a: String) -> String { a } Min(\"x\") }", "String"},
      {"Program Main { Entity E { nope; } System S(q) { nope; } Actor A { On (tick) { nope; }; } View { nope; } }",
       "TypeVar(5)"},
      {"Program Main { State <Int> hp = nope; }", "TypeVar(2)"},
      {"Program Main { Loop(i from 0 to 3) { } i + 1.5 }", "Float"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_source(c.source), c.expected) << c.source;
}

// Comparing two unannotated parameters in both orders and then a third with
// one of them used to bind a variable to itself, after which the check never
// ended.
// Parses a program and gives it both looks a build gives it; "ok", or the
// second look's error with its line and column.
std::string check_whole(const std::string& source) {
  auto parsed = parser::grammar::parse_program(source);
  if (!parsed) return "parse error: " + parsed.error();
  TypeEnv env;
  driver::session::register_builtins(env);
  if (auto type = typeck::infer::infer_expr(parsed->arena, parsed->root, env); !type) {
    return "first look: " + type.error().message;
  }
  TypeEnv whole;
  driver::session::register_builtins(whole);
  auto type = typeck::infer::check_program(parsed->arena, parsed->root, whole, typeck::infer::EntryResult::ExitStatus);
  if (type) return "ok";
  const auto& span = type.error().span;
  if (!span) return type.error().message;
  return std::to_string(span->first) + ":" + std::to_string(span->second) + " " + type.error().message;
}

// A call of a function with unannotated parameters holds the function's
// body to the operand and builtin rules with the call's argument types, as
// if the body were written with them; the refusal stands at the call.
TEST(Programs, UnannotatedParametersMeetTheRulesOfTheirArguments) {
  struct Case {
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {"Program P {\nFunction twice(x) { Return x + x; }\nFunction main() { twice(true ); }\n}",
       "3:19 Function twice cannot take Bool for parameter x: Left operand must be numeric or string, got Bool"},
      {"Program P {\nFunction twice(x) { Return x + x; }\nFunction main() { twice(\"a\"); twice(2.5); twice(1); }\n}",
       "ok"},
      {"Program P {\nFunction neg(x) { Return -x; }\nFunction main() { var n = neg(true ); }\n}",
       "3:27 Function neg cannot take Bool for parameter x: Cannot negate Bool"},
      {"Program P {\nFunction neg(x) { Return -x; }\nFunction main() { neg(\"s\"); }\n}",
       "3:19 Function neg cannot take String for parameter x: Cannot negate String"},
      {"Program P {\nFunction d(a, b) { Return a / b; }\nFunction main() { d(1, true ); }\n}",
       "3:19 Function d cannot take Int, Bool for parameters a, b: Right operand must be numeric, got Bool"},
      {"Program P {\nFunction d(a: Int, b) { Return a % b; }\nFunction main() { d(1, \"s\"); }\n}",
       "3:19 Function d cannot take String for parameter b: Right operand must be numeric, got String"},
      {"Program P {\nFunction r(v) { Return Sqrt(v); }\nFunction main() { r(true ); }\n}",
       "3:19 Function r cannot take Bool for parameter v: Type mismatch: Bool vs Float"},
      {"Program P {\nFunction r(v) { Return Sqrt(v); }\nFunction main() { r(2.0); }\n}", "ok"},
      {"Program P {\nFunction n(x) { Return -x; }\nFunction w(y) { var z = n(y); Return z; }\n"
       "Function main() { w(1); w(true ); }\n}",
       "4:25 Function w cannot take Bool for parameter y: Function n cannot take Bool for parameter x: Cannot negate Bool"},
      {"Program P {\nFunction l(p, q) { Return p && !q; }\nFunction e(a, b) { Return a == b; }\n"
       "Function main() { l((1 < 2), (2 < 1)); e(true , false ); e(\"a\", \"b\"); }\n}",
       "ok"},
      {"Program P {\nFunction l(p) { Return p && p; }\nFunction main() { l(1); }\n}",
       "3:19 Function l cannot take Int for parameter p: Type mismatch: Int vs Bool"},
      // A method call reaches the function the same way.
      {"Program P {\nFunction neg(x) { Return -x; }\nFunction main() { var b = (1 < 2); b.neg(); }\n}",
       "3:38 Function neg cannot take Bool for parameter x: Cannot negate Bool"},
      // Redefinitions that call each other in a circle end.
      {"Program P {\nFunction f(x) { Return x; }\nFunction g(y) { Return f(y); }\n"
       "Function f(x) { Return g(x); }\nFunction main() { f(true ); }\n}",
       "ok"},
      // The body is checked with the functions in force where it stands: a
      // later definition of a name it calls (a builtin's included), or of a
      // name it uses as a variable, does not reach it, even through another
      // function.
      {"Program P {\nFunction k(x: Int) -> Int { Return x + 1; }\nFunction u(v) { Return k(v); }\n"
       "Function k(x: Float) -> Float { Return x * 2.0; }\nPrintLine(u(1));\n}",
       "ok"},
      {"Program P {\nFunction u(v) { Return Abs(v); }\nFunction Abs(x: Float) -> Float { Return x; }\n"
       "PrintLine(u(1));\n}",
       "ok"},
      {"Program P {\nFunction k(x: Int) -> Int { Return x; }\nFunction u(v) { Return k(v); }\n"
       "Function k(x: Int, y: Int) -> Int { Return x + y; }\nPrintLine(u(1));\n}",
       "ok"},
      {"Program P {\nFunction u(v) { var g = v; Return g + 1; }\nFunction g() -> Int { Return 5; }\n"
       "PrintLine(u(1));\n}",
       "ok"},
      {"Program P {\nFunction k(x: Int) -> Int { Return x; }\nFunction w(a) { Return k(a); }\n"
       "Function u(v) { Return w(v); }\nFunction k(x: String) -> String { Return x; }\n"
       "Function w(a) { Return k(a); }\nPrintLine(u(1));\nPrintLine(w(\"s\"));\n}",
       "ok"},
      {"Program P {\nFunction k(x: String) -> String { Return x; }\nFunction u(v) { Return k(v); }\n"
       "Function k(x: Int) -> Int { Return x; }\nPrintLine(u(1));\n}",
       "5:11 Function u cannot take Int for parameter v: Type mismatch: Int vs String"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_whole(c.source), c.expected) << c.source;
}

// The type of a program, or "error: " and the type error, by `look` on an
// environment with the builtins.
template <class Look>
std::string looked(const std::string& source, Look look) {
  auto parsed = parser::grammar::parse_program(source);
  if (!parsed) return "parse error: " + parsed.error();
  TypeEnv env;
  driver::session::register_builtins(env);
  auto type = look(parsed->arena, parsed->root, env);
  if (!type) return "error: " + type.error().message;
  return common::debug_text(type.value());
}

// A function without a written result type returns, for both looks a build
// gives a program, the type its returns give: numbers and truth values meet
// as Float when one is a Float, else as Int; anything else is left
// undecided. A call that reaches a copy made for its argument types returns
// that copy's type, on the look that checks copies. Int arithmetic with an
// operand whose type is not decided stays undecided. The rules as written,
// which a call of such a function meets with a fresh type variable, are
// unchanged.
TEST(Programs, UnwrittenResultsHaveTheTypeTheirReturnsGive) {
  struct Case {
    const char* source;
    const char* rules;  // infer_expr
    const char* first;  // infer_program
    const char* whole;  // check_program
  };
  const Case cases[] = {
      {"Program P { Function half(x: Float) { Return x / 2.0; } half(5.0) + 1 }", "Int", "Float", "Float"},
      {"Program P { Function half(x: Float) { Return x / 2.0; } Sqrt(1 + half(2.5)) }",
       "error: Type mismatch: Int vs Float", "Float", "Float"},
      {"Program P { Function half(x: Float) { Return x / 2.0; } Loop(i from 1 - half(5.0) to 0) { } }", "Null",
       "error: Type mismatch: Float vs Int", "error: Type mismatch: Float vs Int"},
      {"Program P { Function p(n: Int) { if (n > 0) { Return 1; } Return 2.5; } p(1) }", "TypeVar(2)", "Float",
       "Float"},
      {"Program P { Function b(n: Int) { if (n > 0) { Return (n < 2); } Return 2; } b(1) }", "TypeVar(2)", "Int",
       "Int"},
      {"Program P { Function t(n: Int) { if (n > 0) { Return \"a\"; } Return \"b\"; } t(1) + 1 }",
       "Int", "error: Type mismatch: Int vs String", "error: Type mismatch: Int vs String"},
      {"Program P { Function m(n: Int) { if (n > 0) { Return \"a\"; } Return 2; } m(1) }", "TypeVar(2)",
       "TypeVar(2)", "TypeVar(2)"},
      {"Program P { Function v(n: Int) { n + 1 } v(1) }", "TypeVar(2)", "TypeVar(2)", "TypeVar(2)"},
      {"Program P { Function id(x) { Return x; } id(2.5) }", "TypeVar(3)", "TypeVar(3)", "Float"},
      {"Program P { Function inc(x) { Return x + 1; } inc(2.5) * 2 }", "Int", "TypeVar(5)", "Float"},
      {"Program P { Function inc(x) { Return x + 1; } Sqrt(inc(8)) }", "Float", "Float",
       "error: Type mismatch: Int vs Float"},
      {"Program P { Function g(y) { var t = y + 1; Return Sqrt(t); } g(2.0) }", "error: Type mismatch: Int vs Float",
       "Float", "Float"},
  };
  auto rules = [](const auto& arena, auto root, TypeEnv& env) { return typeck::infer::infer_expr(arena, root, env); };
  auto first = [](const auto& arena, auto root, TypeEnv& env) {
    return typeck::infer::infer_program(arena, root, env, typeck::infer::SelfCall::Undefined);
  };
  auto whole = [](const auto& arena, auto root, TypeEnv& env) {
    return typeck::infer::check_program(arena, root, env, typeck::infer::EntryResult::ExitStatus);
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looked(c.source, rules), c.rules) << c.source;
    EXPECT_EQ(looked(c.source, first), c.first) << c.source;
    EXPECT_EQ(looked(c.source, whole), c.whole) << c.source;
  }
}

TEST(Programs, ParametersComparedInBothOrders) {
  EXPECT_EQ(check_source("Program Main {\n"
                         "  Function same(a, b, c) {\n"
                         "    a == b;\n"
                         "    b == a;\n"
                         "    c == a;\n"
                         "    c == 1;\n"
                         "  }\n"
                         "  same(1, 2, 3)\n"
                         "}\n"),
            "TypeVar(5)");
  EXPECT_EQ(check_source("Program Main {\n"
                         "  Function f(a, b) { a == b; b == a; a == 1; b == \"s\"; }\n"
                         "}\n"),
            "Function { params: [TypeVar(2), TypeVar(3)], ret: TypeVar(4) }");
}

// x is g's parameter (the variable table is flat), and a stands for g's
// function type, so binding x to a would make x contain itself.
TEST(Programs, AVariableBoundToATypeContainingItselfIsRefused) {
  EXPECT_EQ(check_source("Program Main {\n"
                         "  Function g(x) { }\n"
                         "  Function f(a) { a == g; x == a; }\n"
                         "}\n"),
            "error: Occurs check failed: type variable 2 appears in Function { params: [TypeVar(2)], ret: "
            "TypeVar(3) }");
}

// Each function's parameter is compared with the function before it, so the
// resolved form of the last parameter is as deep as the program is long.
TEST(Programs, ChainsOfFunctionsMakeDeepTypes) {
  const int count = 2000;
  std::string source = "Program Main {\n  Function g0(x) { }\n";
  for (int k = 1; k < count; ++k) {
    source += "  Function g" + std::to_string(k) + "(a" + std::to_string(k) + ") { a" + std::to_string(k) +
              " == g" + std::to_string(k - 1) + "; }\n";
  }
  const std::string last = "g" + std::to_string(count - 1);
  EXPECT_EQ(check_source(source + "}\n"), "Function { params: [TypeVar(" + std::to_string(2 * count) +
                                                 ")], ret: TypeVar(" + std::to_string(2 * count + 1) + ") }");

  // x, the first parameter, lies at the bottom of that form.
  std::string error = check_source(source + "  x == " + last + ";\n}\n");
  EXPECT_TRUE(error.starts_with("error: Occurs check failed: type variable 2 appears in Function { params: "
                                "[Function { params: [Function { params: ["))
      << error.substr(0, 200);
  EXPECT_NE(error.find("[TypeVar(2)], ret: TypeVar(3) }], ret: TypeVar(5) }], ret: TypeVar(7) }]"), std::string::npos);
  // The outermost function of the form is the last one's.
  EXPECT_TRUE(error.ends_with("ret: TypeVar(" + std::to_string(2 * count + 1) + ") }"))
      << error.substr(error.size() - 200);
}

// Chains of "||" and of calls are as deep as the source is long.
TEST(Programs, LongChainsCheck) {
  std::string ors = "Program Main { var t = true ; t";
  for (int i = 0; i < 50000; ++i) ors += " || t";
  ors += " }";
  EXPECT_EQ(check_source(ors), "Bool");

  std::string calls = "Program Main { ReadInt";
  for (int i = 0; i < 50000; ++i) calls += "()";
  calls += " }";
  EXPECT_EQ(check_source(calls), "error: Int is not callable");
}

}  // namespace
