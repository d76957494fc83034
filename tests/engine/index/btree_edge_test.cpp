// Splits, merges, the free list and failures of the B-tree at the points where they
// turn: an odd split, a new smallest key, the last key of a tree, a leaf emptied next
// to a full one, node merges on either side, compressed splits corrected by bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/index/btree_support.h"

namespace kiln::test {
namespace {

constexpr BTreeConfig kSmallKeys{1024, 20, true, IndexCompression::icNone, false};  // 42 per leaf
// Five entries per leaf and per node: nodes under two entries underflow.
constexpr BTreeConfig kFiveWide{1024, 194, true, IndexCompression::icNone, false};

KeyBytes Key(const BTreeConfig& config, std::uint32_t value) { return MakeKey(config.key_length, value); }

void InsertRange(BTreeFixture& fx, std::uint32_t first, std::uint32_t last) {
  for (std::uint32_t v = first; v <= last; ++v) fx.tree.InsertKey(Key(fx.config, v), static_cast<std::int32_t>(v));
}

std::vector<std::int32_t> Children(BTreeFixture& fx, std::int32_t node) {
  TPinnedPage page = fx.Page(node);
  std::vector<std::int32_t> children;
  for (int i = 1; i <= page->EntryCount(); ++i) children.push_back(page->Pointer(i));
  return children;
}

std::vector<KeyBytes> KeysOf(BTreeFixture& fx, std::int32_t page_number) {
  TPinnedPage page = fx.Page(page_number);
  std::vector<KeyBytes> keys;
  for (int i = 1; i <= page->EntryCount(); ++i) keys.emplace_back(page->Key(i).begin(), page->Key(i).end());
  return keys;
}

TEST(BTreeEdgeTest, FirstKeyMakesARootLeafAndAnOddSplitLeavesOneMoreOnTheLeft) {
  BTreeFixture fx(kSmallKeys);
  fx.tree.InsertKey(Key(kSmallKeys, 1), 1);
  EXPECT_EQ(fx.Root()->Type(), PageType::RootLeaf);
  const int capacity = fx.Root()->Capacity();
  ASSERT_EQ(capacity, 42);
  InsertRange(fx, 2, capacity + 1);  // 43 keys
  TPinnedPage root = fx.Root();
  ASSERT_EQ(root->Type(), PageType::RootNode);
  ASSERT_EQ(root->EntryCount(), 2);
  TPinnedPage left = fx.Page(root->Pointer(1)), right = fx.Page(root->Pointer(2));
  EXPECT_EQ(left->EntryCount(), 22);
  EXPECT_EQ(right->EntryCount(), 21);
  EXPECT_EQ(left->Type(), PageType::Leaf);
  EXPECT_EQ(right->Type(), PageType::Leaf);
  EXPECT_EQ(root->Count(1), 22);
  EXPECT_EQ(root->Count(2), 21);
  EXPECT_TRUE(std::ranges::equal(root->Key(2), right->Key(1)));
  EXPECT_EQ(left->NextPage(), right->Number());
  EXPECT_EQ(right->PrevPage(), left->Number());
  root.Release(), left.Release(), right.Release();
  EXPECT_EQ(fx.Check(), "");
}

TEST(BTreeEdgeTest, NewSmallestKeyBecomesTheSeparatorAllTheWayUp) {
  BTreeFixture fx(kFiveWide);
  InsertRange(fx, 100, 400);
  KeyBytes smallest = Key(kFiveWide, 5);
  fx.tree.InsertKey(smallest, 5);
  ASSERT_EQ(fx.Check(), "");
  int levels = 0;
  for (std::int32_t page = fx.store.RootPage(fx.slot); page != 0; ++levels) {
    TPinnedPage p = fx.Page(page);
    EXPECT_TRUE(std::ranges::equal(p->Key(1), smallest)) << "level " << levels;
    page = p->IsNode() ? p->Pointer(1) : 0;
  }
  EXPECT_GE(levels, 3);
}

TEST(BTreeEdgeTest, RemovingTheOnlyKeyFreesTheRootAndTheNextInsertReusesIt) {
  BTreeFixture fx(kSmallKeys);
  KeyBytes key = Key(kSmallKeys, 7);
  fx.tree.InsertKey(key, 7);
  const std::int32_t root = fx.store.RootPage(fx.slot);
  fx.tree.RemoveKey(key);
  EXPECT_EQ(fx.store.RootPage(fx.slot), 0);
  EXPECT_EQ(fx.store.FreeListHead(), root);
  EXPECT_EQ(fx.Check(), "");
  fx.tree.InsertKey(key, 7);
  EXPECT_EQ(fx.store.RootPage(fx.slot), root);
  EXPECT_EQ(fx.store.FreeListHead(), 0);
  EXPECT_EQ(fx.Pages(), 1);
}

TEST(BTreeEdgeTest, LeavesHoldingKeysNeverMergeAnEmptyOneGoesAndTheRootCollapses) {
  BTreeFixture fx(kSmallKeys);
  InsertRange(fx, 1, 43);
  const std::int32_t old_root = fx.store.RootPage(fx.slot);
  const std::vector<std::int32_t> leaves = Children(fx, old_root);
  for (std::uint32_t v = 23; v <= 42; ++v) fx.tree.RemoveKey(Key(kSmallKeys, v));
  // 22 keys on the left, one on the right: still two leaves.
  EXPECT_EQ(Children(fx, fx.store.RootPage(fx.slot)), leaves);
  EXPECT_EQ(fx.Page(leaves[1])->EntryCount(), 1);
  EXPECT_EQ(fx.Check(), "");
  fx.tree.RemoveKey(Key(kSmallKeys, 43));
  EXPECT_EQ(fx.store.RootPage(fx.slot), leaves[0]);
  TPinnedPage root = fx.Root();
  EXPECT_EQ(root->Type(), PageType::RootLeaf);
  EXPECT_EQ(root->EntryCount(), 22);
  EXPECT_EQ(root->PrevPage(), 0);
  EXPECT_EQ(root->NextPage(), 0);
  root.Release();
  EXPECT_EQ(fx.FreePages(), 2);
  EXPECT_EQ(fx.Check(), "");
}

// A three-level tree of five-wide pages with at least three children per node.
struct ThreeLevels {
  BTreeFixture fx{kFiveWide};
  std::int32_t root = 0;
  std::vector<std::int32_t> nodes;  // the level under the root
  ThreeLevels() {
    InsertRange(fx, 1, 40);
    root = fx.store.RootPage(fx.slot);
    nodes = Children(fx, root);
  }
};

TEST(BTreeEdgeTest, NodeBelowHalfMergesIntoItsLeftNeighbour) {
  ThreeLevels t;
  ASSERT_EQ(t.fx.Check(), "");
  ASSERT_GE(t.nodes.size(), 2u);
  const std::int32_t left = t.nodes[0], victim = t.nodes[1];
  const int left_before = t.fx.Page(left)->EntryCount();
  const int victim_before = t.fx.Page(victim)->EntryCount();
  ASSERT_EQ(left_before, 3);
  ASSERT_EQ(victim_before, 3);
  // Empty two of the victim's leaves: it drops to one entry, below half of five.
  std::vector<std::int32_t> leaves = Children(t.fx, victim);
  for (int i = 0; i < 2; ++i)
    for (const KeyBytes& key : KeysOf(t.fx, leaves[static_cast<std::size_t>(i)])) t.fx.tree.RemoveKey(key);
  ASSERT_EQ(t.fx.Check(), "");
  std::vector<std::int32_t> now = Children(t.fx, t.fx.store.RootPage(t.fx.slot));
  EXPECT_EQ(now[0], left);
  EXPECT_EQ(now.size(), t.nodes.size() - 1);
  EXPECT_EQ(t.fx.Page(left)->EntryCount(), left_before + 1);
  EXPECT_EQ(t.fx.Page(left)->Pointer(left_before + 1), leaves[2]);
}

TEST(BTreeEdgeTest, FirstChildBelowHalfMergesIntoItsRightNeighbour) {
  ThreeLevels t;
  const std::int32_t first = t.nodes[0], right = t.nodes[1];
  const int right_before = t.fx.Page(right)->EntryCount();
  std::vector<std::int32_t> leaves = Children(t.fx, first);
  ASSERT_EQ(leaves.size(), 3u);
  for (int i = 0; i < 2; ++i)
    for (const KeyBytes& key : KeysOf(t.fx, leaves[static_cast<std::size_t>(i)])) t.fx.tree.RemoveKey(key);
  ASSERT_EQ(t.fx.Check(), "");
  std::vector<std::int32_t> now = Children(t.fx, t.fx.store.RootPage(t.fx.slot));
  EXPECT_EQ(now[0], right);
  EXPECT_EQ(t.fx.Page(right)->EntryCount(), right_before + 1);
  EXPECT_EQ(t.fx.Page(right)->Pointer(1), leaves[2]);
  // The surviving first leaf's key is the separator on the whole left edge.
  KeyBytes first_key = KeysOf(t.fx, leaves[2]).front();
  EXPECT_TRUE(std::ranges::equal(t.fx.Root()->Key(1), first_key));
}

TEST(BTreeEdgeTest, NodeThatCannotMergeBorrowsFromItsNeighbour) {
  ThreeLevels t;
  // Fill the left neighbour to five entries first, so that a merge would not fit.
  const std::int32_t left = t.nodes[0], victim = t.nodes[1];
  std::vector<std::int32_t> victim_leaves = Children(t.fx, victim);
  KeyBytes victim_first = KeysOf(t.fx, victim_leaves[0]).front();
  std::uint32_t v = 1000;
  while (t.fx.Page(left)->EntryCount() < 5) {
    // Keys between the left neighbour's last key and the victim's first go left.
    KeyBytes key = KeysOf(t.fx, Children(t.fx, left).back()).back();
    key.back() = static_cast<std::uint8_t>(v++ % 250 + 1);
    if (CompareBytes(key, victim_first) >= 0 || t.fx.tree.KeyExists(key)) continue;
    t.fx.tree.InsertKey(key, static_cast<std::int32_t>(v));
  }
  ASSERT_EQ(t.fx.Check(), "");
  std::vector<std::int32_t> now_under_root = Children(t.fx, t.fx.store.RootPage(t.fx.slot));
  ASSERT_EQ(now_under_root[1], victim) << t.fx.Dump();
  victim_leaves = Children(t.fx, victim);
  for (int i = 0; i + 1 < static_cast<int>(victim_leaves.size()); ++i)
    for (const KeyBytes& key : KeysOf(t.fx, victim_leaves[static_cast<std::size_t>(i)])) t.fx.tree.RemoveKey(key);
  ASSERT_EQ(t.fx.Check(), "");
  // 5 + 1 entries do not fit in one page of five: three each.
  EXPECT_EQ(t.fx.Page(left)->EntryCount(), 3);
  EXPECT_EQ(t.fx.Page(victim)->EntryCount(), 3);
}

TEST(BTreeEdgeTest, CompressedSplitIsCorrectedByBytes) {
  const BTreeConfig config{1024, 100, true, IndexCompression::icDuplicateByte, false};
  BTreeFixture fx(config);
  // Eleven keys that share 99 bytes (6 bytes each on disk after the first), then
  // keys that share one byte (104 bytes each): a split by count leaves the right
  // half too big.
  auto small = [&](std::uint8_t i) {
    KeyBytes key(100, 'A');
    key[99] = i;
    return key;
  };
  auto big = [&](std::uint8_t i) {
    KeyBytes key(100, static_cast<std::uint8_t>(i));
    key[0] = 'B';
    return key;
  };
  for (std::uint8_t i = 1; i <= 11; ++i) fx.tree.InsertKey(small(i), i);
  for (std::uint8_t i = 1; i <= 8; ++i) fx.tree.InsertKey(big(i), 100 + i);
  ASSERT_EQ(fx.Root()->Type(), PageType::RootLeaf);
  EXPECT_EQ(fx.Root()->CompressedSize(), 105 + 10 * 6 + 105 + 7 * 104);
  fx.tree.InsertKey(big(9), 109);
  ASSERT_EQ(fx.Check(), "");
  std::vector<std::int32_t> leaves = Children(fx, fx.store.RootPage(fx.slot));
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(fx.Page(leaves[0])->EntryCount(), 11);
  EXPECT_EQ(fx.Page(leaves[1])->EntryCount(), 9);
  fx.store.DropCache();
  EXPECT_EQ(fx.Check(), "");
}

// An insert at the place a uniqueness check found builds the very tree a plain
// insert builds, through splits on every level, new smallest keys and an empty
// tree; finding the place of a key that exists changes nothing.
TEST(BTreeEdgeTest, InsertAtAFoundPlaceBuildsTheSameTreeAsAPlainInsert) {
  BTreeFixture plain(kFiveWide);
  BTreeFixture placed(kFiveWide);
  std::vector<std::uint32_t> values;
  for (std::uint32_t v = 0; v < 400; ++v) values.push_back((v * 7919u) % 1000u);
  for (std::uint32_t v : values) {
    KeyBytes key = Key(kFiveWide, v);
    plain.tree.InsertKey(key, static_cast<std::int32_t>(v));
    TIndexTree::KeyPlace place = placed.tree.FindPlace(key);
    ASSERT_FALSE(place.Exists()) << v;
    placed.tree.InsertKey(key, static_cast<std::int32_t>(v), std::move(place));
  }
  ASSERT_EQ(placed.Check(), "");
  EXPECT_EQ(placed.Dump(), plain.Dump());

  const std::string before = placed.Dump();
  EXPECT_TRUE(placed.tree.FindPlace(Key(kFiveWide, values[17])).Exists());
  EXPECT_EQ(placed.Dump(), before);
  EXPECT_EQ(placed.Check(), "");
}

TEST(BTreeEdgeTest, DropTreeFreesEveryPageForReuse) {
  BTreeFixture fx(kFiveWide);
  InsertRange(fx, 1, 300);
  const std::int32_t pages = fx.Pages();
  fx.tree.DropTree();
  EXPECT_EQ(fx.store.RootPage(fx.slot), 0);
  EXPECT_EQ(fx.FreePages(), pages);
  EXPECT_EQ(fx.Check(), "");
  InsertRange(fx, 1, 300);
  EXPECT_EQ(fx.Pages(), pages);
  EXPECT_EQ(fx.Check(), "");
}

TEST(BTreeEdgeTest, MissingKeysAndDamagedPagesRaiseIndexCorrupt) {
  BTreeFixture fx(kFiveWide);
  InsertRange(fx, 1, 60);
  const std::string before = fx.Dump();
  EXPECT_EQ(CodeOf([&] { fx.tree.RemoveKey(Key(kFiveWide, 999)); }), KILN_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { fx.tree.ReplaceKey(Key(kFiveWide, 999), Key(kFiveWide, 1000), 1); }), KILN_INDEXCORRUPT);
  EXPECT_EQ(fx.Dump(), before);
  EXPECT_EQ(fx.store.PinCount(), 0);

