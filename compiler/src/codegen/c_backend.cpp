#include "codegen/c_backend.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "codegen/runtime/runtime_lib.hpp"
#include "common/debug_text.hpp"
#include "platform/files.hpp"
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
// kept in a value. Whole-number division by zero stops the program with a
// message and status 101, what is printed so far written out first, since a
// trap would lose it; the smallest Int divided by -1 wraps to itself (its
// remainder is 0), which C leaves undefined. Sums, differences, products and
// negations wrap around in 64 bits: they are computed on unsigned values,
// and `_zk_wrap` reads the bits back as a signed value without the
// conversion C leaves to the compiler, so that the text holds no overflow
// whatever compiler and flags build it.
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
    "static inline void _zk_division_by_zero(void) {\n"
    "    fflush(stdout);\n"
    "    fputs(\"error: division by zero\\n\", stderr);\n"
    "    exit(101);\n"
    "}\n"
    "static inline int64_t _zk_wrap(uint64_t u) {\n"
    "    if (u <= (uint64_t)INT64_MAX) return (int64_t)u;\n"
    "    return (int64_t)(u - (uint64_t)INT64_MAX - 1) - INT64_MAX - 1;\n"
    "}\n"
    "static inline int64_t _zk_add(int64_t a, int64_t b) { return _zk_wrap((uint64_t)a + (uint64_t)b); }\n"
    "static inline int64_t _zk_sub(int64_t a, int64_t b) { return _zk_wrap((uint64_t)a - (uint64_t)b); }\n"
    "static inline int64_t _zk_mul(int64_t a, int64_t b) { return _zk_wrap((uint64_t)a * (uint64_t)b); }\n"
    "static inline int64_t _zk_neg(int64_t a) { return _zk_wrap(0 - (uint64_t)a); }\n"
    "static inline int64_t _zk_div(int64_t a, int64_t b) {\n"
    "    if (b == 0) _zk_division_by_zero();\n"
    "    if (b == -1) return _zk_neg(a);\n"
    "    return a / b;\n"
    "}\n"
    "static inline int64_t _zk_mod(int64_t a, int64_t b) {\n"
    "    if (b == 0) _zk_division_by_zero();\n"
    "    if (b == -1) return 0;\n"
    "    return a % b;\n"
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

// The C text under construction. Pieces are copied through a cursor into
// room reserved ahead: appending a name is a bounds check and a short copy,
// with no library call per piece.
class TextSink {
 public:
  // Reserves `expected` bytes; they are made usable a step at a time, so
  // that an overestimate costs address space, not memory that is touched.
  explicit TextSink(std::size_t expected) {
    platform::reserve_large(text_, expected);
    text_.resize(std::min(expected, step));
  }

  [[gnu::always_inline]] void put(std::string_view piece) {
    if (piece.size() > text_.size() - used_) grow(piece.size());
    copy_piece(text_.data() + used_, piece.data(), piece.size());
    used_ += piece.size();
  }
  [[gnu::always_inline]] void put(char c) {
    if (used_ == text_.size()) grow(1);
    text_[used_++] = c;
  }
  // Room for `n` more bytes: a line whose length is bounded ahead is written
  // through the returned cursor with no further checks, then `close`d.
  char* open(std::size_t n) {
    if (n > text_.size() - used_) grow(n);
    return text_.data() + used_;
  }
  void close(const char* end) { used_ = static_cast<std::size_t>(end - text_.data()); }

  [[gnu::always_inline]] static char* write(char* at, std::string_view piece) {
    copy_piece(at, piece.data(), piece.size());
    return at + piece.size();
  }
  [[gnu::always_inline]] static char* write(char* at, char c) {
    *at = c;
    return at + 1;
  }

  void put_number(std::size_t number) {
    char buf[24];
    char* end = std::to_chars(buf, buf + sizeof buf, number).ptr;
    put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }
  // The text written so far; the sink is empty afterwards.
  std::string take() {
    text_.resize(used_);
    used_ = 0;
    return std::move(text_);
  }

 private:
  [[gnu::noinline]] void grow(std::size_t more) {
    std::size_t size = text_.size() + std::max(more, step);
    if (size <= text_.capacity()) {
      text_.resize(size);
      return;
    }
    // Past the reservation the text grows by a quarter, where a string would
    // double: an estimate a little short must not cost twice the text, and
    // the old and the new text are both held while it is copied over.
    std::string larger;
    platform::reserve_large(larger, std::max(size, text_.capacity() + text_.capacity() / 4));
    larger.assign(text_, 0, used_);
    larger.resize(size);
    text_ = std::move(larger);
  }

