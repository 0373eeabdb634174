/*
 * Checks target parsing in the driver. from_str accepts only the exact lowercase spellings, each
 * giving a Target value, a default output file name and a display text. It rejects anything else
 * with a message that quotes the input.
 */
#include "driver/target.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/debug_text.hpp"
#include "support/display_text.hpp"

namespace {

using driver::target::Target;

struct Spelling {
  const char* text;
  Target::Value value;
  const char* output;
  const char* display;
};

TEST(Target, EveryAcceptedSpellingParsesToItsTargetAndDefaultOutput) {
  // "ai" is a second spelling for Gpu, so it displays as "gpu", not as itself.
  const Spelling cases[] = {
      {"native", Target::Native, "output.exe", "native"}, {"wasm", Target::Wasm, "output.wasm", "wasm"},
      {"gpu", Target::Gpu, "output.spv", "gpu"},          {"ai", Target::Gpu, "output.spv", "gpu"},
      {"game", Target::Game, "output.zkg", "game"},       {"kernel", Target::Kernel, "output.o", "kernel"},
      {"server", Target::Server, "output.exe", "server"}, {"desktop", Target::Desktop, "output.exe", "desktop"},
      {"mobile", Target::Mobile, "output.exe", "mobile"},
  };
  for (const Spelling& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Target::from_str(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // Every accepted spelling is checked through the parsed value, the default output name,
    // to_string and the display output.
    EXPECT_EQ(parsed->value, c.value);
    EXPECT_EQ(Target::default_output_name(*parsed), c.output);
    EXPECT_EQ(driver::target::to_string(*parsed), c.display);
    test_support::expect_display(*parsed, c.display);
  }
}

TEST(Target, ValuesAreTheExtensionTablePositions) {
  // The enumerators are pinned to fixed integers because the name says they are the extension
  // table's positions.
  EXPECT_EQ(static_cast<int>(Target::Native), 0);
  EXPECT_EQ(static_cast<int>(Target::Gpu), 2);
  EXPECT_EQ(static_cast<int>(Target::Kernel), 4);
  EXPECT_EQ(static_cast<int>(Target::Mobile), 7);
  // debug_text gives the enumerator's capitalised name, unlike the lowercase display text.
  EXPECT_EQ(common::debug_text(Target(Target::Desktop)), "Desktop");
}

TEST(Target, RejectsAnythingButTheExactSpellings) {
  // Matching is exact: capitals, surrounding spaces, empty text, prefixes, extensions and near
  // names are all rejected.
  for (std::string text : {"Native", "GPU", " native", "native ", "", "nat", "nativex", "AI", "wasm32"}) {
    SCOPED_TRACE(text);
    auto parsed = Target::from_str(text);
    ASSERT_FALSE(parsed.ok());
    // The message quotes the input exactly as given, spaces included.
    EXPECT_EQ(parsed.error(), "unknown target '" + text + "'");
  }
}

}  // namespace
