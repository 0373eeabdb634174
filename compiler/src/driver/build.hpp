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

  // Records that `from` comes before `to`. Neither path has to be a
  // registered file, and a pair added twice is recorded twice.
  void add_dependency(ShortString from, ShortString to);

  // Every registered file and every path reachable from one through the
  // recorded pairs, each once, with every `from` before its `to`. Paths no
  // pair connects come in no defined order. A cycle among the pairs stops
  // the program with "circular dependency detected for '{}'", naming the
  // first path met again while it was still being visited.
  std::vector<ShortString> resolve_order() const;

  // One ordering run's state: false while a path is being visited, true once
  // it is finished.
  using VisitState = PathMap<bool>;

  // The depth-first step of `resolve_order`: visits `path` and everything
  // reachable from it that `state` does not hold yet, in the order of the
  // dependency lists, and appends each path to `order` once everything
  // reachable from it is appended. Long chains are followed with a list of
  // its own, never by recursion, so no chain exhausts the stack.
  void visit(const ShortString& path, VisitState& state, std::vector<ShortString>& order) const;
};

}  // namespace driver::build
