// The fixture tables' index files, written by an independent implementation of the
// format, read through the index file and its block cache: header and descriptors
// pass the checks, the trees pass the tree checker, and a walk over each index
// returns the rows of rows.json in the order their values give, with the keys those
// values make.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/index/index_file.h"
#include "engine/index/index_file_support.h"
#include "engine/index/index_tree.h"
#include "engine/index/key_range.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"
#include "platform/ansi_text.h"

namespace kiln {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Bytes;

// KILN_FIXTURES overrides the location. Otherwise the tables sit in fixtures/tables, two
// directories up from this source file.
fs::path FixtureDir() {
  if (const char* dir = std::getenv("KILN_FIXTURES")) return fs::path(dir) / "tables";
  return fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "tables";
}

json ReadJson(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

class IndexFileFixture : public ::testing::TestWithParam<const char*> {
 protected:
  // The tag carries the table name, so each parameter gets its own scratch directory.
  IndexFileFixture() : env_(std::string("fixture_") + GetParam()) {}

  void SetUp() override {
    const std::string table = GetParam();
    // The tests work on copies, so the fixture files are never written.
    for (const char* extension : {".dat", ".idx"})
      fs::copy_file(FixtureDir() / (table + extension), env_.dir.Path() / (table + extension));
    rows_ = ReadJson(FixtureDir() / (table + ".rows.json"));

    // The data file opens first because the index page size and the encryption flag come from its
    // header.
    data_ = std::make_unique<TDataFile>(env_.engine, &env_.table, nullptr, env_.password);
    data_->SetFileName((env_.dir.Path() / (table + ".dat")).string());
    data_->SetTableName(table);
    data_->Open();
    index_ = env_.NewFile(table, data_->Header().index_page_size, data_->Encrypted());
    index_->Open();
  }

  const std::vector<TFieldDefinition>& Fields() const { return data_->Fields(); }

  TIndexTree Tree(int slot) {
    TKeyLayout layout = index_->Layout(slot, Fields());
    // The layout is captured by value, so the comparator outlives this local.
    return TIndexTree(*index_, slot, [layout](KeyView a, KeyView b) { return layout.Compare(a, b); });
  }

  std::int32_t RecordIdOf(std::int32_t record) {
    Bytes image = data_->ReadRecord(record);
    return TConstRecordView(image).RecordID();
  }

  // The key of row `row` (0-based) for `slot`, made from the row's values in rows.json.
  KeyBytes KeyFromRow(int slot, std::size_t row) {
    const TIndexDescriptor& d = index_->Descriptor(slot);
    // The key is zero-filled, so null parts and the unused tail of a string stay zero.
    KeyBytes key(d.key_length, 0);
    std::size_t at = 0;
    for (int number : d.FieldList()) {
      const TFieldDefinition& field = Fields().at(static_cast<std::size_t>(number - 1));
      const json& value = rows_[row][AnsiToUtf8(field.name)];
      // Each part is a presence byte plus its width: a String of size 20 takes 1 + 21 = 22 bytes,
      // and a SmallInt takes 1 + 2.
      const std::size_t width = field.type == FieldType::String ? field.size + 1u : 2u;
      if (!value.is_null()) {
        key[at] = 1;
        if (field.type == FieldType::String) {
          std::string text = Utf8ToAnsi(value.get<std::string>());
          // Case-insensitive indexes hold upper-cased text.
          if (d.case_insensitive) text = AnsiUpperCase(text);
          std::copy(text.begin(), text.end(), key.begin() + static_cast<std::ptrdiff_t>(at + 1));
        } else {
          EXPECT_EQ(field.type, FieldType::SmallInt) << field.name;
          StoreInt16Key(static_cast<std::int16_t>(value.get<int>()), key.data() + at + 1);
        }
      }
      at += 1 + width;
    }
    // Non-unique keys end with the record's RecordID, which keeps equal values apart. Row n is
    // physical record n + 1.
    if (!d.unique) StoreInt32Key(RecordIdOf(static_cast<std::int32_t>(row + 1)), key.data() + at);
    return key;
  }

  // Physical record numbers of rows.json in the order of their keys for `slot`.
  std::vector<std::int32_t> ExpectedOrder(int slot, const std::function<bool(const json&)>& keep = {}) {
    std::vector<std::pair<KeyBytes, std::int32_t>> keyed;
    for (std::size_t row = 0; row < rows_.size(); ++row) {
      if (keep && !keep(rows_[row])) continue;
      keyed.emplace_back(KeyFromRow(slot, row), static_cast<std::int32_t>(row + 1));
    }
    // Pairs sort by key bytes, then by record number.
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::int32_t> order;
    for (const auto& entry : keyed) order.push_back(entry.second);
    return order;
  }

  test::IndexFileEnv env_;
  json rows_;
  std::unique_ptr<TDataFile> data_;
  std::unique_ptr<TIndexFile> index_;
};

TEST_P(IndexFileFixture, HeaderDescriptorsAndTreesAreSound) {
  EXPECT_NO_THROW(index_->Verify(Fields()));
  std::vector<std::string> lines;
  // Passing true makes Repair check only, and it returns true with nothing logged for a sound
  // file.
  EXPECT_TRUE(index_->Repair(Fields(), true, [&](const std::string& line) { lines.push_back(line); }));
  EXPECT_TRUE(lines.empty());
  auto fault = index_->CheckTrees(Fields());
  // The message is built only on failure, so fault-> is read only when a fault exists.
  EXPECT_FALSE(fault) << "page " << fault->page << ": " << fault->what;
  EXPECT_EQ(index_->BlockCount(), static_cast<std::uint32_t>(index_->NextPageNumber() - 1));
  // The file ends exactly where the next unallocated page would start.
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(env_.PathOf(GetParam()))),
            PageOffset(index_->NextPageNumber(), index_->PageSize()));
}

