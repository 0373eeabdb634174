#include "mir/lower.hpp"

#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

namespace mir::lower {
namespace {

// Room made at once for a function's blocks, the instructions of the block
// being lowered, a function's variables and slots, and the walk's frames:
// enough for most functions, so their lists seldom regrow. The lists that
// live only during the lowering stay small enough (16 instructions of 64
// bytes, 8 frames) for the allocator to hand them out of its per-thread
// cache.
constexpr std::size_t first_graph_capacity = 16;
constexpr std::size_t first_pending_capacity = 16;
constexpr std::size_t initial_slots = 16;
constexpr std::size_t initial_variables = 8;
constexpr std::size_t initial_frames = 8;

using hir::ir::HirNode;
using hir::ir::HirType;
using mir::ir::MirInst;
using mir::ir::MirType;
using mir::ir::Terminator;

// A value that a node may or may not yield, in one 64-bit word: the number
// in the low half and a presence bit above it. The walk hands such values
// from frame to frame on every step; std::optional<MirValue> is written as
// two fields but copied as one word, a mismatch that stalls the processor's
// forwarding of stores to loads on this path.
class MaybeValue {
 public:
  MaybeValue() = default;
  MaybeValue(std::nullopt_t) {}  // NOLINT: implicit, as for std::optional
  MaybeValue(MirValue value) : bits_(present | value) {}  // NOLINT
  MaybeValue(std::optional<MirValue> value) : bits_(value ? present | *value : 0) {}  // NOLINT

  explicit operator bool() const { return bits_ != 0; }
  MirValue operator*() const { return static_cast<MirValue>(bits_); }
  operator std::optional<MirValue>() const {  // NOLINT: implicit, to fill the IR's optional fields
    if (bits_ == 0) return std::nullopt;
    return static_cast<MirValue>(bits_);
  }
  void reset() { bits_ = 0; }

 private:
  static constexpr std::uint64_t present = std::uint64_t{1} << 32;
  std::uint64_t bits_ = 0;
};

// One node in the middle of being lowered. The walk keeps these on an
// explicit stack instead of the machine stack, so the depth of the HIR tree
// costs heap memory only. `stage` says where the node's lowering resumes when
// the child it asked for has finished; the other fields hold what the node
// has produced so far.
struct Frame {
  const HirNode* node = nullptr;
  std::uint32_t stage = 0;
  std::size_t index = 0;              // position in the child list being walked
  MaybeValue last;                    // a block's or index's running value; a loop's header test
  MirValue first = 0;                 // a saved operand: left side, loop start, then the loop's variable
  MirValue second = 0;                // a saved operand: loop end
  BlockIndex block_a = 0;             // then / header
  BlockIndex block_b = 0;             // else / body
  BlockIndex block_c = 0;             // merge / exit of a while
  std::size_t args_start = 0;         // where a call's arguments begin on the walk's argument stack

  // Built in its place on the stack: a frame built aside and copied there
  // is written field by field and read back in wider pieces, which stalls.
  explicit Frame(const HirNode& lowered) : node(&lowered) {}
};


// What a frame asks of the walk after one step.
struct Step {
  enum Kind { Descend, Finish, Fail } kind = Finish;
  const HirNode* child = nullptr;      // Descend: lower this next
  MaybeValue value;       // Finish: the node's value
};

Step descend(const HirNode& child) { return Step{Step::Descend, &child, std::nullopt}; }
// An owned child that is missing counts as a child that yields no value.
Step descend(const std::unique_ptr<HirNode>& child) { return Step{Step::Descend, child.get(), std::nullopt}; }
Step finish(MaybeValue value = std::nullopt) { return Step{Step::Finish, nullptr, value}; }
Step fail() { return Step{Step::Fail, nullptr, std::nullopt}; }

// The type a Print instruction records, from the first argument's variant.
MirType print_type(const MirBuilder& builder, const HirNode& arg) {
  if (const auto* id = std::get_if<HirNode::Identifier>(&arg.value)) {
    const VariableTable::Variable* variable = builder.vars.find(id->name);
    return variable != nullptr ? variable->ty : MirType(MirType::Str{});
  }
  if (std::holds_alternative<HirNode::IntLiteral>(arg.value)) return MirType::I64{};
  if (std::holds_alternative<HirNode::FloatLiteral>(arg.value)) return MirType::F64{};
  if (std::holds_alternative<HirNode::StringLiteral>(arg.value)) return MirType::Str{};
  if (std::holds_alternative<HirNode::BoolLiteral>(arg.value)) return MirType::Bool{};
  return MirType::Str{};
}

// Lowers one HIR tree step by step; see Frame.
class Walk {
 public:
  explicit Walk(MirBuilder& builder) : b_(builder) { stack_.reserve(initial_frames); }

