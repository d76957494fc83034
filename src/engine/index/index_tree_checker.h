// TIndexTreeChecker: a read-only walk over the B-trees and the free-page list of one
// index file that reports the first fault it finds, with the page it was found on.
//
// Per tree, level by level from the root: page numbers inside the file, no page
// reached twice (also across trees and the free list), the root's type (root node or
// root leaf) and the others' (node or leaf), every leaf on the same level, no empty
// page, keys strictly ascending within a page and from page to page along a level,
// each node entry's key equal to its child's first key and its count equal to the
// keys under the child (indexes that keep counts), sibling links chaining each level
// both ways with 0 at the ends, leaves within their capacity (compressed leaves:
// compressed size within the page and prefix/trailing counts as a recount gives),
// nodes within their capacity, non-root nodes at least half full unless they are
// the only child of their parent, and a root node with at least two children when
// its capacity reaches 4. The free list: pages inside the file, no cycle, 0 entries,
// none of them reachable from a tree. Optionally every page of the file must be in
// a tree or on the free list.
//
// Thread-safety: none; pins pages of the store one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/index/index_tree.h"

namespace kiln {

struct TTreeFault {
  std::int32_t page = 0;  // 0 when the fault is not on a page (e.g. a bad root pointer)
  std::string what;
};

class TIndexTreeChecker {
 public:
  explicit TIndexTreeChecker(TIndexPageStore& store);

  // Checks the tree of `slot` and counts its keys. Pages it owns are remembered for
  // the later checks of this checker.
  std::optional<TTreeFault> CheckTree(int slot, const KeyCompare& compare);
  // Checks the free list against the trees checked so far.
  std::optional<TTreeFault> CheckFreeList();
  // After the trees and the free list: every page of the file is accounted for.
  std::optional<TTreeFault> CheckNoLostPages();

  // Keys found by the last CheckTree.
  std::int64_t KeyCount() const { return key_count_; }
  // Depth of the last tree checked (0 for an empty tree).
  int Depth() const { return depth_; }

 private:
  struct Expected {
    std::int32_t page = 0;
    KeyBytes key;  // the parent's separator (empty for the root)
    std::int64_t count = -1;  // the parent's count (-1: not kept)
    bool only_child = false;
  };
  std::optional<TTreeFault> CheckPage(int slot, const KeyCompare& compare, const Expected& expected,
                                      std::int32_t prev, std::int32_t next, bool is_root,
                                      std::vector<Expected>& children, KeyBytes& last_key, bool& level_is_leaf);
  bool Claim(std::int32_t page);

  TIndexPageStore& store_;
  std::vector<std::uint8_t> owned_;  // index page - 1
  std::int64_t key_count_ = 0;
  int depth_ = 0;
};

}  // namespace kiln
