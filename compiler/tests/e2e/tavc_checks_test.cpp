// What tavc refuses before any code is generated, run as a process: an
// annotation that disagrees with its initialiser, a call of a name that is
// neither a function of the program nor a builtin (in either call form),
// code inside views and systems, and an entry function of the wrong shape.
// Each refusal names the problem and its place, and nothing is compiled or
// run; the forms that are right build and print what they say.

#include "e2e/tavc_e2e.hpp"

namespace {

namespace fs = std::filesystem;
using tavc_e2e::TavcTest;
using tavc_e2e::write_file;

const std::string red = "\x1b[1;31m";
const std::string reset = "\x1b[0m";

// The report of one type error at `line`, `column`, whose excerpt is the
// lines of `source` around it.
std::string type_error_report(const std::string& source, const std::string& message, std::size_t line,
                              std::size_t column) {
  std::vector<std::string> lines;
  std::istringstream in(source);
  for (std::string text; std::getline(in, text);) lines.push_back(text);
  std::string report = "Build failed: type checking failed\n" + red + "error" + reset + ": type error: " + message + "\n";
  auto excerpt = [&](std::size_t number) {
    std::string digits = std::to_string(number);
    report += " " + std::string(4 - digits.size(), ' ') + digits + " | " + lines[number - 1] + "\n";
  };
  for (std::size_t n = line > 2 ? line - 2 : 1; n <= line; ++n) excerpt(n);
  report += "      | " + std::string(column - 1, ' ') + "^\n";
  for (std::size_t n = line + 1; n <= line + 2 && n <= lines.size(); ++n) excerpt(n);
  return report;
}

// The whole report, excerpt and caret included, for one refusal of each kind.
TEST_F(TavcTest, RefusalsReportTheTypeErrorAtItsPlace) {
  struct Case {
    std::string source;
    std::string message;
    std::size_t line;
    std::size_t column;
  };
  const Case cases[] = {
      {"Program P {\n    PrintLine(\"before\");\n    var s: String = 5;\n    PrintLine(s);\n}\n",
       "Type mismatch: String vs Int", 3, 9},
      {"Program P {\n    var n = 5;\n    n.frobnicate();\n}\n", "Undefined method: frobnicate", 3, 7},
      {"Program P {\n    View { nosuch(3); }\n}\n", "Undefined variable: nosuch", 2, 12},
      {"Program P {\n    Function main(a: Int) -> Int {\n        Return 0;\n    }\n}\n",
       "Function main parameter count mismatch: 1 vs 0", 2, 14},
  };
  for (const Case& c : cases) {
    write_file("main.zk", c.source);
    auto run = tavc({"run", "main.zk"});
    EXPECT_EQ(run.status, 1) << c.source;
    EXPECT_EQ(run.out, "") << c.source;
    EXPECT_EQ(run.err, type_error_report(c.source, c.message, c.line, c.column)) << c.source;
    EXPECT_FALSE(fs::exists("output.exe")) << c.source;
  }
}

// The first line of the report of each refused program: the message, at the
// statement's line. Code the rules check first keeps its own message.
TEST_F(TavcTest, RefusedProgramsNameWhatIsWrong) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      // Annotations that disagree with the initial value.
      {"var f: Float = \"hi\";\nPrintLine(f);", "Type mismatch: Float vs String"},
      {"var i: Int = 2.5;\nPrintLine(i);", "Type mismatch: Int vs Float"},
      {"var b: Bool = 1;\nPrintLine(b);", "Type mismatch: Bool vs Int"},
      {"var s: Str = StringLen(\"ab\");\nPrintLine(s);", "Type mismatch: String vs Int"},
      // A C library or runtime name in method form is no function of the program.
      {"var n = 5;\nn.puts();", "Undefined method: puts"},
      {"var s = \"x\";\ns.printf();", "Undefined method: printf"},
      {"var s = \"x\";\ns._zk_print_str();", "Undefined method: _zk_print_str"},
      // A known method with the wrong arguments, the object counting as the first.
      {"var s = \"ab\";\nPrintLine(s.StringLen(1));", "Function StringLen expects 1 arguments, got 2"},
      {"var n = 3;\nPrintLine(n.StringLen());", "Type mismatch: Int vs String"},
      // Code inside views and systems.
      {"View { PrintLine(-\"a\"); }", "Cannot negate String"},
      {"System S(E) { PrintLine(1.5 / \"s\"); }", "Right operand must be numeric, got String"},
      {"View { var s = \"x\"; s.system(); }", "Undefined method: system"},
      {"Entity E { var hp: Int = \"full\"; }", "Type mismatch: Int vs String"},
      // A plain call of an undefined name, and rules that come first.
      {"nosuch(3);", "Undefined variable: nosuch"},
      {"var s = \"a\";\nvar n = 1 + s;\nn.frobnicate();", "Type mismatch: Int vs String"},
  };
  for (const Case& c : cases) {
    write_file("main.zk", "Program P {\n" + c.body + "\n}\n");
    auto run = tavc({"run", "main.zk"});
    EXPECT_EQ(run.status, 1) << c.body;
    EXPECT_EQ(run.out, "") << c.body;
    const std::string head = "Build failed: type checking failed\n" + red + "error" + reset + ": type error: ";
    EXPECT_EQ(run.err.substr(0, run.err.find('\n', head.size()) + 1), head + c.message + "\n") << c.body;
  }
}

