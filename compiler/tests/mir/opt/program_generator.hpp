/*
 * Builds random HIR main functions from a seeded mt19937_64, so each seed always yields the same
 * program. statement chooses among declarations, assignments, prints, returns, ifs and loops. The
 * expression builders draw literals, variables in reach and nested operators up to a depth cap.
 * Four name lists record which variables a statement may read or assign, and Scope trims them back
 * when a nested body ends. program finishes by printing every variable still listed, so the final
 * values appear in the output that the tests compare across runs.
 */
#pragma once

// Random small programs for the optimiser's tests, as HIR functions that go
// through the real MIR lowering.

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hir/ir.hpp"

namespace mir_opt_test {

// Builders of HIR nodes.
namespace hir_build {

using hir::ir::HirNode;
using hir::ir::HirType;

// HIR children are held through unique_ptr, so both operands are moved into new heap nodes.
inline HirNode boxed_binary(hir::ir::HirBinOp op, HirNode l, HirNode r) {
  return HirNode::Binary{op, std::make_unique<HirNode>(std::move(l)), std::make_unique<HirNode>(std::move(r))};
}
inline HirNode boxed_unary(hir::ir::HirUnaryOp op, HirNode operand) {
  return HirNode::Unary{op, std::make_unique<HirNode>(std::move(operand))};
}
inline HirNode identifier(const std::string& name) { return HirNode::Identifier{name}; }
// A call to PrintLine with a single argument.
inline HirNode print_line(HirNode value) {
  HirNode::Call call;
  call.callee = "PrintLine";
  call.args.push_back(std::move(value));
  return call;
}
// Every let is mutable, so later assignment statements may target any declared name.
inline HirNode let(const std::string& name, HirType ty, HirNode init) {
  HirNode::Let node;
  node.name = name;
  node.ty = std::move(ty);
  node.init = std::make_unique<HirNode>(std::move(init));
  node.is_mutable = true;
  return node;
}
// The target is an Identifier node boxed like the value.
inline HirNode assign(const std::string& name, HirNode value) {
  return HirNode::Assign{std::make_unique<HirNode>(identifier(name)), std::make_unique<HirNode>(std::move(value))};
}

}  // namespace hir_build

// Generates small programs over integers, floats and truth values: lets,
// assignments, prints, if/else, counted while loops and inclusive loops, and
// early returns. Conditions are often literal or built from literals, so
// constant folding turns many branches into jumps. It avoids the two
// operations whose folded meaning differs from the C backend's on purpose
// (float Eq/Neq, Not of an integer).
class ProgramGenerator {
  using HirNode = hir::ir::HirNode;
  using HirType = hir::ir::HirType;

 public:
  explicit ProgramGenerator(std::uint64_t seed) : rng_(seed) {}

  hir::ir::HirFunction program() {
    hir::ir::HirFunction f;
    f.name = "main";
    f.ret_type = HirType::Infer{};
    // Creates between 3 and 8 top-level statements. Nested scopes have ended by then, so the lists
    // below hold only top-level names.
    statements(f.body, 0, 3 + pick(6));
    for (const std::string& name : ints_) f.body.push_back(hir_build::print_line(hir_build::identifier(name)));
    for (const std::string& name : floats_) f.body.push_back(hir_build::print_line(hir_build::identifier(name)));
    for (const std::string& name : bools_) f.body.push_back(hir_build::print_line(hir_build::identifier(name)));
    return f;
  }

 private:
  // Returns a uniform value in [0, n-1]; for example, pick(6) gives 0 to 5.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // True for percent of the 100 equally likely values; chance(30) holds for 0 to 29.
  bool chance(int percent) { return pick(100) < static_cast<std::size_t>(percent); }
  template <class T>
  const T& one_of(const std::vector<T>& items) {
    return items[pick(items.size())];
  }
  // One counter serves all prefixes, so names never repeat: for example, i0, f1, b2, i3.
  std::string fresh(const char* prefix) { return prefix + std::to_string(next_name_++); }

