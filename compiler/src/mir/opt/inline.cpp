#include "mir/opt/inline.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/short_string.hpp"
#include "mir/opt/graph.hpp"

namespace mir::opt::inline_ {

namespace {

using common::ShortString;
using mir::ir::BasicBlock;
using mir::ir::BlockIndex;
using mir::ir::MirFunction;
using mir::ir::MirInst;
using mir::ir::MirModule;
using mir::ir::MirType;
using mir::ir::MirValue;
using mir::ir::Terminator;

// One entry of the work list: (function index in the module, block index,
// instruction position).
struct CallSite {
  std::size_t function = 0;
  BlockIndex block = 0;
  std::size_t position = 0;
};

// A callee as it was before the pass, with what copying it needs.
struct CalleeBody {
  const MirFunction* function = nullptr;  // points into `bodies` below once taken
  // For every value number of the callee: the parameter position whose
  // incoming argument it stands for, or none.
  std::vector<std::optional<std::size_t>> argument_of;
  // One past the highest value number the callee uses.
  MirValue limit = 0;
};

// A site the pass inlines: where the call is and which body it receives.
struct SelectedSite {
  BlockIndex block = 0;
  std::size_t position = 0;
  std::size_t body = 0;  // index into the list of callee bodies
};

// Calls `retarget` with every block index a terminator jumps to.
template <class Retarget>
void for_each_target(Terminator& end, Retarget&& retarget) {
  if (auto* go = std::get_if<Terminator::Goto>(&end.value)) retarget(go->target);
  if (auto* branch = std::get_if<Terminator::Branch>(&end.value)) {
    retarget(branch->then_block);
    retarget(branch->else_block);
  }
}

std::size_t instruction_count(const MirFunction& function) {
  std::size_t count = 0;
  for (const BasicBlock& block : function.cfg.blocks) count += block.instructions.size();
  return count;
}

// Whether the call can receive a copy of `callee` that keeps its meaning:
// the callee has a body, and its entry opens by initialising each parameter
// from the incoming argument, one argument per parameter.
bool can_copy(const MirFunction& callee, const MirInst::Call& call) {
  if (callee.cfg.entry >= callee.cfg.blocks.size()) return false;
  if (call.args.size() != callee.params.size()) return false;
  return mir::ir::argument_values(callee).size() == callee.params.size();
}

CalleeBody describe_body(MirFunction& callee) {
  CalleeBody body;
  body.function = &callee;
  body.limit = value_limit(callee);
  body.argument_of.resize(body.limit);
  const std::vector<MirValue> arguments = mir::ir::argument_values(callee);
  for (std::size_t i = 0; i < arguments.size(); ++i) body.argument_of[arguments[i]] = i;
  return body;
}

// Builds one caller's new block list: every block split at its selected
// sites, each split followed by the copy of the callee's blocks and then by
// the block that continues after the call.
class FunctionRebuild {
 public:
  FunctionRebuild(MirFunction& function, const std::vector<CalleeBody>& bodies)
      : function_(function), bodies_(bodies), next_value_(value_limit(function)) {}

  // `sites` in ascending (block, position) order.
  void run(const std::vector<SelectedSite>& sites) {
    old_.blocks = std::move(function_.cfg.blocks);
    old_.entry = function_.cfg.entry;
    plan_layout(sites);
    blocks_.reserve(total_blocks_);
    auto site = sites.begin();
    for (BlockIndex b = 0; b < old_.blocks.size(); ++b) {
      std::vector<MirInst>& insts = old_.blocks[b].instructions;
      std::size_t from = 0;
      for (; site != sites.end() && site->block == b; ++site) {
        // The part before the call, the record and the result variable.
        current_.reserve(current_.size() + site->position - from + 4);
        move_caller_instructions(insts, from, site->position);
        inline_call(std::get<MirInst::Call>(insts[site->position].value), bodies_[site->body]);
        from = site->position + 1;
      }
      current_.reserve(current_.size() + insts.size() - from);
      move_caller_instructions(insts, from, insts.size());
      Terminator end = std::move(old_.blocks[b].terminator);
      for_each_target(end, [&](BlockIndex& target) { target = head_[graph::existing(old_, target)]; });
      finish_block(std::move(end));
    }
    function_.cfg.blocks = std::move(blocks_);
    function_.cfg.entry = head_[graph::existing(old_, old_.entry)];
  }

