#pragma once

// The high-level IR: the tree form of a program between the syntax tree and
// the mid-level IR. Unlike the syntax tree it is no arena: every node owns its
// children, so a function body is an ordinary tree that later stages walk
// recursively. There are no node ids and no source positions.
//
// Tagged unions are a struct holding `std::variant<...> value`, whose
// alternatives are plain structs named as the variants, in variant order, so
// `value.index()` is the variant's number. An "optional node" is a
// `std::unique_ptr<HirNode>` that is null when absent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/short_string.hpp"

namespace hir::ir {

using common::ShortString;

// The binary operator of the high-level and mid-level IR; the same operators
// in the same order as the syntax tree's, so conversion is one to one.
enum class HirBinOp : std::uint8_t {
  Add = 0,
  Sub = 1,
  Mul = 2,
  Div = 3,
  Eq = 4,
  Neq = 5,
  Lt = 6,
  Gt = 7,
  Le = 8,
  Ge = 9,
  And = 10,
  Or = 11,
  Mod = 12,
};

enum class HirUnaryOp : std::uint8_t {
  Neg = 0,
  Not = 1,
};

// The variant name of an operator: "Add" .. "Mod", "Neg", "Not".
std::string_view name(HirBinOp op) noexcept;
std::string_view name(HirUnaryOp op) noexcept;

// A type of the high-level IR. Copying deep-copies: owned element, return and
// inner types go into fresh allocations, names are shared.
struct HirType {
  struct Int {};
  struct Float {};
  struct Bool {};
  struct String {};
  struct Null {};
  struct Tensor {
    std::unique_ptr<HirType> element;
    std::size_t dims = 0;  // the conversion always sets 0
  };
  struct Function {
    std::vector<HirType> params;
    std::unique_ptr<HirType> ret;
  };
  struct Optional {
    std::unique_ptr<HirType> inner;
  };
  // A type name that is not a primitive, or a text made by the lowering.
  struct Named {
    ShortString name;
  };
  // No annotation was written.
  struct Infer {};

  using Variant = std::variant<Int, Float, Bool, String, Null, Tensor, Function, Optional, Named, Infer>;
  Variant value;

