#include "codegen/c_backend.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <unordered_map>

#include "codegen/runtime/runtime_lib.hpp"
#include "platform/platform.hpp"

namespace codegen::c_backend {

namespace {

// The fixed start of every file. The Windows-only headers stand in their own
// branch; elsewhere the runtime text brings the POSIX headers it needs, and
// the feature-test line makes the C library declare them.
constexpr std::string_view header_start = "#ifdef _WIN32\n#define WIN32_LEAN_AND_MEAN\n#endif\n";
constexpr std::string_view header_includes =
    "#include <stdio.h>\n"
    "#include <stdlib.h>\n"
    "#include <stdint.h>\n"
    "#include <stdbool.h>\n"
    "#include <stddef.h>\n"
    "#include <string.h>\n"
    "#include <math.h>\n"
    "#include <time.h>\n"
    "#include <ctype.h>\n"
    "#include <sys/stat.h>\n"
    "#ifdef _WIN32\n"
    "#include <direct.h>\n"
    "#include <process.h>\n"
    "#include <conio.h>\n"
    "#include <winsock2.h>\n"
    "#include <ws2tcpip.h>\n"
    "#include <windows.h>\n"
    "#else\n"
    "#include <unistd.h>\n"
    "#endif\n"
    "\n"
    "int8_t _zk_retbuf[65536];\n"
    "\n"
    "int64_t _zk_print_str(const int8_t* s);\n"
    "int64_t _zk_print_int(int64_t v);\n"
    "int64_t _zk_print_float(double v);\n"
    "int64_t _zk_print_newline();\n"
    "\n";

// Helpers the generated functions call: texts are joined and compared by
// their bytes, and a text result of the runtime, which lives in the shared
// result buffer that the next call overwrites, is copied aside once it is
// kept in a value.
constexpr std::string_view support_functions =
    "static inline int8_t* _zk_text(int64_t v) {\n"
    "    const char* s = (const char*)(intptr_t)v;\n"
    "    if (s == NULL) return (int8_t*)\"\";\n"
    "    if (s < (const char*)_zk_retbuf || s >= (const char*)_zk_retbuf + sizeof _zk_retbuf) return (int8_t*)s;\n"
    "    size_t n = strlen(s);\n"
    "    char* copy = (char*)malloc(n + 1);\n"
    "    if (copy == NULL) { fputs(\"out of memory\\n\", stderr); exit(101); }\n"
    "    memcpy(copy, s, n + 1);\n"
    "    return (int8_t*)copy;\n"
    "}\n"
    "static inline int8_t* _zk_str_concat(const int8_t* a, const int8_t* b) {\n"
    "    const char* x = a ? (const char*)a : \"\";\n"
    "    const char* y = b ? (const char*)b : \"\";\n"
    "    size_t n = strlen(x), m = strlen(y);\n"
    "    char* joined = (char*)malloc(n + m + 1);\n"
    "    if (joined == NULL) { fputs(\"out of memory\\n\", stderr); exit(101); }\n"
    "    memcpy(joined, x, n);\n"
    "    memcpy(joined + n, y, m + 1);\n"
    "    return (int8_t*)joined;\n"
    "}\n"
    "static inline int64_t _zk_str_cmp(const int8_t* a, const int8_t* b) {\n"
    "    return strcmp(a ? (const char*)a : \"\", b ? (const char*)b : \"\");\n"
    "}\n"
    "\n";

// What the runtime text declares for one function: its C result type and
// its parameter types, read from the runtime's own prototype lines.
struct RuntimePrototype {
  CMirType ret;
  std::vector<CMirType> params;
};

CMirType c_type_from_text(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text == "double") return CMirType::F64;
  if (text.find('*') != std::string_view::npos) return CMirType::text();
  return CMirType::I64;
}

std::optional<RuntimePrototype> runtime_prototype(std::string_view name) {
  std::string_view all = runtime::RUNTIME_PROTOTYPES;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    start = end + 1;
    std::size_t open = line.find('(');
    std::size_t space = line.rfind(' ', open);
    if (open == std::string_view::npos || space == std::string_view::npos || line.front() == '#') continue;
    if (line.substr(space + 1, open - space - 1) != name) continue;
    RuntimePrototype prototype{c_type_from_text(line.substr(0, space)), {}};
    std::string_view params = line.substr(open + 1, line.find(')', open) - open - 1);
    if (params == "void" || params.empty()) return prototype;
    std::size_t p = 0;
    while (p <= params.size()) {
      std::size_t comma = params.find(',', p);
      if (comma == std::string_view::npos) comma = params.size();
      prototype.params.push_back(c_type_from_text(params.substr(p, comma - p)));
      p = comma + 1;
    }
    return prototype;
  }
  return std::nullopt;
}

