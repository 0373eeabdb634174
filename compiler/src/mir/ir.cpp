/*
 * Gives the MIR types, control-flow graph and functions their shared helpers: copying, comparing
 * and destroying nested Ptr and Array types, block successors and predecessors, value numbering
 * and argument lookup, and two text forms. Nested types are handled as chains walked in loops
 * (clone, operator==, release_chain, debug_write, type_text), so a deeply nested type costs no
 * recursion depth; child_of and is_composite step along a chain, and copy_leaf rebuilds its end.
 * argument_values relies on the entry block opening with one (declaration, store) pair per
 * parameter. debug_write produces the structured record form through common::Record and
 * common::Tuple, while inst_text, terminator_text, dump_function and dump_module produce the
 * readable listing.
 */
#include "mir/ir.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/debug_text.hpp"
#include "common/fatal.hpp"
#include "common/overloaded.hpp"

namespace mir::ir {
namespace {

using common::Overloaded;

// The nested type of a Ptr or Array, or null for the other variants (and for
// a moved-from Ptr or Array).
const MirType* child_of(const MirType& type) {
  if (const auto* ptr = std::get_if<MirType::Ptr>(&type.value)) return ptr->pointee.get();
  if (const auto* array = std::get_if<MirType::Array>(&type.value)) return array->element.get();
  return nullptr;
}

// True only for Ptr and Array, the two variants that own a nested type; every chain walk below
// stops at the first type for which this is false.
bool is_composite(const MirType& type) {
  return std::holds_alternative<MirType::Ptr>(type.value) || std::holds_alternative<MirType::Array>(type.value);
}

// Moves the nested type out of a Ptr or Array, leaving it without one.
std::unique_ptr<MirType> take_child(MirType& type) {
  if (auto* ptr = std::get_if<MirType::Ptr>(&type.value)) return std::move(ptr->pointee);
  if (auto* array = std::get_if<MirType::Array>(&type.value)) return std::move(array->element);
  return nullptr;
}

// Destroys a chain of nested types one link at a time, so a deep type never
// recurses through the destructors.
void release_chain(std::unique_ptr<MirType> node) {
  // Each link's child is moved out before the link is freed, so the link's own destructor finds
  // its child already null and releases nothing further; for Ptr(Ptr(F64)) the loop frees three
  // nodes one after another at constant stack depth.
  while (node) {
    std::unique_ptr<MirType> next = take_child(*node);
    node = std::move(next);
  }
}

MirType copy_leaf(const MirType& type) {
  // Switches on the variant's position: 0 is I64, 1 F64, 2 Bool, 3 Str and 6 Void, while 4 and 5
  // are Ptr and Array, which own a nested type and must go through clone, so reaching them is
  // fatal.
  switch (type.value.index()) {
    case 0: return MirType::I64{};
    case 1: return MirType::F64{};
    case 2: return MirType::Bool{};
    case 3: return MirType::Str{};
    case 6: return MirType::Void{};
    default: common::fatal("internal error: copy_leaf given a composite MIR type");
  }
}

// Indexed by the numeric value of HirBinOp, so the order here has to follow the enum's order; an
// operator at position 12 prints as mod.
constexpr std::array<std::string_view, 13> binary_op_texts{"add", "sub", "mul", "div", "eq", "neq", "lt",
                                                           "gt",  "le",  "ge",  "and", "or", "mod"};

std::string_view op_text(HirBinOp op) {
  auto index = static_cast<std::size_t>(op);
  // A value outside the table stops the compiler instead of reading past the array.
  if (index >= binary_op_texts.size()) common::fatal("internal error: binary operator out of range");
  return binary_op_texts[index];
}

// Every operator other than Neg prints as not.
std::string_view op_text(HirUnaryOp op) { return op == HirUnaryOp::Neg ? "neg" : "not"; }

std::string block_text(BlockIndex block) { return "bb" + std::to_string(block); }

// Joins with a comma and a space, giving "v1, v2" for {1, 2} and an empty string for no values.
std::string values_text(const std::vector<MirValue>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += value_text(values[i]);
  }
  return out;
}

// "vN = " when the instruction has a destination.
std::string dest_prefix(const std::optional<MirValue>& dest) {
  return dest ? value_text(*dest) + " = " : std::string();
}

}  // namespace

