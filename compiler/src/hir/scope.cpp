#include "hir/scope.hpp"

#include <cstdint>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/overloaded.hpp"

namespace hir::scope {

namespace {

using common::Overloaded;

// One step of a walk. Children and the scope changes between them become
// steps on a list, so the walk's depth is bounded by memory, not by the
// call stack.
struct Step {
  enum class Kind : std::uint8_t {
    Visit,    // walk `node`
    Open,     // open a scope without parent
    Close,    // close the innermost scope
    Declare,  // declare `name`, the variable of a Let or StateDecl
    Loop,     // the loop variable `name`, once the bounds are walked
  };
  Kind kind;
  const HirNode* node = nullptr;
  const ShortString* name = nullptr;
};

// The steps a node expands into, written in walking order and then put on
// the work list reversed, so they are taken in walking order.
class Steps {
 public:
  explicit Steps(std::vector<Step>& work) : work_(work), start_(work.size()) {}
  ~Steps() {
    for (std::size_t low = start_, high = work_.size(); low + 1 < high; ++low, --high) {
      std::swap(work_[low], work_[high - 1]);
    }
  }
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  void visit(const HirNode& node) { work_.push_back({Step::Kind::Visit, &node}); }
  void visit(const std::unique_ptr<HirNode>& node) {
    if (node) visit(*node);
  }
  void visit(const std::vector<HirNode>& nodes) {
    for (const HirNode& node : nodes) visit(node);
  }
  void open() { work_.push_back({Step::Kind::Open}); }
  void close() { work_.push_back({Step::Kind::Close}); }
  // Opens a scope, walks `nodes` in it and closes it.
  void scoped(const std::vector<HirNode>& nodes) {
    open();
    visit(nodes);
    close();
  }
  void declare(const ShortString& name) { work_.push_back({Step::Kind::Declare, nullptr, &name}); }
  void loop_variable(const ShortString& name) { work_.push_back({Step::Kind::Loop, nullptr, &name}); }

