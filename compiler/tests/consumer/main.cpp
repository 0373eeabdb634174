// A program of another project that links the compiler library and calls
// one operation of each stage on a small Zelk program: parse, type-check,
// convert to HIR, lower to MIR, optimise, and differentiate, which only the
// library offers. Each result is checked; the first wrong one is reported on
// standard error and ends the program with status 1.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "driver/builtins.hpp"
#include "hir/lower.hpp"
#include "mir/ad/autodiff.hpp"
#include "mir/ir.hpp"
#include "mir/lower.hpp"
#include "mir/opt/opt.hpp"
#include "parser/grammar.hpp"
#include "typeck/context.hpp"
#include "typeck/infer.hpp"

namespace {

constexpr std::string_view program = R"(Program Consumer {
    Function seven() -> Int {
        Return 3 + 4;
    }
    Function scale(x: Float) -> Float {
        Return x * 2.5;
    }
    Function main() -> Int {
        Return seven();
    }
})";

// A declaration whose initialiser disagrees with its annotation.
constexpr std::string_view mistyped = R"(Program Mistyped {
    Function main() -> Int {
        var count: Int = "seven";
        Return count;
    }
})";

int fail(const std::string& message) {
  std::fprintf(stderr, "tavc_consumer: %s\n", message.c_str());
  return 1;
}

// The message of the first type error `check` finds in `parsed`, on an
// environment that knows the builtins as a build prepares it.
template <class Check>
std::optional<std::string> type_error(const parser::grammar::ParsedProgram& parsed, Check check) {
  typeck::context::TypeEnv env;
  driver::session::register_builtins(env);
  auto checked = check(parsed.arena, parsed.root, env);
  if (checked) return std::nullopt;
  return checked.error().message;
}

std::optional<std::string> type_error(const parser::grammar::ParsedProgram& parsed) {
  if (auto error = type_error(parsed, typeck::infer::infer_expr)) return error;
  return type_error(parsed, [](const auto& arena, auto root, auto& env) {
    return typeck::infer::check_program(arena, root, env, typeck::infer::EntryResult::ExitStatus);
  });
}

// The instruction that defines the value the function's first block returns.
const mir::ir::MirInst* returned_definition(const mir::ir::MirFunction& function) {
  if (function.cfg.blocks.empty()) return nullptr;
  const mir::ir::BasicBlock& block = function.cfg.blocks.front();
  const auto* ret = std::get_if<mir::ir::Terminator::Return>(&block.terminator.value);
  if (ret == nullptr || !ret->value) return nullptr;
  for (const mir::ir::MirInst& inst : block.instructions) {
    bool defines = std::visit(
        [&](const auto& op) {
          if constexpr (requires { op.dest == *ret->value; }) return op.dest == *ret->value;
          return false;
        },
        inst.value);
    if (defines) return &inst;
  }
  return nullptr;
}

bool has_binary(const mir::ir::MirFunction& function) {
  for (const mir::ir::BasicBlock& block : function.cfg.blocks)
    for (const mir::ir::MirInst& inst : block.instructions)
      if (std::holds_alternative<mir::ir::MirInst::Binary>(inst.value)) return true;
  return false;
}

}  // namespace

int main() {
  auto parsed = parser::grammar::parse_program(std::string(program));
  if (!parsed) return fail("parse: " + parsed.error());
  if (parsed->arena.size() == 0) return fail("parse: the syntax tree is empty");

  if (auto error = type_error(*parsed)) return fail("type check refused a well-typed program: " + *error);
  auto wrong = parser::grammar::parse_program(std::string(mistyped));
  if (!wrong) return fail("parse: " + wrong.error());
  if (!type_error(*wrong)) return fail("type check accepted a text as an Int");

  auto converted = hir::lower::from_parser_ast(parsed->arena);
  if (!converted) return fail("HIR: " + converted.error());
  std::vector<std::string> names;
  for (const hir::ir::HirFunction& function : converted->functions) names.emplace_back(function.name.view());
  if (names != std::vector<std::string>{"seven", "scale", "main"}) return fail("HIR: not the program's three functions");

  std::vector<mir::ir::MirFunction> functions;
  for (const hir::ir::HirFunction& function : converted->functions) {
    auto lowered = mir::lower::lower_function(function);
    if (!lowered) return fail("MIR: " + lowered.error());
    functions.push_back(std::move(lowered).value());
  }
  mir::ir::MirFunction& seven = functions[0];
  if (!has_binary(seven)) return fail("MIR: 3 + 4 was not lowered to an addition");

  for (mir::ir::MirFunction& function : functions) mir::opt::optimize_function(function);
  const mir::ir::MirInst* result = returned_definition(seven);
  const auto* folded = result ? std::get_if<mir::ir::MirInst::ConstInt>(&result->value) : nullptr;
  if (folded == nullptr || folded->value != 7 || has_binary(seven))
    return fail("optimise: 3 + 4 was not folded to 7:\n" + mir::ir::dump_function(seven));

  // The gradient function of scale has its signature and a float result;
  // with the seed of x set to 0 nothing depends on the direction, so its
  // derivative is the constant 0.
  mir::ir::MirFunction gradient = mir::ad::differentiate(functions[1]);
  const std::vector<mir::ir::MirType> floats{mir::ir::MirType::F64{}};
  if (gradient.name.view() != "scale_grad" || gradient.params != floats ||
      gradient.ret_type != mir::ir::MirType(mir::ir::MirType::F64{}))
    return fail("differentiate: not the gradient function of scale:\n" + mir::ir::dump_function(gradient));
  mir::ir::MirFunction still = mir::ad::AutodiffPass{}.with_seed("x", 0).run(functions[1]);
  const mir::ir::MirInst* slope = returned_definition(still);
  const auto* constant = slope ? std::get_if<mir::ir::MirInst::ConstFloat>(&slope->value) : nullptr;
  if (constant == nullptr || constant->value != 0.0)
    return fail("differentiate: the derivative with a zero seed is not 0:\n" + mir::ir::dump_function(still));

  std::puts("tavc_consumer: parsed, type-checked, lowered, optimised and differentiated");
  return 0;
}
