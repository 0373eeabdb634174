#pragma once

// The build graph: the source files of one build, each with the text it was
// registered with and the list of files it depends on. The compilation
// session registers its one file here and reads the text back from it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/short_string.hpp"

namespace driver::build {

using common::ShortString;

struct BuildGraph {
  template <class V>
  using PathMap = std::unordered_map<ShortString, V, common::FxHash, std::equal_to<>>;

  // Every registered path with its source text. The order of iteration is
  // not part of the graph's meaning.
  PathMap<std::string> files;
  // Every path with the paths recorded for it, in the order they were added.
  // Each key of `files` is also a key here; the converse need not hold.
  PathMap<std::vector<ShortString>> deps;

  // Registers `text` under `path`. The first text registered for a path
  // wins: a later one for the same path is dropped. A path gets an empty
  // dependency list unless it already has one, which is kept.
  void add_file(ShortString path, std::string text);

  // The text registered under `path`, compared byte for byte, or nothing.
  // The view lives as long as the graph keeps the entry (entries are never
  // removed).
  std::optional<std::string_view> get_source(std::string_view path) const;
};

}  // namespace driver::build