 private:
  std::vector<Step>& work_;
  std::size_t start_;
};

// Puts the steps of one node on the work list. Leaves are handed to `rules`
// at once: an identifier through `identifier`, an entity through `entity`.
template <class Rules>
void expand(const HirNode& node, Rules& rules, std::vector<Step>& work) {
  Steps steps(work);
  using N = HirNode;
  std::visit(Overloaded{
                 [&](const N::If& n) {
                   steps.visit(n.cond);
                   steps.scoped(n.then_body);
                   steps.scoped(n.else_body);
                 },
                 [&](const N::While& n) {
                   steps.visit(n.cond);
                   steps.scoped(n.body);
                 },
                 [&](const N::Loop& n) {
                   steps.visit(n.from);
                   steps.visit(n.to);
                   steps.open();
                   steps.loop_variable(n.var);
                   steps.visit(n.body);
                   steps.close();
                 },
                 [&](const N::Return& n) { steps.visit(n.value); },
                 [&](const N::Let& n) {
                   steps.visit(n.init);
                   steps.declare(n.name);
                 },
                 [&](const N::StateDecl& n) {
                   steps.visit(n.init);
                   steps.declare(n.name);
                 },
                 [&](const N::Assign& n) {
                   steps.visit(n.target);
                   steps.visit(n.value);
                 },
                 [&](const N::Block& n) { steps.scoped(n.statements); },
                 [&](const N::Binary& n) {
                   steps.visit(n.left);
                   steps.visit(n.right);
                 },
                 [&](const N::Unary& n) { steps.visit(n.operand); },
                 [&](const N::Call& n) { steps.visit(n.args); },
                 [&](const N::MethodCall& n) {
                   steps.visit(n.object);
                   steps.visit(n.args);
                 },
                 [&](const N::FieldAccess& n) { steps.visit(n.object); },
                 [&](const N::Index& n) {
                   steps.visit(n.object);
                   steps.visit(n.index);
                 },
                 [&](const N::Identifier& n) { rules.identifier(n.name); },
                 [&](const N::Array& n) { steps.visit(n.elements); },
                 [&](const N::TensorLiteral& n) {
                   steps.visit(n.dims);
                   steps.visit(n.elements);
                 },
                 [&](const N::EntityDef& n) { rules.entity(n); },
                 [&](const N::SystemDef& n) { steps.scoped(n.body); },
                 [&](const N::OnHandler& n) { steps.scoped(n.body); },
                 [&](const N::View& n) { steps.scoped(n.children); },
                 // Literals and null hold no names.
                 [](const auto&) {},
             },
             node.value);
}

// The walk both analyses share: `rules` says what identifiers, declarations,
// loop variables and entities mean to the analysis.
template <class Rules>
void walk(const HirNode& root, ScopeTree& tree, Rules& rules) {
  std::vector<Step> work;
  work.push_back({Step::Kind::Visit, &root});
  while (!work.empty()) {
    const Step step = work.back();
    work.pop_back();
    switch (step.kind) {
      case Step::Kind::Visit:
        expand(*step.node, rules, work);
        break;
      case Step::Kind::Open:
        tree.enter_scope(std::nullopt);
        break;
      case Step::Kind::Close:
        tree.exit_scope();
        break;
      case Step::Kind::Declare:
        rules.variable(*step.name);
        break;
      case Step::Kind::Loop:
        rules.loop_variable(*step.name);
        break;
    }
  }
}

// Declares `name` in the innermost scope, handing a failure's text to
// `report`.
template <class Report>
void declare_or_report(ScopeTree& tree, const ShortString& name, Report&& report) {
  auto declared = tree.declare(name);
  if (!declared.ok()) report(std::move(declared).take_error().message);
}

// A tree holding the module scope with the module-level names declared in
// it: the typed items, then the first and then the second items.
template <class Report>
ScopeTree module_tree(const HirModule& module, Report&& report) {
  ScopeTree tree;
  tree.enter_scope(std::nullopt);
  // A wide module's tables are sized once instead of growing step by step.
  const std::size_t count = module.typed_items.size() + module.first_items.size() + module.second_items.size();
  tree.bindings.reserve(count);
  tree.scopes.back().names.reserve(count);
  for (const HirParam& item : module.typed_items) declare_or_report(tree, item.name, report);
  for (const HirComponent& item : module.first_items) declare_or_report(tree, item.name, report);
  for (const HirComponent& item : module.second_items) declare_or_report(tree, item.name, report);
  return tree;
}

// Opens a function's scope and declares its parameters in it.
template <class Report>
void open_function_scope(ScopeTree& tree, const HirFunction& function, Report&& report) {
  tree.enter_scope(std::nullopt);
  for (const HirParam& param : function.params) declare_or_report(tree, param.name, report);
}

// Capture analysis reports nothing.
void ignore(std::string&&) {}

// What name resolution makes of the walk: every declaration goes into the
// innermost scope, and each failing declaration and unbound identifier adds
// its text to the error list.
struct ResolveRules {
  ScopeTree& tree;
  std::vector<std::string>& errors;

