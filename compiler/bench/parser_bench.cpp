// Parser throughput on generated programs of at least 10 MB: a valid one,
// one that fails at its last line inside nested blocks, and a series of
// nesting depths around a failing line, whose times should grow linearly.

#include <benchmark/benchmark.h>

#include <string>

#include "parser/grammar.hpp"
#include "parser_programs.hpp"

namespace {

constexpr std::size_t ten_mb = 10u << 20;

// The statements of a valid program inside `depth` nested blocks, ending with
// a line the grammar does not accept (it has no assignment).
std::string failing_program(std::size_t min_bytes, int depth) {
  std::string s = "Program Bench {\n";
  for (int d = 0; d < depth; ++d) s += "if (ready) {\n";
  for (int i = 0; s.size() < min_bytes; ++i) s += bench::parser_function_text(i);
  s += "x = 1;\n";
  for (int d = 0; d < depth; ++d) s += "}\n";
  s += "}\n";
  return s;
}

void run(benchmark::State& state, const std::string& text, bool expect_ok) {
  for (auto _ : state) {
    auto r = parser::grammar::parse_program(text);
    if (r.ok() != expect_ok) state.SkipWithError("unexpected parse outcome");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ValidProgram(benchmark::State& state) {
  static const std::string text = bench::valid_program(ten_mb);
  run(state, text, true);
}
BENCHMARK(BM_ValidProgram)->Unit(benchmark::kMillisecond);

void BM_FailsAtLastLineInNestedBlocks(benchmark::State& state) {
  static const std::string text = failing_program(ten_mb, 10);
  run(state, text, false);
}
BENCHMARK(BM_FailsAtLastLineInNestedBlocks)->Unit(benchmark::kMillisecond);

// The same amount of text at growing depths: time should grow with the
// depth at most linearly, never doubling per level.
void BM_FailingDepthSeries(benchmark::State& state) {
  const std::string text = failing_program(1u << 20, static_cast<int>(state.range(0)));
  run(state, text, false);
}
BENCHMARK(BM_FailingDepthSeries)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
