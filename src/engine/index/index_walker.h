// TIndexWalker: a position among the keys of one index tree, for cursors.
//
// The walker keeps a private copy of the leaf it stands on, the 1-based entry in
// it and the logical position (1-based number of the key among all keys of the
// tree, counted from the entry counts of the node pages on the way down). Steps
// walk the leaf chain; seeks descend from the root. A walker that found nothing
// is unpositioned. Pages are pinned only for the duration of one call, so the
// walker never holds a pin between operations; after the tree changed the caller
// seeks again (the copy may be stale).
//
// Errors: 8965 (through the store) for a root that is not a root page, an empty
// page inside the tree, a broken leaf chain or a path deeper than 64 levels.
//
// Thread-safety: none; one cursor operation at a time.
#pragma once

#include <cstdint>

#include "engine/index/index_page_store.h"
#include "engine/index/index_tree.h"
#include "engine/index/page.h"

namespace kiln {

class TIndexWalker {
 public:
  TIndexWalker(TIndexPageStore& store, int slot, KeyCompare compare);

  int Slot() const { return slot_; }
  bool Positioned() const { return positioned_; }
  void Reset() { positioned_ = false; }

  // Each seek returns whether an entry was found; otherwise the walker is
  // unpositioned.
  bool SeekFirst();
  bool SeekLast();
  bool SeekFirstAtLeast(KeyView key);
  bool SeekLastAtMost(KeyView key);
  // The key at logical position n (1-based).
  bool SeekPosition(std::int64_t n);

  // One entry forward / backward; false (position unchanged) at the end.
  bool Next();
  bool Prior();

  KeyView Key() const { return leaf_.Key(entry_); }
  std::int32_t Pointer() const { return leaf_.Pointer(entry_); }
  std::int64_t Logical() const { return logical_; }
  int Entry() const { return entry_; }
  const TPage& Leaf() const { return leaf_; }

 private:
  TPinnedPage PinRoot();
  TPinnedPage PinChild(const TPage& node, int position, std::size_t depth);
  TPinnedPage Pin(std::int32_t page);
  void Take(const TPage& leaf, int entry, std::int64_t logical);
  // Last entry <= key (0 when every entry is greater).
  int LastAtMost(const TPage& page, KeyView key) const;
  [[noreturn]] void Corrupt();

  TIndexPageStore& store_;
  int slot_;
  KeyCompare compare_;
  TPage leaf_;
  int entry_ = 0;
  std::int64_t logical_ = 0;
  bool positioned_ = false;
};

}  // namespace kiln
