// Index pages: header and entry bytes of every compression kind, the compression
// bookkeeping of insertions and deletions, capacities, and damaged images.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/index/page.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

using test::Hex;
using test::ToHex;
using Bytes = std::vector<std::uint8_t>;

// Default page size: minus the 13-byte header this leaves the D = 1011 data bytes used in the
// capacity arithmetic below.
constexpr std::int32_t kPageSize = 1024;

// Fields left out of the designated initializers keep their defaults.
TPageGeometry Geometry(std::uint16_t key_length, bool unique, IndexCompression kind, bool no_counts = false) {
  return {.key_length = key_length, .unique = unique, .no_counts = no_counts, .compression = kind};
}

// RootLeaf is a leaf type, so leaf compression applies to the pages made here.
TPage LeafPage(const TPageGeometry& geometry, std::int32_t page_size = kPageSize) {
  TPage page(page_size);
  page.Clear(geometry);
  page.SetPageType(PageType::RootLeaf);
  return page;
}

// Appends (key, pointer) at the end the way the tree code does.
void Append(TPage& page, const Bytes& key, std::int32_t pointer) {
  int position = page.EntryCount();
  // InsertEntry takes position by reference and leaves it on the new entry's 1-based index, which
  // SetPointer and UpdateCompression then use.
  page.InsertEntry(key, position);
  page.SetPointer(position, pointer);
  // The true argument books an insertion in the running compressed size; for a removal the model
  // test passes false before DeleteEntry.
  page.UpdateCompression(position, true);
}

Bytes Save(TPage& page) {
  // The buffer is filled with 0xEE first, so a check that the area after the entries is zero
  // proves SaveToDisk wrote that padding itself.
  Bytes image(static_cast<std::size_t>(page.PageSize()), 0xEE);
  EXPECT_TRUE(page.SaveToDisk(image));
  return image;
}

TPage Load(const Bytes& image, const TPageGeometry& geometry) {
  TPage page(static_cast<std::int32_t>(image.size()));
  // The page is cleared with the same geometry the image was written with, because LoadFromDisk
  // reads the entries against it.
  page.Clear(geometry);
  EXPECT_TRUE(page.LoadFromDisk(image));
  return page;
}

