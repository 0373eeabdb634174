#pragma once

// The game backend: a MIR module as one C++20 source file written against
// the engine header "tav_runtime.h" and its namespace `tav`, ending in a
// fixed `main` that drives the engine's loop. Nothing here compiles the file.
//
// The module goes through the C target's conversion first, so that a game
// program computes exactly what the same program built for the C target
// computes: every value has the C type that conversion gives it, texts join
// and compare by their bytes, functions carry their C names (out of the way
// of every C and C++ keyword) and builtins call the C runtime library, whose
// text the file holds. Every value is declared at the top of its function,
// so a jump to a label never passes an initialisation, and each instruction
// is an assignment. The converted functions stand inside `namespace zk`, and
// each frame of the engine's loop runs the program's entry function once.
//
// Prints go to the engine's console function `_zk_print`, which takes an
// int64_t, a double or a C string and writes it without a line end, as the C
// runtime's print functions do; a print-line call then prints "\n" with it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "common/short_string.hpp"
#include "mir/ir.hpp"

namespace codegen::game {

using common::ShortString;

struct GameMirType {
  struct I64 {};
  struct F64 {};
  struct Bool {};
  struct Void {};
  // A pointer; the text ignores the pointee.
  struct Ptr {
    std::vector<GameMirType> pointee;  // exactly one element; a vector so the type can nest
  };
  struct Float4 {};
  struct Float4x4 {};
  struct Quat {};

  using Variant = std::variant<I64, F64, Bool, Void, Ptr, Float4, Float4x4, Quat>;
  Variant value;
};

// "int64_t", "double", "bool", "void", "int8_t*", "tav::float4",
// "tav::float4x4", "tav::Quat". Every pointer the conversion makes holds a
// text, and texts are pointers to bytes, as in the C target.
std::string_view type_text(const GameMirType& type);

struct GameMirInst {
  struct Placeholder {};
  // A value-initialised local: "{type} {name} {};".
  struct Declare {
    ShortString name;
    GameMirType ty;
  };
  struct Let {
    ShortString dest;
    ShortString src;
  };
  struct Assign {
    ShortString dest;
    ShortString src;
  };
  // With op "/* lit */" the value is lhs alone.
  struct Binary {
    ShortString dest;
    ShortString op;
    ShortString lhs;
    ShortString rhs;
  };
  struct Call {
    std::optional<ShortString> dest;
    ShortString func;
    std::vector<ShortString> args;
  };
  struct Query {
    ShortString dest;
    std::vector<ShortString> components;
  };
  struct RenderPass {
    ShortString name;
    ShortString target;
    std::vector<ShortString> inputs;
  };
  struct PhysicsStep {
    double dt = 0.0;
  };
  struct Float4Op {
    ShortString dest;
    ShortString op;
    ShortString a;
    ShortString b;
  };

  using Variant =
      std::variant<Placeholder, Declare, Let, Assign, Binary, Call, Query, RenderPass, PhysicsStep, Float4Op>;
  Variant value;
};

// The statement text of an instruction, without indentation.
std::string inst_text(const GameMirInst& inst);

struct GameTerminator {
  struct Goto {
    ShortString label;
  };
  struct Branch {
    ShortString cond;
    ShortString then_label;
    ShortString else_label;
  };
  // "return {value};"; without a value "return;" in a void function and
  // "return {};" (the value-initialised result) in any other.
  struct Return {
    std::optional<ShortString> value;
  };
  struct Unreachable {};

  using Variant = std::variant<Goto, Branch, Return, Unreachable>;
  Variant value;
};

// The statement text of a terminator in a function returning `ret_type`.
std::string terminator_text(const GameTerminator& terminator, const GameMirType& ret_type);

struct GameBasicBlock {
  std::vector<GameMirInst> insts;
  ShortString label;  // "bb{}" with the MIR block's id
  GameTerminator terminator;
};

// A local declared at the top of a function body: "{type} {name} {};".
struct GameLocal {
  ShortString name;
  std::string type;   // C++ type text
  std::string first;  // the starting value, "{}" where value-initialisation gives the zero
};

struct GameMirFunction {
  GameMirType ret_type;
  std::string name;  // the C++ name
  std::vector<std::pair<ShortString, GameMirType>> params;
  std::vector<GameBasicBlock> blocks;
  std::vector<std::pair<ShortString, std::vector<ShortString>>> queries;  // left empty by the conversion
  // Declared before the first block: the function's variables, then every
  // other value it keeps, in the order the instructions first set them.
  std::vector<GameLocal> locals;
};

struct GameMirModule {
  std::string name;
  std::vector<GameMirFunction> functions;
  std::vector<ShortString> archetypes;                         // left empty by the conversion
  std::vector<std::pair<ShortString, ShortString>> render_passes;  // (name, target); left empty
  // The string constants ("_s{}" by position) and the builtins the program
  // calls, as the C target lists them.
  std::vector<std::pair<ShortString, ShortString>> strings;
  std::vector<std::string> builtins_used;
  // The C++ name of the program's entry function, which every frame runs;
  // empty when the module has none.
  std::string entry;
};

GameMirType convert_type(const mir::ir::MirType& type);

// ("p{}" with the position from 0, converted type) for each parameter type.
std::vector<std::pair<ShortString, GameMirType>> game_params(const std::vector<mir::ir::MirType>& params);

// The game form of a module; cannot fail.
GameMirModule convert_module(const mir::ir::MirModule& module);

// The file name for an output path: `output` itself when it ends with
// ".cpp", else `output` with ".cpp" appended.
std::string cpp_path(std::string_view output);

// The whole C++ text of a module.
std::string cpp_text(const GameMirModule& module);

// Writes the C++ text to `cpp_path(output)` and returns that path, or
// "failed to write game C++: {}" with the system's error text.
common::Result<std::string> generate(const GameMirModule& module, std::string_view output);

}  // namespace codegen::game