std::string value_text(MirValue value) { return "v" + std::to_string(value); }

// --- MirType -----------------------------------------------------------------

MirType::Ptr::Ptr(MirType pointee_type) : pointee(std::make_unique<MirType>(std::move(pointee_type))) {}
// The copy clones the whole nested chain through clone, so the two Ptr values share no node; a
// moved-from source gives a copy without a pointee.
MirType::Ptr::Ptr(const Ptr& other)
    : pointee(other.pointee ? std::make_unique<MirType>(clone(*other.pointee)) : nullptr) {}
MirType::Ptr& MirType::Ptr::operator=(const Ptr& other) {
  if (this != &other) *this = Ptr(other);
  return *this;
}
// Hands the pointee to release_chain, which frees a chain of any depth in a loop rather than
// through nested destructors.
MirType::Ptr::~Ptr() { release_chain(std::move(pointee)); }

MirType::Array::Array(std::size_t count, MirType element_type)
    : size(count), element(std::make_unique<MirType>(std::move(element_type))) {}
MirType::Array::Array(const Array& other)
    : size(other.size), element(other.element ? std::make_unique<MirType>(clone(*other.element)) : nullptr) {}
MirType::Array& MirType::Array::operator=(const Array& other) {
  if (this != &other) *this = Array(other);
  return *this;
}
MirType::Array::~Array() { release_chain(std::move(element)); }

// Copying a MirType always goes through clone, so deep Ptr and Array chains are copied without
// recursion.
MirType::MirType(const MirType& other) : MirType(clone(other)) {}
MirType::MirType(MirType&&) noexcept = default;
MirType& MirType::operator=(MirType&&) noexcept = default;
MirType::~MirType() = default;
MirType& MirType::operator=(const MirType& other) {
  if (this != &other) *this = clone(other);
  return *this;
}

MirType MirType::ptr(MirType pointee) { return Ptr(std::move(pointee)); }
MirType MirType::array(std::size_t size, MirType element) { return Array(size, std::move(element)); }

// Copies the chain of Ptr and Array links from the innermost outwards, so the
// copy never recurses.
MirType clone(const MirType& type) {
  // links collects the composite links from the outside in; cursor ends at the leaf, or at null
  // when a link was moved from.
  std::vector<const MirType*> links;
  const MirType* cursor = &type;
  while (cursor != nullptr && is_composite(*cursor)) {
    links.push_back(cursor);
    cursor = child_of(*cursor);
  }
  if (links.empty()) return copy_leaf(type);
  std::unique_ptr<MirType> inner = cursor != nullptr ? std::make_unique<MirType>(copy_leaf(*cursor)) : nullptr;
  // Walking links innermost first wraps the copy one level at a time: for Ptr(Array(2, I64)) inner
  // starts as I64, becomes Array(2, I64), then Ptr(Array(2, I64)); a null cursor leaves the
  // innermost copied link without a child, as in the source.
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    const MirType& link = **it;
    auto made = std::make_unique<MirType>();
    if (const auto* array = std::get_if<MirType::Array>(&link.value)) {
      MirType::Array copy;
      copy.size = array->size;
      copy.element = std::move(inner);
      made->value = std::move(copy);
    } else {
      MirType::Ptr copy;
      copy.pointee = std::move(inner);
      made->value = std::move(copy);
    }
    inner = std::move(made);
  }
  MirType result = std::move(*inner);
  return result;
}

