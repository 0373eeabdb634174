/*
 * Builds the tavc command-line parser on CLI11 from one table of argument declarations, and turns
 * a parse into either a `Commands` value or a `CliExit`. `Cli::command` adds the subcommands, and
 * each one declares the table rows carrying its name. `parse_command_line` parses, maps CLI11's
 * exceptions to exits, walks the chain of selected subcommands and reads each value back through
 * the same table by identifier. Usage errors exit with code 2 and put their text in the third
 * `CliExit` field, while requested help and version text goes in the second with code 0. Unknown
 * commands and long options get a suggestion based on edit distance.
 */
#include "main/cli.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <utility>

#include <fmt/core.h>

#include "common/fatal.hpp"
#include "common/unicode.hpp"

namespace tavc {
namespace {

// The kind picks the CLI11 calls in `declare` and which reader fits the value: `text_of`,
// `optional_text_of`, `flag_of` or `list_of`.
enum class ArgKind {
  Value,          // one value, with a default
  OptionalValue,  // one value, absent when not given
  Flag,
  List,        // one value per use, repeatable, collected in order
  Positional,  // required
};

// `command` is the bare subcommand name, so the "add" rows apply under whichever parent "add" is
// added to.
struct ArgDecl {
  std::string_view command;
  // The identifier the value is looked up by.
  std::string_view id;
  // The parser's names: short and long for an option, the identifier for a
  // positional value.
  std::string_view names;
  // The placeholder shown in help and usage; it is empty for flags.
  std::string_view value_name;
  ArgKind kind;
  // `text_of` reads this field when a Value is absent, because the option's count stays 0 then.
  std::string_view default_value;
};

// Every argument of every command, in the order each command's help lists them.
constexpr ArgDecl argument_table[] = {
    {"build", "target", "-t,--target", "TARGET", ArgKind::Value, "native"},
    {"build", "output", "-o,--output", "OUTPUT", ArgKind::OptionalValue, ""},
    {"build", "log_level", "-L,--log-level", "LOG_LEVEL", ArgKind::Value, "warn"},
    {"build", "easy", "-e,--easy", "", ArgKind::Flag, ""},
    {"build", "link", "-l,--link", "LINK", ArgKind::List, ""},
    {"build", "opt", "-O,--opt", "OPT", ArgKind::Value, "2"},
    {"build", "cpp", "--cpp", "", ArgKind::Flag, ""},
    {"build", "file", "file", "FILE", ArgKind::Positional, ""},
    {"run", "target", "-t,--target", "TARGET", ArgKind::Value, "native"},
    {"run", "easy", "-e,--easy", "", ArgKind::Flag, ""},
    {"run", "link", "-l,--link", "LINK", ArgKind::List, ""},
    {"run", "opt", "-O,--opt", "OPT", ArgKind::Value, "2"},
    {"run", "cpp", "--cpp", "", ArgKind::Flag, ""},
    {"run", "file", "file", "FILE", ArgKind::Positional, ""},
    {"add", "package", "package", "PACKAGE", ArgKind::Positional, ""},
    {"remove", "package", "package", "PACKAGE", ArgKind::Positional, ""},
    {"test", "file", "file", "FILE", ArgKind::Positional, ""},
    {"new", "name", "name", "NAME", ArgKind::Positional, ""},
    {"easy-debug", "file", "file", "FILE", ArgKind::Positional, ""},
};

// This name is also refused as a target inside `help_for`, so "help help" is an error.
constexpr std::string_view help_command = "help";
constexpr std::string_view help_command_about = "Print this message or the help of the given subcommand(s)";

// Shows positional values by their value name, as the usage line does.
class HelpFormatter : public CLI::Formatter {
 public:
  // A positional with a value name is listed as "<FILE>" instead of its identifier "file".
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    if (is_positional && !opt->get_type_name().empty()) return "<" + opt->get_type_name() + ">";
    return CLI::Formatter::make_option_name(opt, is_positional);
  }
  // Positionals get no option-argument text in the listing.
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (opt->get_positional()) return "";
    return CLI::Formatter::make_option_opts(opt);
  }
  // The usage line uses the same angle-bracket form, e.g. "<PACKAGE>".
  std::string make_option_usage(const CLI::Option* opt) const override {
    if (opt->get_positional() && !opt->get_type_name().empty()) return "<" + opt->get_type_name() + ">";
    return CLI::Formatter::make_option_usage(opt);
  }
};

