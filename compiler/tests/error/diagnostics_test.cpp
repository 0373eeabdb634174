// The display text of a diagnostic level and the query for errors among the
// collected diagnostics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error/error.hpp"
#include "support/display_text.hpp"

namespace error {
namespace {

TEST(DiagnosticLevel, DisplaysAsItsWord) {
  test_support::expect_display(DiagnosticLevel::Error, "error");
  test_support::expect_display(DiagnosticLevel::Warning, "warning");
  test_support::expect_display(DiagnosticLevel::Note, "note");
  test_support::expect_display(DiagnosticLevel::Help, "help");
}

TEST(Diagnostics, HasErrorsOnlyWithAnErrorLevelDiagnostic) {
  using L = DiagnosticLevel;
  struct Case {
    std::vector<L> levels;
    bool has_errors;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{L::Warning, L::Note, L::Help, L::Warning}, false},
      {{L::Error}, true},
      {{L::Error, L::Warning, L::Note}, true},
      {{L::Warning, L::Error, L::Help}, true},
      {{L::Note, L::Help, L::Error}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const Case& c = cases[i];
    Diagnostics diagnostics;
    for (L level : c.levels) diagnostics.add(level, "message", std::nullopt);
    // A registered source text is no diagnostic.
    diagnostics.add_source("main.zk", "error");
    EXPECT_EQ(diagnostics.has_errors(), c.has_errors);
  }
}

}  // namespace
}  // namespace error