bool operator==(const MirType& a, const MirType& b) {
  const MirType* left = &a;
  const MirType* right = &b;
  // Walks both chains in step: different variants or different array sizes return false at once,
  // and two equal leaves return true. For array<f64; 3> against array<f64; 4> the sizes differ at
  // the first link; equal indices guarantee right_array is set whenever left_array is.
  while (left != nullptr && right != nullptr) {
    if (left->value.index() != right->value.index()) return false;
    const auto* left_array = std::get_if<MirType::Array>(&left->value);
    const auto* right_array = std::get_if<MirType::Array>(&right->value);
    if (left_array != nullptr && left_array->size != right_array->size) return false;
    if (!is_composite(*left)) return true;
    left = child_of(*left);
    right = child_of(*right);
  }
  return left == right;  // both chains end together only when both are null
}

// --- ControlFlowGraph --------------------------------------------------------

std::vector<BlockIndex> ControlFlowGraph::successors(BlockIndex block) const {
  // A block index past the graph is fatal rather than read out of bounds.
  if (block >= blocks.size()) common::fatal("internal error: successors of a block that is not in the graph");
  return std::visit(Overloaded{
                        [](const Terminator::Goto& t) { return std::vector<BlockIndex>{t.target}; },
                        [](const Terminator::Branch& t) {
                          // Both targets are listed even when they are the same block, so a Branch
                          // to bb2 on both sides gives {2, 2}.
                          return std::vector<BlockIndex>{t.then_block, t.else_block};
                        },
                        [](const Terminator::Return&) { return std::vector<BlockIndex>{}; },
                        [](const Terminator::Unreachable&) { return std::vector<BlockIndex>{}; },
                    },
                    blocks[block].terminator.value);
}

std::vector<BlockIndex> ControlFlowGraph::predecessors(BlockIndex block) const {
  // Scans every block's terminator, so the cost grows with the graph's size; each predecessor
  // appears once, in block order, even when both sides of its Branch lead here, and Return and
  // Unreachable blocks are never predecessors.
  std::vector<BlockIndex> result;
  for (std::size_t position = 0; position < blocks.size(); ++position) {
    const Terminator::Variant& end = blocks[position].terminator.value;
    bool leads_here = false;
    if (const auto* go = std::get_if<Terminator::Goto>(&end)) leads_here = go->target == block;
    if (const auto* branch = std::get_if<Terminator::Branch>(&end)) {
      leads_here = branch->then_block == block || branch->else_block == block;
    }
    if (leads_here) result.push_back(position);
  }
  return result;
}

// Returns the new block's position; the block's id is kept as given, so a caller that wants id to
// match its position must set it.
BlockIndex ControlFlowGraph::add_block(BasicBlock block) {
  blocks.push_back(std::move(block));
  return blocks.size() - 1;
}

MirValue value_limit(const MirFunction& function) {
  // One past the highest value number reported by for_each_value over every instruction and
  // terminator: values v0 to v7 give 8, and a function naming no value gives 0. New values
  // numbered from here cannot clash with existing ones.
  MirValue limit = 0;
  auto note = [&](MirValue v) { limit = std::max(limit, v + 1); };
  for (const BasicBlock& block : function.cfg.blocks) {
    for (const MirInst& inst : block.instructions) for_each_value(inst, note);
    for_each_value(block.terminator, note);
  }
  return limit;
}

std::vector<MirValue> argument_values(const MirFunction& function) {
  std::vector<MirValue> result;
  const ControlFlowGraph& cfg = function.cfg;
  // An entry index outside the blocks gives no arguments.
  if (cfg.entry >= cfg.blocks.size()) return result;
  const std::vector<MirInst>& insts = cfg.blocks[cfg.entry].instructions;
  // The i-th argument is the value stored by the pair at entry positions 2i and 2i+1; the walk
  // stops at the first pair that is not a DeclareVar followed by a Store into that same variable,
  // or when parameters or instructions run out, so the result can be shorter than params. Two
  // params with an entry opening declare v0, store v0 v5, declare v1, store v1 v6 give {v5, v6}.
  for (std::size_t i = 0; i < function.params.size() && 2 * i + 1 < insts.size(); ++i) {
    const auto* declare = std::get_if<MirInst::DeclareVar>(&insts[2 * i].value);
    const auto* store = std::get_if<MirInst::Store>(&insts[2 * i + 1].value);
    if (declare == nullptr || store == nullptr || store->var != declare->var) break;
    result.push_back(store->value);
  }
  return result;
}