// A List keeps the values of all its uses through `take_all`. A missing Positional raises a parse
// error, which `parse_error` then reports.
void declare(CLI::App& app, const ArgDecl& arg) {
  std::string names(arg.names);
  std::string value_name(arg.value_name);
  switch (arg.kind) {
    case ArgKind::Value:
      app.add_option(names)->type_name(value_name)->default_str(std::string(arg.default_value));
      return;
    case ArgKind::OptionalValue:
      app.add_option(names)->type_name(value_name);
      return;
    case ArgKind::Flag:
      app.add_flag(names)->disable_flag_override();
      return;
    case ArgKind::List:
      app.add_option(names)->type_name(value_name)->take_all();
      return;
    case ArgKind::Positional:
      app.add_option(names)->type_name(value_name)->required();
      return;
  }
}

// The help subcommand of a command that has subcommands: names the command
// whose help to print, by the path of subcommand names below this one.
void add_help_command(CLI::App& app) {
  CLI::App* help = app.add_subcommand(std::string(help_command), std::string(help_command_about));
  // One to sixteen names: the path of subcommands below this command, as in "help pack add".
  help->add_option("command")->type_name("COMMAND")->expected(1, 16)->allow_extra_args();
}

// Rows are declared in table order, which is the order help shows. A name with no rows, such as
// "publish", gets no arguments.
void add_command(CLI::App& parent, std::string_view name) {
  CLI::App* sub = parent.add_subcommand(std::string(name));
  for (const ArgDecl& arg : argument_table) {
    if (arg.command == name) declare(*sub, arg);
  }
}

// Looks up by the command's own name plus the identifier. A pair that the table lacks is a
// programming error and goes to `common::fatal`.
const ArgDecl& decl_of(const CLI::App& app, std::string_view id) {
  for (const ArgDecl& arg : argument_table) {
    if (arg.command == app.get_name() && arg.id == id) return arg;
  }
  common::fatal(fmt::format("internal error: command '{}' declares no argument '{}'", app.get_name(), id));
}

// The parser's option for an identifier: looked up by its long name, or by
// its own name when it is positional.
const CLI::Option* option_of(const CLI::App& app, std::string_view id) {
  std::string_view names = decl_of(app, id).names;
  std::size_t comma = names.rfind(',');
  // Takes the text after the last comma, or the whole text: "-t,--target" gives "--target",
  // "--cpp" stays "--cpp" and "file" stays "file".
  std::string key(comma == std::string_view::npos ? names : names.substr(comma + 1));
  return app.get_option(key);
}

std::string text_of(const CLI::App& app, std::string_view id) {
  const CLI::Option* opt = option_of(app, id);
  // An absent option has count 0, so the table's default is returned, e.g. "native" for target.
  if (opt->count() == 0) return std::string(decl_of(app, id).default_value);
  return opt->as<std::string>();
}

std::optional<std::string> optional_text_of(const CLI::App& app, std::string_view id) {
  const CLI::Option* opt = option_of(app, id);
  if (opt->count() == 0) return std::nullopt;
  return opt->as<std::string>();
}

// Any number of uses reads as true.
bool flag_of(const CLI::App& app, std::string_view id) { return option_of(app, id)->count() > 0; }

std::vector<std::string> list_of(const CLI::App& app, std::string_view id) {
  const CLI::Option* opt = option_of(app, id);
  // Otherwise it returns the values of every use in order, e.g. "-l a -l b" gives {"a", "b"}.
  if (opt->count() == 0) return {};
  return opt->results();
}

// The names given to a help subcommand.
std::vector<std::string> option_of_help(const CLI::App& help) { return help.get_option("command")->results(); }

const CLI::App* subcommand_named(const CLI::App& app, std::string_view name) {
  // A filter that accepts everything makes CLI11 return every declared subcommand, not only those
  // selected by the parse.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

std::vector<std::string> subcommand_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  return names;
}