  // A node entry pointing back at the root: the descent stops at 64 levels.
  std::int32_t root = fx.store.RootPage(fx.slot);
  std::int32_t child = fx.Root()->Pointer(1);
  TPinnedPage(fx.store, child, fx.slot)->SetPageType(PageType::Node);
  {
    TPinnedPage page = fx.Page(child);
    page->SetPointer(1, child);
  }
  EXPECT_EQ(CodeOf([&] { fx.tree.KeyExists(Key(kFiveWide, 1)); }), KILN_INDEXCORRUPT);
  EXPECT_EQ(fx.store.PinCount(), 0);
  // A failed change releases the pages of its path.
  EXPECT_EQ(CodeOf([&] { fx.tree.InsertKey(Key(kFiveWide, 0), 1); }), KILN_INDEXCORRUPT);
  EXPECT_EQ(fx.store.PinCount(), 0);
  EXPECT_NE(fx.Check(), "");

  // A root of the wrong type.
  fx.Page(root)->SetPageType(PageType::Leaf);
  EXPECT_EQ(CodeOf([&] { fx.tree.InsertKey(Key(kFiveWide, 5000), 1); }), KILN_INDEXCORRUPT);
}

TEST(BTreeEdgeTest, CheckerNamesThePageOfABrokenSiblingLinkAndALostPage) {
  BTreeFixture fx(kFiveWide);
  InsertRange(fx, 1, 30);
  std::vector<std::int32_t> leaves = Children(fx, Children(fx, fx.store.RootPage(fx.slot))[0]);
  fx.Page(leaves[1])->SetPrevPage(0);
  EXPECT_EQ(fx.Check(), "page " + std::to_string(leaves[1]) + ": broken sibling link");
  fx.Page(leaves[1])->SetPrevPage(leaves[0]);
  EXPECT_EQ(fx.Check(), "");
  fx.store.SetFreeListHead(0);  // nothing free yet, so nothing changes
  TPinnedPage extra(fx.store, fx.store.AllocatePage(fx.slot));
  const std::int32_t lost = extra->Number();
  extra.Release();
  EXPECT_EQ(fx.Check(), "page " + std::to_string(lost) + ": page neither in a tree nor free");
}

}  // namespace
}  // namespace kiln::test
