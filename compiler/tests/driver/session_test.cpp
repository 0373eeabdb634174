// The compilation session: small Zelk programs built end to end with the
// real C compiler and run, each stage's failure with its message and
// diagnostics, the entry function, and the session's progress lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "driver/session.hpp"
#include "easy/easy.hpp"
#include "lexer/lexer.hpp"
#include "parser/grammar.hpp"
#include "platform/platform.hpp"

namespace driver::session {
namespace {

namespace fs = std::filesystem;

// End-to-end tests of Session::build. A build reads a source file and transpiles it first when
// easy syntax is selected. It then lexes, parses, converts, type-checks, lowers and generates C,
// and sends a progress line per stage to the session's log queue. The SessionBuild fixture gives
// each test its own temporary folder, writes sources there, builds to "prog" inside it and runs
// the result. Tests pin each stage's failure text and which failures add a diagnostic. They check
// the source text recorded in both the session and the shared Diagnostics, plus
// find_parse_error_span and find_main_function. drain empties a queue into a vector.
std::vector<std::string> drain(LogReceiver& receiver) {
  std::vector<std::string> lines;
  while (auto line = receiver.try_recv()) lines.push_back(std::move(*line));
  return lines;
}

class SessionBuild : public testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the process id and the test name, so concurrently running test
    // processes and different tests never share a folder.
    dir_ = fs::temp_directory_path() / ("zk_session_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing first clears anything left by an earlier run that had the same process id and test
    // name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `text` to a file of the test's folder and gives its path.
  std::string write(const std::string& name, const std::string& text) {
    fs::path path = dir_ / name;
    // Binary mode writes the bytes exactly as given, which the byte counts and the non-UTF-8 case
    // depend on. The temporary stream is closed at the end of the statement, before any build
    // reads the file.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // The default name has no extension, and a successful build returns it with ".exe" appended.
  std::string out(const std::string& name = "prog") { return (dir_ / name).string(); }

  common::Result<std::string> build(Session& session, const std::string& path, std::string_view target = "native",
                                    bool easy = false) {
    std::string output = out();
    // The last three arguments take the same fixed values in every build of this file.
    return session.build(path, target, std::string_view(output), easy, {}, "0", false);
  }

  // Runs a built program; gives what it printed.
  std::string run(const std::string& program) {
    auto outcome = platform::run_process({program, {}, {}, platform::Stream::Capture, platform::Stream::Inherit});
    // A process that fails to start fails the test and gives an empty text, and a nonzero exit
    // also fails it.
    EXPECT_TRUE(outcome.ok());
    if (!outcome.ok()) return {};
    EXPECT_EQ(outcome->exit_code, 0) << program;
    return outcome->out;
  }

  error::Diagnostics diagnostics_;
  fs::path dir_;
};

TEST_F(SessionBuild, ProgramsBuildRunAndPrint) {
  struct Case {
    const char* file;
    const char* source;
    const char* printed;
  };
  // Trace of the arithmetic case: a = 6, b = 42 and c = 40. Then d = 40 / 3 prints 13, so Int
  // division truncates, and 1.5 * 3.0 prints 4.5. The loop runs i from 1 to 4 inclusive, and the
  // call case prints 9 * 9 = 81, then 81 * 81 = 6561.
  const Case cases[] = {
      {"hello.zk", "Program Main { Function main() { PrintLine(\"Hello, world\"); } }", "Hello, world\n"},
      {"arithmetic.zk",
       "Program Main { Function main() { var a = 6; var b = a * 7; var c = b - 2; PrintLine(c); var d = c / 3;\n"
       "  PrintLine(d); var f = 1.5 * 3.0; PrintLine(f); } }",
       "40\n13\n4.5\n"},
      {"loop.zk",
       "Program Main { Function main() { Loop(i from 1 to 4) { var sq = i * i; Print(sq); Print(\" \"); }\n"
       "  PrintLine(\"\"); } }",
       "1 4 9 16 \n"},
      {"call.zk",
       "Program Main {\n  Function square(n: Int) -> Int { Return n * n; }\n"
       "  Function main() { var s = square(9); PrintLine(s); PrintLine(square(s)); }\n}",
       "81\n6561\n"},
      // Without a function "main" the top-level statements become the entry.
      {"top_level.zk", "Program Main { var x = 2; var y = x * 21; PrintLine(y); }", "42\n"},
      // The ".zke" suffix alone selects the easy syntax.
      {"easy.zke", "fn main\n    println 'hi'\n", "hi\n"},
  };
  for (const Case& c : cases) {
    // Each case gets a new session, but all cases share diagnostics_, so a diagnostic from any
    // case stays visible to later checks.
    Session session(diagnostics_, "warn");
    std::string path = write(c.file, c.source);
    common::Result<std::string> built = build(session, path);
    ASSERT_TRUE(built.ok()) << c.file << ": " << built.error();
    EXPECT_EQ(*built, out() + ".exe");
    EXPECT_EQ(run(*built), c.printed) << c.file;
    EXPECT_TRUE(diagnostics_.diagnostics.empty()) << c.file;
  }
}

TEST_F(SessionBuild, ASuccessfulBuildSendsEveryProgressLine) {
  const std::string source =
      "Program Main {\n  Function twice(n: Int) -> Int { Return n * 2; }\n"
      "  Function main() { PrintLine(twice(4)); }\n}\n";
  std::string path = write("main.zk", source);
  Session session(diagnostics_, "warn");
  common::Result<std::string> built = build(session, path);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(run(*built), "8\n");

  lexer::lexer::Lexer lexer(source);
  // The test lexes and parses the source itself to learn the token and node counts the progress
  // lines must report. Index 0 of the lexer's result holds the token list.
  auto tokens = lexer.tokenize();
  ASSERT_EQ(tokens.index(), 0u);
  auto parsed = parser::grammar::parse_program(source);
  ASSERT_TRUE(parsed.ok());

  // The output name has no extension: the produced path gains ".exe", the
  // codegen line shows the name as given.
  EXPECT_EQ(drain(session.log_receiver),
            (std::vector<std::string>{
                "[info] reading '" + path + "' (" + std::to_string(source.size()) + " bytes)",
                "[info] lexer: " + std::to_string(std::get<0>(tokens).size()) + " tokens produced",
                "[info] parser: " + std::to_string(parsed->arena.size()) + " nodes produced",
                "[info] HIR: 2 functions",
                "[info] MIR optimizer: 2 functions optimized",
                "[info] codegen: Native(\"" + out() + ".exe\") -> " + out(),
                "[info] build finished: " + out() + ".exe",
            }));
  ASSERT_EQ(session.sources.size(), 1u);
  // The text is recorded under the path exactly as it was passed to build.
  EXPECT_EQ(session.sources.at(path), source);
  EXPECT_EQ(diagnostics_.sources.at(path), source);
}

TEST_F(SessionBuild, EasySyntaxBySuffixOrByFlag) {
  const std::string easy_text = "fn main\n    println 'hi'\n";
  // The expected byte counts come from calling the transpiler directly on the same text.
  const std::string converted = easy::transpile(easy_text);
  const std::string transpiled_line = "[info] transpiled Zelk Easy -> Zelk (" + std::to_string(easy_text.size()) +
                                      " -> " + std::to_string(converted.size()) + " bytes)";
  struct Case {
    const char* file;
    bool flag;
    bool converts;
  };
  // The suffix test is case sensitive, since ".ZKE" is read as plain Zelk. With the flag set, any
  // suffix converts.
  const Case cases[] = {
      {"a.zke", false, true},
      {"a.ZKE", false, false},
      {"a.zk", true, true},
      {"a.txt", true, true},
  };
  for (const Case& c : cases) {
    error::Diagnostics diagnostics;
    Session session(diagnostics, "warn");
    std::string path = write(c.file, easy_text);
    common::Result<std::string> built = build(session, path, "native", c.flag);
    std::vector<std::string> lines = drain(session.log_receiver);
    // Even the failing builds send at least the reading line.
    ASSERT_FALSE(lines.empty()) << c.file;
    if (c.converts) {
      ASSERT_TRUE(built.ok()) << c.file << ": " << built.error();
      EXPECT_EQ(lines[0], transpiled_line) << c.file;
      // The transpile line comes first, and the reading line reports the converted size rather
      // than the size of the file on disk.
      EXPECT_EQ(lines[1], "[info] reading '" + path + "' (" + std::to_string(converted.size()) + " bytes)");
      // The report quotes the converted text.
      EXPECT_EQ(session.sources.at(path), converted);
      EXPECT_EQ(diagnostics.sources.at(path), converted);
      continue;
    }
    // Read as plain Zelk, the easy text's quotes are not even tokens.
    ASSERT_FALSE(built.ok()) << c.file;
    EXPECT_EQ(built.error(), "lexical analysis failed");
    EXPECT_EQ(lines[0], "[info] reading '" + path + "' (" + std::to_string(easy_text.size()) + " bytes)");
    // Without conversion the diagnostics keep the text as it was read.
    EXPECT_EQ(diagnostics.sources.at(path), easy_text);
  }
}

TEST_F(SessionBuild, AnUnreadableSourceFailsBeforeAnythingIsRecorded) {
  Session session(diagnostics_, "warn");
  std::string missing = out("missing.zk");
  common::Result<std::string> not_there = build(session, missing);
  ASSERT_FALSE(not_there.ok());
  EXPECT_EQ(not_there.error(), "cannot read source '" + missing + "': No such file or directory");

  // The one byte in "caf" that is outside ASCII is not valid UTF-8 on its own, so the read is
  // refused.
  std::string latin1 = write("latin1.zk", "Program Main { PrintLine(\"caf\xe9\"); }");
  common::Result<std::string> not_utf8 = build(session, latin1);
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error(), "cannot read source '" + latin1 + "': the file is not valid UTF-8 text");

  common::Result<std::string> folder = build(session, dir_.string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "cannot read source '" + dir_.string() + "': not a regular file");

  // None of the three failures reaches the reading line, so nothing is logged or recorded
  // anywhere.
  EXPECT_TRUE(diagnostics_.diagnostics.empty());
  EXPECT_TRUE(diagnostics_.sources.empty());
  EXPECT_TRUE(session.sources.empty());
  EXPECT_TRUE(drain(session.log_receiver).empty());
}

TEST_F(SessionBuild, AnUnknownTargetFailsAfterTheReadingLine) {
  Session session(diagnostics_, "warn");
  std::string path = write("main.zk", "Program Main { PrintLine(1); }");
  // Target names are case sensitive, so "Native" is rejected where "native" builds.
  common::Result<std::string> built = build(session, path, "Native");
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "invalid target 'Native': unknown target 'Native'");
  // The target is checked only after the read, so the reading line is sent and the diagnostics
  // hold the text. That text is 30 bytes.
  EXPECT_EQ(drain(session.log_receiver), (std::vector<std::string>{"[info] reading '" + path + "' (30 bytes)"}));
  EXPECT_TRUE(diagnostics_.diagnostics.empty());
  EXPECT_EQ(diagnostics_.sources.at(path), "Program Main { PrintLine(1); }");
}

TEST_F(SessionBuild, ALexicalErrorIsOneDiagnosticWithLevelMessageAndSpanOnly) {
  Session session(diagnostics_, "warn");
  std::string path = write("main.zk", "Program Main {\n  var x = 1 @ 2;\n}");
  common::Result<std::string> built = build(session, path);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "lexical analysis failed");
  ASSERT_EQ(diagnostics_.diagnostics.size(), 1u);
  const error::Diagnostic& d = diagnostics_.diagnostics[0];
  EXPECT_EQ(d.level, error::DiagnosticLevel::Error);
  EXPECT_EQ(d.message, "unexpected character '@'");
  // On the second line "  var x = 1 @ 2;" the '@' is the 13th character, so the span runs from
  // column 13 to 14. The file field is left empty.
  EXPECT_EQ(d.span, (error::Span{"", 2, 13, 2, 14}));
  EXPECT_EQ(d.code, "");
  EXPECT_TRUE(d.labels.empty());
  EXPECT_TRUE(d.suggestions.empty());
  EXPECT_EQ(d.help, std::nullopt);
  // The lexer failure stops the build right after the reading line.
  EXPECT_EQ(drain(session.log_receiver).size(), 1u) << "only the reading line precedes the failure";
}

