/*
 * Moves a cursor position through one index tree of the page store. Seeks descend from the slot's
 * root page, picking a child per node by binary search over its keys or by its counts, while Next
 * and Prior follow the leaf sibling links. Each descent adds up the counts of the children it
 * passes over, so the logical position of the chosen entry is known without a scan. Take copies
 * the leaf it lands on, so later steps inside that leaf read the copy and pin nothing; any
 * structural surprise ends in Corrupt.
 */
#include "engine/index/index_walker.h"

#include <utility>

namespace kiln {

TIndexWalker::TIndexWalker(TIndexPageStore& store, int slot, KeyCompare compare)
    : store_(store), slot_(slot), compare_(std::move(compare)) {}

void TIndexWalker::Corrupt() { store_.Raise(KILN_INDEXCORRUPT); }

TPinnedPage TIndexWalker::Pin(std::int32_t page) {
  // Valid page numbers run from 1 to one below NextPageNumber; 0 and anything at or past that
  // bound lie outside the file.
  if (page <= 0 || page >= store_.NextPageNumber()) Corrupt();
  return TPinnedPage(store_, page, slot_);
}

TPinnedPage TIndexWalker::PinRoot() {
  TPinnedPage root = Pin(store_.RootPage(slot_));
  // An empty tree is marked by a root page number of 0, which every seek tests before calling
  // here, so an empty root page counts as damage.
  if (!root->IsRoot() || root->EntryCount() == 0) Corrupt();
  return root;
}

TPinnedPage TIndexWalker::PinChild(const TPage& node, int position, std::size_t depth) {
  // Bounds the descent so that a node pointing back up the tree cannot loop forever; the callers
  // pass depth 1 for the root's children.
  if (depth >= static_cast<std::size_t>(kMaxTreeDepth)) Corrupt();
  TPinnedPage child = Pin(node.Pointer(position));
  if (child->IsRoot() || child->EntryCount() == 0) Corrupt();
  return child;
}

// Binary search over entries 1..EntryCount for the highest one whose key is <= key. With keys 10,
// 20, 30 and key 25: middle 2 (20 <= 25) sets found 2 and low 3; middle 3 (30 > 25) sets high 2;
// the result is 2. With key 5 nothing qualifies and the result is 0.
int TIndexWalker::LastAtMost(const TPage& page, KeyView key) const {
  int low = 1, high = page.EntryCount(), found = 0;
  while (low <= high) {
    int middle = low + (high - low) / 2;
    if (compare_(page.Key(middle), key) <= 0) {
      found = middle;
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return found;
}

void TIndexWalker::Take(const TPage& leaf, int entry, std::int64_t logical) {
  leaf_.Assign(leaf);
  entry_ = entry;
  logical_ = logical;
  positioned_ = true;
}

bool TIndexWalker::SeekFirst() {
  positioned_ = false;
  if (store_.RootPage(slot_) == 0) return false;
  TPinnedPage page = PinRoot();
  for (std::size_t depth = 1; page->IsNode(); ++depth) page = PinChild(*page, 1, depth);
  Take(*page, 1, 1);
  return true;
}

bool TIndexWalker::SeekLast() {
  positioned_ = false;
  if (store_.RootPage(slot_) == 0) return false;
  TPinnedPage page = PinRoot();
  std::int64_t before = 0;
  for (std::size_t depth = 1; page->IsNode(); ++depth) {
    int last = page->EntryCount();
    // Adds the keys under every child left of the last one. With node counts 3, 4, 5, before
    // becomes 7; a last leaf of 5 entries then gives logical position 12.
    before += page->SumCountsBefore(last);
    page = PinChild(*page, last, depth);
  }
  Take(*page, page->EntryCount(), before + page->EntryCount());
  return true;
}

bool TIndexWalker::SeekFirstAtLeast(KeyView key) {
  positioned_ = false;
  if (store_.RootPage(slot_) == 0) return false;
  TPinnedPage page = PinRoot();
  std::int64_t before = 0;
  for (std::size_t depth = 1; page->IsNode(); ++depth) {
    // A key below every separator still goes down child 1; the leaf search below then finds entry
    // 0 and moves on to entry 1.
    int position = std::max(1, LastAtMost(*page, key));
    before += page->SumCountsBefore(position);
    page = PinChild(*page, position, depth);
  }
  int entry = LastAtMost(*page, key);
  // LastAtMost gives the last key <= key; unless that key equals key, the answer is the entry
  // after it. With leaf keys 10, 20, 30, key 25 gives entry 2 and then 3, and key 20 stays at 2.
  if (entry == 0 || compare_(page->Key(entry), key) < 0) ++entry;
  if (entry <= page->EntryCount()) {
    Take(*page, entry, before + entry);
    return true;
  }
  // Every key of this leaf is below: the answer is the first key of the next leaf.
  Take(*page, page->EntryCount(), before + page->EntryCount());
  // Next starts from the last entry just taken, so the first key of the next leaf gets logical
  // position before + EntryCount + 1.
  if (Next()) return true;
  positioned_ = false;
  return false;
}

bool TIndexWalker::SeekLastAtMost(KeyView key) {
  positioned_ = false;
  if (store_.RootPage(slot_) == 0) return false;
  TPinnedPage page = PinRoot();
  std::int64_t before = 0;
  for (std::size_t depth = 1; page->IsNode(); ++depth) {
    int position = LastAtMost(*page, key);
    // A key below a node's first separator has no key at most it anywhere in that subtree, so the
    // seek fails early.
    if (position == 0) return false;
    before += page->SumCountsBefore(position);
    page = PinChild(*page, position, depth);
  }
  int entry = LastAtMost(*page, key);
  if (entry == 0) return false;
  Take(*page, entry, before + entry);
  return true;
}

bool TIndexWalker::SeekPosition(std::int64_t n) {
  positioned_ = false;
  if (n < 1 || store_.RootPage(slot_) == 0) return false;
  TPinnedPage page = PinRoot();
  std::int64_t before = 0;
  for (std::size_t depth = 1; page->IsNode(); ++depth) {
    int chosen = 0;
    // Adds each skipped subtree's count to before until the remaining offset n - before fits under
    // child i. With counts 3, 4, 5 and n = 6: child 1 cannot hold 6, so before becomes 3; child 2
    // holds offset 3 of its 4 keys, so chosen is 2.
    for (int i = 1; i <= page->EntryCount(); ++i) {
      std::int64_t under = page->Count(i);
      if (n - before <= under) {
        chosen = i;
        break;
      }
      before += under;
    }
    if (chosen == 0) return false;
    page = PinChild(*page, chosen, depth);
  }
  std::int64_t entry = n - before;
  // Node counts and leaf sizes can disagree; that case returns false rather than raising.
  if (entry < 1 || entry > page->EntryCount()) return false;
  Take(*page, static_cast<int>(entry), n);
  return true;
}

bool TIndexWalker::Next() {
  if (!positioned_) return false;
  if (entry_ < leaf_.EntryCount()) {
    ++entry_;
    ++logical_;
    return true;
  }
  // Keys rise from leaf to leaf: a chain that does not, or runs through more pages
  // than the file has, is damaged (and might loop).
  std::int32_t pages = store_.NextPageNumber();
  for (std::int32_t next = leaf_.NextPage(); next != 0;) {
    TPinnedPage page = Pin(next);
    if (!page->IsLeaf() || --pages < 0) Corrupt();
    // Empty leaves on the chain are skipped rather than taken as the end of the tree.
    if (page->EntryCount() > 0) {
      if (compare_(leaf_.Key(entry_), page->Key(1)) >= 0) Corrupt();
      Take(*page, 1, logical_ + 1);
      return true;
    }
    next = page->NextPage();
  }
  return false;
}

bool TIndexWalker::Prior() {
  if (!positioned_) return false;
  if (entry_ > 1) {
    --entry_;
    --logical_;
    return true;
  }
  std::int32_t pages = store_.NextPageNumber();
  for (std::int32_t prior = leaf_.PrevPage(); prior != 0;) {
    TPinnedPage page = Pin(prior);
    if (!page->IsLeaf() || --pages < 0) Corrupt();
    if (page->EntryCount() > 0) {
      // Mirror of Next: the previous leaf's last key must lie strictly below the current key.
      if (compare_(page->Key(page->EntryCount()), leaf_.Key(entry_)) >= 0) Corrupt();
      Take(*page, page->EntryCount(), logical_ - 1);
      return true;
    }
    prior = page->PrevPage();
  }
  return false;
}

}  // namespace kiln
