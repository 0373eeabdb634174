#include "driver/session.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "codegen/codegen.hpp"
#include "codegen/unannotated.hpp"
#include "common/debug_text.hpp"
#include "common/fatal.hpp"
#include "common/out_of_memory.hpp"
#include "common/unicode.hpp"
#include "driver/build.hpp"
#include "driver/target.hpp"
#include "easy/easy.hpp"
#include "hir/lower.hpp"
#include "lexer/lexer.hpp"
#include "mir/ir.hpp"
#include "mir/lower.hpp"
#include "mir/opt/opt.hpp"
#include "parser/grammar.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "typeck/context.hpp"
#include "typeck/infer.hpp"

namespace driver::session {

struct LogQueueState {
  explicit LogQueueState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<std::string> lines;
  std::size_t capacity;
  bool receiver_alive = true;
};

// ---- The log queue -------------------------------------------------------------

SendStatus LogSender::try_send(std::string line) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return SendStatus::Disconnected;
  if (state_->lines.size() >= state_->capacity) return SendStatus::Full;
  state_->lines.push_back(std::move(line));
  return SendStatus::Sent;
}

LogReceiver& LogReceiver::operator=(LogReceiver&& other) noexcept {
  if (this == &other) return *this;
  disconnect();
  state_ = std::move(other.state_);
  return *this;
}

LogReceiver::~LogReceiver() { disconnect(); }

void LogReceiver::disconnect() noexcept {
  // A moved-from receiver has no queue left to close.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->lines.clear();
}

std::optional<std::string> LogReceiver::try_recv() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->lines.empty()) return std::nullopt;
  std::string line = std::move(state_->lines.front());
  state_->lines.pop_front();
  return line;
}

std::size_t LogReceiver::size() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->lines.size();
}

LogChannel log_channel(std::size_t capacity) {
  auto state = std::make_shared<LogQueueState>(capacity);
  return LogChannel{LogSender(state), LogReceiver(state)};
}

// ---- The log writer and the log filter ----------------------------------------

namespace {

// ASCII only: the process locale must not change how names and words match.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_ascii_alnum(char c) {
  char lower = ascii_lower(c);
  return (lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9');
}
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<LogLevel> parse_level(std::string_view word) {
  std::string lower;
  for (char c : word) lower += ascii_lower(c);
  if (lower == "off") return LogLevel::Off;
  if (lower == "error") return LogLevel::Error;
  if (lower == "warn") return LogLevel::Warn;
  if (lower == "info") return LogLevel::Info;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "trace") return LogLevel::Trace;
  return std::nullopt;
}

