// Conformance with index files written by an independent implementation of the
// format: header and descriptors decode as the schema says, every page decodes, the
// trees are well formed, and every leaf key is the key our engine builds from the
// record it points to, in our key order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "engine/core/data_engine.h"
#include "engine/index/index_header.h"
#include "engine/index/index_structure.h"
#include "engine/index/key_layout.h"
#include "engine/index/page.h"
#include "engine/table/record_view.h"
#include "engine/table/table_structure.h"
#include "platform/ansi_text.h"

namespace kiln {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// KILN_FIXTURES overrides the folder. Otherwise the folder is found two levels above this source
// file, so tests/engine/index/index_fixture_test.cpp gives tests/engine/fixtures/tables.
fs::path FixtureDir() {
  if (const char* dir = std::getenv("KILN_FIXTURES")) return fs::path(dir) / "tables";
  return fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "tables";
}

// A file that cannot be opened yields empty bytes, which the size checks in SetUp then reject.
Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

json ReadJson(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// Any other name, "none" included, maps to no compression.
IndexCompression CompressionNamed(const std::string& name) {
  if (name == "duplicate") return IndexCompression::icDuplicateByte;
  if (name == "trailing") return IndexCompression::icTrailingByte;
  if (name == "full") return IndexCompression::icFull;
  return IndexCompression::icNone;
}

class IndexFixture : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    fs::path dir = FixtureDir();
    std::string table = GetParam();
    data_ = ReadFile(dir / (table + ".dat"));
    index_ = ReadFile(dir / (table + ".idx"));
    schema_ = ReadJson(dir / (table + ".schema.json"));
    rows_ = ReadJson(dir / (table + ".rows.json"));
    // The size checks come before decoding, so the fixed-size spans below stay inside the file
    // images.
    ASSERT_GE(data_.size(), kTableHeaderSize) << dir;
    ASSERT_GE(index_.size(), static_cast<std::size_t>(kFirstPageOffset)) << dir;
    TTableHeader table_header =
        TTableHeader::Decode(std::span<const std::uint8_t, kTableHeaderSize>(data_.data(), kTableHeaderSize));
    structure_ = TTableStructure(table_header);
    structure_.LoadFieldDefinitions(
        std::span(data_.data() + kTableHeaderSize, kFieldDefinitionSize * table_header.field_count));
    // The index page size is taken from the table's header and not from the index file.
    page_size_ = table_header.index_page_size;
    header_ = TIndexHeader::Decode(std::span<const std::uint8_t, kIndexHeaderSize>(index_.data(), kIndexHeaderSize));
    // Every slot is decoded whether used or not, and slot n starts n descriptor sizes after the
    // block offset.
    for (int slot = 0; slot < kIndexSlotCount; ++slot)
      descriptors_[slot] = TIndexDescriptor::Decode(std::span<const std::uint8_t, kIndexDescriptorSize>(
          index_.data() + kDescriptorBlockOffset + slot * kIndexDescriptorSize, kIndexDescriptorSize));
  }

  // Record n is read from the data file image at the structure's offset for n and is record_size
  // bytes long.
  TConstRecordView Record(std::int32_t n) const {
    return TConstRecordView(
        std::span(data_.data() + structure_.RecordOffset(n), structure_.Header().record_size));
  }

  std::span<const std::uint8_t> PageImage(std::int32_t page) const {
    return std::span(index_.data() + PageOffset(page, page_size_), static_cast<std::size_t>(page_size_));
  }

  // Schema names are UTF-8 and are converted before lookup, and an unknown name gives 0.
  int FieldNumber(const std::string& utf8_name) const {
    const TFieldDefinition* field = structure_.FieldNamed(Utf8ToAnsi(utf8_name));
    return field ? field->number : 0;
  }