  // Kind 0 is a literal and kind 1 a variable, falling back to a literal when none is in reach.
  // Kinds 2 and 3 build a binary operation, and kind 4 a negation. From depth 3 only kinds 0 and 1
  // remain, which stops the recursion.
  HirNode int_expr(int depth) {
    // The extremes and the divisors 0 and -1 let generated code wrap on overflow and trap on
    // division.
    static const std::vector<std::int64_t> literals{0, 1, 2, 3, -1, 7, -7, 100, std::numeric_limits<std::int64_t>::max(),
                                                    std::numeric_limits<std::int64_t>::min()};
    const std::size_t kind = depth >= 3 ? pick(2) : pick(5);
    if (kind == 0 || (kind == 1 && readable_ints_.empty())) return HirNode::IntLiteral{one_of(literals)};
    if (kind == 1) return hir_build::identifier(one_of(readable_ints_));
    if (kind == 4) return hir_build::boxed_unary(hir::ir::HirUnaryOp::Neg, int_expr(depth + 1));
    static const std::vector<hir::ir::HirBinOp> ops{hir::ir::HirBinOp::Add, hir::ir::HirBinOp::Sub,
                                                   hir::ir::HirBinOp::Mul, hir::ir::HirBinOp::Div,
                                                   hir::ir::HirBinOp::Mod};
    return hir_build::boxed_binary(one_of(ops), int_expr(depth + 1), int_expr(depth + 1));
  }

  // Kind 0 is a literal, kind 1 a variable, kind 2 an arithmetic operation and kind 3 a negation.
  // Mod is never drawn for floats.
  HirNode float_expr(int depth) {
    // 1e300 squared overflows to infinity, and 0.0 next to -0.0 exercises signed zero.
    static const std::vector<double> literals{0.0, 0.5, -1.5, 0.1, 1e300, -0.0, 3.0};
    const std::size_t kind = depth >= 3 ? pick(2) : pick(4);
    if (kind == 0 || (kind == 1 && floats_.empty())) return HirNode::FloatLiteral{one_of(literals)};
    if (kind == 1) return hir_build::identifier(one_of(floats_));
    if (kind == 3) return hir_build::boxed_unary(hir::ir::HirUnaryOp::Neg, float_expr(depth + 1));
    static const std::vector<hir::ir::HirBinOp> ops{hir::ir::HirBinOp::Add, hir::ir::HirBinOp::Sub,
                                                   hir::ir::HirBinOp::Mul, hir::ir::HirBinOp::Div};
    return hir_build::boxed_binary(one_of(ops), float_expr(depth + 1), float_expr(depth + 1));
  }

  // Kinds are a literal, a variable, an integer comparison, a float ordering, Not of a truth
  // value, or a logical or equality operation on two truth values. Not is applied only to truth
  // values.
  HirNode bool_expr(int depth) {
    using hir::ir::HirBinOp;
    const std::size_t kind = depth >= 3 ? pick(2) : pick(6);
    if (kind == 0 || (kind == 1 && bools_.empty())) return HirNode::BoolLiteral{chance(50)};
    if (kind == 1) return hir_build::identifier(one_of(bools_));
    if (kind == 2) {
      static const std::vector<HirBinOp> ops{HirBinOp::Eq, HirBinOp::Neq, HirBinOp::Lt,
                                             HirBinOp::Gt, HirBinOp::Le,  HirBinOp::Ge};
      return hir_build::boxed_binary(one_of(ops), int_expr(depth + 1), int_expr(depth + 1));
    }
    if (kind == 3) {
      // Eq and Neq are left out for floats, as the class comment requires.
      static const std::vector<HirBinOp> ops{HirBinOp::Lt, HirBinOp::Gt, HirBinOp::Le, HirBinOp::Ge};
      return hir_build::boxed_binary(one_of(ops), float_expr(depth + 1), float_expr(depth + 1));
    }
    if (kind == 4) return hir_build::boxed_unary(hir::ir::HirUnaryOp::Not, bool_expr(depth + 1));
    static const std::vector<HirBinOp> ops{HirBinOp::And, HirBinOp::Or, HirBinOp::Eq, HirBinOp::Neq};
    return hir_build::boxed_binary(one_of(ops), bool_expr(depth + 1), bool_expr(depth + 1));
  }

  // Names declared in a nested body go out of reach when it ends, so no
  // statement reads a variable whose declaration may not have run.
  struct Scope {
    ProgramGenerator& gen;
    std::size_t ints, readable, floats, bools;
    // Records how long each list is on entry, so the destructor can drop every name pushed while
    // the scope lived. This works because names are only ever appended.
    explicit Scope(ProgramGenerator& g)
        : gen(g), ints(g.ints_.size()), readable(g.readable_ints_.size()), floats(g.floats_.size()),
          bools(g.bools_.size()) {}
    ~Scope() {
      gen.ints_.resize(ints);
      gen.readable_ints_.resize(readable);
      gen.floats_.resize(floats);
      gen.bools_.resize(bools);
    }
  };

  void statements(std::vector<HirNode>& out, int depth, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) statement(out, depth);
  }

