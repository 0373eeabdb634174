#pragma once

// The C backend: writes a C-level module as one self-contained C file (a
// fixed header, prototypes, string constants, the functions and the runtime
// library text) and drives the external C compiler over it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codegen/cmir.hpp"
#include "common/result.hpp"

namespace codegen::c_backend {

// Writes the C file for `output` and compiles it; gives the executable's
// path. The executable is `output`, with ".exe" appended unless it already
// ends so; the C file is the executable's path with ".c" appended (where
// that name is too long for the folder, or starts with "@", a new file
// beside the executable, named after it cut short or without the "@" and
// ending in ".c"), removed after a successful compile. A signal that asks
// the process to end meanwhile stops the compiler and everything it
// started, and removes the C file and the unfinished executable before the
// process ends.
common::Result<std::string> generate(const CMirModule& module, std::string_view output,
                                     const std::vector<std::string>& link_libs, std::string_view opt_level, bool cpp);

// The C type text of a type: "int64_t", "double", "int8_t*", ...
std::string emit_c_type(const CMirType& type);

// "{type} {name}" for each parameter.
std::vector<std::string> param_decls(const std::vector<std::pair<ShortString, CMirType>>& params);

// The file names for an output path.
std::string executable_path(std::string_view output);
std::string c_file_path(std::string_view executable);

// The whole C text of a module.
std::string c_text(const CMirModule& module);

// What a generated file declares before the user's functions: the C library
// headers, the runtime's result buffer, print functions and prototypes, the
// text helpers and a typed wrapper for each builtin in `builtins_used`. It
// compiles as C and as C++, so the game backend's C++ uses it too.
std::string runtime_declarations(const std::vector<std::string>& builtins_used);

// The definitions of the string constants, "_s{}" by position, each on a
// line of its own, then an empty line; empty without constants.
std::string string_constants(const std::vector<std::pair<ShortString, ShortString>>& constants);

// The function the program starts in: the first one named "main" that has
// a body; nothing when there is none.
const CMirFunction* entry_function(const CMirModule& module);

// The string constant's text with its escapes, ready to stand between
// double quotes in C.
std::string escape_c_string(std::string_view text);

// The external compiler step, apart so that it can be exercised alone.
struct CompilerChoice {
  std::string program;  // a bare name or a full path
  // The folder to put in front of the child's PATH; empty for a bare name.
  std::string folder;
};

// Finds the compiler for the requested name ("gcc" or "g++"), or nothing.
std::optional<CompilerChoice> find_compiler(std::string_view requested);

// The optimisation flag for an optimisation level text.
std::string_view optimisation_flag(std::string_view opt_level);

// The compiler's arguments after its name, in order. The two paths are
// passed so that neither can be read as an option.
std::vector<std::string> compile_arguments(std::string_view executable, std::string_view c_file,
                                           const std::vector<std::string>& link_libs, std::string_view opt_level,
                                           bool cpp);

// Runs the compiler over the written C file.
common::Result<std::string> compile(std::string_view executable, std::string_view c_file,
                                    const std::vector<std::string>& link_libs, std::string_view opt_level, bool cpp);

}  // namespace codegen::c_backend