  static constexpr std::size_t step = std::size_t{1} << 20;

  // Most pieces are names of a few bytes: they are copied with two
  // fixed-size copies that overlap in the middle, which the compiler turns
  // into plain moves, instead of a copy of variable length.
  [[gnu::always_inline]] static void copy_piece(char* to, const char* from, std::size_t n) {
    if (n > 16) {
      std::memcpy(to, from, n);
    } else if (n >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }

  std::string text_;
  std::size_t used_ = 0;
};

using namespace std::string_view_literals;

void put_type(TextSink& out, const CMirType& type) {
  static constexpr std::string_view names[] = {"int8_t",   "int16_t",  "int32_t",  "int64_t", "uint8_t",
                                               "uint16_t", "uint32_t", "uint64_t", "float",   "double",
                                               "bool",     "void"};
  // The pointee's text comes first and each pointer level adds a star.
  std::size_t stars = 0;
  const CMirType* base = &type;
  while (base->tag == CMirType::Ptr) {
    base = base->pointee.get();
    ++stars;
  }
  out.put(names[base->tag]);
  for (; stars > 0; --stars) out.put('*');
}

void put_names(TextSink& out, const std::vector<ShortString>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.put(", "sv);
    out.put(names[i].view());
  }
}

void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      // A NUL byte written as it is makes the compiler warn on every build;
      // three octal digits end the escape whatever byte follows.
      case '\0': out += "\\000"; continue;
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
}

// The position of each string constant's value name, for the declares that
// point at it; the first entry of a name wins.
using StringPositions = std::unordered_map<ShortString, std::size_t, common::FxHash, std::equal_to<>>;

StringPositions string_positions(const CMirModule& module) {
  StringPositions positions;
  for (std::size_t s = 0; s < module.strings.size(); ++s) positions.try_emplace(module.strings[s].first, s);
  return positions;
}

// Room a line may need besides the names it holds: indentation, the
// punctuation and the line break after a print-line call.
constexpr std::size_t line_overhead = 64;

// A return line; a function without a value returns 0.
void put_return(TextSink& out, const std::optional<common::ShortString>& value) {
  if (!value) {
    out.put("    return 0;\n"sv);
    return;
  }
  char* at = out.open(line_overhead + value->size());
  at = TextSink::write(at, "    return "sv);
  at = TextSink::write(at, value->view());
  out.close(TextSink::write(at, ";\n"sv));
}

// One instruction's line, indentation and line end included.
void put_instruction(TextSink& out, const CMirInst& inst, const StringPositions& strings) {
  using Sink = TextSink;
  std::visit(
      [&](const auto& i) {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, CMirInst::Declare>) {
          if (i.ty.tag == CMirType::Void) {
            out.put("    ;\n"sv);  // a hint or marker: nothing to compute
            return;
          }
          auto s = strings.empty() ? strings.end() : strings.find(i.name);
          char* at = out.open(line_overhead + i.name.size());
          at = Sink::write(at, "    "sv);
          at = Sink::write(at, i.name.view());
          if (s == strings.end()) {
            at = Sink::write(at, " = "sv);
            out.close(at);
            out.put(c_zero_text(i.ty));
            out.put(";\n"sv);
            return;
          }
          out.close(Sink::write(at, " = (int8_t*)_s"sv));
          out.put_number(s->second);
          out.put(";\n"sv);
        } else if constexpr (std::is_same_v<I, CMirInst::Assign> || std::is_same_v<I, CMirInst::Store>) {
          char* at = out.open(line_overhead + i.dest.size() + i.src.size());
          at = Sink::write(at, "    "sv);
          at = Sink::write(at, i.dest.view());
          at = Sink::write(at, " = "sv);
          at = Sink::write(at, i.src.view());
          out.close(Sink::write(at, ";\n"sv));
        } else if constexpr (std::is_same_v<I, CMirInst::Binary>) {
          char* at = out.open(line_overhead + i.dest.size() + i.lhs.size() + i.op.size() + i.rhs.size());
          at = Sink::write(at, "    "sv);
          at = Sink::write(at, i.dest.view());
          at = Sink::write(at, " = "sv);
          at = Sink::write(at, i.lhs.view());
          if (i.op != "="sv) {
            at = Sink::write(at, ' ');
            at = Sink::write(at, i.op);
            at = Sink::write(at, ' ');
            at = Sink::write(at, i.rhs.view());
          }
          out.close(Sink::write(at, ";\n"sv));
        } else if constexpr (std::is_same_v<I, CMirInst::Call>) {
          // A print-line call is the print call followed by a line break.
          std::string_view func = i.func;
          bool newline = func.starts_with("_zk_print_"sv) && func.ends_with("_nl"sv);
          if (newline) func.remove_suffix(3);
          out.put("    "sv);
          if (i.dest) {
            out.put(i.dest->view());
            out.put(" = "sv);
          }
          out.put(func);
          out.put('(');
          put_names(out, i.args);
          out.put(");\n"sv);
          if (newline) out.put("    _zk_print_newline();\n"sv);
        } else {
          put_return(out, i.value);
        }
      },
      inst.value);
}