// target = segment { "::" segment }, segment = ( letter | digit | "_" | "-" ) { ... }
bool is_target_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t pos = 0;
  while (true) {
    std::size_t start = pos;
    while (pos < name.size() && (is_ascii_alnum(name[pos]) || name[pos] == '_' || name[pos] == '-')) {
      ++pos;
    }
    if (pos == start) return false;
    if (pos == name.size()) return true;
    if (name.substr(pos, 2) != "::") return false;
    pos += 2;
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Whether `directive` names `target` itself or a module inside it.
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  std::string_view rest = target.substr(directive.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

WriteResult ChannelWriter::write(std::string_view bytes) {
  if (bytes.empty()) return std::size_t{0};
  if (sender.try_send(common::lossy_utf8(bytes)) == SendStatus::Disconnected) {
    return WriteError{std::errc::broken_pipe, log_channel_disconnected};
  }
  // A full queue drops the line; the record still counts as written, so
  // logging never stalls or fails a build.
  return bytes.size();
}

bool LogFilter::enabled(std::string_view target, LogLevel level) const {
  if (level == LogLevel::Off) return false;
  const std::pair<std::string, LogLevel>* best = nullptr;
  for (const auto& entry : targets) {
    if (!covers(entry.first, target)) continue;
    if (best == nullptr || entry.first.size() >= best->first.size()) best = &entry;
  }
  LogLevel allowed = best != nullptr ? best->second : default_level.value_or(LogLevel::Off);
  return level <= allowed;
}

LogLevel LogFilter::max_level() const {
  LogLevel most = default_level.value_or(LogLevel::Off);
  for (const auto& entry : targets) most = std::max(most, entry.second);
  return most;
}

// directives = [ directive ] { "," [ directive ] }, directive = level | target "=" level
std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter filter;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    if (!entry.empty()) {
      std::size_t equals = entry.find('=');
      if (equals == std::string_view::npos) {
        std::optional<LogLevel> level = parse_level(entry);
        if (!level) return std::nullopt;
        filter.default_level = level;
      } else {
        std::string_view target = trim(entry.substr(0, equals));
        std::optional<LogLevel> level = parse_level(trim(entry.substr(equals + 1)));
        if (!level || !is_target_name(target)) return std::nullopt;
        filter.targets.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) return filter;
    text.remove_prefix(comma + 1);
  }
}

// ---- The process-wide log subscriber --------------------------------------------

namespace {

std::atomic<bool> subscriber_installed{false};

LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return LogLevel::Trace;
    case spdlog::level::debug: return LogLevel::Debug;
    case spdlog::level::info: return LogLevel::Info;
    case spdlog::level::warn: return LogLevel::Warn;
    case spdlog::level::err:
    case spdlog::level::critical: return LogLevel::Error;
    default: return LogLevel::Off;
  }
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Off: return spdlog::level::off;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Trace: return spdlog::level::trace;
  }
  return spdlog::level::off;
}

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// Formats every record that passes the filter with the default line layout,
// the level coloured unless NO_COLOR is set, and hands it to a fresh
// ChannelWriter on the installing session's queue.
class ChannelSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ChannelSink(LogSender sender, LogFilter filter, bool colour)
      : sender_(std::move(sender)), filter_(std::move(filter)), colour_(colour) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (!filter_.enabled(target, from_spdlog(msg.level))) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string line(formatted.data(), formatted.size());
    if (colour_ && msg.color_range_end > msg.color_range_start && msg.color_range_end <= line.size()) {
      line.insert(msg.color_range_end, "\x1b[0m");
      line.insert(msg.color_range_start, level_colour(msg.level));
    }
    ChannelWriter writer{sender_.clone()};
    WriteResult written = writer.write(line);
    // The logging facility reports a failed write through its own error
    // handler; the build never sees it.
    if (const auto* failure = std::get_if<WriteError>(&written)) throw spdlog::spdlog_ex(failure->message);
  }

  void flush_() override {}

 private:
  LogSender sender_;
  LogFilter filter_;
  bool colour_;
};

// Installs the subscriber unless one already is; a later session's writer end
// is dropped here, on the spot.
void install_subscriber(LogSender writer_end, LogFilter filter) {
  if (subscriber_installed.exchange(true)) return;
  LogLevel max_level = filter.max_level();
  bool colour = !platform::get_env("NO_COLOR").has_value();
  auto sink = std::make_shared<ChannelSink>(std::move(writer_end), std::move(filter), colour);
  auto logger = std::make_shared<spdlog::logger>("", std::move(sink));
  logger->set_level(to_spdlog(max_level));
  spdlog::set_default_logger(logger);
  // Every logger of the process, the default one included, lets through at
  // most what the filter can pass.
  spdlog::set_level(to_spdlog(max_level));
}

}  // namespace

bool log_subscriber_installed() { return subscriber_installed.load(); }

// ---- The session -----------------------------------------------------------------

