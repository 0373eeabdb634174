#pragma once

// The programs the parser benchmark reads, also seeds of the fast reader's
// tests so that the shape measured is the shape checked.

#include <cstddef>
#include <string>

namespace bench {

// One function of ordinary statements, every form the grammar accepts.
inline std::string parser_function_text(int i) {
  std::string n = std::to_string(i);
  return "  Function update" + n + "(a: Int, b: Float) -> Int {\n"
         "    var x: Int = a * 2 + b;\n"
         "    let name = \"entity " + n + "\";\n"
         "    if (x < 10 && b >= 0.5) { print(x); } else { Return x - 1; }\n"
         "    while (x > 0 || done) { x.update(1, 2); items[x].hp; }\n"
         "    Loop(i from 0 to 100) { total(i, -x, !done); }\n"
         "    /* a block comment */ State <Float> speed = 1.5e3;\n"
         "    // a line comment\n"
         "    Return a % 3;\n"
         "  }\n";
}

// A valid program of such functions, at least `min_bytes` long.
inline std::string valid_program(std::size_t min_bytes) {
  std::string s = "Program Bench {\n";
  for (int i = 0; s.size() < min_bytes; ++i) s += parser_function_text(i);
  s += "}\n";
  return s;
}

}  // namespace bench