TEST_F(SessionBuild, AParseErrorIsRecordedWithTheSpanItsMessageQuotes) {
  struct Case {
    const char* source;
    std::optional<error::Span> span;  // the file is filled in below
  };
  const Case cases[] = {
      // The parser quotes the text near the failure; here that text holds "line 12:7".
      {"Program Main { // line 12:7\nx = 5; }", error::Span{"", 12, 7, 12, 8}},
      {"Program Main {\n  x = 5;\n}", std::nullopt},
      {"Program Main {", std::nullopt},
  };
  for (const Case& c : cases) {
    error::Diagnostics diagnostics;
    Session session(diagnostics, "warn");
    std::string path = write("main.zk", c.source);
    auto expected = parser::grammar::parse_program(c.source);
    ASSERT_FALSE(expected.ok()) << c.source;
    common::Result<std::string> built = build(session, path);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), "parsing failed: " + expected.error());
    ASSERT_EQ(diagnostics.diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics.diagnostics[0].level, error::DiagnosticLevel::Error);
    EXPECT_EQ(diagnostics.diagnostics[0].message, expected.error());
    std::optional<error::Span> span = c.span;
    // The build passes the path it read, so the expected span takes that file.
    if (span) span->file = path;
    EXPECT_EQ(diagnostics.diagnostics[0].span, span) << c.source;
  }
  // The message as the parser words it.
  Session session(diagnostics_, "warn");
  common::Result<std::string> built = build(session, write("x.zk", "Program Main {\n  x = 5;\n}"));
  ASSERT_FALSE(built.ok());
  // The offset and the quoted text come from the parser, and the build only prefixes "parsing
  // failed: ".
  EXPECT_EQ(built.error(),
            "parsing failed: Parse error: zkparse error: literal word (at offset 19, near \"...Program Main {\\n  x = "
            "5;\\n}...\")");
}

