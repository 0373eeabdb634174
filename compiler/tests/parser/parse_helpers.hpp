#pragma once

// Helpers shared by the parser tests: run a rule on a text and describe the
// outcome as one comparable text.

#include <string>
#include <string_view>

#include "common/debug_text.hpp"
#include "parser/ast.hpp"
#include "parser/grammar.hpp"

namespace parser::testing_support {

// Every node of the arena, one per line, as "id: debug text".
inline std::string dump(const ast::AstArena& arena) {
  std::string out;
  for (std::size_t i = 0; i < arena.nodes.size(); ++i) {
    out += std::to_string(i) + ": " + common::debug_text(arena.nodes[i]) + "\n";
  }
  return out;
}

// The outcome of a node-building rule: on success the arena, "root N" and
// "rest «text»"; on failure "error «message» at N".
template <class Rule>
std::string run_rule(Rule rule, std::string_view text) {
  ast::AstArena arena;
  grammar::ParseContext ctx(arena);
  auto r = rule(ctx, error::Input(text));
  if (!r.ok) return "error " + r.error.message() + " at " + std::to_string(r.error.offset);
  return dump(arena) + "root " + std::to_string(r.value) + "\nrest " + std::string(r.rest.rest());
}

}  // namespace parser::testing_support