  void declare(const ShortString& name) {
    declare_or_report(tree, name, [&](std::string&& error) { errors.push_back(std::move(error)); });
  }
  void identifier(const ShortString& name) {
    if (!tree.is_bound(name)) errors.push_back(fmt::format("unresolved identifier `{}`", name.view()));
  }
  void variable(const ShortString& name) { declare(name); }
  void loop_variable(const ShortString& name) { declare(name); }
  // An entity's field names are bound where the entity stands; the entity's
  // and its components' own names are not.
  void entity(const HirNode::EntityDef& entity) {
    for (const HirComponent& component : entity.components) {
      for (const HirParam& field : component.fields) declare(field.name);
    }
  }
};

}  // namespace

ScopeNames::ScopeNames(std::initializer_list<ShortString> names) {
  reserve(names.size());
  for (const ShortString& name : names) push_back(name);
}

void ScopeNames::reserve(std::size_t count) {
  list_.reserve(count);
  counts_.reserve(count);
}

void ScopeNames::push_back(ShortString name) {
  ++counts_[name];
  list_.push_back(std::move(name));
}

void ScopeNames::forget(const ShortString& name) {
  auto found = counts_.find(name);
  if (--found->second == 0) counts_.erase(found);
}

void ScopeNames::pop_back() {
  forget(list_.back());
  list_.pop_back();
}

ScopeNames::const_iterator ScopeNames::erase(const_iterator position) {
  forget(*position);
  return list_.erase(position);
}

void ScopeNames::replace(std::size_t index, ShortString name) {
  forget(list_[index]);
  ++counts_[name];
  list_[index] = std::move(name);
}

void ScopeNames::clear() {
  list_.clear();
  counts_.clear();
}

std::size_t ScopeTree::enter_scope(std::optional<std::size_t> parent) {
  Scope scope;
  scope.parent = parent;
  scopes.push_back(std::move(scope));
  return scopes.size() - 1;
}

void ScopeTree::exit_scope() {
  if (scopes.empty()) common::fatal("scope stack underflow");
  for (const ShortString& name : scopes.back().names) {
    auto found = bindings.find(name);
    // Every name of an open scope holds a binding in the map; a caller that
    // edited the fields by hand may have broken that, which costs nothing.
    if (found == bindings.end()) continue;
    found->second.pop_back();
    if (found->second.empty()) bindings.erase(found);
  }
  scopes.pop_back();
}

common::Result<BindingId> ScopeTree::declare(ShortString name) {
  if (scopes.empty()) common::fatal("declaration outside any scope");
  Scope& scope = scopes.back();
  if (scope.names.contains(name)) {
    return common::make_error(fmt::format("shadowing not allowed in same scope: `{}`", name.view()));
  }
  const BindingId id = bindings.size();
  bindings[name].push_back(id);
  scope.names.push_back(std::move(name));
  return id;
}

std::optional<BindingId> ScopeTree::resolve(std::string_view name) const {
  auto found = bindings.find(name);
  if (found == bindings.end() || found->second.empty()) return std::nullopt;
  return found->second.back();
}

bool ScopeTree::is_bound(std::string_view name) const { return resolve(name).has_value(); }

void resolve_node(const HirNode& node, ScopeTree& tree, std::vector<std::string>& errors) {
  ResolveRules rules{tree, errors};
  walk(node, tree, rules);
}

std::vector<std::string> resolve(const HirModule& module) {
  std::vector<std::string> errors;
  auto report = [&](std::string&& error) { errors.push_back(std::move(error)); };
  ScopeTree tree = module_tree(module, report);
  ResolveRules rules{tree, errors};
  for (const HirFunction& function : module.functions) {
    open_function_scope(tree, function, report);
    for (const HirNode& node : function.body) walk(node, tree, rules);
    tree.exit_scope();
  }
  return errors;
}

void CaptureVisitor::ListIndex::follow(const std::vector<ShortString>& list) {
  if (list == seen) return;
  seen = list;
  members = NameSet(list.begin(), list.end());
}

void CaptureVisitor::ListIndex::add(const ShortString& name) {
  seen.push_back(name);
  members.insert(name);
}

CaptureVisitor::CaptureVisitor(ScopeTree& tree, std::vector<ShortString>& captured) : tree(tree), captured(captured) {}

void CaptureVisitor::visit_node(const HirNode& node) {
  // The caller may have changed either list since the last call.
  local_index_.follow(locals);
  captured_index_.follow(captured);
  walk_node(node);
}

void CaptureVisitor::walk_node(const HirNode& node) {
  // Declared here, these rules may keep the visitor's indexes in step.
  struct CaptureRules {
    CaptureVisitor& visitor;

    void identifier(const ShortString& name) {
      if (!visitor.tree.is_bound(name) || visitor.local_index_.contains(name)) return;
      if (visitor.captured_index_.contains(name)) return;
      visitor.captured.push_back(name);
      visitor.captured_index_.add(name);
    }
    void variable(const ShortString& name) {
      visitor.locals.push_back(name);
      visitor.local_index_.add(name);
      (void)visitor.tree.declare(name);
    }
    // Neither declared nor a local: a body's use of its loop variable
    // counts as a use of whatever that name is bound to outside.
    void loop_variable(const ShortString&) {}
    void entity(const HirNode::EntityDef&) {
      visitor.tree.enter_scope(std::nullopt);
      visitor.tree.exit_scope();
    }
  };
  CaptureRules rules{*this};
  walk(node, tree, rules);
}

void CaptureAnalysis::analyze(const HirModule& module) {
  ScopeTree tree = module_tree(module, ignore);
  for (const HirFunction& function : module.functions) {
    open_function_scope(tree, function, ignore);
    std::vector<ShortString> captured;
    CaptureVisitor visitor(tree, captured);
    // Both lists are this function's own and start empty, as the indexes do,
    // so the body is walked without comparing them again per node.
    for (const HirNode& node : function.body) visitor.walk_node(node);
    tree.exit_scope();
    functions.insert_or_assign(function.name, CaptureInfo{std::move(captured)});
  }
}

const CaptureInfo* CaptureAnalysis::captures_for(std::string_view function) const {
  auto found = functions.find(function);
  return found == functions.end() ? nullptr : &found->second;
}

}  // namespace hir::scope
