/*
 * Maps target spellings to Target values, and each value to its default extension, display name
 * and debug name, through parallel tables indexed by the enumerator's number. Parsing scans the
 * spelling list in order. Every lookup by value goes through index_of, which stops with a fatal
 * error on an out-of-range value instead of reading past a table.
 */
#include "driver/target.hpp"

#include <array>
#include <ostream>

namespace driver::target {
namespace {

struct Spelling {
  std::string_view text;
  Target::Value value;
};

// Every accepted spelling; "ai" is the one alias.
constexpr std::array<Spelling, 9> spellings{{
    {"native", Target::Native},
    {"wasm", Target::Wasm},
    {"gpu", Target::Gpu},
    {"ai", Target::Gpu},
    {"game", Target::Game},
    {"kernel", Target::Kernel},
    {"server", Target::Server},
    {"desktop", Target::Desktop},
    {"mobile", Target::Mobile},
}};

// Indexed by the target's value.
constexpr std::array<std::string_view, 8> extensions{".exe", ".wasm", ".spv", ".zkg", ".o", ".exe", ".exe", ".exe"};
// These two tables must keep the enumerator order, as extensions does; index_of checks only
// against extensions' size, so all three stay eight long.
constexpr std::array<std::string_view, 8> display_names{"native", "wasm",   "gpu",     "game",
                                                        "kernel", "server", "desktop", "mobile"};
constexpr std::array<std::string_view, 8> variant_names{"Native", "Wasm",   "Gpu",     "Game",
                                                        "Kernel", "Server", "Desktop", "Mobile"};

std::size_t index_of(Target target) {
  std::size_t index = target.value;
  if (index >= extensions.size()) common::fatal("internal error: target value out of range");
  return index;
}

}  // namespace

common::Result<Target> Target::from_str(std::string_view text) {
  for (const Spelling& spelling : spellings) {
    // The first match wins, and no spelling text appears twice.
    if (spelling.text == text) return Target(spelling.value);
  }
  return common::Error{"unknown target '" + std::string(text) + "'"};
}

std::string Target::default_output_name(Target target) {
  // Example: Kernel has value 4, so extensions[4] gives "output.o".
  return "output" + std::string(extensions[index_of(target)]);
}

std::string_view to_string(Target target) { return display_names[index_of(target)]; }

void debug_write(std::string& out, Target target) { out += variant_names[index_of(target)]; }

std::ostream& operator<<(std::ostream& out, Target target) { return common::write_display(out, to_string(target)); }

}  // namespace driver::target