  HirType() : value(Infer{}) {}
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, HirType>)
  HirType(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, a variant converts to its union
  HirType(const HirType& other);
  HirType& operator=(const HirType& other);
  HirType(HirType&&) noexcept;
  HirType& operator=(HirType&&) noexcept;
  ~HirType();

  // Shorthands for the composite variants.
  static HirType tensor(HirType element, std::size_t dims = 0);
  static HirType function(std::vector<HirType> params, HirType ret);
  static HirType optional(HirType inner);
  static HirType named(ShortString name);
};

// The deep copy of a type (what the copy constructor does).
HirType clone(const HirType& type);

// Structural equality: same variants, same names, same nested types.
bool operator==(const HirType& a, const HirType& b);

// A function parameter or a component field.
struct HirParam {
  ShortString name;
  HirType ty;
};

// One component of an entity.
struct HirComponent {
  ShortString name;
  std::vector<HirParam> fields;
};

// A node of the high-level IR; each node exclusively owns its children.
struct HirNode {
  // An absent else branch is an empty list.
  struct If {
    std::unique_ptr<HirNode> cond;
    std::vector<HirNode> then_body;
    std::vector<HirNode> else_body;
  };
  struct While {
    std::unique_ptr<HirNode> cond;
    std::vector<HirNode> body;
  };
  // A counted loop over `var` from `from` to `to`.
  struct Loop {
    ShortString var;
    std::unique_ptr<HirNode> from;
    std::unique_ptr<HirNode> to;
    std::vector<HirNode> body;
  };
  struct Return {
    std::unique_ptr<HirNode> value;  // null: return without a value
  };
  // `ty` is HirType::Infer when the declaration has no annotation.
  struct Let {
    ShortString name;
    HirType ty;
    std::unique_ptr<HirNode> init;  // null: no initialiser
    bool is_mutable = false;        // printed as "mutable"
  };
  struct Assign {
    std::unique_ptr<HirNode> target;
    std::unique_ptr<HirNode> value;
  };
  struct Block {
    std::vector<HirNode> statements;
  };
  struct Binary {
    HirBinOp op;
    std::unique_ptr<HirNode> left;
    std::unique_ptr<HirNode> right;
  };
  struct Unary {
    HirUnaryOp op;
    std::unique_ptr<HirNode> operand;
  };
  // A call of a function by name.
  struct Call {
    ShortString callee;
    std::vector<HirNode> args;
  };
  struct MethodCall {
    std::unique_ptr<HirNode> object;
    ShortString method;
    std::vector<HirNode> args;
  };
  struct FieldAccess {
    std::unique_ptr<HirNode> object;
    ShortString field;
  };
  struct Index {
    std::unique_ptr<HirNode> object;
    std::unique_ptr<HirNode> index;
  };
  struct Identifier {
    ShortString name;
  };
  struct IntLiteral {
    std::int64_t value = 0;
  };
  struct FloatLiteral {
    double value = 0.0;
  };
  // The text without its quotes.
  struct StringLiteral {
    ShortString value;
  };
  struct BoolLiteral {
    bool value = false;
  };
  struct Null {};
  struct Array {
    std::vector<HirNode> elements;
  };
  struct TensorLiteral {
    std::vector<HirNode> dims;
    std::vector<HirNode> elements;
  };
  // Only the entity's components; other statements of its body are dropped.
  struct EntityDef {
    ShortString name;
    std::vector<HirComponent> components;
  };
  struct SystemDef {
    ShortString name;
    ShortString query;
    std::vector<HirNode> body;
  };
  struct OnHandler {
    ShortString event;
    std::vector<HirNode> body;
  };
  struct View {
    std::vector<HirNode> children;
  };
  struct StateDecl {
    ShortString name;
    HirType ty;
    std::unique_ptr<HirNode> init;  // null: no initialiser
  };

  using Variant = std::variant<If, While, Loop, Return, Let, Assign, Block, Binary, Unary, Call, MethodCall,
                               FieldAccess, Index, Identifier, IntLiteral, FloatLiteral, StringLiteral, BoolLiteral,
                               Null, Array, TensorLiteral, EntityDef, SystemDef, OnHandler, View, StateDecl>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, HirNode>)
  HirNode(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, a variant converts to its union
  HirNode(HirNode&&) noexcept = default;
  HirNode& operator=(HirNode&&) noexcept = default;
  // Drops the subtree without recursing, so a deeply nested tree cannot
  // exhaust the stack when it is released.
  ~HirNode();

  // Boxed nodes come from a pool of their own: a program's HIR holds
  // hundreds of thousands of them, all of one size, made in one stage and
  // freed together when the build ends. The pool gives its memory back
  // whenever no boxed node is left.
  static void* operator new(std::size_t size);
  static void operator delete(void* node, std::size_t size) noexcept;
};

// A function of the high-level IR. A declared function's body is a list
// holding exactly one HirNode::Block with its statements; the synthetic
// "main" of a program without one holds the lowered top-level statements.
struct HirFunction {
  ShortString name;
  std::vector<HirParam> params;
  HirType ret_type;  // HirType::Infer when not annotated
  std::vector<HirNode> body;
  bool is_async = false;
  bool is_differentiable = false;
};

// Debug texts by the toolchain's one scheme (common/debug_text.hpp).
void debug_write(std::string& out, HirBinOp op);
void debug_write(std::string& out, HirUnaryOp op);
void debug_write(std::string& out, const HirType& type);
void debug_write(std::string& out, const HirNode& node);
void debug_write(std::string& out, const HirParam& param);
void debug_write(std::string& out, const HirComponent& component);
void debug_write(std::string& out, const HirFunction& function);

}  // namespace hir::ir
