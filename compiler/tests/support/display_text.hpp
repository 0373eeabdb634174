#pragma once

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace test_support {

// Checks that fmt and streams both write `value` as exactly `text`, whatever
// width, fill or alignment is asked for, and that a dynamic width's argument
// is still consumed and a stream's width does not linger.
template <class T>
void expect_display(const T& value, const std::string& text) {
  EXPECT_EQ(fmt::format("{}", value), text);
  EXPECT_EQ(fmt::format("{:>40}", value), text);
  EXPECT_EQ(fmt::format("{:*^40}", value), text);
  EXPECT_EQ(fmt::format("<{:<{}}|{}>", value, 40, 7), "<" + text + "|7>");
  std::ostringstream out;
  out << std::setfill('*') << std::setw(40) << std::right << value << '|' << value;
  EXPECT_EQ(out.str(), text + "|" + text);
}

}  // namespace test_support
