// The table component on real table files: opening, walking, filters, edits and
// posts read back through an engine of the test's own, locks held by another
// process, index selection and the table's rules and messages.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/engine_error.h"
#include "access/kiln_database.h"
#include "access/kiln_engine_component.h"
#include "access/kiln_session.h"
#include "access/kiln_table.h"
#include "access/kiln_table_support.h"
#include "access/kiln_table_walk.h"
#include "access/memory_data_set_support.h"
#include "engine/lock/lock_test_support.h"
#include "engine/handle/data_table.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"

namespace kiln {
namespace {

using test::Cell;
using test::Codes;
using test::EngineCodeOf;
using test::Field;
using test::KilnIndex;
using test::MoveTo;
using test::Row;

// Runs the action and returns the what() text of any std::exception it throws, so a test can
// compare the whole message, including the component-name prefix the table puts in front;
// exceptions of other types pass through.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  // This text matches no expected message, so a call that should have failed makes the comparison
  // fail and shows a readable value.
  return "(no error)";
}

// Address: Code String(10), Type Integer, NPI String(10); "ByType" on Type, unique
// "ByCode" on Code. The session "snName" has the database "dbName" on the folder.
class KilnTableTest : public ::testing::Test {
 protected:
  // The table file is written through the test's own engine before any component exists, so the
  // component only ever opens a file already on disk.
  void SetUp() override {
    own_ = std::make_unique<test::TOwnEngine>(dir_.Path());
    // Index field numbers count from 1 here: {2} is Type and {1} is Code.
    own_->CreateTable("Address",
                      {Field("Code", FieldType::String, 10), Field("Type", FieldType::Integer),
                       Field("NPI", FieldType::String, 10)},
                      {KilnIndex("ByType", {2}), KilnIndex("ByCode", {1}, true)});
    // Rows go in as R1, F1, R2, X1, which is the primary-index order every unindexed walk expects;
    // R1 and X1 have a null NPI.
    own_->InsertRows("Address", {{"R1", "10", std::nullopt},
                                 {"F1", "11", "3030303030"},
                                 {"R2", "10", "2020202020"},
                                 {"X1", "12", std::nullopt}});
    session_ = std::make_unique<TKilnSession>("snName");
    // Two retries and a wait of 1 keep a refused record lock short, so the test where another
    // process holds R1 fails its Edit quickly instead of hanging.
    session_->SetLockRetryCount(2);
    session_->SetLockWaitTime(1);
    // The database and session are found by name only: the table reaches "dbName" through
    // "snName", and the folder comes from SetDirectory.
    database_ = std::make_unique<TKilnDatabase>("KilnDatabase1");
    database_->SetDatabaseName("dbName");
    database_->SetSessionName("snName");
    database_->SetDirectory(dir_.Path());
    // The table is created but left closed; each test sets its options first and opens it itself.
    table_ = MakeTable("tblVantoraAddress");
  }

  // Components go in the order table, database, session; the process-wide engine is then switched
  // off so no session or database carries over into the next test; the test's own engine goes
  // last.
  void TearDown() override {
    table_.reset();
    database_.reset();
    session_.reset();
    TKilnEngine::Instance().SetActive(false);
    own_.reset();
  }

  // Builds an unopened component over the fixture's session, database and Address table; it is
  // used for a second user of the same table.
  std::unique_ptr<TKilnTable> MakeTable(const std::string& name) {
    auto table = std::make_unique<TKilnTable>(name);
    table->SetSessionName("snName");
    table->SetDatabaseName("dbName");
    table->SetTableName("Address");
    return table;
  }

  // Reads the row with this Code through the test's own engine, so a check sees what reached the
  // file rather than the component's buffer; a missing record gives an empty Row.
  Row Stored(const std::string& code) { return test::StoredRow(*own_, code); }

  // Temporary folder that holds the table files of one test.
  testing::TTempDir dir_;
  std::unique_ptr<test::TOwnEngine> own_;
  std::unique_ptr<TKilnSession> session_;
  std::unique_ptr<TKilnDatabase> database_;
  std::unique_ptr<TKilnTable> table_;
};

TEST_F(KilnTableTest, OpensAndWalksTheTableWithItsFields) {
  table_->Open();
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "F1", "R2", "X1"}));
  EXPECT_EQ(table_->RecordCount(), 4);
  ASSERT_EQ(table_->FieldDefs().Count(), 3);
  EXPECT_EQ(table_->FieldDefs()[0].data_type, ftString);
  EXPECT_EQ(table_->FieldDefs()[0].size, 10);
  EXPECT_EQ(table_->FieldDefs()[1].data_type, ftInteger);
  // Field lookup ignores case ("code" finds Code), and Origin joins the table and field names.
  EXPECT_EQ(table_->FieldNamed("code").Origin(), "Address.Code");
  table_->First();
  // A null string field reports IsNull and reads as an empty text.
  EXPECT_TRUE(table_->FieldNamed("NPI").IsNull());
  EXPECT_EQ(table_->FieldNamed("NPI").AsString(), "");
  EXPECT_EQ(table_->FieldNamed("Type").AsInteger(), 10);
  EXPECT_TRUE(database_->Connected());
  // OpenCount counts the database's open datasets: 1 while the table is open, 0 after Close.
  EXPECT_EQ(database_->OpenCount(), 1);
  table_->Close();
  EXPECT_EQ(database_->OpenCount(), 0);
  EXPECT_TRUE(database_->Connected());  // a named database stays connected (KeepConnection)
}