// --- Debug texts -------------------------------------------------------------

// Nested Ptr and Array links print without recursion: the openings go out on
// the way down, the closings are collected and written after the leaf.
void debug_write(std::string& out, const MirType& type) {
  // Ptr(Array(3, F64)) writes "Ptr(", then "Array { size: 3, element: ", then "F64", then the
  // closings " }" and ")" in reverse, giving Ptr(Array { size: 3, element: F64 }).
  std::vector<std::string> closings;
  const MirType* cursor = &type;
  while (cursor != nullptr && is_composite(*cursor)) {
    if (const auto* array = std::get_if<MirType::Array>(&cursor->value)) {
      out += "Array { size: " + std::to_string(array->size) + ", element: ";
      closings.emplace_back(" }");
    } else {
      out += "Ptr(";
      closings.emplace_back(")");
    }
    cursor = child_of(*cursor);
  }
  // A moved-from link leaves cursor null, so only the openings and closings are written.
  if (cursor != nullptr) {
    // Indexed by variant position, the same order copy_leaf's cases use.
    static constexpr std::array<std::string_view, 7> names{"I64", "F64", "Bool", "Str", "Ptr", "Array", "Void"};
    out += names[cursor->value.index()];
  }
  for (auto it = closings.rbegin(); it != closings.rend(); ++it) out += *it;
}

void debug_write(std::string& out, const MirInst& inst) {
  std::visit(Overloaded{
                 [&](const MirInst::DeclareVar& i) {
                   common::Record(out, "DeclareVar").field("var", i.var).field("name", i.name).field("ty", i.ty).finish();
                 },
                 [&](const MirInst::Load& i) { common::Record(out, "Load").field("dest", i.dest).field("var", i.var).finish(); },
                 [&](const MirInst::Store& i) {
                   common::Record(out, "Store").field("var", i.var).field("value", i.value).finish();
                 },
                 [&](const MirInst::Binary& i) {
                   common::Record(out, "Binary")
                       .field("op", i.op)
                       .field("dest", i.dest)
                       .field("lhs", i.lhs)
                       .field("rhs", i.rhs)
                       .finish();
                 },
                 [&](const MirInst::Unary& i) {
                   common::Record(out, "Unary").field("op", i.op).field("dest", i.dest).field("operand", i.operand).finish();
                 },
                 [&](const MirInst::Call& i) {
                   common::Record(out, "Call").field("dest", i.dest).field("func", i.func).field("args", i.args).finish();
                 },
                 [&](const MirInst::ConstInt& i) {
                   common::Record(out, "ConstInt").field("dest", i.dest).field("value", i.value).finish();
                 },
                 [&](const MirInst::ConstFloat& i) {
                   common::Record(out, "ConstFloat").field("dest", i.dest).field("value", i.value).finish();
                 },
                 [&](const MirInst::ConstString& i) {
                   common::Record(out, "ConstString").field("dest", i.dest).field("value", i.value).finish();
                 },
                 [&](const MirInst::ConstBool& i) {
                   common::Record(out, "ConstBool").field("dest", i.dest).field("value", i.value).finish();
                 },
                 [&](const MirInst::Phi& i) {
                   // Phi entries are (value, block) pairs, so the list is written by hand with
                   // each pair as an unnamed tuple.
                   out += "Phi { dest: " + std::to_string(i.dest) + ", incoming: [";
                   for (std::size_t k = 0; k < i.incoming.size(); ++k) {
                     if (k > 0) out += ", ";
                     common::Tuple(out, "").field(i.incoming[k].first).field(i.incoming[k].second).finish();
                   }
                   out += "] }";
                 },
                 [&](const MirInst::VectorHint& i) {
                   common::Record(out, "VectorHint")
                       .field("width", i.width)
                       .field("mem_op_count", i.mem_op_count)
                       .field("trip_count", i.trip_count)
                       .finish();
                 },
                 [&](const MirInst::Print& i) {
                   common::Record(out, "Print")
                       .field("newline", i.newline)
                       .field("arg", i.arg)
                       .field("dest", i.dest)
                       .field("ty", i.ty)
                       .finish();
                 },
                 [&](const MirInst::Inlined& i) {
                   common::Record(out, "Inlined").field("dest", i.dest).field("args", i.args).finish();
                 },
             },
             inst.value);
}

