// What it costs to make an install survive a power cut: a package of 10,000
// small files (100 folders of 100) is installed from a registry folder
// reached through a file:// address, once with every flush the store makes
// and once with the flushes turned off, which only a benchmark can do. The
// difference is the price of the flushes; the files unpacked are flushed
// together, so it should stay a small part of the install.
//
// The registry and the home are in the system's temporary folder (TMPDIR
// chooses another), so the numbers are those of its file system; a flush of
// a whole file system also waits for whatever else is being written there.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/pkg.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/trees.hpp"

namespace {

namespace fs = std::filesystem;

struct Registry {
  fs::path root;

  Registry() {
    std::string pattern = (fs::temp_directory_path() / "zk-bench-flush-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    setenv("ZK_HOME", (root / "home").c_str(), 1);
    setenv("ZK_REGISTRY_URL", ("file://" + (root / "registry").string()).c_str(), 1);
  }
  ~Registry() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A package of `folders` folders of `files` files each, a few dozen bytes
  // a file, published as a gzip-compressed tar archive under the name.
  void publish(const std::string& name, int folders, int files) {
    fs::path source = root / "src" / name;
    for (int d = 0; d < folders; ++d) {
      fs::path folder = source / ("m" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < files; ++f) {
        std::ofstream(folder / ("f" + std::to_string(f) + ".zk")) << "fn f" << f << "() { return " << d << " }\n";
      }
    }
    fs::path archive = root / "registry" / name / "latest" / "download";
    fs::create_directories(archive.parent_path());
    platform::ProcessSpec tar;
    tar.program = "tar";
    tar.args = {"-czf", archive.string(), "-C", source.string(), "."};
    auto made = platform::run_process(tar);
    if (!made.ok() || made->exit_code != 0) std::abort();
  }
};

void install_and_remove(benchmark::State& state, bool flushes) {
  Registry registry;
  registry.publish("wide", 100, 100);
  // The package's sources and archive are written out first, so that the
  // first flushed install does not pay for them.
  if (!platform::flush_tree(registry.root).ok()) std::abort();
  platform::set_flushing_for_benchmark(flushes);
  for (auto _ : state) {
    if (!pkg::install("wide").ok()) {
      state.SkipWithError("the install failed");
      break;
    }
    state.PauseTiming();
    if (!pkg::remove("wide").ok()) std::abort();
    state.ResumeTiming();
  }
  platform::set_flushing_for_benchmark(true);
}

void InstallTenThousandFilesFlushed(benchmark::State& state) { install_and_remove(state, true); }
BENCHMARK(InstallTenThousandFilesFlushed)->Unit(benchmark::kMillisecond)->Iterations(5);

void InstallTenThousandFilesUnflushed(benchmark::State& state) { install_and_remove(state, false); }
BENCHMARK(InstallTenThousandFilesUnflushed)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
