// Optimises a generated function of 100,000 blocks with the whole MIR pass
// pipeline. The function repeats the shapes the lowering makes (an if/else
// on a foldable comparison, a while loop over a variable) plus a loop closed
// by a branch back to its header, which receives a vectorisation hint.

#include <benchmark/benchmark.h>

#include <memory>

#include "mir/ir.hpp"
#include "mir/opt/opt.hpp"

namespace {

using namespace mir::ir;
using hir::ir::HirBinOp;

MirFunction generated_function(std::size_t block_count) {
  MirFunction f;
  f.name = "bench";
  auto& blocks = f.cfg.blocks;
  MirValue next = 0;
  auto add_block = [&]() {
    blocks.emplace_back();
    blocks.back().id = blocks.size() - 1;
    return blocks.size() - 1;
  };
  const MirValue var = next++;
  BlockIndex current = add_block();
  blocks[current].instructions.push_back(MirInst::DeclareVar{var, "x", MirType::I64{}});

  while (blocks.size() + 10 < block_count) {
    // if (3 < 4) { x = 1 } else { x = 2 }
    const MirValue a = next++, b = next++, c = next++;
    auto& head = blocks[current].instructions;
    head.push_back(MirInst::ConstInt{a, 3});
    head.push_back(MirInst::ConstInt{b, 4});
    head.push_back(MirInst::Binary{HirBinOp::Lt, c, a, b});
    const BlockIndex then_block = add_block(), else_block = add_block(), merge = add_block();
    blocks[current].terminator = Terminator::Branch{c, then_block, else_block};
    for (BlockIndex arm : {then_block, else_block}) {
      const MirValue k = next++;
      blocks[arm].instructions.push_back(MirInst::ConstInt{k, 1});
      blocks[arm].instructions.push_back(MirInst::Store{var, k});
      blocks[arm].terminator = Terminator::Goto{merge};
    }
    // while (x < 10) { x = x + 1 }
    const BlockIndex header = add_block(), body = add_block(), exit = add_block();
    blocks[merge].terminator = Terminator::Goto{header};
    const MirValue l = next++, ten = next++, cond = next++;
    blocks[header].instructions = {MirInst::Load{l, var}, MirInst::ConstInt{ten, 10},
                                   MirInst::Binary{HirBinOp::Lt, cond, l, ten}};
    blocks[header].terminator = Terminator::Branch{cond, body, exit};
    const MirValue l2 = next++, one = next++, sum = next++;
    blocks[body].instructions = {MirInst::Load{l2, var}, MirInst::ConstInt{one, 1},
                                 MirInst::Binary{HirBinOp::Add, sum, l2, one}, MirInst::Store{var, sum}};
    blocks[body].terminator = Terminator::Goto{header};
    // A loop whose latch branches back to its header.
    const BlockIndex loop_header = add_block(), latch = add_block(), after = add_block();
    blocks[exit].terminator = Terminator::Goto{loop_header};
    const MirValue l3 = next++;
    blocks[loop_header].instructions = {MirInst::Load{l3, var}};
    blocks[loop_header].terminator = Terminator::Goto{latch};
    const MirValue l4 = next++, lim = next++, again = next++;
    blocks[latch].instructions = {MirInst::Load{l4, var}, MirInst::ConstInt{lim, 20},
                                  MirInst::Binary{HirBinOp::Lt, again, l4, lim}, MirInst::Store{var, l4}};
    blocks[latch].terminator = Terminator::Branch{again, loop_header, after};
    current = after;
  }
  blocks[current].terminator = Terminator::Return{};
  return f;
}

void BM_OptimizeFunction(benchmark::State& state) {
  const MirFunction original = generated_function(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Copying and releasing the function are not part of the measurement.
    state.PauseTiming();
    auto f = std::make_unique<MirFunction>(original);
    state.ResumeTiming();
    mir::opt::optimize_function(*f);
    benchmark::DoNotOptimize(f->cfg.blocks.data());
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
  }
  state.counters["blocks"] = static_cast<double>(original.cfg.blocks.size());
}

BENCHMARK(BM_OptimizeFunction)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
