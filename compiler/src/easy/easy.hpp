#pragma once

#include <string>
#include <string_view>

// The easy syntax: an indentation-based form of Zelk in which blocks close by
// returning to a smaller indentation, statements need no ";", "print" takes
// bare words and the file needs no "Program" wrapper or "main" function.
// The conversion is text rewriting only: it never fails and never stops the
// program; whatever it does not recognise it passes on for the parser to judge.
namespace easy {

// Converts a whole easy-syntax text to plain Zelk text: blocks and statements
// by indentation, then a "fn main" unwrapped into top-level statements, then
// the "Program Main" wrapper unless the text already starts a program. The
// result always ends with a line feed.
std::string transpile(std::string_view source);

// Converts one line of easy syntax, without its indentation, to plain syntax,
// without the block brace and without the final ";".
std::string process_line(std::string_view line);

// Whether a line reads as a call written without parentheses ("Name arg arg").
bool looks_like_call(std::string_view line);

// Converts "Name arg arg" to "Name(arg, arg)", quoting bare words.
std::string process_implicit_call(std::string_view line);

}  // namespace easy
