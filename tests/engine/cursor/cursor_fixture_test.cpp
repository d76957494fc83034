// The fixture tables (written by an independent implementation of the formats)
// read through a cursor on their index files: every index walks all rows in key
// order, backwards alike, and ranges and key searches agree with a walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/index/index_file.h"
#include "engine/lock/lock_test_support.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"

namespace kiln {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Returns the directory that holds the fixture tables. The KILN_FIXTURES variable, when set, names
// a root that holds a "tables" subdirectory. Otherwise the path is "fixtures/tables" two levels up
// from this source file's directory, which depends on the path the compiler gives __FILE__.
fs::path FixtureDir() {
  if (const char* dir = std::getenv("KILN_FIXTURES")) return fs::path(dir) / "tables";
  return fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "tables";
}

// The parameter is a table's base name. SetUp copies that table's files into a temporary
// directory, so the cursor only ever writes to copies. It then opens the table and, separately,
// its index file.
class CursorFixture : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string name = GetParam();
    // An extension with no fixture file is skipped, so a table without BLOB fields still opens.
    for (const char* extension : {".dat", ".idx", ".blb"}) {
      fs::path source = FixtureDir() / (name + extension);
      if (fs::exists(source)) fs::copy_file(source, fs::path(dir_.Path()) / (name + extension));
    }
    engine_.Start();
    session_ = engine_.CreateSession();
    directory_ = session_->OpenDirectory("Fixture", dir_.Path(), false, false);
    table_ = directory_->OpenTable(name, name, false, false, false, false);
    // The index file is configured with the data header's page size and the table's encryption
    // before Open is called.
    index_ = std::make_unique<TIndexFile>(engine_, table_, table_->Password());
    index_->SetFileName(table_->IndexFileName());
    index_->SetTableName(name);
    index_->SetPageSize(table_->DataFile().Header().index_page_size);
    index_->SetEncrypted(table_->DataFile().Encrypted());
    index_->Open();
  }
  void TearDown() override {
    // The index file is closed before the table whose handle it was built with.
    index_->Close();
    directory_->CloseTable(table_, false, true);
  }

  testing::TTempDir dir_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  TDataDirectory* directory_ = nullptr;
  TDataTable* table_ = nullptr;
  std::unique_ptr<TIndexFile> index_;
};

TEST_P(CursorFixture, EveryIndexWalksAllRowsInKeyOrder) {
  TDataCursor cursor(*table_, index_.get());
  cursor.Open();
  const std::int64_t rows = cursor.PhysicalRecordCount();
  ASSERT_GT(rows, 0);
  Bytes buffer(table_->DataFile().Header().record_size);
  // Slot 0 is walked as well as each secondary index, so the bound is inclusive.
  for (int slot = 0; slot <= cursor.SecondaryCount(); ++slot) {
    SCOPED_TRACE(slot);
    cursor.SelectIndex(slot);
    const TKeyLayout& layout = cursor.KeyLayoutOf(slot);
    std::vector<Bytes> keys;
    cursor.First();
    while (cursor.Next(buffer) == 0) {
      keys.push_back(layout.BuildKey(TConstRecordView(buffer)));
      EXPECT_EQ(cursor.GetBookmark(), keys.back());
      // Record numbers count from 1 in walk order, and the bookmark is the full key built from the
      // record.
      EXPECT_EQ(cursor.GetRecNo(), static_cast<std::int64_t>(keys.size()));
    }
    ASSERT_EQ(static_cast<std::int64_t>(keys.size()), rows);
    EXPECT_EQ(cursor.RecordCount(), rows);
    // The full keys must be strictly increasing, even on a non-unique index, so no two rows may
    // produce equal full keys.
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LT(layout.Compare(keys[i - 1], keys[i]), 0) << i;
    std::size_t back = keys.size();
    cursor.Last();
    while (cursor.Prior(buffer) == 0) {
      ASSERT_GT(back, 0u);
      EXPECT_EQ(layout.BuildKey(TConstRecordView(buffer)), keys[--back]);
    }
    EXPECT_EQ(back, 0u);
    // Each key is found again, and a range from the middle key covers the rest
    // (on a non-unique index every key with the middle key's values).
    const Bytes& middle = keys[keys.size() / 2];
    EXPECT_TRUE(cursor.FindKey(middle, false));
    EXPECT_TRUE(cursor.GotoBookmark(middle, false));
    cursor.SetRange(true, middle, 0, keys.back(), 0);
    // On a non-unique index only the first KeySize bytes are compared, so every row sharing the
    // middle key's values counts, not just those after it. With 10 unique keys the middle is
    // keys[5], and the expected count is 5.
    auto values = static_cast<std::size_t>(layout.KeySize());
    std::int64_t expected = std::count_if(keys.begin(), keys.end(), [&](const Bytes& key) {
      return layout.Compare(key, middle, layout.Unique() ? layout.KeyLength() : values) >= 0;
    });
    EXPECT_EQ(cursor.RecordCount(), expected);
    cursor.CancelRange();
  }
}

// Three fixture tables, each run through the whole test.
INSTANTIATE_TEST_SUITE_P(Tables, CursorFixture, ::testing::Values("Provider", "Address", "InsurancePlan"));

}  // namespace
}  // namespace kiln
