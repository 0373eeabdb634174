// The compilation session's stages on a generated program of 100,000 lines,
// up to the written C file (the external C compiler excluded), with each
// stage's share of the time; and a small program's full build against the
// same stages without the C compiler, to show the share spent outside it.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "codegen/c_backend.hpp"
#include "codegen/cmir.hpp"
#include "driver/build.hpp"
#include "driver/session.hpp"
#include "hir/lower.hpp"
#include "lexer/lexer.hpp"
#include "mir/lower.hpp"
#include "mir/opt/opt.hpp"
#include "parser/grammar.hpp"
#include "platform/platform.hpp"
#include "session_programs.hpp"
#include "typeck/infer.hpp"

namespace {

namespace fs = std::filesystem;

const char* const stage_names[] = {"read", "lex", "parse", "typecheck", "hir", "mir", "optimise", "c_text"};
constexpr std::size_t stage_count = std::size(stage_names);
using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The session's stages from reading the file to writing the C file, each
// timed into `seconds`. Gives false when a stage fails.
bool run_stages(const std::string& path, const std::string& c_file, std::array<double, stage_count>& seconds) {
  std::size_t stage = 0;
  Clock::time_point mark = Clock::now();
  auto lap = [&] {
    Clock::time_point now = Clock::now();
    seconds[stage++] += std::chrono::duration<double>(now - mark).count();
    mark = now;
  };
  driver::build::BuildGraph graph;
  graph.add_file(path, read_file(path));
  std::string_view text = *graph.get_source(path);
  lap();
  lexer::lexer::Lexer lexer(text);
  if (lexer.tokenize().index() != 0) return false;
  lap();
  auto parsed = parser::grammar::parse_program(text);
  if (!parsed) return false;
  lap();
  typeck::context::TypeEnv env;
  driver::session::register_builtins(env);
  if (!typeck::infer::infer_expr(parsed->arena, parsed->root, env)) return false;
  lap();
  auto converted = hir::lower::from_parser_ast(parsed->arena);
  if (!converted) return false;
  auto main_index = driver::session::find_main_function(converted->functions);
  if (!main_index) return false;
  auto& functions = converted->functions;
  std::rotate(functions.begin(), functions.begin() + static_cast<std::ptrdiff_t>(*main_index),
              functions.begin() + static_cast<std::ptrdiff_t>(*main_index) + 1);
  lap();
  mir::ir::MirModule module{"main", {}, driver::target::Target::Native};
  for (const auto& function : functions) {
    auto lowered = mir::lower::lower_function(function);
    if (!lowered) return false;
    module.functions.push_back(std::move(*lowered));
  }
  lap();
  for (auto& function : module.functions) mir::opt::optimize_function(function);
  lap();
  std::string c = codegen::c_backend::c_text(codegen::convert_to_cmir(module));
  std::ofstream(c_file, std::ios::binary) << c;
  lap();
  return true;
}

struct Scratch {
  Scratch() {
    dir = fs::temp_directory_path() / ("zk_session_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~Scratch() { fs::remove_all(dir); }
  std::string file(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  }
  fs::path dir;
};

void run(benchmark::State& state, const std::string& text, std::size_t lines) {
  Scratch scratch;
  std::string path = scratch.file("bench.zk", text);
  std::string c_file = (scratch.dir / "bench.c").string();
  std::array<double, stage_count> seconds{};
  for (auto _ : state) {
    if (!run_stages(path, c_file, seconds)) state.SkipWithError("a stage failed");
  }
  double total = 0;
  for (double s : seconds) total += s;
  for (std::size_t i = 0; i < stage_count; ++i) {
    state.counters[std::string(stage_names[i]) + "_%"] = total > 0 ? 100.0 * seconds[i] / total : 0.0;
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

// The goal is measured at 100,000 lines; the smaller size shows how the
// time grows with the program.
void BM_StagesOnGeneratedLines(benchmark::State& state) {
  const std::string text = bench::session_program(static_cast<int>(state.range(0)));
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  run(state, text, lines);
}
BENCHMARK(BM_StagesOnGeneratedLines)->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The generated program lowered to an optimised MIR module, by the same
// stages as above; an empty module when a stage fails.
mir::ir::MirModule lowered_module(const std::string& text) {
  mir::ir::MirModule module{"main", {}, driver::target::Target::Native};
  auto parsed = parser::grammar::parse_program(text);
  if (!parsed) return module;
  typeck::context::TypeEnv env;
  driver::session::register_builtins(env);
  if (!typeck::infer::infer_expr(parsed->arena, parsed->root, env)) return module;
  auto converted = hir::lower::from_parser_ast(parsed->arena);
  if (!converted) return module;
  auto main_index = driver::session::find_main_function(converted->functions);
  if (!main_index) return module;
  auto& functions = converted->functions;
  std::rotate(functions.begin(), functions.begin() + static_cast<std::ptrdiff_t>(*main_index),
              functions.begin() + static_cast<std::ptrdiff_t>(*main_index) + 1);
  for (const auto& function : functions) {
    auto lowered = mir::lower::lower_function(function);
    if (!lowered) return mir::ir::MirModule{"main", {}, driver::target::Target::Native};
    module.functions.push_back(std::move(*lowered));
  }
  for (auto& function : module.functions) mir::opt::optimize_function(function);
  return module;
}

// The C text stage alone on the same program: the conversion to the C-level
// IR and the text, without writing the file.
void BM_CTextOnGeneratedLines(benchmark::State& state) {
  const std::string text = bench::session_program(static_cast<int>(state.range(0)));
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  const mir::ir::MirModule module = lowered_module(text);
  if (module.functions.empty()) {
    state.SkipWithError("a stage failed");
    return;
  }
  for (auto _ : state) {
    std::string c = codegen::c_backend::c_text(codegen::convert_to_cmir(module));
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CTextOnGeneratedLines)->Arg(100000)->Unit(benchmark::kMillisecond);

const char* const small_program =
    "Program Main {\n  Function square(n: Int) -> Int { Return n * n; }\n"
    "  Function main() { var s = square(9); PrintLine(s); }\n}\n";

// The same stages on a small program; set against the full build below.
void BM_SmallProgramStagesOnly(benchmark::State& state) { run(state, small_program, 4); }
BENCHMARK(BM_SmallProgramStagesOnly)->Unit(benchmark::kMillisecond);

// A full build through the session, the external C compiler included.
void BM_SmallProgramFullBuild(benchmark::State& state) {
  Scratch scratch;
  std::string path = scratch.file("small.zk", small_program);
  std::string output = (scratch.dir / "small").string();
  for (auto _ : state) {
    error::Diagnostics diagnostics;
    driver::session::Session session(diagnostics, "warn");
    auto built = session.build(path, "native", std::string_view(output), false, {}, "0", false);
    if (!built) state.SkipWithError(built.error().c_str());
  }
}
BENCHMARK(BM_SmallProgramFullBuild)->Unit(benchmark::kMillisecond);

}  // namespace

// The builds run one after another in one process, as a test run of tavc
// does, under the allocator policy tavc sets.
int main(int argc, char** argv) {
  platform::tune_allocator_for_builds();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
