#pragma once

// The command-line grammar of tavc: its commands, their options and positional
// values and their defaults, declared once on the command-line parser, and the
// reading of the process arguments into one `Commands` value.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

namespace tavc {

inline constexpr std::string_view program_version = "0.1.0";
inline constexpr std::string_view program_about =
    "Tavrin Compiler for the Zelk Programming Language \u2014 Ultra-Optimized for Games & Simulations";

// The subcommands of "pack".
struct PackCommands {
  struct Add {
    std::string package;
  };
  struct Remove {
    std::string package;
  };
  struct Publish {};

  std::variant<Add, Remove, Publish> command;
};

// One command of tavc with its arguments, defaults filled in.
struct Commands {
  struct Build {
    std::string target;
    std::optional<std::string> output;
    std::string log_level;
    bool easy = false;
    std::vector<std::string> link;
    std::string opt;
    bool cpp = false;
    std::string file;
  };
  struct Run {
    std::string target;
    bool easy = false;
    std::vector<std::string> link;
    std::string opt;
    bool cpp = false;
    std::string file;
  };
  struct Pack {
    PackCommands command;
  };
  struct Test {
    std::string file;  // a file or a directory
  };
  struct New {
    std::string name;
  };
  struct EasyDebug {
    std::string file;
  };

  std::variant<Build, Run, Pack, Test, New, EasyDebug> command;

  // Adds build, run, pack (with add, remove, publish), test, new and
  // easy-debug to `app`, each argument in the order its help lists it.
  static void augment_subcommands(CLI::App& app);
};

struct Cli {
  Commands commands;

  // The top-level definition: name, version, about text, and every
  // subcommand, plus the help subcommands of the commands that have
  // subcommands.
  static std::unique_ptr<CLI::App> command();
};

// How a command line ends without running a command: help, version or a
// usage error, with the texts for each stream and the exit status.
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Reads the process arguments (the program's own path first). Help, version
// and every command-line error come back as a CliExit; nothing else is done.
std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& args);

// The valid name closest to `given`, when one is close enough to be a likely
// misspelling of it.
std::optional<std::string> nearest_name(std::string_view given, const std::vector<std::string>& candidates);

}  // namespace tavc
