#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/debug_text.hpp"
#include "common/result.hpp"
#include "common/short_string.hpp"
#include "common/unicode.hpp"

namespace {

using common::debug_text;
using common::ShortString;

TEST(ShortString, InlineUpTo23BytesAndSharedBeyond) {
  ShortString small(std::string(23, 'a'));
  ShortString large(std::string(24, 'b'));
  EXPECT_TRUE(small.is_inline());
  EXPECT_FALSE(large.is_inline());
  EXPECT_EQ(small.view(), std::string(23, 'a'));
  EXPECT_EQ(large.view(), std::string(24, 'b'));

  ShortString copy = large;
  EXPECT_EQ(copy.data(), large.data()) << "a long text is shared, not copied";
  ShortString moved = std::move(copy);
  EXPECT_EQ(moved, large);
  copy = moved;  // assign back into a moved-from string
  EXPECT_EQ(copy, large);
  copy = copy;
  EXPECT_EQ(copy.view(), std::string(24, 'b'));
}

TEST(ShortString, ComparesAndHashesByContent) {
  std::unordered_set<ShortString> names{"x", ShortString(std::string(40, 'y'))};
  EXPECT_TRUE(names.contains(ShortString("x")));
  EXPECT_TRUE(names.contains(ShortString(std::string(40, 'y'))));
  EXPECT_FALSE(names.contains(ShortString("z")));
  EXPECT_LT(ShortString("a"), ShortString("b"));
  EXPECT_TRUE(ShortString().empty());
}

TEST(DebugText, Floats) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},      {0.5, "0.5"},         {2.0, "2.0"},        {-3.25, "-3.25"},
      {0.0, "0.0"},      {-0.0, "-0.0"},       {1e16, "1e16"},      {1.5e-5, "1.5e-5"},
      {1e15, "1000000000000000.0"},            {0.0001, "0.0001"},  {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},              {-2.5e20, "-2.5e20"}, {1e-4 / 2, "5e-5"},
  };
  for (const Case& c : cases) EXPECT_EQ(common::format_float(c.value), c.text) << c.text;
}

TEST(DebugText, TextsAreQuotedAndEscaped) {
  EXPECT_EQ(debug_text(std::string_view("a\"b\\c")), R"("a\"b\\c")");
  EXPECT_EQ(debug_text(std::string_view("t\tr\rn\n")), R"("t\tr\rn\n")");
  EXPECT_EQ(debug_text(std::string_view("nul\0", 4)), R"("nul\0")");
  EXPECT_EQ(debug_text(std::string_view("\x01")), R"("\u{1}")");
  EXPECT_EQ(debug_text(std::string_view("é ü")), "\"é ü\"");
  EXPECT_EQ(debug_text(std::string_view("e\u0301")), R"("e\u{301}")") << "a combining mark is escaped";
  EXPECT_EQ(debug_text(std::string_view("\u200b")), R"("\u{200b}")") << "a format character is escaped";
}

TEST(DebugText, ListsOptionalsAndShapes) {
  EXPECT_EQ(debug_text(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_text(std::vector<std::uint32_t>{4, 7}), "[4, 7]");
  EXPECT_EQ(debug_text(std::optional<int>{}), "None");
  EXPECT_EQ(debug_text(std::optional<std::int64_t>{-5}), "Some(-5)");

  std::string out;
  common::Tuple(out, "Block").field(std::vector<int>{4, 7}).finish();
  EXPECT_EQ(out, "Block([4, 7])");
  out.clear();
  common::Record(out, "If").field("cond", 1).field("then_block", 2).field("else_block", std::optional<int>{}).finish();
  EXPECT_EQ(out, "If { cond: 1, then_block: 2, else_block: None }");
  out.clear();
  common::Record(out, "Empty").finish();
  EXPECT_EQ(out, "Empty");
}

TEST(Result, CarriesValueOrMessage) {
  common::Result<int> good = 5;
  common::Result<int> bad = common::Error{"no"};
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "no");
  common::Status fine;
  EXPECT_TRUE(fine.ok());
}

TEST(ResultDeathTest, ReadingTheValueOfAFailureStops) {
  common::Result<int> bad = common::Error{"broken"};
  EXPECT_EXIT((void)bad.value(), testing::ExitedWithCode(101), "broken");
}

}  // namespace

namespace {

TEST(Unicode, ValidityAndLossyText) {
  EXPECT_TRUE(common::is_valid_utf8("plain é 漢"));
  EXPECT_FALSE(common::is_valid_utf8("a\xff"));
  EXPECT_FALSE(common::is_valid_utf8("\xe6\xbc"));  // a character cut off at the end
  EXPECT_EQ(common::lossy_utf8("é\xffx"), "é\uFFFDx");
  EXPECT_EQ(common::lossy_utf8("a\xe6\xbc"), "a\uFFFD") << "one replacement for one cut-off character";
  EXPECT_EQ(common::lossy_utf8("\xc0\x80"), "\uFFFD\uFFFD") << "bytes that start no sequence are replaced one by one";
}

}  // namespace