TEST_P(IndexFileFixture, EveryIndexWalksTheRowsInKeyOrder) {
  ASSERT_GT(rows_.size(), 0u);
  // Slot 0 is the primary index, and the secondary slots run up to SecondaryCount inclusive.
  for (int slot = 0; slot <= index_->SecondaryCount(); ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    TIndexTree tree = Tree(slot);
    TKeyLayout layout = index_->Layout(slot, Fields());
    std::vector<std::int32_t> walked;
    tree.MarkRange(LowestKey(layout), HighestKey(layout), [&](std::int32_t r) { walked.push_back(r); });
    EXPECT_EQ(walked, ExpectedOrder(slot));
    // The count equals the row count, so each row has exactly one key.
    EXPECT_EQ(tree.CountKeysInRange(LowestKey(layout), HighestKey(layout)), static_cast<std::int64_t>(rows_.size()));
    for (std::size_t row = 0; row < rows_.size(); ++row)
      ASSERT_TRUE(tree.KeyExists(KeyFromRow(slot, row))) << "row " << row + 1;
  }
}

TEST_P(IndexFileFixture, AConditionRangeOnTheFirstKeyFieldWalksItsRows) {
  // The first key field of the primary index, compared with the value of a row in
  // the middle of rows.json.
  const TIndexDescriptor& primary = index_->Descriptor(0);
  const TFieldDefinition& field = Fields().at(static_cast<std::size_t>(primary.FieldList().front() - 1));
  const std::string name = AnsiToUtf8(field.name);
  // The pivot is the value of the middle row.
  const json pivot = rows_[rows_.size() / 2][name];
  ASSERT_FALSE(pivot.is_null());
  KeyBytes pivot_key = KeyFromRow(0, rows_.size() / 2);
  const std::size_t width = field.type == FieldType::String ? field.size + 1u : 2u;
  // The constant is the pivot key's first part without its presence byte: width bytes starting at
  // offset 1.
  KeyBytes constant(pivot_key.begin() + 1, pivot_key.begin() + 1 + static_cast<std::ptrdiff_t>(width));
  TKeyLayout layout = index_->Layout(0, Fields());
  TIndexTree tree = Tree(0);

  struct Case {
    RangeOperator op;
    std::function<bool(const json&, const json&)> holds;
  };
  auto less = [](const json& a, const json& b) {
    return a.is_string() ? Utf8ToAnsi(a.get<std::string>()) < Utf8ToAnsi(b.get<std::string>()) : a.get<int>() < b.get<int>();
  };
  // A null value satisfies none of the operators, so rows with a null first field fall outside
  // every range.
  const Case cases[] = {
      {RangeOperator::Equal, [&](const json& v, const json& p) { return !v.is_null() && v == p; }},
      {RangeOperator::Greater, [&](const json& v, const json& p) { return !v.is_null() && less(p, v); }},
      {RangeOperator::LessOrEqual, [&](const json& v, const json& p) { return !v.is_null() && !less(p, v); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    std::optional<TKeyRange> range = ConditionRange(layout, c.op, constant);
    ASSERT_TRUE(range);
    std::vector<std::int32_t> walked;
    tree.MarkRange(range->start, range->end, [&](std::int32_t r) { walked.push_back(r); });
    std::vector<std::int32_t> expected = ExpectedOrder(0, [&](const json& row) { return c.holds(row[name], pivot); });
    if (c.op == RangeOperator::Equal) {
      // Equal must at least find the pivot's own row.
      EXPECT_FALSE(expected.empty());
    }
    EXPECT_EQ(walked, expected);
  }
}

// Every test runs once per table.
INSTANTIATE_TEST_SUITE_P(Tables, IndexFileFixture, ::testing::Values("Provider", "Address", "InsurancePlan"));

}  // namespace
}  // namespace kiln
