/*
 * Exercises TDataSet through an in-memory TMemoryDataSet: opening and closing, navigation over the
 * ring of record buffers, editing, inserting, deleting, posting and cancelling with their events
 * and error handlers, plus field conversions, filters, bookmarks, locate, lookup and parameters.
 * Most tests build the four-row tblPeople set with People, open it, and compare Code values or the
 * stored rows behind the data set (StoredValue, StoredRowCount) with what the data set shows.
 * MessageOf turns a thrown exception into its text so expected error messages can be compared
 * exactly; empty text means nothing was thrown.
 */
#include "access/data_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/memory_data_set_support.h"

namespace kiln {
namespace {

using test::TMemoryDataSet;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Pins the numeric values of the state enum, since the event tests log states with std::to_string,
// for example "AfterOpen 1" for dsBrowse.
static_assert(dsInactive == 0 && dsBrowse == 1 && dsEdit == 2 && dsInsert == 3 && dsSetKey == 4 &&
              dsCalcFields == 5 && dsFilter == 6 && dsNewValue == 7 && dsOldValue == 8 &&
              dsCurValue == 9 && dsBlockRead == 10 && dsInternalCalc == 11 && dsOpening == 12);
static_assert(bfCurrent == 0 && bfBOF == 1 && bfEOF == 2 && bfInserted == 3);
static_assert(gmCurrent == 0 && gmNext == 1 && gmPrior == 2);
static_assert(grOK == 0 && grBOF == 1 && grEOF == 2 && grError == 3);

// Each row gives three values for four columns, so Amount is null in every row. B has an empty NPI
// and C a null one, which the filter and field tests depend on.
std::unique_ptr<TMemoryDataSet> People(std::vector<test::MemoryRow> rows = {
                                           {"A", 10, "111"},
                                           {"B", 11, ""},
                                           {"C", 10, TVariant()},
                                           {"D", 12, "444"},
                                       }) {
  return std::make_unique<TMemoryDataSet>(
      "tblPeople",
      std::vector<test::MemoryColumn>{{"Code", ftString, 10}, {"Type", ftInteger}, {"NPI", ftString, 10},
                                      {"Amount", ftFloat}},
      std::move(rows));
}

// AtEnd turns true only when a Next finds no further record, so the last record is collected
// before the loop stops. The walk leaves the data set on the last record, and on an empty set
// First already leaves AtEnd true.
std::vector<std::string> ForwardCodes(TDataSet& data_set) {
  std::vector<std::string> codes;
  for (data_set.First(); !data_set.AtEnd(); data_set.Next()) codes.push_back(data_set.FieldNamed("Code").AsString());
  return codes;
}

// The mirror of ForwardCodes: AtStart turns true once Prior finds nothing before the first record,
// which is collected first.
std::vector<std::string> BackwardCodes(TDataSet& data_set) {
  std::vector<std::string> codes;
  for (data_set.Last(); !data_set.AtStart(); data_set.Prior()) codes.push_back(data_set.FieldNamed("Code").AsString());
  return codes;
}

std::string Code(TDataSet& data_set) { return data_set.FieldNamed("Code").AsString(); }

// Catches only std::exception, and returns an empty string when the action does not throw.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// The second SetActive(true) and the second Close are both silent: OpenCount stays 1 and only one
// close pair is logged. AfterOpen sees state 1 and AfterClose state 0.
TEST(DataSetOpenClose, OpensOnTheFirstRecordAndClosesWithEventsInOrder) {
  auto people = People();
  std::vector<std::string> events;
  people->SetBeforeOpen([&](TDataSet&) { events.push_back("BeforeOpen"); });
  people->SetAfterOpen([&](TDataSet& d) { events.push_back("AfterOpen " + std::to_string(d.State())); });
  people->SetBeforeClose([&](TDataSet&) { events.push_back("BeforeClose"); });
  people->SetAfterClose([&](TDataSet& d) { events.push_back("AfterClose " + std::to_string(d.State())); });

  EXPECT_EQ(people->State(), dsInactive);
  people->SetActive(true);
  EXPECT_EQ(people->State(), dsBrowse);
  EXPECT_TRUE(people->AtStart());
  EXPECT_FALSE(people->AtEnd());
  EXPECT_EQ(Code(*people), "A");
  people->SetActive(true);  // already open: nothing happens
  EXPECT_EQ(people->OpenCount(), 1);
  people->Close();
  EXPECT_FALSE(people->Active());
  people->Close();
  EXPECT_THAT(events, ElementsAre("BeforeOpen", "AfterOpen 1", "BeforeClose", "AfterClose 0"));
}

// Errors are prefixed with the data set's name. Clearing the failure with an empty text lets the
// next Open succeed on the first row.
TEST(DataSetOpenClose, FailedOpenLeavesTheDataSetClosed) {
  auto people = People();
  people->SetOpenFailure("cannot open");
  EXPECT_EQ(MessageOf([&] { people->Open(); }), "tblPeople: cannot open");
  EXPECT_FALSE(people->Active());
  people->SetOpenFailure("");
  people->Open();
  EXPECT_EQ(Code(*people), "A");
}

// Navigation, counting and changes on a closed set all give the same prefixed message.
TEST(DataSetOpenClose, ClosedDataSetRefusesNavigationAndCounting) {
  auto people = People();
  const std::string closed = "tblPeople: Cannot perform this operation on a closed dataset";
  EXPECT_EQ(MessageOf([&] { people->First(); }), closed);
  EXPECT_EQ(MessageOf([&] { people->Next(); }), closed);
  EXPECT_EQ(MessageOf([&] { people->RecordCount(); }), closed);
  EXPECT_EQ(MessageOf([&] { people->Edit(); }), closed);
  EXPECT_EQ(MessageOf([&] { people->Delete(); }), closed);
}

// The ring of record buffers must give the same walk whatever its size.
class DataSetRing : public ::testing::TestWithParam<int> {};

// MoveBy returns the distance actually moved and RecordNumber counts from 1. From B, MoveBy(10)
// moves only 2 to reach D. From D, MoveBy(-10) moves -3 to reach A.
TEST_P(DataSetRing, WalksForwardBackwardAndByDistance) {
  auto people = People();
  people->SetBufferCount(GetParam());
  people->Open();
  EXPECT_THAT(ForwardCodes(*people), ElementsAre("A", "B", "C", "D"));
  EXPECT_THAT(BackwardCodes(*people), ElementsAre("D", "C", "B", "A"));

  people->First();
  EXPECT_EQ(people->MoveBy(2), 2);
  EXPECT_EQ(Code(*people), "C");
  EXPECT_EQ(people->RecordNumber(), 3);
  EXPECT_EQ(people->MoveBy(-1), -1);
  EXPECT_EQ(Code(*people), "B");
  EXPECT_EQ(people->MoveBy(10), 2);  // stops at the last record
  EXPECT_EQ(Code(*people), "D");
  EXPECT_TRUE(people->AtEnd());
  people->Next();  // stays
  EXPECT_EQ(Code(*people), "D");
  EXPECT_EQ(people->MoveBy(-10), -3);
  EXPECT_EQ(Code(*people), "A");
  EXPECT_TRUE(people->AtStart());
  EXPECT_EQ(people->RecordCount(), 4);
}

// Although E is inserted while C is current, the memory set stores new rows at the end, so the
// walk shows A, B, C, D, E. Deleting B makes the next record, C, current.
TEST_P(DataSetRing, EditInsertDeleteKeepTheWalkInStep) {
  auto people = People();
  people->SetBufferCount(GetParam());
  people->Open();
  people->Last();
  people->Prior();  // C
  people->Edit();
  people->FieldNamed("NPI").SetAsString("333");
  people->Post();
  EXPECT_EQ(Code(*people), "C");
  EXPECT_EQ(people->FieldNamed("NPI").AsString(), "333");

  people->Insert();
  people->FieldNamed("Code").SetAsString("E");
  people->Post();
  EXPECT_EQ(Code(*people), "E");
  EXPECT_THAT(ForwardCodes(*people), ElementsAre("A", "B", "C", "D", "E"));

  people->First();
  people->Next();  // B
  people->Delete();
  EXPECT_EQ(Code(*people), "C");
  EXPECT_THAT(ForwardCodes(*people), ElementsAre("A", "C", "D", "E"));
  EXPECT_THAT(BackwardCodes(*people), ElementsAre("E", "D", "C", "A"));

  people->First();
  people->Append();
  people->Cancel();  // back on the last record, where an append starts
  EXPECT_EQ(Code(*people), "E");
  people->Prior();
  EXPECT_EQ(Code(*people), "D");
}

// Ring sizes below and above the four-row count must both give the same walks.
INSTANTIATE_TEST_SUITE_P(BufferCounts, DataSetRing, ::testing::Values(1, 2, 3, 10));

// On an empty set, field reads give an empty string and report null rather than throwing, while
// Delete is refused.
TEST(DataSetNavigation, EmptyDataSetIsAtBothEnds) {
  auto people = People({});
  people->Open();
  EXPECT_TRUE(people->AtStart());
  EXPECT_TRUE(people->AtEnd());
  EXPECT_TRUE(people->IsEmpty());
  EXPECT_THAT(ForwardCodes(*people), ElementsAre());
  EXPECT_EQ(people->RecordCount(), 0);
  EXPECT_EQ(MessageOf([&] { people->Delete(); }), "tblPeople: Cannot perform this operation on an empty dataset");
  EXPECT_EQ(people->FieldNamed("Code").AsString(), "");
  EXPECT_TRUE(people->FieldNamed("Code").IsNull());
}

// BeforeScroll sees the record being left and AfterScroll the one reached. The three calls give
// two entries each for the moves and one for the failed Next.
TEST(DataSetNavigation, ScrollEventsSurroundEachMove) {
  auto people = People();
  people->Open();
  std::vector<std::string> events;
  people->SetBeforeScroll([&](TDataSet& d) { events.push_back("before " + Code(d)); });
  people->SetAfterScroll([&](TDataSet& d) { events.push_back("after " + Code(d)); });
  people->Next();
  people->Last();
  people->Next();  // at the end already: no move, so no after-scroll
  EXPECT_THAT(events, ElementsAre("before A", "after B", "before B", "after D", "before D"));
}

// Edit with no record switches to dsInsert. After posting, one row is stored and the set is no
// longer at its end.
TEST(DataSetChanges, EditOnEmptyDataSetStartsAnInsert) {
  auto people = People({});
  people->Open();
  people->Edit();
  EXPECT_EQ(people->State(), dsInsert);
  people->FieldNamed("Code").SetAsString("Z");
  people->Post();
  EXPECT_EQ(people->StoredRowCount(), 1);
  EXPECT_EQ(Code(*people), "Z");
  EXPECT_FALSE(people->AtEnd());
}

// Post in browse writes nothing. Cancel restores the ring's value from the stored row, which the
// edit never touched.
TEST(DataSetChanges, PostInBrowseDoesNothingAndCancelDiscards) {
  auto people = People();
  people->Open();
  people->Post();
  EXPECT_EQ(people->PostCount(), 0);
  people->Edit();
  people->FieldNamed("NPI").SetAsString("999");
  EXPECT_TRUE(people->Modified());
  EXPECT_EQ(people->FieldNamed("NPI").AsString(), "999");
  people->Cancel();
  EXPECT_EQ(people->State(), dsBrowse);
  EXPECT_EQ(people->FieldNamed("NPI").AsString(), "111");
  EXPECT_EQ(people->StoredValue(0, "NPI").AsString(), "111");
}

// Closing in edit state discards the change without a post, so stored row 0 keeps "111".
TEST(DataSetChanges, CloseDuringEditDiscardsThePendingChange) {
  auto people = People();
  people->Open();
  people->Edit();
  people->FieldNamed("NPI").SetAsString("999");
  people->Close();
  EXPECT_EQ(people->PostCount(), 0);
  EXPECT_EQ(people->StoredValue(0, "NPI").AsString(), "111");
}

// Moving away from an unmodified edit cancels it, while a modified one is posted first. Row 1 (B)
// gets "222" and the move then lands on C.
TEST(DataSetChanges, NavigationPostsAModifiedRecordAndCancelsAnUnmodifiedOne) {
  auto people = People();
  people->Open();
  people->Edit();
  people->Next();
  EXPECT_EQ(people->PostCount(), 0);
  EXPECT_EQ(people->State(), dsBrowse);
  people->Edit();
  people->FieldNamed("NPI").SetAsString("222");
  people->Next();
  EXPECT_EQ(people->PostCount(), 1);
  EXPECT_EQ(people->StoredValue(1, "NPI").AsString(), "222");
  EXPECT_EQ(Code(*people), "C");
}

// Post in edit state writes even when no field changed, so PostCount becomes 1.
TEST(DataSetChanges, PostWithoutChangeStillWritesTheRecord) {
  auto people = People();
  people->Open();
  people->Edit();
  people->Post();
  EXPECT_EQ(people->PostCount(), 1);
  EXPECT_EQ(people->State(), dsBrowse);
}

// Without OnPostError the hook's exception reaches the caller and the edit stays open with its
// value. On the second Post the hook still throws once; the handler runs (calls becomes 1), clears
// fail and asks for daRetry, and the retry then stores "999".
TEST(DataSetChanges, FailedPostStaysInEditAndCanBeRetriedOrCancelled) {
  auto people = People();
  people->Open();
  bool fail = true;
  people->SetPostHook([&](test::TMemoryDataSet&) {
    if (fail) throw EDatabaseError("locked");
  });
  people->Edit();
  people->FieldNamed("NPI").SetAsString("999");
  EXPECT_EQ(MessageOf([&] { people->Post(); }), "locked");
  EXPECT_EQ(people->State(), dsEdit);
  EXPECT_EQ(people->FieldNamed("NPI").AsString(), "999");

  int calls = 0;
  people->SetOnPostError([&](TDataSet&, const EDatabaseError&, TDataAction& action) {
    ++calls;
    fail = false;
    action = daRetry;
  });
  people->Post();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(people->State(), dsBrowse);
  EXPECT_EQ(people->StoredValue(0, "NPI").AsString(), "999");
}

// An edit that fails in its hook leaves the data set in browse.
TEST(DataSetChanges, FailedEditStaysInBrowse) {
  auto people = People();
  people->Open();
  people->SetEditHook([](test::TMemoryDataSet&) { throw EDatabaseError("Record locked by another user"); });
  EXPECT_EQ(MessageOf([&] { people->Edit(); }), "Record locked by another user");
  EXPECT_EQ(people->State(), dsBrowse);
}

// The hook removes itself so that only the first Edit alters stored row 0. Edit re-reads the row
// and shows "changed". After Cancel, the later change to the stored row stays unseen until
// Refresh, which keeps the position on A and fires AfterRefresh once.
TEST(DataSetChanges, EditReReadsTheStoredRecord) {
  auto people = People();
  people->Open();
  // Another writer changed the row after it was read into the ring.
  people->SetEditHook([](test::TMemoryDataSet& d) {
    d.SetEditHook(nullptr);
    const_cast<test::MemoryRow&>(d.StoredRow(0))[2] = TVariant("changed");
  });
  EXPECT_EQ(people->FieldNamed("NPI").AsString(), "111");
  people->Edit();
  EXPECT_EQ(people->FieldNamed("NPI").AsString(), "changed");
  people->Cancel();

  const_cast<test::MemoryRow&>(people->StoredRow(0))[2] = TVariant("again");
  EXPECT_EQ(people->FieldNamed("NPI").AsString(), "changed");  // the ring keeps what it read
  int refreshes = 0;
  people->SetAfterRefresh([&](TDataSet&) { ++refreshes; });
  people->Refresh();
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(Code(*people), "A");
  EXPECT_EQ(people->FieldNamed("NPI").AsString(), "again");
}

// The hook throws twice. Each time the handler sees the default daFail and replaces it with
// daRetry, so the third attempt succeeds with two messages seen. No delete failure is set up, so
// Delete goes through without consulting the abort handler, and 4 rows become 3.
TEST(DataSetChanges, ErrorEventsDecideBetweenFailingAndRetrying) {
  auto people = People();
  people->Open();
  int edit_failures = 2;
  people->SetEditHook([&](test::TMemoryDataSet&) {
    if (edit_failures-- > 0) throw EDatabaseError("busy");
  });
  std::vector<std::string> seen;
  people->SetOnEditError([&](TDataSet&, const EDatabaseError& error, TDataAction& action) {
    seen.push_back(error.what());
    EXPECT_EQ(action, daFail);
    action = daRetry;
  });
  people->Edit();
  EXPECT_EQ(people->State(), dsEdit);
  EXPECT_EQ(seen.size(), 2u);
  people->Edit();  // already editing: nothing happens
  EXPECT_EQ(people->EditCount(), 1);
  people->Cancel();

  people->SetOnDeleteError([&](TDataSet&, const EDatabaseError&, TDataAction& action) { action = daAbort; });
  people->SetReadOnly(false);
  people->Last();
  people->Delete();
  EXPECT_EQ(people->StoredRowCount(), 3);
}

// Delete in edit state drops the pending change and removes the current row A, making B current.
// Changing the buffer count of an open set is refused.
TEST(DataSetChanges, DeleteDuringEditRemovesTheRecord) {
  auto people = People();
  people->Open();
  people->Edit();
  people->FieldNamed("NPI").SetAsString("999");
  people->Delete();
  EXPECT_EQ(people->State(), dsBrowse);
  EXPECT_EQ(Code(*people), "B");
  EXPECT_EQ(people->StoredRowCount(), 3);
  EXPECT_EQ(MessageOf([&] { people->SetBufferCount(5); }),
            "tblPeople: Cannot perform this operation on an open dataset");
}

// An inserted record starts with null fields. Cancelling stores nothing and returns to B, and a
// posted Append adds Z after D.
TEST(DataSetChanges, CancelledInsertReturnsToThePreviousRecord) {
  auto people = People();
  people->Open();
  people->Next();  // B
  people->Insert();
  EXPECT_EQ(people->State(), dsInsert);
  EXPECT_TRUE(people->FieldNamed("Code").IsNull());
  people->Cancel();
  EXPECT_EQ(Code(*people), "B");
  EXPECT_EQ(people->StoredRowCount(), 4);
  people->Append();
  people->FieldNamed("Code").SetAsString("Z");
  people->Post();
  EXPECT_EQ(Code(*people), "Z");
  EXPECT_THAT(ForwardCodes(*people), ElementsAre("A", "B", "C", "D", "Z"));
}

// Every change on a read-only set gives the same prefixed message and leaves the state in browse.
TEST(DataSetChanges, ReadOnlyDataSetRefusesChanges) {
  auto people = People();
  people->SetReadOnly(true);
  people->Open();
  const std::string message = "tblPeople: Cannot modify a read-only dataset";
  EXPECT_EQ(MessageOf([&] { people->Edit(); }), message);
  EXPECT_EQ(MessageOf([&] { people->Insert(); }), message);
  EXPECT_EQ(MessageOf([&] { people->Delete(); }), message);
  EXPECT_EQ(people->State(), dsBrowse);
}

// Deleting the last row, D, moves to the prior row C. Three deletes from the first row then empty
// the remaining A, B, C, and an empty set is at its end.
TEST(DataSetChanges, DeletingTheLastRecordMovesToThePriorOne) {
  auto people = People();
  people->Open();
  people->Last();
  people->Delete();
  EXPECT_EQ(Code(*people), "C");
  people->First();
  people->Delete();
  people->Delete();
  people->Delete();
  EXPECT_TRUE(people->IsEmpty());
  EXPECT_TRUE(people->AtEnd());
}

// Each name carries the state number seen by its handler: BeforeEdit runs in browse (1), AfterEdit
// in edit (2), AfterPost back in browse, and OnNewRecord and BeforeCancel in insert (3).
TEST(DataSetChanges, EventsOfEditPostAndCancel) {
  auto people = People();
  people->Open();
  std::vector<std::string> events;
  // The inner handler copies name because it outlives the call to log, while events is captured by
  // reference so every handler appends to the one vector.
  auto log = [&](const char* name) { return [&events, name](TDataSet& d) { events.push_back(name + std::to_string(d.State())); }; };
  people->SetBeforeEdit(log("BeforeEdit"));
  people->SetAfterEdit(log("AfterEdit"));
  people->SetBeforePost(log("BeforePost"));
  people->SetAfterPost(log("AfterPost"));
  people->SetBeforeCancel(log("BeforeCancel"));
  people->SetAfterCancel(log("AfterCancel"));
  people->SetOnNewRecord(log("OnNewRecord"));
  people->Edit();
  people->Post();
  people->Insert();
  people->Cancel();
  EXPECT_THAT(events, ElementsAre("BeforeEdit1", "AfterEdit2", "BeforePost2", "AfterPost1", "OnNewRecord3",
                                  "BeforeCancel3", "AfterCancel1"));
}

// Field names match without regard to case and return the same TField object. A null float reads
// as 0 and as an empty string, and so does C's null NPI.
TEST(DataSetFields, NamesAndNullsAndConversions) {
  auto people = People();
  people->Open();
  EXPECT_EQ(&people->FieldNamed("npi"), &people->FieldNamed("NPI"));
  EXPECT_EQ(people->FieldNamedOrNone("zzz"), nullptr);
  EXPECT_EQ(MessageOf([&] { people->FieldNamed("zzz"); }), "tblPeople: Field 'zzz' not found");
  TField& amount = people->FieldNamed("Amount");
  EXPECT_TRUE(amount.IsNull());
  EXPECT_EQ(amount.AsInteger(), 0);
  EXPECT_EQ(amount.AsString(), "");
  EXPECT_TRUE(amount.AsVariant().IsNull());
  EXPECT_EQ(people->FieldNamed("Type").AsInteger(), 10);
  EXPECT_EQ(people->FieldNamed("Type").AsString(), "10");
  people->MoveBy(2);  // C: NPI is null
  EXPECT_EQ(people->FieldNamed("NPI").AsString(), "");
  EXPECT_EQ(people->FieldNamed("NPI").AsInteger(), 0);
}

// A read conversion error names only the field, while state and read-only errors carry the set's
// name. An integer field rejects text and 1 << 40 but trims " 12 ". The 14-character NPI is cut to
// the column's size of 10. After the post, Type is stored as null and NPI as an empty string.
TEST(DataSetFields, WritesConvertCutAndCheck) {
  auto people = People({{"A", 10, "abc"}});
  people->Open();
  EXPECT_EQ(MessageOf([&] { people->FieldNamed("NPI").AsInteger(); }),
            "'abc' is not a valid integer value for field 'NPI'");
  EXPECT_EQ(MessageOf([&] { people->FieldNamed("NPI").SetAsString("x"); }),
            "tblPeople: Dataset not in edit or insert mode");
  people->Edit();
  EXPECT_EQ(MessageOf([&] { people->FieldNamed("Type").SetAsString("ten"); }), "Invalid value for field 'Type'");
  EXPECT_EQ(MessageOf([&] { people->FieldNamed("Type").SetAsInteger(1LL << 40); }), "Invalid value for field 'Type'");
  people->FieldNamed("Type").SetAsString(" 12 ");
  EXPECT_EQ(people->FieldNamed("Type").AsInteger(), 12);
  people->FieldNamed("NPI").SetAsString("12345678901234");
  EXPECT_EQ(people->FieldNamed("NPI").AsString(), "1234567890");
  people->FieldNamed("Amount").SetAsVariant(TVariant("2.5"));
  EXPECT_DOUBLE_EQ(people->FieldNamed("Amount").AsFloat(), 2.5);
  people->FieldNamed("NPI").SetAsString("");
  EXPECT_EQ(people->FieldNamed("NPI").AsString(), "");
  people->FieldNamed("Type").SetAsVariant(TVariant());
  EXPECT_TRUE(people->FieldNamed("Type").IsNull());
  people->FieldNamed("Type").SetReadOnly(true);
  EXPECT_EQ(MessageOf([&] { people->FieldNamed("Type").SetAsInteger(1); }),
            "tblPeople: Field 'Type' cannot be modified");
  people->Post();
  EXPECT_EQ(MessageOf([&] { people->FieldNamed("Type").SetAsInteger(1); }),
            "tblPeople: Dataset not in edit or insert mode");  // the state is checked first
  EXPECT_TRUE(people->StoredValue(0, "Type").IsNull());
  EXPECT_EQ(people->StoredValue(0, "NPI").AsString(), "");
}

// Post is refused while a required field is null, and the data set stays in insert until
// cancelled.
TEST(DataSetFields, RequiredFieldMustHaveAValueBeforePost) {
  auto people = People();
  people->Open();
  people->FieldNamed("Code").SetRequired(true);
  people->Insert();
  EXPECT_EQ(MessageOf([&] { people->Post(); }), "tblPeople: Field 'Code' must have a value");
  EXPECT_EQ(people->State(), dsInsert);
  people->Cancel();
}

// RecordCount counts only the records the filter lets through. Turning filtering off moves the set
// to its first record, A, and counts all 4. Turning it back on applies the filter text set in the
// meantime, showing only B.
TEST(DataSetFilter, FilterTextShowsOnlyMatchingRecords) {
  auto people = People();
  people->SetFilter("Type = 10");
  people->SetFiltered(true);
  people->Open();
  EXPECT_THAT(ForwardCodes(*people), ElementsAre("A", "C"));
  EXPECT_EQ(people->RecordCount(), 2);

  people->Last();
  people->SetFilter("Type = 12");  // an open filtered data set moves to its first visible record
  EXPECT_EQ(Code(*people), "D");
  EXPECT_EQ(people->RecordCount(), 1);
  people->SetFiltered(false);
  EXPECT_EQ(Code(*people), "A");
  EXPECT_EQ(people->RecordCount(), 4);
  people->SetFilter("Type = 11");  // not filtered: no effect on the view
  EXPECT_EQ(people->RecordCount(), 4);
  people->SetFiltered(true);
  EXPECT_THAT(ForwardCodes(*people), ElementsAre("B"));
}

// With no filter text, the event alone decides. B's empty NPI and C's null NPI both read as empty,
// so B and C pass. The handler runs in dsFilter, and the state returns to browse afterwards.
TEST(DataSetFilter, RecordFilterEventSeesEachRecordInFilterState) {
  auto people = People();
  std::vector<int> states;
  people->SetOnFilterRecord([&](TDataSet& d, bool& accept) {
    states.push_back(d.State());
    accept = d.FieldNamed("NPI").AsString().empty();
  });
  people->Open();
  EXPECT_EQ(people->RecordCount(), 4);  // not filtered yet
  people->SetFiltered(true);
  EXPECT_THAT(ForwardCodes(*people), ElementsAre("B", "C"));
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), dsFilter);
  EXPECT_EQ(people->State(), dsBrowse);
}