// A typed wrapper over a builtin's runtime function: the generated code
// passes and receives values of the builtin's own types, and the wrapper
// makes the runtime's int64_t addresses of them.
std::string builtin_wrapper(const std::string& name) {
  auto signature = builtin_signature(name);
  if (!signature) return {};
  auto prototype = runtime_prototype(name);
  std::string ret_text = emit_c_type(signature->ret);
  std::string text = "static inline " + ret_text + " _zk_b_" + name + "(";
  std::string call = name + "(";
  for (std::size_t i = 0; i < signature->params.size(); ++i) {
    const CMirType& param = signature->params[i];
    std::string arg = "a" + std::to_string(i);
    if (i > 0) {
      text += ", ";
      call += ", ";
    }
    text += emit_c_type(param) + " " + arg;
    CMirType runtime_param =
        prototype && i < prototype->params.size() ? prototype->params[i] : CMirType(CMirType::I64);
    call += c_convert(arg, param, runtime_param);
  }
  if (signature->params.empty()) text += "void";
  call += ")";
  text += ") {\n";
  CMirType runtime_ret = prototype ? prototype->ret : CMirType(CMirType::I64);
  if (!signature->returns_value) {
    text += "    " + call + ";\n    return 0;\n}\n";
  } else if (signature->ret.tag == CMirType::Ptr) {
    text += "    return _zk_text(" + c_convert(call, runtime_ret, CMirType::I64) + ");\n}\n";
  } else if (signature->ret.tag == CMirType::Bool) {
    text += "    return " + call + " != 0;\n}\n";
  } else {
    text += "    return " + c_convert(call, runtime_ret, signature->ret) + ";\n}\n";
  }
  return text;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string join_names(const std::vector<ShortString>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i].view();
  }
  return out;
}

// The position of each string constant's value name, for the declares that
// point at it; the first entry of a name wins.
using StringPositions = std::unordered_map<ShortString, std::size_t, common::FxHash, std::equal_to<>>;

StringPositions string_positions(const CMirModule& module) {
  StringPositions positions;
  for (std::size_t s = 0; s < module.strings.size(); ++s) positions.try_emplace(module.strings[s].first, s);
  return positions;
}

std::string instruction_text(const CMirInst& inst, const StringPositions& strings) {
  return std::visit(
      [&](const auto& i) -> std::string {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, CMirInst::Declare>) {
          if (i.ty.tag == CMirType::Void) return ";";  // a hint or marker: nothing to compute
          if (auto s = strings.find(i.name); s != strings.end())
            return std::string(i.name.view()) + " = (int8_t*)_s" + std::to_string(s->second) + ";";
          return std::string(i.name.view()) + " = 0;";
        } else if constexpr (std::is_same_v<I, CMirInst::Assign> || std::is_same_v<I, CMirInst::Store>) {
          return std::string(i.dest.view()) + " = " + std::string(i.src.view()) + ";";
        } else if constexpr (std::is_same_v<I, CMirInst::Binary>) {
          if (i.op == "=") return std::string(i.dest.view()) + " = " + std::string(i.lhs.view()) + ";";
          return std::string(i.dest.view()) + " = " + std::string(i.lhs.view()) + " " + i.op + " " +
                 std::string(i.rhs.view()) + ";";
        } else if constexpr (std::is_same_v<I, CMirInst::Call>) {
          // A print-line call is the print call followed by a line break.
          std::string func = i.func;
          bool newline = func.rfind("_zk_print_", 0) == 0 && ends_with(func, "_nl");
          if (newline) func.resize(func.size() - 3);
          std::string text = func + "(" + join_names(i.args) + ");";
          if (i.dest) text = std::string(i.dest->view()) + " = " + text;
          if (newline) text += "\n    _zk_print_newline();";
          return text;
        } else {
          return i.value ? "return " + std::string(i.value->view()) + ";" : "return 0;";
        }
      },
      inst.value);
}

