// The C text's value naming and declaration order, checked against the
// plain rules they follow: a value's name depends only on where the walk
// first meets it, never on its MIR number, and temporaries are declared in
// byte order of their names.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/c_backend.hpp"
#include "codegen/cmir.hpp"
#include "support/lower_source.hpp"

namespace {

using codegen::CMirInst;
using codegen::CMirType;
using mir::ir::MirInst;
using mir::ir::MirModule;
using mir::ir::MirValue;
using mir::ir::Terminator;

MirModule lower_program(const std::string& source) {
  return test_support::lower_source(source, driver::target::Target::Native);
}

// Every value and variable number of the module passed through `map`.
template <class Map>
void renumber(MirModule& module, Map map) {
  auto opt = [&](std::optional<MirValue>& v) {
    if (v) v = map(*v);
  };
  for (auto& function : module.functions) {
    for (auto& block : function.cfg.blocks) {
      for (auto& inst : block.instructions) {
        std::visit(
            [&](auto& i) {
              using I = std::decay_t<decltype(i)>;
              if constexpr (std::is_same_v<I, MirInst::DeclareVar>) {
                i.var = map(i.var);
              } else if constexpr (std::is_same_v<I, MirInst::Load>) {
                i.dest = map(i.dest);
                i.var = map(i.var);
              } else if constexpr (std::is_same_v<I, MirInst::Store>) {
                i.var = map(i.var);
                i.value = map(i.value);
              } else if constexpr (std::is_same_v<I, MirInst::Binary>) {
                i.dest = map(i.dest);
                i.lhs = map(i.lhs);
                i.rhs = map(i.rhs);
              } else if constexpr (std::is_same_v<I, MirInst::Unary>) {
                i.dest = map(i.dest);
                i.operand = map(i.operand);
              } else if constexpr (std::is_same_v<I, MirInst::Call> || std::is_same_v<I, MirInst::Inlined>) {
                opt(i.dest);
                for (auto& a : i.args) a = map(a);
              } else if constexpr (std::is_same_v<I, MirInst::Phi>) {
                i.dest = map(i.dest);
                for (auto& entry : i.incoming) entry.first = map(entry.first);
              } else if constexpr (std::is_same_v<I, MirInst::Print>) {
                i.arg = map(i.arg);
                opt(i.dest);
              } else if constexpr (std::is_same_v<I, MirInst::VectorHint>) {
              } else {
                i.dest = map(i.dest);
              }
            },
            inst.value);
      }
      std::visit(
          [&](auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, Terminator::Branch>) t.cond = map(t.cond);
            if constexpr (std::is_same_v<T, Terminator::Return>) opt(t.value);
          },
          block.terminator.value);
    }
  }
}

std::string c_text_of(const MirModule& module) { return codegen::c_backend::c_text(codegen::convert_to_cmir(module)); }

const char* const programs[] = {
    "Program P {\n"
    "  Function add(a: Int, b: Int) -> Int { Return a + b; }\n"
    "  Function twice(x: Float) -> Float { Return x * 2.0; }\n"
    "  Function main() { var a = 40; var b = 2; PrintLine(add(a, b)); PrintLine(twice(1.25));\n"
    "    var s = \"four\"; PrintLine(StringLen(s)); PrintLine(true ); Print(\"x\"); PrintLine(\"\"); }\n"
    "}",
    "Program P { Function main() {\n"
    "  var a = \"ab\"; var b = \"a\" + \"b\";\n"
    "  if (a == b) { PrintLine(\"same\"); } else { PrintLine(\"differ\"); }\n"
    "  var x = 7.5 % 2.0; PrintLine(x); var u = StringToUpper(a); PrintLine(u);\n"
    "  Loop(i from 1 to 4) { var d = i * 2; if (d > 4) { PrintLine(d); } }\n"
    "} }",
    "Program P {\n"
    "  Function f(n: Int) -> Int {\n"
    "    var c = n * 3; if (c > 100) { Return c - 100; }\n"
    "    Loop(i from 1 to 3) { var d = c * i; PrintLine(d); }\n"
    "    Return c;\n"
    "  }\n"
    "  Function g(s: String, k: Int) -> String { Return s + IntToStr(k); }\n"
    "  Function main() -> Int { PrintLine(g(\"n=\", f(10))); Return 0; }\n"
    "}",
};