TEST(FindParseErrorSpan, TheFirstLineNumberDecides) {
  struct Case {
    const char* message;
    std::optional<error::Span> span;
  };
  const Case cases[] = {
      {"near \"// line 12:7\"", error::Span{"f.zk", 12, 7, 12, 8}},
      {"LINE 12:7", error::Span{"f.zk", 12, 7, 12, 8}},
      {"Line 3", error::Span{"f.zk", 3, 1, 3, 2}},
      {"line 12x", error::Span{"f.zk", 12, 1, 12, 2}},
      {"line 12:", error::Span{"f.zk", 12, 1, 12, 2}},
      {"line 12:x", error::Span{"f.zk", 12, 1, 12, 2}},
      {"line 4:99999999999999999999999", error::Span{"f.zk", 4, 1, 4, 2}},
      // An unmatched word does not stop the scan.
      {"line x, then line 5:2", error::Span{"f.zk", 5, 2, 5, 3}},
      {"deadline 7:1", error::Span{"f.zk", 7, 1, 7, 2}},
      {"line x", std::nullopt},
      {"lines 12", std::nullopt},
      {"line", std::nullopt},
      {"line ", std::nullopt},
      {"line  12", std::nullopt},
      {"line\t12", std::nullopt},
      {"", std::nullopt},
      // A number too large for a machine word ends the search.
      {"line 99999999999999999999999 then line 5:2", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_parse_error_span(c.message, "f.zk"), c.span) << c.message;
  }
}

