// The display text of a parse error.
#include <gtest/gtest.h>

#include <string>

#include "parser/error.hpp"
#include "support/display_text.hpp"

namespace parser::error {
namespace {

TEST(ParseErrorInfoDisplay, ShowsTheOffsetAndTheMessage) {
  const std::string source = "Program Demo { let = 1 }";
  test_support::expect_display(ParseErrorInfo::with_text(Input(source, 12), "expected expression"),
                               "Parse error at offset 12: expected expression");
  test_support::expect_display(ParseErrorInfo::from_char(Input(source, 0), U'{'), "Parse error at offset 0: expected '{'");
  // A failure of the rules themselves, located where the failing choice began.
  auto word = [](std::string_view w) { return [w](Input in) { return literal(in, w); }; };
  auto failed = choice<Unit>(Input(source, 19), word("fn"), word("if"));
  ASSERT_FALSE(failed.ok);
  ASSERT_EQ(failed.error.offset, 19u);
  test_support::expect_display(failed.error, "Parse error at offset 19: " + failed.error.message());
  EXPECT_EQ(failed.error.message(), "zkparse error: literal word -> alternation");
}

}  // namespace
}  // namespace parser::error
