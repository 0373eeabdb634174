#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "common/debug_text.hpp"
#include "common/fixed_list.hpp"
#include "common/node_list.hpp"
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

// Names shown to users: whatever could hide, reorder or break the line is
// escaped; quotes, backslashes and ordinary letters of any script stay.
TEST(ShownText, EscapesWhatCouldDisguiseAName) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  const Case cases[] = {
      {"plain.zk", "plain.zk"},
      {"C:\\dir\\\"q\".zk", "C:\\dir\\\"q\".zk"},
      {"tab\tline\ncr\r", "tab\\tline\\ncr\\r"},
      {"esc\x1b[31m", "esc\\u{1b}[31m"},
      {"\u202Egnp.exe", "\\u{202e}gnp.exe"},
      {"a\u2066b\u2069\u200f", "a\\u{2066}b\\u{2069}\\u{200f}"},
      {"p\u2028q\u2029r\u0085", "p\\u{2028}q\\u{2029}r\\u{85}"},
      {"bad\xff", "bad\\u{fffd}"},
      {"caf\u00e9 e\u0301 \u0915\u093f", "caf\u00e9 e\u0301 \u0915\u093f"},
      // Characters that show as nothing, whatever their category: format
      // characters, a variation selector and a grapheme joiner (marks), a
      // filler (a letter), a tag.
      {"zero\u200bwidth\u2060join\u00ad", "zero\\u{200b}width\\u{2060}join\\u{ad}"},
      {"a\ufe0f\u034fb\u3164c\U000e0001d\U000e0100", "a\\u{fe0f}\\u{34f}b\\u{3164}c\\u{e0001}d\\u{e0100}"},
      {"\u115f\uffa0\u180b", "\\u{115f}\\u{ffa0}\\u{180b}"},
  };
  for (const Case& c : cases) {
    std::string shown = common::shown_text(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(common::shown_text(shown), shown) << "escaping twice changes nothing";
  }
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

// The compact list and optional print exactly as a vector and an optional.
TEST(DebugText, CompactListsAndOptionalsPrintLikeTheStandardOnes) {
  EXPECT_EQ(debug_text(common::FixedList<int>{}), "[]");
  EXPECT_EQ(debug_text(common::FixedList<std::uint32_t>{4, 7}), "[4, 7]");
  EXPECT_EQ(debug_text(common::OptionalBox<int>{}), "None");
  EXPECT_EQ(debug_text(common::OptionalBox<std::int64_t>{-5}), "Some(-5)");
}

// Elements that own memory (heap-held names) show leaks and double frees
// under the sanitizer; copies must be independent of their source.
TEST(FixedList, CopiesAreDeepAndMovesEmptyTheSource) {
  const std::string long_name(40, 'n');
  std::vector<ShortString> names{ShortString(long_name), ShortString("a"), ShortString(long_name + "2")};
  common::FixedList<ShortString> list(std::move(names));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].view(), long_name);
  EXPECT_EQ(list.back().view(), long_name + "2");

  common::FixedList<ShortString> copy = list;
  copy[1] = ShortString("changed");
  EXPECT_EQ(list[1], "a");
  EXPECT_TRUE(copy == copy);
  EXPECT_FALSE(copy == list);

  common::FixedList<ShortString> moved = std::move(list);
  EXPECT_TRUE(list.empty());  // NOLINT: a moved-from list is empty by contract
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(moved.size(), 3u);
  moved = copy;
  EXPECT_EQ(moved[1], "changed");
  moved = common::FixedList<ShortString>{};
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.begin(), moved.end());
}