std::optional<std::size_t> find_main_function(const std::vector<hir::ir::HirFunction>& functions) {
  for (std::size_t i = 0; i < functions.size(); ++i) {
    if (functions[i].name == "main") return i;
  }
  return std::nullopt;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits starting at `pos`, read as a machine word; nothing when they do
// not fit. `end` receives the position after the digits.
std::optional<std::size_t> read_number(std::string_view text, std::size_t pos, std::size_t& end) {
  std::size_t value = 0;
  bool fits = true;
  end = pos;
  while (end < text.size() && is_digit(text[end])) {
    auto digit = static_cast<std::size_t>(text[end] - '0');
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) fits = false;
    if (fits) value = value * 10 + digit;
    ++end;
  }
  if (!fits) return std::nullopt;
  return value;
}

bool spells_line(std::string_view text, std::size_t i) {
  static constexpr std::string_view word = "line";
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (ascii_lower(text[i + k]) != word[k]) return false;
  }
  return true;
}

}  // namespace

std::optional<error::Span> find_parse_error_span(std::string_view message, common::ShortString file) {
  for (std::size_t i = 0; i + 5 < message.size(); ++i) {
    if (!spells_line(message, i) || message[i + 4] != ' ') continue;
    if (!is_digit(message[i + 5])) continue;
    std::size_t after_line = 0;
    std::optional<std::size_t> line = read_number(message, i + 5, after_line);
    if (!line) return std::nullopt;
    std::size_t column = 1;
    if (after_line + 1 < message.size() && message[after_line] == ':' && is_digit(message[after_line + 1])) {
      std::size_t after_column = 0;
      column = read_number(message, after_line + 1, after_column).value_or(1);
    }
    return error::Span{std::move(file), *line, column, *line, column + 1};
  }
  return std::nullopt;
}

namespace {

// Paths are given as UTF-8 text, so a non-ASCII name means the same file on
// every system.
std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The whole file as text, or the reason it cannot be read. Only a regular
// file is read: a FIFO or a device would hold the build for ever.
common::Result<std::string> read_source(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return common::Error{"the path contains a NUL byte"};
  common::Result<std::string> text = platform::read_regular_file(path_from_text(path));
  if (!text) return text;
  if (!common::is_valid_utf8(*text)) return common::Error{"the file is not valid UTF-8 text"};
  return text;
}

// The output must name a file: a path ending in a separator, or one that
// names an existing folder, would give a product called only by its
// extension inside that folder.
common::Status check_output_name(std::string_view output) {
  if (output.empty()) return common::Error{"the output path is empty"};
  std::filesystem::path path = path_from_text(output);
  std::error_code ec;
  if (!path.has_filename() || std::filesystem::is_directory(path, ec)) {
    return common::Error{fmt::format("output path '{}' names a folder, not a file", common::shown_text(output))};
  }
  return {};
}

// The suffix is matched byte for byte: ".ZKE" is not easy syntax.
bool is_easy_path(std::string_view path) { return path.ends_with(".zke"); }

}  // namespace

Session::Session(error::Diagnostics& diagnostics, std::string_view log_filter)
    : Session(diagnostics, log_filter, log_channel(log_queue_capacity)) {}

Session::Session(error::Diagnostics& diags, std::string_view log_filter, LogChannel channel)
    : log_sender(std::move(channel.sender)), log_receiver(std::move(channel.receiver)), diagnostics(diags) {
  LogFilter filter = parse_log_filter(log_filter).value_or(LogFilter{LogLevel::Warn, {}});
  install_subscriber(log_sender.clone(), std::move(filter));
}

