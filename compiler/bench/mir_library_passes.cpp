// The library's whole-module inliner and its SSA construction, each at a
// size and at twice that size: the times should about double.
//
// Inliner: a module of n functions, each calling the next two (wrapping
// around), all small enough that every call is inlined.
// SSA construction: a graph of n blocks, a chain in which each block
// branches to the next and to a join block, with a Phi in every eighth block
// and in the join, so the walk goes n blocks deep.

#include <benchmark/benchmark.h>

#include <string>

#include "mir/ir.hpp"
#include "mir/opt/inline.hpp"
#include "mir/ssa/ssa.hpp"

namespace {

using namespace mir::ir;
using hir::ir::HirBinOp;

std::string function_name(std::size_t i) { return "f" + std::to_string(i); }

// f{i}(x) { return f{i+1}(x) + f{i+2}(x) }, lowered as the MIR lowering would.
MirModule calling_module(std::size_t count) {
  MirModule module;
  module.name = "main";
  module.functions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    MirFunction& f = module.functions.emplace_back();
    f.name = function_name(i);
    f.params = {MirType::I64{}};
    BasicBlock& entry = f.cfg.blocks.emplace_back();
    entry.instructions = {MirInst::DeclareVar{0, "x", MirType::I64{}},
                          MirInst::Store{0, 1},
                          MirInst::Load{2, 0},
                          MirInst::Call{3, function_name((i + 1) % count), {2}},
                          MirInst::Load{4, 0},
                          MirInst::Call{5, function_name((i + 2) % count), {4}},
                          MirInst::Binary{HirBinOp::Add, 6, 3, 5}};
    entry.terminator = Terminator::Return{6};
  }
  return module;
}

ControlFlowGraph chain_graph(std::size_t count) {
  ControlFlowGraph cfg;
  cfg.blocks.resize(count);
  const BlockIndex join = count - 1;
  for (BlockIndex b = 0; b < count; ++b) {
    BasicBlock& block = cfg.blocks[b];
    block.id = b;
    if (b % 8 == 0 || b == join) block.instructions.push_back(MirInst::Phi{static_cast<MirValue>(b), {}});
    if (b + 2 < count) block.terminator = Terminator::Branch{0, b + 1, join};
    if (b + 2 == count) block.terminator = Terminator::Goto{join};
  }
  cfg.blocks[join].terminator = Terminator::Return{};
  return cfg;
}

// Times `pass` on a fresh copy of `original` per iteration; making the copy
// and releasing it are left out of the time.
template <class Input, class Pass>
void time_on_copies(benchmark::State& state, const Input& original, Pass pass) {
  for (auto _ : state) {
    state.PauseTiming();
    Input input = original;
    state.ResumeTiming();
    pass(input);
    benchmark::ClobberMemory();
    state.PauseTiming();
    input = {};
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
}

void BM_InlineCallingModule(benchmark::State& state) {
  time_on_copies(state, calling_module(static_cast<std::size_t>(state.range(0))),
                 [](MirModule& module) { mir::opt::inline_::optimize_inline(module); });
}
BENCHMARK(BM_InlineCallingModule)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_ConstructSsaChain(benchmark::State& state) {
  time_on_copies(state, chain_graph(static_cast<std::size_t>(state.range(0))),
                 [](ControlFlowGraph& cfg) { mir::ssa::construct_ssa(cfg); });
}
BENCHMARK(BM_ConstructSsaChain)->Arg(1'000'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