// One terminator's line, indentation and line end included.
void put_terminator(TextSink& out, const CTerminator& terminator) {
  using Sink = TextSink;
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, CTerminator::Goto>) {
          char* at = out.open(line_overhead + t.label.size());
          at = Sink::write(at, "    goto "sv);
          at = Sink::write(at, t.label.view());
          out.close(Sink::write(at, ";\n"sv));
        } else if constexpr (std::is_same_v<T, CTerminator::Branch>) {
          char* at = out.open(line_overhead + t.cond.size() + t.then_label.size() + t.else_label.size());
          at = Sink::write(at, "    if ("sv);
          at = Sink::write(at, t.cond.view());
          at = Sink::write(at, ") { goto "sv);
          at = Sink::write(at, t.then_label.view());
          at = Sink::write(at, "; } else { goto "sv);
          at = Sink::write(at, t.else_label.view());
          out.close(Sink::write(at, "; }\n"sv));
        } else if constexpr (std::is_same_v<T, CTerminator::Return>) {
          put_return(out, t.value);
        } else {
          out.put("    __builtin_unreachable();\n"sv);
        }
      },
      terminator.value);
}

// A name with the first eight bytes of its text as a number, most
// significant byte first and zeros past the end, so that two names whose
// keys differ sort by their keys exactly as by their bytes; equal keys fall
// back to comparing the whole texts.
struct SortedName {
  std::uint64_t key;
  const ShortString* name;
};

// Eight bytes can always be read from a name's text: a short name lies in
// the ShortString's own inline bytes, a long one has more than eight.
static_assert(ShortString::inline_capacity >= 8);

SortedName sorted_name(const ShortString& name) {
  std::string_view text = name.view();
  if (text.empty()) return {0, &name};
  unsigned char bytes[8];
  std::memcpy(bytes, text.data(), 8);
  std::uint64_t key = 0;
  for (unsigned char b : bytes) key = (key << 8) | b;
  // Bytes past the end of a shorter name count as zeros.
  if (text.size() < 8) key &= ~std::uint64_t{0} << (8 * (8 - text.size()));
  return {key, &name};
}

bool before(const SortedName& a, const SortedName& b) {
  if (a.key != b.key) return a.key < b.key;
  return a.name->view() < b.name->view();
}

bool same_name(const SortedName& a, const SortedName& b) { return a.key == b.key && a.name->view() == b.name->view(); }

// Lists that every function fills afresh; kept between functions so that
// their memory is allocated once.
struct FunctionScratch {
  std::vector<SortedName> declared;
  std::vector<SortedName> temporaries;
};

// "{type} {name}({type} {param}, ...)"; a prototype leaves out the
// parameters' names.
void put_signature(TextSink& out, const CMirFunction& function, bool with_names) {
  put_type(out, function.ret_type);
  out.put(' ');
  out.put(function.name);
  out.put('(');
  for (std::size_t p = 0; p < function.params.size(); ++p) {
    if (p > 0) out.put(", "sv);
    put_type(out, function.params[p].second);
    if (!with_names) continue;
    out.put(' ');
    out.put(function.params[p].first.view());
  }
  out.put(')');
}

