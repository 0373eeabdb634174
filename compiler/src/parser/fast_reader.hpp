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

#include <optional>
#include <string_view>

#include "parser/ast.hpp"

namespace parser::fast_reader {

// Reads `source` into `arena` (which should be empty) and gives the root's
// id; gives nothing when the rules must read the text instead, leaving in
// `arena` whatever nodes were appended until then.
std::optional<ast::NodeId> read_program(std::string_view source, ast::AstArena& arena);

}  // namespace parser::fast_reader