  // Walks the subtree of `page` at `depth`, appending its leaf entries to `leaves`,
  // and returns its key count. Checks types, first keys of node entries, counts,
  // decoding and re-encoding.
  std::int64_t Walk(std::int32_t page_number, int slot, bool root, std::vector<std::pair<Bytes, std::int32_t>>& leaves,
                    std::vector<std::vector<std::int32_t>>& levels, std::size_t depth) {
    // Each depth keeps its pages in visiting order, left to right, for the sibling-link check in
    // the tree test.
    if (levels.size() <= depth) levels.resize(depth + 1);
    levels[depth].push_back(page_number);
    EXPECT_TRUE(header_.IsValidPagePointer(page_number) && page_number != 0) << page_number;
    // A page number outside 1..PageCount is reported by the check above and is not followed.
    if (page_number <= 0 || page_number > header_.PageCount()) return 0;
    TPage page(page_size_);
    // Setting the slot's geometry first lets LoadFromDisk decode the keys of that index.
    page.Clear(TPageGeometry::Of(descriptors_[slot]));
    auto image = PageImage(page_number);
    EXPECT_TRUE(page.LoadFromDisk(image)) << "page " << page_number;
    EXPECT_GT(page.EntryCount(), 0) << "page " << page_number;
    EXPECT_EQ(page.IsRoot(), root) << "page " << page_number;
    EXPECT_FALSE(page.Overflows()) << "page " << page_number;
    if (page.IsCompressedLeaf()) {
      // Our counting rules give what the other writer chose, so the page is written
      // back byte for byte.
      TPage recount = page;
      // Recomputing the prefix and trailing lengths must give the stored lengths for every entry.
      recount.RecomputeCompression();
      for (int i = 1; i <= page.EntryCount(); ++i) {
        EXPECT_EQ(recount.PrefixLength(i), page.PrefixLength(i)) << "page " << page_number << " entry " << i;
        EXPECT_EQ(recount.TrailingLength(i), page.TrailingLength(i)) << "page " << page_number << " entry " << i;
      }
      // Bytes 11 and 12 of the image hold the compressed size, little-endian.
      EXPECT_EQ(image[11] | (image[12] << 8), page.CompressedSize()) << "page " << page_number;
    }
    Bytes again(static_cast<std::size_t>(page_size_));
    EXPECT_TRUE(page.SaveToDisk(again));
    // Only the page header and the encoded entries are compared, and the rest of the page is left
    // unchecked.
    std::size_t used = kPageHeaderSize + page.EncodedEntriesSize();
    EXPECT_TRUE(std::equal(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(used), image.begin()))
        << "page " << page_number;
    if (page.IsLeaf()) {
      for (int i = 1; i <= page.EntryCount(); ++i)
        leaves.emplace_back(Bytes(page.Key(i).begin(), page.Key(i).end()), page.Pointer(i));
      // A leaf's key count is its entry count, and its keys are appended in page order, which
      // keeps the leaves in tree order.
      return page.EntryCount();
    }
    std::int64_t total = 0;
    for (int i = 1; i <= page.EntryCount(); ++i) {
      std::size_t first = leaves.size();
      std::int64_t under = Walk(page.Pointer(i), slot, false, leaves, levels, depth + 1);
      // A subtree that yielded no leaves has no first key to compare with the separator.
      if (first < leaves.size()) {
        EXPECT_TRUE(std::ranges::equal(page.Key(i), leaves[first].first)) << "separator " << i << " of page " << page_number;
      }
      // When counts are kept, each node entry's count must equal the number of leaf keys below it.
      if (!descriptors_[slot].no_counts) {
        EXPECT_EQ(page.Count(i), under) << "entry " << i << " of page " << page_number;
      }
      total += under;
    }
    return total;
  }

  Bytes data_, index_;
  json schema_, rows_;
  TTableStructure structure_;
  std::int32_t page_size_ = 0;
  TIndexHeader header_;
  TIndexDescriptor descriptors_[kIndexSlotCount];
};

