// What it costs to make an install survive a power cut: a package of 10,000
// small files (100 folders of 100) is installed from a registry folder
// reached through a file:// address, once with every flush the store makes
// and once with the flushes turned off, which only a benchmark can do. The
// difference is the price of the flushes; the files unpacked are flushed
// together, so it should stay a small part of the install.
//
// The registry and the home are in the system's temporary folder, so the
// numbers are those of its file system; a flush of a whole file system also
// waits for whatever else is being written there.

#include <filesystem>
#include <fstream>
#include <string>

#include "package_registry.hpp"
#include "platform/files.hpp"
#include "platform/trees.hpp"

namespace {

namespace fs = std::filesystem;

// A package of `folders` folders of `files` files each, a few dozen bytes a
// file, published under the name.
void publish_wide(const bench::PackageRegistry& registry, const std::string& name, int folders, int files) {
  for (int d = 0; d < folders; ++d) {
    fs::path folder = registry.source(name) / ("m" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < files; ++f) {
      std::ofstream(folder / ("f" + std::to_string(f) + ".zk")) << "fn f" << f << "() { return " << d << " }\n";
    }
  }
  registry.publish(name);
}

void install_and_remove_wide(benchmark::State& state, bool flushes) {
  bench::PackageRegistry registry;
  publish_wide(registry, "wide", 100, 100);
  // The package's sources and archive are written out first, so that the
  // first flushed install does not pay for them.
  if (!platform::flush_tree(registry.root).ok()) std::abort();
  platform::set_flushing_for_benchmark(flushes);
  bench::install_and_remove(state, "wide");
  platform::set_flushing_for_benchmark(true);
}

void InstallTenThousandFilesFlushed(benchmark::State& state) { install_and_remove_wide(state, true); }
BENCHMARK(InstallTenThousandFilesFlushed)->Unit(benchmark::kMillisecond)->Iterations(5);

void InstallTenThousandFilesUnflushed(benchmark::State& state) { install_and_remove_wide(state, false); }
BENCHMARK(InstallTenThousandFilesUnflushed)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
