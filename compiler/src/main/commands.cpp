#include "main/commands.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "common/debug_text.hpp"
#include "common/fatal.hpp"
#include "common/out_of_memory.hpp"
#include "common/output.hpp"
#include "common/overloaded.hpp"
#include "common/unicode.hpp"
#include "driver/session.hpp"
#include "error/error.hpp"
#include "easy/easy.hpp"
#include "pkg/pkg.hpp"
#include "platform/files.hpp"
#include "platform/trees.hpp"

namespace tavc {
namespace {

namespace fs = std::filesystem;

// The error of the first write to the standard output that failed, or 0.
// A closed output does not stop the work: it ends as failed, saying so.
int output_error = 0;

void write_to(std::FILE* stream, std::string_view text) {
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  written = std::fflush(stream) == 0 && written;
  if (!written && stream == stdout && output_error == 0) output_error = errno;
}

void print_err(std::string_view text) { write_to(stderr, text); }
void print_out(std::string_view text) { write_to(stdout, text); }

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A whole file as UTF-8 text, or the reason why not; anything but a regular
// file is refused without waiting on it.
common::Result<std::string> read_text(const std::string& path) {
  common::Result<std::string> text = platform::read_regular_file(fs::path(path));
  if (!text) return text;
  if (!common::is_valid_utf8(*text)) return common::Error{"stream did not contain valid UTF-8"};
  return text;
}

// The final name component of a path, or nothing when it has none: an empty
// path, a root, or a path ending in "..". A trailing "." or separator stands
// for the component before it.
std::optional<fs::path> final_name(fs::path path) {
  while (path.has_relative_path()) {
    fs::path name = path.filename();
    if (name == "..") return std::nullopt;
    if (!name.empty() && name != ".") return name;
    path = path.parent_path();
  }
  return std::nullopt;
}

// build: one build, its result line, and the diagnostics report on failure.
int run_build(const Commands::Build& build) {
  error::Diagnostics diagnostics;
  driver::session::Session session(diagnostics, build.log_level);
  std::optional<std::string_view> output;
  if (build.output) output = *build.output;
  auto produced = session.build(build.file, build.target, output, build.easy, build.link, build.opt, build.cpp);
  if (!produced) {
    print_err(fmt::format("Build failed: {}\n", produced.error()));
    diagnostics.emit();
    return 1;
  }
  print_err(fmt::format("Build succeeded: {}\n", common::shown_text(*produced)));
  return 0;
}

// run: builds to the target's default output name, then starts the product
// with our streams and ends with its exit code.
int run_run(const Commands::Run& run) {
  error::Diagnostics diagnostics;
  driver::session::Session session(diagnostics, "warn");
  auto produced = session.build(run.file, run.target, std::nullopt, run.easy, run.link, run.opt, run.cpp);
  if (!produced) {
    print_err(fmt::format("Build failed: {}\n", produced.error()));
    diagnostics.emit();
    return 1;
  }
  fs::path program = absolute_or_given(*produced);
  platform::ProcessSpec child;
  child.program = platform::program_path(program);
  // The program is the user's, as if started from the shell: it may read
  // the terminal, and the terminal's Ctrl-C and Ctrl-Z reach it.
  child.terminal = true;
  return run_built_program(platform::run_process(child), program);
}

int run_pack(const Commands::Pack& pack) {
  // A signal that asks tavc to end lets the store undo what it began; tavc
  // then ends by that signal, without a message.
  common::Status status = [&] {
    platform::RemovalOnInterrupt region = platform::remove_on_interrupt({});
    return std::visit(common::Overloaded{
                          [](const PackCommands::Add& add) { return pkg::install(add.package); },
                          [](const PackCommands::Remove& remove) { return pkg::remove(remove.package); },
                          [](const PackCommands::Publish&) { return pkg::publish(); },
                      },
                      pack.command.command);
  }();
  // The store's message can quote names from the command line, the manifest
  // or an archive, so it is shown escaped and stays one line.
  if (!status) print_err(fmt::format("error: {}\n", common::shown_text(status.error())));
  // Publishing never happens, so it ends as a failure even without a message.
  bool publish = std::holds_alternative<PackCommands::Publish>(pack.command.command);
  return status && !publish ? 0 : 1;
}

struct TestCounts {
  std::uint32_t passed = 0;
  std::uint32_t failed = 0;
};

// Prints every line of the captured error text indented, unless it holds
// nothing but white space.
void print_captured_errors(std::string_view captured) {
  std::string text = common::lossy_utf8(captured);
  bool blank = true;
  for (std::size_t pos = 0; pos < text.size();) {
    common::Decoded d = common::decode_utf8(text, pos);
    if (!common::is_white_space(d.code_point)) {
      blank = false;
      break;
    }
    pos += d.length;
  }
  if (blank) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && ends_with(line, "\r")) line.remove_suffix(1);
    print_err(fmt::format("    {}\n", line));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

// One test file: build it, run the product, and report ok or FAILED.
void run_one_test(const fs::path& path, TestCounts& counts) {
  error::Diagnostics diagnostics;
  driver::session::Session session(diagnostics, "error");
  std::string text = common::lossy_utf8(path.string());
  std::optional<fs::path> name = final_name(path);
  if (!name) common::fatal(fmt::format("test path has no file name: '{}'", common::shown_text(text)));
  print_out(fmt::format("  \x1b[1;37mtest\x1b[0m {} ... ", common::shown_text(common::lossy_utf8(name->string()))));
  std::error_code ignored;

  bool easy = ends_with(text, ".zke");
  // The test's product is the run's own, from the build that makes it to
  // its removal: a signal that asks tavc to end at any point in between
  // removes it once the program and all it started are gone. Nothing is
  // reported for a test that a signal cut short.
  platform::RemovalOnInterrupt testing = platform::remove_on_interrupt({});
  auto produced = session.build(text, "native", std::nullopt, easy, {}, "0", false);
  if (platform::interrupted() != 0) {
    if (produced) fs::remove(absolute_or_given(*produced), ignored);
    return;
  }
  if (!produced) {
    print_out("\x1b[1;31mFAILED\x1b[0m\n");
    diagnostics.emit();
    print_err(fmt::format("  \x1b[2m{}\x1b[0m\n", produced.error()));
    ++counts.failed;
    return;
  }

  fs::path program = absolute_or_given(*produced);
  platform::RemovalOnInterrupt removal = platform::remove_on_interrupt({program});
  // Made beforehand: what the program writes is kept whole, and can use up
  // the memory. The test then fails on its own, and the run goes on.
  const std::string out_of_memory =
      fmt::format("  \x1b[2m{}\x1b[0m\n", common::out_of_memory_message("testing", text));
  bool failed_printed = false;
  try {
    platform::ProcessSpec child;
    child.program = platform::program_path(program);
    child.out = platform::Stream::Capture;
    child.err = platform::Stream::Capture;
    child.no_input = true;
    auto outcome = platform::run_process(child);
    if (platform::interrupted() != 0) {
      fs::remove(program, ignored);
      return;
    }
    if (!outcome) {
      print_out(fmt::format("\x1b[1;31mFAILED\x1b[0m (could not run: {})\n", outcome.error()));
      ++counts.failed;
      fs::remove(program, ignored);
      return;
    }
    if (outcome->exit_code == 0) {
      print_out("\x1b[1;32mok\x1b[0m\n");
      ++counts.passed;
    } else {
      print_out("\x1b[1;31mFAILED\x1b[0m\n");
      failed_printed = true;
      print_captured_errors(outcome->err);
      ++counts.failed;
    }
  } catch (const std::bad_alloc&) {
    if (!failed_printed) print_out("\x1b[1;31mFAILED\x1b[0m\n");
    common::write_error_text(out_of_memory);
    ++counts.failed;
  }
  fs::remove(program, ignored);
}

// test: every test file of a directory, or the one file given.
int run_test(const Commands::Test& test) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_directory(test.file, ec)) {
    fs::directory_iterator listing(test.file, ec);
    if (ec) common::fatal(fmt::format("cannot read test directory '{}': {}", common::shown_text(test.file), ec.message()));
    files = collect_test_files(std::move(listing));
  } else {
    files.emplace_back(test.file);
  }
  if (files.empty()) {
    print_err("\x1b[1;33mwarning\x1b[0m: no test files found\n");
    return 0;
  }

