#pragma once

// The compilation session: the spine of the compiler. A session refers to the
// caller's Diagnostics, owns a bounded log queue, and runs the whole pipeline
// for one source file in `Session::build`, from reading the file to the code
// generator's result. The pipeline stops at the first stage that fails; the
// problems found in the source text are also recorded as diagnostics, so the
// caller can print the report after its own failure line.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "common/short_string.hpp"
#include "driver/builtins.hpp"
#include "error/error.hpp"
#include "hir/ir.hpp"

namespace driver::session {

// ---- The log queue -------------------------------------------------------------

// A session's queue never holds more lines than this, so a session whose
// queue is never drained cannot grow without limit.
inline constexpr std::size_t log_queue_capacity = 10000;

// What one attempt to put a line into the queue did. No attempt ever waits.
enum class SendStatus {
  Sent,
  Full,          // the queue held its capacity; the line was dropped
  Disconnected,  // the receiving end is gone; the line was dropped
};

struct LogQueueState;

// A sending end of a bounded queue of text lines. Any number of sending ends
// may share one queue, from any thread.
class LogSender {
 public:
  explicit LogSender(std::shared_ptr<LogQueueState> state) : state_(std::move(state)) {}

  // Puts the line at the back of the queue unless it is full or its
  // receiving end is gone; never waits for room.
  SendStatus try_send(std::string line) const;

  // Another sending end of the same queue.
  LogSender clone() const { return LogSender(state_); }

 private:
  std::shared_ptr<LogQueueState> state_;
};

// The one receiving end of a queue. Dropping it drops every unread line, and
// from then on every send reports Disconnected.
class LogReceiver {
 public:
  explicit LogReceiver(std::shared_ptr<LogQueueState> state) : state_(std::move(state)) {}
  LogReceiver(LogReceiver&& other) noexcept = default;
  LogReceiver& operator=(LogReceiver&& other) noexcept;
  LogReceiver(const LogReceiver&) = delete;
  LogReceiver& operator=(const LogReceiver&) = delete;
  ~LogReceiver();

  // The oldest unread line, taken out of the queue, or nothing when empty
  // (a moved-from receiver is always empty).
  std::optional<std::string> try_recv();

  // The number of unread lines.
  std::size_t size() const;

 private:
  void disconnect() noexcept;
  std::shared_ptr<LogQueueState> state_;
};

struct LogChannel {
  LogSender sender;
  LogReceiver receiver;
};

// A new empty queue holding at most `capacity` lines, with its two ends.
LogChannel log_channel(std::size_t capacity);

// ---- The log writer and the log filter ----------------------------------------

// The failure of a write: its kind and its message.
struct WriteError {
  std::errc kind;
  std::string message;
};

// The number of bytes written, or the failure.
using WriteResult = std::variant<std::size_t, WriteError>;

// The message of a write whose queue has lost its receiving end.
inline constexpr const char* log_channel_disconnected = "log channel disconnected";

// The byte writer behind the process-wide log subscriber: each formatted log
// record arrives in one piece and becomes one queue line.
struct ChannelWriter {
  LogSender sender;

  // Sends the bytes as one line, invalid UTF-8 sequences replaced by U+FFFD,
  // without waiting, and reports every byte as written. A full queue drops
  // the line and the write still succeeds; an empty run sends nothing. Fails
  // with kind broken_pipe and "log channel disconnected" when the queue's
  // receiving end is gone.
  WriteResult write(std::string_view bytes);
};

// How much the log subscriber lets through, from nothing to everything.
enum class LogLevel { Off, Error, Warn, Info, Debug, Trace };

// The subscriber's filter: a level for every record, or for the records of
// named targets (a target and everything below it, "driver" covering
// "driver::session"). The most specific matching target wins.
struct LogFilter {
  std::optional<LogLevel> default_level;
  std::vector<std::pair<std::string, LogLevel>> targets;

  // Whether a record of `level` from `target` passes.
  bool enabled(std::string_view target, LogLevel level) const;

  // The most verbose level any record can pass with.
  LogLevel max_level() const;
};

// Reads filter directives: comma-separated entries, each a level ("off",
// "error", "warn", "info", "debug", "trace", in any case) or a target with a
// level ("driver::session=debug"). Empty entries are skipped. Gives nothing
// when any entry does not read so.
std::optional<LogFilter> parse_log_filter(std::string_view text);

// Whether some session of this process has installed the process-wide log
// subscriber.
bool log_subscriber_installed();

// ---- The session -----------------------------------------------------------------

// The index of the first function named exactly "main", or nothing.
std::optional<std::size_t> find_main_function(const std::vector<hir::ir::HirFunction>& functions);

// The source position quoted in a parse error message: the first "line N"
// (the word in any case, one space, digits) optionally followed by ":C",
// as a one-byte span in `file`. Nothing when there is none, or when the first
// such line number does not fit a machine word.
std::optional<error::Span> find_parse_error_span(std::string_view message, common::ShortString file);

struct Session {
  using SourceMap = std::unordered_map<common::ShortString, std::string, common::FxHash, std::equal_to<>>;

  // Creates the session's log queue and, when this is the first session of
  // the process, installs the process-wide log subscriber with `log_filter`
  // ("warn" when the filter does not read). The subscriber feeds this
  // session's queue only. Never fails. `diagnostics` must outlive the
  // session.
  Session(error::Diagnostics& diagnostics, std::string_view log_filter);

  // Runs the pipeline on the file at `path` and gives the produced file's
  // path, or one English message. Lexical, parse and type errors are also
  // added to `diagnostics`. `link_libs`, `opt_level` and `cpp` reach only the
  // code generator. Everything the build makes, apart from the produced
  // files, the entries of `sources` and the diagnostics, is released when it
  // returns.
  common::Result<std::string> build(std::string_view path, std::string_view target,
                                    std::optional<std::string_view> output, bool easy,
                                    const std::vector<std::string>& link_libs, std::string_view opt_level, bool cpp);

  LogSender log_sender;
  // Kept for the session's lifetime so that sends succeed; the toolchain
  // never reads lines out of it.
  LogReceiver log_receiver;
  error::Diagnostics& diagnostics;
  // Every compiled path with its (converted) text.
  SourceMap sources;

 private:
  Session(error::Diagnostics& diagnostics, std::string_view log_filter, LogChannel channel);
};

}  // namespace driver::session
