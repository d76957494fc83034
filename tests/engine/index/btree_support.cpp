/*
 * Holds the shared helpers for the B-tree tests. Describe turns a config into a test name.
 * BTreeFixture builds an in-memory page store and a tree ordered by raw bytes, then stores an
 * index descriptor made from the config. Check and FreePages inspect the result, MakeKey builds
 * predictable keys, and Dump prints the whole tree level by level so that two trees can be
 * compared as text.
 */
#include "engine/index/btree_support.h"

#include <cstdio>

namespace kiln::test {

// The name is built from each setting in turn, so {1024, 20, true, icNone, false} gives
// "page1024_key20_unique_None". kKinds is indexed by the compression's numeric value 0 to 3.
std::string Describe(const BTreeConfig& config) {
  static const char* const kKinds[] = {"None", "DuplicateByte", "TrailingByte", "Full"};
  return "page" + std::to_string(config.page_size) + "_key" + std::to_string(config.key_length) +
         (config.unique ? "_unique_" : "_nonunique_") + kKinds[static_cast<int>(config.compression)] +
         (config.no_counts ? "_nocounts" : "");
}

// The store is built on the engine, and the tree on the store and slot with plain byte comparison.
// The descriptor is set on the store only after both exist.
BTreeFixture::BTreeFixture(const BTreeConfig& c, int s)
    : config(c), slot(s), store(engine, c.page_size), tree(store, s, CompareBytes) {
  TIndexDescriptor d;
  d.name = "ByKey";
  d.key_length = c.key_length;
  d.unique = c.unique;
  d.SetCompression(c.compression);
  d.no_counts = c.no_counts;
  store.SetDescriptor(slot, d);
}

// The three checks run in order and stop at the first fault. A fault is rendered as "page N:
// what", the exact text the edge tests compare against.
std::string BTreeFixture::Check() {
  TIndexTreeChecker checker(store);
  std::optional<TTreeFault> fault = checker.CheckTree(slot, CompareBytes);
  if (!fault) fault = checker.CheckFreeList();
  if (!fault) fault = checker.CheckNoLostPages();
  if (!fault) return "";
  return "page " + std::to_string(fault->page) + ": " + fault->what;
}

// The free list is walked from its head through NextPage until page 0, pinning each page in turn.
std::int32_t BTreeFixture::FreePages() {
  std::int32_t count = 0;
  for (std::int32_t page = store.FreeListHead(); page != 0; ++count) page = Page(page)->NextPage();
  return count;
}

// Byte 0 is 1, then the value as eight decimal digits (42 gives "00000042"), cut short if the room
// is smaller. Non-unique keys end with the four-byte record id.
KeyBytes MakeKey(std::uint16_t length, std::uint32_t value, bool unique, std::int32_t record_id) {
  KeyBytes key(length, 0);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08u", value);
  key[0] = 1;
  std::size_t room = unique ? length : length - 4u;
  for (std::size_t i = 0; i < 8 && 1 + i < room; ++i) key[1 + i] = static_cast<std::uint8_t>(digits[i]);
  if (!unique) StoreInt32Key(record_id, key.data() + length - 4);
  return key;
}

}  // namespace kiln::test

namespace kiln::test {

// The tree is printed breadth first, one line per level. Each page shows its number, type,
// previous and next links, and each key as its digit bytes plus '#' and the last byte. Nodes also
// show each child pointer and its count.
std::string BTreeFixture::Dump() {
  std::string out;
  std::vector<std::int32_t> level;
  if (store.RootPage(slot) != 0) level.push_back(store.RootPage(slot));
  auto text = [](KeyView key) {
    std::string s;
    for (std::size_t i = 1; i < 9 && i < key.size(); ++i) s += static_cast<char>(key[i]);
    if (key.size() >= 4) s += "#" + std::to_string(key[key.size() - 1]);
    return s;
  };
  while (!level.empty()) {
    std::vector<std::int32_t> next;
    for (std::int32_t number : level) {
      TPinnedPage page = Page(number);
      out += "[" + std::to_string(number) + " t" + std::to_string(static_cast<int>(page->Type())) + " <" +
             std::to_string(page->PrevPage()) + " >" + std::to_string(page->NextPage()) + ":";
      for (int i = 1; i <= page->EntryCount(); ++i) {
        out += " " + text(page->Key(i));
        if (page->IsNode()) {
          out += "->" + std::to_string(page->Pointer(i)) + "(" + std::to_string(page->Count(i)) + ")";
          next.push_back(page->Pointer(i));
        }
      }
      out += "] ";
    }
    out += "\n";
    level = std::move(next);
  }
  return out;
}

}  // namespace kiln::test
