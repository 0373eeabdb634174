#pragma once

// The structured form of a function's control flow, as a GPU needs it: every
// loop has one head block that names where the loop ends and where it
// continues, every two-way branch inside a loop or function names the block
// where its two ways meet again. The SPIR-V writer lays out a function's
// blocks by it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace codegen::gpu::structure {

// A block of the structured form. The first nodes are the function's own
// blocks, by position; the others are made for the structure.
struct Node {
  enum Kind : std::uint8_t {
    Block,     // the function's block `block`
    LoopHead,  // heads the loop of block `next`: names `merge` and `cont`, then goes on to `next`
    Continue,  // where one round of a loop ends: goes back to the loop head `next`
    Bridge,    // a block of its own where two ways meet: goes on to `next`
    Dead,      // a meeting place no way reaches
  };
  Kind kind = Block;
  std::size_t block = 0;
  std::size_t next = 0;
  std::size_t merge = 0;  // LoopHead: where the loop ends; Block: where its branch's ways meet
  bool has_merge = false;
  std::size_t cont = 0;
};

struct Structure {
  std::vector<Node> nodes;
  // The nodes in the order they are written: each after the nodes that
  // lead to it, except the back edges of loops.
  std::vector<std::size_t> order;
  // Where the edge from block u to block v goes, for every edge between
  // reachable blocks.
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> edges;
  // Where the function starts: block 0, or the head of its loop.
  std::size_t entry = 0;
};

// The structured form of the control flow whose block at position b leads
// to the blocks `successors[b]` (a two-way branch lists its true way first);
// block 0 is the entry. Fails when a loop is entered elsewhere than at its
// head or left for two different blocks.
common::Result<Structure> structure(const std::vector<std::vector<std::size_t>>& successors);

}  // namespace codegen::gpu::structure