TEST_P(IndexFixture, HeaderOpensWithTheBuiltInSignature) {
  TDataEngine engine;
  EXPECT_NO_THROW(header_.CheckOnOpen(kBuiltInSignatureDigest, kBuiltInSignatureDigest, engine, GetParam()));
  EXPECT_EQ(header_.version, kIndexFormatVersion);
  // The file ends exactly where page next_page would start, so no page lies beyond the header's
  // count.
  EXPECT_EQ(static_cast<std::int64_t>(index_.size()), PageOffset(header_.next_page, page_size_));
  EXPECT_EQ(header_.secondary_count, schema_["indexes"].size());
  // Slots past the used secondaries must have neither a root page nor an aux page.
  for (int slot = header_.secondary_count + 1; slot < kIndexSlotCount; ++slot) {
    EXPECT_EQ(header_.root_pages[static_cast<std::size_t>(slot)], 0) << slot;
    EXPECT_EQ(header_.aux_pages[static_cast<std::size_t>(slot)], 0) << slot;
  }
  std::array<std::uint8_t, kIndexHeaderSize> again;
  TIndexHeader copy = header_;
  // Decode does not read the flag at 290, so it is copied from the file before the whole header is
  // re-encoded and compared.
  copy.changed = index_[290] != 0;
  copy.Encode(again);
  EXPECT_TRUE(std::equal(again.begin(), again.end(), index_.begin()));
}

TEST_P(IndexFixture, DescriptorsMatchTheSchema) {
  TDataEngine engine;
  for (int slot = 0; slot <= header_.secondary_count; ++slot) {
    const json& expected = slot == 0 ? schema_["primary_index"] : schema_["indexes"][static_cast<std::size_t>(slot - 1)];
    const TIndexDescriptor& d = descriptors_[slot];
    SCOPED_TRACE("slot " + std::to_string(slot));
    // The primary in slot 0 has an empty name, and secondary names are compared after conversion
    // from UTF-8.
    EXPECT_EQ(d.name, slot == 0 ? "" : Utf8ToAnsi(expected["name"].get<std::string>()));
    std::vector<int> fields;
    for (const json& name : expected["fields"]) fields.push_back(FieldNumber(name.get<std::string>()));
    EXPECT_EQ(d.FieldList(), fields);
    EXPECT_EQ(d.field_count, fields.size());
    // The primary is always unique, and a secondary counts as unique unless the schema says
    // otherwise.
    EXPECT_EQ(d.unique, slot == 0 || expected.value("unique", true));
    EXPECT_EQ(d.case_insensitive, expected.value("case_insensitive", false));
    EXPECT_EQ(d.descending, expected.value("descending", false));
    EXPECT_EQ(d.Compression(), CompressionNamed(expected.value("compression", "none")));
    EXPECT_FALSE(d.no_counts);
    TKeyLayout layout = TKeyLayout::Make(d, structure_.Fields(), page_size_, engine, GetParam());
    // The stored key length must equal the length the layout computes from the table's fields.
    EXPECT_EQ(d.key_length, layout.KeyLength());
    std::array<std::uint8_t, kIndexDescriptorSize> again;
    d.Encode(again);
    EXPECT_TRUE(std::equal(again.begin(), again.end(), index_.begin() + kDescriptorBlockOffset + slot * kIndexDescriptorSize));
  }
  EXPECT_EQ(descriptors_[kTextIndexSlot], TIndexDescriptor::EmptyTextIndex());
  EXPECT_EQ(header_.root_pages[kTextIndexSlot], 0);
}

