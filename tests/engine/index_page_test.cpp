// Index pages: header and entry bytes of every compression kind, the compression
// bookkeeping of insertions and deletions, capacities, and damaged images.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/page.h"
#include "table_format_support.h"

namespace kiln {
namespace {

using test::Hex;
using Bytes = std::vector<std::uint8_t>;

// Tests index pages: the exact bytes each compression kind writes for two entries, the 254-byte
// caps on the shared-prefix and trailing-zero counts, and a seeded random model that inserts and
// deletes keys while checking the running compressed size against a full recount. Pages are built
// as root leaves and filled through Append, which follows the tree code's order of insert, pointer
// and compression update. They are then saved and loaded back so every entry can be compared.
// Entries are numbered from 1.
constexpr std::int32_t kPageSize = 1024;

TPageGeometry Geometry(std::uint16_t key_length, bool unique, IndexCompression kind, bool no_counts = false) {
  return {.key_length = key_length, .unique = unique, .no_counts = no_counts, .compression = kind};
}

TPage LeafPage(const TPageGeometry& geometry, std::int32_t page_size = kPageSize) {
  TPage page(page_size);
  // Clear installs the geometry (key length, uniqueness, counts and compression kind) that all
  // later entry operations use.
  page.Clear(geometry);
  page.SetPageType(PageType::RootLeaf);
  return page;
}

// Appends (key, pointer) at the end the way the tree code does.
void Append(TPage& page, const Bytes& key, std::int32_t pointer) {
  int position = page.EntryCount();
  page.InsertEntry(key, position);
  page.SetPointer(position, pointer);
  // The compression update runs after the key and pointer are in place, with true marking an
  // insertion.
  page.UpdateCompression(position, true);
}

Bytes Save(TPage& page) {
  // The image is prefilled with 0xEE so the tests can see that saving zeroes the space after the
  // entries.
  Bytes image(static_cast<std::size_t>(page.PageSize()), 0xEE);
  EXPECT_TRUE(page.SaveToDisk(image));
  return image;
}

TPage Load(const Bytes& image, const TPageGeometry& geometry) {
  TPage page(static_cast<std::int32_t>(image.size()));
  // An image carries no key length or compression kind, so the page is cleared with the geometry
  // first.
  page.Clear(geometry);
  EXPECT_TRUE(page.LoadFromDisk(image));
  return page;
}

void ExpectSameEntries(const TPage& a, const TPage& b) {
  ASSERT_EQ(a.EntryCount(), b.EntryCount());
  for (int i = 1; i <= a.EntryCount(); ++i) {
    // Compares decoded keys, pointers, counts and both compression lengths, entry by entry.
    EXPECT_TRUE(std::ranges::equal(a.Key(i), b.Key(i))) << "entry " << i;
    EXPECT_EQ(a.Pointer(i), b.Pointer(i)) << "entry " << i;
    EXPECT_EQ(a.Count(i), b.Count(i)) << "entry " << i;
    EXPECT_EQ(a.PrefixLength(i), b.PrefixLength(i)) << "entry " << i;
    EXPECT_EQ(a.TrailingLength(i), b.TrailingLength(i)) << "entry " << i;
  }
}

// Entry bytes written for two keys of each kind, by hand from the format table.
struct EncodingCase {
  const char* name;
  bool unique;
  IndexCompression kind;
  const char* key1;
  const char* key2;
  const char* entries;  // the encoded entries, record numbers 1 and 2
};

const EncodingCase kEncodingCases[] = {
    {"none", true, IndexCompression::icNone, "01 41 42 00 00", "01 41 43 00 00",
     "01 41 42 00 00 01000000  01 41 43 00 00 02000000"},
    {"duplicate", true, IndexCompression::icDuplicateByte, "01 41 42 00 00", "01 41 43 00 00",
     "00 01 41 42 00 00 01000000  02 43 00 00 02000000"},
    {"trailing unique", true, IndexCompression::icTrailingByte, "01 41 42 00 00", "01 41 43 00 00",
     "02 01 41 42 01000000  02 01 41 43 02000000"},
    // Non-unique: zeros are counted from the byte before the 4-byte RecordID tail,
    // and the tail is written even when it is zero.
    {"trailing non-unique", false, IndexCompression::icTrailingByte, "01 41 00 00 80 00 00 00",
     "01 42 00 00 80 00 00 01", "02 01 41 80000000 01000000  02 01 42 80000001 02000000"},
    {"full unique", true, IndexCompression::icFull, "01 41 42 00 00", "01 41 43 00 00",
     "00 02 01 41 42 01000000  02 02 43 02000000"},
    {"full non-unique", false, IndexCompression::icFull, "01 41 42 00 00 00 00 00",
     "01 41 43 00 00 00 00 07", "00 01 01 41 42 00000000 01000000  02 01 43 00000007 02000000"},
};

class PageEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(PageEncoding, WritesTheEntryFormatAndReadsItBack) {
  const EncodingCase& c = GetParam();
  Bytes key1 = Hex(c.key1), key2 = Hex(c.key2);
  TPageGeometry geometry = Geometry(static_cast<std::uint16_t>(key1.size()), c.unique, c.kind);
  TPage page = LeafPage(geometry);
  Append(page, key1, 1);
  Append(page, key2, 2);
  page.SetPrevPage(0x11);
  page.SetNextPage(0x22);
  Bytes image = Save(page);
  Bytes entries = Hex(c.entries);
  // icNone leaves the compressed-size field at 0; every other kind stores the byte length of the
  // encoded entries.
  std::uint16_t compressed = c.kind == IndexCompression::icNone ? 0 : static_cast<std::uint16_t>(entries.size());
  // The 13-byte header is a leading byte, the two-byte entry count 2, the previous and next pages
  // set above as four little-endian bytes each, and then the compressed size.
  Bytes header = Hex("03 0200 11000000 22000000");
  header.push_back(static_cast<std::uint8_t>(compressed));
  header.push_back(static_cast<std::uint8_t>(compressed >> 8));
  EXPECT_EQ(test::ToHex(image.data(), 13), test::ToHex(header.data(), header.size()));
  EXPECT_EQ(test::ToHex(image.data() + 13, entries.size()), test::ToHex(entries.data(), entries.size()));
  EXPECT_TRUE(std::all_of(image.begin() + 13 + static_cast<std::ptrdiff_t>(entries.size()), image.end(),
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(page.CompressedSize(), compressed);
  ExpectSameEntries(page, Load(image, geometry));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PageEncoding, ::testing::ValuesIn(kEncodingCases),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so spaces
                           // and hyphens become underscores.
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(PageCompression, PrefixIsCappedAt254) {
  // The keys agree on their first 305 bytes, more than the 254 that a prefix count may cover.
  Bytes a(310, 0x41), b(310, 0x41);
  a[305] = 1;
  b[305] = 2;
  TPageGeometry geometry = Geometry(310, true, IndexCompression::icDuplicateByte);
  TPage page = LeafPage(geometry, 4096);
  Append(page, a, 1);
  Append(page, b, 2);
  EXPECT_EQ(page.PrefixLength(2), 254);
  // 310 - 254 = 56 key bytes remain, plus 5 more that the entry adds beyond its key remainder.
  EXPECT_EQ(page.EntrySize(2), 310u - 254 + 5);
  ExpectSameEntries(page, Load(Save(page), geometry));
}

TEST(PageCompression, TrailingIsCappedAt254AndNeverReachesIntoThePrefix) {
  // a is 01 followed by 399 zeros, so its trailing run exceeds the cap. b shares only the leading
  // 01, and after its 41 it has 398 zeros.
  Bytes a(400, 0), b(400, 0);
  a[0] = b[0] = 1;
  b[1] = 0x41;
  TPageGeometry geometry = Geometry(400, true, IndexCompression::icFull);
  TPage page = LeafPage(geometry, 4096);
  Append(page, a, 1);
  Append(page, b, 2);
  EXPECT_EQ(page.PrefixLength(1), 0);
  EXPECT_EQ(page.TrailingLength(1), 254);
  EXPECT_EQ(page.PrefixLength(2), 1);
  EXPECT_EQ(page.TrailingLength(2), 254);

  // Equal keys share every byte: nothing is left for the trailing count.
  TPage same = LeafPage(Geometry(8, true, IndexCompression::icFull));
  Bytes zero(8, 0);
  Append(same, zero, 1);
  Append(same, zero, 2);
  EXPECT_EQ(same.PrefixLength(2), 8);
  EXPECT_EQ(same.TrailingLength(2), 0);
  // The first entry has no predecessor, so all 8 of its zero bytes count as trailing.
  EXPECT_EQ(same.TrailingLength(1), 8);
  ExpectSameEntries(same, Load(Save(same), same.Geometry()));
}

TEST(PageCompression, NonUniqueFullEntryShortBeyondThePrefixKeepsAllBytes) {
  // Key length 6: the second key shares 2 bytes, leaving 4 (< 5) beyond the prefix,
  // so no trailing compression applies although the tail is zero.
  TPageGeometry geometry = Geometry(6, false, IndexCompression::icFull);
  TPage page = LeafPage(geometry);
  Append(page, Hex("01 05 00 00 00 01"), 1);
  Append(page, Hex("01 05 00 00 00 00"), 2);  // deliberately not ordered: counts only
  EXPECT_EQ(page.PrefixLength(2), 5);
  EXPECT_EQ(page.TrailingLength(2), 0);
  Append(page, Hex("01 06 00 00 00 00"), 3);
  EXPECT_EQ(page.PrefixLength(3), 1);
  EXPECT_EQ(page.TrailingLength(3), 0);  // bytes 1..1 before the tail: 06 is not zero
  ExpectSameEntries(page, Load(Save(page), geometry));
}

// Random sorted keys with long shared prefixes and zero runs, inserted in random
// order and deleted again: the running compressed size always equals a recount and
// every state survives a write and a read.
class PageCompressionModel : public ::testing::TestWithParam<std::tuple<IndexCompression, bool>> {};

TEST_P(PageCompressionModel, RunningSizeMatchesRecountThroughInsertsAndDeletes) {
  auto [kind, unique] = GetParam();
  const std::uint16_t k = 24;
  TPageGeometry geometry = Geometry(k, unique, kind);
  // The fixed seed makes every run draw the same keys, insertion order and deletions.
  std::mt19937 random(7);
  std::vector<Bytes> keys;
  for (int n = 0; n < 60; ++n) {
    Bytes key(k, 0);
    key[0] = 1;
    // Bytes 1 to body take one of three values, and body is 1 to 19 of the 24 bytes, so the rest
    // stays a zero run.
    int body = static_cast<int>(random() % (k - 5)) + 1;
    for (int i = 1; i <= body; ++i) key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x40 + random() % 3);
    if (!unique) key[k - 1] = static_cast<std::uint8_t>(random() % 2);  // tail often zero
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  // Duplicates are dropped so each key has exactly one place in the sorted model.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  TPage page = LeafPage(geometry, 4096);
  std::vector<Bytes> model;
  std::vector<Bytes> order = keys;
  std::shuffle(order.begin(), order.end(), random);
  auto check = [&](const char* step) {
    // A copy recomputed from scratch is the reference for the incrementally kept prefix, trailing
    // and total sizes.
    TPage recount = page;
    recount.RecomputeCompression();
    ASSERT_EQ(page.CompressedSize(), recount.CompressedSize()) << step;
    for (int i = 1; i <= page.EntryCount(); ++i) {
      ASSERT_EQ(page.PrefixLength(i), recount.PrefixLength(i)) << step << " entry " << i;
      ASSERT_EQ(page.TrailingLength(i), recount.TrailingLength(i)) << step << " entry " << i;
    }
    // Only a compressing kind tracks the encoded size; icNone keeps it at 0.
    if (kind != IndexCompression::icNone) {
      EXPECT_EQ(static_cast<std::size_t>(page.CompressedSize()), page.EncodedEntriesSize());
    }
    TPage loaded = Load(Save(page), geometry);
    ExpectSameEntries(page, loaded);
    ASSERT_EQ(loaded.EntryCount(), static_cast<int>(model.size()));
    for (int i = 1; i <= loaded.EntryCount(); ++i)
      ASSERT_TRUE(std::ranges::equal(loaded.Key(i), model[static_cast<std::size_t>(i - 1)])) << step;
  };
  for (const Bytes& key : order) {
    // The page entry goes in at the key's sorted position, matching where the model inserts it.
    auto at = std::lower_bound(model.begin(), model.end(), key);
    int position = static_cast<int>(at - model.begin());
    model.insert(at, key);
    page.InsertEntry(key, position);
    page.SetPointer(position, position);
    page.UpdateCompression(position, true);
    check("insert");
  }
  while (!model.empty()) {
    const int removed = static_cast<int>(random() % model.size()) + 1;
    int position = removed;
    // The compression update for a deletion runs while the entry is still on the page, before
    // DeleteEntry removes it.
    page.UpdateCompression(position, false);
    page.DeleteEntry(position);
    model.erase(model.begin() + (removed - 1));
    // position comes back as the removed slot, or as the new last slot when the last entry was
    // deleted.
    EXPECT_EQ(position, std::min(removed, static_cast<int>(model.size())));
    check("delete");
  }
}

// Four compression kinds, each with unique and non-unique keys, give eight runs.
INSTANTIATE_TEST_SUITE_P(AllKinds, PageCompressionModel,
                         ::testing::Combine(::testing::Values(IndexCompression::icNone, IndexCompression::icDuplicateByte,
                                                              IndexCompression::icTrailingByte, IndexCompression::icFull),
                                            ::testing::Bool()));

}  // namespace
}  // namespace kiln
