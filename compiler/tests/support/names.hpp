#pragma once

#include <string>
#include <vector>

#include "common/short_string.hpp"

namespace test_support {

// Names as ordinary strings, so a list of them compares and prints plainly.
inline std::vector<std::string> texts(const std::vector<common::ShortString>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const common::ShortString& name : names) out.push_back(name.str());
  return out;
}

}  // namespace test_support