// One local's declaration. Every local starts at its type's zero where the
// function begins, so a variable read before its declaration ran (one
// declared in a branch that was not taken) reads the zero on every target
// and at every optimisation level. Values that are only set, such as the
// results of prints, are marked unused so the text compiles without
// warnings.
void put_local(TextSink& out, const CMirType& type, const ShortString& name) {
  out.put("    "sv);
  put_type(out, type);
  char* at = out.open(line_overhead + name.size());
  at = TextSink::write(at, ' ');
  at = TextSink::write(at, name.view());
  out.close(TextSink::write(at, " __attribute__((unused)) = "sv));
  out.put(c_zero_text(type));
  out.put(";\n"sv);
}

// The labels some terminator jumps to; the others are left out of the text,
// where a label nothing uses would draw a warning.
std::unordered_set<std::string_view> jump_targets(const CMirFunction& function) {
  std::unordered_set<std::string_view> targets;
  for (const auto& block : function.blocks) {
    if (const auto* go = std::get_if<CTerminator::Goto>(&block.terminator.value)) targets.insert(go->label.view());
    if (const auto* branch = std::get_if<CTerminator::Branch>(&block.terminator.value)) {
      targets.insert(branch->then_label.view());
      targets.insert(branch->else_label.view());
    }
  }
  return targets;
}

void write_function(TextSink& out, const CMirFunction& function, const StringPositions& strings,
                    FunctionScratch& scratch) {
  put_signature(out, function, true);
  out.put(" {\n"sv);

  // Declarations in order, then every other name an instruction assigns,
  // each once, in byte order of the names.
  auto& declared = scratch.declared;
  auto& temporaries = scratch.temporaries;
  declared.clear();
  temporaries.clear();
  for (const auto& block : function.blocks) {
    for (const auto& inst : block.insts) {
      std::visit(
          [&](const auto& i) {
            using I = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<I, CMirInst::Declare>) {
              if (i.ty.tag == CMirType::Void) return;
              declared.push_back(sorted_name(i.name));
              put_local(out, i.ty, i.name);
            } else if constexpr (std::is_same_v<I, CMirInst::Assign> || std::is_same_v<I, CMirInst::Binary>) {
              temporaries.push_back(sorted_name(i.dest));
            } else if constexpr (std::is_same_v<I, CMirInst::Call>) {
              if (i.dest) temporaries.push_back(sorted_name(*i.dest));
            }
          },
          inst.value);
    }
  }
  std::sort(declared.begin(), declared.end(), before);
  std::sort(temporaries.begin(), temporaries.end(), before);
  temporaries.erase(std::unique(temporaries.begin(), temporaries.end(), same_name), temporaries.end());
  // The typed temporaries are kept in the same byte order of their names,
  // so one walk along both finds each name's type.
  auto typed = function.temp_types.begin();
  for (const SortedName& temporary : temporaries) {
    const ShortString& name = *temporary.name;
    if (name.empty() || std::binary_search(declared.begin(), declared.end(), temporary, before)) continue;
    while (typed != function.temp_types.end() && typed->first.view() < name.view()) ++typed;
    const bool known = typed != function.temp_types.end() && typed->first.view() == name.view();
    put_local(out, known ? typed->second : CMirType(CMirType::I64), name);
  }

  const std::unordered_set<std::string_view> targets = jump_targets(function);
  for (std::size_t b = 0; b < function.blocks.size(); ++b) {
    const auto& block = function.blocks[b];
    if (b > 0 && targets.contains(block.label.view())) {
      out.put(block.label.view());
      out.put(":\n"sv);
    }
    for (const auto& inst : block.insts) put_instruction(out, inst, strings);
    put_terminator(out, block.terminator);
  }
  out.put("}\n\n"sv);
}

// A generous guess at the length of the text, so that the buffer is
// allocated once for a typical module instead of growing step by step.
std::size_t estimated_size(const CMirModule& module) {
  std::size_t size = runtime::RUNTIME_LIB.size() + runtime::RUNTIME_PROTOTYPES.size() + 16384;
  for (const auto& [name, text] : module.strings) size += 32 + 2 * text.size();
  for (const auto& function : module.functions) {
    size += 128 + 2 * function.name.size();
    for (const auto& block : function.blocks) size += 48 + 56 * block.insts.size();
  }
  return size;
}

