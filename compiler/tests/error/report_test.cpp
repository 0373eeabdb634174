/*
 * Checks the text that Diagnostics::report builds from its collected diagnostics and registered
 * sources. That text is a header with the level word and optional bracketed code in colour, then
 * an arrow location or a source excerpt with a caret line and labels, then help and suggestion
 * lines. Each test fills its own collection through add and add_source, or by pushing a Diagnostic
 * into the diagnostics vector, and compares the whole string. Excerpt edges, caret clipping,
 * padding caps, escaping of names and source bytes, separators and emit are covered.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "error/error.hpp"

namespace {

using error::Diagnostic;
using error::DiagnosticLevel;
using error::Diagnostics;
using error::Label;
using error::Span;

// Terminal escape sequences that the report puts around the level word, the "=" marks and the
// labels; the expected strings are built from them so the comparison is byte for byte.
const std::string red = "\x1b[1;31m";
const std::string green = "\x1b[1;32m";
const std::string yellow = "\x1b[1;33m";
const std::string blue = "\x1b[1;34m";
const std::string reset = "\x1b[0m";

// Builds a Span in field order: file, start line and column, end line and end column. Lines and
// columns count from 1; the caret tests give column 0 and end column 0 their own meaning.
Span span(const char* file, std::size_t line, std::size_t column, std::size_t end_line, std::size_t end_column) {
  return Span{file, line, column, end_line, end_column};
}

// The final line feed closes line five without opening a sixth, which the edge cases rely on.
const char* five_lines = "one\ntwo\nthree\nfour\nfive\n";

TEST(Report, EmptyCollectionPrintsNothing) {
  Diagnostics diagnostics;
  // No diagnostics gives an empty string, not even a line feed.
  EXPECT_EQ(diagnostics.report(), "");
}

TEST(Report, HeaderColoursTheCodeAndWordButNotTheMessage) {
  struct Case {
    DiagnosticLevel level;
    std::string code;
    std::string expected;
  };
  // The colour starts before the optional "[code] " and stops after the level word, so ": it
  // broke" is plain; an empty code leaves out the brackets.
  const Case cases[] = {
      {DiagnosticLevel::Error, "", red + "error" + reset + ": it broke\n"},
      {DiagnosticLevel::Warning, "", yellow + "warning" + reset + ": it broke\n"},
      {DiagnosticLevel::Note, "", blue + "note" + reset + ": it broke\n"},
      {DiagnosticLevel::Help, "", green + "help" + reset + ": it broke\n"},
      {DiagnosticLevel::Error, "E0042", red + "[E0042] error" + reset + ": it broke\n"},
  };
  for (const Case& c : cases) {
    Diagnostics diagnostics;
    Diagnostic d;
    d.code = c.code;
    d.message = "it broke";
    d.level = c.level;
    diagnostics.diagnostics.push_back(d);
    EXPECT_EQ(diagnostics.report(), c.expected) << "code " << c.code;
  }
}

TEST(Report, WithoutSpanPrintsHelpAndSuggestionsButNoLabels) {
  Diagnostics diagnostics;
  // The level is never set here, and the expected header shows that the default is Error.
  Diagnostic d;
  d.message = "bad thing";
  // A label with a span is still dropped because the diagnostic has no span, so there is no
  // excerpt to hang it on.
  d.labels.push_back(Label{span("a.zk", 1, 1, 1, 2), "never shown", true});
  d.suggestions = {"try this", "or that"};
  d.help = "some help";
  diagnostics.diagnostics.push_back(d);
  // Help comes before the suggestions, which keep their order, each on a line starting with two
  // blanks and a green "=".
  EXPECT_EQ(diagnostics.report(), red + "error" + reset + ": bad thing\n" +
                                      "  " + green + "=" + reset + " help: some help\n" +
                                      "  " + green + "=" + reset + " suggestion: try this\n" +
                                      "  " + green + "=" + reset + " suggestion: or that\n");
}

TEST(Report, UnregisteredFilePrintsOnlyTheArrowLine) {
  Diagnostics diagnostics;
  // Only "other.zk" is registered, so the lookup for "a.zk" misses. The report falls back to an
  // arrow line with the start position 3:4 and prints no label, but it still prints the
  // suggestion.
  diagnostics.add_source("other.zk", five_lines);
  Diagnostic d;
  d.message = "m";
  d.span = span("a.zk", 3, 4, 3, 6);
  d.labels.push_back(Label{span("a.zk", 3, 4, 3, 6), "not printed", false});
  d.suggestions = {"s"};
  diagnostics.diagnostics.push_back(d);
  EXPECT_EQ(diagnostics.report(), red + "error" + reset + ": m\n" + "  --> a.zk:3:4\n" + "  " + green + "=" + reset +
                                      " suggestion: s\n");
}

// The file name is the user's: a line feed or a bidirectional override in
// it cannot add a line or turn the location around.
TEST(Report, TheFileNameIsShownEscaped) {
  Diagnostics diagnostics;
  diagnostics.add(DiagnosticLevel::Error, "m", span("a\nb\u202Ec.zk", 1, 2, 1, 3));
  EXPECT_EQ(diagnostics.report(), red + "error" + reset + ": m\n  --> a\\nb\\u{202e}c.zk:1:2\n");
}

TEST(Report, EmptyFileNameIsLookedUpLikeAnyOther) {
  Diagnostics diagnostics;
  // With no source named "", the arrow line shows the empty name directly followed by ":2:5".
  diagnostics.add(DiagnosticLevel::Error, "m", span("", 2, 5, 2, 6));
  EXPECT_EQ(diagnostics.report(), red + "error" + reset + ": m\n  --> :2:5\n");

  diagnostics.add_source("", "first\nsecond line\n");
  EXPECT_EQ(diagnostics.report(), red + "error" + reset + ": m\n" +
                                      "    1 | first\n"
                                      "    2 | second line\n"
                                      "      |     ^\n");
}

TEST(Report, ExcerptShowsTwoLinesAroundTheCaretAndThenTheLabels) {
  Diagnostics diagnostics;
  diagnostics.add_source("a.zk", five_lines);
  Diagnostic d;
  d.message = "m";
  d.span = span("a.zk", 3, 2, 3, 5);
  d.labels.push_back(Label{span("a.zk", 3, 2, 3, 5), "primary here", true});
  d.labels.push_back(Label{span("a.zk", 1, 1, 1, 2), "secondary there", false});
  d.help = "h";
  diagnostics.diagnostics.push_back(d);
  EXPECT_EQ(diagnostics.report(), red + "error" + reset + ": m\n" +
                                      "    1 | one\n"
                                      "    2 | two\n"
                                      "    3 | three\n"
                                      "      |  ^^^\n"
                                      "    4 | four\n"
                                      "    5 | five\n"
                                      "      . " + blue + " primary here\n" +
                                      "      . " + reset + "\n" +
                                      "        " + red + " secondary there\n" +
                                      "        " + reset + "\n" +
                                      "  " + green + "=" + reset + " help: h\n");
}

// The excerpt around line L of the five-line text, or nothing when L lies
// outside it.
TEST(Report, ExcerptIsCutAtTheEdgesOfTheText) {
  struct Case {
    std::size_t line;
    std::string location;
  };
  const Case cases[] = {
      {1, "    1 | one\n      | ^\n    2 | two\n    3 | three\n"},
      {2, "    1 | one\n    2 | two\n      | ^\n    3 | three\n    4 | four\n"},
      {5, "    3 | three\n    4 | four\n    5 | five\n      | ^\n"},
      {0, ""},
      {6, ""},  // the final line feed opens no sixth line
  };
  for (const Case& c : cases) {
    Diagnostics diagnostics;
    diagnostics.add_source("a.zk", five_lines);
    Diagnostic d;
    d.message = "m";
    d.span = span("a.zk", c.line, 1, c.line, 2);
    d.labels.push_back(Label{span("a.zk", c.line, 1, c.line, 2), "lbl", true});
    diagnostics.diagnostics.push_back(d);
    // Labels appear only when an excerpt was printed.
    std::string labels = c.location.empty() ? "" : "      . " + blue + " lbl\n      . " + reset + "\n";
    EXPECT_EQ(diagnostics.report(), red + "error" + reset + ": m\n" + c.location + labels) << "line " << c.line;
  }
}

// The caret line under the line "let x = 10" (ten bytes).
TEST(Report, CaretLineMarksTheRangeClippedToTheLine) {
  struct Case {
    std::size_t column;
    std::size_t end_line;
    std::size_t end_column;
    std::string carets;
  };
  // Carets run from column up to end column, end exclusive, so 5 to 8 gives three. An unknown end
  // (0) or an end on a later line draws "^~~~". An end past the line stops one past the last byte:
  // 5 to 40 marks columns 5 through 10, six carets. An empty or reversed range still draws one
  // caret.
  const Case cases[] = {
      {5, 1, 8, "    ^^^"},
      {5, 1, 0, "    ^~~~"},     // end unknown
      {5, 2, 3, "    ^~~~"},     // runs onto the next line
      {5, 1, 40, "    ^^^^^^"},   // stops one past the last byte
      {9, 1, 11, "        ^^"},   // ends exactly one past the last byte
      {11, 1, 14, "          ^"},  // starts one past the last byte
      {5, 1, 5, "    ^"},        // empty range
      {5, 1, 2, "    ^"},        // end before start
      {1, 1, 2, "^"},
      {0, 1, 3, "^^^"},  // column 0: no padding
  };
  for (const Case& c : cases) {
    Diagnostics diagnostics;
    diagnostics.add_source("a.zk", "let x = 10");
    diagnostics.add(DiagnosticLevel::Error, "m", span("a.zk", 1, c.column, c.end_line, c.end_column));
    EXPECT_EQ(diagnostics.report(), red + "error" + reset + ": m\n    1 | let x = 10\n      | " + c.carets + "\n")
        << "column " << c.column << " end " << c.end_line << ":" << c.end_column;
  }
}

// A column past the end of its line still gets column - 1 blanks; only an
// absurd column (a position read out of a message) is capped, at 10,000 or
// at the line's end when the line is longer.
TEST(Report, ColumnPastTheLineIsPaddedUpToTheCap) {
  struct Case {
    std::string line;
    std::size_t column;
    std::size_t end_column;
    std::size_t blanks;
    std::string carets;
  };
  const std::string long_line(12'000, 'x');
  // On "abc", column 9 gives 8 blanks and 10,000 gives 9,999, while 10,001 and 2^60 both stop at
  // 9,999. On the 12,000-byte line, column 11,000 gives 10,999 blanks and 20,000 stops at 12,000,
  // the line's length.
  const Case cases[] = {
      {"abc", 9, 10, 8, "^"},
      {"abc", 5, 0, 4, "^~~~"},
      {"abc", 10'000, 10'001, 9'999, "^"},
      {"abc", 10'001, 0, 9'999, "^~~~"},
      {"abc", std::size_t{1} << 60, 0, 9'999, "^~~~"},
      {long_line, 11'000, 11'002, 10'999, "^^"},
      {long_line, 20'000, 0, 12'000, "^~~~"},
  };
  for (const Case& c : cases) {
    Diagnostics diagnostics;
    diagnostics.add_source("a.zk", c.line + "\n");
    diagnostics.add(DiagnosticLevel::Error, "m", span("a.zk", 1, c.column, 1, c.end_column));
    EXPECT_EQ(diagnostics.report(), red + "error" + reset + ": m\n    1 | " + c.line + "\n      | " +
                                        std::string(c.blanks, ' ') + c.carets + "\n")
        << "column " << c.column;
  }
}

// A source line may hold bytes a terminal acts on (a literal with an escape
// sequence, say): the excerpt shows them escaped, as debug texts escape
// them, and the caret line still stands under the marked characters.
TEST(Report, ExcerptShowsControlCharactersEscapedWithTheCaretsUnderThem) {
  struct Case {
    std::string line;
    std::size_t column;
    std::size_t end_column;
    std::string shown;
    std::string carets;  // after the caret line's bar and space
  };
  // Widths follow the shown text. In the first case ESC shows as six characters, so the x at byte
  // 14 sits after 18 blanks. Bytes 6 to 9 (ESC, [, 2, J) take nine carets. In the last case the
  // padding counts shown bytes, so the two-byte é takes two blanks, and the escaped override makes
  // the marked range ten carets wide.
  const Case cases[] = {
      {"s = \"\x1b[2J\" + x", 14, 15, "s = \"\\u{1b}[2J\" + x", std::string(18, ' ') + "^"},
      {"s = \"\x1b[2J\" + x", 6, 10, "s = \"\\u{1b}[2J\" + x", "     ^^^^^^^^^"},
      {"a\ab\rc", 4, 5, "a\\u{7}b\\rc", std::string(7, ' ') + "^^"},
      {std::string("n\0x", 3), 3, 4, "n\\0x", "   ^"},
      {"\xc2\x9b" "31m y", 7, 8, "\\u{9b}31m y", std::string(10, ' ') + "^"},  // the one-character CSI
      {"bad \xff byte", 6, 10, "bad \\u{fffd} byte", std::string(12, ' ') + "^^^^"},
      {"\tx\x7f", 2, 4, "\tx\\u{7f}", " ^^^^^^^"},  // a tab stays as it is
      {"\x1b", 3, 0, "\\u{1b}", std::string(7, ' ') + "^~~~"},  // a column past the end
      {"\x1bz", 0, 3, "\\u{1b}z", "^^^^^^^^"},                  // column 0 marks from the start
      // Letters stay as written; a direction override does not.
      {"caf\xc3\xa9 \"\xe2\x80\xae\"", 7, 12, "caf\xc3\xa9 \"\\u{202e}\"", std::string(6, ' ') + std::string(10, '^')},
  };
  for (const Case& c : cases) {
    Diagnostics diagnostics;
    // The lines around the marked one also hold escape and bell bytes, so context lines must be
    // escaped too, not only the marked line.
    diagnostics.add_source("c.zk", "\x1b]0;t\a\n" + c.line + "\n\x1b[2K\n");
    diagnostics.add(DiagnosticLevel::Error, "m", span("c.zk", 2, c.column, 2, c.end_column));
    EXPECT_EQ(diagnostics.report(), red + "error" + reset + ": m\n    1 | \\u{1b}]0;t\\u{7}\n    2 | " + c.shown +
                                        "\n      | " + c.carets + "\n    3 | \\u{1b}[2K\n")
        << "column " << c.column << " of " << c.shown;
  }
}

TEST(Report, CarriageReturnsBeforeLineFeedsAreNotShown) {
  Diagnostics diagnostics;
  // The carriage return before each line feed is dropped from the shown line and from the range:
  // end column 10 on "cd" is clipped to two carets.
  diagnostics.add_source("w.zk", "ab\r\ncd\r\nef\r\n");
  diagnostics.add(DiagnosticLevel::Error, "m", span("w.zk", 2, 1, 2, 10));
  EXPECT_EQ(diagnostics.report(), red + "error" + reset + ": m\n" +
                                      "    1 | ab\n"
                                      "    2 | cd\n"
                                      "      | ^^\n"
                                      "    3 | ef\n");
}

TEST(Report, LineNumbersWiderThanFourPlacesTakeTheRoomTheyNeed) {
  std::string text;
  for (int i = 1; i <= 10001; ++i) text += "x\n";
  Diagnostics diagnostics;
  diagnostics.add_source("big.zk", text);
  diagnostics.add(DiagnosticLevel::Error, "m", span("big.zk", 10000, 1, 10000, 2));
  EXPECT_EQ(diagnostics.report(), red + "error" + reset + ": m\n" +
                                      " 9998 | x\n"
                                      " 9999 | x\n"
                                      " 10000 | x\n"
                                      "      | ^\n"
                                      " 10001 | x\n");
}

TEST(Report, DiagnosticsAreSeparatedByOneEmptyLineAndNothingFollowsTheLast) {
  Diagnostics diagnostics;
  // Each diagnostic ends with its own line feed, and one empty line separates neighbours. The
  // third one's file is not registered, so the report ends right after its arrow line.
  diagnostics.add(DiagnosticLevel::Error, "first", std::nullopt);
  diagnostics.add(DiagnosticLevel::Warning, "second", std::nullopt);
  diagnostics.add(DiagnosticLevel::Note, "third", span("x.zk", 7, 2, 7, 3));
  EXPECT_EQ(diagnostics.report(), red + "error" + reset + ": first\n\n" + yellow + "warning" + reset +
                                      ": second\n\n" + blue + "note" + reset + ": third\n  --> x.zk:7:2\n");
}

TEST(Report, AddStoresItsOwnCopyOfTheMessage) {
  Diagnostics diagnostics;
  std::string message = "original";
  // The stored message stays "original" after the local string changes; add sets only level,
  // message and span, and every other field keeps its default.
  diagnostics.add(DiagnosticLevel::Error, message, std::nullopt);
  message = "changed";
  ASSERT_EQ(diagnostics.diagnostics.size(), 1u);
  const Diagnostic& d = diagnostics.diagnostics[0];
  EXPECT_EQ(d.message, "original");
  EXPECT_EQ(d.code, "");
  EXPECT_FALSE(d.span.has_value());
  EXPECT_TRUE(d.labels.empty());
  EXPECT_TRUE(d.suggestions.empty());
  EXPECT_FALSE(d.help.has_value());
  EXPECT_EQ(d.level, DiagnosticLevel::Error);
}

TEST(Report, LaterSourceReplacesTheEarlierOneOfTheSameName) {
  Diagnostics diagnostics;
  diagnostics.add_source("a.zk", "old\n");
  // The second registration under "a.zk" replaces the first, so the excerpt shows "new".
  diagnostics.add_source("a.zk", "new\n");
  diagnostics.add(DiagnosticLevel::Error, "m", span("a.zk", 1, 1, 1, 4));
  EXPECT_EQ(diagnostics.report(), red + "error" + reset + ": m\n    1 | new\n      | ^^^\n");
}

// emit writes the same report to a stream each time it is called.
TEST(Report, EmitWritesTheReportAndCanRepeatIt) {
  Diagnostics diagnostics;
  diagnostics.add_source("a.zk", "abc\n");
  diagnostics.add(DiagnosticLevel::Error, "m", span("a.zk", 1, 2, 1, 3));
  // A temporary file receives the output so the bytes can be read back; the test stops if none can
  // be opened.
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  diagnostics.emit(stream);
  diagnostics.emit(stream);
  // The two emits leave the position at the end of the file, so without rewinding fread would read
  // nothing.
  std::rewind(stream);
  std::string written;
  char buffer[256];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) written.append(buffer, n);
  std::fclose(stream);
  std::string once = red + "error" + reset + ": m\n    1 | abc\n      |  ^\n";
  EXPECT_EQ(written, once + once);
  // emit leaves the collection as it was, which is why the second call repeats the same report.
  EXPECT_EQ(diagnostics.diagnostics.size(), 1u);
}

TEST(Report, EmptyCollectionEmitsNothing) {
  Diagnostics diagnostics;
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  diagnostics.emit(stream);
  // A position of 0 after emit shows that an empty collection writes not a single byte.
  EXPECT_EQ(std::ftell(stream), 0);
  std::fclose(stream);
}

}  // namespace
