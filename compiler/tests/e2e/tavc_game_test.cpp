// The game target through the tavc program: the C++ file it writes compiles
// with g++ against the stand-in engine header, and the program, run in the
// engine's one frame, prints what `tavc run` prints for the same source.

#include "e2e/tavc_e2e.hpp"

namespace {

namespace fs = std::filesystem;
using tavc_e2e::TavcTest;

TEST_F(TavcTest, GameBuildWritesCppThatRunsLikeTheCProgram) {
  tavc_e2e::write_file("squares.zk", tavc_e2e::read_file(fs::path(ZK_SOURCE_DIR) / "examples" / "squares.zk"));
  auto c_run = tavc({"run", "squares.zk"});
  ASSERT_EQ(c_run.status, 0) << c_run.err;

  auto game = tavc({"build", "-t", "game", "squares.zk"});
  EXPECT_EQ(game.status, 0);
  EXPECT_EQ(game.err, "Build succeeded: output.zkg.cpp\n");

  auto compiled = platform::run_process(
      {"g++",
       {"-std=c++20", "-Wall", "-Werror", "-I", ZK_SOURCE_DIR "/compiler/tests/codegen/game_runtime", "-o", "game",
        "output.zkg.cpp"},
       {},
       platform::Stream::Capture,
       platform::Stream::Capture});
  ASSERT_TRUE(compiled.ok()) << compiled.error();
  ASSERT_EQ(compiled->exit_code, 0) << compiled->err;

  auto played = platform::run_process({(dir_ / "game").string(), {}, {}, platform::Stream::Capture,
                                       platform::Stream::Capture, true});
  ASSERT_TRUE(played.ok()) << played.error();
  EXPECT_EQ(played->exit_code, 0);
  EXPECT_EQ(played->out, c_run.out + "shutdown\n");
  EXPECT_EQ(c_run.out.substr(0, 15), "1 squared is 1\n");
}

}  // namespace