 private:
  // Where each old block's first and last parts will stand.
  void plan_layout(const std::vector<SelectedSite>& sites) {
    head_.resize(old_.blocks.size());
    last_.resize(old_.blocks.size());
    BlockIndex next = 0;
    auto site = sites.begin();
    for (BlockIndex b = 0; b < old_.blocks.size(); ++b) {
      head_[b] = next;
      for (; site != sites.end() && site->block == b; ++site) {
        next += 1 + bodies_[site->body].function->cfg.blocks.size();
      }
      last_[b] = next++;
    }
    total_blocks_ = next;
  }

  MirValue fresh() { return next_value_++; }

  // Moves the caller's instructions [from, to) into the block being built.
  // A Phi entry names the block its edge leaves, which is now the last part
  // of that block.
  void move_caller_instructions(std::vector<MirInst>& insts, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (auto* phi = std::get_if<MirInst::Phi>(&insts[i].value)) {
        for (auto& entry : phi->incoming) entry.second = last_[graph::existing(old_, entry.second)];
      }
      current_.push_back(std::move(insts[i]));
    }
  }

  // Closes the block being built with `end` and starts the next one.
  void finish_block(Terminator end) {
    BasicBlock& block = blocks_.emplace_back();
    block.instructions = std::move(current_);
    block.terminator = std::move(end);
    block.id = blocks_.size() - 1;
    current_ = {};
  }

  void inline_call(MirInst::Call& call, const CalleeBody& body) {
    const MirFunction& callee = *body.function;
    // The call's destination receives the result through a variable, since
    // every return of the copy gives it a value. It starts at 0, what a
    // return without a value gives. The stored integer also keeps a result
    // of the catch-all integer type an integer, as the call converted it.
    std::optional<MirValue> result;
    if (call.dest) {
      result = fresh();
      const MirValue zero = fresh();
      MirType type = std::holds_alternative<MirType::Void>(callee.ret_type.value) ? MirType(MirType::I64{})
                                                                                    : callee.ret_type;
      current_.push_back(MirInst::Inlined{std::nullopt, call.args});
      current_.push_back(MirInst::DeclareVar{*result, callee.name, std::move(type)});
      current_.push_back(MirInst::ConstInt{zero, 0});
      current_.push_back(MirInst::Store{*result, zero});
    } else {
      current_.push_back(MirInst::Inlined{std::nullopt, call.args});
    }
    const BlockIndex copy_base = blocks_.size() + 1;
    const BlockIndex continuation = copy_base + callee.cfg.blocks.size();
    finish_block(Terminator::Goto{copy_base + callee.cfg.entry});

    const MirValue offset = next_value_;
    next_value_ += body.limit;
    auto map_value = [&](MirValue& v) {
      const std::optional<std::size_t>& argument = body.argument_of[v];
      v = argument ? call.args[*argument] : offset + v;
    };
    for (BlockIndex k = 0; k < callee.cfg.blocks.size(); ++k) {
      const BasicBlock& source = callee.cfg.blocks[k];
      // Each block's list is made at its final size at once: a large module
      // makes many small blocks, and growing each step by step would
      // allocate several times per block.
      current_.reserve(source.instructions.size() + 1 + (k == callee.cfg.entry ? 2 * callee.params.size() : 0));
      for (std::size_t i = 0; i < source.instructions.size(); ++i) {
        MirInst& inst = current_.emplace_back(source.instructions[i]);
        for_each_value(inst, map_value);
        if (auto* phi = std::get_if<MirInst::Phi>(&inst.value)) {
          for (auto& entry : phi->incoming) entry.second = copy_base + entry.second;
        }
        if (k == callee.cfg.entry && i < 2 * callee.params.size()) keep_parameter_type(inst);
      }
      Terminator end = source.terminator;
      for_each_value(end, map_value);
      for_each_target(end, [&](BlockIndex& target) { target = copy_base + graph::existing(callee.cfg, target); });
      if (auto* ret = std::get_if<Terminator::Return>(&end.value)) {
        if (result && ret->value) current_.push_back(MirInst::Store{*result, *ret->value});
        end = Terminator::Goto{continuation};
      }
      finish_block(std::move(end));
    }
    if (call.dest) current_.push_back(MirInst::Load{*call.dest, *result});
  }

