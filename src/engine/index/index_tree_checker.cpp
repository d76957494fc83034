/*
 * Verifies an index file page by page. CheckTree walks one slot's tree level by level, checking
 * page types, sibling chains, key order, separators, counts, fill and compression, and it tallies
 * leaf keys and levels. Each page reached is claimed in a flag vector shared by all the checks, so
 * a page reached twice is reported, whether within one tree, across trees or on the free list.
 * Running CheckTree for the slots and CheckFreeList before CheckNoLostPages lets the last check
 * report any page that none of them reached. Each check returns the first fault found, with its
 * page number, or nothing.
 */
#include "engine/index/index_tree_checker.h"

#include <utility>

#include "engine/index/index_descriptor.h"
#include "engine/index/page.h"

namespace kiln {
namespace {

std::optional<TTreeFault> Fault(std::int32_t page, std::string what) { return TTreeFault{page, std::move(what)}; }

// Recomputes compression on a copy of the page and requires the same compressed size, and the same
// per-entry prefix and trailing lengths, as those stored.
bool SameCompressionCounts(const TPage& page) {
  TPage recount(page.PageSize());
  recount.Assign(page);
  recount.RecomputeCompression();
  if (recount.CompressedSize() != page.CompressedSize()) return false;
  for (int i = 1; i <= page.EntryCount(); ++i) {
    if (recount.PrefixLength(i) != page.PrefixLength(i) || recount.TrailingLength(i) != page.TrailingLength(i))
      return false;
  }
  return true;
}

}  // namespace

TIndexTreeChecker::TIndexTreeChecker(TIndexPageStore& store) : store_(store) {}

// Sets the page's flag in owned_, which has one flag per page number 1..NextPageNumber()-1 and is
// never reset between checks. Returns false for a page outside the file or one already claimed,
// which catches shared pages and cycles.
bool TIndexTreeChecker::Claim(std::int32_t page) {
  if (page < 1 || page >= store_.NextPageNumber()) return false;
  std::size_t index = static_cast<std::size_t>(page - 1);
  if (owned_.size() <= index) owned_.resize(static_cast<std::size_t>(store_.NextPageNumber() - 1), 0);
  if (owned_[index] != 0) return false;
  owned_[index] = 1;
  return true;
}

std::optional<TTreeFault> TIndexTreeChecker::CheckTree(int slot, const KeyCompare& compare) {
  key_count_ = 0;
  depth_ = 0;
  const std::int32_t root = store_.RootPage(slot);
  if (root == 0) return std::nullopt;
  if (root < 1 || root >= store_.NextPageNumber()) return Fault(0, "root page outside the file");
  // Each level is the ordered list of children that the level above expected. The root carries no
  // separator and a count of -1, so neither is checked for it.
  std::vector<Expected> level{Expected{root, {}, -1, false}};
  while (!level.empty()) {
    if (++depth_ > kMaxTreeDepth) return Fault(level.front().page, "tree deeper than 64 levels");
    std::vector<Expected> children;
    KeyBytes last_key;
    bool level_is_leaf = false;
    for (std::size_t i = 0; i < level.size(); ++i) {
      // The pages of a level must be chained exactly to their neighbours in this list, with 0 at
      // both ends.
      std::int32_t prev = i > 0 ? level[i - 1].page : 0;
      std::int32_t next = i + 1 < level.size() ? level[i + 1].page : 0;
      if (auto fault = CheckPage(slot, compare, level[i], prev, next, depth_ == 1, children, last_key, level_is_leaf))
        return fault;
    }
    level = std::move(children);
  }
  return std::nullopt;
}

std::optional<TTreeFault> TIndexTreeChecker::CheckPage(int slot, const KeyCompare& compare, const Expected& expected,
                                                       std::int32_t prev, std::int32_t next, bool is_root,
                                                       std::vector<Expected>& children, KeyBytes& last_key,
                                                       bool& level_is_leaf) {
  const std::int32_t number = expected.page;
  if (!Claim(number)) return Fault(number, "page outside the file or reached twice");
  TPinnedPage pinned(store_, number, slot);
  const TPage& page = *pinned;
  const PageType type = page.Type();
  const bool leaf = page.IsLeaf();
  if (is_root ? !page.IsRoot() : (type != PageType::Node && type != PageType::Leaf))
    return Fault(number, "wrong page type");
  // Children and last_key are both empty only at a level's first page, so that page fixes whether
  // the level holds leaves.
  if (children.empty() && last_key.empty()) {
    level_is_leaf = leaf;
  } else if (leaf != level_is_leaf) {
    return Fault(number, "leaves on different levels");
  }
  const int n = page.EntryCount();
  if (n == 0) return Fault(number, "empty page inside the tree");
  if (page.PrevPage() != prev || page.NextPage() != next) return Fault(number, "broken sibling link");
  // Last_key carries the previous page's last key, so keys must rise across the whole level.
  if (!last_key.empty() && compare(last_key, page.Key(1)) >= 0) return Fault(number, "keys out of order across pages");
  for (int i = 2; i <= n; ++i) {
    if (compare(page.Key(i - 1), page.Key(i)) >= 0) return Fault(number, "keys out of order within the page");
  }
  if (!expected.key.empty() && compare(expected.key, page.Key(1)) != 0)
    return Fault(number, "separator differs from the child's first key");
  const bool counts_kept = !store_.Descriptor(slot).no_counts;
  // Counts are checked only when the index keeps them and the parent supplied one.
  if (counts_kept && expected.count >= 0 && expected.count != KeysUnder(page))
    return Fault(number, "count differs from the keys under the child");
  if (page.Overflows()) return Fault(number, "page overflows");
  if (page.IsCompressedLeaf() && !SameCompressionCounts(page)) return Fault(number, "compression counts differ");
  if (!leaf) {
    const int capacity = page.Capacity();
    // A root node with a single child is accepted only for capacities below 4.
    if (is_root && capacity >= 4 && n < 2) return Fault(number, "root node with a single child");
    // The only_child flag exempts a node whose parent holds a single entry, a case UnderflowNode
    // leaves in place.
    if (!is_root && n < capacity / 2 && !expected.only_child) return Fault(number, "node less than half full");
    for (int i = 1; i <= n; ++i) {
      KeyView key = page.Key(i);
      // Each entry becomes an expected child carrying its separator, its count, and whether it is
      // its parent's only child.
      children.push_back(Expected{page.Pointer(i), KeyBytes(key.begin(), key.end()),
                                  counts_kept ? std::int64_t{page.Count(i)} : -1, n == 1});
    }
  } else {
    key_count_ += n;
  }
  KeyView key = page.Key(n);
  last_key.assign(key.begin(), key.end());
  return std::nullopt;
}

std::optional<TTreeFault> TIndexTreeChecker::CheckFreeList() {
  // Free pages are chained through NextPage. Claiming each one catches cycles and pages that a
  // tree also uses.
  std::int32_t page = store_.FreeListHead();
  while (page != 0) {
    if (!Claim(page)) return Fault(page, "free page outside the file, in a tree or in a cycle");
    TPinnedPage pinned(store_, page, kNoIndexSlot);
    if (pinned->EntryCount() != 0) return Fault(page, "free page with entries");
    page = pinned->NextPage();
  }
  return std::nullopt;
}

std::optional<TTreeFault> TIndexTreeChecker::CheckNoLostPages() {
  // Grows owned_ to cover every page of the file. Any page still unclaimed after the trees and the
  // free list were checked is lost.
  owned_.resize(static_cast<std::size_t>(store_.NextPageNumber() - 1), 0);
  for (std::size_t i = 0; i < owned_.size(); ++i) {
    if (owned_[i] == 0) return Fault(static_cast<std::int32_t>(i + 1), "page neither in a tree nor free");
  }
  return std::nullopt;
}

}  // namespace kiln
