// The session's bounded log queue, the writer behind the process-wide log
// subscriber, the filter directives, and the subscriber itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include <spdlog/spdlog.h>

#include "driver/session.hpp"

namespace driver::session {
namespace {

// The first session of this test program: it installs the process-wide
// subscriber, with the filter "info", before any test runs, and lives until
// every test has run.
class FirstSession : public testing::Environment {
 public:
  // Tests the log path a Session owns. log_channel gives a bounded queue whose cloneable senders
  // call try_send without waiting and get Sent, Full or Disconnected back. ChannelWriter turns
  // each write into one queued line and reports how many input bytes it took. parse_log_filter
  // reads comma-separated directives into a default level and per-target levels, which enabled and
  // max_level then consult. spdlog records reach the queue of the session that installed the
  // process-wide subscriber. FirstSession is a global environment, and tests reach that session
  // through the pointer kept from its registration.
  void SetUp() override {
    ::unsetenv("NO_COLOR");
    session = std::make_unique<Session>(diagnostics, "info");
  }
  // Resetting the session here means it is gone while the diagnostics it was built with still
  // exist.
  void TearDown() override { session.reset(); }

  error::Diagnostics diagnostics;
  std::unique_ptr<Session> session;
};

// gtest takes ownership of the environment. The returned pointer is kept only so tests can reach
// the first session's receiver.
FirstSession* const first_session = static_cast<FirstSession*>(testing::AddGlobalTestEnvironment(new FirstSession));

// Takes lines until try_recv gives none, so the queue is empty afterwards.
std::vector<std::string> drain(LogReceiver& receiver) {
  std::vector<std::string> lines;
  while (auto line = receiver.try_recv()) lines.push_back(std::move(*line));
  return lines;
}

TEST(LogQueue, AFullQueueDropsNewLinesWithoutWaiting) {
  LogChannel channel = log_channel(3);
  std::vector<SendStatus> statuses;
  // With room for three lines, "one" to "three" are Sent. "four" and "five" come back Full and are
  // lost, not held back for later.
  for (const char* line : {"one", "two", "three", "four", "five"}) statuses.push_back(channel.sender.try_send(line));
  EXPECT_EQ(statuses, (std::vector<SendStatus>{SendStatus::Sent, SendStatus::Sent, SendStatus::Sent,
                                               SendStatus::Full, SendStatus::Full}));
  EXPECT_EQ(channel.receiver.size(), 3u);
  EXPECT_EQ(channel.receiver.try_recv(), "one");
  // Taking a line out makes room for exactly one more.
  EXPECT_EQ(channel.sender.try_send("six"), SendStatus::Sent);
  EXPECT_EQ(channel.sender.try_send("seven"), SendStatus::Full);
  // Lines come out in the order they were queued. None of the dropped lines ever appears.
  EXPECT_EQ(drain(channel.receiver), (std::vector<std::string>{"two", "three", "six"}));
  EXPECT_EQ(channel.receiver.try_recv(), std::nullopt);
}

TEST(LogQueue, DroppingTheReceiverDisconnectsEverySender) {
  LogChannel channel = log_channel(10);
  // The clone sends into the same queue as the original sender.
  LogSender other = channel.sender.clone();
  EXPECT_EQ(other.try_send("shared"), SendStatus::Sent);
  EXPECT_EQ(channel.receiver.try_recv(), "shared");
  {
    // Moving the receiver into this block ends its life at the closing brace. The moved-from
    // receiver left in the channel then yields nothing and reports size zero.
    LogReceiver gone = std::move(channel.receiver);
  }
  EXPECT_EQ(channel.receiver.try_recv(), std::nullopt);
  EXPECT_EQ(channel.receiver.size(), 0u);
  // Both the original sender and its clone see the receiver as gone.
  EXPECT_EQ(channel.sender.try_send("late"), SendStatus::Disconnected);
  EXPECT_EQ(other.try_send("late"), SendStatus::Disconnected);
}

TEST(LogQueue, ManyProducersNeverPassTheBound) {
  LogChannel channel = log_channel(log_queue_capacity);
  constexpr int producers = 4;
  constexpr int per_producer = 5000;
  std::vector<int> sent(producers, 0);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    // Each thread captures its own clone by value and counts into its own slot of sent, so the
    // counts need no lock.
    threads.emplace_back([&, p, sender = channel.sender.clone()] {
      for (int i = 0; i < per_producer; ++i) {
        // Four producers make 20000 attempts against a capacity of 10000, as the session test's
        // filler lines show. Nothing drains the queue, so exactly capacity of them may be Sent.
        if (sender.try_send("line " + std::to_string(i)) == SendStatus::Sent) ++sent[p];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int total = 0;
  for (int count : sent) total += count;
  EXPECT_EQ(total, static_cast<int>(log_queue_capacity));
  EXPECT_EQ(channel.receiver.size(), log_queue_capacity);
}

TEST(ChannelWriter, OneWriteIsOneLineWithEveryByteCounted) {
  LogChannel channel = log_channel(2);
  ChannelWriter writer{channel.sender.clone()};

  // "a record" is eight bytes and the newline makes nine. The newline stays in the queued line.
  WriteResult plain = writer.write("a record\n");
  ASSERT_TRUE(std::holds_alternative<std::size_t>(plain));
  EXPECT_EQ(std::get<std::size_t>(plain), 9u);

  // Each broken sequence becomes one U+FFFD (a stray byte, a character cut
  // short, a surrogate's bytes one by one); the count is of the bytes given.
  WriteResult broken = writer.write("a\xff" "b\xe2\x82" "c\xed\xa0\x80" "d\xe2\x82");
  ASSERT_TRUE(std::holds_alternative<std::size_t>(broken));
  // The bytes given are 2 + 3 + 4 + 3 = 12, and that is the count returned, not the size of the
  // line queued.
  EXPECT_EQ(std::get<std::size_t>(broken), 12u);

  // An empty write sends nothing.
  WriteResult empty = writer.write("");
  ASSERT_TRUE(std::holds_alternative<std::size_t>(empty));
  EXPECT_EQ(std::get<std::size_t>(empty), 0u);

  // The queue is full now: the line is dropped but the write succeeds.
  WriteResult dropped = writer.write("dropped");
  ASSERT_TRUE(std::holds_alternative<std::size_t>(dropped));
  EXPECT_EQ(std::get<std::size_t>(dropped), 7u);

  EXPECT_EQ(drain(channel.receiver), (std::vector<std::string>{"a record\n", "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "d\xef\xbf\xbd"}));
}

TEST(ChannelWriter, AGoneReceiverIsABrokenPipe) {
  LogChannel channel = log_channel(2);
  ChannelWriter writer{channel.sender.clone()};
  { LogReceiver gone = std::move(channel.receiver); }
  // The only receiver has been destroyed, so the write returns a WriteError instead of a byte
  // count.
  WriteResult result = writer.write("record");
  ASSERT_TRUE(std::holds_alternative<WriteError>(result));
  EXPECT_EQ(std::get<WriteError>(result).kind, std::errc::broken_pipe);
  EXPECT_EQ(std::get<WriteError>(result).message, "log channel disconnected");
}

TEST(LogFilter, DirectivesReadOrFailAsAWhole) {
  struct Case {
    const char* text;
    bool reads;
    std::optional<LogLevel> default_level;
    std::vector<std::pair<std::string, LogLevel>> targets;
  };
  // Level names read in any case. An empty text reads with no default level. Spaces around each
  // part are ignored, and a bare level may come after a target. One bad part, an empty target, a
  // single colon or a second '=' makes the whole text fail.
  const Case cases[] = {
      {"warn", true, LogLevel::Warn, {}},
      {"Error", true, LogLevel::Error, {}},
      {"TRACE", true, LogLevel::Trace, {}},
      {"off", true, LogLevel::Off, {}},
      {"", true, std::nullopt, {}},
      {"info,driver::session=debug", true, LogLevel::Info, {{"driver::session", LogLevel::Debug}}},
      {" driver = trace , error ", true, LogLevel::Error, {{"driver", LogLevel::Trace}}},
      {"loud", false, std::nullopt, {}},
      {"warn,loud", false, std::nullopt, {}},
      {"driver=loud", false, std::nullopt, {}},
      {"=info", false, std::nullopt, {}},
      {"driver:session=info", false, std::nullopt, {}},
      {"driver=info=debug", false, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::optional<LogFilter> filter = parse_log_filter(c.text);
    ASSERT_EQ(filter.has_value(), c.reads) << c.text;
    // A failed read has no levels to compare.
    if (!filter) continue;
    EXPECT_EQ(filter->default_level, c.default_level) << c.text;
    EXPECT_EQ(filter->targets, c.targets) << c.text;
  }
}

TEST(LogFilter, TheMostSpecificTargetDecides) {
  // A target covers itself and names below it after "::", but not a longer name that merely starts
  // with it, such as "driverless", which falls back to the default warn. The longer
  // "driver::session=off" overrides "driver=debug".
  std::optional<LogFilter> filter = parse_log_filter("warn,driver=debug,driver::session=off");
  ASSERT_TRUE(filter.has_value());
  EXPECT_TRUE(filter->enabled("driver", LogLevel::Debug));
  EXPECT_FALSE(filter->enabled("driver", LogLevel::Trace));
  EXPECT_TRUE(filter->enabled("driver::build", LogLevel::Debug));
  EXPECT_FALSE(filter->enabled("driver::session", LogLevel::Error));
  EXPECT_FALSE(filter->enabled("driverless", LogLevel::Info));
  EXPECT_TRUE(filter->enabled("driverless", LogLevel::Warn));
  EXPECT_TRUE(filter->enabled("", LogLevel::Error));
  EXPECT_FALSE(filter->enabled("", LogLevel::Info));
  // max_level is the most verbose level any directive allows, here debug from "driver".
  EXPECT_EQ(filter->max_level(), LogLevel::Debug);

  std::optional<LogFilter> only_target = parse_log_filter("pkg=info");
  ASSERT_TRUE(only_target.has_value());
  // Without a bare level there is no default, so a record with no target is off even at error.
  EXPECT_FALSE(only_target->enabled("", LogLevel::Error));
  EXPECT_TRUE(only_target->enabled("pkg", LogLevel::Info));
  EXPECT_EQ(only_target->max_level(), LogLevel::Info);
}

TEST(LogSubscriber, RecordsReachTheFirstSessionsQueueOnly) {
  ASSERT_TRUE(log_subscriber_installed());
  LogReceiver& first = first_session->session->log_receiver;
  // Earlier tests may have left records in the shared queue, and they are cleared first.
  drain(first);

  // A later session asks for everything, but the first session's filter
  // stays in force and its queue stays the one written to.
  error::Diagnostics diagnostics;
  // Creating a second session with "trace" must not replace the installed subscriber or its
  // filter.
  Session later(diagnostics, "trace");

  spdlog::info("progress {}", 42);
  // Debug is below the first session's "info" filter, so of the three records only the info and
  // warn lines arrive.
  spdlog::debug("hidden {}", 1);
  spdlog::warn("careful");

  std::vector<std::string> lines = drain(first);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("progress 42"), std::string::npos) << lines[0];
  // The level word is expected wrapped in escape sequences around "info".
  EXPECT_NE(lines[0].find("\x1b[32minfo\x1b[0m"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("careful"), std::string::npos) << lines[1];
  EXPECT_EQ(later.log_receiver.size(), 0u);
}

}  // namespace
}  // namespace driver::session
