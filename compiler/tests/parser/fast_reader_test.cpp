// The fast reader against the rules: over the example programs, programs
// shaped like the benchmark's, every statement form with its odd cases, and
// many random mutations of all of them, `parse_program` must give exactly
// what the rules alone give: the same arena node for node and the same root,
// or the same failure message. Where the fast reader gives a result itself,
// that result must be the rules' one.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/parser_programs.hpp"
#include "parse_helpers.hpp"
#include "parser/fast_reader.hpp"

namespace parser {
namespace {

using testing_support::dump;

std::string outcome(const common::Result<grammar::ParsedProgram>& r) {
  if (!r.ok()) return "error " + r.error();
  return dump(r->arena) + "root " + std::to_string(r->root);
}

// The fast reader's own result, or nothing when it leaves the text to the rules.
std::optional<std::string> fast_outcome(std::string_view text) {
  ast::AstArena arena;
  fast_reader::Trail trail;
  std::optional<ast::NodeId> root = fast_reader::read_program(text, arena, trail);
  if (!root) return std::nullopt;
  return dump(arena) + "root " + std::to_string(*root);
}

// A statement list read by the rules, with or without the fast reader for
// single statements: the whole arena, where the list stopped, and each
// statement's id.
std::string statements_outcome(std::string_view text, bool use_fast_reader) {
  ast::AstArena arena;
  grammar::ParseContext ctx(arena);
  ctx.use_fast_reader = use_fast_reader;
  auto r = grammar::many_stmt(ctx, error::Input(text));
  if (ctx.too_deep) return "too deep";
  std::string out = dump(arena) + "rest " + std::to_string(r.rest.pos) + "\nids";
  for (ast::NodeId id : r.value) out += " " + std::to_string(id);
  return out;
}

// Compares the readings of one text; gives whether the fast reader read it
// as a whole program.
bool agrees(const std::string& text) {
  const std::string by_rules = outcome(grammar::parse_program_by_rules(text));
  EXPECT_EQ(outcome(grammar::parse_program(text)), by_rules) << text;
  // The statements inside, where the fast reader takes single statements
  // among the rules' own readings and remembered results.
  if (const std::size_t open = text.find('{'); open != std::string::npos) {
    const std::string body = text.substr(open + 1);
    EXPECT_EQ(statements_outcome(body, true), statements_outcome(body, false)) << body;
  }
  std::optional<std::string> fast = fast_outcome(text);
  if (fast) {
    EXPECT_EQ(*fast, by_rules) << text;
  }
  return fast.has_value();
}

// Valid programs the fast reader is meant to read by itself.
std::vector<std::string> valid_seeds() {
  std::vector<std::string> seeds;
  std::string bench_program = "Program Bench {\n";
  for (int i = 0; i < 3; ++i) bench_program += bench::parser_function_text(i);
  seeds.push_back(bench_program + "}\n");
  // Shaped like the compilation session's benchmark.
  seeds.push_back(
      "Program Bench {\n"
      "  Function f0(a: Int) -> Int {\n    var b = a * 3;\n    var c = b + 0;\n"
      "    if (c > 100) { Return c - 100; }\n    Loop(i from 1 to 3) { var d = c * i; }\n    Return c;\n  }\n"
      "  Function main() {\n    var r = f0(1);\n    PrintLine(r);\n  }\n}\n");
  seeds.push_back(
      "Program All {\n"
      "  var a; let b: _ = -1; const c: Text = \"x\\n\";\n"
      "  async differentiable Function f(x: Float, y, _z: _) -> Float { Return x * y; }\n"
      "  async Function g() { Return ; }\n"
      "  differentiable Function h(a) -> _ { }\n"
      "  Entity Player { var hp = 100; Function hit() { hp; } }\n"
      "  System Move(Player) { p.x; p.pos.y(1)[2]; }\n"
      "  Actor Bot { On (tick) { step(); }; On (stop) { }; }\n"
      "  Actor Empty { }\n"
      "  View { State <Int> count = 0; State <_> s; View { } }\n"
      "  if (a == b || c != d && e <= f) { } else { g(true , false ); }\n"
      "  if (!ok) { x; } while (-n > 0) { n % 2; }\n"
      "  Loop(i from a.b to f(n)) { { } }\n"
      "  Loop i from 0 to 3) { }\n"
      "  (a + b) * c; a / (b - c); -(-x); !!y; \"s\"; 007; 1.5e+3; 2.0E-2; 3.25;\n"
      "  obj.method(1, 2, 3).field[0](x)(y); f (x) [1];\n"
      "  print(x) print(y)\n"
      "  /* nested /* comment */ here */ // and a line comment\n"
      "  is_ok; iffy; variable; lettuce; constant; Returns; Loops; Entityx; Systemic; Stated; Actors; Views;\n"
      "  done; async_thing; Functional; whileLoop;\n"
      "  Return x; if(ok) { } if (ok) { } else\n{ }\n"
      "}\n");
  return seeds;
}

// Texts with the grammar's odd cases, read by the fast reader or left to
// the rules; either way the outcome must be the rules'.
std::vector<std::string> odd_seeds() {
  const char* const statements[] = {
      "x = 5;", "Return;", "Return(x);", "Return (x);", "if(ok) { }", "var x: = 1;", "Loop (i from 0 to n) { }",
      "differentiable async Function f() { }", "State<Int> hp = 100;", "var x = 1 + 2 }", "print(x)  ",
      "Function f(a, ) { }", "Actor A { On (tick) { } }", "Actor A { On(tick) { }; }", "View{ }",
      "if (a) { } else{ }", "if (ok) { } else if (done) { }", "f(true)", "f(true )", "f(1,)", "a.f(", "1.x",
      "1.5.x", "obj . f", "a + b + c", "a == b == c", "a || )", "a + )", "- 5", "!!x", "\"unterminated",
      "9223372036854775808;", "9223372036854775807;", "1.", "1.5e", "x.5", "f(x)[0].y", "a[1", "(a", "a)",
      "{ { } ", "} }", "var x", "let = 3;", "State <Int> ;", "System S(q) x", "Entity { }", "while (a) b;",
      "Loop(i from 0 to 9) x;", "async f;", "Function;", "Return - ;", "x.y(1, 2,);", "x != ;", "a -> b;",
      "_ = 1;", "_x;", "__;", "a b c", "é;", "x; \x01", "/* open", "// end",
      // Statements the fast reader reads inside a statement it gave up on,
      // which the rules then read again from memory.
      "if (a) { Function f() { x; } } else{ }", "if (a) { Entity E { if (b) { y; } } } else{ } z;",
      "Entity E { Return(x); while (a) { b; } View { c; } }", "while (a) { if (b) { } } else { }",
  };
  std::vector<std::string> seeds;
  std::string all = "Program P {\n";
  for (const char* s : statements) {
    seeds.push_back(std::string("Program P { ") + s + " }");
    all += std::string("  ") + s + "\n";
  }
  seeds.push_back(all + "}");
  // The benchmark's failing shape, and text before and after the program.
  seeds.push_back("Program P {\nif (ready) {\nif (ready) {\n" + bench::parser_function_text(0) + "x = 1;\n}\n}\n}\n");
  seeds.push_back("  \n\tProgram P { x; } trailing text");
  seeds.push_back("// c\nProgram P { }");
  seeds.push_back("Program{}");
  seeds.push_back("");
  return seeds;
}

std::vector<std::string> example_programs() {
  std::vector<std::string> out;
  const std::filesystem::path root = std::filesystem::path(ZK_SOURCE_DIR) / "examples";
  if (!std::filesystem::exists(root)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".zk") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    out.push_back(text.str());
  }
  return out;
}

TEST(FastReader, ReadsValidProgramsExactlyAsTheRules) {
  std::vector<std::string> seeds = valid_seeds();
  for (std::string& example : example_programs()) seeds.push_back(std::move(example));
  for (const std::string& text : seeds) {
    ASSERT_TRUE(grammar::parse_program_by_rules(text).ok()) << text;
    EXPECT_TRUE(agrees(text)) << "the fast reader left a plain valid program to the rules:\n" << text;
  }
}

TEST(FastReader, OddCasesGiveTheRulesOutcome) {
  for (const std::string& text : odd_seeds()) agrees(text);
}

// Splits a text into tokens: runs of identifier characters, of whitespace,
// and single other characters.
std::vector<std::string> tokens(std::string_view text) {
  auto kind = [](char c) {
    if (error::is_letter(c) || error::is_digit(c) || c == '_') return 0;
    if (error::is_space(c)) return 1;
    return 2;
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i + 1;
    if (kind(text[i]) != 2) {
      while (j < text.size() && kind(text[j]) == kind(text[i])) ++j;
    }
    out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// One random change: a character or a token deleted, duplicated, swapped
// with its neighbour, or a word of the grammar put in.
std::string mutate(const std::string& text, std::mt19937& rng) {
  static const char* const words[] = {"else", "Return", "if", "(", ")", "{", "}", ";", ",", ".", "true", "false",
                                      "-", "!", "=", "==", "<", "&&", "||", "/*", "*/", "//", "\"", "[", "]",
                                      " ", "\n", "On", "State", "<", ">", ":", "->", "1.5", "99999999999999999999"};
  if (text.empty()) return words[rng() % std::size(words)];
  std::string out = text;
  const std::size_t at = rng() % out.size();
  switch (rng() % 7) {
    case 0: out.erase(at, 1); return out;
    case 1: out.insert(at, 1, out[at]); return out;
    case 2:
      if (at + 1 < out.size()) std::swap(out[at], out[at + 1]);
      return out;
    default: break;
  }
  std::vector<std::string> toks = tokens(text);
  const std::size_t t = rng() % toks.size();
  switch (rng() % 4) {
    case 0: toks.erase(toks.begin() + static_cast<std::ptrdiff_t>(t)); break;
    case 1: toks.insert(toks.begin() + static_cast<std::ptrdiff_t>(t), toks[t]); break;
    case 2:
      if (t + 1 < toks.size()) std::swap(toks[t], toks[t + 1]);
      break;
    default: toks.insert(toks.begin() + static_cast<std::ptrdiff_t>(t), words[rng() % std::size(words)]); break;
  }
  out.clear();
  for (const std::string& tok : toks) out += tok;
  return out;
}

TEST(FastReader, MutatedProgramsGiveTheRulesOutcome) {
  std::vector<std::string> seeds = valid_seeds();
  for (std::string& s : odd_seeds()) seeds.push_back(std::move(s));
  for (std::string& example : example_programs()) seeds.push_back(std::move(example));
  std::mt19937 rng(314159);
  for (const std::string& seed : seeds) {
    for (int i = 0; i < 150; ++i) {
      // Up to three changes on top of each other.
      std::string text = seed;
      const int changes = 1 + static_cast<int>(rng() % 3);
      for (int c = 0; c < changes; ++c) text = mutate(text, rng);
      agrees(text);
      if (::testing::Test::HasFailure()) return;  // one clear report, not hundreds
    }
  }
}

// Nesting deep enough for the rules' limit is left to the rules.
TEST(FastReader, DeepNestingIsLeftToTheRules) {
  for (int depth : {100, 300}) {
    std::string text = "Program P { ";
    for (int i = 0; i < depth; ++i) text += "if (a) { ";
    text += "x; ";
    for (int i = 0; i < depth; ++i) text += "} ";
    text += "}";
    EXPECT_EQ(agrees(text), depth == 100) << depth;
  }
}

}  // namespace
}  // namespace parser
