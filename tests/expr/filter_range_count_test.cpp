// A cursor with both a key range and filters: counts and walks show the records
// inside the range that pass the filters, also while the cursor changes records.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cursor_table_support.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"
#include "expr/cursor_filter_source.h"
#include "expr/filter_list.h"

namespace kiln::test {
namespace {

// Expected Type and Name of one record, kept beside the table so the tests can work out what the
// cursor should show without asking the cursor.
struct Model {
  std::int64_t type;
  std::string name;
};

// 60 records: Type cycles 10..14, Name "N0".."N59".
class RangeAndFilter : public CursorTable {
 protected:
  // Each record number returned by AddRecord keys rows_. i % 5 gives Type 10..14, so each Type
  // holds 12 of the 60 records (i = 7 gives Type 12, "N7"). Index 1 is selected last, so
  // SetTypeRange and the walks use the order that Expected rebuilds.
  void SetUp() override {
    CursorTable::SetUp();
    for (int i = 0; i < 60; ++i) {
      std::string name = "N" + std::to_string(i);
      rows_[AddRecord(10 + i % 5, name)] = {10 + i % 5, name};
    }
    // The filter list is built from a source that wraps this cursor and pages_, so both must exist
    // before a test hands filters_ to the cursor through SetVisibility.
    source_ = std::make_unique<TCursorFilterSource>(*cursor_, pages_.get());
    filters_ = std::make_unique<TFilterList>(source_->FilterCursor(engine_));
    cursor_->SelectIndex(1);
  }
  // Visibility is cleared before filters_ is destroyed so the cursor keeps no pointer to a freed
  // filter list. Only then does the base class tear down the table.
  void TearDown() override {
    cursor_->SetVisibility(nullptr);
    filters_.reset();
    CursorTable::TearDown();
  }

  // Both bounds carry only Type and a key field count of 1, so the range compares Type alone. The
  // cases expect both ends included: 11..13 shows Types 11, 12 and 13.
  void SetTypeRange(std::int64_t low, std::int64_t high) {
    cursor_->SetRange(false, Record(low, ""), 1, Record(high, ""), 1);
  }

  // The live records of the model that `shows` keeps, in ByType order (Type, then
  // RecordID).
  template <typename Shows>
  std::vector<std::uint32_t> Expected(Shows shows) const {
    // The model does not store RecordID, so the id lambda reads it back from the data file to
    // break ties inside one Type. Two Type 11 records such as N1 and N6 are ordered by their
    // stored RecordID.
    std::vector<std::uint32_t> out;
    for (const auto& [number, row] : rows_)
      if (shows(row)) out.push_back(number);
    auto id = [this](std::uint32_t n) {
      return TConstRecordView(table_->DataFile().ReadRecord(static_cast<std::int32_t>(n))).RecordID();
    };
    std::sort(out.begin(), out.end(), [&](std::uint32_t a, std::uint32_t b) {
      const Model& x = rows_.at(a);
      const Model& y = rows_.at(b);
      return x.type != y.type ? x.type < y.type : id(a) < id(b);
    });
    return out;
  }

  // Count, forward walk and backward walk are all checked against one expectation, so a cursor
  // that counts right but skips a record on a walk still fails; `when` labels each failure.
  template <typename Shows>
  void ExpectShows(Shows shows, const std::string& when) {
    std::vector<std::uint32_t> expected = Expected(shows);
    EXPECT_EQ(cursor_->RecordCount(), static_cast<std::int64_t>(expected.size())) << when;
    EXPECT_EQ(WalkForward(*cursor_), expected) << when;
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(WalkBackward(*cursor_), expected) << when;
  }

