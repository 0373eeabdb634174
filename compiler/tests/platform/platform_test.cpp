#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace {

using platform::ProcessSpec;
using platform::Stream;

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
  ProcessSpec child{"sh", {"-c", "printf out; printf err >&2; exit 3"}, {}, Stream::Capture, Stream::Capture};
  auto outcome = platform::run_process(child);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->out, "out");
  EXPECT_EQ(outcome->err, "err");
  EXPECT_EQ(outcome->exit_code, 3);
  EXPECT_FALSE(outcome->signalled);
}

TEST(Process, ArgumentsReachTheChildAsDataNotThroughAShell) {
  ProcessSpec child{"printf", {"%s|", "a b", "$(echo no)", "'\";"}, {}, Stream::Capture, Stream::Discard};
  auto outcome = platform::run_process(child);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->out, "a b|$(echo no)|'\";|");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  ProcessSpec child{"sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, {},
                   Stream::Capture, Stream::Capture};
  auto outcome = platform::run_process(child);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->out.size(), 300000u);
  EXPECT_EQ(outcome->err.size(), 300000u);
}

TEST(Process, EnvironmentOverridesReachOnlyTheChild) {
  ProcessSpec child{"sh", {"-c", "printf %s \"$ZK_PLATFORM_TEST\""}, {{"ZK_PLATFORM_TEST", "child value"}},
                   Stream::Capture, Stream::Inherit};
  auto outcome = platform::run_process(child);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->out, "child value");
  EXPECT_FALSE(platform::get_env("ZK_PLATFORM_TEST").has_value());
}

TEST(Process, WithoutInputTheChildReadsAnEmptyStream) {
  ProcessSpec child{"sh", {"-c", "cat; echo end"}, {}, Stream::Capture, Stream::Inherit};
  child.no_input = true;
  auto outcome = platform::run_process(child);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->out, "end\n");
}

TEST(Process, AProgramThatCannotStartIsAnErrorNotAnExitStatus) {
  auto outcome = platform::run_process({"zk-no-such-program-anywhere", {}, {}, Stream::Discard, Stream::Discard});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "No such file or directory");
}

TEST(Process, ASignalEndsTheChildWithStatus128PlusItsNumber) {
  auto outcome = platform::run_process({"sh", {"-c", "kill -9 $$"}, {}, Stream::Discard, Stream::Discard});
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->signalled);
  EXPECT_EQ(outcome->exit_code, 137);
}

TEST(Environment, InvalidUtf8CountsAsUnsetForTheUtf8Lookup) {
  setenv("ZK_PLATFORM_BYTES", "a\xff", 1);
  EXPECT_EQ(platform::get_env("ZK_PLATFORM_BYTES"), "a\xff");
  EXPECT_FALSE(platform::get_env_utf8("ZK_PLATFORM_BYTES").has_value());
  unsetenv("ZK_PLATFORM_BYTES");
  EXPECT_FALSE(platform::get_env("ZK_PLATFORM_BYTES").has_value());
}

}  // namespace