  // Lowers one tree. The frame stack is kept between calls, so a function's
  // statements share its memory.
  common::Result<std::optional<MirValue>> run(const HirNode& root) {
    std::vector<Frame>& stack = stack_;
    stack.clear();
    args_.clear();
    stack.emplace_back(root);
    MaybeValue child_value;
    while (!stack.empty()) {
      Step step = advance(stack.back(), child_value);
      child_value.reset();
      switch (step.kind) {
        case Step::Descend:
          if (step.child == nullptr) break;  // nothing to lower: the parent resumes with no value
          stack.emplace_back(*step.child);
          break;
        case Step::Finish:
          child_value = step.value;
          stack.pop_back();
          break;
        case Step::Fail:
          return common::Error{variable_not_declared};
      }
    }
    return std::optional<MirValue>(child_value);
  }

 private:
  // A value where a sub-node yielded none: ConstInt {d, 0}.
  MirValue value_or_placeholder(MaybeValue value) {
    if (value) return *value;
    MirValue d = b_.fresh();
    b_.emit(MirInst::ConstInt{d, 0});
    return d;
  }

  // A condition where the sub-node yielded none: ConstBool {d, false}.
  MirValue condition_or_placeholder(MaybeValue value) {
    if (value) return *value;
    MirValue d = b_.fresh();
    b_.emit(MirInst::ConstBool{d, false});
    return d;
  }

  void close(Terminator terminator) { b_.cfg.blocks[b_.current_block].terminator = std::move(terminator); }

  void close_if_open(Terminator terminator) {
    if (std::holds_alternative<Terminator::Unreachable>(b_.cfg.blocks[b_.current_block].terminator.value)) {
      close(std::move(terminator));
    }
  }

  // The next node of `list` for a frame walking it, or null when the list is
  // done (the index then starts again at 0 for the frame's next list).
  static const HirNode* next_of(Frame& frame, const std::vector<HirNode>& list) {
    if (frame.index < list.size()) return &list[frame.index++];
    frame.index = 0;
    return nullptr;
  }

  // Walks several lists one after the other, ignoring the children's values;
  // `stage` counts the finished lists.
  static Step walk_lists(Frame& frame, std::initializer_list<const std::vector<HirNode>*> lists) {
    while (frame.stage < lists.size()) {
      const std::vector<HirNode>& list = *lists.begin()[frame.stage];
      if (const HirNode* child = next_of(frame, list)) return descend(*child);
      ++frame.stage;
    }
    return finish();
  }