// Names come from the walk, so moving value numbers far past what a
// function's counter hands out (where the tables keep them apart from the
// dense ones) changes nothing in the text.
TEST(CText, HugeValueNumbersGiveTheSameText) {
  struct Case {
    const char* what;
    MirValue (*map)(MirValue);
  };
  const Case cases[] = {
      {"every value far away", [](MirValue v) -> MirValue { return v + 3'000'000'000u; }},
      {"every third value far away", [](MirValue v) -> MirValue { return v % 3 == 0 ? v + 3'000'000'000u : v; }},
      {"numbers reversed from the top", [](MirValue v) -> MirValue { return 4'000'000'000u - v; }},
  };
  for (const char* source : programs) {
    MirModule module = lower_program(source);
    ASSERT_FALSE(module.functions.empty());
    const std::string expected = c_text_of(module);
    for (const auto& c : cases) {
      MirModule moved = module;
      renumber(moved, c.map);
      EXPECT_EQ(c_text_of(moved), expected) << c.what << "\n" << source;
    }
  }
}

// The declaration lines of the only function of a C text, in order.
std::vector<std::string> declarations(const std::string& text) {
  std::size_t start = text.find("int64_t zk_t() {\n");
  EXPECT_NE(start, std::string::npos);
  std::istringstream in(text.substr(start));
  std::vector<std::string> lines;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && line.rfind("    ", 0) == 0 && line.find(" __attribute__((unused)) = ") != std::string::npos)
    lines.push_back(line);
  return lines;
}

// Names sharing their first eight bytes, names of up to eight bytes that are
// prefixes of others, and names with bytes above 0x7f all land in plain
// byte order; a declared name is not declared again as a temporary, and a
// typed temporary keeps its type wherever it falls.
TEST(CText, TemporariesAreDeclaredInByteOrder) {
  const std::vector<std::string> names = {
      "_v2",        "_v10",        "_v1",         "_v12345678", "_v1234567",  "_v123456789", "_v12345679",
      "_v1234567a", "_v12345677",  "x",           "_v",         "_w",         "_v\xc3\xa9",  "_v12345678b",
      "_v12345678a", "abcdefgh",   "abcdefg",     "abcdefghi",  "_v0",        "_v00",        "_v12345678"};
  codegen::CMirFunction f;
  f.ret_type = CMirType::I64;
  f.name = "zk_t";
  f.source_name = "t";
  codegen::CBasicBlock block;
  block.label = "bb0";
  block.insts.push_back(CMirInst::Declare{CMirType::F64, "_v123456789"});
  for (const auto& n : names) block.insts.push_back(CMirInst::Binary{"=", common::ShortString(n), "1LL", "0"});
  block.terminator = codegen::CTerminator::Return{};
  f.blocks.push_back(block);
  f.temp_types[common::ShortString("_v12345679")] = CMirType::Bool;
  f.temp_types[common::ShortString("abcdefg")] = CMirType::text();
  codegen::CMirModule module;
  module.functions.push_back(f);

  std::vector<std::string> expected = {"    double _v123456789 __attribute__((unused)) = 0.0;"};
  for (const auto& n : std::set<std::string>(names.begin(), names.end())) {
    if (n == "_v123456789") continue;
    std::string type = n == "_v12345679" ? "bool" : n == "abcdefg" ? "int8_t*" : "int64_t";
    std::string zero = n == "abcdefg" ? "(int8_t*)\"\"" : "0";
    expected.push_back("    " + type + " " + n + " __attribute__((unused)) = " + zero + ";");
  }
  EXPECT_EQ(declarations(codegen::c_backend::c_text(module)), expected);
}

// The naming steps may be called on their own: names stay fixed per
// (function, value) whichever function is being converted in between.
TEST(CText, NamesStayFixedAcrossFunctions) {
  codegen::NamingContext ctx;
  ctx.function = 0;
  EXPECT_EQ(codegen::cmir_value_name(ctx, {0, 5}), "_v0");
  EXPECT_EQ(codegen::cmir_value_name(ctx, {0, 7}), "_v1");
  ctx.function = 1;
  EXPECT_EQ(codegen::cmir_value_name(ctx, {1, 5}), "_v2");
  EXPECT_EQ(codegen::cmir_value_name(ctx, {0, 5}), "_v0");
  EXPECT_EQ(codegen::cmir_value_name(ctx, {1, 4'000'000'000u}), "_v3");
  ctx.function = 0;
  EXPECT_EQ(codegen::cmir_value_name(ctx, {0, 7}), "_v1");
  EXPECT_EQ(codegen::cmir_value_name(ctx, {1, 5}), "_v2");
  EXPECT_EQ(codegen::cmir_value_name(ctx, {1, 4'000'000'000u}), "_v3");
  EXPECT_EQ(codegen::cmir_value_name(ctx, {0, 6}), "_v4");
}

}  // namespace