  // Builds a nested body of 1 to 3 statements, one level deeper and in its own scope.
  void body(std::vector<HirNode>& out, int depth) {
    Scope scope(*this);
    statements(out, depth + 1, 1 + pick(3));
  }

  void statement(std::vector<HirNode>& out, int depth) {
    // From depth 2 only kinds 0 to 3 can be drawn, so ifs and loops stop nesting there.
    const std::size_t kind = depth >= 2 ? pick(4) : pick(8);
    switch (kind) {
      case 0: {
        const std::size_t type = pick(3);
        if (type == 0) {
          HirNode init = int_expr(0);
          std::string name = fresh("i");
          out.push_back(hir_build::let(name, HirType::Int{}, std::move(init)));
          // A declared integer goes into both lists, so it can be assigned and read.
          ints_.push_back(name);
          readable_ints_.push_back(name);
        } else if (type == 1) {
          HirNode init = float_expr(0);
          std::string name = fresh("f");
          out.push_back(hir_build::let(name, HirType::Float{}, std::move(init)));
          floats_.push_back(name);
        } else {
          HirNode init = bool_expr(0);
          std::string name = fresh("b");
          out.push_back(hir_build::let(name, HirType::Bool{}, std::move(init)));
          bools_.push_back(name);
        }
        return;
      }
      // Prefers an integer target and otherwise a truth value, and emits nothing when neither
      // exists. Floats are never reassigned.
      case 1:
        if (!ints_.empty()) out.push_back(hir_build::assign(one_of(ints_), int_expr(0)));
        else if (!bools_.empty()) out.push_back(hir_build::assign(one_of(bools_), bool_expr(0)));
        return;
      case 2: {
        const std::size_t type = pick(3);
        out.push_back(hir_build::print_line(type == 0 ? int_expr(0) : type == 1 ? float_expr(0) : bool_expr(0)));
        return;
      }
      case 3:
        // A return is drawn only inside a nested body, with 30% odds. Otherwise the statement
        // prints a string literal.
        if (depth > 0 && chance(30)) {
          out.push_back(HirNode::Return{});
          return;
        }
        out.push_back(hir_build::print_line(HirNode::StringLiteral{"s"}));
        return;
      case 4:
      case 5: {
        HirNode::If node;
        node.cond = std::make_unique<HirNode>(bool_expr(0));
        body(node.then_body, depth);
        if (chance(70)) body(node.else_body, depth);
        out.push_back(std::move(node));
        return;
      }
      case 6: {
        // let c = 0; while c < k { ...; c = c + 1 }
        const std::string counter = fresh("c");
        // The counter is declared in the enclosing list but never added to any name list. The body
        // can neither read nor assign it, so the loop runs its bound of 0 to 3 times unless the
        // body returns.
        out.push_back(hir_build::let(counter, HirType::Int{}, HirNode::IntLiteral{0}));
        HirNode::While node;
        node.cond = std::make_unique<HirNode>(hir_build::boxed_binary(hir::ir::HirBinOp::Lt, hir_build::identifier(counter),
                                                           HirNode::IntLiteral{static_cast<std::int64_t>(pick(4))}));
        body(node.body, depth);
        // The increment is appended after the generated statements, so it is always the last
        // statement of the body.
        node.body.push_back(
            hir_build::assign(counter, hir_build::boxed_binary(hir::ir::HirBinOp::Add, hir_build::identifier(counter), HirNode::IntLiteral{1})));
        out.push_back(std::move(node));
        return;
      }
      // Reached only from kind 7 at depths below 2. The bounds are literals, 0 to 2 for from and 0
      // to 3 for to.
      default: {
        HirNode::Loop node;
        node.var = fresh("k");
        node.from = std::make_unique<HirNode>(HirNode::IntLiteral{static_cast<std::int64_t>(pick(3))});
        node.to = std::make_unique<HirNode>(HirNode::IntLiteral{static_cast<std::int64_t>(pick(4))});
        {
          Scope scope(*this);
          // The loop variable is made readable only, so no statement assigns it, and it leaves
          // reach with the inner scope.
          readable_ints_.push_back(node.var.str());
          statements(node.body, depth + 1, 1 + pick(3));
        }
        out.push_back(std::move(node));
        return;
      }
    }
  }

  std::mt19937_64 rng_;
  int next_name_ = 0;
  std::vector<std::string> ints_;           // assignable integers
  std::vector<std::string> readable_ints_;  // also loop variables
  std::vector<std::string> floats_;
  std::vector<std::string> bools_;
};

}  // namespace mir_opt_test
