#pragma once

// Scope resolution and capture analysis over the high-level IR of a whole
// module. Neither program runs them; they are offered to other programs that
// link the compiler library.
//
// Name resolution checks that every identifier names something declared in
// an enclosing scope and that no scope declares a name twice; it collects
// every problem as a text and never stops at the first. Capture analysis
// records, for every function, the outer names its body uses. Both walk the
// tree with one scope structure, `ScopeTree`.
//
// Both walks keep their pending work in a list of their own instead of the
// call stack, so a tree of any depth is walked without exhausting the stack;
// the order in which nodes are visited, scopes opened and closed and names
// declared is that of the rules below.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "common/short_string.hpp"
#include "hir/ir.hpp"

namespace hir::scope {

using common::ShortString;
using hir::ir::HirComponent;
using hir::ir::HirFunction;
using hir::ir::HirNode;
using hir::ir::HirParam;

// The module both analyses read. Of the three item lists only the names are
// read: each is declared in the module scope.
struct HirModule {
  std::vector<HirFunction> functions;
  std::vector<HirComponent> first_items;
  std::vector<HirComponent> second_items;
  std::vector<HirParam> typed_items;
};

// A binding's number. Numbers are not unique: a declaration is given the
// number of names bound just before it, so after a scope closes a later
// declaration can get a number given before.
using BindingId = std::size_t;

using NameSet = std::unordered_set<ShortString, common::FxHash, std::equal_to<>>;

// The names declared in one scope, in declaration order. It reads like a
// list of names, and every change goes through an operation that keeps a
// count of each name in step, so whether the scope holds a name is answered
// in constant time however wide the scope is and whatever a caller did to
// the list before.
class ScopeNames {
 public:
  using value_type = ShortString;
  using const_iterator = std::vector<ShortString>::const_iterator;

  ScopeNames() = default;
  ScopeNames(std::initializer_list<ShortString> names);

  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const ShortString& operator[](std::size_t index) const { return list_[index]; }
  const ShortString& front() const { return list_.front(); }
  const ShortString& back() const { return list_.back(); }
  const std::vector<ShortString>& list() const { return list_; }
  operator const std::vector<ShortString>&() const { return list_; }

  bool contains(std::string_view name) const { return counts_.contains(name); }

  void reserve(std::size_t count);
  void push_back(ShortString name);
  void pop_back();
  const_iterator erase(const_iterator position);
  // Puts `name` in place of the name at `index`.
  void replace(std::size_t index, ShortString name);
  void clear();

  friend bool operator==(const ScopeNames& a, const ScopeNames& b) { return a.list_ == b.list_; }
  friend bool operator==(const ScopeNames& a, const std::vector<ShortString>& b) { return a.list_ == b; }

 private:
  void forget(const ShortString& name);

  std::vector<ShortString> list_;
  std::unordered_map<ShortString, std::size_t, common::FxHash, std::equal_to<>> counts_;
};

struct Scope {
  // The enclosing scope's index in `ScopeTree::scopes`. The analyses never
  // set it; it is there for callers of `ScopeTree::enter_scope`.
  std::optional<std::size_t> parent;
  ScopeNames names;  // declared here, in declaration order
};

struct ScopeTree {
  using BindingMap = std::unordered_map<ShortString, std::vector<BindingId>, common::FxHash, std::equal_to<>>;

  std::vector<Scope> scopes;  // the open scopes, innermost last
  // For every bound name the numbers of its bindings, innermost last. A name
  // with no binding left has no entry. Its iteration order is unspecified.
  BindingMap bindings;

  // Opens a scope with no names; returns its index.
  std::size_t enter_scope(std::optional<std::size_t> parent);

  // Closes the innermost scope, dropping the innermost binding of each of its
  // names. Closing when no scope is open is a caller's broken contract and
  // stops the program with "scope stack underflow".
  void exit_scope();

  // Binds `name` in the innermost scope and returns the binding's number,
  // or fails with "shadowing not allowed in same scope: `{}`" when that scope
  // already declares the name (the tree is then unchanged). Declaring with no
  // scope open is a broken contract and stops the program.
  common::Result<BindingId> declare(ShortString name);

  // The innermost binding of `name`, or nothing when it is not bound.
  std::optional<BindingId> resolve(std::string_view name) const;

  bool is_bound(std::string_view name) const;

  // Every bound name with its bindings' numbers, in the map's order.
  const BindingMap& all_bindings() const { return bindings; }
};

// Name resolution of a whole module. The result lists every error text in
// the order found; an empty list means every name resolved.
std::vector<std::string> resolve(const HirModule& module);

// Resolves one node and everything under it against `tree`, appending each
// error text to `errors`. Scopes the node opens are closed again.
void resolve_node(const HirNode& node, ScopeTree& tree, std::vector<std::string>& errors);

// The outer names a function uses: in order of first use, each once.
struct CaptureInfo {
  std::vector<ShortString> captured;
};

// The walker of one function body. A name is captured when it is bound in
// the tree but was not declared by a variable or state declaration of this
// body; so a parameter used in its function is captured, like a module-level
// name. Names bound nowhere are ignored.
//
// The decision is made by `locals` and `captured` as they stand: the caller
// may add to, remove from, reorder or replace either list between calls of
// `visit_node`, and each call sees those changes.
struct CaptureVisitor {
  std::vector<ShortString> locals;  // declared by the body so far, duplicates kept
  ScopeTree& tree;
  std::vector<ShortString>& captured;

  CaptureVisitor(ScopeTree& tree, std::vector<ShortString>& captured);

  // Walks `node` and everything under it. Besides the node's own size, a
  // call costs time linear in the lengths of the two lists, which it
  // compares with what it last saw of them.
  void visit_node(const HirNode& node);

 private:
  friend struct CaptureAnalysis;

  // The membership of one list, so a long body is not searched once per
  // identifier. `follow` brings it in step with the list when the list is
  // not as the index last saw it; `add` records an append the visitor made.
  struct ListIndex {
    std::vector<ShortString> seen;
    NameSet members;

    void follow(const std::vector<ShortString>& list);
    void add(const ShortString& name);
    bool contains(std::string_view name) const { return members.contains(name); }
  };

  // Walks `node` trusting the indexes: no one else changes the lists while
  // a walk runs.
  void walk_node(const HirNode& node);

  ListIndex local_index_;
  ListIndex captured_index_;
};

// The captured names of every analysed function. Analysing another module
// adds to it; a function of a name already stored replaces that entry.
struct CaptureAnalysis {
  std::unordered_map<ShortString, CaptureInfo, common::FxHash, std::equal_to<>> functions;

  // Stores one CaptureInfo per function of the module; it cannot fail.
  void analyze(const HirModule& module);

  // The stored result for a function, or null when none was analysed.
  const CaptureInfo* captures_for(std::string_view function) const;
};

}  // namespace hir::scope
