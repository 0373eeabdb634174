// The GPU target through the real tavc: a numeric program becomes a module
// that spirv-val accepts for Vulkan; texts and printing end the build with
// the construct's name and where it stands, and no module is written.

#include "e2e/tavc_e2e.hpp"

namespace {

using tavc_e2e::read_file;
using tavc_e2e::TavcTest;
using tavc_e2e::write_file;
namespace fs = std::filesystem;

TEST_F(TavcTest, GpuBuildWritesAModuleThatValidatesForVulkan) {
  write_file("kernel.zk",
             "Program K {\n"
             "    Function square(n: Int) -> Int {\n"
             "        Return n * n;\n"
             "    }\n"
             "    Function main() -> Int {\n"
             "        Loop(i from 1 to 10) {\n"
             "            var q = square(i);\n"
             "            if (q > 20) {\n"
             "                Return q;\n"
             "            }\n"
             "        }\n"
             "        Return 0;\n"
             "    }\n"
             "}\n");
  auto build = tavc({"build", "-t", "gpu", "kernel.zk"});
  EXPECT_EQ(build.status, 0) << build.err;
  EXPECT_EQ(build.err, "Build succeeded: output.spv\n");
  ASSERT_TRUE(fs::exists("output.spv"));
  platform::ProcessSpec validate{"spirv-val", {"--target-env", "vulkan1.3", "output.spv"}, {},
                                 platform::Stream::Capture, platform::Stream::Capture};
  auto validated = platform::run_process(validate);
  ASSERT_TRUE(validated.ok()) << validated.error();
  EXPECT_EQ(validated->exit_code, 0) << validated->out << validated->err;
}

TEST_F(TavcTest, GpuBuildRefusesTextsAndPrintingByName) {
  struct Case {
    const char* body;
    const char* reason;
  };
  const Case cases[] = {
      {"        PrintLine(42);\n", "printing (PrintLine) cannot run on the GPU, in function main"},
      {"        var greeting = \"hello\";\n", "the text variable greeting cannot run on the GPU, in function main"},
      {"        var n = StringLen(\"hello\");\n", "the text \"hello\" cannot run on the GPU, in function main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    write_file("main.zk", std::string("Program P {\n    Function main() {\n") + c.body + "    }\n}\n");
    auto build = tavc({"build", "-t", "gpu", "-o", "kernel.spv", "main.zk"});
    EXPECT_EQ(build.status, 1);
    EXPECT_EQ(build.out, "");
    EXPECT_EQ(build.err, std::string("Build failed: codegen failed: ") + c.reason + "\n");
    EXPECT_FALSE(fs::exists("kernel.spv"));
  }
}

}  // namespace
