// The memory a build asks for at its peak, per byte of its source: the
// generated program of the session benchmarks, built through the
// compilation session up to the written C file. Every allocation of this
// process is counted, with the room reserved ahead and never touched, since
// a limit on the address space counts that too.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>

#include "driver/session.hpp"
#include "error/error.hpp"
#include "session_programs.hpp"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted(void* block) {
  if (block == nullptr) throw std::bad_alloc();
  std::size_t now = live_bytes += malloc_usable_size(block);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return block;
}

// gcc takes the free below for one of a block made by new, as it would be
// anywhere but in the replacement of new and delete themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void uncounted(void* block) noexcept {
  if (block == nullptr) return;
  live_bytes -= malloc_usable_size(block);
  std::free(block);
}
#pragma GCC diagnostic pop

void* aligned(std::size_t bytes, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  return counted(std::aligned_alloc(align, (bytes + align - 1) / align * align + (bytes == 0 ? align : 0)));
}

}  // namespace

void* operator new(std::size_t bytes) { return counted(std::malloc(bytes == 0 ? 1 : bytes)); }
void* operator new[](std::size_t bytes) { return counted(std::malloc(bytes == 0 ? 1 : bytes)); }
void* operator new(std::size_t bytes, std::align_val_t alignment) { return aligned(bytes, alignment); }
void* operator new[](std::size_t bytes, std::align_val_t alignment) { return aligned(bytes, alignment); }
void operator delete(void* block) noexcept { uncounted(block); }
void operator delete[](void* block) noexcept { uncounted(block); }
void operator delete(void* block, std::size_t) noexcept { uncounted(block); }
void operator delete[](void* block, std::size_t) noexcept { uncounted(block); }
void operator delete(void* block, std::align_val_t) noexcept { uncounted(block); }
void operator delete[](void* block, std::align_val_t) noexcept { uncounted(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { uncounted(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { uncounted(block); }

namespace {

namespace fs = std::filesystem;

// A folder of its own for the source and the C file, and PATH pointing into
// an empty folder while it lives: no C compiler is found, so a build ends
// once its C file is written, and what the compiler would take is not ours.
struct Scratch {
  Scratch() {
    dir = fs::temp_directory_path() / ("zk_memory_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir / "no_compiler");
    if (const char* path = std::getenv("PATH")) old_path = path;
    ::setenv("PATH", (dir / "no_compiler").c_str(), 1);
  }
  ~Scratch() {
    if (old_path) ::setenv("PATH", old_path->c_str(), 1);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
  std::optional<std::string> old_path;
};

void BM_PeakMemoryOfABuild(benchmark::State& state) {
  Scratch scratch;
  const std::string text = bench::session_program(static_cast<int>(state.range(0)));
  const std::string path = (scratch.dir / "program.zk").string();
  std::ofstream(path, std::ios::binary) << text;
  const std::string output = (scratch.dir / "program").string();
  std::size_t peak = 0;
  for (auto _ : state) {
    error::Diagnostics diagnostics;
    driver::session::Session session(diagnostics, "warn");
    const std::size_t before = live_bytes.load();
    peak_bytes.store(before);
    auto built = session.build(path, "native", std::string_view(output), false, {}, "2", false);
    peak = peak_bytes.load() - before;
    if (built || built.error() != "codegen failed: gcc not found or compilation failed") {
      state.SkipWithError("the build did not end at the C compiler");
    } else if (!fs::exists(output + ".exe.c")) {
      state.SkipWithError("the build wrote no C file");
    }
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_per_source_byte"] = static_cast<double>(peak) / static_cast<double>(text.size());
}
BENCHMARK(BM_PeakMemoryOfABuild)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