// A shell command in a text, called in method form, is never run.
TEST_F(TavcTest, AMethodNamedLikeACLibraryFunctionRunsNothing) {
  write_file("main.zk", "Program P {\n    var s = \"touch marker\";\n    s.system();\n    Exec(\"touch other\");\n}\n");
  for (const char* command : {"build", "run"}) {
    auto result = tavc({command, "main.zk"});
    EXPECT_EQ(result.status, 1) << command;
    EXPECT_EQ(result.out, "") << command;
    EXPECT_NE(result.err.find("Undefined method: system"), std::string::npos) << result.err;
  }
  EXPECT_FALSE(fs::exists("marker"));
  EXPECT_FALSE(fs::exists("other"));
  EXPECT_FALSE(fs::exists("output.exe"));
}

// The forms that are right still build, and print what they say.
TEST_F(TavcTest, MethodsOfKnownFunctionsViewsAndWideningAnnotationsRun) {
  write_file("main.zk",
             "Program P {\n"
             "    Function twice(n: Int) -> Int { Return n * 2; }\n"
             "    var s = \"abc\";\n"
             "    PrintLine(s.StringLen());\n"
             "    s.PrintLine();\n"
             "    PrintLine(21.twice());\n"
             "    PrintLine(s.StringToUpper());\n"
             "    var f: Float = 5;\n"
             "    PrintLine(f / 2);\n"
             "    var t: String = \"typed\";\n"
             "    PrintLine(t);\n"
             "    View { PrintLine(\"in view\"); }\n"
             "    System Move(Pos) { PrintLine(7 - 4); }\n"
             "}\n");
  auto run = tavc({"run", "main.zk"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "3\nabc\n42\nABC\n2.5\ntyped\nin view\n3\n");
  EXPECT_EQ(run.err, "");
}

// The entry function is called without arguments and its result is the
// exit status, under both C and C++.
TEST_F(TavcTest, TheEntryFunctionMustFitAnExitStatus) {
  struct Case {
    std::string signature;
    std::string message;  // empty: builds and exits with status 3
  };
  const Case cases[] = {
      {"main() -> String", "Function main result mismatch: String vs Int"},
      {"main() -> Float", "Function main result mismatch: Float vs Int"},
      {"main() -> Vec3", "Function main result mismatch: Custom(\"Vec3\", []) vs Int"},
      {"main(a: Int) -> Int", "Function main parameter count mismatch: 1 vs 0"},
      {"main(a, b)", "Function main parameter count mismatch: 2 vs 0"},
      {"main() -> Int", ""},
      {"main() -> i32", ""},
      {"main()", ""},
  };
  for (const Case& c : cases) {
    // A refused result type gets an empty body, which the rules never
    // compare with it.
    const std::string body = c.message.empty() ? "        PrintLine(1);\n        Return 3;\n" : "";
    const std::string source = "Program P {\n    Function " + c.signature + " {\n" + body + "    }\n}\n";
    write_file("main.zk", source);
    for (bool cpp : {false, true}) {
      std::vector<std::string> args{"run", "main.zk"};
      if (cpp) args.insert(args.begin() + 1, "--cpp");
      auto run = tavc(args);
      if (c.message.empty()) {
        EXPECT_EQ(run.status, 3) << c.signature << run.err;
        EXPECT_EQ(run.out, "1\n") << c.signature;
        EXPECT_EQ(run.err, "") << c.signature;
        continue;
      }
      EXPECT_EQ(run.status, 1) << c.signature;
      EXPECT_EQ(run.err, type_error_report(source, c.message, 2, 14)) << c.signature;
    }
  }
}

// A program's top level, and a system or view body, end the program when
// they return, so what they return is its exit status just as for a written
// main: a text or a float is refused with the same message on every target,
// and a whole number or truth value is the status.
TEST_F(TavcTest, EveryEntryReturnsWhatCanBeAnExitStatus) {
  struct Case {
    std::string source;
    std::string refused;  // the type named in the refusal; empty: builds and exits with `status`
    int status = 0;
  };
  const Case cases[] = {
      {"Program P {\n    PrintLine(1);\n    Return \"abc\";\n}\n", "String"},
      {"Program P {\n    Return 2.5;\n}\n", "Float"},
      {"Program P {\n    var n = 2;\n    if (n > 1) { Return 0.5; }\n    Return 1;\n}\n", "Float"},
      {"Program P {\n    System Move(Position) { Return \"moved\"; }\n}\n", "String"},
      {"Program P {\n    View { Return 2.5; }\n}\n", "Float"},
      {"Program P {\n    Function main() {\n        System Move(Position) { Return \"moved\"; }\n    }\n}\n", "String"},
      {"Program P {\n    Function main() -> Int {\n        View { Return \"v\"; }\n        Return 0;\n    }\n}\n", "String"},
      {"Program P {\n    Function main() -> Int {\n        if (1 < 2) { Return \"x\"; }\n        Return 0;\n    }\n}\n",
       "String"},
      {"Program P {\n    PrintLine(1);\n    Return 3;\n}\n", "", 3},
      {"Program P {\n    PrintLine(1);\n    Return (2 < 1);\n}\n", "", 0},
      {"Program P {\n    PrintLine(1);\n    System Move(Position) { Return 4; }\n}\n", "", 4},
      {"Program P {\n    PrintLine(1);\n}\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    write_file("main.zk", c.source);
    for (bool cpp : {false, true}) {
      std::vector<std::string> args{"run", "main.zk"};
      if (cpp) args.insert(args.begin() + 1, "--cpp");
      auto run = tavc(args);
      if (c.refused.empty()) {
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, "1\n");
        EXPECT_EQ(run.err, "");
        continue;
      }
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "Build failed: Function main result mismatch: " + c.refused + " vs Int\n");
    }
    if (c.refused.empty()) continue;
    auto game = tavc({"build", "-t", "game", "main.zk"});
    EXPECT_EQ(game.status, 1);
    EXPECT_EQ(game.err, "Build failed: Function main result mismatch: " + c.refused + " vs Int\n");
  }
}

}  // namespace
