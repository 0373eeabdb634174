// Name resolution and capture analysis of wide scopes, each at a size and at
// twice that size: the times should about double.
//
// Wide block: one function whose body is a block of n variable
// declarations, each followed by a use of the variable and of a parameter.
// Wide module: n module-level names and one function that uses each once.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "hir/scope.hpp"

namespace {

using hir::ir::HirNode;
using hir::ir::HirParam;
using hir::scope::HirModule;

std::string numbered(std::size_t i) { return "name" + std::to_string(i); }

HirModule wide_block(std::size_t count) {
  std::vector<HirNode> statements;
  statements.reserve(3 * count);
  for (std::size_t i = 0; i < count; ++i) {
    statements.emplace_back(HirNode::Let{numbered(i), {}, nullptr, false});
    statements.emplace_back(HirNode::Identifier{numbered(i)});
    statements.emplace_back(HirNode::Identifier{"p"});
  }
  HirModule module;
  hir::ir::HirFunction& f = module.functions.emplace_back();
  f.name = "f";
  f.params = {HirParam{"p", {}}};
  f.body.emplace_back(HirNode::Block{std::move(statements)});
  return module;
}

HirModule wide_module(std::size_t count) {
  HirModule module;
  hir::ir::HirFunction& f = module.functions.emplace_back();
  f.name = "f";
  module.typed_items.reserve(count);
  f.body.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    module.typed_items.push_back(HirParam{numbered(i), {}});
    f.body.emplace_back(HirNode::Identifier{numbered(i)});
  }
  return module;
}

template <class Analysis>
void time_analysis(benchmark::State& state, const HirModule& module, Analysis analysis) {
  for (auto _ : state) benchmark::DoNotOptimize(analysis(module));
  state.SetComplexityN(state.range(0));
}

auto resolve = [](const HirModule& module) { return hir::scope::resolve(module); };
auto capture = [](const HirModule& module) {
  hir::scope::CaptureAnalysis analysis;
  analysis.analyze(module);
  return analysis.functions.size();
};

void BM_ResolveWideBlock(benchmark::State& state) {
  time_analysis(state, wide_block(static_cast<std::size_t>(state.range(0))), resolve);
}
void BM_CaptureWideBlock(benchmark::State& state) {
  time_analysis(state, wide_block(static_cast<std::size_t>(state.range(0))), capture);
}
void BM_ResolveWideModule(benchmark::State& state) {
  time_analysis(state, wide_module(static_cast<std::size_t>(state.range(0))), resolve);
}
void BM_CaptureWideModule(benchmark::State& state) {
  time_analysis(state, wide_module(static_cast<std::size_t>(state.range(0))), capture);
}
BENCHMARK(BM_ResolveWideBlock)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_CaptureWideBlock)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ResolveWideModule)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_CaptureWideModule)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