// A changed to Type 11 leaves the filter when posted, so the next visible record, C, becomes
// current and is the only one left.
TEST(DataSetFilter, RecordLeavingTheFilterAfterPostIsNoLongerVisible) {
  auto people = People();
  people->SetFilter("Type = 10");
  people->SetFiltered(true);
  people->Open();
  people->Edit();
  people->FieldNamed("Type").SetAsInteger(11);
  people->Post();
  EXPECT_EQ(Code(*people), "C");
  EXPECT_THAT(ForwardCodes(*people), ElementsAre("C"));
}

// The filter text is not parsed until SetFiltered(true) installs it; the error then carries the
// text.
TEST(DataSetFilter, BadFilterTextFailsWhenInstalled) {
  auto people = People();
  people->SetFilter("Type >< 10");
  people->Open();  // not filtered: not installed
  EXPECT_EQ(MessageOf([&] { people->SetFiltered(true); }), "tblPeople: Invalid filter expression: Type >< 10");
}

// With only two ring buffers, bookmarks must survive records scrolling out of the ring. Earlier
// rows compare lower, an empty bookmark sorts before any other, and deleting the row invalidates
// its bookmark, so GotoBookmark throws.
TEST(DataSetBookmarks, ReturnToARememberedRecord) {
  auto people = People();
  people->SetBufferCount(2);
  people->Open();
  people->MoveBy(2);
  TBookmark at_c = people->GetBookmark();
  ASSERT_FALSE(at_c.empty());
  people->First();
  TBookmark at_a = people->GetBookmark();
  people->GotoBookmark(at_c);
  EXPECT_EQ(Code(*people), "C");
  people->Next();
  EXPECT_EQ(Code(*people), "D");
  EXPECT_LT(people->CompareBookmarks(at_a, at_c), 0);
  EXPECT_EQ(people->CompareBookmarks(at_c, at_c), 0);
  EXPECT_LT(people->CompareBookmarks(TBookmark{}, at_a), 0);
  EXPECT_TRUE(people->BookmarkValid(at_c));
  people->GotoBookmark(at_c);
  people->Delete();
  EXPECT_FALSE(people->BookmarkValid(at_c));
  EXPECT_THROW(people->GotoBookmark(at_c), EDatabaseError);
}

