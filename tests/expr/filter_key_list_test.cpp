// The cursor walking its filters' sorted key list (few visible records): the same
// records in the same order as the index walk, both ways, with RecNo; the list
// follows index, filter, range and table changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cursor_table_support.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"
#include "expr/cursor_filter_source.h"
#include "expr/filter_list.h"

namespace kiln::test {
namespace {

// 1,000 records: Type = i mod 100 (ten records of each Type), Name "N<i>".
class KeyList : public CursorTable {
 protected:
  void SetUp() override {
    CursorTable::SetUp();
    for (int i = 0; i < 1000; ++i) AddRecord(i % 100, "N" + std::to_string(i));
    source_ = std::make_unique<TCursorFilterSource>(*cursor_, pages_.get());
    filters_ = std::make_unique<TFilterList>(source_->FilterCursor(engine_));
    cursor_->SetVisibility(filters_.get());
  }
  void TearDown() override {
    cursor_->SetVisibility(nullptr);
    filters_.reset();
    CursorTable::TearDown();
  }

  std::int64_t TypeOfNumber(std::uint32_t number) const {
    return TypeOf(table_->DataFile().ReadRecord(static_cast<std::int32_t>(number)));
  }

  // The unfiltered walk of a plain cursor in the same order, kept to `type`.
  std::vector<std::uint32_t> UnfilteredWalkOf(std::int64_t type) {
    auto plain = OtherCursor();
    plain->SelectIndex(cursor_->CurrentIndex());
    std::vector<std::uint32_t> out = WalkForward(*plain);
    std::erase_if(out, [&](std::uint32_t n) { return TypeOfNumber(n) != type; });
    return out;
  }

  void ExpectWalksAsIndex(std::int64_t type, const std::string& when) {
    std::vector<std::uint32_t> expected = UnfilteredWalkOf(type);
    EXPECT_EQ(WalkForward(*cursor_), expected) << when;
    std::vector<std::uint32_t> backward = expected;
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(WalkBackward(*cursor_), backward) << when;
    EXPECT_EQ(cursor_->RecordCount(), static_cast<std::int64_t>(expected.size())) << when;
  }