TEST_F(SessionBuild, ATypeErrorIsRecordedAndTheBuildSaysOnlyThatCheckingFailed) {
  Session session(diagnostics_, "warn");
  std::string path = write("main.zk", "Program Main { var s = \"a\"; var n = 1 + s; }");
  common::Result<std::string> built = build(session, path);
  ASSERT_FALSE(built.ok());
  // The diagnostic carries the detail while the returned error stays generic. The type checker
  // gives no span.
  EXPECT_EQ(built.error(), "type checking failed");
  ASSERT_EQ(diagnostics_.diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics_.diagnostics[0].level, error::DiagnosticLevel::Error);
  EXPECT_EQ(diagnostics_.diagnostics[0].message, "type error: Type mismatch: Int vs String");
  EXPECT_EQ(diagnostics_.diagnostics[0].span, std::nullopt);
}

TEST_F(SessionBuild, LaterStagesFailWithTheirOwnMessagesAndNoDiagnostic) {
  struct Case {
    const char* what;
    const char* source;
    const char* error;
  };
  const Case cases[] = {
      {"conversion", "Program P { Function outer() { { Function f() { } } } }",
       "AST conversion failed: unexpected parser node Function { name: \"f\", params: [], ret_type: None, body: [0], "
       "is_async: false, is_differentiable: false } in expression position"},
      // Variables live in one table while checking, but each function lowers
      // its own: the lowering's message comes without a prefix.
      {"MIR lowering", "Program P { Function f() { var x = 1; } Function main() { PrintLine(x); } }",
       "variable not declared"},
  };
  for (const Case& c : cases) {
    Session session(diagnostics_, "warn");
    common::Result<std::string> built = build(session, write("main.zk", c.source));
    ASSERT_FALSE(built.ok()) << c.what;
    EXPECT_EQ(built.error(), c.error) << c.what;
  }
  EXPECT_TRUE(diagnostics_.diagnostics.empty());

  Session session(diagnostics_, "warn");
  std::string path = write("main.zk", "Program P { PrintLine(1); }");
  // The output lies in a folder that does not exist. Codegen first writes the C text next to the
  // output, as output plus ".exe.c", and that write fails.
  std::string unwritable = (dir_ / "missing" / "prog").string();
  common::Result<std::string> built = session.build(path, "native", std::string_view(unwritable), false, {}, "0", false);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "codegen failed: failed to write C '" + unwritable + ".exe.c': No such file or directory");
  EXPECT_TRUE(diagnostics_.diagnostics.empty());
}

