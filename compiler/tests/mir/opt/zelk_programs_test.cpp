// Zelk programs, from their text through the parser, the HIR and the MIR
// lowering, print the same before and after the optimiser.

#include <gtest/gtest.h>

#include "hir/lower.hpp"
#include "interpreter.hpp"
#include "mir/lower.hpp"
#include "mir/opt/opt.hpp"
#include "parser/grammar.hpp"

namespace mir_opt_test {
namespace {

// The program's top-level statements as the function "main", in MIR.
std::optional<mir::ir::MirFunction> lower_program(std::string_view source) {
  // Each stage's result is checked with ok(). A failure is recorded with ADD_FAILURE and nullopt
  // is returned, so the loop skips that program while the other programs still run.
  auto parsed = parser::grammar::parse_program(source);
  if (!parsed.ok()) {
    ADD_FAILURE() << parsed.error();
    return std::nullopt;
  }
  auto converted = hir::lower::from_parser_ast(parsed->arena);
  if (!converted.ok()) {
    ADD_FAILURE() << converted.error();
    return std::nullopt;
  }
  auto body = hir::lower::lower(converted->arena, converted->top_level);
  if (!body.ok()) {
    ADD_FAILURE() << body.error();
    return std::nullopt;
  }
  // lower_function takes a whole HirFunction, so the lowered top-level body is wrapped in a
  // function named main with an inferred return type.
  hir::ir::HirFunction main;
  main.name = "main";
  main.ret_type = hir::ir::HirType::Infer{};
  main.body = std::move(*body);
  auto lowered = mir::lower::lower_function(main);
  if (!lowered.ok()) {
    ADD_FAILURE() << lowered.error();
    return std::nullopt;
  }
  return std::move(*lowered);
}

struct ProgramCase {
  const char* source;
  const char* printed;
};

// The first program's expected text stops after -1, so nothing after the division by zero prints.
// In the third, the Return means "end" never prints.
TEST(ZelkPrograms, PrintTheSameAfterOptimising) {
  const std::vector<ProgramCase> cases = {
      {"Program Main {\n"
       "  var x: Int = 2 + (3 * 4);\n"
       "  if (1 < 2) { PrintLine(x); } else { PrintLine(0); }\n"
       "  if (2 < 1) { PrintLine(99); }\n"
       "  PrintLine(9223372036854775807 + 1);\n"
       "  PrintLine(-7 % 2);\n"
       "  PrintLine(7 / 0 + 1);\n"
       "}\n",
       "14\n-9223372036854775808\n-1\n"},
      {"Program Main {\n"
       "  while (1 > 2) { PrintLine(1); }\n"
       "  Loop(k from 1 to 3) { if (k == 2) { PrintLine(k * 10); } else { PrintLine(k); } }\n"
       "}\n",
       "1\n20\n3\n"},
      {"Program Main {\n"
       "  var f: Float = 0.5 + 0.25;\n"
       "  PrintLine(f);\n"
       "  var b: Bool = 1.5 < 2.5;\n"
       "  if (b) { PrintLine(\"yes\"); } else { PrintLine(\"no\"); }\n"
       "  if (4 > 3) { Return ; }\n"
       "  PrintLine(\"end\");\n"
       "}\n",
       "0.75\nyes\n"},
  };
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.source);
    std::optional<mir::ir::MirFunction> f = lower_program(c.source);
    // A failed lowering has already been recorded as a failure, so that case is skipped rather
    // than run.
    if (!f) continue;
    // The output before optimising is checked against the expected text too, so a wrong
    // expectation is not taken for a wrong optimisation.
    const RunResult before = run(*f);
    mir::opt::optimize_function(*f);
    const RunResult after = run(*f);
    EXPECT_EQ(before.printed, c.printed) << mir::ir::dump_function(*f);
    EXPECT_EQ(after.printed, c.printed) << mir::ir::dump_function(*f);
    // How the run ended, not just what it printed, must be the same after optimising.
    EXPECT_EQ(after.outcome, before.outcome);
  }
}

}  // namespace
}  // namespace mir_opt_test