// Field lists ignore case and take several names separated by ';', but values match
// case-sensitively unless loCaseInsensitive is given. The text "12" matches integer 12, and a null
// value finds C's null NPI. A partial "Ber" finds Bertha, since bert differs in case. Each case
// starts from First, so a failed search stays on Anna.
TEST(DataSetLocate, FindsTheFirstMatchAndMovesToIt) {
  auto people = People({{"Anna", 10, "1"}, {"bert", 11, "2"}, {"Bertha", 11, "3"}, {"Carl", 12, TVariant()}});
  people->Open();
  struct Case {
    const char* fields;
    std::vector<TVariant> values;
    TLocateOptions options;
    const char* found;  // nullptr: not found
  };
  const Case cases[] = {
      {"Code", {"Bertha"}, 0, "Bertha"},
      {"code", {"BERTHA"}, 0, nullptr},
      {"Code", {"BERTHA"}, loCaseInsensitive, "Bertha"},
      {"Code", {"Ber"}, loPartialKey, "Bertha"},
      {"Code", {"ber"}, loPartialKey | loCaseInsensitive, "bert"},
      {"Type;NPI", {11, "3"}, 0, "Bertha"},
      {"Type", {"12"}, 0, "Carl"},
      {"NPI", {TVariant()}, 0, "Carl"},
      {"Type", {13}, 0, nullptr},
  };
  for (const Case& c : cases) {
    people->First();
    bool found = people->LocateRecord(c.fields, c.values, c.options);
    EXPECT_EQ(found, c.found != nullptr) << c.fields << " " << c.values[0].AsString();
    EXPECT_EQ(Code(*people), c.found ? c.found : "Anna") << c.fields << " " << c.values[0].AsString();
  }
  EXPECT_EQ(MessageOf([&] { people->LocateRecord("Nope", {1}, 0); }), "tblPeople: Field 'Nope' not found");
}

