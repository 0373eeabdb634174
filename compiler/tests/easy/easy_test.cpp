#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "easy/easy.hpp"

namespace {

using easy::looks_like_call;
using easy::process_implicit_call;
using easy::process_line;
using easy::transpile;

struct Case {
  std::string_view input;
  std::string_view expected;
};

TEST(Transpile, TwoLineProgramUnwrapsMain) {
  EXPECT_EQ(transpile("fn main\n    println 'hi'\n"), "Program Main {\n    PrintLine(\"hi\");\n}\n");
}

TEST(Transpile, FunctionAndMainWithNestedIf) {
  std::string_view source =
      "fn add a b -> Int\n"
      "    return a + b\n"
      "fn main\n"
      "    x = add 1 2\n"
      "    if x > 2\n"
      "        println 'big'\n";
  EXPECT_EQ(transpile(source),
            "Program Main {\n"
            "    Function add(a, b) -> Int {\n"
            "        Return a + b;\n"
            "    }\n"
            "    x = add 1 2;\n"
            "    if (x > 2) {\n"
            "        PrintLine(\"big\");\n"
            "    }\n"
            "}\n");
}

TEST(Transpile, WholeTexts) {
  const Case cases[] = {
      // A block closes before the next statement at its own indentation.
      {"if x > 0\n    y = 1\nz = 2\n", "Program Main {\n    if (x > 0) {\n        y = 1;\n    }\n    z = 2;\n}\n"},
      {"if a\n    b\nelse\n    c\n",
       "Program Main {\n    if (a) {\n        b;\n    }\n    else {\n        c;\n    }\n}\n"},
      // Whatever follows "else" is dropped.
      {"else:\n    c\n", "Program Main {\n    else {\n        c;\n    }\n}\n"},
      {"elsewhere = 1\n", "Program Main {\n    else {\n    }\n}\n"},
      {"else if a\n    b\n", "Program Main {\n    else if (a) {\n        b;\n    }\n}\n"},
      // Blocks open at the end close innermost first, each at its opener's indentation.
      {"while a\n  if b\n      loop 3\n        c\n",
       "Program Main {\n    while (a) {\n      if (b) {\n          Loop(3) {\n            c;\n          }\n      }\n    }\n}\n"},
      // Blank and comment lines are copied, close nothing and are not indented.
      {"if a\n    b\n\n// note\n    c\nd\n",
       "Program Main {\n    if (a) {\n        b;\n\n// note\n        c;\n    }\n    d;\n}\n"},
      // Trailing spaces and CR LF endings do not change the indentation.
      {"if a   \r\n    b  \r\nc\r\n", "Program Main {\n    if (a) {\n        b;\n    }\n    c;\n}\n"},
      {"return\nreturn x\n", "Program Main {\n    Return ;\n    Return x;\n}\n"},
      {"for i in xs\n    f\n", "Program Main {\n    for (i in xs) {\n        f;\n    }\n}\n"},
      {"for (i in xs)\n    f\n", "Program Main {\n    for (i in xs) {\n        f;\n    }\n}\n"},
      {"on tick\n    x = 1\n", "Program Main {\n    on(\"tick\") {\n        x = 1;\n    }\n}\n"},
      // "program Demo" is a call, so the text is still wrapped.
      {"program Demo\n    x = 1\n", "Program Main {\n    program(\"Demo\");\n        x = 1;\n}\n"},
      // Written with parentheses, main stays a function.
      {"fn main()\n    f\n", "Program Main {\n    fn main() {\n        f;\n    }\n}\n"},
      // A statement block of a multi-argument print inside main moves left with it.
      {"fn main\n    println 'a' 'b'\n",
       "Program Main {\n    {\n        Print(\"a\");\n        PrintLine(\"b\");\n    }\n}\n"},
      {"x = 5", "Program Main {\n    x = 5;\n}\n"},
      {"", "Program Main {\n}\n"},
      {"\n\n", "Program Main {\n\n\n}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transpile(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(Transpile, TextThatAlreadyStartsAProgramIsNotWrapped) {
  // Only a line that stays "Program ..." after conversion counts.
  EXPECT_EQ(transpile("\nProgram  = 1\n"), "\nProgram  = 1;\n");
}

TEST(Transpile, UnicodeWhiteSpaceIndentsByBytes) {
  // U+3000 is three bytes of white space: the block opened at indentation 0
  // closes at the next line of indentation 0 and its inner line keeps 3 spaces.
  EXPECT_EQ(transpile("if a\n\u3000b\nc\n"), "Program Main {\n    if (a) {\n       b;\n    }\n    c;\n}\n");
  // A no-break space ends the line's text like any white space.
  EXPECT_EQ(transpile("x = 1\u00a0\n"), "Program Main {\n    x = 1;\n}\n");
  // Trailing white space of several bytes goes; broken sequences at the end stay.
  const Case ends[] = {
      {"x = 1\u3000\u0085 ", "x = 1"},
      {"x = 1\xe3\x80", "x = 1\xe3\x80"},
      {"x = 1 \x80\x80\x80\x80 ", "x = 1 \x80\x80\x80\x80"},
      {"x = 1\x80\u3000", "x = 1\x80"},
  };
  for (const Case& c : ends) EXPECT_EQ(process_line(c.input), c.expected) << c.input;
}

TEST(ProcessLine, PrintForms) {
  const Case cases[] = {
      {"println", "PrintLine()"},
      {"print", "Print(\"\")"},
      {"print Hello world", "Print(\"Hello world\")"},
      {"println a b", "PrintLine(\"a b\")"},
      {"print (a + b)", "Print(a + b)"},
      {"print ''", "Print(\"\")"},
      {"print $", "Print()"},
      {"print $x", "Print(x)"},
      {"print 'x = ' $x",
       "{\n        Print(\"x = \");\n        Print(x);\n    }"},
      {"print $a + $b", "{\n        Print(a);\n        Print(+);\n        Print(b);\n    }"},
      {"println 'a' 'b'", "{\n        Print(\"a\");\n        PrintLine(\"b\");\n    }"},
      {"println total: $n items",
       "{\n        Print(\"total: \");\n        Print(n);\n        PrintLine(\"items\");\n    }"},
      // A run ends only at "$"; apostrophes inside it are text.
      {"print it's", "Print(\"it's\")"},
      // An unclosed quoted text is still one argument.
      {"print 'open", "Print(\"open\")"},
      // Unicode letters belong to variable names.
      {"print $größe!", "{\n        Print(größe);\n        Print(\"!\");\n    }"},
      {"println    spaced", "PrintLine(\"spaced\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process_line(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(ProcessLine, PrefixRules) {
  const Case cases[] = {
      {"if x > 0", "if (x > 0)"},
      {"else", "else"},
      {"loop   10  ", "Loop(10)"},
      {"for i in xs", "for (i in xs)"},
      {"for (i in xs)", "for (i in xs)"},
      {"return", "Return "},
      {"return x", "Return x"},
      {"while x < 3", "while (x < 3)"},
      {"else if b", "else if (b)"},
      {"x = 5", "x = 5"},
      {"count $n", "count(\"n\")"},
      {"on tick", "on(\"tick\")"},
      {"  if a  ", "if (a)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process_line(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(ProcessLine, FunctionHeaders) {
  const Case cases[] = {
      {"fn main", "Function main()"},
      {"fn add a b -> Int", "Function add(a, b) -> Int"},
      {"fn add a b", "Function add(a, b)"},
      {"fn pair a -> Map Int  Int", "Function pair(a) -> Map Int Int"},
      {"fn f a ->", "Function f(a)"},
      {"fn f -> A -> B", "Function f() -> A -> B"},
      {"fn main()", "fn main()"},
      {"fn add(a, b)", "Function add(a,(b))"},
      // A header without a name keeps its return type and leaves the name empty.
      {"fn -> Int", "Function () -> Int"},
      {"fn ->", "Function ()"},
      {"fn $x 'y'", "Function x(\"y\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process_line(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(ProcessLine, QuoteAndSigilPasses) {
  const Case cases[] = {
      {"x = 'a'", "x = \"a\""},
      {"x = 'it\\'s'", "x = \"it's\""},
      {"x = 'a\\nb'", "x = \"a\\nb\""},
      {"x = 'say \"hi'", "x = \"say \"hi\""},
      {"x = 'open", "x = \"open"},
      {"x = 'end\\", "x = \"end\\"},
      // Inside double quotes an apostrophe and a "$" are text.
      {"x = \"it's $y\"", "x = \"it's $y\""},
      {"x = \"a\\\"$b\" + $c", "x = \"a\\\"$b\" + c"},
      {"x = $y + $_z + $9", "x = y + _z + 9"},
      {"x = $ + $(", "x = $ + $("},
      {"x = $", "x = $"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process_line(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(LooksLikeCall, Table) {
  struct Call {
    std::string_view line;
    bool expected;
  };
  const Call cases[] = {
      {"greet Bob", true},       {"  on tick  ", true},   {"greet", false},
      {"greet\tBob", false},     {"var x 1", false},      {"let x 1", false},
      {"const x 1", false},      {"return x", false},     {"if x", false},
      {"while x", false},        {"loop x", false},       {"for x", false},
      {"elsewhere x", false},    {"fn x", false},         {"entity x", false},
      {"system x", false},       {"actor x", false},      {"view x", false},
      {"state x", false},        {"x = 1 2", false},      {"\"a\" b", false},
      {"'a' b", false},          {"3 b", false},          {"x == y", true},
  };
  for (const Call& c : cases) {
    EXPECT_EQ(looks_like_call(c.line), c.expected) << "line: " << c.line;
  }
}

TEST(ProcessImplicitCall, ConvertsWords) {
  const Case cases[] = {
      {"greet Bob 3", "greet(\"Bob\", 3)"},
      {"f -3 +4 2.5 1e9 .5 7. inf NaN -Infinity", "f(-3, +4, 2.5, 1e9, .5, 7., inf, NaN, -Infinity)"},
      {"f 99999999999999999999", "f(99999999999999999999)"},
      {"f true false True", "f(true, false, \"True\")"},
      {"f \"s\" $v 'q' a|b x<y !z g(1)", "f(\"s\", $v, 'q', a|b, x<y, !z, g(1))"},
      {"f 1e 1.2.3 e5 infx", "f(\"1e\", \"1.2.3\", \"e5\", \"infx\")"},
      {"f\u00a0 größe", "f(\"größe\")"},
      {"  lonely  ", "  lonely  "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process_implicit_call(c.input), c.expected) << "input: " << c.input;
  }
}

// Any bytes at all convert to some text ending with a line feed.
TEST(Transpile, ArbitraryBytesNeverBreakIt) {
  const std::string_view alphabet[] = {
      " ", "    ", "\t", "\r", "\n", "\r\n", "'", "\"", "\\", "$", "x", "7", "fn ", "if ", "else", "print ",
      "println ", "->", "(", ")", "//", "\xff", "\xc3", "\xe3\x80", "\xe3\x80\x80", "on ", "return", " = "};
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 500; ++round) {
    std::string source;
    std::uint64_t pieces = next() % 60;
    for (std::uint64_t i = 0; i < pieces; ++i) source += alphabet[next() % std::size(alphabet)];
    std::string out = transpile(source);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "input: " << source;
  }
}

TEST(Transpile, InvalidUtf8IsPassedOn) {
  EXPECT_EQ(transpile("x = '\xff\xc3'\n"), "Program Main {\n    x = \"\xff\xc3\";\n}\n");
  // A cut character ends the variable name and starts a text of its own.
  EXPECT_EQ(process_line("print $\xe3\x80"), "{\n        Print();\n        Print(\"\xe3\x80\");\n    }");
}

TEST(Transpile, DeepNestingAndLongLines) {
  constexpr int depth = 3000;
  std::string source;
  for (int i = 0; i < depth; ++i) source += std::string(static_cast<std::size_t>(i), ' ') + "if a\n";
  std::string out = transpile(source);
  // Each block closes at its opener's indentation, innermost first, plus the
  // four spaces of the program wrapper.
  std::string expected_tail;
  for (int i = depth - 1; i >= 0; --i) expected_tail += std::string(static_cast<std::size_t>(i) + 4, ' ') + "}\n";
  expected_tail += "}\n";
  ASSERT_GE(out.size(), expected_tail.size());
  EXPECT_EQ(out.substr(out.size() - expected_tail.size()), expected_tail);

  std::string wide(200000, ' ');
  wide += "x = 1";
  EXPECT_EQ(transpile(wide), "Program Main {\n    " + wide + ";\n}\n");

  std::string words;
  for (int i = 0; i < 100000; ++i) words += "w ";
  std::string call = process_line("f " + words);
  EXPECT_EQ(call.substr(0, 12), "f(\"w\", \"w\", ");
  EXPECT_EQ(call.size(), std::size_t{2 + 100000 * 5 - 2 + 1});
}

}  // namespace