  Step advance(Frame& f, MaybeValue child) {
    const HirNode& node = *f.node;
    switch (node.value.index()) {
      case 0: return lower_if(f, std::get<HirNode::If>(node.value), child);
      case 1: return lower_while(f, std::get<HirNode::While>(node.value), child);
      case 2: return lower_loop(f, std::get<HirNode::Loop>(node.value), child);
      case 3: return lower_return(f, std::get<HirNode::Return>(node.value), child);
      case 4: {
        const auto& let = std::get<HirNode::Let>(node.value);
        return lower_declaration(f, let.name, let.ty, let.init.get(), child);
      }
      case 5: return lower_assign(f, std::get<HirNode::Assign>(node.value), child);
      case 6: return lower_sequence(f, std::get<HirNode::Block>(node.value).statements, child);
      case 7: return lower_binary(f, std::get<HirNode::Binary>(node.value), child);
      case 8: return lower_unary(f, std::get<HirNode::Unary>(node.value), child);
      case 9: return lower_call(f, std::get<HirNode::Call>(node.value), child);
      case 10: return lower_method_call(f, std::get<HirNode::MethodCall>(node.value), child);
      case 11: {
        // The field name is not used; the access is the object's value.
        if (f.stage == 1) return finish(child);
        f.stage = 1;
        return descend(std::get<HirNode::FieldAccess>(node.value).object);
      }
      case 12: return lower_index(f, std::get<HirNode::Index>(node.value), child);
      case 13: {
        auto loaded = b_.read_var(std::get<HirNode::Identifier>(node.value).name);
        if (!loaded) return fail();
        return finish(*loaded);
      }
      case 14: {
        MirValue d = b_.fresh();
        b_.emit(MirInst::ConstInt{d, std::get<HirNode::IntLiteral>(node.value).value});
        return finish(d);
      }
      case 15: {
        MirValue d = b_.fresh();
        b_.emit(MirInst::ConstFloat{d, std::get<HirNode::FloatLiteral>(node.value).value});
        return finish(d);
      }
      case 16: {
        MirValue d = b_.fresh();
        b_.emit(MirInst::ConstString{d, std::get<HirNode::StringLiteral>(node.value).value});
        return finish(d);
      }
      case 17: {
        MirValue d = b_.fresh();
        b_.emit(MirInst::ConstBool{d, std::get<HirNode::BoolLiteral>(node.value).value});
        return finish(d);
      }
      case 18: return finish();  // Null
      case 19: return lower_sequence(f, std::get<HirNode::Array>(node.value).elements, child);
      case 20: {
        const auto& tensor = std::get<HirNode::TensorLiteral>(node.value);
        return walk_lists(f, {&tensor.dims, &tensor.elements});
      }
      case 21: return finish();  // EntityDef
      case 22: return walk_lists(f, {&std::get<HirNode::SystemDef>(node.value).body});
      case 23: return walk_lists(f, {&std::get<HirNode::OnHandler>(node.value).body});
      case 24: return walk_lists(f, {&std::get<HirNode::View>(node.value).children});
      case 25: {
        const auto& state = std::get<HirNode::StateDecl>(node.value);
        return lower_declaration(f, state.name, state.ty, state.init.get(), child);
      }
      default: common::fatal("internal error: HIR node variant out of range");
    }
  }

  // Block and Array: each child in order; the value is the last child's.
  Step lower_sequence(Frame& f, const std::vector<HirNode>& children, MaybeValue child) {
    if (f.stage == 1) f.last = child;
    f.stage = 1;
    if (f.index < children.size()) return descend(children[f.index++]);
    return finish(f.last);
  }

  // Let and StateDecl: the variable takes its number first, but its name
  // means it only once the initialiser is lowered, so that `var s = s + 1`
  // reads the earlier `s`, as type checking resolved it.
  Step lower_declaration(Frame& f, const ShortString& name, const HirType& ty, const HirNode* init,
                         MaybeValue child) {
    if (f.stage == 0) {
      if (init == nullptr) {
        b_.declare_var(name, lower_type(ty));
        return finish();
      }
      f.first = b_.emit_declaration(name, lower_type(ty));
      f.stage = 1;
      return descend(*init);
    }
    MirValue value = value_or_placeholder(child);
    b_.vars.declare(name, f.first, lower_type(ty));
    b_.emit(MirInst::Store{f.first, value});
    return finish();
  }

  // Only a plain name is stored to; other targets are not lowered.
  Step lower_assign(Frame& f, const HirNode::Assign& assign, MaybeValue child) {
    if (f.stage == 0) {
      f.stage = 1;
      return descend(assign.value);
    }
    MirValue value = value_or_placeholder(child);
    if (const auto* target = assign.target ? std::get_if<HirNode::Identifier>(&assign.target->value) : nullptr) {
      if (!b_.write_var(target->name, value)) return fail();
    }
    return finish();
  }