void debug_write(std::string& out, const Terminator& terminator) {
  std::visit(Overloaded{
                 [&](const Terminator::Goto& t) { common::Tuple(out, "Goto").field(t.target).finish(); },
                 [&](const Terminator::Branch& t) {
                   common::Record(out, "Branch")
                       .field("cond", t.cond)
                       .field("then_block", t.then_block)
                       .field("else_block", t.else_block)
                       .finish();
                 },
                 [&](const Terminator::Return& t) { common::Tuple(out, "Return").field(t.value).finish(); },
                 [&](const Terminator::Unreachable&) { out += "Unreachable"; },
             },
             terminator.value);
}

void debug_write(std::string& out, const BasicBlock& block) {
  common::Record(out, "BasicBlock")
      .field("instructions", block.instructions)
      .field("terminator", block.terminator)
      .field("id", block.id)
      .finish();
}

void debug_write(std::string& out, const ControlFlowGraph& cfg) {
  common::Record(out, "ControlFlowGraph").field("blocks", cfg.blocks).field("entry", cfg.entry).finish();
}

void debug_write(std::string& out, const MirFunction& function) {
  common::Record(out, "MirFunction")
      .field("name", function.name)
      .field("params", function.params)
      .field("ret_type", function.ret_type)
      .field("cfg", function.cfg)
      .finish();
}

void debug_write(std::string& out, const MirModule& module) {
  common::Record(out, "MirModule")
      .field("name", module.name)
      .field("functions", module.functions)
      .field("target", module.target)
      .finish();
}

// --- Readable texts ----------------------------------------------------------

std::string type_text(const MirType& type) {
  std::string out;
  std::vector<std::string> closings;
  const MirType* cursor = &type;
  // For Array(4, Ptr(I64)) the result is array<ptr<i64>; 4>: each array's size goes into its
  // closing, which is written after the leaf.
  while (cursor != nullptr && is_composite(*cursor)) {
    if (const auto* array = std::get_if<MirType::Array>(&cursor->value)) {
      out += "array<";
      closings.push_back("; " + std::to_string(array->size) + ">");
    } else {
      out += "ptr<";
      closings.emplace_back(">");
    }
    cursor = child_of(*cursor);
  }
  if (cursor != nullptr) {
    static constexpr std::array<std::string_view, 7> names{"i64", "f64", "bool", "str", "ptr", "array", "void"};
    out += names[cursor->value.index()];
  }
  for (auto it = closings.rbegin(); it != closings.rend(); ++it) out += *it;
  return out;
}