common::Result<std::string> Session::build(std::string_view path, std::string_view target,
                                           std::optional<std::string_view> output, bool easy,
                                           const std::vector<std::string>& link_libs, std::string_view opt_level,
                                           bool cpp) try {
  // Progress lines are never waited for; a dropped line changes nothing.
  auto progress = [this](std::string line) { (void)log_sender.try_send(std::move(line)); };

  // 1. Read the file.
  common::Result<std::string> read = read_source(path);
  if (!read) {
    return common::Error{fmt::format("cannot read source '{}': {}", common::shown_text(path), read.error())};
  }
  std::string text = std::move(read).value();

  // 2. Convert easy syntax.
  if (easy || is_easy_path(path)) {
    std::string converted = easy::transpile(text);
    progress(fmt::format("[info] transpiled Zelk Easy -> Zelk ({} -> {} bytes)", text.size(), converted.size()));
    text = std::move(converted);
  }

  // 3. Register the text where the report can quote it.
  common::ShortString file(path);
  sources.insert_or_assign(file, text);
  diagnostics.add_source(file, text);

  // 4.
  progress(fmt::format("[info] reading '{}' ({} bytes)", path, text.size()));

  // 5. The target.
  common::Result<driver::target::Target> parsed_target = driver::target::Target::from_str(target);
  if (!parsed_target) return common::Error{fmt::format("invalid target '{}': {}", target, parsed_target.error())};
  // The entry function's result is the exit status, except in a GPU kernel,
  // where each invocation writes it to the result buffer.
  const typeck::infer::EntryResult entry_result = *parsed_target == driver::target::Target::Gpu
                                                      ? typeck::infer::EntryResult::KernelElement
                                                      : typeck::infer::EntryResult::ExitStatus;

  // 6. The build graph holds the one text the later stages read.
  driver::build::BuildGraph graph;
  graph.add_file(file, std::move(text));
  std::optional<std::string_view> registered = graph.get_source(file.view());
  if (!registered) common::fatal("internal error: the build graph lost the file it was just given");
  std::string_view source = *registered;

  // 7. Lexical check; only the count of tokens is used.
  {
    lexer::lexer::Lexer lexer(source);
    lexer::lexer::Tokenized tokens = lexer.tokenize();
    if (const auto* diagnostic = std::get_if<error::Diagnostic>(&tokens)) {
      diagnostics.add(diagnostic->level, diagnostic->message, diagnostic->span);
      return common::Error{"lexical analysis failed"};
    }
    progress(fmt::format("[info] lexer: {} tokens produced", std::get<lexer::lexer::TokenList>(tokens).size()));
  }

  // 8.–11. The syntax tree and the conversion's arena live only in this
  // block: they are not read after it, and held on they would add to the
  // build's peak, which comes with the code generator.
  std::vector<hir::ir::HirFunction> functions;
  {
    // 8. Parse.
    common::Result<parser::grammar::ParsedProgram> parsed = parser::grammar::parse_program(source);
    if (!parsed) {
      const std::string& message = parsed.error();
      diagnostics.add(error::DiagnosticLevel::Error, message, find_parse_error_span(message, file));
      return common::Error{fmt::format("parsing failed: {}", message)};
    }
    const parser::ast::AstArena& syntax = parsed->arena;
    progress(fmt::format("[info] parser: {} nodes produced", syntax.size()));

    // 9. Type check; the inferred type itself is not used. A program the
    // rules accept gets a second look at the whole tree, on an environment of
    // its own, so that nothing unchecked reaches the generated code.
    {
      auto checked = [&](auto check) {
        typeck::context::TypeEnv env;
        register_builtins(env);
        typeck::infer::TypeResult<typeck::context::Type> result = check(syntax, parsed->root, env);
        if (result) return true;
        const typeck::unify::TypeError& type_error = result.error();
        std::optional<error::Span> span;
        if (type_error.span) {
          auto [line, column] = *type_error.span;
          span = error::Span{file, line, column, line, column + 1};
        }
        diagnostics.add(error::DiagnosticLevel::Error, fmt::format("type error: {}", type_error.message), span);
        return false;
      };
      // A GPU kernel refuses what it cannot run by naming it, recursion
      // included.
      const typeck::infer::SelfCall self_call = *parsed_target == driver::target::Target::Gpu
                                                    ? typeck::infer::SelfCall::GpuRecursion
                                                    : typeck::infer::SelfCall::Undefined;
      auto first_look = [self_call](const parser::ast::AstArena& arena, parser::ast::NodeId root,
                                    typeck::context::TypeEnv& env) {
        return typeck::infer::infer_program(arena, root, env, self_call);
      };
      auto second_look = [entry_result, self_call](const parser::ast::AstArena& arena, parser::ast::NodeId root,
                                                   typeck::context::TypeEnv& env) {
        return typeck::infer::check_program(arena, root, env, entry_result, self_call);
      };
      if (!checked(first_look) || !checked(second_look)) {
        return common::Error{"type checking failed"};
      }
    }

    // 10. Convert the syntax tree.
    // Calls are tied to the definitions type checking checked them against,
    // the builtins being the first definitions of their names.
    common::Result<hir::lower::Conversion> converted = hir::lower::from_parser_ast(syntax, builtin_names());
    if (!converted) return common::Error{fmt::format("AST conversion failed: {}", converted.error())};
    functions = std::move(converted->functions);

    // 11. The entry function goes first: a function named "main", else a
    // synthetic "main" made of the top-level statements.
    if (std::optional<std::size_t> main_index = find_main_function(functions)) {
      auto first = functions.begin();
      std::rotate(first, first + static_cast<std::ptrdiff_t>(*main_index),
                  first + static_cast<std::ptrdiff_t>(*main_index) + 1);
    } else {
      common::Result<std::vector<hir::ir::HirNode>> body = hir::lower::lower(converted->arena, converted->top_level);
      if (!body) return common::Error{fmt::format("HIR lowering failed: {}", body.error())};
      // Its result is written nowhere: it takes the type of what the top
      // level returns, and is then checked like any entry's.
      hir::ir::HirFunction entry;
      entry.name = "main";
      entry.ret_type = hir::ir::HirType::Infer{};
      entry.body = std::move(body).value();
      functions.insert(functions.begin(), std::move(entry));
    }
    progress(fmt::format("[info] HIR: {} functions", functions.size()));
  }

  // 12. Lower to MIR; the lowering's message is passed on as it is.
  mir::ir::MirModule module{common::ShortString("main"), {}, *parsed_target};
  module.functions.reserve(functions.size());
  for (const hir::ir::HirFunction& function : functions) {
    common::Result<mir::ir::MirFunction> lowered = mir::lower::lower_function(function);
    if (!lowered) return std::move(lowered).take_error();
    module.functions.push_back(std::move(lowered).value());
  }

  // Parameters and results written without a type take the types of what
  // the program passes and returns. The entry function's result is its exit
  // status, so what it returns must be able to be one.
  std::vector<codegen::Unannotated> unannotated;
  unannotated.reserve(functions.size());
  for (const hir::ir::HirFunction& function : functions) unannotated.push_back(codegen::unannotated_parts(function));
  // The HIR is not read from here on either.
  functions.clear();
  common::Status typed = codegen::type_unannotated(module, unannotated);
  if (!typed) return std::move(typed).take_error();
  common::Status entry = codegen::check_entry_result(module, entry_result);
  if (!entry) return std::move(entry).take_error();

  // 13. Optimise in place.
  for (mir::ir::MirFunction& function : module.functions) mir::opt::optimize_function(function, module.target);
  progress(fmt::format("[info] MIR optimizer: {} functions optimized", module.functions.size()));

  // 14.
  std::string output_name =
      output ? std::string(*output) : driver::target::Target::default_output_name(*parsed_target);
  if (common::Status usable = check_output_name(output_name); !usable) return std::move(usable).take_error();

  // 15. Generate.
  common::Result<codegen::CodegenResult> generated =
      codegen::generate(module, output_name, link_libs, opt_level, cpp);
  if (!generated) return common::Error{fmt::format("codegen failed: {}", generated.error())};

  // 16.
  progress(fmt::format("[info] codegen: {} -> {}", common::debug_text(*generated), output_name));
  progress(fmt::format("[info] build finished: {}", generated->path()));
  return generated->path();
} catch (const std::bad_alloc&) {
  // Everything the build made is released by now, so the message can be made.
  return common::Error{common::out_of_memory_message("compiling", path)};
}

}  // namespace driver::session
