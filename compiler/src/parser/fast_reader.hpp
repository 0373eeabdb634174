#pragma once

// A fast reading of the common, valid program: one pass over the text that
// never abandons an alternative after it has appended nodes. The grammar
// rules try statement forms and operators in order and read text again
// after every abandoned alternative; for most programs the next characters
// already decide which alternative the rules will end up taking, and this
// reader takes only that one.
//
// It gives a result only when it is certain that the rules give the very
// same one: the same arena, node for node (including the order of creation),
// and the same root. Whenever an alternative would fail after appending a
// node, or the text holds an error, or the nesting grows deep, it gives up
// and `grammar::parse_program` reads the text again with the rules.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "parser/ast.hpp"

namespace parser::fast_reader {

// What a reading leaves for the rules besides its result.
struct Trail {
  // A statement that held a statement list, as the rules remember it: where
  // its reading began (before its leading whitespace), where it ended, and
  // its node.
  struct Compound {
    std::size_t from;
    std::size_t rest;
    ast::NodeId id;
  };
  // After a successful statement: every such statement read, the outermost
  // included (when `record_compounds` is set).
  bool record_compounds = false;
  std::vector<Compound> compounds;
  // After giving up: where the statements being read at that moment begin
  // (after their leading whitespace). Read from there, the reader would
  // give up again.
  std::vector<std::size_t> open_statements;
};

// Reads `source` into `arena` (which should be empty) and gives the root's
// id; gives nothing when the rules must read the text instead, leaving in
// `arena` whatever nodes were appended until then, and in `trail` the open
// statements.
std::optional<ast::NodeId> read_program(std::string_view source, ast::AstArena& arena, Trail& trail);

// One statement read as `grammar::stmt` reads it at `from` (its leading
// whitespace included), appending to `arena`, with `depth` levels of
// nesting already entered by the rules: the position after it and its node.
// The result is the rules' own only where no earlier reading of the rules
// has remembered a statement inside it; the caller sees to that.
struct StatementRead {
  std::size_t rest;
  ast::NodeId id;
};
std::optional<StatementRead> read_statement(std::string_view source, std::size_t from, ast::AstArena& arena,
                                            int depth, Trail& trail);

}  // namespace parser::fast_reader