  std::unique_ptr<TCursorFilterSource> source_;
  std::unique_ptr<TFilterList> filters_;
};

TEST_F(KeyList, KeptForAtMostThresholdPercentOfTheRecords) {
  struct Case {
    const char* filter;
    std::size_t visible;
    bool list;
  } cases[] = {
      {"Type = 7", 10, true},                  // 1 percent of 1,000
      {"Type = 7 OR Name = 'N8'", 11, false},  // one more
      {"Type = 200", 0, false},
  };
  for (const Case& c : cases) {
    filters_->Activate(filters_->AddExpressionFilter(c.filter, {}));
    EXPECT_EQ(filters_->VisibleCount(), c.visible) << c.filter;
    EXPECT_EQ(filters_->KeyList().size(), c.list ? c.visible : 0u) << c.filter;
    EXPECT_EQ(cursor_->WalksOrderedList(), c.list) << c.filter;
    EXPECT_EQ(WalkForward(*cursor_).size(), c.visible) << c.filter;
    filters_->RemoveAll();
  }
}

TEST_F(KeyList, NavigationEqualsTheIndexWalkRestrictedToPassingRecords) {
  filters_->Activate(filters_->AddExpressionFilter("Type = 7", {}));
  for (int slot : {1, 0}) {
    cursor_->SelectIndex(slot);
    ASSERT_TRUE(cursor_->WalksOrderedList()) << slot;
    EXPECT_EQ(filters_->KeyListSlot(), slot);
    ExpectWalksAsIndex(7, "slot " + std::to_string(slot));

    std::vector<std::uint32_t> expected = UnfilteredWalkOf(7);
    std::vector<std::uint8_t> buffer(cursor_->RecordSize());
    cursor_->First();
    for (std::size_t i = 0; cursor_->Next(buffer) == 0; ++i) EXPECT_EQ(cursor_->GetRecNo(), std::int64_t(i) + 1);
    for (std::size_t n = 1; n <= expected.size(); ++n) {
      cursor_->SetRecNo(static_cast<std::int64_t>(n));
      EXPECT_EQ(cursor_->CurrentRecordNumber(), std::int32_t(expected[n - 1])) << n;
      EXPECT_EQ(cursor_->GetRecNo(), std::int64_t(n));
    }
    // From the middle both ways.
    cursor_->SetRecNo(5);
    ASSERT_EQ(cursor_->Next(buffer), 0);
    EXPECT_EQ(cursor_->CurrentRecordNumber(), std::int32_t(expected[5]));
    ASSERT_EQ(cursor_->Prior(buffer), 0);
    ASSERT_EQ(cursor_->Prior(buffer), 0);
    EXPECT_EQ(cursor_->CurrentRecordNumber(), std::int32_t(expected[3]));
    // Outside the list: the cracks.
    cursor_->SetRecNo(0);
    EXPECT_TRUE(cursor_->Bof());
    ASSERT_EQ(cursor_->Next(buffer), 0);
    EXPECT_EQ(cursor_->CurrentRecordNumber(), std::int32_t(expected.front()));
    cursor_->SetRecNo(static_cast<std::int64_t>(expected.size()) + 1);
    EXPECT_TRUE(cursor_->Eof());
    EXPECT_EQ(cursor_->Next(buffer), KILN_EOF);
    ASSERT_EQ(cursor_->Prior(buffer), 0);
    EXPECT_EQ(cursor_->CurrentRecordNumber(), std::int32_t(expected.back()));
    EXPECT_EQ(TypeOf(buffer), 7);
  }
}

TEST_F(KeyList, SearchesLandOnListedRecords) {
  filters_->Activate(filters_->AddExpressionFilter("Type = 7", {}));
  cursor_->SelectIndex(1);
  ASSERT_TRUE(cursor_->WalksOrderedList());
  std::vector<std::uint8_t> buffer(cursor_->RecordSize());
  EXPECT_TRUE(cursor_->GotoKey(false, Record(7, ""), 1, 0, false, buffer));
  EXPECT_EQ(TypeOf(buffer), 7);
  EXPECT_EQ(cursor_->GetRecNo(), 1);
  EXPECT_FALSE(cursor_->GotoKey(false, Record(3, ""), 1, 0, true, buffer));
  EXPECT_EQ(TypeOf(buffer), 7);  // nearest visible
  EXPECT_TRUE(cursor_->Locate({2}, Record(0, "N507"), {}));
  EXPECT_EQ(cursor_->GetRecNo(), 6);  // "N7", "N107", ... in RecordID order
  EXPECT_FALSE(cursor_->Locate({2}, Record(0, "N8"), {}));
}

TEST_F(KeyList, FollowsFilterRangeIndexAndTableChanges) {
  TFilter* filter = filters_->AddExpressionFilter("Type = 7", {});
  filters_->Activate(filter);
  cursor_->SelectIndex(1);
  ASSERT_TRUE(cursor_->WalksOrderedList());

  filters_->Deactivate(filter);
  EXPECT_FALSE(cursor_->WalksOrderedList());
  EXPECT_EQ(cursor_->RecordCount(), 1000);
  filters_->Activate(filter);
  EXPECT_TRUE(cursor_->WalksOrderedList());

  cursor_->SetRange(false, Record(5, ""), 1, Record(9, ""), 1);
  EXPECT_FALSE(cursor_->WalksOrderedList());
  ExpectWalksAsIndex(7, "with a range");
  cursor_->CancelRange();
  EXPECT_TRUE(cursor_->WalksOrderedList());

  cursor_->SelectIndex(kPhysicalOrder);
  EXPECT_FALSE(cursor_->WalksOrderedList());
  EXPECT_EQ(WalkForward(*cursor_).size(), 10u);
  cursor_->SelectIndex(0);
  EXPECT_TRUE(cursor_->WalksOrderedList());
  EXPECT_EQ(filters_->KeyListSlot(), 0);

  // Our own insert drops the list; the index walk takes over.
  std::vector<std::uint8_t> record = Record(7, "N1000");
  cursor_->InsertRecord(record);
  EXPECT_FALSE(cursor_->WalksOrderedList());
  ExpectWalksAsIndex(7, "after our insert");

  // Another user's change rebuilds it: two deletes leave 9 of 1,001 slots.
  filters_->Activate(filter);
  EXPECT_FALSE(cursor_->WalksOrderedList());  // 11 of 1,001
  auto other = OtherCursor();
  other->SelectIndex(1);
  std::vector<std::uint8_t> buffer(other->RecordSize());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(other->GotoKey(false, Record(7, ""), 1, 0, false, buffer));
    other->DeleteRecord(buffer);
  }
  cursor_->Resync();
  EXPECT_TRUE(cursor_->WalksOrderedList());
  EXPECT_EQ(filters_->KeyList().size(), 9u);
  ExpectWalksAsIndex(7, "after another user's deletes");
}

// Not the key list itself, but the table size it needs: a scan over more records
// than the data cache holds reads them from the mapping or in runs, not with a
// read call per record.
TEST_F(KeyList, ScanReadsTheDataFileAhead) {
  table_->DiscardBuffers(false, false, false);
  std::uint64_t reads_before = table_->DataFile().Statistics().physical_reads;
  filters_->Activate(filters_->AddExpressionFilter("Name = 'N507'", {}));
  EXPECT_EQ(source_->RecordsRead(), 1001u);  // every record, then the one match for the key list
  EXPECT_EQ(filters_->VisibleCount(), 1u);
  EXPECT_LT(table_->DataFile().Statistics().physical_reads - reads_before, 50u);
}

}  // namespace
}  // namespace kiln::test