TEST_P(IndexFixture, StructureVerifiesAndRepairFindsNothing) {
  TDataEngine engine;
  TIndexStructure structure(page_size_);
  structure.LoadHeader(std::span<const std::uint8_t, kIndexHeaderSize>(index_.data(), kIndexHeaderSize));
  structure.LoadDescriptors(
      std::span<const std::uint8_t, kDescriptorBlockSize>(index_.data() + kDescriptorBlockOffset, kDescriptorBlockSize));
  EXPECT_NO_THROW(structure.CheckOnOpen(kBuiltInSignatureDigest, kBuiltInSignatureDigest, engine, GetParam()));
  EXPECT_NO_THROW(structure.Verify(structure_.Fields(), engine, GetParam()));
  std::vector<std::string> lines;
  // For a sound file, Repair must succeed and report no lines.
  EXPECT_TRUE(structure.Repair(structure_.Fields(), true, [&](const std::string& line) { lines.push_back(line); }));
  EXPECT_TRUE(lines.empty()) << lines.front();
  // Written back, the descriptor block is the file's (unused slots are zero there too).
  std::vector<std::uint8_t> block = structure.DescriptorBlockImage();
  EXPECT_TRUE(std::equal(block.begin(), block.end(), index_.begin() + kDescriptorBlockOffset));
}

TEST_P(IndexFixture, TreesHoldTheKeysOfEveryRecordInKeyOrder) {
  TDataEngine engine;
  std::set<std::int32_t> reachable;
  for (int slot = 0; slot <= header_.secondary_count; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    TKeyLayout layout = TKeyLayout::Make(descriptors_[slot], structure_.Fields(), page_size_, engine, GetParam());
    std::vector<std::pair<Bytes, std::int32_t>> leaves;
    std::vector<std::vector<std::int32_t>> levels;
    std::int32_t root = header_.root_pages[static_cast<std::size_t>(slot)];
    ASSERT_NE(root, 0);
    std::int64_t total = Walk(root, slot, true, leaves, levels, 0);
    // The tree must hold one key per row.
    EXPECT_EQ(total, static_cast<std::int64_t>(rows_.size()));
    ASSERT_EQ(leaves.size(), rows_.size());
    std::set<std::int32_t> records;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      const auto& [key, record] = leaves[i];
      // Leaf pointers are record numbers counted from 1.
      ASSERT_GE(record, 1);
      ASSERT_LE(record, static_cast<std::int32_t>(rows_.size()));
      records.insert(record);
      EXPECT_EQ(key, layout.BuildKey(Record(record))) << "leaf entry " << i << ", record " << record;
      if (i > 0) {
        // Each key must be strictly greater than the one before, so no two leaf keys are equal.
        EXPECT_LT(layout.Compare(leaves[i - 1].first, key), 0) << "leaf entry " << i;
      }
    }
    // Together with the count checks, this set size shows that every record appears exactly once.
    EXPECT_EQ(records.size(), rows_.size());
    // Pages of one level are chained both ways, left to right.
    for (const auto& level : levels) {
      for (std::size_t i = 0; i < level.size(); ++i) {
        TPage page(page_size_);
        page.Clear(TPageGeometry::Of(descriptors_[slot]));
        ASSERT_TRUE(page.LoadFromDisk(PageImage(level[i])));
        EXPECT_EQ(page.PrevPage(), i == 0 ? 0 : level[i - 1]);
        EXPECT_EQ(page.NextPage(), i + 1 == level.size() ? 0 : level[i + 1]);
      }
      reachable.insert(level.begin(), level.end());
    }
  }
  // Free pages are chained from the header and are not part of any tree.
  for (std::int32_t page = header_.first_free_page, steps = 0; page != 0 && steps <= header_.PageCount(); ++steps) {
    ASSERT_TRUE(header_.IsValidPagePointer(page));
    EXPECT_EQ(reachable.count(page), 0u) << page;
    reachable.insert(page);
    TPage free_page(page_size_);
    ASSERT_TRUE(free_page.LoadFromDisk(PageImage(page)));
    // A free page holds no entries.
    EXPECT_EQ(free_page.EntryCount(), 0);
    page = free_page.NextPage();
  }
  // Tree pages and free pages together must account for every page of the file.
  EXPECT_EQ(static_cast<std::int32_t>(reachable.size()), header_.PageCount());
}

// Each name is a table whose four fixture files SetUp reads.
INSTANTIATE_TEST_SUITE_P(Tables, IndexFixture, ::testing::Values("Provider", "Address", "InsurancePlan"));

}  // namespace
}  // namespace kiln
