#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "parser/ast.hpp"

namespace test_support {

// The pieces of a random syntax tree. Children are always nodes made
// earlier, so trees are acyclic; recent nodes are preferred so that trees
// grow deep, and older ones are picked too so that subtrees are shared.
class RandomAst {
 public:
  explicit RandomAst(unsigned seed) : rng_(seed) {}

  parser::ast::AstArena arena;

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(std::size_t one_in) { return below(one_in) == 0; }

  parser::ast::NodeId child() {
    const std::size_t size = arena.size();
    if (size == 0) return arena.alloc(parser::ast::IntLiteral{1});
    if (chance(4)) return static_cast<parser::ast::NodeId>(below(size));
    return static_cast<parser::ast::NodeId>(size - 1 - below(std::min<std::size_t>(size, 6)));
  }
  std::vector<parser::ast::NodeId> some(std::size_t most) {
    std::vector<parser::ast::NodeId> ids;
    for (std::size_t n = below(most + 1); n > 0; --n) ids.push_back(child());
    return ids;
  }
  std::optional<parser::ast::NodeId> maybe_child() { return chance(3) ? std::nullopt : std::optional(child()); }

  // A type annotation named from `names`; tensors get one dimension when
  // `tensor_dims` is set.
  parser::ast::TypeExpr type(std::span<const char* const> names, bool tensor_dims, int depth = 0) {
    using parser::ast::TypeExpr;
    switch (depth > 2 ? 0 : below(5)) {
      case 0:
        return TypeExpr::Named{names[below(names.size())]};
      case 1:
        return TypeExpr::Optional{parser::ast::boxed(type(names, tensor_dims, depth + 1))};
      case 2: {
        TypeExpr element = type(names, tensor_dims, depth + 1);
        std::vector<TypeExpr> dims;
        if (tensor_dims) dims.push_back(type(names, tensor_dims, depth + 1));
        return TypeExpr::Tensor{parser::ast::boxed(std::move(element)), std::move(dims)};
      }
      case 3: {
        std::vector<TypeExpr> params;
        params.push_back(type(names, tensor_dims, depth + 1));
        return TypeExpr::Function{std::move(params), parser::ast::boxed(type(names, tensor_dims, depth + 1))};
      }
      default:
        return TypeExpr::Infer{};
    }
  }

 private:
  std::mt19937 rng_;
};

}  // namespace test_support