TEST_F(KilnTableTest, FilterSetBeforeOpeningShowsAndCountsOnlyItsRecords) {
  // A filter set while closed applies from Open on, both to the walk and to RecordCount (2 of the
  // 4 rows have Type 10).
  table_->SetFilter("Type = 10");
  table_->SetFiltered(true);
  table_->Open();
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "R2"}));
  EXPECT_EQ(table_->RecordCount(), 2);

  // Changing the text of an active filter re-evaluates at once: only F1 has Type 11.
  table_->SetFilter("Type = 11");
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"F1"}));
  // The engine-wide switch decides whether RecordCount honours the filter; it is set back to true
  // because the engine is shared by every test.
  TKilnEngine::Instance().SetFilterRecordCounts(false);
  EXPECT_EQ(table_->RecordCount(), 4);  // every record when filtered counts are off
  // CountVisibleRecords walks the filtered records whatever the switch says.
  EXPECT_EQ(table_->CountVisibleRecords(), 1);
  TKilnEngine::Instance().SetFilterRecordCounts(true);

  // A text that does not compile is refused and the filter before it stays.
  EXPECT_EQ(EngineCodeOf([&] { table_->SetFilter("Type = = "); }), KILN_INVALIDFILTER);
  EXPECT_EQ(table_->Filter(), "Type = 11");
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"F1"}));

  // With the filter off, all 4 records count again.
  table_->SetFiltered(false);
  EXPECT_EQ(table_->RecordCount(), 4);
  // An incomplete text is accepted while the filter is off; it is only compiled when
  // SetFiltered(true) runs, which then fails and leaves Filtered false.
  table_->SetFilter("Type = ");
  EXPECT_EQ(EngineCodeOf([&] { table_->SetFiltered(true); }), KILN_INVALIDFILTER);
  EXPECT_FALSE(table_->Filtered());
  EXPECT_EQ(table_->RecordCount(), 4);
}

TEST_F(KilnTableTest, RecordEventFilterSeesEachRecord) {
  // The record event and the text filter must both accept: of the Type 10 rows, R1 and R2 also
  // start with 'R'.
  table_->SetOnFilterRecord([](TDataSet& data_set, bool& accept) {
    accept = data_set.FieldNamed("Code").AsString().front() == 'R';
  });
  table_->SetFilter("Type = 10");
  table_->SetFiltered(true);
  table_->Open();
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "R2"}));
  // With an empty text only the event filters, and it still keeps R1 and R2.
  table_->SetFilter("");
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "R2"}));
  // Replacing the event re-evaluates the records: Type above 10 keeps F1 (11) and X1 (12).
  table_->SetOnFilterRecord([](TDataSet& data_set, bool& accept) { accept = data_set.FieldNamed("Type").AsInteger() > 10; });
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"F1", "X1"}));
}

TEST_F(KilnTableTest, PostedChangesAreStoredAndAnEmptyStringAsNull) {
  table_->Open();
  MoveTo(*table_, "R1");
  table_->Edit();
  table_->FieldNamed("NPI").SetAsString("4444444444");
  table_->Post();
  // Index 2 of a stored Row is NPI.
  EXPECT_EQ(Stored("R1")[2], Cell("4444444444"));

  MoveTo(*table_, "R2");
  table_->Edit();
  // Posting an empty string stores null, and the field then reads back as null and as an empty
  // text.
  table_->FieldNamed("NPI").SetAsString("");
  table_->Post();
  EXPECT_EQ(Stored("R2")[2], std::nullopt);
  EXPECT_TRUE(table_->FieldNamed("NPI").IsNull());
  EXPECT_EQ(table_->FieldNamed("NPI").AsString(), "");
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "R2");

  // A text longer than the field is cut to its size.
  table_->Edit();
  // Fourteen characters go into a String(10) field, so only the first ten are stored.
  table_->FieldNamed("NPI").SetAsString("12345678901234");
  table_->Post();
  EXPECT_EQ(Stored("R2")[2], Cell("1234567890"));
}

TEST_F(KilnTableTest, PostWithoutChangesReachesTheCursorAndReleasesTheLock) {
  // Counts after-update triggers to show that a Post with nothing changed still reaches the
  // cursor's update.
  int updates = 0;
  TEngineHooks events;
  events.after_update_trigger = [&](TTriggerEvent&) { ++updates; };
  // The hooks belong to the process-wide engine, so they are cleared right after the Post and
  // before any expectation can end the test.
  TKilnEngine::Instance().SetEvents(events);
  table_->Open();
  MoveTo(*table_, "F1");
  table_->Edit();
  table_->Post();
  TKilnEngine::Instance().SetEvents({});
  EXPECT_EQ(updates, 1);
  // After Post the table is back in browse, with its record lock released.
  EXPECT_EQ(table_->State(), dsBrowse);
  // The record is free for another user.
  std::unique_ptr<TDataCursor> other = own_->Cursor("Address");
  // A second cursor of the test's own engine walks to F1 (the second record) and locks it.
  std::vector<std::uint8_t> record(other->RecordSize());
  ASSERT_EQ(other->Next(record), 0);
  ASSERT_EQ(other->Next(record), 0);  // F1
  // GetCurrent with true asks for the record lock; 0 shows the component no longer holds it, and
  // CancelEdit releases it again.
  EXPECT_EQ(other->GetCurrent(record, true), 0);
  other->CancelEdit();
}