  // Record number to model row. Every insert, modify and delete in a test must update it, or
  // Expected goes stale.
  std::map<std::uint32_t, Model> rows_;
  std::unique_ptr<TCursorFilterSource> source_;
  std::unique_ptr<TFilterList> filters_;
};

// range_first chooses whether the range is set before or after the filter is activated, to show
// that the order does not change the result. `shows` is the oracle for Expected.
struct Case {
  const char* what;
  std::optional<std::pair<std::int64_t, std::int64_t>> range;
  const char* filter;  // null: none
  bool range_first;
  bool (*shows)(const Model&);
};

TEST_F(RangeAndFilter, CountAndWalkShowTheRecordsInsideTheRangeThatPass) {
  // Names compare as strings: "N10" < "N4", so "Name >= 'N4'" passes N4..N9 and N40..N59, 26
  // records. "Type <> 12" inside 11..13 leaves Types 11 and 13, and "Type = 10" lies wholly
  // outside the range, so nothing shows.
  const Case cases[] = {
      {"range only", std::pair{11, 13}, nullptr, true, [](const Model& m) { return m.type >= 11 && m.type <= 13; }},
      {"filter only", std::nullopt, "Name >= 'N4'", true, [](const Model& m) { return m.name >= "N4"; }},
      {"both, range first", std::pair{11, 13}, "Name >= 'N4'", true,
       [](const Model& m) { return m.type >= 11 && m.type <= 13 && m.name >= "N4"; }},
      {"both, filter first", std::pair{11, 13}, "Name >= 'N4'", false,
       [](const Model& m) { return m.type >= 11 && m.type <= 13 && m.name >= "N4"; }},
      {"both, index-optimised filter", std::pair{11, 13}, "Type <> 12", true,
       [](const Model& m) { return m.type == 11 || m.type == 13; }},
      {"empty intersection", std::pair{11, 13}, "Type = 10", false, [](const Model&) { return false; }},
  };
  // Each case undoes its range, filters and visibility, and the count of 60 confirms that no state
  // leaks into the next case.
  for (const Case& c : cases) {
    cursor_->SetVisibility(filters_.get());
    if (c.range && c.range_first) SetTypeRange(c.range->first, c.range->second);
    if (c.filter != nullptr) filters_->Activate(filters_->AddExpressionFilter(c.filter, {}));
    if (c.range && !c.range_first) SetTypeRange(c.range->first, c.range->second);
    ExpectShows(c.shows, c.what);
    // The range bitmap holds every record inside the range whether or not it passes the filter, so
    // its count stays the same even for the empty intersection.
    if (c.range && c.filter != nullptr) {
      ASSERT_NE(filters_->RangeBitmap(), nullptr) << c.what;
      EXPECT_EQ(filters_->RangeBitmap()->Count(), 36u) << c.what;  // 12 records of each Type 11..13
    }
    cursor_->CancelRange();
    filters_->RemoveAll();
    cursor_->SetVisibility(nullptr);
    EXPECT_EQ(cursor_->RecordCount(), 60) << c.what;
  }
}

// A range whose start lies above its end shows nothing, and First on that empty view leaves the
// cursor at both Bof and Eof.
TEST_F(RangeAndFilter, EmptyTheRangeOrLeaveTheFilterAndTheCountFollows) {
  cursor_->SetVisibility(filters_.get());
  TFilter* filter = filters_->AddExpressionFilter("Name >= 'N4'", {});
  filters_->Activate(filter);
  cursor_->SetRange(false, Record(13, ""), 1, Record(11, ""), 1);  // start above end
  EXPECT_EQ(cursor_->RecordCount(), 0);
  cursor_->First();
  EXPECT_TRUE(cursor_->Bof() && cursor_->Eof());
  SetTypeRange(12, 12);
  ExpectShows([](const Model& m) { return m.type == 12 && m.name >= "N4"; }, "Type 12 range");
  // Deactivating keeps the filter in the list, so the same pointer can be activated again later.
  filters_->Deactivate(filter);
  ExpectShows([](const Model& m) { return m.type == 12; }, "filter deactivated");
  filters_->Activate(filter);
  cursor_->CancelRange();
  ExpectShows([](const Model& m) { return m.name >= "N4"; }, "range cancelled");
  SetTypeRange(12, 12);
  cursor_->SelectIndex(0);  // another index drops the range
  // Only the size is compared, since the walk order now follows index 0.
  EXPECT_EQ(cursor_->RecordCount(), static_cast<std::int64_t>(Expected([](const Model& m) {
              return m.name >= "N4";
            }).size()));
}

TEST_F(RangeAndFilter, InsertModifyAndDeleteThroughTheCursorKeepTheCountCurrent) {
  auto shows = [](const Model& m) { return m.type >= 11 && m.type <= 13 && m.name >= "N4"; };
  cursor_->SetVisibility(filters_.get());
  SetTypeRange(11, 13);
  filters_->Activate(filters_->AddExpressionFilter("Name >= 'N4'", {}));
  ExpectShows(shows, "start");

  // The map key is read from the buffer's Link after InsertRecord, so the model uses the record
  // number the cursor reports.
  auto insert = [&](std::int64_t type, const std::string& name) {
    std::vector<std::uint8_t> record = Record(type, name);
    cursor_->InsertRecord(record);
    rows_[static_cast<std::uint32_t>(TConstRecordView(record).Link())] = {type, name};
  };
  insert(12, "N9x");  // inside the range, passes
  ExpectShows(shows, "inserted inside");
  insert(14, "N9y");  // passes, outside the range
  insert(11, "A");    // inside the range, fails
  ExpectShows(shows, "inserted outside / failing");

  std::vector<std::uint8_t> buffer(cursor_->RecordSize());
  // First then Next fetches the first visible record. Fields 0 and 1 are Type and Name, and rows_
  // is updated under the same record number.
  auto modify_first_visible = [&](std::int64_t type, const std::string& name) {
    cursor_->First();
    ASSERT_EQ(cursor_->Next(buffer), 0);
    auto number = static_cast<std::uint32_t>(cursor_->CurrentRecordNumber());
    ASSERT_EQ(cursor_->GetCurrent(buffer, true), 0);
    const auto& fields = table_->DataFile().Fields();
    TRecordView(buffer).SetInteger(fields[0], type);
    TRecordView(buffer).SetString(fields[1], name);
    cursor_->ModifyRecord(buffer);
    rows_[number] = {type, name};
  };
  // Each call changes whichever record is first visible at that moment, so every step depends on
  // the ones before it.
  modify_first_visible(10, "N90");  // leaves the range
  ExpectShows(shows, "modified out of the range");
  modify_first_visible(12, "B");  // fails the filter
  ExpectShows(shows, "modified to fail");
  modify_first_visible(13, "N91");  // stays visible, moves within the range
  ExpectShows(shows, "modified within");

  cursor_->First();
  ASSERT_EQ(cursor_->Next(buffer), 0);
  // The model entry is erased by the current record number before DeleteRecord runs.
  rows_.erase(static_cast<std::uint32_t>(cursor_->CurrentRecordNumber()));
  cursor_->DeleteRecord(buffer);
  ExpectShows(shows, "deleted");
  // rows_ is keyed by record number, so a reused slot simply adds its entry back.
  insert(13, "N92");  // may take the deleted slot
  ExpectShows(shows, "inserted again");
}

TEST_F(RangeAndFilter, AnotherUsersChangeRebuildsTheRangeAndTheFilters) {
  auto shows = [](const Model& m) { return m.type >= 11 && m.type <= 13 && m.name >= "N4"; };
  cursor_->SetVisibility(filters_.get());
  SetTypeRange(11, 13);
  filters_->Activate(filters_->AddExpressionFilter("Name >= 'N4'", {}));
  // The insert goes through a second cursor, and this cursor's count and walks must include it
  // with no call made on this cursor.
  auto other = OtherCursor();
  std::vector<std::uint8_t> record = Record(12, "N5z");
  other->InsertRecord(record);
  rows_[static_cast<std::uint32_t>(TConstRecordView(record).Link())] = {12, "N5z"};
  ExpectShows(shows, "after another cursor's insert");
}

}  // namespace
}  // namespace kiln::test