  print_err("   \x1b[1;34mRunning Zelk tests\x1b[0m\n");
  print_err("\n");
  std::size_t total = files.size();
  TestCounts counts;
  for (const fs::path& file : files) run_one_test(file, counts);

  print_err("\n");
  std::string_view colour = counts.failed == 0 ? "1;32" : "1;31";
  print_err(fmt::format("  \x1b[{}m{} passed, {} failed, {} total\x1b[0m\n", colour, counts.passed, counts.failed,
                        total));
  return counts.failed == 0 ? 0 : 1;
}

// new: a folder holding "main.zk" and "tav.toml". Either file already there
// is the user's work, so nothing is written then, and each file is created
// only where nothing is, never through a link.
int run_new(const Commands::New& project) {
  const std::string& name = project.name;
  std::string_view stem = name;
  if (ends_with(stem, ".zk")) stem.remove_suffix(3);
  std::string main_text = fmt::format("Program {} {{\n    Print(\"Hello from Zelk!\");\n}}\n", stem);
  // The name goes through the TOML writer, so a quote or backslash in it
  // still gives a project file that reads back.
  std::string project_text = fmt::format("[project]\nname = {}\nversion = \"0.1.0\"\ntarget = \"native\"\n",
                                         pkg::toml_string(name));
  const std::pair<std::string, std::string> files[] = {{fmt::format("{}/main.zk", name), main_text},
                                                       {fmt::format("{}/tav.toml", name), project_text}};
  auto already_exists = [](const std::string& file) {
    print_err(fmt::format("error: {} already exists\n", common::shown_text(file)));
    return 1;
  };
  // Anything at all counts, a dangling link included; a path that cannot be
  // looked at fails later, when it is written.
  for (const auto& [file, text] : files) {
    std::error_code ec;
    fs::file_type type = fs::symlink_status(fs::path(file), ec).type();
    if (type != fs::file_type::not_found && type != fs::file_type::none) return already_exists(file);
  }

  std::error_code ec;
  fs::create_directories(name, ec);
  if (ec) common::fatal(fmt::format("failed to create project dir '{}': {}", common::shown_text(name), ec.message()));
  fs::create_directories(name, ec);
  if (ec) common::fatal(fmt::format("failed to create project '{}': {}", common::shown_text(name), ec.message()));
  // A signal waits until both files are written, so that none of the
  // writes' temporaries is left.
  platform::RemovalOnInterrupt writing = platform::remove_on_interrupt({});
  for (const auto& [file, text] : files) {
    common::Status written = platform::write_new_file(fs::path(file), text, platform::Existing::Keep);
    if (!written) {
      common::fatal(fmt::format("failed to create project '{}': {}", common::shown_text(file), written.error()));
    }
  }

  print_err(fmt::format("Created new Zelk project '{}'\n", common::shown_text(name)));
  print_err(fmt::format("  cd {} && tavc build main.zk\n", common::shown_text(name)));
  return 0;
}