TEST_F(KilnTableTest, EditOnARecordAnotherProcessHoldsFailsAndStaysInBrowse) {
  testing::TSignal locked, release;
  // The child opens the table through its own engine and locks R1, the first record, before
  // telling the parent.
  const pid_t child = testing::Fork([&] {
    test::TOwnEngine engine(dir_.Path());
    std::unique_ptr<TDataCursor> cursor = engine.Cursor("Address");
    std::vector<std::uint8_t> record(cursor->RecordSize());
    // Any failed step returns 1, which makes the parent's Wait expectation fail.
    if (cursor->Next(record) != 0 || cursor->GetCurrent(record, true) != 0) return 1;  // R1, locked
    locked.Send();
    release.Receive();
    cursor->CancelEdit();
    return 0;
  });
  // The parent opens its table only once the child holds the lock.
  locked.Receive();
  table_->Open();
  MoveTo(*table_, "R1");
  // With the short retry settings, Edit gives up with KILN_RECLOCKFAILED and the table stays in
  // browse.
  EXPECT_EQ(EngineCodeOf([&] { table_->Edit(); }), KILN_RECLOCKFAILED);
  EXPECT_EQ(table_->State(), dsBrowse);
  release.Send();
  // Wait gives the child's return value; 0 means it released the lock normally.
  EXPECT_EQ(testing::Wait(child), 0);
  // Once the child has cancelled its edit, the same Edit succeeds.
  table_->Edit();  // free again
  table_->FieldNamed("NPI").SetAsString("1111111111");
  table_->Post();
  EXPECT_EQ(Stored("R1")[2], Cell("1111111111"));
}

TEST_F(KilnTableTest, InsertAppendAndDeleteReachTheTable) {
  table_->Open();
  table_->Append();
  table_->FieldNamed("Code").SetAsString("N1");
  table_->FieldNamed("Type").SetAsInteger(10);
  table_->Post();
  // Fields not set on a new record are stored as null.
  EXPECT_EQ(Stored("N1"), (Row{"N1", "10", std::nullopt}));
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "N1");
  table_->Insert();
  // ByCode is unique and R1 already exists, so this Post must fail.
  table_->FieldNamed("Code").SetAsString("R1");  // ByCode is unique
  EXPECT_EQ(EngineCodeOf([&] { table_->Post(); }), KILN_KEYVIOL);
  // A refused Post keeps the insert open so its values can still be changed; Cancel drops it.
  EXPECT_EQ(table_->State(), dsInsert);
  table_->Cancel();
  MoveTo(*table_, "F1");
  table_->Delete();
  EXPECT_TRUE(Stored("F1").empty());
  // Four rows, plus N1, minus F1 leaves 4.
  EXPECT_EQ(table_->RecordCount(), 4);
}

// A table that hands records built outside its buffers to the cursor.
class TOutsideTable : public TKilnTable {
 public:
  using TKilnTable::TKilnTable;
  // Hands the vector's buffer straight to the cursor instead of one of the table's own buffers.
  void AddOutside(std::vector<std::uint8_t>& record) { AddOutsideRecord(record.data(), true); }
};

// Posting an insert, and adding a record from outside, store a new RecordID, the
// next AutoInc value and a RecordHash computed from the record, whatever header the
// buffer held (data sets insert with reposition and computeHash only).
TEST_F(KilnTableTest, InsertedRecordsTakeANewHeaderAndTheirAutoIncValue) {
  // Id is an AutoInc field, so its value comes from the table rather than from the record.
  own_->CreateTable("Counter", {Field("Id", FieldType::Integer, 0, field_subtype::kAutoInc),
                                Field("Code", FieldType::String, 10)});
  // Reads every stored record as raw bytes in primary-index order, header included.
  auto stored_records = [&] {
    std::unique_ptr<TDataCursor> cursor = own_->Cursor("Counter");
    std::vector<std::vector<std::uint8_t>> records;
    std::vector<std::uint8_t> record(cursor->RecordSize());
    while (cursor->Next(record) == 0) records.push_back(record);
    return records;
  };
  // The table's own field definitions are used both to decode cells and to recompute each record's
  // hash.
  const std::vector<TFieldDefinition> fields = own_->Cursor("Counter")->Table().DataFile().Fields();

  TOutsideTable table("tblCounter");
  table.SetSessionName("snName");
  table.SetDatabaseName("dbName");
  table.SetTableName("Counter");
  // With CopyOnAppend the second Append starts from A's buffer, its RecordID, hash and Id
  // included.
  table.SetCopyOnAppend(true);
  table.Open();
  table.Append();
  table.FieldNamed("Code").SetAsString("A");
  table.Post();
  table.Append();  // a copy of A, its header included
  table.FieldNamed("Code").SetAsString("B");
  // Id is cleared so that the copied value from A does not reach the table.
  table.FieldNamed("Id").Clear();
  table.Post();

  std::vector<std::uint8_t> outside(own_->Cursor("Counter")->RecordSize());
  // The outside record carries a null Id, the code C, RecordID 99 and a hash of all 7s, none of
  // which may survive.
  test::SetCells(fields, outside, {std::nullopt, "C"});
  TRecordView(outside).SetRecordID(99);
  TRecordHash stale{};
  stale.fill(7);
  TRecordView(outside).SetRecordHash(stale);
  table.AddOutside(outside);

  const std::vector<std::vector<std::uint8_t>> records = stored_records();
  ASSERT_EQ(records.size(), 3u);
  // Record i must have RecordID i+1, a hash recomputed from its bytes, Id i+1 and code 'A'+i; for
  // i=2 that is RecordID 3, Id "3" and "C", although 99 was set.
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const TConstRecordView record(records[i]);
    EXPECT_EQ(record.RecordID(), static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(record.RecordHash(), ComputeRecordHash(records[i], fields));
    const Row expected{std::to_string(i + 1), std::string(1, static_cast<char>('A' + i))};
    EXPECT_EQ(test::CellsOf(fields, records[i]), expected);
  }
}

