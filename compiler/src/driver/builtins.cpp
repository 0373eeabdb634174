/*
 * Turns a compact table of builtin signatures into function types for the type checker. Each entry
 * spells its parameter types as a string of one-letter codes, plus one letter for its return type,
 * and `letter_type` maps each letter to a `Type`. `register_builtins` first binds Print and
 * PrintLine, each with its own fresh type variable, then binds every table entry into the
 * `TypeEnv` in table order. `builtin_names` lists the same names in the same order, so both
 * functions must keep walking the same table the same way. A letter outside I, F, B, S and V stops
 * the compiler through `common::fatal` the first time the table is registered.
 */
#include "driver/builtins.hpp"

#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fatal.hpp"

namespace driver::session {

namespace {

using typeck::context::FunctionType;
using typeck::context::Type;
using typeck::context::TypeEnv;

// A signature is written as letters, one per type: I Int, F Float, B Bool,
// S String, V Void.
struct Builtin {
  // The name bound in the environment, and also the name `builtin_names` reports for this entry.
  std::string_view name;
  // One letter per parameter, left to right, with an empty string for no parameters; for example
  // "SII" yields the parameter list (String, Int, Int).
  std::string_view params;
  // A single letter for the result type; 'V' marks a builtin that returns no value.
  char ret;
};

// Has no fallback type: every letter must have a case, or the call ends the process instead of
// returning.
Type letter_type(char letter) {
  switch (letter) {
    case 'I':
      return Type{Type::Int{}};
    case 'F':
      return Type{Type::Float{}};
    case 'B':
      return Type{Type::Bool{}};
    case 'S':
      return Type{Type::String{}};
    case 'V':
      return Type{Type::Void{}};
    default:
      // Any letter added to the table needs its own case above first, or registration aborts here.
      common::fatal("internal error: the builtin table uses an unknown type letter");
  }
}

// Every builtin after Print and PrintLine, in registration order.
constexpr Builtin table[] = {
    // Print and input.
    {"ReadLine", "", 'S'},
    {"ReadInt", "", 'I'},
    {"ReadFloat", "", 'F'},
    // Files.
    {"ReadAllText", "S", 'S'},
    {"WriteAllText", "SS", 'V'},
    {"AppendAllText", "SS", 'V'},
    {"FileExists", "S", 'B'},
    {"FileDelete", "S", 'V'},
    {"FileCopy", "SS", 'V'},
    {"FileMove", "SS", 'V'},
    {"FileSize", "S", 'I'},
    // Directories.
    {"DirCreate", "S", 'V'},
    {"DirDelete", "S", 'V'},
    {"DirExists", "S", 'B'},
    {"DirList", "S", 'S'},
    {"GetCurrentDir", "", 'S'},
    {"SetCurrentDir", "S", 'V'},
    // Console.
    {"ClearScreen", "", 'V'},
    {"CursorPos", "II", 'V'},
    {"GetCursorX", "", 'I'},
    {"GetCursorY", "", 'I'},
    {"SetColor", "I", 'V'},
    {"ReadKey", "", 'I'},
    // System.
    {"ExitF", "I", 'V'},
    {"SleepF", "I", 'V'},
    {"Exec", "S", 'I'},
    {"ExecOutput", "S", 'S'},
    {"GetEnv", "S", 'S'},
    {"SetEnv", "SS", 'V'},
    {"GetOS", "", 'S'},
    {"GetPID", "", 'I'},
    {"GetUserName", "", 'S'},
    {"GetHostName", "", 'S'},
    {"GetCPUCount", "", 'I'},
    // Time.
    {"NowUnix", "", 'I'},
    {"NowMillis", "", 'I'},
    {"NowString", "", 'S'},
    {"DateString", "", 'S'},
    {"TimeString", "", 'S'},
    {"Year", "", 'I'},
    {"Month", "", 'I'},
    {"Day", "", 'I'},
    {"Hour", "", 'I'},
    {"Minute", "", 'I'},
    {"Second", "", 'I'},
    // Strings.
    {"StringLen", "S", 'I'},
    {"StringSub", "SII", 'S'},
    {"StringSplit", "SS", 'S'},
    {"StringContains", "SS", 'B'},
    {"StringReplace", "SSS", 'S'},
    {"StringTrim", "S", 'S'},
    {"StringTrimLeft", "S", 'S'},
    {"StringTrimRight", "S", 'S'},
    {"StringToUpper", "S", 'S'},
    {"StringToLower", "S", 'S'},
    {"StringStartsWith", "SS", 'B'},
    {"StringEndsWith", "SS", 'B'},
    {"StringAt", "SI", 'S'},
    {"StringPadLeft", "SIS", 'S'},
    {"StringPadRight", "SIS", 'S'},
    // Conversions: ToInt, ToFloat and ToString take exactly the type they
    // return.
    {"ToInt", "I", 'I'},
    {"ToFloat", "F", 'F'},
    {"ToString", "S", 'S'},
    {"ParseInt", "S", 'I'},
    {"ParseFloat", "S", 'F'},
    {"Format", "SS", 'S'},
    {"IntToStr", "I", 'S'},
    {"FloatToStr", "F", 'S'},
    {"BoolToStr", "B", 'S'},
    {"StrToInt", "S", 'I'},
    {"StrToFloat", "S", 'F'},
    {"CharCode", "S", 'I'},
    {"CodeChar", "I", 'S'},
    // Mathematics: Floor, Ceil, Round and Trunc return Int.
    {"Abs", "I", 'I'},
    {"AbsF", "F", 'F'},
    {"Min", "II", 'I'},
    {"MinF", "FF", 'F'},
    {"Max", "II", 'I'},
    {"MaxF", "FF", 'F'},
    {"Clamp", "III", 'I'},
    {"ClampF", "FFF", 'F'},
    {"Sin", "F", 'F'},
    {"Cos", "F", 'F'},
    {"Tan", "F", 'F'},
    {"Asin", "F", 'F'},
    {"Acos", "F", 'F'},
    {"Atan", "F", 'F'},
    {"Atan2", "FF", 'F'},
    {"Sqrt", "F", 'F'},
    {"Pow", "FF", 'F'},
    {"Exp", "F", 'F'},
    {"Log", "F", 'F'},
    {"Log2", "F", 'F'},
    {"Log10", "F", 'F'},
    {"Floor", "F", 'I'},
    {"Ceil", "F", 'I'},
    {"Round", "F", 'I'},
    {"Trunc", "F", 'I'},
    {"Frac", "F", 'F'},
    {"Sign", "I", 'I'},
    {"SignF", "F", 'F'},
    {"Lerp", "FFF", 'F'},
    {"Random", "", 'F'},
    {"RandomRange", "FF", 'F'},
    {"RandomInt", "II", 'I'},
    {"SeedRandom", "I", 'V'},
    {"DegToRad", "F", 'F'},
    {"RadToDeg", "F", 'F'},
    {"Hypot", "FF", 'F'},
    // Raw memory.
    {"MemoryAddress", "I", 'I'},
    {"MemorySize", "", 'I'},
    {"StackAlloc", "I", 'I'},
    {"StackFree", "I", 'V'},
    {"CopyMem_", "III", 'V'},
    {"CompareMemory", "III", 'B'},
    {"SetMemory", "III", 'V'},
    // Processes.
    {"RunProcess", "SS", 'I'},
    {"KillProcess", "I", 'V'},
    {"ProcessExists", "I", 'B'},
    {"WaitProcess", "I", 'I'},
    // Network.
    {"HttpGet", "S", 'S'},
    {"HttpPost", "SS", 'S'},
    {"HttpGetJson", "S", 'S'},
    {"HttpPostJson", "SS", 'S'},
    {"DownloadFile", "SS", 'B'},
    {"PingHost", "S", 'B'},
    {"ResolveHost", "S", 'S'},
    // Type queries: each takes only the type it asks about; TypeOf takes Int.
    {"TypeOf", "I", 'S'},
    {"IsInt", "I", 'B'},
    {"IsFloat", "F", 'B'},
    {"IsString", "S", 'B'},
    {"IsBool", "B", 'B'},
};

}  // namespace

void register_builtins(TypeEnv& env) {
  // The type variable belongs to the stored signature: one per builtin, not
  // one per call.
  for (std::string_view name : {"Print", "PrintLine"}) {
    Type param = env.fresh_type_var();
    env.bind_fn(name, FunctionType{{std::move(param)}, Type{Type::Void{}}, false});
  }
  // Walks the table in declaration order, after Print and PrintLine, so the binding order matches
  // `builtin_names`.
  for (const Builtin& builtin : table) {
    std::vector<Type> params;
    // Each letter is exactly one parameter, so the letter count is the final size of the vector.
    params.reserve(builtin.params.size());
    // For example, "SS" pushes two String types, and an empty string leaves `params` empty.
    for (char letter : builtin.params) params.push_back(letter_type(letter));
    // The return letter goes through the same mapping, so a bad return letter also aborts here.
    env.bind_fn(builtin.name, FunctionType{std::move(params), letter_type(builtin.ret), false});
  }
}

std::vector<common::ShortString> builtin_names() {
  // Print and PrintLine come first, matching the order in which `register_builtins` binds them.
  std::vector<common::ShortString> names{common::ShortString("Print"), common::ShortString("PrintLine")};
  // Capacity covers the two names already present plus one per table entry, so the loop below does
  // not reallocate.
  names.reserve(std::size(table) + 2);
  // Builds each `ShortString` directly from the entry's `string_view` name, in table order.
  for (const Builtin& builtin : table) names.emplace_back(builtin.name);
  return names;
}

}  // namespace driver::session