// Values come back in the order of the result field list, and the position is untouched, so Next
// still goes from B to C. With no match, each value is null.
TEST(DataSetLocate, LookupReturnsValuesWithoutMoving) {
  auto people = People();
  people->Open();
  people->Next();
  auto values = people->LookupValues("Code", {"D"}, "NPI;Type");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].AsString(), "444");
  EXPECT_EQ(values[1].AsInt64(), 12);
  EXPECT_EQ(Code(*people), "B");
  people->Next();
  EXPECT_EQ(Code(*people), "C");
  EXPECT_TRUE(people->LookupValues("Code", {"X"}, "NPI")[0].IsNull());
}

// Parameter names match without regard to case. A missing name is reported with the data set's
// name, or with no prefix when the set is unnamed.
TEST(DataSetParams, ParamNamedIgnoresCaseAndNamesTheDataSetWhenMissing) {
  TMemoryDataSet query("qryEDI_ID", {{"Code", ftString, 10}});
  query.AddParam("typ");
  query.AddParam("cod");
  EXPECT_EQ(query.ParamNamed("COD").Name(), "cod");
  std::string message = MessageOf([&] { query.ParamNamed("x"); });
  EXPECT_EQ(message, "qryEDI_ID: Parameter 'x' not found");
  auto people = People();
  EXPECT_EQ(MessageOf([&] { people->ParamNamed("x"); }), "tblPeople: Parameter 'x' not found");
  TMemoryDataSet unnamed("", {{"Code", ftString, 10}});
  EXPECT_EQ(MessageOf([&] { unnamed.ParamNamed("x"); }), "Parameter 'x' not found");
}