// The declarations before the user's code: the Windows switch, the C
// library headers, the result buffer and the print functions, then the
// runtime's prototypes (runtime functions are called before the runtime text
// defines them), the text helpers and a typed wrapper for each builtin the
// module calls.
void put_runtime_declarations(TextSink& out, const std::vector<std::string>& builtins_used) {
  out.put(header_start);
  out.put(header_includes);
  out.put(runtime::RUNTIME_PROTOTYPES);
  if (!runtime::RUNTIME_PROTOTYPES.empty() && runtime::RUNTIME_PROTOTYPES.back() != '\n') out.put('\n');
  out.put('\n');
  out.put(support_functions);
  for (const auto& name : builtins_used) {
    std::string wrapper = builtin_wrapper(name);
    if (wrapper.empty()) continue;
    out.put(wrapper);
    out.put('\n');
  }
}

// "const char _s{}[] = \"{}\";" for each string constant, then an empty line;
// nothing without constants.
void put_string_constants(TextSink& out, const std::vector<std::pair<ShortString, ShortString>>& constants) {
  if (constants.empty()) return;
  std::string escaped;
  for (std::size_t i = 0; i < constants.size(); ++i) {
    out.put("const char _s"sv);
    out.put_number(i);
    out.put("[] = \""sv);
    escaped.clear();
    append_escaped(escaped, constants[i].second.view());
    out.put(escaped);
    out.put("\";\n"sv);
  }
  out.put('\n');
}

}  // namespace

std::string runtime_declarations(const std::vector<std::string>& builtins_used) {
  TextSink out(header_includes.size() + runtime::RUNTIME_PROTOTYPES.size() + support_functions.size() +
               512 * (builtins_used.size() + 1));
  put_runtime_declarations(out, builtins_used);
  return out.take();
}

std::string string_constants(const std::vector<std::pair<ShortString, ShortString>>& constants) {
  TextSink out(64 * (constants.size() + 1));
  put_string_constants(out, constants);
  return out.take();
}

const CMirFunction* entry_function(const CMirModule& module) {
  for (const auto& function : module.functions) {
    if (function.source_name == "main" && !function.blocks.empty()) return &function;
  }
  return nullptr;
}

std::string emit_c_type(const CMirType& type) {
  TextSink out(16);
  put_type(out, type);
  return out.take();
}

std::vector<std::string> param_decls(const std::vector<std::pair<ShortString, CMirType>>& params) {
  std::vector<std::string> decls;
  for (const auto& [name, type] : params) decls.push_back(emit_c_type(type) + " " + std::string(name.view()));
  return decls;
}

std::string executable_path(std::string_view output) {
  if (output.ends_with(".exe")) return std::string(output);
  return std::string(output) + ".exe";
}

std::string c_file_path(std::string_view executable) { return std::string(executable) + ".c"; }

std::string escape_c_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string c_text(const CMirModule& module) {
  TextSink out(estimated_size(module));
  out.put(runtime::RUNTIME_POSIX_FEATURES);
  put_runtime_declarations(out, module.builtins_used);

  for (const auto& function : module.functions) {
    put_signature(out, function, false);
    out.put(";\n"sv);
  }
  out.put('\n');

  put_string_constants(out, module.strings);

  const CMirFunction* entry = entry_function(module);
  StringPositions strings = string_positions(module);
  FunctionScratch scratch;
  for (const auto& function : module.functions) {
    if (!function.blocks.empty()) write_function(out, function, strings, scratch);
  }
  // The program's entry calls the Zelk entry function, whose int64_t result
  // becomes the exit status, so that C and C++ compilers both accept it.
  if (entry != nullptr) {
    out.put("int main(void) {\n    return (int)"sv);
    out.put(entry->name);
    out.put("();\n}\n\n"sv);
  }

  out.put(runtime::RUNTIME_LIB);
  out.put('\n');
  return out.take();
}

namespace {

// The C file: the executable's path with ".c" appended, or, where that name
// is longer than the folder allows, a new file of its own beside the
// executable, named after it cut short, that still ends in ".c". The
// compiler hands the name of its input, without the folder, to its passes,
// which read a name that starts with "@" as a file of more arguments: such
// a name also gets a file of its own, named without the "@".
common::Result<std::filesystem::path> c_file_for(const std::string& executable) {
  std::filesystem::path wanted(c_file_path(executable));
  const auto name = wanted.filename().native();
  bool fits = name.size() <= platform::longest_name_in(wanted.parent_path());
  if (fits && (name.empty() || name.front() != '@')) return wanted;
  std::filesystem::path named_after(executable);
  auto own = named_after.filename().native();
  own.erase(0, own.find_first_not_of('@'));
  return platform::new_file_beside(named_after.parent_path() / own, ".c");
}

}  // namespace

