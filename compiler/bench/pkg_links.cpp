// Installing packages made mostly of symbolic links: every link is followed
// after unpacking to make sure it stays inside the package folder, while the
// package home is locked against every other install. The packages come from
// a registry folder reached through a file:// address, so the time includes
// the download program's start, the unpacking and the check.
//
// LinkChains: 10 chains of 39 links whose targets are padded to 4,000 bytes
// with "./" steps (an archive of about 9 KB). ManyLinks: 10,000 links in
// chains of 20.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/pkg.hpp"
#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;

// A folder of `chains` chains of `length` links each, "c{chain}_{i}" leading
// to "c{chain}_{i+1}" and the last to a file, each text padded to about
// `text_bytes`; published as a gzip-compressed tar archive under the name.
struct Registry {
  fs::path root;

  Registry() {
    std::string pattern = (fs::temp_directory_path() / "zk-bench-pkg-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    setenv("ZK_HOME", (root / "home").c_str(), 1);
    setenv("ZK_REGISTRY_URL", ("file://" + (root / "registry").string()).c_str(), 1);
  }
  ~Registry() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void publish_chains(const std::string& name, int chains, int length, std::size_t text_bytes) {
    fs::path source = root / "src" / name;
    fs::create_directories(source);
    for (int c = 0; c < chains; ++c) {
      std::string prefix = "c" + std::to_string(c) + "_";
      std::ofstream(source / (prefix + "end")) << "end";
      for (int i = 0; i < length; ++i) {
        std::string next = i + 1 < length ? prefix + std::to_string(i + 1) : prefix + "end";
        std::string text;
        while (text.size() + next.size() + 2 <= text_bytes) text += "./";
        fs::create_symlink(text + next, source / (prefix + std::to_string(i)));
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

void install_and_remove(benchmark::State& state, const std::string& name) {
  for (auto _ : state) {
    if (!pkg::install(name).ok()) {
      state.SkipWithError("the install failed");
      return;
    }
    state.PauseTiming();
    if (!pkg::remove(name).ok()) std::abort();
    state.ResumeTiming();
  }
}

void LinkChains(benchmark::State& state) {
  Registry registry;
  registry.publish_chains("chains", 10, 39, 4000);
  install_and_remove(state, "chains");
}
BENCHMARK(LinkChains)->Unit(benchmark::kMillisecond)->Iterations(5);

void ManyLinks(benchmark::State& state) {
  Registry registry;
  registry.publish_chains("many", 500, 20, 32);
  install_and_remove(state, "many");
}
BENCHMARK(ManyLinks)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
