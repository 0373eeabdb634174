// Lexer throughput over a generated Zelk text of realistic statements
// (functions, declarations, conditions, loops, calls, strings, comments,
// entities and systems), a little over 10 MB.

#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "lexer/lexer.hpp"

namespace {

// Generation stops at the first top-level item that crosses this size, so the text ends a little
// past it.
constexpr std::size_t target_size = 10 * 1024 * 1024 + 4096;

// Identifiers drawn at random for names, fields and call arguments.
const char* const names[] = {"position", "velocity", "dt", "i", "count", "player", "enemy_health", "score",
                             "x", "y", "total", "result", "speed", "acceleration", "frame", "index"};
// Callee names, also reused as prefixes of generated function names.
const char* const functions[] = {"update", "clamp", "print", "sqrt", "lerp", "spawn_enemy", "apply_damage",
                                 "len", "min", "max"};

// One seeded mt19937 drives every choice, so a given seed always yields the same text.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  // The extra 4096 reserved is room for the last item, written after the size check passes;
  // pick(5) makes 0 an entity, 1 a system and 2 to 4 a function, so about three fifths of the
  // items are functions.
  std::string text() {
    std::string out;
    out.reserve(target_size + 4096);
    out += "Program Bench {\n";
    while (out.size() < target_size) {
      switch (pick(5)) {
        case 0:
          entity(out);
          break;
        case 1:
          system(out);
          break;
        default:
          function(out);
          break;
      }
    }
    out += "}\n";
    return out;
  }

 private:
  // Gives a value in [0, n); n must not be zero.
  std::size_t pick(std::size_t n) { return random_() % n; }
  const char* name() { return names[pick(std::size(names))]; }
  const char* callee() { return functions[pick(std::size(functions))]; }

  void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 4, ' '); }

  // Cases 4 and 5 both fall to a plain name, so about a third of operands are bare identifiers.
  void operand(std::string& out) {
    switch (pick(6)) {
      case 0:
        out += std::to_string(pick(1000));
        break;
      case 1:
        out += std::to_string(pick(100)) + "." + std::to_string(pick(1000));
        break;
      case 2:
        out += callee();
        out += "(";
        out += name();
        out += ", ";
        out += std::to_string(pick(10));
        out += ")";
        break;
      case 3:
        out += name();
        out += ".";
        out += name();
        break;
      default:
        out += name();
        break;
    }
  }

  // One to three operands: pick(3) adds zero to two more, each after a spaced operator.
  void expression(std::string& out) {
    static const char* const operators[] = {" + ", " - ", " * ", " / ", " == ", " != ", " <= ", " >= ", " < ",
                                            " > ", " && ", " || "};
    operand(out);
    for (std::size_t n = pick(3); n > 0; --n) {
      out += operators[pick(std::size(operators))];
      operand(out);
    }
  }

  // Statements written below depth 4 can nest blocks, and deeper ones cannot; the choices that
  // break out of the switch (cases 7 and 8, or a nested form that is too deep) end as a call
  // statement, which bounds the recursion through body().
  void statement(std::string& out, int depth) {
    indent(out, depth);
    switch (pick(9)) {
      case 0:
        out += "let ";
        out += name();
        out += ": float = ";
        expression(out);
        out += ";\n";
        return;
      case 1:
        out += "var ";
        out += name();
        out += " = ";
        expression(out);
        out += ";\n";
        return;
      case 2:
        out += "print(\"frame \" + ";
        out += name();
        out += ");\n";
        return;
      case 3:
        out += "// keep the ";
        out += name();
        out += " within bounds\n";
        return;
      case 4:
        // Too deep for another block, so the switch is left and a call is written instead.
        if (depth > 3) break;
        out += "if ";
        expression(out);
        out += " {\n";
        body(out, depth + 1, 2);
        indent(out, depth);
        out += "} else {\n";
        body(out, depth + 1, 1);
        indent(out, depth);
        out += "}\n";
        return;
      case 5:
        if (depth > 3) break;
        out += "loop i from 0 to ";
        out += name();
        out += " {\n";
        body(out, depth + 1, 2);
        indent(out, depth);
        out += "}\n";
        return;
      case 6:
        if (depth > 3) break;
        out += "while ";
        expression(out);
        out += " {\n";
        body(out, depth + 1, 2);
        indent(out, depth);
        out += "}\n";
        return;
      default:
        break;
    }
    out += callee();
    out += "(";
    expression(out);
    out += ");\n";
  }

  // Writes at_least plus zero to two statements at the given depth.
  void body(std::string& out, int depth, std::size_t at_least) {
    for (std::size_t n = at_least + pick(3); n > 0; --n) statement(out, depth);
  }

  // Each function opens with a block comment; about a quarter are marked differentiable, and the
  // random suffix can repeat a name.
  void function(std::string& out) {
    out += "\n/* ";
    out += callee();
    out += ": advances the simulation by one step */\n";
    out += pick(4) == 0 ? "differentiable function " : "function ";
    out += callee();
    out += "_";
    out += std::to_string(pick(100000));
    out += "(";
    out += name();
    out += ": float, ";
    out += name();
    out += ": int) -> float {\n";
    body(out, 1, 3);
    out += "    return ";
    expression(out);
    out += ";\n}\n";
  }

  // Entities always have the same two-field body; only the number in the name varies.
  void entity(std::string& out) {
    out += "\nentity Enemy";
    out += std::to_string(pick(1000));
    out += " {\n    let health: int = 100;\n    let position: Vec3 = vec3(0.0, 1.5, 2.25);\n}\n";
  }

  void system(std::string& out) {
    out += "\nsystem Movement";
    out += std::to_string(pick(1000));
    out += "(Enemy) {\n";
    body(out, 1, 2);
    out += "}\n";
  }

  std::mt19937 random_;
};