TEST_F(KilnTableTest, CloseDuringEditCancelsAndReleasesTheLock) {
  table_->Open();
  MoveTo(*table_, "X1");
  table_->Edit();
  table_->FieldNamed("NPI").SetAsString("9");
  // Closing during an edit cancels it: the "9" never reaches X1, and the lock is gone.
  table_->Close();
  EXPECT_EQ(Stored("X1")[2], std::nullopt);
  std::unique_ptr<TDataCursor> other = own_->Cursor("Address");
  std::vector<std::uint8_t> record(other->RecordSize());
  // Last followed by Prior reads the last record, X1, which the other cursor then locks to show it
  // is free.
  other->Last();
  ASSERT_EQ(other->Prior(record), 0);  // X1
  EXPECT_EQ(other->GetCurrent(record, true), 0);
  other->CancelEdit();
}

TEST_F(KilnTableTest, CopyOnAppendStartsFromTheCurrentRecord) {
  table_->SetCopyOnAppend(true);
  table_->Open();
  MoveTo(*table_, "F1");
  // The new record starts with F1's values; only Code changes, since ByCode is unique.
  table_->Append();
  EXPECT_EQ(table_->FieldNamed("Type").AsInteger(), 11);
  EXPECT_EQ(table_->FieldNamed("NPI").AsString(), "3030303030");
  table_->FieldNamed("Code").SetAsString("F2");
  table_->Post();
  EXPECT_EQ(Stored("F2"), (Row{"F2", "11", "3030303030"}));
  // Copying leaves the source record as it was.
  EXPECT_EQ(Stored("F1"), (Row{"F1", "11", "3030303030"}));
}

TEST_F(KilnTableTest, ExclusiveTablesKeepOtherUsersOut) {
  // Exclusive must be set while closed; once open, the file is refused to the test's own engine
  // and to a second component alike.
  table_->SetExclusive(true);
  table_->Open();
  EXPECT_EQ(EngineCodeOf([&] { own_->Cursor("Address"); }), KILN_OSEACCES);
  std::unique_ptr<TKilnTable> second = MakeTable("tblSecond");
  EXPECT_EQ(EngineCodeOf([&] { second->Open(); }), KILN_OSEACCES);
  // A failed Open leaves the second component closed.
  EXPECT_FALSE(second->Active());
  MoveTo(*table_, "R1");
  table_->Edit();
  table_->FieldNamed("NPI").SetAsString("5555555555");
  table_->Post();
  table_->Close();
  EXPECT_EQ(Stored("R1")[2], Cell("5555555555"));  // written back when the table closed
}

TEST_F(KilnTableTest, IndexSelectionByNameOrByFields) {
  // ByCode orders by text: F1, R1, R2, X1.
  table_->SetIndexName("ByCode");
  table_->Open();
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"F1", "R1", "R2", "X1"}));
  // Selecting by field names picks the index on Type and clears IndexName; ties at Type 10 keep R1
  // before R2.
  table_->SetIndexFieldNames("Type");
  EXPECT_EQ(table_->IndexName(), "");
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "R2", "F1", "X1"}));
  // No index covers NPI; the message starts with the component's name.
  EXPECT_EQ(MessageOf([&] { table_->SetIndexFieldNames("NPI"); }), "tblVantoraAddress: No index for fields 'NPI'");
  table_->Close();
  // An unknown index name fails the Open and leaves neither the table active nor the database
  // counted as open.
  table_->SetIndexName("Nope");
  EXPECT_EQ(EngineCodeOf([&] { table_->Open(); }), KILN_INVALIDINDEXNAME);
  EXPECT_FALSE(table_->Active());
  EXPECT_EQ(database_->OpenCount(), 0);
  // An empty name goes back to the primary index.
  table_->SetIndexName("");
  table_->Open();
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "F1", "R2", "X1"}));
}

TEST_F(KilnTableTest, RulesAndMessagesOfTheTable) {
  // A closed table refuses RecordCount.
  EXPECT_EQ(MessageOf([&] { table_->RecordCount(); }),
            "tblVantoraAddress: Cannot perform this operation on a closed dataset");
  // Without a TableName, Open fails before the table gets hold of a database.
  TKilnTable nameless("tblNameless");
  nameless.SetSessionName("snName");
  nameless.SetDatabaseName("dbName");
  EXPECT_EQ(MessageOf([&] { nameless.Open(); }), "tblNameless: Missing table name");
  EXPECT_EQ(nameless.Database(), nullptr);
  EXPECT_EQ(database_->OpenCount(), 0);

  table_->Open();
  // Table name and Exclusive can only change while closed, and fields can only be set in edit or
  // insert mode.
  EXPECT_EQ(MessageOf([&] { table_->SetTableName("Provider"); }),
            "tblVantoraAddress: Cannot perform this operation on an open dataset");
  EXPECT_EQ(MessageOf([&] { table_->SetExclusive(true); }),
            "tblVantoraAddress: Cannot perform this operation on an open dataset");
  EXPECT_EQ(MessageOf([&] { table_->FieldNamed("NPI").SetAsString("1"); }),
            "tblVantoraAddress: Table is not in edit or insert mode");
  table_->Close();

  // ReadOnly is set while closed; Edit is then refused.
  table_->SetReadOnly(true);
  table_->Open();
  EXPECT_TRUE(table_->ReadOnly());
  EXPECT_EQ(MessageOf([&] { table_->Edit(); }), "tblVantoraAddress: Cannot modify a read-only dataset");
}

