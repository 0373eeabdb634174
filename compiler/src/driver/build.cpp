#include "driver/build.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/fatal.hpp"

namespace driver::build {

void BuildGraph::add_file(ShortString path, std::string text) {
  // try_emplace leaves an existing entry alone, so the first text stays.
  files.try_emplace(path, std::move(text));
  deps.try_emplace(std::move(path));
}

std::optional<std::string_view> BuildGraph::get_source(std::string_view path) const {
  auto found = files.find(path);
  if (found == files.end()) return std::nullopt;
  return std::string_view(found->second);
}

void BuildGraph::add_dependency(ShortString from, ShortString to) { deps[std::move(from)].push_back(std::move(to)); }

std::vector<ShortString> BuildGraph::resolve_order() const {
  VisitState state;
  std::vector<ShortString> order;
  for (const auto& [path, text] : files) {
    if (!state.contains(path)) visit(path, state, order);
  }
  std::reverse(order.begin(), order.end());
  return order;
}

void BuildGraph::visit(const ShortString& path, VisitState& state, std::vector<ShortString>& order) const {
  // A path being visited: its flag in `state` (entries of a hash map stay
  // where they are when it grows), its dependency list if it has one, and
  // the position of the next path to visit there. The path itself is a key
  // or a list entry of the graph, which the walk does not change.
  struct Visiting {
    const ShortString* path;
    bool* finished;
    const std::vector<ShortString>* next_paths;
    std::size_t next = 0;
  };
  std::vector<Visiting> stack;
  // Starts the visit of `next`, or returns when it needs none.
  auto enter = [&](const ShortString& next) {
    auto [entry, fresh] = state.try_emplace(next, false);
    if (!fresh) {
      if (!entry->second) common::fatal(fmt::format("circular dependency detected for '{}'", next.view()));
      return;
    }
    auto listed = deps.find(next);
    stack.push_back(Visiting{&next, &entry->second, listed == deps.end() ? nullptr : &listed->second});
  };
  enter(path);
  while (!stack.empty()) {
    Visiting& top = stack.back();
    if (top.next_paths != nullptr && top.next < top.next_paths->size()) {
      // `enter` may grow the stack, so the position moves on first.
      const ShortString& next = (*top.next_paths)[top.next++];
      enter(next);
      continue;
    }
    *top.finished = true;
    order.push_back(*top.path);
    stack.pop_back();
  }
}

}  // namespace driver::build