  Step lower_binary(Frame& f, const HirNode::Binary& binary, MaybeValue child) {
    switch (f.stage) {
      case 0:
        f.stage = 1;
        return descend(binary.left);
      case 1:
        f.first = value_or_placeholder(child);
        f.stage = 2;
        return descend(binary.right);
      default: {
        MirValue rhs = value_or_placeholder(child);
        MirValue d = b_.fresh();
        b_.emit(MirInst::Binary{binary.op, d, f.first, rhs});
        return finish(d);
      }
    }
  }

  Step lower_unary(Frame& f, const HirNode::Unary& unary, MaybeValue child) {
    if (f.stage == 0) {
      f.stage = 1;
      return descend(unary.operand);
    }
    MirValue operand = value_or_placeholder(child);
    MirValue d = b_.fresh();
    b_.emit(MirInst::Unary{unary.op, d, operand});
    return finish(d);
  }

  // Arguments are collected into `values` in order, a placeholder standing in
  // for each argument without a value. Returns the next argument to lower, or
  // null when all are in.
  const HirNode* next_argument(Frame& f, const std::vector<HirNode>& args, MaybeValue child,
                               std::uint32_t collecting_stage) {
    if (f.stage == collecting_stage) args_.push_back(value_or_placeholder(child));
    f.stage = collecting_stage;
    if (f.index < args.size()) return &args[f.index++];
    return nullptr;
  }

  // The arguments a call collected, taken off the argument stack.
  std::vector<MirValue> take_arguments(const Frame& f) {
    std::vector<MirValue> values(args_.begin() + static_cast<std::ptrdiff_t>(f.args_start), args_.end());
    args_.resize(f.args_start);
    return values;
  }

  Step lower_call(Frame& f, const HirNode::Call& call, MaybeValue child) {
    if (f.stage == 0) f.args_start = args_.size();
    if (const HirNode* arg = next_argument(f, call.args, child, 1)) return descend(*arg);
    return finish_call(f, call.callee, call.args.empty() ? nullptr : &call.args.front());
  }

  // A call whose arguments are collected; `first` is the first argument's
  // node, null when there is none. The two print builtins become print
  // instructions of their first argument, in either call form.
  Step finish_call(Frame& f, const ShortString& callee, const HirNode* first_arg) {
    const bool is_print = callee == std::string_view("Print");
    const bool is_print_line = callee == std::string_view("PrintLine");
    if (!is_print && !is_print_line) {
      MirValue d = b_.fresh();
      b_.emit(MirInst::Call{d, callee, take_arguments(f)});
      return finish(d);
    }
    if (first_arg == nullptr) {
      // Nothing to print: print the empty text, so PrintLine() still ends
      // the line and Print() writes nothing.
      args_.resize(f.args_start);
      MirValue empty = b_.fresh();
      b_.emit(MirInst::ConstString{empty, ShortString()});
      MirValue d = b_.fresh();
      b_.emit(MirInst::Print{is_print_line, empty, d, MirType::Str{}});
      return finish(d);
    }
    const MirValue first = args_[f.args_start];
    args_.resize(f.args_start);
    MirValue d = b_.fresh();
    b_.emit(MirInst::Print{is_print_line, first, d, print_type(b_, *first_arg)});
    return finish(d);
  }

  // The object's value comes first among the call's arguments.
  Step lower_method_call(Frame& f, const HirNode::MethodCall& call, MaybeValue child) {
    if (f.stage == 0) {
      f.args_start = args_.size();
      f.stage = 1;
      return descend(call.object);
    }
    if (f.stage == 1) {
      args_.push_back(value_or_placeholder(child));
      child.reset();
      f.stage = 2;
    }
    if (const HirNode* arg = next_argument(f, call.args, child, 3)) return descend(*arg);
    return finish_call(f, call.method, call.object.get());
  }

  // The index is lowered for its instructions; the value is the object's.
  Step lower_index(Frame& f, const HirNode::Index& index, MaybeValue child) {
    switch (f.stage) {
      case 0:
        f.stage = 1;
        return descend(index.object);
      case 1:
        f.last = child;
        f.stage = 2;
        return descend(index.index);
      default:
        return finish(f.last);
    }
  }