TEST_F(KilnTableTest, TableNameGivenAsAPathOpensThroughATemporaryDatabase) {
  TKilnSession& default_session = TKilnEngine::Instance().DefaultSession();
  // With KeepConnections off, the temporary database lives only while a table uses it; the setting
  // is put back at the end because the default session is process-wide.
  default_session.SetKeepConnections(false);
  TKilnTable table("tblPath");
  // A path is split into the folder, which becomes DatabaseName, and the file name without ".dat",
  // which becomes TableName.
  table.SetTableName(dir_.Path() + "/Address.dat");
  EXPECT_EQ(table.DatabaseName(), dir_.Path());
  EXPECT_EQ(table.TableName(), "Address");
  table.Open();
  EXPECT_EQ(table.RecordCount(), 4);
  ASSERT_NE(table.Database(), nullptr);
  EXPECT_TRUE(table.Database()->Temporary());
  // While the table is open, the default session finds the temporary database under the folder
  // path; Close removes it.
  EXPECT_EQ(default_session.FindDatabase(dir_.Path()), table.Database());
  table.Close();
  EXPECT_EQ(default_session.FindDatabase(dir_.Path()), nullptr);
  default_session.SetKeepConnections(true);
}

TEST_F(KilnTableTest, BookmarksReturnToRecordsAndNoticeDeletedOnes) {
  table_->Open();
  MoveTo(*table_, "R2");
  const TBookmark bookmark = table_->GetBookmark();
  table_->First();
  table_->GotoBookmark(bookmark);
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "R2");
  EXPECT_TRUE(table_->BookmarkValid(bookmark));
  table_->First();
  // R1 comes before R2 in the primary index, so the comparison is negative.
  EXPECT_LT(table_->CompareBookmarks(table_->GetBookmark(), bookmark), 0);
  table_->GotoBookmark(bookmark);
  // Deleting the bookmarked record makes the bookmark invalid and moves the table to the next
  // record, X1.
  table_->Delete();
  EXPECT_FALSE(table_->BookmarkValid(bookmark));
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "X1");
}

TEST_F(KilnTableTest, RecordsDeletedByAnotherUserAreSkippedNotRepeated) {
  table_->Open();
  table_->First();  // R1
  // Another user deletes F1, the record after the current one.
  {
    std::unique_ptr<TDataCursor> other = own_->Cursor("Address");
    std::vector<std::uint8_t> record(other->RecordSize());
    // Two Next calls put the other cursor on F1, which it then deletes.
    other->Next(record);
    other->Next(record);
    other->DeleteRecord(record);
  }
  // The table, still on R1, skips the deleted F1 and goes on to R2 instead of stopping or
  // repeating R1.
  table_->Next();
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "R2");
  table_->Next();
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "X1");
  table_->Next();
  EXPECT_TRUE(table_->AtEnd());
}

// ---------------------------------------------------------------- ranges and searches

TEST_F(KilnTableTest, RangesOverTheCurrentIndex) {
  // SetRange works on the current index, here ByType, and includes both ends: Types 10 to 11 give
  // R1, R2 and F1, but not X1 with 12.
  table_->SetIndexName("ByType");
  table_->Open();
  table_->SetRange({10}, {11});
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "R2", "F1"}));
  EXPECT_EQ(table_->RecordCount(), 3);

  table_->SetRangeStart();
  // SetRangeStart puts the table in dsSetKey, where only fields of the current index take values.
  EXPECT_EQ(table_->State(), dsSetKey);
  EXPECT_EQ(MessageOf([&] { table_->FieldNamed("Code").SetAsString("R1"); }),
            "tblVantoraAddress: Field 'Code' is not in the current index");
  table_->FieldNamed("Type").SetAsInteger(12);
  table_->Cancel();  // the start key stays as it was
  EXPECT_EQ(table_->State(), dsBrowse);
  // The start key is still 10 from SetRange; an end key of 10 narrows the range to R1 and R2.
  table_->SetRangeEnd();
  table_->FieldNamed("Type").SetAsInteger(10);
  table_->ApplyRange();  // leaves SetKey by posting the key first
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "R2"}));

  // CancelRange shows all 4 records again.
  table_->CancelRange();
  EXPECT_EQ(table_->RecordCount(), 4);
}

// A key that takes no value in SetKey leaves its end of the range open.
TEST_F(KilnTableTest, RangeKeysWithoutValuesLeaveTheirEndOpen) {
  // Each case sets only the keys it has; an unset key leaves that end of the range open.
  struct Case {
    std::string index;
    std::optional<TVariant> start, end;
    std::vector<std::string> codes;
  };
  // Start 11 gives Types 11 and 12 (F1, X1); end 10 gives R1 and R2; start "R" on ByCode drops F1;
  // no keys gives everything in ByType order.
  const Case cases[] = {
      {"ByType", 11, std::nullopt, {"F1", "X1"}},
      {"ByType", std::nullopt, 10, {"R1", "R2"}},
      {"ByCode", TVariant("R"), std::nullopt, {"R1", "R2", "X1"}},
      {"ByType", std::nullopt, std::nullopt, {"R1", "R2", "F1", "X1"}},
  };
  table_->Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    table_->SetIndexName(c.index);
    // Each index has one field, so the key field follows from the index name.
    const std::string field = c.index == "ByType" ? "Type" : "Code";
    if (c.start) {
      table_->SetRangeStart();
      table_->FieldNamed(field).SetAsVariant(*c.start);
    }
    if (c.end) {
      table_->SetRangeEnd();
      table_->FieldNamed(field).SetAsVariant(*c.end);
    }
    table_->ApplyRange();
    EXPECT_EQ(Codes(*table_), c.codes);
    table_->SetIndexName("");  // drops the range and the keys
  }
}

