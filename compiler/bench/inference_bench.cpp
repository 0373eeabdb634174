// Type checking as the session runs it (the rules, then the look at the whole
// program) on two generated programs whose type variables used to cost far
// more than their length, each at a size n and 2n, so that the times show
// how the cost grows:
// - functions whose unannotated parameters are compared with the function
//   before, each level's parameters standing for a function type of the
//   level before (the resolved forms double with every level);
// - a chain of variables without initialisers, each compared with the next,
//   with the head of the chain compared with one more variable after every
//   link (resolving the head walks the whole chain).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "driver/session.hpp"
#include "parser/grammar.hpp"
#include "typeck/context.hpp"
#include "typeck/infer.hpp"

namespace {

std::string compared_functions(int levels) {
  std::string s = "Program Bench {\n  Function f0(a, b) {\n    Return a == b;\n  }\n";
  for (int i = 1; i < levels; ++i) {
    const std::string before = "f" + std::to_string(i - 1);
    s += "  Function f" + std::to_string(i) + "(a, b) {\n    a == " + before + ";\n    b == " + before +
         ";\n    Return a == b;\n  }\n";
  }
  return s + "}\n";
}

std::string variable_chain(int links) {
  std::string s = "Program Bench {\n  var v0;\n  var w;\n";
  for (int i = 1; i <= links; ++i) {
    const std::string n = std::to_string(i);
    s += "  var v" + n + ";\n  v" + std::to_string(i - 1) + " == v" + n + ";\n  w == v0;\n";
  }
  return s + "}\n";
}

// Both looks of the session's type checking, each on a fresh environment.
void check(benchmark::State& state, const std::string& source) {
  common::Result<parser::grammar::ParsedProgram> parsed = parser::grammar::parse_program(source);
  if (!parsed) {
    state.SkipWithError(parsed.error().c_str());
    return;
  }
  for (auto _ : state) {
    for (bool second : {false, true}) {
      typeck::context::TypeEnv env;
      driver::session::register_builtins(env);
      auto result = second ? typeck::infer::check_program(parsed->arena, parsed->root, env,
                                                          typeck::infer::EntryResult::ExitStatus)
                           : typeck::infer::infer_expr(parsed->arena, parsed->root, env);
      if (!result) {
        state.SkipWithError(result.error().message.c_str());
        return;
      }
      benchmark::DoNotOptimize(env.next_type_var);
    }
  }
  state.counters["lines"] = static_cast<double>(std::count(source.begin(), source.end(), '\n'));
}

void BM_ComparedFunctions(benchmark::State& state) { check(state, compared_functions(static_cast<int>(state.range(0)))); }
void BM_VariableChain(benchmark::State& state) { check(state, variable_chain(static_cast<int>(state.range(0)))); }

BENCHMARK(BM_ComparedFunctions)->Arg(2'000)->Arg(4'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VariableChain)->Arg(10'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
