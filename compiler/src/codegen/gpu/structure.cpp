#include "codegen/gpu/structure.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <tuple>

namespace codegen::gpu::structure {

namespace {

constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

// The nodes reachable from `root`, in reverse postorder, where `next(node)`
// lists the nodes an edge leads to from node; `count` bounds the nodes.
template <class Next>
std::vector<std::size_t> reverse_postorder(std::size_t root, std::size_t count, Next next) {
  std::vector<bool> seen(count, false);
  std::vector<std::size_t> post;
  // Each node with the nodes still to visit from it, the first one last.
  std::vector<std::pair<std::size_t, std::vector<std::size_t>>> stack;
  auto enter = [&](std::size_t node) {
    seen[node] = true;
    std::vector<std::size_t> following = next(node);
    stack.emplace_back(node, std::vector<std::size_t>(following.rbegin(), following.rend()));
  };
  enter(root);
  while (!stack.empty()) {
    if (stack.back().second.empty()) {
      post.push_back(stack.back().first);
      stack.pop_back();
      continue;
    }
    std::size_t v = stack.back().second.back();
    stack.back().second.pop_back();
    if (!seen[v]) enter(v);
  }
  return {post.rbegin(), post.rend()};
}

// The immediate dominator of every node of `order`, a reverse postorder
// whose first node is the root, by the iterative scheme; `preds(node)`
// lists the nodes with an edge to node (nodes outside `order` are skipped).
// Nodes outside `order` get `none`; the root is its own.
template <class Preds>
std::vector<std::size_t> immediate_dominators(const std::vector<std::size_t>& order, std::size_t count, Preds preds) {
  std::vector<std::size_t> index(count, none);
  for (std::size_t i = 0; i < order.size(); ++i) index[order[i]] = i;
  std::vector<std::size_t> idom(count, none);
  idom[order.front()] = order.front();
  auto intersect = [&](std::size_t a, std::size_t b) {
    while (a != b) {
      while (index[a] > index[b]) a = idom[a];
      while (index[b] > index[a]) b = idom[b];
    }
    return a;
  };
  bool changed = true;
  while (changed) {
    changed = false;
    for (std::size_t i = 1; i < order.size(); ++i) {
      std::size_t x = order[i];
      std::size_t found = none;
      for (std::size_t p : preds(x)) {
        if (index[p] == none || idom[p] == none) continue;
        found = found == none ? p : intersect(p, found);
      }
      if (found != idom[x]) {
        idom[x] = found;
        changed = true;
      }
    }
  }
  return idom;
}

struct Loop {
  std::size_t header = 0;
  std::vector<bool> body;  // by block
  std::size_t size = 0;
  std::size_t head = 0;  // the LoopHead node
  std::size_t cont = 0;  // the Continue node
  std::size_t merge = 0;
};

struct Builder {
  const std::vector<std::vector<std::size_t>>& succ;
  std::size_t n;
  std::vector<std::size_t> rpo;        // reachable blocks in reverse postorder
  std::vector<std::size_t> rpo_index;  // none: unreachable
  std::vector<std::vector<std::size_t>> preds;
  std::vector<std::size_t> idom;
  std::vector<Loop> loops;
  std::vector<std::size_t> loop_of;    // innermost loop by block, none outside loops
  std::vector<std::size_t> header_loop;  // the loop a block heads, none
  Structure s;
  std::set<std::size_t> merges;  // nodes already some construct's merge

  bool reachable(std::size_t b) const { return rpo_index[b] != none; }

  void order_blocks() {
    rpo = reverse_postorder(0, n, [&](std::size_t b) { return succ[b]; });
    rpo_index.assign(n, none);
    for (std::size_t i = 0; i < rpo.size(); ++i) rpo_index[rpo[i]] = i;
    preds.assign(n, {});
    for (std::size_t b : rpo)
      for (std::size_t v : succ[b])
        if (std::find(preds[v].begin(), preds[v].end(), b) == preds[v].end()) preds[v].push_back(b);
    idom = immediate_dominators(rpo, n, [&](std::size_t b) { return preds[b]; });
  }