// Entries are numbered from 1. Pointer, count, prefix length and trailing length must all survive,
// not only the keys.
void ExpectSameEntries(const TPage& a, const TPage& b) {
  ASSERT_EQ(a.EntryCount(), b.EntryCount());
  for (int i = 1; i <= a.EntryCount(); ++i) {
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
  // Two spaces separate the two entries in each hex string; Hex ignores the spacing.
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

// Two keys with record numbers 1 and 2 and both neighbour pages set; the image is then checked in
// three parts: the 13-byte header, the entries, and the zero padding up to the page end.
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
  // For icNone the stored compressed size is 0; for every other kind it is the byte length of the
  // encoded entries.
  std::uint16_t compressed = c.kind == IndexCompression::icNone ? 0 : static_cast<std::uint16_t>(entries.size());
  // The prev and next page numbers in this expected header are the 0x11 and 0x22 set above.
  Bytes header = Hex("03 0200 11000000 22000000");
  // The compressed size closes the header, low byte first.
  header.push_back(static_cast<std::uint8_t>(compressed));
  header.push_back(static_cast<std::uint8_t>(compressed >> 8));
  EXPECT_EQ(test::ToHex(image.data(), 13), test::ToHex(header.data(), header.size()));
  EXPECT_EQ(test::ToHex(image.data() + 13, entries.size()), test::ToHex(entries.data(), entries.size()));
  EXPECT_TRUE(std::all_of(image.begin() + 13 + static_cast<std::ptrdiff_t>(entries.size()), image.end(),
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(page.CompressedSize(), compressed);
  // Reading the image back must restore every entry, including its prefix and trailing lengths.
  ExpectSameEntries(page, Load(image, geometry));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PageEncoding, ::testing::ValuesIn(kEncodingCases),
                         [](const auto& info) {
                           // gtest parameter names may contain only letters, digits and
                           // underscores, so spaces and hyphens are replaced.
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(PageCompression, PrefixIsCappedAt254) {
  // The keys agree in their first 305 bytes, more than a one-byte prefix count can hold.
  Bytes a(310, 0x41), b(310, 0x41);
  a[305] = 1;
  b[305] = 2;
  TPageGeometry geometry = Geometry(310, true, IndexCompression::icDuplicateByte);
  TPage page = LeafPage(geometry, 4096);
  Append(page, a, 1);
  Append(page, b, 2);
  EXPECT_EQ(page.PrefixLength(2), 254);
  // 310 - 254 = 56 key bytes are still stored, plus 5 bytes of entry overhead, giving 61.
  EXPECT_EQ(page.EntrySize(2), 310u - 254 + 5);
  ExpectSameEntries(page, Load(Save(page), geometry));
}

TEST(PageCompression, TrailingIsCappedAt254AndNeverReachesIntoThePrefix) {
  // a is 01 followed by 399 zeros; b differs only at byte 1. Entry 1 has no prefix and 399
  // trailing zeros, capped at 254. Entry 2 shares one byte and has 398 trailing zeros, also
  // capped.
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
  // Here the first byte is zero too, so entry 1's eight zeros all count as trailing; 8 is below
  // the cap.
  Bytes zero(8, 0);
  Append(same, zero, 1);
  Append(same, zero, 2);
  EXPECT_EQ(same.PrefixLength(2), 8);
  EXPECT_EQ(same.TrailingLength(2), 0);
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
  // "01 05 00 00 00" is shared, five bytes long.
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

// Keys of 24 bytes start with 1 and continue with 1 to 19 bytes drawn from 0x40 to 0x42, giving
// long shared prefixes and zero runs.
TEST_P(PageCompressionModel, RunningSizeMatchesRecountThroughInsertsAndDeletes) {
  auto [kind, unique] = GetParam();
  const std::uint16_t k = 24;
  TPageGeometry geometry = Geometry(k, unique, kind);
  std::mt19937 random(7);
  std::vector<Bytes> keys;
  for (int n = 0; n < 60; ++n) {
    Bytes key(k, 0);
    key[0] = 1;
    // body is at most k - 5 = 19, so bytes 20 to 23, the RecordID tail of a non-unique key, stay
    // zero apart from the last byte set below.
    int body = static_cast<int>(random() % (k - 5)) + 1;
    for (int i = 1; i <= body; ++i) key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x40 + random() % 3);
    if (!unique) key[k - 1] = static_cast<std::uint8_t>(random() % 2);  // tail often zero
    keys.push_back(key);
  }
  // Sorting and removing duplicates makes the model strictly ordered, so each key has exactly one
  // insertion position.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  TPage page = LeafPage(geometry, 4096);
  std::vector<Bytes> model;
  std::vector<Bytes> order = keys;
  std::shuffle(order.begin(), order.end(), random);
  auto check = [&](const char* step) {
    // A copy is recounted from scratch, so the page under test keeps its incremental bookkeeping;
    // both must agree entry by entry.
    TPage recount = page;
    recount.RecomputeCompression();
    ASSERT_EQ(page.CompressedSize(), recount.CompressedSize()) << step;
    for (int i = 1; i <= page.EntryCount(); ++i) {
      ASSERT_EQ(page.PrefixLength(i), recount.PrefixLength(i)) << step << " entry " << i;
      ASSERT_EQ(page.TrailingLength(i), recount.TrailingLength(i)) << step << " entry " << i;
    }
    if (kind != IndexCompression::icNone) {
      // For compressed kinds the running size must equal the bytes the entries really encode to.
      EXPECT_EQ(static_cast<std::size_t>(page.CompressedSize()), page.EncodedEntriesSize());
    }
    TPage loaded = Load(Save(page), geometry);
    ExpectSameEntries(page, loaded);
    ASSERT_EQ(loaded.EntryCount(), static_cast<int>(model.size()));
    for (int i = 1; i <= loaded.EntryCount(); ++i)
      ASSERT_TRUE(std::ranges::equal(loaded.Key(i), model[static_cast<std::size_t>(i - 1)])) << step;
  };
  for (const Bytes& key : order) {
    // lower_bound gives the 0-based number of keys before the new one, the position InsertEntry
    // expects, so page and model stay in the same order.
    auto at = std::lower_bound(model.begin(), model.end(), key);
    int position = static_cast<int>(at - model.begin());
    model.insert(at, key);
    page.InsertEntry(key, position);
    // The pointer is set to the entry's own 1-based position; only the round trip checks it.
    page.SetPointer(position, position);
    page.UpdateCompression(position, true);
    check("insert");
  }
  while (!model.empty()) {
    // removed is a 1-based entry number.
    const int removed = static_cast<int>(random() % model.size()) + 1;
    int position = removed;
    // The removal is booked while the entry is still on the page, and only then deleted.
    page.UpdateCompression(position, false);
    page.DeleteEntry(position);
    model.erase(model.begin() + (removed - 1));
    // DeleteEntry moves position onto the entry now at that place, or onto the new last entry:
    // with 5 entries, deleting 5 leaves 4 and deleting 2 leaves 2.
    EXPECT_EQ(position, std::min(removed, static_cast<int>(model.size())));
    check("delete");
  }
}

// Four compression kinds, each unique and non-unique: eight runs.
INSTANTIATE_TEST_SUITE_P(AllKinds, PageCompressionModel,
                         ::testing::Combine(::testing::Values(IndexCompression::icNone, IndexCompression::icDuplicateByte,
                                                              IndexCompression::icTrailingByte, IndexCompression::icFull),
                                            ::testing::Bool()));

TEST(PageGeometry, CapacitiesAndOverflow) {
  // D = 1011. Key length 20: leaves and no-counts nodes 1011 / 24 = 42, nodes with
  // counts 1011 / 28 = 36.
  struct Case {
    PageType type;
    bool no_counts;
    IndexCompression kind;
    int capacity;
  } cases[] = {
      {PageType::Leaf, false, IndexCompression::icNone, 42},     {PageType::RootLeaf, false, IndexCompression::icFull, 42},
      {PageType::Node, false, IndexCompression::icNone, 36},     {PageType::RootNode, false, IndexCompression::icFull, 36},
      {PageType::Node, true, IndexCompression::icDuplicateByte, 42},
  };
  for (const Case& c : cases) {
    TPage page(kPageSize);
    page.Clear(Geometry(20, true, c.kind, c.no_counts));
    page.SetPageType(c.type);
    EXPECT_EQ(page.Capacity(), c.capacity) << int(c.type);
    // The count is set with no real entries stored; Overflows compares it with Capacity.
    page.SetEntryCount(c.capacity);
    EXPECT_FALSE(page.Overflows());
    page.SetEntryCount(c.capacity + 1);
    // A compressed leaf counts bytes instead: 43 zero keys fully compressed fit.
    bool compressed_leaf = page.IsCompressedLeaf();
    // A compressed leaf measures bytes, so the running size must be recounted for the 43 entries
    // before Overflows means anything.
    if (compressed_leaf) page.RecomputeCompression();
    EXPECT_EQ(page.Overflows(), !compressed_leaf) << int(c.type);
  }
  // A compressed leaf overflows once its compressed size passes D.
  TPage page = LeafPage(Geometry(20, true, IndexCompression::icDuplicateByte));
  // Each key carries i in its first two bytes, so the keys stay distinct and ordered; appending
  // stops at the first entry that overflows.
  for (int i = 0; !page.Overflows(); ++i) {
    Bytes key(20, 0);
    key[0] = static_cast<std::uint8_t>(i >> 8);
    key[1] = static_cast<std::uint8_t>(i);
    Append(page, key, i);
  }
  EXPECT_GT(page.CompressedSize(), page.DataSize());
  // Without that last entry the page still fits: it is the one that passes D.
  EXPECT_LE(page.CompressedSize() - static_cast<std::int32_t>(page.EntrySize(page.EntryCount())), page.DataSize());
  // Compression let more entries in than the 42 of the count-based capacity.
  EXPECT_GT(page.EntryCount(), page.Capacity());
  Bytes image(kPageSize);
  EXPECT_FALSE(page.SaveToDisk(image));  // an overflowing page is never written
}

TEST(PageNodes, CountsAndTheirSums) {
  TPage node(kPageSize);
  // A node with counts: pointers 101 to 103 and counts 10, 20, 30. IncCount makes 21 and DecCount
  // makes 29, so the sum is 60 and the counts before entry 3 are 10 + 21 = 31.
  node.Clear(Geometry(4, true, IndexCompression::icFull));
  node.SetPageType(PageType::RootNode);
  for (int i = 1; i <= 3; ++i) {
    Append(node, Hex("01 00 00 0" + std::to_string(i)), 100 + i);
    node.SetCount(i, 10 * i);
  }
  node.IncCount(2);
  node.DecCount(3);
  EXPECT_EQ(node.SumCounts(), 10 + 21 + 29);
  EXPECT_EQ(node.SumCountsBefore(3), 31);
  EXPECT_EQ(node.SumCountsBefore(1), 0);
  // Despite icFull, node entries are stored whole: 4 key bytes, a 4-byte pointer and a 4-byte
  // count.
  EXPECT_EQ(node.CompressedSize(), 0);  // node pages are never compressed
  Bytes image = Save(node);
  EXPECT_EQ(ToHex(image.data(), 13), "00 03 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(ToHex(image.data() + 13, 12), "01 00 00 01 65 00 00 00 0a 00 00 00");
  ExpectSameEntries(node, Load(image, node.Geometry()));

  // Without counts the entries are key and child only, and the count operations do
  // nothing; leaf entries count 1 each.
  TPage bare(kPageSize);
  // With no_counts set, SetCount and IncCount leave Count at 0, and an entry is the key and its
  // pointer only; the ninth saved byte checks that nothing follows the pointer.
  bare.Clear(Geometry(4, false, IndexCompression::icNone, true));
  bare.SetPageType(PageType::Node);
  Append(bare, Hex("01 00 00 01"), 7);
  bare.SetCount(1, 5);
  bare.IncCount(1);
  EXPECT_EQ(bare.Count(1), 0);
  EXPECT_EQ(ToHex(Save(bare).data() + 13, 9), "01 00 00 01 07 00 00 00 00");
  TPage leaf = LeafPage(Geometry(4, true, IndexCompression::icNone));
  Append(leaf, Hex("01 00 00 01"), 7);
  Append(leaf, Hex("01 00 00 02"), 8);
  // Leaf entries always count 1, so IncCount leaves entry 1 at 1 and the sum equals the entry
  // count.
  leaf.IncCount(1);
  EXPECT_EQ(leaf.Count(1), 1);
  EXPECT_EQ(leaf.SumCounts(), 2);
  EXPECT_EQ(leaf.SumCountsBefore(2), 1);
}

TEST(PageEntries, InsertAndDeletePositions) {
  TPage page = LeafPage(Geometry(2, true, IndexCompression::icNone));
  int position = 0;
  // InsertEntry(key, n) places the key after n entries and returns its 1-based index; inserting
  // "01 01" at 0 pushes "01 09" to index 3.
  EXPECT_EQ(page.InsertEntry(Hex("01 05"), position), 1);
  position = 1;
  EXPECT_EQ(page.InsertEntry(Hex("01 09"), position), 2);
  position = 0;
  EXPECT_EQ(page.InsertEntry(Hex("01 01"), position), 1);
  EXPECT_EQ(ToHex(page.Key(3).data(), 2), "01 09");
  page.SetKey(2, Hex("01"));  // short keys are zero-filled
  EXPECT_EQ(ToHex(page.Key(2).data(), 2), "01 00");
  position = 3;
  // Deleting the last entry of three leaves position on the new last entry, 2; deleting entry 1
  // leaves position at 1.
  page.DeleteEntry(position);
  EXPECT_EQ(position, 2);
  position = 1;
  page.DeleteEntry(position);
  EXPECT_EQ(position, 1);
  // One entry remains, so index 2 is out of range, and so is index 0 because entries start at 1.
  EXPECT_THROW(page.Key(2), std::out_of_range);
  EXPECT_THROW(page.Pointer(0), std::out_of_range);
}

TEST(PageImages, FreeAndParameterPages) {
  TPage page = LeafPage(Geometry(4, true, IndexCompression::icNone));
  Append(page, Hex("01 00 00 01"), 7);
  page.SetPrevPage(3);
  // After MarkFree the saved image keeps only a header: the entry area is zero even though an
  // entry was appended.
  page.MarkFree(12);
  Bytes image = Save(page);
  EXPECT_EQ(ToHex(image.data(), 13), "03 00 00 03 00 00 00 0c 00 00 00 00 00");
  EXPECT_TRUE(std::all_of(image.begin() + 13, image.end(), [](std::uint8_t b) { return b == 0; }));

  TPage parameters(kPageSize);
  parameters.Clear(Geometry(68, false, IndexCompression::icFull, true));
  parameters.SetPageType(PageType::TextParameters);
  // Parameter pages hold the 1011 bytes after the 13-byte header as raw data, with no entries.
  ASSERT_EQ(parameters.ParameterData().size(), 1011u);
  parameters.ParameterData()[0] = 0x16;
  parameters.ParameterData()[1010] = 0xAB;
  parameters.SetNextPage(5);
  Bytes written = Save(parameters);
  EXPECT_EQ(ToHex(written.data(), 13), "04 00 00 00 00 00 00 05 00 00 00 00 00");
  // Data bytes 0 and 1010 land at image offsets 13 and 1023, the first and last bytes after the
  // header.
  EXPECT_EQ(written[13], 0x16);
  EXPECT_EQ(written[1023], 0xAB);
  TPage read = Load(written, parameters.Geometry());
  EXPECT_EQ(read.Type(), PageType::TextParameters);
  EXPECT_EQ(read.NextPage(), 5);
  // Reading back keeps the page type, the next page and all parameter bytes.
  EXPECT_TRUE(std::ranges::equal(read.ParameterData(), parameters.ParameterData()));
}

TEST(PageImages, DamagedImagesAreRefused) {
  struct Case {
    const char* label;
    TPageGeometry geometry;
    const char* image;
  } cases[] = {
      {"entries past the page", Geometry(4, true, IndexCompression::icNone), "03 ff 00 00000000 00000000 0000"},
      {"prefix on the first entry", Geometry(4, true, IndexCompression::icDuplicateByte),
       "03 01 00 00000000 00000000 0000  01 00 00 01 01000000"},
      {"prefix longer than the key", Geometry(4, true, IndexCompression::icDuplicateByte),
       "03 02 00 00000000 00000000 0000  00 01 00 00 01 01000000  05 02000000"},
      {"trailing reaching into the tail", Geometry(6, false, IndexCompression::icTrailingByte),
       "03 01 00 00000000 00000000 0000  03 01 80000001 01000000"},
      {"prefix and trailing beyond the key", Geometry(4, true, IndexCompression::icFull),
       "03 02 00 00000000 00000000 0000  00 00 01 00 00 01 01000000  03 02 02000000"},
      {"entries without a key length", Geometry(0, true, IndexCompression::icNone), "03 01 00 00000000 00000000 0000 01000000"},
      {"unknown page type with entries", Geometry(4, true, IndexCompression::icNone),
       "09 01 00 00000000 00000000 0000  01 00 00 01 01000000"},
  };
  for (const Case& c : cases) {
    Bytes image = Hex(c.image);
    // Every image is padded with zeros to the 64-byte page size, so only the bytes listed make it
    // damaged.
    image.resize(64, 0);
    TPage page(64);
    page.Clear(c.geometry);
    EXPECT_FALSE(page.LoadFromDisk(image)) << c.label;
    // A refused image leaves the page with no entries rather than a partial load.
    EXPECT_EQ(page.EntryCount(), 0) << c.label;
  }
  TPage page(64);
  page.Clear(Geometry(4, true, IndexCompression::icNone));
  // An image one byte shorter than the page is refused, even though it is all zeros.
  EXPECT_FALSE(page.LoadFromDisk(Bytes(63, 0)));  // shorter than the page
}

}  // namespace
}  // namespace kiln