std::string inst_text(const MirInst& inst) {
  return std::visit(
      Overloaded{
          [](const MirInst::DeclareVar& i) {
            return "declare " + value_text(i.var) + " " + i.name.str() + ": " + type_text(i.ty);
          },
          [](const MirInst::Load& i) { return value_text(i.dest) + " = load " + value_text(i.var); },
          [](const MirInst::Store& i) { return "store " + value_text(i.var) + ", " + value_text(i.value); },
          [](const MirInst::Binary& i) {
            return value_text(i.dest) + " = " + std::string(op_text(i.op)) + " " + value_text(i.lhs) + ", " +
                   value_text(i.rhs);
          },
          [](const MirInst::Unary& i) {
            return value_text(i.dest) + " = " + std::string(op_text(i.op)) + " " + value_text(i.operand);
          },
          [](const MirInst::Call& i) {
            return dest_prefix(i.dest) + "call " + i.func.str() + "(" + values_text(i.args) + ")";
          },
          [](const MirInst::ConstInt& i) { return value_text(i.dest) + " = const " + std::to_string(i.value); },
          [](const MirInst::ConstFloat& i) {
            return value_text(i.dest) + " = const " + common::format_float(i.value);
          },
          [](const MirInst::ConstString& i) {
            std::string text;
            common::debug_write(text, i.value);
            return value_text(i.dest) + " = const " + text;
          },
          [](const MirInst::ConstBool& i) {
            return value_text(i.dest) + " = const " + (i.value ? "true" : "false");
          },
          [](const MirInst::Phi& i) {
            // Each entry prints as [value, block], for example v9 = phi [v3, bb1], [v7, bb2].
            std::string text = value_text(i.dest) + " = phi";
            for (std::size_t k = 0; k < i.incoming.size(); ++k) {
              text += k == 0 ? " " : ", ";
              text += "[" + value_text(i.incoming[k].first) + ", " + block_text(i.incoming[k].second) + "]";
            }
            return text;
          },
          [](const MirInst::VectorHint& i) {
            return "vector_hint width " + std::to_string(i.width) + ", mem_ops " + std::to_string(i.mem_op_count) +
                   ", trip " + std::to_string(i.trip_count);
          },
          [](const MirInst::Print& i) {
            return dest_prefix(i.dest) + (i.newline ? "println " : "print ") + value_text(i.arg) + ": " +
                   type_text(i.ty);
          },
          [](const MirInst::Inlined& i) { return dest_prefix(i.dest) + "inlined(" + values_text(i.args) + ")"; },
      },
      inst.value);
}

std::string terminator_text(const Terminator& terminator) {
  return std::visit(Overloaded{
                        [](const Terminator::Goto& t) { return "goto " + block_text(t.target); },
                        [](const Terminator::Branch& t) {
                          return "branch " + value_text(t.cond) + ", " + block_text(t.then_block) + ", " +
                                 block_text(t.else_block);
                        },
                        [](const Terminator::Return& t) {
                          // A return without a value prints as the bare word.
                          return t.value ? "return " + value_text(*t.value) : std::string("return");
                        },
                        [](const Terminator::Unreachable&) { return std::string("unreachable"); },
                    },
                    terminator.value);
}

std::string dump_function(const MirFunction& function) {
  std::string out = "fn " + function.name.str() + "(";
  for (std::size_t i = 0; i < function.params.size(); ++i) {
    if (i > 0) out += ", ";
    out += type_text(function.params[i]);
  }
  out += ") -> " + type_text(function.ret_type) + " {\n";
  for (const BasicBlock& block : function.cfg.blocks) {
    // Blocks print in their stored order but under their id, so a block whose id differs from its
    // position shows the id.
    out += block_text(block.id) + ":\n";
    for (const MirInst& inst : block.instructions) out += "  " + inst_text(inst) + "\n";
    out += "  " + terminator_text(block.terminator) + "\n";
  }
  out += "}\n";
  return out;
}

std::string dump_module(const MirModule& module) {
  std::string out;
  for (std::size_t i = 0; i < module.functions.size(); ++i) {
    // A blank line separates consecutive functions; nothing is added before the first or after the
    // last.
    if (i > 0) out += "\n";
    out += dump_function(module.functions[i]);
  }
  return out;
}

}  // namespace mir::ir
