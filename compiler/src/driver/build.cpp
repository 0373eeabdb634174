#include "driver/build.hpp"

#include <utility>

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

}  // namespace driver::build
