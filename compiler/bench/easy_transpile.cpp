// The easy-syntax conversion must take time linear in the length of its
// input, whatever the shape of the text: many short lines, deep indentation,
// or one very long line.

#include <benchmark/benchmark.h>

#include <string>

#include "easy/easy.hpp"

namespace {

// Six line shapes repeat by i % 6 (a header, a condition, a nested print, a call, a return and a
// comment), so for example i = 6 starts the header "fn f6" again and any length keeps the same
// mix.
std::string mixed_program(std::int64_t lines) {
  std::string text;
  for (std::int64_t i = 0; i < lines; ++i) {
    switch (i % 6) {
      case 0: text += "fn f" + std::to_string(i) + " a b -> Int\n"; break;
      case 1: text += "    if a > b\n"; break;
      case 2: text += "        println 'big ' $a ' and ' $b\n"; break;
      case 3: text += "    greet Bob 3 'x' $y\n"; break;
      case 4: text += "    return a + b\n"; break;
      default: text += "// note\n"; break;
    }
  }
  return text;
}

// Line i is indented by i spaces, so depth n holds about n²/2 spaces in all, and the time is still
// measured against those bytes.
std::string deep_program(std::int64_t depth) {
  std::string text;
  for (std::int64_t i = 0; i < depth; ++i) text += std::string(static_cast<std::size_t>(i), ' ') + "if a\n";
  return text;
}

// Every word adds the same nine bytes to a single line that ends with one newline.
std::string long_line(std::int64_t words) {
  std::string text = "print";
  for (std::int64_t i = 0; i < words; ++i) text += " $v 'q' +";
  return text + "\n";
}

template <std::string (*make)(std::int64_t)>
void transpile(benchmark::State& state) {
  std::string source = make(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(easy::transpile(source));
  // Complexity is fitted against the source's byte count rather than the range argument, so each
  // shape is judged linear in its real input length.
  state.SetComplexityN(static_cast<std::int64_t>(source.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}

BENCHMARK(transpile<mixed_program>)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);
BENCHMARK(transpile<deep_program>)->RangeMultiplier(2)->Range(1 << 8, 1 << 12)->Complexity(benchmark::oN);
BENCHMARK(transpile<long_line>)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