common::Result<std::string> generate(const CMirModule& module, std::string_view output,
                                     const std::vector<std::string>& link_libs, std::string_view opt_level, bool cpp) {
  for (const auto& lib : link_libs) {
    // "-l" alone would take the compiler's next argument as the library.
    if (lib.empty()) return common::Error{"a link library name is empty"};
  }
  std::string executable = executable_path(output);
  // Neither the program nor its C text may take the place of something
  // that is no file.
  if (common::Status place = platform::check_product_place(std::filesystem::path(executable)); !place) {
    return common::Error{
        fmt::format("cannot write the executable '{}': {}", common::shown_text(executable), place.error())};
  }
  if (common::Status place = platform::check_product_place(std::filesystem::path(c_file_path(executable))); !place) {
    return common::Error{
        fmt::format("failed to write C '{}': {}", common::shown_text(c_file_path(executable)), place.error())};
  }
  std::string text = c_text(module);

  // From here on a signal that ends the process first removes what the
  // build has made.
  platform::RemovalOnInterrupt building = platform::remove_on_interrupt({});
  common::Result<std::filesystem::path> c_file = c_file_for(executable);
  if (!c_file) {
    return common::Error{
        fmt::format("failed to write C '{}': {}", common::shown_text(c_file_path(executable)), c_file.error())};
  }
  platform::RemovalOnInterrupt removal = platform::remove_on_interrupt({*c_file});
  common::Status written = platform::write_new_file(*c_file, text);
  if (!written) {
    std::error_code ignored;
    if (c_file->string() != c_file_path(executable)) std::filesystem::remove(*c_file, ignored);
    return common::Error{
        fmt::format("failed to write C '{}': {}", common::shown_text(c_file->string()), written.error())};
  }
  // The text is not held while the C compiler runs.
  std::string().swap(text);
  return compile(executable, c_file->string(), link_libs, opt_level, cpp);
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
                                platform::path_argument(std::filesystem::path(executable)),
                                platform::path_argument(std::filesystem::path(c_file)),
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

  // The compiler writes a new file of its own beside the executable, which
  // then takes the executable's place: a link at that path is replaced, not
  // written through, and an interrupted compile leaves no half-written
  // program under the executable's name.
  std::filesystem::path product_path(executable);
  platform::RemovalOnInterrupt compiling = platform::remove_on_interrupt({});
  common::Result<std::filesystem::path> product = platform::new_file_beside(product_path);
  if (!product) {
    return common::Error{fmt::format("cannot create the executable '{}': {}", common::shown_text(executable),
                                     product.error())};
  }
  std::error_code ignored;
  platform::RemovalOnInterrupt removal = platform::remove_on_interrupt({*product});
  platform::ProcessSpec compiler{choice.program,
                                 compile_arguments(product->string(), c_file, link_libs, opt_level, cpp),
                                 env,
                                 platform::Stream::Inherit,
                                 platform::Stream::Inherit};
  compiler.end_with_parent = true;
  // The compiler and the programs it runs keep their temporaries in a
  // folder of this run's own, so that a run cut short leaves none of them.
  compiler.own_temporary_folder = true;
  auto outcome = platform::run_process(compiler);
  if (!outcome.ok() || outcome->exit_code != 0) {
    std::filesystem::remove(*product, ignored);
    if (!outcome.ok()) return common::Error{requested + ": " + outcome.error()};
    return common::Error{not_found};
  }
  // The compile succeeded, so the C file has served, whether or not the
  // program can take its name.
  std::filesystem::remove(std::filesystem::path(c_file), ignored);
  std::error_code moved;
  std::filesystem::rename(*product, product_path, moved);
  if (moved) {
    std::filesystem::remove(*product, ignored);
    return common::Error{
        fmt::format("cannot write the executable '{}': {}", common::shown_text(executable), moved.message())};
  }
  return std::string(executable);
}

}  // namespace codegen::c_backend