// Every long name of the command's options with its "--" prefix; these are the candidates for a
// suggestion.
std::vector<std::string> long_option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : app.get_options()) {
    for (const std::string& name : opt->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

// Brace initialisation is positional, so the reads must follow the order of the struct's members.
Commands::Build read_build(const CLI::App& app) {
  return Commands::Build{text_of(app, "target"),    optional_text_of(app, "output"), text_of(app, "log_level"),
                         flag_of(app, "easy"),      list_of(app, "link"),            text_of(app, "opt"),
                         flag_of(app, "cpp"),       text_of(app, "file")};
}

Commands::Run read_run(const CLI::App& app) {
  return Commands::Run{text_of(app, "target"), flag_of(app, "easy"), list_of(app, "link"),
                       text_of(app, "opt"),    flag_of(app, "cpp"),  text_of(app, "file")};
}

// A chain of selected commands from the top level down, with the path of
// names that the help and usage texts show.
struct Selection {
  std::vector<const CLI::App*> chain;
  std::string path;
};

// Follows the first selected subcommand at each level, and `require_subcommand(0, 1)` allows at
// most one per level. For example, "tavc pack add x" gives the chain [tavc, pack, add] and the
// path "tavc pack add".
Selection selection_of(const CLI::App& top) {
  Selection selection{{&top}, top.get_name()};
  const CLI::App* app = &top;
  while (!app->get_subcommands().empty()) {
    app = app->get_subcommands().front();
    selection.chain.push_back(app);
    selection.path += " " + app->get_name();
  }
  return selection;
}

std::string help_text(const CLI::App& app, const std::string& path) {
  return app.get_formatter()->make_help(&app, path, CLI::AppFormatMode::Normal);
}

// Returns exit code 2 with empty output text. The message, the optional tip, the usage line and
// the pointer to --help all go into the error text.
CliExit usage_error(const CLI::App& app, const std::string& path, const std::string& message,
                    const std::string& tip = {}) {
  std::string text = fmt::format("error: {}\n", message);
  if (!tip.empty()) text += fmt::format("\n  tip: {}\n", tip);
  text += "\n" + HelpFormatter().make_usage(&app, path);
  text += "\nFor more information, try '--help'.\n";
  return CliExit{2, "", std::move(text)};
}

// An argument that no command takes: names the nearest valid command or
// long option when there is one.
CliExit unexpected_argument(const CLI::App& app, const std::string& path, const std::string& given) {
  // A lone "-" counts as a value, not as an option.
  bool is_option = given.size() > 1 && given.front() == '-';
  if (is_option) {
    // Drops an attached value, so "--tagret=wasm" is matched as "--tagret".
    std::string name = given.substr(0, given.find('='));
    // Only names starting with "--" get a suggestion; short options such as "-x" get none.
    auto near = name.rfind("--", 0) == 0 ? nearest_name(name, long_option_names(app)) : std::nullopt;
    std::string tip = near ? fmt::format("a similar argument exists: '{}'", *near) : "";
    return usage_error(app, path, fmt::format("unexpected argument '{}' found", given), tip);
  }
  std::vector<std::string> commands = subcommand_names(app);
  // A command without subcommands, such as build, reports the stray word as an argument rather
  // than as a subcommand.
  if (commands.empty()) return usage_error(app, path, fmt::format("unexpected argument '{}' found", given));
  auto near = nearest_name(given, commands);
  std::string tip = near ? fmt::format("a similar subcommand exists: '{}'", *near) : "";
  return usage_error(app, path, fmt::format("unrecognized subcommand '{}'", given), tip);
}

CliExit parse_error(const CLI::App& top, const CLI::ParseError& error) {
  Selection selection = selection_of(top);
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // The deepest command that was left with arguments it could not place.
    std::string path = selection.path;
    // Walks from the deepest command upward, trimming that command's name and its space from the
    // path at each level. With the chain [tavc, pack, add] and nothing left over in add, "tavc
    // pack add" becomes "tavc pack" before pack is checked.
    for (std::size_t i = selection.chain.size(); i-- > 0;) {
      const CLI::App& app = *selection.chain[i];
      std::vector<std::string> left = app.remaining(false);
      if (!left.empty()) return unexpected_argument(app, path, left.front());
      // `std::min` stops the top level, whose name has no leading space, from taking the size
      // below zero.
      path.resize(path.size() - std::min(path.size(), app.get_name().size() + 1));
    }
  }
  // Any other error, or leftovers that no command in the chain holds, is reported against the
  // deepest selected command with CLI11's message.
  return usage_error(*selection.chain.back(), selection.path, error.what());
}

// "help NAME..." below `app`: the help of the command the names lead to.
CliExit help_for(const CLI::App& app, std::string path, const std::vector<std::string>& names) {
  // Each name must be a declared subcommand of the one before it. For example, "tavc help pack
  // add" gives the help of add with the path "tavc pack add".
  const CLI::App* target = &app;
  for (const std::string& name : names) {
    const CLI::App* sub = subcommand_named(*target, name);
    // "help" is refused as a target even though it is declared. The suggestion comes from the
    // subcommands of the command reached so far.
    if (sub == nullptr || name == help_command) {
      auto near = nearest_name(name, subcommand_names(*target));
      std::string tip = near ? fmt::format("a similar subcommand exists: '{}'", *near) : "";
      return usage_error(*target, path, fmt::format("unrecognized subcommand '{}'", name), tip);
    }
    target = sub;
    path += " " + name;
  }
  return CliExit{0, help_text(*target, path), ""};
}

std::string program_name(const std::vector<std::string>& args) {
  // With no arguments, or a first argument whose path has no file name such as "bin/", the name
  // falls back to "tavc".
  if (args.empty()) return "tavc";
  std::string name = std::filesystem::path(args.front()).filename().string();
  return name.empty() ? "tavc" : name;
}

// Optimal string alignment distance: edits, with a swap of two neighbours as one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // `d[i][j]` is the distance between the first i bytes of a and the first j bytes of b; row 0 and
  // column 0 count insertions and deletions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // An adjacent swap costs one edit, so "biuld" to "build" costs 1 here instead of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

// Returns the closest candidate within the limit. On a tie the earlier candidate stays; no
// candidates, or none close enough, give nullopt.
std::optional<std::string> nearest_name(std::string_view given, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (const std::string& candidate : candidates) {
    std::size_t distance = edit_distance(given, candidate);
    // At most one edit in three characters of the longer name: "biuld" is a
    // slip for "build", "xyz" is no slip for "new".
    if (distance * 3 > std::max(given.size(), candidate.size())) continue;
    if (best && distance >= best_distance) continue;
    best = candidate;
    best_distance = distance;
  }
  return best;
}

// Subcommands are added in the order that help lists them. Pack carries add, remove, publish and
// its own help subcommand.
void Commands::augment_subcommands(CLI::App& app) {
  add_command(app, "build");
  add_command(app, "run");
  CLI::App* pack = app.add_subcommand("pack");
  // Like the top level: exactly one subcommand, and the help on the error
  // stream when called without one (handled after parsing).
  pack->require_subcommand(0, 1);
  add_command(*pack, "add");
  add_command(*pack, "remove");
  add_command(*pack, "publish");
  add_help_command(*pack);
  add_command(app, "test");
  add_command(app, "new");
  add_command(app, "easy-debug");
}

std::unique_ptr<CLI::App> Cli::command() {
  // `parse_command_line` replaces the name "tavc" with the invoked program's name.
  auto app = std::make_unique<CLI::App>(std::string(program_about), "tavc");
  app->formatter(std::make_shared<HelpFormatter>());
  app->set_version_flag("-V,--version", fmt::format("tavc {}", program_version));
  // At most one subcommand here; a call without any shows the help on the
  // error stream (handled after parsing).
  app->require_subcommand(0, 1);
  Commands::augment_subcommands(*app);
  // Added after the other commands, so help lists it last.
  add_help_command(*app);
  return app;
}

std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& args) {
  std::unique_ptr<CLI::App> app = Cli::command();
  std::string name = program_name(args);
  app->name(name);
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Each argument after the program name is checked before parsing. The number in the message is
    // the argument's position, 1 for the first.
    if (common::is_valid_utf8(args[i])) continue;
    return usage_error(*app, name, fmt::format("argument {} is not valid UTF-8 text", i));
  }

  // `argv` holds pointers into `name` and `args`, both of which stay alive until `parse` returns.
  std::vector<const char*> argv;
  argv.push_back(name.c_str());
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].c_str());
  try {
    app->parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    // Requested help exits with 0 and goes in the output text.
    return CliExit{0, app->help(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, app->help(), ""};
  } catch (const CLI::CallForVersion&) {
    // The version line is built here from the invoked name rather than taken from the flag's own
    // text.
    return CliExit{0, fmt::format("{} {}\n", name, program_version), ""};
  } catch (const CLI::ParseError& error) {
    return parse_error(*app, error);
  }

  Selection selection = selection_of(*app);
  // With no subcommand, the top-level help goes into the error text with exit code 2.
  if (selection.chain.size() < 2) return CliExit{2, "", help_text(*app, name)};
  // `chain[1]` is the command directly below the top level.
  const CLI::App& command = *selection.chain[1];
  const std::string& command_name = command.get_name();
  if (command_name == help_command) {
    return help_for(*app, name, option_of_help(command));
  }
  if (command_name == "build") return Cli{Commands{read_build(command)}};
  if (command_name == "run") return Cli{Commands{read_run(command)}};
  if (command_name == "test") return Cli{Commands{Commands::Test{text_of(command, "file")}}};
  if (command_name == "new") return Cli{Commands{Commands::New{text_of(command, "name")}}};
  if (command_name == "easy-debug") return Cli{Commands{Commands::EasyDebug{text_of(command, "file")}}};
  // Any other name here means a command was declared but is not read.
  if (command_name != "pack") common::fatal(fmt::format("internal error: undeclared command '{}'", command_name));

  std::string pack_path = name + " pack";
  // Pack without a subcommand gives pack's help in the error text with exit code 2.
  if (selection.chain.size() < 3) return CliExit{2, "", help_text(command, pack_path)};
  const CLI::App& pack_command = *selection.chain[2];
  const std::string& pack_name = pack_command.get_name();
  if (pack_name == help_command) return help_for(command, pack_path, option_of_help(pack_command));
  if (pack_name == "add") return Cli{Commands{Commands::Pack{{PackCommands::Add{text_of(pack_command, "package")}}}}};
  if (pack_name == "remove") {
    return Cli{Commands{Commands::Pack{{PackCommands::Remove{text_of(pack_command, "package")}}}}};
  }
  // After add, remove and help, the only pack subcommand left is publish.
  return Cli{Commands{Commands::Pack{{PackCommands::Publish{}}}}};
}

}  // namespace tavc
