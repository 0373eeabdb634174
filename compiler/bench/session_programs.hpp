#pragma once

// The generated program the session benchmarks build: functions of six
// lines, each calling the one before, and a main that calls the last.

#include <string>

namespace bench {

// One function of six lines; the calls reach back to the function before.
inline std::string session_function_text(int i) {
  std::string n = std::to_string(i);
  std::string body = i == 0 ? "a * 3" : "f" + std::to_string(i - 1) + "(a)";
  return "  Function f" + n + "(a: Int) -> Int {\n"
         "    var b = " + body + ";\n"
         "    var c = b + " + n + ";\n"
         "    if (c > 100) { Return c - 100; }\n"
         "    Loop(i from 1 to 3) { var d = c * i; }\n"
         "    Return c;\n"
         "  }\n";
}

// A program of about `lines` lines.
inline std::string session_program(int lines) {
  std::string s = "Program Bench {\n";
  int i = 0;
  for (int count = 1; count + 9 < lines; count += 7) s += session_function_text(i++);
  s += "  Function main() {\n    var r = f" + std::to_string(i - 1) + "(1);\n    PrintLine(r);\n  }\n}\n";
  return s;
}

}  // namespace bench