// Built once on first use and shared by all three benchmarks, outside their timed loops.
const std::string& bench_text() {
  static const std::string text = Generator(2026).text();
  return text;
}

// The whole lexer as the session runs it: the token list with its ranges.
void BM_Tokenize(benchmark::State& state) {
  const std::string& text = bench_text();
  std::size_t tokens = 0;
  for (auto _ : state) {
    lexer::lexer::Lexer lexer(text);
    auto result = lexer.tokenize();
    // Alternative 0 of the result holds the token list; any other alternative means the text
    // failed to lex.
    if (result.index() != 0) {
      state.SkipWithError("the generated text did not lex");
      return;
    }
    // Only the last iteration's count is kept, for the counter below.
    tokens = std::get<0>(result).size();
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);

// The token list and then every token read from it with its payload: the
// list keeps kinds and ranges only and reads names and values from its copy
// of the text when a token is looked at.
void BM_TokenizeAndReadPayloads(benchmark::State& state) {
  const std::string& text = bench_text();
  for (auto _ : state) {
    lexer::lexer::Lexer lexer(text);
    auto result = lexer.tokenize();
    if (result.index() != 0) {
      state.SkipWithError("the generated text did not lex");
      return;
    }
    std::size_t payloads = 0;
    // Summing the payload alternatives' indices makes every payload be read, so the reads cannot
    // be dropped.
    for (const lexer::lexer::SpannedToken& spanned : std::get<0>(result)) payloads += spanned.token.payload.index();
    benchmark::DoNotOptimize(payloads);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizeAndReadPayloads)->Unit(benchmark::kMillisecond);

// The next-token step alone, without building the list or asking for the
// tokens' payloads.
void BM_NextToken(benchmark::State& state) {
  const std::string& text = bench_text();
  for (auto _ : state) {
    lexer::lexer::Lexer lexer(text);
    std::size_t tokens = 0;
    lexer::lexer::Step step;
    while ((step = lexer.next_token()) == lexer::lexer::Step::Token) ++tokens;
    // Separates a lexing error from the normal end of the text, which would otherwise look alike
    // here.
    if (step == lexer::lexer::Step::Error) {
      state.SkipWithError("the generated text did not lex");
      return;
    }
    benchmark::DoNotOptimize(tokens);
  }
  // Throughput counts the whole text once per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NextToken)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
