// quib, the Zelk package manager: installs, removes and lists packages in the
// package home through the package store. It reads its arguments itself and
// prints everything on the standard error stream.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "common/debug_text.hpp"
#include "common/out_of_memory.hpp"
#include "common/output.hpp"
#include "common/result.hpp"
#include "common/unicode.hpp"
#include "pkg/pkg.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace quib {
namespace {

constexpr std::string_view usage_text =
    "Usage: quib <command>\n"
    "\n"
    "Commands:\n"
    "  install <package>    Install a Zelk package\n"
    "  remove <package>     Remove an installed package\n"
    "  publish              Publish the current project (not yet available)\n"
    "  list                 List installed packages\n";

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A store result becomes the exit status; its error is printed first. The
// message can quote names from the command line, the manifest or an archive,
// so it is shown escaped and stays one line.
int finish(const common::Status& status) {
  if (status) return 0;
  print(fmt::format("error: {}\n", common::shown_text(status.error())));
  return 1;
}

// The line a command ends with when memory runs out, naming what it was
// working on: the package, or for a list the manifest it reads.
std::string out_of_memory_line(const std::string& command, const std::vector<std::string>& args) {
  auto line = [](std::string_view doing, std::string_view subject) {
    return fmt::format("error: {}\n", common::out_of_memory_message(doing, subject));
  };
  if (command == "install" && args.size() > 2) return line("installing package", args[2]);
  if (command == "remove" && args.size() > 2) return line("removing package", args[2]);
  if (command == "list") {
    std::u8string manifest = (pkg::zk_home() / "manifest.toml").u8string();
    return line("reading", std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()));
  }
  return "error: out of memory\n";
}

int run(const std::vector<std::string>& args) {
  // Names and commands are text: a byte sequence that is not UTF-8 cannot be
  // a package name or a command, so it ends the run before anything is done.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (common::is_valid_utf8(args[i])) continue;
    print(fmt::format("error: argument {} is not valid Unicode text: {}\n", i, common::shown_text(args[i])));
    return 1;
  }
  if (args.size() < 2) {
    print(usage_text);
    return 1;
  }
  const std::string& command = args[1];
  return common::status_unless_out_of_memory(out_of_memory_line(command, args), [&] {
    if (command == "install" || command == "remove") {
      if (args.size() < 3) {
        print(fmt::format("Usage: quib {} <package>\n", command));
        return 0;
      }
      // A signal that asks quib to end lets the store undo what it began;
      // quib then ends by that signal, without a message.
      common::Status status = [&] {
        platform::RemovalOnInterrupt region = platform::remove_on_interrupt({});
        return command == "install" ? pkg::install(args[2]) : pkg::remove(args[2]);
      }();
      return finish(status);
    }
    if (command == "publish") return finish(pkg::publish());
    if (command == "list") {
      pkg::list();
      return 0;
    }
    print(fmt::format("Unknown command: {}\n", common::shown_text(command)));
    return 1;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Before a command is known there is nothing to name.
  int status = common::status_unless_out_of_memory("error: out of memory\n", [&] {
    return run(std::vector<std::string>(argv, argv + argc));
  });
  return common::status_after_output(status);
}

}  // namespace quib

int main(int argc, char** argv) {
  platform::start_program();
  return quib::main(argc, argv);
}