  Step lower_return(Frame& f, const HirNode::Return& ret, MaybeValue child) {
    if (f.stage == 0 && ret.value != nullptr) {
      f.stage = 1;
      return descend(ret.value);
    }
    close(Terminator::Return{child});
    b_.enter_block(b_.new_block());
    return finish();
  }

  // cond; Branch {cond, then, else}; then-body; Goto merge; else-body; Goto merge.
  Step lower_if(Frame& f, const HirNode::If& node, MaybeValue child) {
    if (f.stage == 0) {
      f.stage = 1;
      return descend(node.cond);
    }
    if (f.stage == 1) {
      MirValue cond = condition_or_placeholder(child);
      f.block_a = b_.new_block();
      f.block_b = b_.new_block();
      f.block_c = b_.new_block();
      close(Terminator::Branch{cond, f.block_a, f.block_b});
      b_.enter_block(f.block_a);
      f.stage = 2;
    }
    if (f.stage == 2) {
      if (const HirNode* next = next_of(f, node.then_body)) return descend(*next);
      close_if_open(Terminator::Goto{f.block_c});
      b_.enter_block(f.block_b);
      f.stage = 3;
    }
    if (const HirNode* next = next_of(f, node.else_body)) return descend(*next);
    close_if_open(Terminator::Goto{f.block_c});
    b_.enter_block(f.block_c);
    return finish();
  }

  // Goto header; header: cond, Branch {cond, body, exit}; body; Goto header.
  Step lower_while(Frame& f, const HirNode::While& node, MaybeValue child) {
    if (f.stage == 0) {
      f.block_a = b_.new_block();
      f.block_b = b_.new_block();
      f.block_c = b_.new_block();
      close(Terminator::Goto{f.block_a});
      b_.enter_block(f.block_a);
      f.stage = 1;
      return descend(node.cond);
    }
    if (f.stage == 1) {
      close(Terminator::Branch{condition_or_placeholder(child), f.block_b, f.block_c});
      b_.enter_block(f.block_b);
      f.stage = 2;
    }
    if (const HirNode* next = next_of(f, node.body)) return descend(*next);
    close_if_open(Terminator::Goto{f.block_a});
    b_.enter_block(f.block_c);
    return finish();
  }

  // The counted loop: the variable runs from `from` up to and including
  // `to`, both evaluated once before the loop, `from` first. The header and
  // the step name the loop's own variable by its number, never by its name,
  // so a body that declares a variable of the same name (another loop's
  // included) changes neither; that declaration means the name only for the
  // rest of the round. Every round ends with the step, so after a loop whose
  // body ran the variable holds `to + 1`, wrapped as Int addition wraps, and
  // `from` when it never ran. Whether to go round again is decided on the
  // value before the step (`n < to` rather than `n + 1 <= to`): the two agree
  // except where the step wraps, so a loop that ends at the largest Int ends.
  //
  //   declare v; store v, from; goto H
  //   H: i = load v; g = le i, to; branch g, B, X
  //   B: body; n = load v; s = add n, 1; store v, s; more = lt n, to; branch more, S, X
  //   S: goto H
  //   X: ...
  //
  // S and X come after the body's blocks, so every branch of the loop goes
  // forward and the only jump back is S's.
  Step lower_loop(Frame& f, const HirNode::Loop& loop, MaybeValue child) {
    switch (f.stage) {
      case 0:
        f.stage = 1;
        return descend(loop.from);
      case 1:
        f.first = value_or_placeholder(child);
        f.stage = 2;
        return descend(loop.to);
      case 2: {
        f.second = value_or_placeholder(child);
        const MirValue from = f.first;
        f.first = b_.declare_var(loop.var, MirType::I64{});
        b_.emit(MirInst::Store{f.first, from});
        f.block_a = b_.new_block();
        f.block_b = b_.new_block();
        close(Terminator::Goto{f.block_a});
        b_.enter_block(f.block_a);
        MirValue i = b_.fresh();
        b_.emit(MirInst::Load{i, f.first});
        MirValue g = b_.fresh();
        b_.emit(MirInst::Binary{hir::ir::HirBinOp::Le, g, i, f.second});
        f.last = g;  // the header's branch is made once the exit exists
        b_.enter_block(f.block_b);
        f.stage = 3;
        [[fallthrough]];
      }
      default: {
        if (const HirNode* next = next_of(f, loop.body)) return descend(*next);
        MirValue n = b_.fresh();
        b_.emit(MirInst::Load{n, f.first});
        MirValue k = b_.fresh();
        b_.emit(MirInst::ConstInt{k, 1});
        MirValue s = b_.fresh();
        b_.emit(MirInst::Binary{hir::ir::HirBinOp::Add, s, n, k});
        b_.emit(MirInst::Store{f.first, s});
        MirValue more = b_.fresh();
        b_.emit(MirInst::Binary{hir::ir::HirBinOp::Lt, more, n, f.second});
        const BlockIndex step = b_.new_block();
        const BlockIndex exit = b_.new_block();
        b_.cfg.blocks[f.block_a].terminator = Terminator::Branch{*f.last, f.block_b, exit};
        close_if_open(Terminator::Branch{more, step, exit});
        b_.enter_block(step);
        close(Terminator::Goto{f.block_a});
        b_.enter_block(exit);
        return finish();
      }
    }
  }