// Each AddParamCondition ties a column to a parameter. Open keeps rows whose ID Type equals typ
// and whose Code equals cod: (2, P1) matches the rows with NPI "1" and "4". The close and reopen
// apply cod = P2, leaving only NPI "2".
TEST(DataSetParams, QueryStandInShowsRowsOfTheBoundValues) {
  TMemoryDataSet query("qryEDI_ID", {{"ID Type", ftSmallint}, {"Code", ftString, 10}, {"NPI", ftString, 10}},
                       {{2, "P1", "1"}, {2, "P2", "2"}, {3, "P1", "3"}, {2, "P1", "4"}});
  query.AddParam("typ");
  query.AddParam("cod");
  query.AddParamCondition("ID Type", "typ");
  query.AddParamCondition("Code", "cod");
  query.ParamNamed("typ").SetValue(2);
  query.ParamNamed("cod").SetAsString("P1");
  query.Open();
  EXPECT_EQ(query.RecordCount(), 2);
  EXPECT_EQ(query.FieldNamed("NPI").AsString(), "1");
  query.Close();
  query.ParamNamed("cod").SetAsString("P2");
  query.Open();
  EXPECT_EQ(query.RecordCount(), 1);
  EXPECT_EQ(query.FieldNamed("NPI").AsString(), "2");
}

}  // namespace
}  // namespace kiln