  bool dominates(std::size_t a, std::size_t b) const {
    while (true) {
      if (a == b) return true;
      if (b == 0) return false;
      b = idom[b];
    }
  }

  std::size_t add(Node node) {
    s.nodes.push_back(node);
    return s.nodes.size() - 1;
  }

  // The node an edge from outside a loop takes into block v.
  std::size_t entry_node(std::size_t v) const { return header_loop[v] == none ? v : loops[header_loop[v]].head; }

  common::Result<void> find_loops() {
    header_loop.assign(n, none);
    loop_of.assign(n, none);
    for (std::size_t u : rpo) {
      for (std::size_t v : succ[u]) {
        if (rpo_index[v] > rpo_index[u]) continue;
        if (!dominates(v, u)) return common::Error{"a loop is entered elsewhere than at its head"};
        if (header_loop[v] == none) {
          header_loop[v] = loops.size();
          loops.push_back(Loop{v, std::vector<bool>(n, false), 0, 0, 0, 0});
          loops.back().body[v] = true;
        }
        // Everything that reaches the back edge without passing the head.
        Loop& loop = loops[header_loop[v]];
        std::vector<std::size_t> work{u};
        while (!work.empty()) {
          std::size_t b = work.back();
          work.pop_back();
          if (loop.body[b]) continue;
          loop.body[b] = true;
          for (std::size_t p : preds[b]) work.push_back(p);
        }
      }
    }
    return {};
  }

  // The innermost loop of every block, once the loops' blocks are final.
  void innermost_loops() {
    for (Loop& loop : loops) loop.size = static_cast<std::size_t>(std::count(loop.body.begin(), loop.body.end(), true));
    // Outer loops first, so that inner ones overwrite them.
    std::vector<std::size_t> by_size(loops.size());
    for (std::size_t l = 0; l < loops.size(); ++l) by_size[l] = l;
    std::sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) { return loops[a].size > loops[b].size; });
    for (std::size_t l : by_size)
      for (std::size_t b = 0; b < n; ++b)
        if (loops[l].body[b]) loop_of[b] = l;
  }

  void default_edges() {
    for (Loop& loop : loops) {
      loop.head = add(Node{Node::LoopHead, loop.header, loop.header, 0, false, 0});
      loop.cont = add(Node{Node::Continue, loop.header, loop.head, 0, false, 0});
      s.nodes[loop.head].cont = loop.cont;
    }
    for (std::size_t u : rpo) {
      for (std::size_t v : succ[u]) {
        std::size_t l = header_loop[v];
        std::size_t target = v;
        if (l != none) target = loops[l].body[u] ? loops[l].cont : loops[l].head;
        s.edges[{u, v}] = target;
      }
    }
    s.entry = entry_node(0);
  }

  // Sends the edges from `sources` that go to node `to` through a new
  // bridge block instead, and returns the bridge.
  std::size_t bridge(const std::vector<std::size_t>& sources, std::size_t to) {
    std::size_t b = add(Node{Node::Bridge, 0, to, 0, false, 0});
    for (std::size_t u : sources)
      for (std::size_t v : succ[u])
        if (s.edges[{u, v}] == to) s.edges[{u, v}] = b;
    return b;
  }

  // Makes `node` the merge of a construct whose blocks are `region`; a node
  // that already ends another construct is reached through a bridge.
  std::size_t claim_merge(std::size_t node, const std::vector<std::size_t>& region) {
    if (merges.contains(node)) node = bridge(region, node);
    merges.insert(node);
    return node;
  }