TEST(FindMainFunction, TheFirstExactMatch) {
  auto named = [](std::vector<const char*> names) {
    std::vector<hir::ir::HirFunction> functions;
    for (const char* name : names) {
      hir::ir::HirFunction function;
      function.name = name;
      functions.push_back(std::move(function));
    }
    return functions;
  };
  EXPECT_EQ(find_main_function(named({})), std::nullopt);
  // Only an exact, case-sensitive "main" matches. When it appears twice, the first index, 1, is
  // returned.
  EXPECT_EQ(find_main_function(named({"Main", "main2", " main", "MAIN"})), std::nullopt);
  EXPECT_EQ(find_main_function(named({"helper", "main", "main"})), std::optional<std::size_t>(1));
  EXPECT_EQ(find_main_function(named({"main"})), std::optional<std::size_t>(0));
}

TEST_F(SessionBuild, AFunctionMainLeavesTheTopLevelStatementsOut) {
  Session session(diagnostics_, "warn");
  std::string path = write("main.zk",
                           "Program P {\n  PrintLine(\"top level\");\n  Function helper() -> Int { Return 7; }\n"
                           "  Function main() { PrintLine(helper()); }\n}");
  common::Result<std::string> built = build(session, path);
  ASSERT_TRUE(built.ok()) << built.error();
  // Only "7" is printed, so the top-level PrintLine is not part of the program once main exists.
  EXPECT_EQ(run(*built), "7\n");
  std::vector<std::string> lines = drain(session.log_receiver);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[3], "[info] HIR: 2 functions");
}