  // The callee saw each argument converted to its parameter's type. A
  // variable of the catch-all integer type takes the type of what is stored
  // in it unless an integer is stored too, so a parameter variable of that
  // type first receives an integer 0, right after its declaration.
  void keep_parameter_type(const MirInst& inst) {
    const auto* declare = std::get_if<MirInst::DeclareVar>(&inst.value);
    if (declare == nullptr || !std::holds_alternative<MirType::I64>(declare->ty.value)) return;
    const MirValue var = declare->var;
    const MirValue zero = fresh();
    current_.push_back(MirInst::ConstInt{zero, 0});
    current_.push_back(MirInst::Store{var, zero});
  }

  MirFunction& function_;
  const std::vector<CalleeBody>& bodies_;
  MirValue next_value_;
  mir::ir::ControlFlowGraph old_;  // the blocks as they were, taken apart by the rebuild
  std::vector<BlockIndex> head_;  // old block -> its first part
  std::vector<BlockIndex> last_;  // old block -> its last part, which ends with its terminator
  std::size_t total_blocks_ = 0;
  std::vector<BasicBlock> blocks_;
  std::vector<MirInst> current_;
};

}  // namespace

void Inliner::inline_(MirModule& module) const {
  std::vector<MirFunction>& functions = module.functions;

  // 1. The call sites in module order; 2. handled from the last.
  std::vector<CallSite> work;
  for (std::size_t f = 0; f < functions.size(); ++f) {
    const auto& blocks = functions[f].cfg.blocks;
    for (BlockIndex b = 0; b < blocks.size(); ++b) {
      for (std::size_t i = 0; i < blocks[b].instructions.size(); ++i) {
        if (std::holds_alternative<MirInst::Call>(blocks[b].instructions[i].value)) work.push_back({f, b, i});
      }
    }
  }
  std::reverse(work.begin(), work.end());

  // A name means the first function of the module that has it.
  std::unordered_map<ShortString, std::size_t> first_named;
  std::vector<std::size_t> sizes(functions.size());
  for (std::size_t f = 0; f < functions.size(); ++f) {
    first_named.try_emplace(functions[f].name, f);
    sizes[f] = instruction_count(functions[f]);
  }

  // 3. Selection, against the module as it was before the pass. Every body
  // that some site receives is kept as it was, since its own function may
  // change before the copies are made.
  std::vector<MirFunction> originals;
  std::vector<std::optional<std::size_t>> original_of(functions.size());
  std::vector<std::vector<SelectedSite>> selected(functions.size());
  for (const CallSite& site : work) {
    const MirInst& inst = functions[site.function].cfg.blocks[site.block].instructions[site.position];
    const auto* call = std::get_if<MirInst::Call>(&inst.value);
    if (call == nullptr) continue;
    auto callee = first_named.find(call->func);
    if (callee == first_named.end()) continue;
    if (depth >= max_depth) continue;
    if (sizes[callee->second] > max_callee_instructions) continue;
    if (!can_copy(functions[callee->second], *call)) continue;
    std::optional<std::size_t>& original = original_of[callee->second];
    if (!original) {
      original = originals.size();
      originals.push_back(functions[callee->second]);
    }
    selected[site.function].push_back({site.block, site.position, *original});
  }
  std::vector<CalleeBody> bodies;
  bodies.reserve(originals.size());
  for (MirFunction& original : originals) bodies.push_back(describe_body(original));

  // The sites of each function, now in ascending order, inlined in one
  // rebuild of its blocks.
  for (std::size_t f = 0; f < functions.size(); ++f) {
    if (selected[f].empty()) continue;
    std::reverse(selected[f].begin(), selected[f].end());
    FunctionRebuild(functions[f], bodies).run(selected[f]);
  }
}

void optimize_inline(MirModule& module) { Inliner{0}.inline_(module); }

}  // namespace mir::opt::inline_