  // Each loop ends where its head's condition leaves it. The other ways out
  // of its blocks end in returns (the language has no break): the blocks on
  // them belong to the loop, which a return may leave from anywhere. A loop
  // whose head never leaves it ends nowhere.
  common::Result<void> loop_merges() {
    for (std::size_t h : rpo) {
      std::size_t l = header_loop[h];
      if (l == none) continue;
      Loop& loop = loops[l];
      std::set<std::size_t> exits;
      for (std::size_t u : rpo) {
        if (!loop.body[u]) continue;
        for (std::size_t v : succ[u])
          if (!loop.body[v]) exits.insert(v);
      }
      std::optional<std::size_t> exit;
      for (std::size_t v : succ[h])
        if (!loop.body[v]) exit = v;
      if (!exit && exits.size() == 1) exit = *exits.begin();
      // The blocks reached from the loop short of its exit join it.
      std::vector<std::size_t> work(exits.begin(), exits.end());
      while (!work.empty()) {
        std::size_t b = work.back();
        work.pop_back();
        if (loop.body[b] || (exit && b == *exit)) continue;
        if (!dominates(h, b)) return common::Error{"a loop is left for two different blocks"};
        loop.body[b] = true;
        for (std::size_t v : succ[b]) work.push_back(v);
      }
      std::vector<std::size_t> region;
      for (std::size_t u : rpo)
        if (loop.body[u]) region.push_back(u);
      if (!exit) {
        loop.merge = add(Node{Node::Dead, 0, 0, 0, false, 0});
      } else {
        std::size_t target = entry_node(*exit);
        loop.merge = dominates(h, *exit) ? claim_merge(target, region) : bridge(region, target);
        merges.insert(loop.merge);
      }
      s.nodes[loop.head].merge = loop.merge;
      s.nodes[loop.head].has_merge = true;
    }
    return {};
  }

  // Where the two ways of the branch at `header` meet: the nearest block
  // that every way from it passes on its way out of the branch's region
  // (ways that return never leave).
  common::Result<void> selection_merge(std::size_t header) {
    std::size_t t = s.edges[{header, succ[header][0]}];
    std::size_t e = s.edges[{header, succ[header][1]}];
    if (t == e) return {};
    std::size_t l = loop_of[header];
    if (l != none) {
      // A way that ends the loop or its round needs no meeting place.
      const Loop& loop = loops[l];
      if (t == loop.merge || e == loop.merge || t == loop.cont || e == loop.cont) return {};
    }
    // The region: blocks the branch dominates, within its innermost loop
    // and short of that loop's head.
    std::vector<bool> in(n, false);
    std::vector<std::size_t> region;
    for (std::size_t b : rpo) {
      if (!dominates(header, b)) continue;
      if (l != none && (!loops[l].body[b] || (b == loops[l].header && b != header))) continue;
      in[b] = true;
      region.push_back(b);
    }
    auto inside = [&](std::size_t, std::size_t v) {
      return in[v] && v != header && !(l != none && v == loops[l].header);
    };
    // Which blocks can leave the region.
    std::vector<bool> leaves(n, false);
    bool changed = true;
    while (changed) {
      changed = false;
      for (std::size_t u : region) {
        if (leaves[u]) continue;
        for (std::size_t v : succ[u]) {
          if (!inside(u, v) || leaves[v]) {
            leaves[u] = true;
            changed = true;
            break;
          }
        }
      }
    }
    if (!leaves[header]) {
      // Every way returns, yet the two arms may still come together before
      // they do (an if without else followed by the function's return). That
      // block must be the merge: a driver rebuilds the branch as nested
      // structure and cannot join two ways anywhere but at a merge.
      auto reached = [&](std::size_t from) {
        std::vector<bool> seen(n, false);
        std::vector<std::size_t> work{from};
        while (!work.empty()) {
          std::size_t b = work.back();
          work.pop_back();
          if (seen[b]) continue;
          seen[b] = true;
          for (std::size_t v : succ[b])
            if (inside(b, v)) work.push_back(v);
        }
        return seen;
      };
      std::vector<bool> from_then = reached(succ[header][0]);
      std::vector<bool> from_else = reached(succ[header][1]);
      auto meeting = std::find_if(region.begin(), region.end(), [&](std::size_t b) { return from_then[b] && from_else[b]; });
      s.nodes[header].merge = meeting == region.end() ? add(Node{Node::Dead, 0, 0, 0, false, 0})
                                                      : claim_merge(entry_node(*meeting), region);
      s.nodes[header].has_merge = true;
      return {};
    }
    // Post-dominators over the ways out: dominators of the reversed graph,
    // in which `out` stands for every place outside the region.
    const std::size_t out = n;
    auto way = [&](std::size_t u, std::size_t v) { return inside(u, v) ? v : out; };
    auto reverse_succ = [&](std::size_t y) {
      std::vector<std::size_t> result;
      for (std::size_t u : region) {
        if (!leaves[u]) continue;
        for (std::size_t v : succ[u]) {
          if (way(u, v) == y) {
            result.push_back(u);
            break;
          }
        }
      }
      return result;
    };
    auto forward = [&](std::size_t x) {
      std::vector<std::size_t> result;
      for (std::size_t v : succ[x]) result.push_back(way(x, v));
      return result;
    };
    std::vector<std::size_t> ipdom = immediate_dominators(reverse_postorder(out, n + 1, reverse_succ), n + 1, forward);
    std::size_t m = ipdom[header];
    if (m != out) {
      s.nodes[header].merge = claim_merge(entry_node(m), region);
      s.nodes[header].has_merge = true;
      return {};
    }
    // The ways leave the region separately: they meet in a bridge when they
    // all go to one place.
    std::set<std::size_t> targets;
    for (std::size_t u : region)
      for (std::size_t v : succ[u])
        if (leaves[u] && !inside(u, v)) targets.insert(s.edges[{u, v}]);
    if (targets.size() != 1) return common::Error{"a branch's ways leave it for different blocks"};
    std::size_t b = bridge(region, *targets.begin());
    merges.insert(b);
    s.nodes[header].merge = b;
    s.nodes[header].has_merge = true;
    return {};
  }

