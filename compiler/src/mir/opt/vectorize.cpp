#include "mir/opt/vectorize.hpp"

#include <unordered_map>
#include <utility>
#include <variant>

#include "common/fatal.hpp"
#include "mir/opt/graph.hpp"

namespace mir::opt::vectorize {

namespace {

using graph::existing;
using graph::predecessor_lists;
using mir::ir::BasicBlock;
using mir::ir::ControlFlowGraph;
using mir::ir::MirFunction;
using mir::ir::MirInst;
using mir::ir::Terminator;

// The body of the loop closed by latch k back to header t: k, t and every
// block that reaches k without passing through t. No dominance check is made.
std::set<BlockIndex> loop_body(const std::vector<std::vector<BlockIndex>>& preds, BlockIndex latch,
                               BlockIndex header) {
  std::set<BlockIndex> body{latch, header};
  std::vector<BlockIndex> work{latch};
  while (!work.empty()) {
    BlockIndex b = work.back();
    work.pop_back();
    for (BlockIndex p : preds[b]) {
      if (p == header) continue;
      if (body.insert(p).second) work.push_back(p);
    }
  }
  return body;
}

std::vector<VecMemOp> memory_ops(const ControlFlowGraph& cfg, const std::set<BlockIndex>& body) {
  std::vector<VecMemOp> ops;
  for (BlockIndex b : body) {
    const std::vector<MirInst>& insts = cfg.blocks[b].instructions;
    for (std::size_t i = 0; i < insts.size(); ++i) {
      if (const auto* load = std::get_if<MirInst::Load>(&insts[i].value)) {
        ops.push_back(VecMemOp{b, i, load->dest, load->var, true});
      } else if (const auto* store = std::get_if<MirInst::Store>(&insts[i].value)) {
        ops.push_back(VecMemOp{b, i, store->var, store->var, false});
      }
    }
  }
  return ops;
}

// The destination of the first instruction of `block` that is a Phi with
// exactly two incoming entries.
std::optional<MirValue> two_way_phi(const BasicBlock& block) {
  for (const MirInst& inst : block.instructions) {
    const auto* phi = std::get_if<MirInst::Phi>(&inst.value);
    if (phi && phi->incoming.size() == 2) return phi->dest;
  }
  return std::nullopt;
}

// The value of the first ConstInt of `block` whose destination is `value`.
std::optional<std::int64_t> constant_of(const BasicBlock& block, MirValue value) {
  for (const MirInst& inst : block.instructions) {
    const auto* c = std::get_if<MirInst::ConstInt>(&inst.value);
    if (c && c->dest == value) return c->value;
  }
  return std::nullopt;
}

struct Induction {
  MirValue value = 0;
  std::int64_t step = 0;
};

// The first Add of the body, blocks in ascending order, that adds to its own
// destination a ConstInt of the same block: x = x + c or x = c + x.
std::optional<Induction> find_induction(const ControlFlowGraph& cfg, const std::set<BlockIndex>& body) {
  for (BlockIndex b : body) {
    const BasicBlock& block = cfg.blocks[b];
    // The block's integer constants by destination, gathered at the first Add.
    std::optional<std::unordered_map<MirValue, std::int64_t>> constants;
    for (const MirInst& inst : block.instructions) {
      const auto* add = std::get_if<MirInst::Binary>(&inst.value);
      if (!add || add->op != hir::ir::HirBinOp::Add) continue;
      if (add->lhs != add->dest && add->rhs != add->dest) continue;
      if (!constants) {
        constants.emplace();
        for (const MirInst& other : block.instructions) {
          if (const auto* c = std::get_if<MirInst::ConstInt>(&other.value)) constants->try_emplace(c->dest, c->value);
        }
      }
      const MirValue other = add->lhs == add->dest ? add->rhs : add->lhs;
      auto it = constants->find(other);
      if (it != constants->end()) return Induction{add->dest, it->second};
    }
  }
  return std::nullopt;
}

VecLoopInfo analyse_loop(const ControlFlowGraph& cfg, const std::vector<std::vector<BlockIndex>>& preds,
                         BlockIndex latch, BlockIndex header) {
  VecLoopInfo loop;
  loop.header = header;
  loop.latch = latch;
  loop.body = loop_body(preds, latch, header);
  loop.mem_ops = memory_ops(cfg, loop.body);

  std::optional<MirValue> phi = two_way_phi(cfg.blocks[header]);
  loop.has_phi = phi.has_value();
  if (!phi) return loop;

  // Without an Add on itself, the phi is taken as the induction with step 1,
  // and the bound is looked for under value number 0.
  MirValue bound_value = 0;
  loop.induction = *phi;
  loop.step = 1;
  if (std::optional<Induction> found = find_induction(cfg, loop.body)) {
    loop.induction = found->value;
    loop.step = found->step;
    bound_value = found->value;
  }

  std::optional<std::int64_t> bound = constant_of(cfg.blocks[header], bound_value);
  if (!bound) return loop;
  if (loop.step < 1) {
    loop.trip_count = 0;
    return loop;
  }
  const std::int64_t trips = *bound / loop.step;
  loop.trip_count = trips > 0 ? trips : 0;
  return loop;
}

}  // namespace

std::vector<VecLoopInfo> find_vector_loops(const MirFunction& function) {
  const ControlFlowGraph& cfg = function.cfg;
  std::vector<VecLoopInfo> loops;
  // Built at the first backward branch; most functions have none.
  std::optional<std::vector<std::vector<BlockIndex>>> preds;
  for (BlockIndex k = 0; k < cfg.blocks.size(); ++k) {
    const auto* branch = std::get_if<Terminator::Branch>(&cfg.blocks[k].terminator.value);
    if (!branch) continue;
    for (BlockIndex t : {branch->then_block, branch->else_block}) {
      if (t >= k) continue;
      if (!preds) preds = predecessor_lists(cfg);
      VecLoopInfo loop = analyse_loop(cfg, *preds, k, t);
      if (!loop.mem_ops.empty()) loops.push_back(std::move(loop));
    }
  }
  return loops;
}

void vectorize(MirFunction& function) {
  for (const VecLoopInfo& loop : find_vector_loops(function)) {
    MirInst::VectorHint hint;
    hint.width = hint_width;
    hint.mem_op_count = static_cast<std::uint32_t>(loop.mem_ops.size());
    hint.trip_count = static_cast<std::uint64_t>(loop.trip_count.value_or(0));
    std::vector<MirInst>& insts = function.cfg.blocks[loop.header].instructions;
    insts.insert(insts.begin(), MirInst{hint});
  }
}

bool has_vector_hints(const MirFunction& function) {
  for (const mir::ir::BasicBlock& block : function.cfg.blocks) {
    for (const MirInst& inst : block.instructions) {
      if (std::holds_alternative<MirInst::VectorHint>(inst.value)) return true;
    }
  }
  return false;
}

}  // namespace mir::opt::vectorize
