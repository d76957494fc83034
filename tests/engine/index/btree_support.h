// A small index over an in-memory page store for the B-tree tests: one slot, keys of
// a fixed length compared as unsigned bytes (every part ascending).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/data_engine.h"
#include "engine/index/index_descriptor.h"
#include "engine/index/index_tree.h"
#include "engine/index/index_tree_checker.h"
#include "engine/index/key_layout.h"
#include "engine/index/memory_page_store.h"
#include "engine/index/page.h"

namespace kiln::test {

struct BTreeConfig {
  std::int32_t page_size = 1024;
  std::uint16_t key_length = 20;
  bool unique = true;
  IndexCompression compression = IndexCompression::icNone;
  bool no_counts = false;
};

std::string Describe(const BTreeConfig& config);

inline int CompareBytes(KeyView a, KeyView b) {
  std::size_t n = std::min(a.size(), b.size());
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

struct BTreeFixture {
  explicit BTreeFixture(const BTreeConfig& config, int slot = 1);

  // The first fault of the tree (slot), the free list and page accounting, or "".
  std::string Check();
  // Page count of the file.
  std::int32_t Pages() const { return store.NextPageNumber() - 1; }
  std::int32_t FreePages();
  // The tree level by level, for failure messages.
  std::string Dump();
  // The root page, pinned for a look.
  TPinnedPage Root() { return TPinnedPage(store, store.RootPage(slot), slot); }
  TPinnedPage Page(std::int32_t number) { return TPinnedPage(store, number, slot); }

  BTreeConfig config;
  int slot;
  TDataEngine engine;
  TMemoryPageStore store;
  TIndexTree tree;
};

// A key of `length` bytes: presence byte 1, `value` as 8 zero-padded decimal digits,
// zeros after. A non-unique key ends in `record_id` in the Integer key form.
KeyBytes MakeKey(std::uint16_t length, std::uint32_t value, bool unique = true, std::int32_t record_id = 0);

// The engine code of the failure `fn` raises, or 0 when it raises none.
template <class Fn>
EngineErrorCode CodeOf(Fn&& fn) {
  try {
    fn();
  } catch (const EKilnEngineError& e) {
    return e.EngineCode();
  }
  return 0;
}

}  // namespace kiln::test
