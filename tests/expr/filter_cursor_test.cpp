// Filters over a real table: the data file and index pages of an open cursor.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cursor_table_support.h"
#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/lock/data_table_locks.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"
#include "expr/cursor_filter_source.h"
#include "expr/filter_list.h"
#include "filter_support.h"

namespace kiln::test {
namespace {

// 200 records: Type cycles 10..14, Name "N0".."N199".
class AddressTable : public CursorTable {
 protected:
  // Record i gets Type 10 + i % 5, so each i divisible by 5 (0, 5, …, 195) has Type 10. Its record
  // number from AddRecord is kept, giving 40 numbers in insertion order.
  void SetUp() override {
    CursorTable::SetUp();
    for (int i = 0; i < 200; ++i) {
      std::uint32_t number = AddRecord(10 + i % 5, "N" + std::to_string(i));
      if (i % 5 == 0) type_ten_.push_back(number);
    }
  }

  // Record numbers of the Type 10 records in the order they were added. Tests compare them with
  // visibility members and cursor walks.
  std::vector<std::uint32_t> type_ten_;
};

// With the index pages handed to the source, Type = 10 is fully optimised and resolved from index
// keys alone, so activating it reads no record. The 40 visible numbers must equal those recorded
// in SetUp.
TEST_F(AddressTable, TypeEqualsTenComesFromTheIndexWithoutReadingRecords) {
  ASSERT_EQ(type_ten_.size(), 40u);
  // The source wraps the open cursor and the index pages, and FilterCursor gives the list the
  // cursor it reads through.
  TCursorFilterSource source(*cursor_, pages_.get());
  TFilterList filters(source.FilterCursor(engine_));
  TFilter* filter = filters.AddExpressionFilter("Type = 10", {});
  EXPECT_EQ(filter->Level(), kOptimisationFull);
  filters.Activate(filter);
  EXPECT_EQ(source.RecordsRead(), 0u);
  EXPECT_EQ(Members(filters.Visibility()), type_ten_);
  EXPECT_EQ(filters.VisibleCount(), 40u);
}

// A null page set leaves the source no index, so the filter is evaluated by reading each of the
// 200 records exactly once. It still gives the same 40 numbers as the indexed build.
TEST_F(AddressTable, WithoutIndexesEveryRecordIsReadOnceForTheSameResult) {
  TCursorFilterSource source(*cursor_, nullptr);
  TFilterList filters(source.FilterCursor(engine_));
  filters.Activate(filters.AddExpressionFilter("Type = 10", {}));
  EXPECT_EQ(source.RecordsRead(), 200u);
  EXPECT_EQ(Members(filters.Visibility()), type_ten_);
}

// With the list installed as the cursor's visibility, navigation and RecordCount see only the 40
// passing records. This holds for both index slots 0 and 1.
TEST_F(AddressTable, CursorNavigatesAndCountsOnlyTheFilteredRecords) {
  TCursorFilterSource source(*cursor_, pages_.get());
  TFilterList filters(source.FilterCursor(engine_));
  filters.Activate(filters.AddExpressionFilter("Type = 10", {}));
  cursor_->SetVisibility(&filters);
  for (int slot : {0, 1}) {
    cursor_->SelectIndex(slot);
    cursor_->First();
    // Next fills a buffer of the full record size and returns 0 while a record is found.
    std::vector<std::uint8_t> buffer(cursor_->RecordSize());
    std::vector<std::uint32_t> seen;
    while (cursor_->Next(buffer) == 0) seen.push_back(static_cast<std::uint32_t>(cursor_->CurrentRecordNumber()));
    EXPECT_EQ(seen, type_ten_) << slot;
    EXPECT_EQ(cursor_->RecordCount(), 40) << slot;
  }
  // With no filter active the cursor counts all 200 records again.
  filters.DeactivateAll();
  EXPECT_EQ(cursor_->RecordCount(), 200);
  // Detaches the list before `filters` is destroyed at the end of the scope, so the cursor keeps
  // no pointer to it.
  cursor_->SetVisibility(nullptr);
}

// Inserts, edits and deletes made through the cursor update the filter bitmap themselves. The test
// never reports a change to the list.
TEST_F(AddressTable, CursorChangesKeepTheFilterCurrent) {
  TCursorFilterSource source(*cursor_, pages_.get());
  TFilterList filters(source.FilterCursor(engine_));
  filters.Activate(filters.AddExpressionFilter("Type = 10", {}));
  cursor_->SetVisibility(&filters);
  const auto& fields = table_->DataFile().Fields();
  // A zeroed record with only field 0 (Type) set to 10.
  std::vector<std::uint8_t> record(cursor_->RecordSize(), 0);
  TRecordView(record).SetInteger(fields[0], 10);
  cursor_->InsertRecord(record);
  // After InsertRecord the buffer's link holds the new record's number, which is then checked for
  // visibility.
  auto added = static_cast<std::uint32_t>(TConstRecordView(record).Link());
  EXPECT_TRUE(filters.IsVisible(added));
  EXPECT_EQ(cursor_->RecordCount(), 41);

  // Edited so that it no longer matches: gone at once.
  cursor_->First();
  std::vector<std::uint8_t> buffer(cursor_->RecordSize());
  // Moves onto the first visible record.
  ASSERT_EQ(cursor_->Next(buffer), 0);
  auto first = static_cast<std::uint32_t>(cursor_->CurrentRecordNumber());
  ASSERT_EQ(cursor_->GetCurrent(buffer, true), 0);
  // Type 11 fails Type = 10, so the record must drop out and the count falls from 41 to 40.
  TRecordView(buffer).SetInteger(fields[0], 11);
  cursor_->ModifyRecord(buffer);
  EXPECT_FALSE(filters.IsVisible(first));
  EXPECT_EQ(cursor_->RecordCount(), 40);

  // Deleting a visible record lowers the count by one.
  cursor_->First();
  ASSERT_EQ(cursor_->Next(buffer), 0);
  // Removes the current first visible record: 40 becomes 39.
  cursor_->DeleteRecord(buffer);
  EXPECT_EQ(cursor_->RecordCount(), 39);
  // Detaches the list before it goes out of scope.
  cursor_->SetVisibility(nullptr);
}


// A scan runs under the table read lock of the shared handle: another user cannot
// write meanwhile, except while the scan pauses the lock; afterwards it can.
TEST_F(AddressTable, ScansHoldTheReadLockAndPauseIt) {
  // A second engine opens the same table as a separate user, so its write attempts contend with
  // this handle's locks.
  TDataEngine other_engine;
  TDataDirectory* other_directory = OpenQuickDirectory(other_engine, "Practice", path_);
  TDataTable* other = other_directory->OpenTable("Address", "Address", false, false, false, false);
  // Returns whether the other user can take the write lock, releasing it at once on success. A
  // refusal must come as KILN_WRITELOCK; any other error fails the test.
  auto other_can_write = [&] {
    try {
      other->BeginWrite();
    } catch (const EKilnEngineError& error) {
      EXPECT_EQ(error.EngineCode(), KILN_WRITELOCK);
      return false;
    }
    other->EndWrite();
    return true;
  };

  TCursorFilterSource source(*cursor_, nullptr);
  TFilterList filters(source.FilterCursor(engine_));
  std::vector<bool> writable_during_scan;
  // The callback runs once per record during the activation scan, so it samples mid-scan whether
  // the other user could write. All 200 samples must be false.
  filters.Activate(filters.AddCallbackFilter([&](std::uint32_t, std::span<const std::uint8_t>) {
    writable_during_scan.push_back(other_can_write());
    return true;
  }));
  EXPECT_EQ(writable_during_scan, std::vector<bool>(200, false));
  // Once activation is over, the read lock is released and writing is possible again.
  EXPECT_TRUE(other_can_write());

  // A scan begun by hand takes the read lock until EndScan.
  source.BeginScan();
  EXPECT_FALSE(other_can_write());
  // After PauseReadLock returns, this handle again holds the read lock and the other user still
  // cannot write.
  source.PauseReadLock();
  EXPECT_TRUE(table_->Locks()->Holds(TDataTableLocks::kReadHeld));
  EXPECT_FALSE(other_can_write());
  source.EndScan();
  EXPECT_TRUE(other_can_write());
  // Closes the second user's table so the directory holds no handle past the test.
  other_directory->CloseTable(other, false, true);
}

}  // namespace
}  // namespace kiln::test