  MirBuilder& b_;
  std::vector<Frame> stack_;
  // The arguments of the calls being lowered, innermost call last: a call
  // collects its arguments here and takes them off when it finishes.
  std::vector<MirValue> args_;
};

}  // namespace

const VariableTable::Variable* VariableTable::find(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const std::uint32_t slot = slots_[slot_of(name)];
  return slot == 0 ? nullptr : &variables_[slot - 1];
}

void VariableTable::declare(const ShortString& name, MirValue var, MirType ty) {
  if (slots_.empty() || 2 * (variables_.size() + 1) > slots_.size()) grow();
  std::uint32_t& slot = slots_[slot_of(name)];
  if (slot != 0) {
    Variable& newest = variables_[slot - 1];
    newest.var = var;
    newest.ty = std::move(ty);
    return;
  }
  variables_.push_back(Variable{name, var, std::move(ty)});
  slot = static_cast<std::uint32_t>(variables_.size());
}

// Linear probing from the name's hash; the table is never more than half
// full, so an empty slot always ends the search.
std::size_t VariableTable::slot_of(std::string_view name) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = common::fx_hash(name) & mask;
  while (slots_[slot] != 0 && variables_[slots_[slot] - 1].name.view() != name) slot = (slot + 1) & mask;
  return slot;
}

void VariableTable::grow() {
  if (variables_.capacity() == 0) variables_.reserve(initial_variables);
  slots_.assign(slots_.empty() ? initial_slots : 2 * slots_.size(), 0);
  for (std::size_t i = 0; i < variables_.size(); ++i) {
    slots_[slot_of(variables_[i].name.view())] = static_cast<std::uint32_t>(i + 1);
  }
}

MirValue MirBuilder::fresh() { return next_value++; }

BlockIndex MirBuilder::new_block() {
  mir::ir::BasicBlock block;
  block.id = cfg.blocks.size();
  return cfg.add_block(std::move(block));
}

std::vector<MirInst>& MirBuilder::current_instructions() {
  if (current_block >= cfg.blocks.size()) common::fatal("internal error: MIR builder has no current block");
  return pending;
}

void MirBuilder::enter_block(BlockIndex block) {
  flush_pending();
  current_block = block;
}

void MirBuilder::flush_pending() {
  if (pending.empty()) return;
  std::vector<MirInst>& instructions = cfg.blocks[current_block].instructions;
  instructions.reserve(instructions.size() + pending.size());
  instructions.insert(instructions.end(), std::make_move_iterator(pending.begin()),
                      std::make_move_iterator(pending.end()));
  pending.clear();
}

MirValue MirBuilder::emit_declaration(ShortString name, mir::ir::MirType ty) {
  MirValue v = fresh();
  emit(MirInst::DeclareVar{v, std::move(name), std::move(ty)});
  return v;
}

MirValue MirBuilder::declare_var(ShortString name, mir::ir::MirType ty) {
  MirValue v = emit_declaration(name, ty);
  vars.declare(name, v, std::move(ty));
  return v;
}

