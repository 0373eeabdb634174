#include "codegen/gpu/gpu.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/mir_block.hpp"

namespace {

using namespace codegen::gpu;
using mir::ir::BasicBlock;
using mir::ir::HirBinOp;
using mir::ir::HirUnaryOp;
using mir::ir::MirFunction;
using mir::ir::MirInst;
using mir::ir::MirModule;
using mir::ir::MirType;
using mir::ir::Terminator;
using Words = std::vector<std::uint32_t>;

// The prelude every module starts with, bound word left as written by a
// module without functions (25).
const Words empty_module = {
    // header
    0x07230203, 0x00010600, 0x00010000, 25, 0,
    // capabilities
    0x00020011, 1, 0x00020011, 9, 0x00020011, 10, 0x00020011, 11, 0x00020011, 44,
    // "GLSL.std.450"
    0x0006000B, 1, 0x4C534C47, 0x6474732E, 0x3035342E, 0x00000000,
    // memory model
    0x0003000E, 1, 0,
    // void, bool, f32, f64, i32, vec4, mat4
    0x00020013, 2, 0x00020014, 3, 0x00030016, 4, 32, 0x00030016, 5, 64, 0x00040015, 6, 32, 1, 0x00040017, 7, 4, 4,
    0x00040018, 8, 7, 4,
    // pointer types
    0x00040020, 9, 0, 4, 0x00040020, 10, 0, 7, 0x00040020, 11, 2, 4, 0x00040020, 12, 12, 4, 0x00040020, 13, 1, 4,
    0x00040020, 14, 3, 4,
    // constants: 0.0, 1.0, then 0, 1, 64, 256 and the local size
    0x0004002B, 4, 15, 0, 0x0004002B, 4, 16, 0x3F800000, 0x0004002B, 6, 17, 0, 0x0004002B, 6, 18, 1, 0x0004002B, 6,
    19, 64, 0x0004002B, 6, 20, 256, 0x0004002B, 6, 21, 64, 0x0004002B, 6, 22, 1, 0x0004002B, 6, 23, 1,
    // the variable, decorated as the global invocation id
    0x0004003B, 13, 24, 7, 0x00040047, 24, 11, 28};

using test_support::block;

MirFunction function(const char* name, std::vector<BasicBlock> blocks) {
  MirFunction f;
  f.name = name;
  f.ret_type = MirType::I64{};
  f.cfg.blocks = std::move(blocks);
  return f;
}

MirModule gpu_module(std::vector<MirFunction> functions) {
  MirModule m;
  m.name = "main";
  m.functions = std::move(functions);
  m.target = driver::target::Target::Gpu;
  return m;
}

// Everything after the prelude.
Words body_words(const Words& words) { return Words(words.begin() + static_cast<long>(empty_module.size()), words.end()); }

std::filesystem::path scratch_dir() {
  auto dir = std::filesystem::temp_directory_path() /
             ("zk_gpu_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  return dir;
}

using test_support::read_file;

// Runs a command line through the shell and gives its exit status.
int run(const std::string& command) { return std::system(command.c_str()); }

TEST(GpuWriter, ModuleWithoutFunctionsIsThePreludeAlone) {
  Words words = module_words(convert_module(gpu_module({})));
  EXPECT_EQ(words.size(), 114u);
  EXPECT_EQ(words, empty_module);
}

TEST(GpuWriter, FunctionsTakeIdsInOrderAndShareOperandNames) {
  // bb0: declare v0; v1 = 5; store v0, v1; goto bb1
  // bb1: v2 = load v0; return
  MirFunction first = function(
      "main", {block({MirInst::DeclareVar{0, "x", MirType::I64{}}, MirInst::ConstInt{1, 5}, MirInst::Store{0, 1}},
                     Terminator::Goto{1}, 0),
               block({MirInst::Load{2, 0}}, Terminator::Return{2}, 1)});
  // Its own v0 and the literal "0" already have ids from the first function.
  MirFunction second = function("f", {block({MirInst::ConstInt{0, 0}}, Terminator::Return{}, 0)});
  Words words = module_words(convert_module(gpu_module({first, second})));

  const Words expected_body = {
      // main: type 25, function 26, id 27 unused, local size of the function
      0x00030021, 25, 2, 0x00050036, 2, 26, 0, 25, 0x00060010, 26, 17, 64, 1, 1,
      // bb0: label 29 (28 skipped); v0 = 30; v1 = 31, "5" = 32, "0" = 33; no closing word after a jump
      0x000200F8, 29, 0x0004003B, 9, 30, 0, 0x00050085, 4, 31, 32, 33, 0x0003003E, 30, 31,
      // bb1: label 35; the load writes nothing; the return closes the block
      0x000200F8, 35, 0x000100FD, 0x00010038,
      // f: type 36, function 37, 38 unused, label 40; v0 and "0" keep their ids
      0x00030021, 36, 2, 0x00050036, 2, 37, 0, 36, 0x00060010, 37, 17, 64, 1, 1, 0x000200F8, 40, 0x00050085, 4, 30,
      33, 33, 0x000100FD, 0x00010038};
  EXPECT_EQ(body_words(words), expected_body);
  EXPECT_EQ(words[3], 41u) << "the bound is the next unused id";
}

TEST(GpuWriter, TwoDeclaresOfOneNameWriteTheSameVariableTwice) {
  MirFunction f = function("main", {block({MirInst::DeclareVar{0, "x", MirType::I64{}},
                                           MirInst::DeclareVar{0, "x", MirType::I64{}}},
                                          Terminator::Return{}, 0)});
  Words body = body_words(module_words(convert_module(gpu_module({f}))));
  const Words expected = {0x00030021, 25,         2, 0x00050036, 2,  26, 0,          25,         0x00060010,
                          26,         17,         64, 1,          1,  0x000200F8, 29, 0x0004003B, 9,
                          30,         0,          0x0004003B,    9,  30, 0,          0x000100FD, 0x00010038};
  EXPECT_EQ(body, expected);
}

// The conversion of each MIR instruction, as (tag, operands).
TEST(GpuConversion, InstructionsBecomeMultipliesStoresDeclaresOrNothing) {
  struct Case {
    MirInst inst;
    std::uint8_t tag;
    std::string a, b, c;
  };
  std::vector<Case> cases = {
      {MirInst::DeclareVar{3, "x", MirType::Bool{}}, GpuMirInst::Declare, "v3", "Float", ""},
      {MirInst::Load{4, 3}, GpuMirInst::Copy, "v4", "v3", ""},
      {MirInst::Store{3, 4}, GpuMirInst::Store, "v3", "v4", ""},
      {MirInst::Binary{HirBinOp::Lt, 5, 1, 2}, GpuMirInst::FMul, "v5", "v1", "v2"},
      {MirInst::Binary{HirBinOp::Mod, 5, 1, 2}, GpuMirInst::FMul, "v5", "v1", "v2"},
      {MirInst::Unary{HirUnaryOp::Neg, 6, 5}, GpuMirInst::FMul, "v6", "0", "v5"},
      {MirInst::Unary{HirUnaryOp::Not, 6, 5}, GpuMirInst::FMul, "v6", "~0", "v5"},
      {MirInst::ConstInt{7, -12}, GpuMirInst::FMul, "v7", "-12", "0"},
      {MirInst::ConstFloat{8, 2.5}, GpuMirInst::FMul, "v8", "2.5", "0.0"},
      {MirInst::ConstFloat{8, 1.0}, GpuMirInst::FMul, "v8", "1", "0.0"},
      {MirInst::ConstBool{9, true}, GpuMirInst::FMul, "v9", "1.0", "0.0"},
      {MirInst::ConstBool{9, false}, GpuMirInst::FMul, "v9", "0.0", "0.0"},
      {MirInst::Call{10, "f", {1}}, GpuMirInst::Nop, "", "", ""},
      {MirInst::ConstString{11, "hi"}, GpuMirInst::Nop, "", "", ""},
      {MirInst::Print{true, 1, 12, MirType::Str{}}, GpuMirInst::Nop, "", "", ""},
      {MirInst::Phi{13, {}}, GpuMirInst::Nop, "", "", ""},
      {MirInst::VectorHint{}, GpuMirInst::Nop, "", "", ""},
      {MirInst::Inlined{}, GpuMirInst::Nop, "", "", ""},
  };
  for (const auto& c : cases) {
    MirFunction f = function("main", {block({c.inst}, Terminator::Goto{0}, 0)});
    GpuMirModule m = convert_module(gpu_module({f}));
    ASSERT_EQ(m.functions.size(), 1u);
    ASSERT_EQ(m.functions[0].blocks.size(), 1u);
    const GpuMirInst& out = m.functions[0].blocks[0].insts.at(0);
    SCOPED_TRACE(mir::ir::inst_text(c.inst));
    EXPECT_EQ(out.tag, c.tag);
    EXPECT_EQ(out.a.view(), c.a);
    EXPECT_EQ(out.b.view(), c.b);
    EXPECT_EQ(out.c.view(), c.c);
  }
}

TEST(GpuConversion, FunctionsAreVoidWithLocalSize64AndBlocksFallThroughUnlessTheyReturn) {
  MirFunction f = function("main", {block({}, Terminator::Branch{0, 1, 2}, 0), block({}, Terminator::Return{}, 1),
                                    block({}, Terminator::Unreachable{}, 2)});
  f.params.push_back(MirType::F64{});
  GpuMirModule m = convert_module(gpu_module({f}));
  EXPECT_EQ(m.name, "main");
  ASSERT_EQ(m.functions.size(), 1u);
  const GpuMirFunction& g = m.functions[0];
  EXPECT_EQ(g.name, "main");
  EXPECT_EQ(g.ret_type, GpuMirType::Void);
  EXPECT_TRUE(g.params.empty());
  EXPECT_EQ(g.workgroup_size.x, 64u);
  EXPECT_EQ(g.workgroup_size.y, 1u);
  EXPECT_EQ(g.workgroup_size.z, 1u);
  ASSERT_EQ(g.blocks.size(), 3u);
  EXPECT_EQ(g.blocks[1].label.view(), "bb1");
  EXPECT_TRUE(g.blocks[0].falls_through);
  EXPECT_FALSE(g.blocks[1].falls_through);
  EXPECT_TRUE(g.blocks[2].falls_through);
}

// Instructions that only a hand-made module holds, a first function with its
// own local size and a return type other than void.
GpuMirModule hand_made_module() {
  GpuBasicBlock b;
  b.label = "bb0";
  b.falls_through = false;
  b.insts = {GpuMirInst{GpuMirInst::VecFMul, "a", "b", "c"}, GpuMirInst{GpuMirInst::VecUMod, "f", "b", "c"},
             GpuMirInst{GpuMirInst::UMod, "g", "b", "c"},    GpuMirInst{GpuMirInst::Dot, "d", "b", "c"},
             GpuMirInst{GpuMirInst::Load, "e", "a", ""},     GpuMirInst{GpuMirInst::Barrier, "", "", ""},
             GpuMirInst{4, "x", "y", "z"},                   GpuMirInst{GpuMirInst::Copy, "q", "r", ""}};
  GpuMirFunction f;
  f.ret_type = GpuMirType::Float;
  f.name = "k";
  f.workgroup_size = WorkgroupSize{8, 4, 2};
  f.blocks.push_back(b);
  GpuMirModule m;
  m.name = "main";
  m.functions.push_back(f);
  return m;
}

TEST(GpuWriter, WriterOnlyInstructionsAndTheFirstFunctionsLocalSize) {
  Words words = module_words(hand_made_module());
  // The values of the constants 21, 22 and 23.
  EXPECT_EQ(words[97], 8u);
  EXPECT_EQ(words[101], 4u);
  EXPECT_EQ(words[105], 2u);
  const Words expected_body = {
      0x00030021, 25, 4, 0x00050036, 4, 26, 0, 25, 0x00060010, 26, 17, 8, 4, 2, 0x000200F8, 29,
      // a = 30, b = 31, c = 32, f = 33, g = 34
      0x00050085, 7, 30, 31, 32, 0x00050089, 7, 33, 31, 32, 0x00050089, 4, 34, 31, 32,
      // d = 35, e = 36; the barrier; tag 4 and the copy write nothing
      0x00050094, 4, 35, 31, 32, 0x0004003D, 4, 36, 30, 0x000400E0, 2, 2, 0x100, 0x000100FD, 0x00010038};
  EXPECT_EQ(body_words(words), expected_body);
  EXPECT_EQ(words[3], 37u);
}

TEST(GpuWriter, OutputPathGetsSpvUnlessItHasIt) {
  EXPECT_EQ(spirv_path("output.spv"), "output.spv");
  EXPECT_EQ(spirv_path("kernel"), "kernel.spv");
  EXPECT_EQ(spirv_path(".spv"), ".spv");
  EXPECT_EQ(spirv_path("shader.SPV"), "shader.SPV.spv");
  EXPECT_EQ(spirv_path("spv"), "spv.spv");
}

// The disassembler also refuses an id defined twice, which the module-wide
// name map makes of a value name that two functions both define; the modules
// here define each name once.
TEST(GpuWriter, WritesLittleEndianWordsThatTheDisassemblerReadsWhole) {
  auto dir = scratch_dir();
  MirFunction f = function(
      "main", {block({MirInst::DeclareVar{0, "x", MirType::I64{}}, MirInst::ConstFloat{1, 2.5}, MirInst::Store{0, 1},
                      MirInst::Unary{HirUnaryOp::Not, 2, 1}},
                     Terminator::Goto{1}, 0),
               block({MirInst::Binary{HirBinOp::Add, 3, 1, 2}}, Terminator::Return{}, 1)});
  std::vector<std::pair<std::string, GpuMirModule>> modules = {
      {"empty", convert_module(gpu_module({}))},
      {"converted",
       convert_module(gpu_module({f, function("g", {block({MirInst::ConstInt{9, 7}}, Terminator::Return{}, 0),
                                                    block({}, Terminator::Unreachable{}, 1)})}))},
      {"hand_made", hand_made_module()}};
  for (const auto& [name, module] : modules) {
    SCOPED_TRACE(name);
    auto result = generate(module, (dir / name).string());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, (dir / (name + ".spv")).string());

    Words words = module_words(module);
    std::string bytes = read_file(*result);
    ASSERT_EQ(bytes.size(), words.size() * 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::uint32_t word = 0;
      for (int k = 3; k >= 0; --k) word = (word << 8) | static_cast<unsigned char>(bytes[i * 4 + k]);
      ASSERT_EQ(word, words[i]) << "word " << i;
    }

    auto listing = dir / (name + ".txt");
    ASSERT_EQ(run("spirv-dis --raw-id '" + *result + "' -o '" + listing.string() + "'"), 0);
    std::string text = read_file(listing);
    EXPECT_NE(text.find("OpExtInstImport \"GLSL.std.450\""), std::string::npos) << text;
    EXPECT_NE(text.find("OpDecorate %24 BuiltIn GlobalInvocationId"), std::string::npos) << text;
    if (!module.functions.empty()) {
      EXPECT_NE(text.find("%26 = OpFunction"), std::string::npos) << text;
      EXPECT_NE(text.find("OpExecutionMode %26 LocalSize"), std::string::npos) << text;
      EXPECT_NE(text.find("OpFunctionEnd"), std::string::npos) << text;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(GpuWriter, ReplacesAnExistingFile) {
  auto dir = scratch_dir();
  auto path = dir / "out.spv";
  { std::ofstream(path) << std::string(1000, 'x'); }
  auto result = generate(convert_module(gpu_module({})), path.string());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(path).size(), 114u * 4);
  std::filesystem::remove_all(dir);
}

TEST(GpuWriter, UnwritablePathIsReportedWithTheSystemsReason) {
  auto dir = scratch_dir();
  auto result = generate(convert_module(gpu_module({})), (dir / "missing" / "out").string());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "failed to write SPIR-V: No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