TEST_F(SessionBuild, WithoutAFunctionMainTheSyntheticOneComesFirst) {
  Session session(diagnostics_, "warn");
  // The synthetic entry runs first and calls the declared function.
  std::string path = write("main.zk",
                           "Program P {\n  Function helper() -> Int { Return 5; }\n  var h = helper();\n"
                           "  PrintLine(h);\n}");
  common::Result<std::string> built = build(session, path);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(run(*built), "5\n");
  std::vector<std::string> lines = drain(session.log_receiver);
  ASSERT_GE(lines.size(), 4u);
  // Here the two functions are helper and the synthetic entry built from the top-level statements.
  EXPECT_EQ(lines[3], "[info] HIR: 2 functions");
}

TEST_F(SessionBuild, TwoSessionsKeepTheirOwnProgressLines) {
  std::string path = write("main.zk", "Program P { PrintLine(1); }");
  error::Diagnostics other_diagnostics;
  Session first(diagnostics_, "error");
  Session second(other_diagnostics, "trace");
  ASSERT_TRUE(build(second, path).ok());
  // Progress lines go only to the queue of the session that builds.
  EXPECT_EQ(first.log_receiver.size(), 0u);
  EXPECT_EQ(second.log_receiver.size(), 7u);
  ASSERT_TRUE(build(first, path).ok());
  // The "error" filter does not keep first's seven info progress lines out of its queue.
  EXPECT_EQ(first.log_receiver.size(), 7u);
  EXPECT_EQ(second.log_receiver.size(), 7u);
}

TEST_F(SessionBuild, AFullQueueDropsProgressLinesAndTheBuildGoesOn) {
  Session session(diagnostics_, "warn");
  // Filling the queue to capacity leaves no room for any progress line.
  for (std::size_t i = 0; i < log_queue_capacity; ++i) {
    ASSERT_EQ(session.log_sender.try_send("filler " + std::to_string(i)), SendStatus::Sent);
  }
  EXPECT_EQ(session.log_sender.try_send("one too many"), SendStatus::Full);
  std::string path = write("main.zk", "Program P { PrintLine(\"still built\"); }");
  common::Result<std::string> built = build(session, path);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(run(*built), "still built\n");
  std::vector<std::string> lines = drain(session.log_receiver);
  ASSERT_EQ(lines.size(), log_queue_capacity);
  EXPECT_EQ(lines.front(), "filler 0");
  // The queue still holds only the filler lines, and the last is "filler 9999", so capacity is
  // 10000 and every progress line was dropped.
  EXPECT_EQ(lines.back(), "filler 9999");
}

TEST_F(SessionBuild, OneSessionBuildsAgainAndKeepsEverySource) {
  Session session(diagnostics_, "warn");
  std::string first = write("first.zk", "Program P { PrintLine(1); }");
  std::string second = write("second.zk", "Program P { PrintLine(2); }");
  ASSERT_TRUE(build(session, first).ok());
  common::Result<std::string> built = build(session, second);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(run(*built), "2\n");
  EXPECT_EQ(session.sources.size(), 2u);
  // Sources are kept per path, so a second file adds an entry rather than replacing the first.
  EXPECT_EQ(diagnostics_.sources.size(), 2u);
  // Rebuilding after the file changed replaces its recorded text.
  write("first.zk", "Program P { PrintLine(3); }");
  ASSERT_TRUE(build(session, first).ok());
  EXPECT_EQ(session.sources.at(first), "Program P { PrintLine(3); }");
  EXPECT_EQ(diagnostics_.sources.at(first), "Program P { PrintLine(3); }");
}

}  // namespace
}  // namespace driver::session
