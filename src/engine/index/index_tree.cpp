/*
 * Implements the B+-tree operations on one index slot. Descents find, insert, remove, count and
 * mark keys. Splits, merges and redistribution keep the separators, the per-child key counts and
 * each level's two-way sibling chain consistent. Changing operations record the nodes of their
 * descent in path_ as pinned Steps. The repair steps (PropagateFirstKey, Split, Underflow and its
 * helpers) then walk back up that path by depth, so path_ must hold the current descent while they
 * run; PathReset clears it when the change ends. Any inconsistency met on the way is raised
 * through Corrupt, which does not return.
 */
#include "engine/index/index_tree.h"

#include <algorithm>
#include <utility>

#include "engine/index/index_descriptor.h"
#include "engine/index/page.h"

namespace kiln {
namespace {

PageType KindOf(const TPage& page) { return page.Type(); }
void SetKind(TPage& page, PageType kind) { page.SetPageType(kind); }

// Returns an owned copy. Callers use it wherever a key is inserted into, or set on, a page while
// the page it came from is being changed.
KeyBytes CopyKey(const TPage& page, int i) {
  KeyView key = page.Key(i);
  return KeyBytes(key.begin(), key.end());
}

// Inserts a copy of src's entry `from` into dst after `after`; returns its position.
int CopyEntry(const TPage& src, int from, TPage& dst, int after) {
  KeyBytes key = CopyKey(src, from);
  int pos = after;
  // The pointer, count and compression of the new entry are set at pos once InsertEntry has placed
  // the key there.
  dst.InsertEntry(key, pos);
  dst.SetPointer(pos, src.Pointer(from));
  dst.SetCount(pos, src.Count(from));
  dst.UpdateCompression(pos, true);
  return pos;
}

// The compression bookkeeping is updated before the entry is deleted, while the entry can still be
// read.
void DeleteEntryAt(TPage& page, int position) {
  page.UpdateCompression(position, false);
  page.DeleteEntry(position);
}

// The last entry of left becomes the first of right. For example, left [a,b,c] and right [d]
// become [a,b] and [c,d]. Callers use it to shift entries across a sibling boundary one at a time.
void MoveLastToFront(TPage& left, TPage& right) {
  int last = left.EntryCount();
  CopyEntry(left, last, right, 0);
  DeleteEntryAt(left, last);
}

// The mirror of MoveLastToFront: right's first entry is appended to left, e.g. [a] and [b,c]
// become [a,b] and [c].
void MoveFirstToEnd(TPage& right, TPage& left) {
  CopyEntry(right, 1, left, left.EntryCount());
  DeleteEntryAt(right, 1);
}

// Moves entries from..EntryCount() of `src` to the end of `dst`, in order.
void MoveTail(TPage& src, int from, TPage& dst) {
  // Entries are appended one by one, then src is cut to from-1 entries and its compressed size
  // recomputed. With from = 1, src ends empty, which is what MergeIntoLeft relies on.
  int n = src.EntryCount();
  for (int i = from; i <= n; ++i) CopyEntry(src, i, dst, dst.EntryCount());
  src.SetEntryCount(from - 1);
  src.RecomputeCompressedSize();
}

std::int32_t CountValue(std::int64_t keys) {
  // Counts beyond the 32-bit field are held at its top rather than wrapped.
  return static_cast<std::int32_t>(std::min<std::int64_t>(keys, INT32_MAX));
}

}  // namespace

bool IsLeafPage(const TPage& page) { return KindOf(page) == PageType::Leaf || KindOf(page) == PageType::RootLeaf; }
bool IsNodePage(const TPage& page) { return KindOf(page) == PageType::Node || KindOf(page) == PageType::RootNode; }

// A leaf counts its own entries, while a node sums the counts stored in its entries, so a node's
// result is only as exact as those stored counts.
std::int64_t KeysUnder(const TPage& page) {
  if (IsLeafPage(page)) return page.EntryCount();
  std::int64_t sum = 0;
  for (int i = 1; i <= page.EntryCount(); ++i) sum += page.Count(i);
  return sum;
}

TIndexTree::TIndexTree(TIndexPageStore& store, int slot, KeyCompare compare)
    : store_(store), slot_(slot), compare_(std::move(compare)) {
  path_.reserve(kMaxTreeDepth);
}

void TIndexTree::Corrupt() { store_.Raise(KILN_INDEXCORRUPT); }

void TIndexTree::CheckDepth(std::size_t depth) {
  if (depth >= kMaxTreeDepth) Corrupt();
}

TPinnedPage TIndexTree::Pin(std::int32_t page) {
  // Valid page numbers run from 1 to NextPageNumber()-1; any other pointer is treated as damage.
  if (page < 1 || page >= store_.NextPageNumber()) Corrupt();
  return TPinnedPage(store_, page, slot_);
}

TPinnedPage TIndexTree::PinRoot() {
  std::int32_t root = store_.RootPage(slot_);
  if (root == 0) Corrupt();
  TPinnedPage page = Pin(root);
  PageType kind = KindOf(*page);
  // Only a root-typed page with at least one entry may be the root.
  if ((kind != PageType::RootNode && kind != PageType::RootLeaf) || page->EntryCount() == 0) Corrupt();
  return page;
}

TPinnedPage TIndexTree::PinChild(const TPage& node, int position) {
  TPinnedPage child = Pin(node.Pointer(position));
  PageType kind = KindOf(*child);
  // A child must be a non-root node or leaf that holds at least one entry.
  if ((kind != PageType::Node && kind != PageType::Leaf) || child->EntryCount() == 0) Corrupt();
  return child;
}

// This is a binary search for the last entry <= key. With keys [10,20,30] and key 25, mid=2 gives
// 20<25, so below=2 and lo=3; mid=3 gives 30>25, so hi=2 and 2 is returned. Key 5 yields 0 and key
// 40 yields 3.
int TIndexTree::SearchPage(const TPage& page, KeyView key) const {
  int lo = 1;
  int hi = page.EntryCount();
  int below = 0;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int c = compare_(page.Key(mid), key);
    if (c == 0) return mid;
    if (c < 0) {
      below = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return below;
}

// With keys [10,20,30], key 20 gives 2, key 25 gives SearchPage's 2 plus 1 = 3, and key 40 gives
// 4, which is EntryCount()+1.
int TIndexTree::SearchFirstAtLeast(const TPage& page, KeyView key) const {
  int at = SearchPage(page, key);
  if (at > 0 && compare_(page.Key(at), key) == 0) return at;
  return at + 1;
}

bool TIndexTree::KeyExists(KeyView key) {
  if (store_.RootPage(slot_) == 0) return false;
  TPinnedPage page = PinRoot();
  for (std::size_t depth = 0; IsNodePage(*page); ++depth) {
    CheckDepth(depth + 1);
    int pos = SearchPage(*page, key);
    // Each node entry holds its child's lowest key, so a key below a node's first entry is below
    // every key under that node.
    if (pos == 0) return false;
    page = PinChild(*page, pos);
  }
  int pos = SearchPage(*page, key);
  return pos > 0 && compare_(page->Key(pos), key) == 0;
}

void TIndexTree::PropagateFirstKey(std::size_t depth, const TPage& page) {
  KeyBytes first = CopyKey(page, 1);
  // Walks upward from the direct parent, setting each separator to the new first key. It stops at
  // a parent whose entry is not its first, because that parent's own lowest key is unchanged.
  for (std::size_t d = depth; d-- > 0;) {
    Step& parent = path_[d];
    parent.page->SetKey(parent.position, first);
    Modified(*parent.page);
    if (parent.position != 1) break;
  }
}

TIndexTree::KeyPlace TIndexTree::FindPlace(KeyView key) {
  KeyPlace place;
  if (store_.RootPage(slot_) == 0) return place;
  TPinnedPage page = PinRoot();
  while (IsNodePage(*page)) {
    CheckDepth(place.nodes_.size() + 1);
    // A key below every entry still descends into the first child. The leaf search then yields 0,
    // so the key goes in front as the new lowest key.
    int pos = std::max(1, SearchPage(*page, key));
    TPinnedPage child = PinChild(*page, pos);
    place.nodes_.push_back(Step{std::move(page), pos});
    page = std::move(child);
  }
  place.leaf_position_ = SearchPage(*page, key);
  place.exists_ = place.leaf_position_ > 0 && compare_(page->Key(place.leaf_position_), key) == 0;
  place.leaf_ = std::move(page);
  return place;
}

void TIndexTree::InsertKey(KeyView key, std::int32_t record_number) { InsertKey(key, record_number, KeyPlace{}); }

void TIndexTree::InsertKey(KeyView key, std::int32_t record_number, KeyPlace place) {
  // An empty place means FindPlace was not called beforehand, so the descent happens here.
  if (!place.leaf_) place = FindPlace(key);
  // The guard is constructed after FindPlace, so it clears path_ now and again when the insert
  // ends, also when it ends by an error.
  PathReset reset(path_);
  // Still no leaf after the descent means the tree is empty.
  if (!place.leaf_) return InsertIntoEmptyTree(key, record_number);
  path_ = std::move(place.nodes_);
  InsertIntoLeaf(key, record_number, *place.leaf_, place.leaf_position_);
}

void TIndexTree::InsertIntoEmptyTree(KeyView key, std::int32_t record_number) {
  TPinnedPage page(store_, store_.AllocatePage(slot_));
  SetKind(*page, PageType::RootLeaf);
  int pos = 0;
  page->InsertEntry(key, pos);
  page->SetPointer(pos, record_number);
  page->UpdateCompression(pos, true);
  Modified(*page);
  store_.SetRootPage(slot_, page->Number());
}

void TIndexTree::InsertIntoLeaf(KeyView key, std::int32_t record_number, TPage& leaf, int position) {
  // Every node on the path gains one key under its taken entry. A later split recomputes the
  // counts of both halves from the pages themselves.
  for (Step& step : path_) {
    step.page->IncCount(step.position);
    Modified(*step.page);
  }
  leaf.InsertEntry(key, position);
  leaf.SetPointer(position, record_number);
  leaf.UpdateCompression(position, true);
  Modified(leaf);
  std::size_t depth = path_.size();
  // A key inserted at position 1 is the leaf's new lowest key, so the separators above it change.
  if (position == 1 && depth > 0) PropagateFirstKey(depth, leaf);
  if (leaf.Overflows()) Split(depth, leaf);
}

void TIndexTree::Split(std::size_t depth, TPage& page) {
  // Root-ness must match the depth: only the page at depth 0 may carry a root type. A mismatch
  // raises KILN_TABLEFULL before any page is touched.
  bool was_root = KindOf(page) == PageType::RootNode || KindOf(page) == PageType::RootLeaf;
  if (was_root != (depth == 0)) store_.Raise(KILN_TABLEFULL);
  bool leaf = IsLeafPage(page);
  TPinnedPage right(store_, store_.AllocatePage(slot_));
  PageType kind = leaf ? PageType::Leaf : PageType::Node;
  // Both halves get non-root types; when the root splits, a new root is created above them.
  SetKind(page, kind);
  SetKind(*right, kind);
  int n = page.EntryCount();
  // The left page keeps the larger half. For n=5, from = 5-2+1 = 4, so entries 4 and 5 move and
  // left keeps 3. For n=4, from = 3, so each half holds 2.
  MoveTail(page, n - n / 2 + 1, *right);

  // The new page is linked between page and page's old successor in the level's chain.
  std::int32_t after = page.NextPage();
  right->SetNextPage(after);
  if (after != 0) {
    TPinnedPage next = Pin(after);
    next->SetPrevPage(right->Number());
    Modified(*next);
  }
  page.SetNextPage(right->Number());
  right->SetPrevPage(page.Number());
  // The correction runs before any separator is copied, because it may change which key is right's
  // first.
  if (page.IsCompressedLeaf()) CorrectCompressedSplit(page, *right);
  Modified(page);
  Modified(*right);

  if (was_root) {
    TPinnedPage root(store_, store_.AllocatePage(slot_));
    SetKind(*root, PageType::RootNode);
    // The new root gets one entry per half, keyed by that half's first key and holding its key
    // count.
    for (TPage* child : {&page, &right.get()}) {
      int pos = root->EntryCount();
      root->InsertEntry(CopyKey(*child, 1), pos);
      root->SetPointer(pos, child->Number());
      root->SetCount(pos, CountValue(KeysUnder(*child)));
    }
    Modified(*root);
    store_.SetRootPage(slot_, root->Number());
    return;
  }
  Step& parent = path_[depth - 1];
  TPage& node = *parent.page;
  // The parent's entry for page already counts the inserted key. The counts of both halves are
  // recomputed from the pages rather than adjusted.
  node.SetCount(parent.position, CountValue(KeysUnder(page)));
  int pos = parent.position;
  // Right's entry goes directly after page's entry in the parent.
  node.InsertEntry(CopyKey(*right, 1), pos);
  node.SetPointer(pos, right->Number());
  node.SetCount(pos, CountValue(KeysUnder(*right)));
  Modified(node);
  right.Release();
  // A split of the parent recurses upward and may reach the root, which then adds a level.
  if (node.Overflows()) Split(depth - 1, node);
}

// Halves split by entry count may still exceed the data size once compressed. Entries shift one at
// a time from the overfull side toward the other until it fits or only one entry is left. A page
// that still does not fit is reported as corrupt.
void TIndexTree::CorrectCompressedSplit(TPage& left, TPage& right) {
  const std::int32_t limit = left.DataSize();
  if (left.CompressedSize() > limit) {
    while (left.CompressedSize() > limit && left.EntryCount() > 1) MoveLastToFront(left, right);
  } else {
    while (right.CompressedSize() > limit && right.EntryCount() > 1) MoveFirstToEnd(right, left);
  }
  if (left.CompressedSize() > limit || right.CompressedSize() > limit) Corrupt();
}

void TIndexTree::RemoveKey(KeyView key) {
  // Removing from an empty tree means the key cannot be there.
  if (store_.RootPage(slot_) == 0) Corrupt();
  PathReset reset(path_);
  TPinnedPage page = PinRoot();
  while (IsNodePage(*page)) {
    CheckDepth(path_.size() + 1);
    // As in FindPlace, a key below every entry follows the first child.
    int pos = std::max(1, SearchPage(*page, key));
    TPinnedPage child = PinChild(*page, pos);
    path_.push_back(Step{std::move(page), pos});
    page = std::move(child);
  }
  int pos = SearchPage(*page, key);
  if (pos == 0 || compare_(page->Key(pos), key) != 0) Corrupt();
  // The key is there: only now do the counts on the path change, so that a missing
  // key leaves every page as it was.
  for (Step& step : path_) {
    step.page->DecCount(step.position);
    Modified(*step.page);
  }
  Underflow(path_.size(), *page, pos);
}

void TIndexTree::ReplaceKey(KeyView old_key, KeyView new_key, std::int32_t record_number) {
  RemoveKey(old_key);
  InsertKey(new_key, record_number);
}

// Removes the entry at position. This handles both a leaf's key and, recursively, a parent's entry
// for a child that was freed.
void TIndexTree::Underflow(std::size_t depth, TPage& page, int position) {
  DeleteEntryAt(page, position);
  Modified(page);
  // When the first entry went and others remain, the new first key replaces the separators above.
  if (page.EntryCount() > 0 && position == 1 && depth > 0) PropagateFirstKey(depth, page);
  if (IsNodePage(page)) {
    UnderflowNode(depth, page);
  } else if (page.EntryCount() == 0) {
    RemoveEmptyPage(depth, page);
  }
}

void TIndexTree::RemoveEmptyPage(std::size_t depth, TPage& page) {
  Unlink(page);
  store_.FreePage(page);
  // The root itself ran empty, which leaves the tree empty.
  if (depth == 0) {
    store_.SetRootPage(slot_, 0);
    return;
  }
  Step& parent = path_[depth - 1];
  // The parent loses the entry that pointed here, and that removal may cascade upward.
  Underflow(depth - 1, *parent.page, parent.position);
}

void TIndexTree::UnderflowNode(std::size_t depth, TPage& page) {
  const int capacity = page.Capacity();
  const int n = page.EntryCount();
  // A node keeps at least capacity/2 entries. For example, with capacity 10 a node holding 5 is
  // left alone and one holding 4 is handled.
  if (n > 0 && n >= capacity / 2) return;
  // The root may stay below half full. Only a root with one child collapses, and an empty root is
  // removed.
  if (depth == 0) {
    if (n == 1) CollapseRoot(page);
    if (n == 0) RemoveEmptyPage(depth, page);
    return;
  }
  Step& parent = path_[depth - 1];
  const int p = parent.position;
  const int c = parent.page->EntryCount();
  // A node that is not its parent's first child works with its left sibling; the first child uses
  // its right sibling.
  if (p != 1) {
    TPinnedPage left = PinChild(*parent.page, p - 1);
    if (page.PrevPage() != left->Number() || KindOf(*left) != PageType::Node) Corrupt();
    // The pages merge when both fit in one page with room to spare; otherwise their entries are
    // evened out.
    if (n + left->EntryCount() < capacity) {
      MergeIntoLeft(depth, page, *left);
    } else {
      int total = n + left->EntryCount();
      // Page keeps the larger half. For n=3 and left=9, total=12, so left's target is 12-6 = 6 and
      // page also ends with 6.
      Redistribute(*left, page, total - total / 2);
      // Page's first key now comes from left, so its separator changes. Since p is not 1, nothing
      // higher up holds that key.
      parent.page->SetKey(p, CopyKey(page, 1));
      parent.page->SetCount(p, CountValue(KeysUnder(page)));
      parent.page->SetCount(p - 1, CountValue(KeysUnder(*left)));
      Modified(*parent.page);
    }
  } else if (c > 1) {
    TPinnedPage right = PinChild(*parent.page, p + 1);
    if (page.NextPage() != right->Number() || KindOf(*right) != PageType::Node) Corrupt();
    if (n + right->EntryCount() < capacity) {
      MergeIntoRight(depth, page, *right);
    } else {
      // Page is the first child here, so left gets the smaller half. For n=3 and right=8, the
      // target is 11/2 = 5 for page, leaving 6 in right.
      Redistribute(page, *right, (n + right->EntryCount()) / 2);
      parent.page->SetKey(p + 1, CopyKey(*right, 1));
      parent.page->SetCount(p, CountValue(KeysUnder(page)));
      parent.page->SetCount(p + 1, CountValue(KeysUnder(*right)));
      Modified(*parent.page);
      // A page that had run empty starts with a borrowed key now.
      if (n == 0) PropagateFirstKey(depth, page);
    }
  } else if (n == 0) {
    // The only child of its parent (possible only with tiny node capacities): an
    // empty node cannot stay in the tree, so it goes like an empty leaf.
    RemoveEmptyPage(depth, page);
  }
}

void TIndexTree::CollapseRoot(TPage& root) {
  // The single child takes over the root role and loses its sibling links, and the old root page
  // is freed.
  TPinnedPage child = PinChild(root, 1);
  SetKind(*child, IsLeafPage(*child) ? PageType::RootLeaf : PageType::RootNode);
  child->SetPrevPage(0);
  child->SetNextPage(0);
  Modified(*child);
  store_.SetRootPage(slot_, child->Number());
  store_.FreePage(root);
}

void TIndexTree::MergeIntoLeft(std::size_t depth, TPage& page, TPage& left) {
  // All of page's entries go to the end of left, and Underflow then removes the parent's entry for
  // page.
  MoveTail(page, 1, left);
  Unlink(page);
  store_.FreePage(page);
  Modified(left);
  Step& parent = path_[depth - 1];
  parent.page->SetCount(parent.position - 1, CountValue(KeysUnder(left)));
  Underflow(depth - 1, *parent.page, parent.position);
}

// Page's last entries move first, so right ends with page's entries in order ahead of its own.
void TIndexTree::MergeIntoRight(std::size_t depth, TPage& page, TPage& right) {
  while (page.EntryCount() > 0) MoveLastToFront(page, right);
  Unlink(page);
  store_.FreePage(page);
  Modified(right);
  Step& parent = path_[depth - 1];
  // Right's first key is now page's old first key, so its separator is updated. Removing entry p,
  // the parent's first entry, then carries that key further up through PropagateFirstKey.
  parent.page->SetKey(parent.position + 1, CopyKey(right, 1));
  parent.page->SetCount(parent.position + 1, CountValue(KeysUnder(right)));
  Underflow(depth - 1, *parent.page, parent.position);
}

// Exactly one of the two loops runs, moving one entry per step across the boundary. For example,
// left 8 and target 6 moves left's last two entries to the front of right.
void TIndexTree::Redistribute(TPage& left, TPage& right, int left_target) {
  while (left.EntryCount() > left_target) MoveLastToFront(left, right);
  while (left.EntryCount() < left_target) MoveFirstToEnd(right, left);
  Modified(left);
  Modified(right);
}

void TIndexTree::Unlink(TPage& page) {
  std::int32_t prev = page.PrevPage();
  std::int32_t next = page.NextPage();
  if (prev != 0) {
    TPinnedPage before = Pin(prev);
    before->SetNextPage(next);
    Modified(*before);
  }
  if (next != 0) {
    TPinnedPage after = Pin(next);
    after->SetPrevPage(prev);
    Modified(*after);
  }
  // The links are cleared so the page keeps no pointers into a chain.
  page.SetPrevPage(0);
  page.SetNextPage(0);
  Modified(page);
}

void TIndexTree::DropTree() {
  std::int32_t root = store_.RootPage(slot_);
  if (root == 0) return;
  DropTree(root);
  store_.SetRootPage(slot_, 0);
}

void TIndexTree::DropTree(std::int32_t page_number) {
  // Depth-first with an explicit stack, so that a damaged tree cannot recurse deeply.
  struct Pending {
    std::int32_t page;
    int depth;
    bool children_done;
  };
  std::vector<Pending> stack{{page_number, 1, false}};
  while (!stack.empty()) {
    Pending top = stack.back();
    stack.pop_back();
    // Depth counts levels from the starting page; a depth beyond kMaxTreeDepth is treated as
    // corruption.
    if (top.depth > kMaxTreeDepth) Corrupt();
    TPinnedPage page = Pin(top.page);
    if (!top.children_done && IsNodePage(*page)) {
      // The node is pushed back with children_done set, beneath its children, so it is freed only
      // after its whole subtree.
      stack.push_back({top.page, top.depth, true});
      // Children are pushed in reverse, so they pop from left to right.
      for (int i = page->EntryCount(); i >= 1; --i) stack.push_back({page->Pointer(i), top.depth + 1, false});
      continue;
    }
    store_.FreePage(*page);
  }
}

TPinnedPage TIndexTree::DescendToFirstAtLeast(KeyView key, int& position, std::int64_t& keys_before) {
  keys_before = 0;
  TPinnedPage page = PinRoot();
  // At each level, keys_before adds what SumCountsBefore reports for the chosen entry. At the leaf
  // it gives the keys left of the leaf, and position completes the logical index.
  for (std::size_t depth = 1; IsNodePage(*page); ++depth) {
    CheckDepth(depth);
    int pos = std::max(1, SearchPage(*page, key));
    keys_before += page->SumCountsBefore(pos);
    page = PinChild(*page, pos);
  }
  position = SearchFirstAtLeast(*page, key);
  return page;
}

std::int64_t TIndexTree::PositionOfFirstAtLeast(KeyView key) {
  if (store_.RootPage(slot_) == 0) return 0;
  int position = 0;
  std::int64_t before = 0;
  TPinnedPage leaf = DescendToFirstAtLeast(key, position, before);
  // A position past the leaf still names the next leaf's first key when there is one. For example,
  // before=100 with a 4-key leaf and position 5 gives 105.
  if (position > leaf->EntryCount() && leaf->NextPage() == 0) return 0;
  return before + position;
}

std::int64_t TIndexTree::PositionOfLastAtMost(KeyView key) {
  if (store_.RootPage(slot_) == 0) return 0;
  std::int64_t before = 0;
  TPinnedPage page = PinRoot();
  for (std::size_t depth = 1; IsNodePage(*page); ++depth) {
    CheckDepth(depth);
    int pos = SearchPage(*page, key);
    // A key below a node's first entry lies below every key of the tree.
    if (pos == 0) return 0;
    before += page->SumCountsBefore(pos);
    page = PinChild(*page, pos);
  }
  int pos = SearchPage(*page, key);
  return pos == 0 ? 0 : before + pos;
}

std::int64_t TIndexTree::CountKeysInRange(KeyView start, KeyView end) {
  if (compare_(start, end) > 0 || store_.RootPage(slot_) == 0) return 0;
  // Without counts, logical positions are unknown, so the range is counted by walking the leaves.
  if (store_.Descriptor(slot_).no_counts) return CountByWalking(start, end);
  std::int64_t first = PositionOfFirstAtLeast(start);
  std::int64_t last = PositionOfLastAtMost(end);
  // For first=3 and last=7 the count is 5. When no key lies in the range, last falls below first.
  if (first == 0 || last == 0 || last < first) return 0;
  return last - first + 1;
}

std::int64_t TIndexTree::CountByWalking(KeyView start, KeyView end) {
  std::int64_t count = 0;
  MarkRange(start, end, [&count](std::int32_t) { ++count; });
  return count;
}

void TIndexTree::MarkRange(KeyView start, KeyView end, const std::function<void(std::int32_t)>& mark) {
  if (compare_(start, end) > 0 || store_.RootPage(slot_) == 0) return;
  int position = 0;
  std::int64_t before = 0;
  TPinnedPage leaf = DescendToFirstAtLeast(start, position, before);
  // Start is above every key of its leaf, so the walk begins at the next leaf's first entry.
  if (position > leaf->EntryCount()) {
    if (leaf->NextPage() == 0) return;
    leaf = Pin(leaf->NextPage());
    position = 1;
  }
  while (true) {
    int n = leaf->EntryCount();
    if (n == 0 || !IsLeafPage(*leaf)) Corrupt();
    // The leaf's last key is within range, so every remaining entry of this leaf is marked.
    if (compare_(leaf->Key(n), end) <= 0) {
      for (int i = position; i <= n; ++i) mark(leaf->Pointer(i));
      std::int32_t next = leaf->NextPage();
      if (next == 0) return;
      // Keys rise from leaf to leaf; a chain that goes back is damaged and may loop.
      const KeyView last = leaf->Key(n);
      KeyBytes highest(last.begin(), last.end());
      leaf = Pin(next);
      if (leaf->EntryCount() > 0 && compare_(highest, leaf->Key(1)) >= 0) Corrupt();
      position = 1;
      continue;
    }
    // The walk ends at the last key <= end. When that key lies before position, nothing is marked.
    int last = SearchPage(*leaf, end);
    for (int i = position; i <= last; ++i) mark(leaf->Pointer(i));
    return;
  }
}

std::int64_t TIndexTree::KeyCount() {
  if (store_.RootPage(slot_) == 0) return 0;
  if (!store_.Descriptor(slot_).no_counts) return KeysUnder(*PinRoot());
  std::int64_t count = 0;
  TPinnedPage page = PinRoot();
  for (std::size_t depth = 1; IsNodePage(*page); ++depth) {
    CheckDepth(depth);
    // Without counts, the leftmost leaf is reached by always taking the first child, and the leaf
    // chain is then walked.
    page = PinChild(*page, 1);
  }
  // The number of hops is bounded by the number of pages in the file.
  for (std::int32_t pages = store_.NextPageNumber(); pages >= 0; --pages) {
    count += page->EntryCount();
    if (page->NextPage() == 0) return count;
    page = Pin(page->NextPage());
  }
  Corrupt();  // a leaf chain longer than the file: it loops
}

}  // namespace kiln
