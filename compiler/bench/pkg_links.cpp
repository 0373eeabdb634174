// Installing packages made mostly of symbolic links: every link is followed
// after unpacking to make sure it stays inside the package folder, while the
// package home is locked against every other install. The packages come from
// a registry folder reached through a file:// address, so the time includes
// the download program's start, the unpacking and the check.
//
// LinkChains: 10 chains of 39 links whose targets are padded to 4,000 bytes
// with "./" steps (an archive of about 9 KB). ManyLinks: 10,000 links in
// chains of 20.

#include <filesystem>
#include <fstream>
#include <string>

#include "package_registry.hpp"

namespace {

namespace fs = std::filesystem;

// A folder of `chains` chains of `length` links each, "c{chain}_{i}" leading
// to "c{chain}_{i+1}" and the last to a file, each text padded to about
// `text_bytes`; published as a gzip-compressed tar archive under the name.
void publish_chains(const bench::PackageRegistry& registry, const std::string& name, int chains, int length,
                    std::size_t text_bytes) {
  fs::path source = registry.source(name);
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
  registry.publish(name);
}

void LinkChains(benchmark::State& state) {
  bench::PackageRegistry registry;
  publish_chains(registry, "chains", 10, 39, 4000);
  bench::install_and_remove(state, "chains");
}
BENCHMARK(LinkChains)->Unit(benchmark::kMillisecond)->Iterations(5);

void ManyLinks(benchmark::State& state) {
  bench::PackageRegistry registry;
  publish_chains(registry, "many", 500, 20, 32);
  bench::install_and_remove(state, "many");
}
BENCHMARK(ManyLinks)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