  // Every node after the nodes that lead to it: blocks by reverse postorder,
  // a loop head just before its first block, bridges and continue blocks
  // right after their last predecessor, unreachable meeting places last.
  void lay_out() {
    using Key = std::tuple<std::size_t, std::size_t, std::size_t>;
    std::vector<Key> keys(s.nodes.size());
    const std::size_t last = std::numeric_limits<std::size_t>::max();
    for (std::size_t i = 0; i < s.nodes.size(); ++i) {
      const Node& node = s.nodes[i];
      switch (node.kind) {
        case Node::Block: keys[i] = {reachable(i) ? rpo_index[i] : last, 1, i}; break;
        case Node::LoopHead: keys[i] = {rpo_index[node.block], 0, i}; break;
        default: keys[i] = {last, 2, i}; break;
      }
    }
    // Bridges may lead to continue blocks, so they are placed first.
    for (Node::Kind kind : {Node::Bridge, Node::Continue}) {
      for (std::size_t i = 0; i < s.nodes.size(); ++i) {
        if (s.nodes[i].kind != kind) continue;
        std::optional<Key> latest;
        for (const auto& [edge, to] : s.edges)
          if (to == i && (!latest || keys[edge.first] > *latest)) latest = keys[edge.first];
        for (std::size_t j = 0; j < s.nodes.size(); ++j)
          if (s.nodes[j].kind == Node::Bridge && s.nodes[j].next == i && (!latest || keys[j] > *latest))
            latest = keys[j];
        if (latest) keys[i] = {std::get<0>(*latest), std::get<1>(*latest) + 1, i};
      }
    }
    for (std::size_t i = 0; i < s.nodes.size(); ++i)
      if (s.nodes[i].kind != Node::Block || reachable(i)) s.order.push_back(i);
    std::sort(s.order.begin(), s.order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  }
};

}  // namespace

common::Result<Structure> structure(const std::vector<std::vector<std::size_t>>& successors) {
  Builder b{successors, successors.size(), {}, {}, {}, {}, {}, {}, {}, {}, {}};
  if (b.n == 0) return Structure{};
  for (std::size_t i = 0; i < b.n; ++i) b.s.nodes.push_back(Node{Node::Block, i, 0, 0, false, 0});
  b.order_blocks();
  if (auto found = b.find_loops(); !found) return std::move(found).take_error();
  b.default_edges();
  if (auto merged = b.loop_merges(); !merged) return std::move(merged).take_error();
  b.innermost_loops();
  for (std::size_t block : b.rpo) {
    if (b.succ[block].size() != 2) continue;
    if (auto merged = b.selection_merge(block); !merged) return std::move(merged).take_error();
  }
  b.lay_out();
  return std::move(b.s);
}

}  // namespace codegen::gpu::structure