// Lists kept in a storage free nothing themselves; copies of them own their
// elements and outlive the storage.
TEST(FixedList, ListsInAStorageAreFreedWithItAndCopiesOwnTheirElements) {
  common::FixedList<std::uint32_t> kept_copy;
  {
    common::ListStorage storage;
    std::vector<common::FixedList<std::uint32_t>> lists;
    for (std::uint32_t n = 0; n < 3000; ++n) {
      std::vector<std::uint32_t> ids(n % 40, n);
      lists.emplace_back(storage, ids.begin(), ids.end());
    }
    for (std::uint32_t n = 0; n < 3000; ++n) {
      ASSERT_EQ(lists[n].size(), n % 40) << n;
      EXPECT_FALSE(lists[n].owns_memory());
      if (!lists[n].empty()) {
        EXPECT_EQ(lists[n].back(), n);
      }
    }
    common::ListStorage moved = std::move(storage);
    EXPECT_EQ(lists[2999].front(), 2999u);
    kept_copy = lists[2999];
    EXPECT_TRUE(kept_copy.owns_memory());
    lists[1] = lists[2];
    EXPECT_TRUE(lists[1].owns_memory());
  }
  EXPECT_EQ(kept_copy.size(), 2999u % 40);
  EXPECT_EQ(kept_copy[0], 2999u);
}

TEST(FixedList, OverAlignedElementsKeepTheirAlignment) {
  struct alignas(64) Wide {
    int value;
  };
  common::FixedList<Wide> list{Wide{1}, Wide{2}, Wide{3}};
  for (const Wide& w : list) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&w) % 64, 0u);
  EXPECT_EQ(list[2].value, 3);
}

TEST(OptionalBox, ReadsLikeAnOptionalAndCopiesDeeply) {
  common::OptionalBox<std::string> none;
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(none == std::nullopt);
  EXPECT_THROW((void)none.value(), std::bad_optional_access);

  common::OptionalBox<std::string> some = "text";
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, "text");
  EXPECT_EQ(some->size(), 4u);

  common::OptionalBox<std::string> copy = some;
  *copy += "!";
  EXPECT_EQ(*some, "text");
  EXPECT_EQ(*copy, "text!");

  common::OptionalBox<std::string> from_optional = std::optional<std::string>("o");
  EXPECT_EQ(from_optional.value(), "o");
  from_optional = std::nullopt;
  EXPECT_FALSE(from_optional);
  from_optional.emplace(3, 'x');
  EXPECT_EQ(*from_optional, "xxx");
}

}  // namespace

// A node kind that counts how often a node of it is destroyed while it still
// holds its resource, so that a test sees every owner freed exactly once.
namespace node_list_test {

int live_resources = 0;

struct Plain {
  int value = 0;
};
// Like a list: one made with a resource holds it, one that only refers to
// another's does not, and a copy of either holds a resource of its own.
struct Owning {
  explicit Owning(int v, bool holds_resource = true) : value(v), holds(holds_resource) {
    if (holds) ++live_resources;
  }
  Owning(const Owning& other) : value(other.value) { ++live_resources; }
  Owning(Owning&& other) noexcept : value(other.value), holds(std::exchange(other.holds, false)) {}
  Owning& operator=(const Owning&) = delete;
  ~Owning() {
    if (holds) --live_resources;
  }
  int value;
  bool holds = true;
};
using Node = std::variant<Plain, Owning>;

bool node_owns_memory(const Plain&) { return false; }
bool node_owns_memory(const Owning& o) { return o.holds; }
bool node_owns_memory(const Node& node) {
  return std::visit([](const auto& kind) { return node_owns_memory(kind); }, node);
}

TEST(NodeList, DestroysEveryOwnerOnceThroughGrowthTruncationAndCopies) {
  {
    common::NodeList<Node> list;
    for (int i = 0; i < 100; ++i) {
      if (i % 3 == 0) {
        list.emplace(Owning(i));
      } else {
        list.emplace(Plain{i});
      }
    }
    EXPECT_EQ(live_resources, 34);
    list.truncate(50);  // owners 0, 3, ..., 48 stay
    EXPECT_EQ(list.size(), 50u);
    EXPECT_EQ(live_resources, 17);
    EXPECT_EQ(std::get<Owning>(list[48]).value, 48);
    EXPECT_EQ(std::get<Plain>(list[49]).value, 49);

    // Nodes that refer to a resource they do not hold, then copied in: the
    // copies hold one each and must be destroyed like any owner.
    const Owning referring(-1, false);
    const Node referring_node{referring};
    EXPECT_EQ(live_resources, 18);
    list.emplace(referring);
    list.push_back(referring_node);
    EXPECT_EQ(live_resources, 20);
    list.truncate(50);
    EXPECT_EQ(live_resources, 18);

    common::NodeList<Node> copy = list;
    EXPECT_EQ(live_resources, 35);
    list.push_back(Node(Owning(7)));
    EXPECT_EQ(live_resources, 36);
    common::NodeList<Node> moved = std::move(list);
    EXPECT_EQ(live_resources, 36);
    copy = moved;
    EXPECT_EQ(copy.size(), 51u);
    EXPECT_EQ(live_resources, 37);
    moved.clear();
    EXPECT_EQ(live_resources, 19);
  }
  EXPECT_EQ(live_resources, 0);
}

TEST(NodeList, StorageStartsOnACacheLine) {
  // So that a node of a line's size lies in one line, whatever the growth.
  common::NodeList<Node> list;
  for (std::size_t count : {1u, 17u, 1000u}) {
    while (list.size() < count) list.emplace(Plain{static_cast<int>(list.size())});
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(list.data()) % 64, 0u) << count << " nodes";
  }
}

}  // namespace node_list_test

