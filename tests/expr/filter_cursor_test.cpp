// Filters over a real table: the data file and index pages of an open cursor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/data_cursor.h"
#include "engine/data_directory.h"
#include "engine/data_engine.h"
#include "engine/data_file.h"
#include "engine/data_session.h"
#include "engine/data_table.h"
#include "engine/index_tree.h"
#include "engine/memory_page_store.h"
#include "engine/record_view.h"
#include "expr/cursor_filter_source.h"
#include "expr/filter_list.h"
#include "filter_support.h"

namespace kiln::test {
namespace {

TFieldDefinition MakeField(std::string name, FieldType type, std::uint16_t size = 0) {
  TFieldDefinition field;
  field.name = std::move(name);
  field.type = type;
  field.size = size;
  return field;
}

// "Address" with Type (Integer) and Name (String 10); indexes: RecordID, "ByType".
class AddressTable : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kiln_filter_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    path_ = pattern;
    TEngineSettings settings;
    settings.table_read_lock_retry_count = settings.table_write_lock_retry_count = 3;
    settings.table_read_lock_wait_time = settings.table_write_lock_wait_time = 0;
    engine_.SetSettings(settings);
    engine_.Start();
    TDataSession* session = engine_.CreateSession();
    session->SetLockRetryCount(2);
    session->SetLockWaitTime(0);
    directory_ = session->OpenDirectory("Practice", path_, false, false);
    directory_->CreateTable("Address", false, {},
                            {MakeField("Type", FieldType::Integer), MakeField("Name", FieldType::String, 10)});
    table_ = directory_->OpenTable("Address", "Address", false, false, false, false);
    pages_ = std::make_unique<TMemoryPageStore>(engine_, 1024, "Address");
    pages_->SetDescriptor(0, TIndexDescriptor::DefaultPrimary());
    TIndexDescriptor by_type;
    by_type.name = "ByType";
    by_type.SetFields({1});
    by_type.key_length = TKeyLayout::Describe(by_type, table_->DataFile().Fields()).KeyLength();
    pages_->SetDescriptor(1, by_type);
    cursor_ = std::make_unique<TDataCursor>(*table_, pages_.get());
    cursor_->Open();
    // Records go in through the data file and the index trees directly, as the
    // cursor's own insert would put them.
    const auto& fields = table_->DataFile().Fields();
    std::vector<TIndexTree> trees;
    for (int slot = 0; slot <= 1; ++slot) {
      const TKeyLayout* layout = &cursor_->KeyLayoutOf(slot);
      trees.emplace_back(*pages_, slot, [layout](KeyView a, KeyView b) { return layout->Compare(a, b); });
    }
    for (int i = 0; i < 200; ++i) {
      std::vector<std::uint8_t> record(cursor_->RecordSize(), 0);
      TRecordView view(record);
      view.SetInteger(fields[0], 10 + i % 5);
      view.SetString(fields[1], "N" + std::to_string(i));
      std::int32_t number = table_->DataFile().InsertRecord(record);
      for (int slot = 0; slot <= 1; ++slot)
        trees[static_cast<std::size_t>(slot)].InsertKey(cursor_->KeyLayoutOf(slot).BuildKey(TConstRecordView(record)),
                                                        number);
      if (i % 5 == 0) type_ten_.push_back(static_cast<std::uint32_t>(number));
    }
  }
  void TearDown() override {
    cursor_.reset();
    if (table_ != nullptr) directory_->CloseTable(table_, false, true);
    std::filesystem::remove_all(path_);
  }

  std::string path_;
  TDataEngine engine_;
  TDataDirectory* directory_ = nullptr;
  TDataTable* table_ = nullptr;
  std::unique_ptr<TMemoryPageStore> pages_;
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<std::uint32_t> type_ten_;
};

TEST_F(AddressTable, TypeEqualsTenComesFromTheIndexWithoutReadingRecords) {
  ASSERT_EQ(type_ten_.size(), 40u);
  TCursorFilterSource source(*cursor_, pages_.get());
  TFilterList filters(source.FilterCursor(engine_));
  TFilter* filter = filters.AddExpressionFilter("Type = 10", {});
  EXPECT_EQ(filter->Level(), kOptimisationFull);
  filters.Activate(filter);
  EXPECT_EQ(source.RecordsRead(), 0u);
  EXPECT_EQ(Members(filters.Visibility()), type_ten_);
  EXPECT_EQ(filters.VisibleCount(), 40u);
}

TEST_F(AddressTable, WithoutIndexesEveryRecordIsReadOnceForTheSameResult) {
  TCursorFilterSource source(*cursor_, nullptr);
  TFilterList filters(source.FilterCursor(engine_));
  filters.Activate(filters.AddExpressionFilter("Type = 10", {}));
  EXPECT_EQ(source.RecordsRead(), 200u);
  EXPECT_EQ(Members(filters.Visibility()), type_ten_);
}

TEST_F(AddressTable, CursorNavigatesAndCountsOnlyTheFilteredRecords) {
  TCursorFilterSource source(*cursor_, pages_.get());
  TFilterList filters(source.FilterCursor(engine_));
  filters.Activate(filters.AddExpressionFilter("Type = 10", {}));
  cursor_->SetVisibility(&filters);
  for (int slot : {0, 1}) {
    cursor_->SelectIndex(slot);
    cursor_->First();
    std::vector<std::uint8_t> buffer(cursor_->RecordSize());
    std::vector<std::uint32_t> seen;
    while (cursor_->Next(buffer) == 0) seen.push_back(static_cast<std::uint32_t>(cursor_->CurrentRecordNumber()));
    EXPECT_EQ(seen, type_ten_) << slot;
    EXPECT_EQ(cursor_->RecordCount(), 40) << slot;
  }
  filters.DeactivateAll();
  EXPECT_EQ(cursor_->RecordCount(), 200);
  cursor_->SetVisibility(nullptr);
}

TEST_F(AddressTable, CursorChangesKeepTheFilterCurrent) {
  TCursorFilterSource source(*cursor_, pages_.get());
  TFilterList filters(source.FilterCursor(engine_));
  filters.Activate(filters.AddExpressionFilter("Type = 10", {}));
  cursor_->SetVisibility(&filters);
  const auto& fields = table_->DataFile().Fields();
  std::vector<std::uint8_t> record(cursor_->RecordSize(), 0);
  TRecordView(record).SetInteger(fields[0], 10);
  cursor_->InsertRecord(record);
  auto added = static_cast<std::uint32_t>(TConstRecordView(record).Link());
  EXPECT_TRUE(filters.IsVisible(added));
  EXPECT_EQ(cursor_->RecordCount(), 41);

  // Edited so that it no longer matches: gone at once.
  cursor_->First();
  std::vector<std::uint8_t> buffer(cursor_->RecordSize());
  ASSERT_EQ(cursor_->Next(buffer), 0);
  auto first = static_cast<std::uint32_t>(cursor_->CurrentRecordNumber());
  ASSERT_EQ(cursor_->GetCurrent(buffer, true), 0);
  TRecordView(buffer).SetInteger(fields[0], 11);
  cursor_->ModifyRecord(buffer);
  EXPECT_FALSE(filters.IsVisible(first));
  EXPECT_EQ(cursor_->RecordCount(), 40);

  // Deleting a visible record lowers the count by one.
  cursor_->First();
  ASSERT_EQ(cursor_->Next(buffer), 0);
  cursor_->DeleteRecord(buffer);
  EXPECT_EQ(cursor_->RecordCount(), 39);
  cursor_->SetVisibility(nullptr);
}

}  // namespace
}  // namespace kiln::test