// The cursor drops its range when the index changes; the keys go with it, so the
// same range applies again on the old index.
TEST_F(KilnTableTest, ChangingTheIndexDropsTheRange) {
  table_->SetIndexName("ByType");
  table_->Open();
  table_->SetRange({10}, {10});
  EXPECT_EQ(table_->RecordCount(), 2);
  // Switching to ByCode drops the range: all four rows show.
  table_->SetIndexName("ByCode");
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"F1", "R1", "R2", "X1"}));
  // Going back to ByType does not restore the old range; all 4 records count.
  table_->SetIndexName("ByType");
  EXPECT_EQ(table_->RecordCount(), 4);
  // The keys were dropped with the range, so both ends have to be set again before ApplyRange.
  table_->SetRangeStart();
  table_->FieldNamed("Type").SetAsInteger(10);
  table_->SetRangeEnd();
  table_->FieldNamed("Type").SetAsInteger(10);
  table_->ApplyRange();
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "R2"}));
}

TEST_F(KilnTableTest, LocateAndLookupFindRecordsByFieldValues) {
  table_->Open();
  // Case-insensitive search finds "r2" as R2.
  EXPECT_TRUE(table_->LocateRecord("Code", {"r2"}, loCaseInsensitive));  // through ByCode
  EXPECT_EQ(table_->FieldNamed("NPI").AsString(), "2020202020");
  // With a partial key, "3030" matches the start of F1's NPI, together with Type 11.
  EXPECT_TRUE(table_->LocateRecord("Type;NPI", {11, "3030"}, loPartialKey));  // a scan
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "F1");
  // A search that fails leaves the table on the record it was on.
  EXPECT_FALSE(table_->LocateRecord("Code", {"Z9"}, 0));
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "F1");  // not moved

  table_->First();
  // LookupValues returns the result fields of the match, here X1's Type 12 and null NPI, without
  // moving the table.
  const std::vector<TVariant> found = table_->LookupValues("Code", {"X1"}, "Type;NPI");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].AsInt64(), 12);
  EXPECT_TRUE(found[1].IsNull());
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "R1");  // lookups do not move
  // No match gives a null for each result field.
  EXPECT_TRUE(table_->LookupValues("Code", {"Z9"}, "Type")[0].IsNull());

}

TEST_F(KilnTableTest, SearchesRefuseFieldListsTheyCannotUse) {
  // The table keeps its component name, so messages still start with "tblVantoraAddress" even
  // though it opens Notes.
  own_->CreateTable("Notes", {Field("Code", FieldType::String, 10), Field("Notes", FieldType::Blob, 0, 22)}, {});
  table_->SetTableName("Notes");
  table_->Open();
  std::string too_many = "Code";
  // One name plus 128 more gives 129 field names, beyond what a search accepts.
  for (int i = 0; i < 128; ++i) too_many += ";Code";
  struct Case {
    std::string fields;
    std::string message;
  };
  const Case cases[] = {
      {"", "No fields specified for locate"},
      {too_many, "Too many fields for locate"},
      {"Nope", "Field 'Nope' not found"},
      {"Code;Notes", "Blob field 'Notes' not allowed in locate or lookup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::vector<TVariant> values(1, TVariant("x"));
    // Locate and Lookup check the field list the same way and fail with the same messages.
    EXPECT_EQ(MessageOf([&] { table_->LocateRecord(c.fields, values, 0); }), "tblVantoraAddress: " + c.message);
    EXPECT_EQ(MessageOf([&] { table_->LookupValues(c.fields, values, "Code"); }), "tblVantoraAddress: " + c.message);
  }
}

TEST_F(KilnTableTest, DetailFollowsItsMaster) {
  // The master holds Types 10, 11 and 13; only 13 has no Address row.
  test::TMemoryDataSet master("master", {{"Type", ftInteger}}, {{10}, {11}, {13}});
  master.Open();
  table_->SetIndexName("ByType");
  // The detail shows the ByType range equal to the master's current Type, and follows the master
  // when it moves.
  table_->SetMasterSource(&master);
  table_->SetMasterFields("Type");
  table_->Open();
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "R2"}));
  master.Next();
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"F1"}));
  master.Next();
  EXPECT_TRUE(table_->IsEmpty());
  table_->Append();  // a new detail record takes the master's value
  EXPECT_EQ(table_->FieldNamed("Type").AsInteger(), 13);
  table_->FieldNamed("Code").SetAsString("N3");
  table_->Post();
  EXPECT_EQ(Stored("N3"), (Row{"N3", "13", std::nullopt}));
  // N3 is the only Type 13 record, so the range holds 1.
  EXPECT_EQ(table_->RecordCount(), 1);

  // A pending change of the detail is posted before the range follows the master.
  table_->Edit();
  table_->FieldNamed("NPI").SetAsString("1313131313");
  master.First();
  EXPECT_EQ(table_->State(), dsBrowse);
  EXPECT_EQ(Stored("N3")[2], Cell("1313131313"));
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "R2"}));

  // A table cannot be its own master.
  EXPECT_EQ(MessageOf([&] { table_->SetMasterSource(table_.get()); }),
            "tblVantoraAddress: Circular data links are not allowed");
  // Closing the master shows all 5 records (4 plus N3); reopening puts it on Type 10 again, giving
  // 2.
  master.Close();  // the link ends: every record shows
  EXPECT_EQ(table_->RecordCount(), 5);
  master.Open();
  EXPECT_EQ(table_->RecordCount(), 2);
  // Removing the master shows all 5 again.
  table_->SetMasterSource(nullptr);
  EXPECT_EQ(table_->RecordCount(), 5);
}