namespace {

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

// The hash by its definition: the bytes as little-endian words of eight,
// the last one padded with zeros, each mixed in, then the length.
std::uint64_t reference_fx_hash(std::string_view bytes) {
  constexpr std::uint64_t seed = 0x517cc1b727220a95ULL;
  auto mix = [](std::uint64_t hash, std::uint64_t word) { return (((hash << 5) | (hash >> 59)) ^ word) * seed; };
  std::uint64_t hash = 0;
  for (std::size_t start = 0; start < bytes.size(); start += 8) {
    std::uint64_t word = 0;
    for (std::size_t i = start; i < bytes.size() && i < start + 8; ++i) {
      word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * (i - start));
    }
    hash = mix(hash, word);
  }
  return mix(hash, bytes.size());
}

TEST(FxHash, MatchesItsDefinitionForEveryTailLength) {
  // Maps keyed by names iterate in the order this hash gives, so it must
  // not change with the way the bytes are read.
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text.push_back(static_cast<char>(0x31 + 37 * i));  // high bytes included
    EXPECT_EQ(common::fx_hash(text), reference_fx_hash(text)) << "length " << text.size();
  }
  EXPECT_EQ(common::fx_hash(""), reference_fx_hash(""));
  EXPECT_NE(common::fx_hash("ab"), common::fx_hash(std::string_view("ab\0", 3)));
}

common::Result<std::vector<int>> numbers() { return std::vector<int>{1, 2, 3}; }

TEST(Result, ValueOfATemporaryIsMovedOut) {
  // A move-only value can only be taken out of a temporary by moving it.
  std::unique_ptr<int> owned = *common::Result<std::unique_ptr<int>>(std::make_unique<int>(7));
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, 7);
  // Taking the value of a temporary by dereferencing moves it rather than
  // copying it: the moved-from vector's buffer is the one the result had.
  common::Result<std::vector<int>> kept = numbers();
  const int* buffer = kept->data();
  std::vector<int> taken = *std::move(kept);
  EXPECT_EQ(taken.data(), buffer);
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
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

TEST(Unicode, ComposedForm) {
  struct Case {
    std::string text, composed;
  };
  const Case cases[] = {
      {"cafe\u0301", "caf\u00e9"},
      {"caf\u00e9", "caf\u00e9"},
      {"", ""},
      {"A\u030A", "\u00C5"},
      {"\u212B", "\u00C5"},  // the angstrom sign, a singleton
      {"\u1100\u1161", "\uAC00"},  // Hangul jamo
      {"d\u0307\u0323", "\u1E0D\u0307"},  // marks in canonical order first
      {"\uFB01", "\uFB01"},  // a ligature is no canonical equivalent
      {std::string("a\0e\u0301", 5), std::string("a\0\u00e9", 4)},
      {"e\xff\u0301", "e\uFFFD\u0301"},
  };
  for (const Case& c : cases) EXPECT_EQ(common::to_nfc(c.text), c.composed) << c.text;
}

}  // namespace