common::Result<MirValue> MirBuilder::read_var(const ShortString& name) {
  const VariableTable::Variable* variable = vars.find(name);
  if (variable == nullptr) return common::Error{variable_not_declared};
  MirValue d = fresh();
  emit(MirInst::Load{d, variable->var});
  return d;
}

common::Status MirBuilder::write_var(const ShortString& name, MirValue value) {
  const VariableTable::Variable* variable = vars.find(name);
  if (variable == nullptr) return common::Error{variable_not_declared};
  emit(MirInst::Store{variable->var, value});
  return {};
}

common::Result<std::optional<MirValue>> MirBuilder::lower_node(const hir::ir::HirNode& node) {
  auto value = Walk(*this).run(node);
  flush_pending();
  return value;
}

common::Result<std::vector<MirValue>> MirBuilder::lower_args(const std::vector<hir::ir::HirNode>& args) {
  std::vector<MirValue> values;
  values.reserve(args.size());
  for (const hir::ir::HirNode& arg : args) {
    auto value = lower_node(arg);
    if (!value) return std::move(value).take_error();
    if (*value) {
      values.push_back(**value);
      continue;
    }
    MirValue d = fresh();
    emit(MirInst::ConstInt{d, 0});
    values.push_back(d);
  }
  return values;
}

common::Result<mir::ir::MirFunction> MirBuilder::lower(const hir::ir::HirFunction& function) {
  mir::ir::MirFunction result;
  result.name = function.name;
  result.params.reserve(function.params.size());
  cfg.blocks.reserve(first_graph_capacity);
  pending.reserve(first_pending_capacity);
  enter_block(new_block());
  cfg.entry = current_block;
  for (const hir::ir::HirParam& param : function.params) {
    MirType ty = lower_type(param.ty);
    result.params.push_back(ty);
    MirValue var = declare_var(param.name, std::move(ty));
    // The argument passed in this position: no instruction defines it (see
    // mir::ir::argument_values).
    MirValue argument = fresh();
    emit(MirInst::Store{var, argument});
  }
  Walk walk(*this);
  for (const hir::ir::HirNode& node : function.body) {
    auto value = walk.run(node);
    if (!value) return std::move(value).take_error();
  }
  if (std::holds_alternative<Terminator::Unreachable>(cfg.blocks[current_block].terminator.value)) {
    cfg.blocks[current_block].terminator = Terminator::Return{};
  }
  flush_pending();
  result.ret_type = lower_type(function.ret_type);
  result.cfg = std::move(cfg);
  return result;
}

common::Result<mir::ir::MirFunction> lower_function(const hir::ir::HirFunction& function) {
  MirBuilder builder;
  return builder.lower(function);
}

// Optional and Tensor wrap one inner type each; the chain of wrappers is
// collected first and the MIR type built from the innermost outwards, so a
// deep type does not recurse.
mir::ir::MirType lower_type(const hir::ir::HirType& type) {
  std::vector<const HirType*> wrappers;
  const HirType* cursor = &type;
  while (cursor != nullptr) {
    if (const auto* optional = std::get_if<HirType::Optional>(&cursor->value)) {
      wrappers.push_back(cursor);
      cursor = optional->inner.get();
      continue;
    }
    if (const auto* tensor = std::get_if<HirType::Tensor>(&cursor->value)) {
      wrappers.push_back(cursor);
      cursor = tensor->element.get();
      continue;
    }
    break;
  }
  MirType result = MirType::I64{};
  if (cursor != nullptr) {
    if (std::holds_alternative<HirType::Float>(cursor->value)) result = MirType::F64{};
    if (std::holds_alternative<HirType::Bool>(cursor->value)) result = MirType::Bool{};
    if (std::holds_alternative<HirType::String>(cursor->value)) result = MirType::Str{};
  }
  for (auto it = wrappers.rbegin(); it != wrappers.rend(); ++it) {
    if (const auto* tensor = std::get_if<HirType::Tensor>(&(*it)->value)) {
      result = MirType::array(tensor->dims, std::move(result));
    } else {
      result = MirType::ptr(std::move(result));
    }
  }
  return result;
}

}  // namespace mir::lower