TEST_F(KilnTableTest, RecordNumbersFindsAndStateValues) {
  table_->Open();
  // Record numbers count from 1 in primary-index order, so 3 is R2.
  table_->SetRecordNumber(3);
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "R2");
  EXPECT_EQ(table_->RecordNumber(), 3);

  table_->SetFilter("Type = 10");  // not switched on: only the Find operations use it
  EXPECT_TRUE(table_->FindFirst());
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "R1");
  EXPECT_TRUE(table_->FindNext());
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "R2");
  // FindNext past the last match fails and stays on R2.
  EXPECT_FALSE(table_->FindNext());
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "R2");
  EXPECT_TRUE(table_->FindPrior());
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "R1");
  EXPECT_EQ(table_->RecordCount(), 4);  // the table itself is not filtered

  MoveTo(*table_, "F1");
  table_->Edit();
  table_->FieldNamed("NPI").SetAsString("1212121212");
  // During an edit, OldValue and CurValue give the stored value and NewValue the buffer; after
  // Post, CurValue shows the posted value.
  EXPECT_EQ(table_->FieldNamed("NPI").OldValue().AsString(), "3030303030");
  EXPECT_EQ(table_->FieldNamed("NPI").NewValue().AsString(), "1212121212");
  EXPECT_EQ(table_->FieldNamed("NPI").CurValue().AsString(), "3030303030");
  table_->Post();
  EXPECT_EQ(table_->FieldNamed("NPI").CurValue().AsString(), "1212121212");
}

TEST_F(KilnTableTest, IndexFieldsOfTheCurrentIndex) {
  table_->Open();
  // The primary index has one field, RecordID, which IndexField refuses to give out.
  ASSERT_EQ(table_->IndexFieldCount(), 1);  // the primary index on RecordID
  EXPECT_EQ(MessageOf([&] { table_->IndexField(0); }), "tblVantoraAddress: Cannot access index field 'RecordID'");
  // ByType has one field, so position 1 is out of range.
  table_->SetIndexName("ByType");
  EXPECT_EQ(table_->IndexField(0).FieldName(), "Type");
  EXPECT_EQ(MessageOf([&] { table_->IndexField(1); }), "tblVantoraAddress: Field index out of range");
}

TEST_F(KilnTableTest, DefinitionsOfAClosedTable) {
  // Definitions are read without opening the table: it stays inactive and the database has no open
  // dataset.
  table_->UpdateFieldDefs();
  ASSERT_EQ(table_->FieldDefs().Count(), 3);
  EXPECT_EQ(table_->FieldDefs()[2].name, "NPI");
  table_->UpdateIndexDefs();
  ASSERT_EQ(table_->IndexDefs().Count(), 3);
  // The primary index has no name, is shown as "<Primary>" and comes first; the others follow in
  // creation order.
  EXPECT_EQ(table_->IndexDefs()[0].fields, "RecordID");
  EXPECT_EQ(table_->IndexDefs()[0].name, "");
  EXPECT_EQ(table_->IndexDefs()[0].DisplayName(), "<Primary>");
  EXPECT_EQ(table_->IndexDefs()[1].DisplayName(), "ByType");
  EXPECT_EQ(table_->IndexDefs()[2].name, "ByCode");
  EXPECT_EQ(table_->IndexDefs()[2].options, ixUnique);
  EXPECT_FALSE(table_->Active());
  EXPECT_EQ(database_->OpenCount(), 0);
}

TEST_F(KilnTableTest, TriggerRecordsAreDataSetsOverTheEngineRecord) {
  TKilnEngine& engine = TKilnEngine::Instance();
  std::vector<std::string> seen;
  // The before-update trigger gets the table name, the component session and database, and a
  // writable record whose change is stored.
  engine.SetBeforeUpdateTrigger([&](TKilnEngine&, TKilnSession* session, TKilnDatabase* database,
                                    const std::string& table, TKilnRecord& record) {
    seen.push_back(table + " " + record.FieldNamed("Code").AsString() + " " + (session ? session->SessionName() : "?") +
                   " " + (database ? database->DatabaseName() : "?"));
    record.FieldNamed("NPI").SetAsString("from trigger");
  });
  // In the after-update trigger the record is read-only, and its message starts with the table
  // name rather than a component name.
  engine.SetAfterUpdateTrigger([&](TKilnEngine&, TKilnSession*, TKilnDatabase*, const std::string&,
                                   TKilnRecord& record) {
    EXPECT_FALSE(record.Writable());
    EXPECT_EQ(MessageOf([&] { record.FieldNamed("NPI").SetAsString("x"); }),
              "Address: Cannot modify a read-only dataset");
  });
  table_->Open();
  MoveTo(*table_, "X1");
  table_->Edit();
  table_->Post();
  // The triggers belong to the shared engine, so they are removed before the checks.
  engine.SetBeforeUpdateTrigger(nullptr);
  engine.SetAfterUpdateTrigger(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"Address X1 snName dbName"}));
  // "from trigger" has 12 characters; NPI keeps the first 10.
  EXPECT_EQ(Stored("X1")[2], Cell("from trigg"));  // cut to the field's size
}