// easy-debug: the plain-syntax form of an easy-syntax file.
int run_easy_debug(const Commands::EasyDebug& debug) {
  auto text = read_text(debug.file);
  if (!text) {
    print_err(fmt::format("error: cannot read '{}': {}\n", common::shown_text(debug.file), text.error()));
    return 1;
  }
  print_out(easy::transpile(*text) + "\n");
  return 0;
}

// The line a command ends with when memory runs out, naming what it was
// working on.
std::string out_of_memory_line(const Commands& commands) {
  auto line = [](std::string_view doing, std::string_view subject) {
    return fmt::format("error: {}\n", common::out_of_memory_message(doing, subject));
  };
  auto pack_line = [&](const PackCommands& pack) {
    return std::visit(common::Overloaded{
                          [&](const PackCommands::Add& add) { return line("installing package", add.package); },
                          [&](const PackCommands::Remove& remove) { return line("removing package", remove.package); },
                          [](const PackCommands::Publish&) { return std::string("error: out of memory\n"); },
                      },
                      pack.command);
  };
  return std::visit(common::Overloaded{
                        [&](const Commands::Build& c) { return line("compiling", c.file); },
                        [&](const Commands::Run& c) { return line("compiling", c.file); },
                        [&](const Commands::Pack& c) { return pack_line(c.command); },
                        [&](const Commands::Test& c) { return line("testing", c.file); },
                        [&](const Commands::New& c) { return line("creating project", c.name); },
                        [&](const Commands::EasyDebug& c) { return line("converting", c.file); },
                    },
                    commands.command);
}

// The extension of an entry's name: the part after its last dot, none when
// the only dot starts the name.
std::optional<std::string_view> extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

fs::path absolute_or_given(const fs::path& path) {
  if (path.empty()) return path;
  if (path.is_absolute()) return path.lexically_normal();
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  if (ec) return path;
  // Deep in a tree the whole path can be longer than the system takes; the
  // path as given still names the file from here.
  fs::path absolute = (current / path).lexically_normal();
  if (absolute.native().size() > platform::max_path_bytes) return path;
  return absolute;
}

int run_built_program(const common::Result<platform::ProcessOutcome>& started, const fs::path& program) {
  if (!started) {
    common::fatal(fmt::format("failed to run compiled binary '{}': {}", common::shown_text(program.string()),
                              started.error()));
  }
  return started->exit_code;
}

std::vector<fs::path> collect_test_files(fs::directory_iterator listing) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = std::move(listing); it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    auto extension = extension_of(name);
    if (!extension || !common::is_valid_utf8(*extension)) continue;
    if (*extension == "zk" || *extension == "zke") files.push_back(path);
  }
  return files;
}

int run_command(const Commands& commands) {
  const std::string out_of_memory = out_of_memory_line(commands);
  return common::status_unless_out_of_memory(out_of_memory, [&] {
    return std::visit(common::Overloaded{
                          [](const Commands::Build& c) { return run_build(c); },
                          [](const Commands::Run& c) { return run_run(c); },
                          [](const Commands::Pack& c) { return run_pack(c); },
                          [](const Commands::Test& c) { return run_test(c); },
                          [](const Commands::New& c) { return run_new(c); },
                          [](const Commands::EasyDebug& c) { return run_easy_debug(c); },
                      },
                      commands.command);
  });
}

int main(int argc, char** argv) {
  // Before a command is known there is nothing to name.
  int status = common::status_unless_out_of_memory("error: out of memory\n", [&] {
    std::vector<std::string> args(argv, argv + argc);
    auto parsed = parse_command_line(args);
    if (const CliExit* exit = std::get_if<CliExit>(&parsed)) {
      print_out(exit->out);
      print_err(exit->err);
      return exit->status;
    }
    return run_command(std::get<Cli>(parsed).commands);
  });
  return common::status_after_output(status, output_error);
}

}  // namespace tavc