std::string terminator_text(const CTerminator& terminator) {
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, CTerminator::Goto>) {
          return "goto " + std::string(t.label.view()) + ";";
        } else if constexpr (std::is_same_v<T, CTerminator::Branch>) {
          return "if (" + std::string(t.cond.view()) + ") { goto " + std::string(t.then_label.view()) +
                 "; } else { goto " + std::string(t.else_label.view()) + "; }";
        } else if constexpr (std::is_same_v<T, CTerminator::Return>) {
          return t.value ? "return " + std::string(t.value->view()) + ";" : "return 0;";
        } else {
          return "__builtin_unreachable();";
        }
      },
      terminator.value);
}

void write_function(std::string& out, const CMirFunction& function, const StringPositions& strings) {
  out += emit_c_type(function.ret_type) + " " + function.name + "(" + join(param_decls(function.params), ", ") +
         ") {\n";
  std::set<ShortString> declared;
  for (const auto& block : function.blocks) {
    for (const auto& inst : block.insts) {
      const auto* d = std::get_if<CMirInst::Declare>(&inst.value);
      if (d == nullptr || d->ty.tag == CMirType::Void) continue;
      declared.insert(d->name);
      out += "    " + emit_c_type(d->ty) + " " + std::string(d->name.view()) + ";\n";
    }
  }
  std::set<ShortString> temporaries;
  for (const auto& block : function.blocks) {
    for (const auto& inst : block.insts) {
      std::visit(
          [&](const auto& i) {
            using I = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<I, CMirInst::Assign> || std::is_same_v<I, CMirInst::Binary>) {
              temporaries.insert(i.dest);
            } else if constexpr (std::is_same_v<I, CMirInst::Call>) {
              if (i.dest) temporaries.insert(*i.dest);
            }
          },
          inst.value);
    }
  }
  for (const auto& name : temporaries) {
    if (declared.count(name) || name.empty()) continue;
    auto typed = function.temp_types.find(name);
    std::string type = typed == function.temp_types.end() ? "int64_t" : emit_c_type(typed->second);
    out += "    " + type + " " + std::string(name.view()) + ";\n";
  }
  for (std::size_t b = 0; b < function.blocks.size(); ++b) {
    const auto& block = function.blocks[b];
    if (b > 0) out += std::string(block.label.view()) + ":\n";
    for (const auto& inst : block.insts) out += "    " + instruction_text(inst, strings) + "\n";
    out += "    " + terminator_text(block.terminator) + "\n";
  }
  out += "}\n\n";
}

}  // namespace

std::string emit_c_type(const CMirType& type) { return c_type_text(type); }

std::vector<std::string> param_decls(const std::vector<std::pair<ShortString, CMirType>>& params) {
  std::vector<std::string> decls;
  for (const auto& [name, type] : params) decls.push_back(emit_c_type(type) + " " + std::string(name.view()));
  return decls;
}

std::string executable_path(std::string_view output) {
  if (ends_with(output, ".exe")) return std::string(output);
  return std::string(output) + ".exe";
}

std::string c_file_path(std::string_view executable) { return std::string(executable) + ".c"; }

