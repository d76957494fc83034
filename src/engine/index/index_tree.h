// TIndexTree: search and maintenance of the B+-tree of one index slot.
//
// Leaves hold every key with the physical record number of its record; node pages
// hold, per child, the child's lowest key, its page number and (unless the index
// keeps no counts) the number of keys under it. Pages of one level are chained both
// ways. Keys of a tree are distinct (non-unique indexes end their keys in the
// record's RecordID); callers check uniqueness before inserting.
//
// Contract of the changes:
// - InsertKey adds a key; a page that overflows splits in two (the left page keeps
//   the larger half of an odd count; compressed leaves are then corrected by bytes),
//   a split of the root adds a level. Counts are raised once the leaf is reached.
// - RemoveKey takes an existing key out (8965 when it is missing). An empty leaf is
//   unlinked and freed; a node below half its capacity merges with, or borrows from,
//   a sibling under the same parent; a root node left with one child hands the root
//   to that child. Leaves that still hold keys are never merged or rebalanced.
// - A failure in the middle of a change leaves the pages as they are; the table's
//   backup machinery restores a consistent state.
// Errors: 8965 for inconsistent pages (missing key, empty page inside the tree, wrong
// root type, missing sibling, path deeper than 64 levels, compressed split that does
// not fit), 9479 for a root split below the top level.
//
// Thread-safety: none; one tree operation at a time under the table's write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engine/index/index_page_store.h"

namespace kiln {

using KeyView = std::span<const std::uint8_t>;
using KeyBytes = std::vector<std::uint8_t>;

// Three-way key comparison over the full key length of the index: <0, 0, >0.
using KeyCompare = std::function<int(KeyView, KeyView)>;

inline constexpr int kMaxTreeDepth = 64;

class TIndexTree {
 private:
  struct Step {
    TPinnedPage page;
    int position = 0;  // entry taken in this node (1-based)
  };

 public:
  // Where a key goes, found by a descent that changed nothing; the pages on the way
  // down stay pinned while the place is kept.
  class KeyPlace {
   public:
    bool Exists() const { return exists_; }  // an equal key is in the tree

   private:
    friend class TIndexTree;
    std::vector<Step> nodes_;
    TPinnedPage leaf_;  // none when the tree was empty
    int leaf_position_ = 0;
    bool exists_ = false;
  };

  TIndexTree(TIndexPageStore& store, int slot, KeyCompare compare);

  int Slot() const { return slot_; }
  bool KeyExists(KeyView key);
  KeyPlace FindPlace(KeyView key);
  void InsertKey(KeyView key, std::int32_t record_number);
  // InsertKey at the place FindPlace found for `key`, without a second descent; the
  // tree must not have changed since. An empty place descends as InsertKey does.
  void InsertKey(KeyView key, std::int32_t record_number, KeyPlace place);
  void RemoveKey(KeyView key);
  // RemoveKey(old_key) then InsertKey(new_key, record_number).
  void ReplaceKey(KeyView old_key, KeyView new_key, std::int32_t record_number);
  // Frees every page of the tree and sets the slot's root to 0.
  void DropTree();
  // Frees the subtree under `page` (the caller clears whatever points at it).
  void DropTree(std::int32_t page);

  // Logical (1-based) position of the first key >= `key`, 0 when there is none.
  std::int64_t PositionOfFirstAtLeast(KeyView key);
  // Logical position of the last key <= `key`, 0 when there is none.
  std::int64_t PositionOfLastAtMost(KeyView key);
  // Number of keys k with start <= k <= end; exact also for indexes without counts.
  std::int64_t CountKeysInRange(KeyView start, KeyView end);
  // Calls `mark` with the record number of every key in start..end, in key order.
  // Marks nothing when start > end. The caller clears its bitmap first.
  void MarkRange(KeyView start, KeyView end, const std::function<void(std::int32_t)>& mark);
  // Total number of keys in the tree.
  std::int64_t KeyCount();

 private:
  // Releases the pins of the descent path when a change ends, also by an error.
  struct PathReset {
    explicit PathReset(std::vector<Step>& path) : path_(path) { path_.clear(); }
    ~PathReset() { path_.clear(); }
    std::vector<Step>& path_;
  };

  TPinnedPage Pin(std::int32_t page);
  TPinnedPage PinRoot();
  TPinnedPage PinChild(const TPage& node, int position);
  void CheckDepth(std::size_t depth);
  [[noreturn]] void Corrupt();

  // Last entry <= key, 0 when the key is below every entry.
  int SearchPage(const TPage& page, KeyView key) const;
  // First entry >= key, EntryCount()+1 when every entry is below.
  int SearchFirstAtLeast(const TPage& page, KeyView key) const;

  void Modified(TPage& page) { store_.PageModified(page); }
  // `page` sits at `depth` (0 = root) below the nodes of path_; its first key went
  // up to the parents while it is the first entry of theirs.
  void PropagateFirstKey(std::size_t depth, const TPage& page);
  // Adds the key at `position` of `leaf`, below the nodes of path_, and raises their counts.
  void InsertIntoLeaf(KeyView key, std::int32_t record_number, TPage& leaf, int position);
  void InsertIntoEmptyTree(KeyView key, std::int32_t record_number);
  void Split(std::size_t depth, TPage& page);
  void CorrectCompressedSplit(TPage& left, TPage& right);
  void Underflow(std::size_t depth, TPage& page, int position);
  void UnderflowNode(std::size_t depth, TPage& page);
  void RemoveEmptyPage(std::size_t depth, TPage& page);
  void CollapseRoot(TPage& root);
  void MergeIntoLeft(std::size_t depth, TPage& page, TPage& left);
  void MergeIntoRight(std::size_t depth, TPage& page, TPage& right);
  // Moves entries across the boundary until `left` holds `left_target` of both.
  void Redistribute(TPage& left, TPage& right, int left_target);
  // Takes `page` out of its level's chain and clears its links.
  void Unlink(TPage& page);
  // The leaf holding the first key >= key and that key's position (EntryCount()+1
  // when every key of the leaf is below), with the keys left of the leaf.
  TPinnedPage DescendToFirstAtLeast(KeyView key, int& position, std::int64_t& keys_before);
  std::int64_t CountByWalking(KeyView start, KeyView end);

  TIndexPageStore& store_;
  int slot_;
  KeyCompare compare_;
  // Descent path of the running change: path_[d] is the node at depth d.
  std::vector<Step> path_;
};

// Keys under a page: sum of the entry counts (node) or the entry count (leaf).
std::int64_t KeysUnder(const TPage& page);
bool IsLeafPage(const TPage& page);
bool IsNodePage(const TPage& page);

}  // namespace kiln
