// A registry folder reached through a file:// address and a package home
// beside it, both in a folder of their own in the system's temporary folder
// (TMPDIR chooses another), for benchmarks that install packages: the time
// of an install then includes the download program's start, the unpacking
// and the checks, with no network in between.

#pragma once

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pkg/pkg.hpp"
#include "platform/platform.hpp"

namespace bench {

struct PackageRegistry {
  std::filesystem::path root;

  PackageRegistry() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zk-bench-pkg-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    setenv("ZK_HOME", (root / "home").c_str(), 1);
    setenv("ZK_REGISTRY_URL", ("file://" + (root / "registry").string()).c_str(), 1);
  }
  PackageRegistry(const PackageRegistry&) = delete;
  PackageRegistry& operator=(const PackageRegistry&) = delete;
  ~PackageRegistry() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Where the files of the package `name` are laid out before publish().
  std::filesystem::path source(const std::string& name) const { return root / "src" / name; }

  // Publishes what source(name) holds as a gzip-compressed tar archive.
  void publish(const std::string& name) const {
    std::filesystem::path archive = root / "registry" / name / "latest" / "download";
    std::filesystem::create_directories(archive.parent_path());
    platform::ProcessSpec tar;
    tar.program = "tar";
    tar.args = {"-czf", archive.string(), "-C", source(name).string(), "."};
    auto made = platform::run_process(tar);
    if (!made.ok() || made->exit_code != 0) std::abort();
  }
};

// Times installs of the package; each is removed again outside the timing.
inline void install_and_remove(benchmark::State& state, const std::string& name) {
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

}  // namespace bench