std::string escape_c_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // A second question mark is escaped so that no two in a row can start a
    // trigraph under -std=c99.
    if (c == '?' && i > 0 && text[i - 1] == '?') {
      out += "\\?";
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string c_text(const CMirModule& module) {
  std::string out;
  out.reserve(runtime::RUNTIME_LIB.size() + 4096);
  out += runtime::RUNTIME_POSIX_FEATURES;
  out += header_start;
  out += header_includes;

  // Runtime functions are called before the runtime text defines them.
  out += runtime::RUNTIME_PROTOTYPES;
  if (!runtime::RUNTIME_PROTOTYPES.empty() && runtime::RUNTIME_PROTOTYPES.back() != '\n') out += '\n';
  out += '\n';
  out += support_functions;
  for (const auto& name : module.builtins_used) {
    std::string wrapper = builtin_wrapper(name);
    if (!wrapper.empty()) out += wrapper + "\n";
  }

  for (const auto& function : module.functions) {
    std::vector<std::string> types;
    for (const auto& param : function.params) types.push_back(emit_c_type(param.second));
    out += emit_c_type(function.ret_type) + " " + function.name + "(" + join(types, ", ") + ");\n";
  }
  out += '\n';

  if (!module.strings.empty()) {
    for (std::size_t i = 0; i < module.strings.size(); ++i)
      out += "const char _s" + std::to_string(i) + "[] = \"" + escape_c_string(module.strings[i].second.view()) +
             "\";\n";
    out += '\n';
  }

  const CMirFunction* entry = nullptr;
  StringPositions strings = string_positions(module);
  for (const auto& function : module.functions) {
    if (function.source_name == "main" && !function.blocks.empty() && entry == nullptr) entry = &function;
    if (!function.blocks.empty()) write_function(out, function, strings);
  }
  // The program's entry calls the Zelk entry function, whose int64_t result
  // becomes the exit status, so that C and C++ compilers both accept it.
  if (entry != nullptr) out += "int main(void) {\n    return (int)" + entry->name + "();\n}\n\n";

  out += runtime::RUNTIME_LIB;
  out += '\n';
  return out;
}

common::Result<std::string> generate(const CMirModule& module, std::string_view output,
                                     const std::vector<std::string>& link_libs, std::string_view opt_level, bool cpp) {
  std::string executable = executable_path(output);
  std::string c_file = c_file_path(executable);
  std::string text = c_text(module);

  std::ofstream file(c_file, std::ios::binary | std::ios::trunc);
  if (!file) return common::Error{"failed to write C: " + std::string(std::strerror(errno))};
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  if (!file) return common::Error{"failed to write C: " + std::string(std::strerror(errno))};

  return compile(executable, c_file, link_libs, opt_level, cpp);
}

std::string_view optimisation_flag(std::string_view opt_level) {
  if (opt_level == "0") return "-O0";
  if (opt_level == "1") return "-O1";
  if (opt_level == "3") return "-O3";
  if (opt_level == "s") return "-Os";
  if (opt_level == "z") return "-Oz";
  return "-O2";
}

std::vector<std::string> compile_arguments(std::string_view executable, std::string_view c_file,
                                           const std::vector<std::string>& link_libs, std::string_view opt_level,
                                           bool cpp) {
  std::vector<std::string> args{std::string(optimisation_flag(opt_level)),
                                "-flto",
                                cpp ? "-std=c++17" : "-std=c99",
                                "-o",
                                std::string(executable),
                                std::string(c_file),
                                std::string(platform::runtime_link_flag)};
  if (cpp) args.emplace_back("-lstdc++");
  for (const auto& lib : link_libs) args.push_back("-l" + lib);
  return args;
}

namespace {

bool probe(const std::string& program, const std::vector<std::pair<std::string, std::string>>& env) {
  auto outcome = platform::run_process(
      {program, {"--version"}, env, platform::Stream::Discard, platform::Stream::Discard});
  return outcome.ok() && outcome->exit_code == 0;
}

// The child's environment: the compiler's folder in front of PATH.
std::vector<std::pair<std::string, std::string>> compiler_environment(const CompilerChoice& choice) {
  // A bare name has no folder; an empty entry in front of PATH would make
  // the child search the current folder, so nothing is added then.
  if (choice.folder.empty()) return {};
  auto path = platform::get_env_utf8("PATH");
  std::string value = choice.folder + platform::path_list_separator;
  if (path) value += *path;
  return {{"PATH", value}};
}

}  // namespace

std::optional<CompilerChoice> find_compiler(std::string_view requested) {
  std::string name(requested);
  if (probe(name, {})) return CompilerChoice{name, ""};
  if (name == "gcc" && probe("g++", {})) return CompilerChoice{"g++", ""};
  for (const auto& folder : platform::compiler_install_dirs()) {
    std::filesystem::path candidate = std::filesystem::path(folder) / (name + ".exe");
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)))
      return CompilerChoice{candidate.string(), folder};
  }
  return std::nullopt;
}

common::Result<std::string> compile(std::string_view executable, std::string_view c_file,
                                    const std::vector<std::string>& link_libs, std::string_view opt_level, bool cpp) {
  std::string requested = cpp ? "g++" : "gcc";
  std::string not_found = requested + " not found or compilation failed";
  CompilerChoice choice = find_compiler(requested).value_or(CompilerChoice{requested, ""});
  auto env = compiler_environment(choice);
  if (!probe(choice.program, env)) return common::Error{not_found};

  auto outcome = platform::run_process({choice.program, compile_arguments(executable, c_file, link_libs, opt_level, cpp),
                                        env, platform::Stream::Inherit, platform::Stream::Inherit});
  if (!outcome.ok()) return common::Error{requested + ": " + outcome.error()};
  if (outcome->exit_code != 0) return common::Error{not_found};

  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(c_file), ignored);
  return std::string(executable);
}

}  // namespace codegen::c_backend