// A filter calls the engine's custom functions, and OnCustomFunction computes them.
TEST_F(KilnTableTest, FiltersCallTheEnginesCustomFunctions) {
  TKilnEngine& engine = TKilnEngine::Instance();
  TKilnFunctions functions;
  // Declares Doubled with one integer parameter; filter texts are checked against this
  // declaration.
  functions.Add(TKilnFunction("Doubled", ftInteger).AddParam("Value", ftInteger));
  engine.SetFunctions(functions);
  int calls = 0;
  engine.SetOnCustomFunction([&](TKilnEngine&, const std::string&, const TParams& params, TVariant& result) {
    ++calls;
    // A null argument leaves the result unset.
    if (!params[0].IsNull()) result = 2 * params[0].AsInteger();
  });
  // Function names ignore case: "doubled" calls Doubled, and only F1 has Type 11, giving 22.
  table_->SetFilter("doubled(Type) = 22");
  table_->SetFiltered(true);
  table_->Open();
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"F1"}));
  // Four calls for four records: one call per record for this Open and walk.
  EXPECT_EQ(calls, 4);
  // A declaration with another parameter type refuses the same filter text.
  functions.Clear();
  // With a string parameter, the integer Type no longer fits, so the text is refused.
  functions.Add(TKilnFunction("Doubled", ftInteger).AddParam("Value", ftString, 10));
  engine.SetFunctions(functions);
  EXPECT_EQ(EngineCodeOf([&] { table_->SetFilter("Doubled(Type) = 24"); }), KILN_INVALIDFILTER);
  // Without the event every call gives NULL.
  engine.SetOnCustomFunction(nullptr);
  // Without an event each call gives null, so all 4 records pass IS NULL.
  table_->SetFilter("Doubled(Code) IS NULL");
  EXPECT_EQ(table_->RecordCount(), 4);
  // What the event raises ends the evaluation.
  engine.SetOnCustomFunction([](TKilnEngine&, const std::string& name, const TParams&, TVariant&) {
    throw EDatabaseError("no " + name + " today");
  });
  EXPECT_EQ(MessageOf([&] { table_->SetFilter("Doubled(NPI) = 1"); }), "no Doubled today");
  // Functions and event are cleared because the engine outlives this test.
  engine.SetOnCustomFunction(nullptr);
  engine.SetFunctions({});
}

// ---------------------------------------------------------------- sessions and tables

TEST_F(KilnTableTest, EncryptedTablesAskTheSessionForTheirPassword) {
  TTableProperties properties;
  properties.encrypted = true;
  properties.password = "marigold";
  TFieldDefinition npi = Field("NPI", FieldType::String, 10);
  // The field description is stored with the table and later becomes the display label.
  npi.description = "National Provider Identifier";
  own_->CreateTable("Secret", {Field("Code", FieldType::String, 10), npi}, {}, properties);
  table_->SetTableName("Secret");
  // Without a known password the encrypted table cannot be opened.
  EXPECT_EQ(EngineCodeOf([&] { table_->Open(); }), KILN_NOTSUFFTABLERIGHTS);

  std::vector<std::string> asked;
  // The event is asked once, with the table name; after it adds the password, retry makes Open try
  // again.
  session_->SetOnPassword([&](TKilnSession& session, const std::string& table, bool& retry) {
    asked.push_back(table);
    session.AddPassword("marigold");
    retry = true;
  });
  // AutoDisplayLabels takes each field's stored description as its display label.
  table_->SetAutoDisplayLabels(true);
  table_->Open();
  EXPECT_EQ(asked, (std::vector<std::string>{"Secret"}));
  EXPECT_EQ(table_->FieldNamed("NPI").DisplayLabel(), "National Provider Identifier");
  // The table was created with no rows.
  EXPECT_TRUE(table_->IsEmpty());
}

TEST_F(KilnTableTest, AnAutomaticSessionNamesTheComponentsOfItsOwner) {
  // Only the address matters: the session and the table with the same owner belong together.
  const int owner = 0;  // any address identifies an owner
  TKilnSession automatic;
  automatic.SetName("Worker");
  automatic.SetOwner(&owner);
  automatic.SetAutoSessionName(true);
  TKilnTable table("tblOwned");
  table.SetOwner(&owner);
  table.SetDatabaseName(dir_.Path());
  table.SetTableName("Address");
  // Activating an automatic session names it after its Name with a number, and the owner's table
  // takes that name.
  automatic.SetActive(true);
  EXPECT_EQ(automatic.SessionName(), "Worker_1");
  EXPECT_EQ(table.SessionName(), "Worker_1");
  table.Open();
  EXPECT_EQ(table.RecordCount(), 4);
  // The table's database belongs to the automatic session.
  EXPECT_EQ(&table.Database()->Session(), &automatic);
  table.Close();

  TKilnSession second;
  second.SetOwner(&owner);
  // A second automatic session for the same owner is refused.
  EXPECT_EQ(MessageOf([&] { second.SetAutoSessionName(true); }), "This auto-session already exists");
  second.SetSessionName("another");
  // While the automatic session is active, no other session may be activated.
  EXPECT_EQ(MessageOf([&] { second.SetActive(true); }), "The active auto-session can be the only active session");
  // An active automatic session cannot be renamed.
  EXPECT_EQ(MessageOf([&] { automatic.SetSessionName("x"); }),
            "Worker: Cannot perform this operation on the active auto-session");
}

}  // namespace
}  // namespace kiln
