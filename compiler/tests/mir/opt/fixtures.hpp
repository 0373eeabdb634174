/*
 * Builders for hand-made MIR test functions, plus helpers that turn a function back into text.
 * Each builder wraps one instruction or terminator struct in its variant. `block` pairs
 * instructions with a terminator and leaves the id to `function`, which numbers blocks by position
 * and makes block 0 the entry. `terminators` and `instructions` render through `terminator_text`
 * and `inst_text`, so tests can compare plain strings instead of variant contents.
 */
#pragma once

// Small builders for hand-made MIR functions in the optimiser's tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mir/ir.hpp"

namespace mir_opt_test {

using namespace mir::ir;
using hir::ir::HirBinOp;
using hir::ir::HirUnaryOp;

inline Terminator go(BlockIndex target) { return Terminator::Goto{target}; }
inline Terminator branch(MirValue cond, BlockIndex then_block, BlockIndex else_block) {
  return Terminator::Branch{cond, then_block, else_block};
}
// The Return is built without a value, so the block returns nothing; a valued return is written as
// `Terminator::Return{v}`.
inline Terminator ret() { return Terminator::Return{}; }

inline MirInst const_int(MirValue dest, std::int64_t value) { return MirInst::ConstInt{dest, value}; }
inline MirInst const_float(MirValue dest, double value) { return MirInst::ConstFloat{dest, value}; }
inline MirInst const_bool(MirValue dest, bool value) { return MirInst::ConstBool{dest, value}; }
inline MirInst const_str(MirValue dest, const char* value) { return MirInst::ConstString{dest, value}; }
inline MirInst binary(HirBinOp op, MirValue dest, MirValue lhs, MirValue rhs) {
  return MirInst::Binary{op, dest, lhs, rhs};
}
inline MirInst unary(HirUnaryOp op, MirValue dest, MirValue operand) { return MirInst::Unary{op, dest, operand}; }
inline MirInst load(MirValue dest, MirValue var) { return MirInst::Load{dest, var}; }
inline MirInst store(MirValue var, MirValue value) { return MirInst::Store{var, value}; }
// Every declared variable gets the type I64; a test that needs another type has to build the
// DeclareVar itself.
inline MirInst declare(MirValue var, const char* name) { return MirInst::DeclareVar{var, name, MirType::I64{}}; }
inline MirInst phi(MirValue dest, std::vector<std::pair<MirValue, BlockIndex>> incoming) {
  return MirInst::Phi{dest, std::move(incoming)};
}

// The id keeps its default here; `function` numbers the blocks, so a block built this way should
// go through it before a pass reads ids.
inline BasicBlock block(std::vector<MirInst> instructions, Terminator terminator) {
  BasicBlock b;
  b.instructions = std::move(instructions);
  b.terminator = std::move(terminator);
  return b;
}

// A function "f" over the given blocks, each id set to its position, entry 0.
inline MirFunction function(std::vector<BasicBlock> blocks) {
  MirFunction f;
  f.name = "f";
  for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i].id = i;
  f.cfg.blocks = std::move(blocks);
  f.cfg.entry = 0;
  return f;
}

// The terminators of all blocks in list order, as readable text.
inline std::vector<std::string> terminators(const MirFunction& f) {
  std::vector<std::string> out;
  for (const BasicBlock& b : f.cfg.blocks) out.push_back(terminator_text(b.terminator));
  return out;
}

// Only the instructions of the block, in order; the terminator is rendered separately by
// `terminators`.
inline std::vector<std::string> instructions(const BasicBlock& b) {
  std::vector<std::string> out;
  for (const MirInst& inst : b.instructions) out.push_back(inst_text(inst));
  return out;
}

}  // namespace mir_opt_test
