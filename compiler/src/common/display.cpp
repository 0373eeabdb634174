/*
 * Writes display texts to streams exactly as given, ignoring any set width.
 */
#include "common/display.hpp"

#include <ostream>

namespace common {

std::ostream& write_display(std::ostream& out, std::string_view text) {
  out.width(0);
  return out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace common
