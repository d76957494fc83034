// The table component on real table files: opening, walking, filters, edits and
// posts read back through an engine of the test's own, locks held by another
// process, index selection and the table's rules and messages.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "access/engine_error.h"
#include "access/kiln_database.h"
#include "access/kiln_engine_component.h"
#include "access/kiln_session.h"
#include "access/kiln_table.h"
#include "access/kiln_table_support.h"
#include "access/memory_data_set_support.h"
#include "engine/lock/lock_test_support.h"

namespace kiln {
namespace {

using test::Cell;
using test::KilnField;
using test::KilnIndex;
using test::Row;

std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

std::uint16_t CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EKilnEngineError& error) {
    return error.EngineCode();
  }
  return 0;
}

// Address: Code String(10), Type Integer, NPI String(10); "ByType" on Type, unique
// "ByCode" on Code. The session "snName" has the database "dbName" on the folder.
class KilnTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    own_ = std::make_unique<test::TOwnEngine>(dir_.Path());
    own_->CreateTable("Address",
                      {KilnField("Code", FieldType::String, 10), KilnField("Type", FieldType::Integer),
                       KilnField("NPI", FieldType::String, 10)},
                      {KilnIndex("ByType", {2}), KilnIndex("ByCode", {1}, true)});
    own_->InsertRows("Address", {{"R1", "10", std::nullopt},
                                 {"F1", "11", "3030303030"},
                                 {"R2", "10", "2020202020"},
                                 {"X1", "12", std::nullopt}});
    session_ = std::make_unique<TKilnSession>("snName");
    session_->SetLockRetryCount(2);
    session_->SetLockWaitTime(1);
    database_ = std::make_unique<TKilnDatabase>("KilnDatabase1");
    database_->SetDatabaseName("dbName");
    database_->SetSessionName("snName");
    database_->SetDirectory(dir_.Path());
    table_ = MakeTable("tblVantoraAddress");
  }

  void TearDown() override {
    table_.reset();
    database_.reset();
    session_.reset();
    TKilnEngine::Instance().SetActive(false);
    own_.reset();
  }

  std::unique_ptr<TKilnTable> MakeTable(const std::string& name) {
    auto table = std::make_unique<TKilnTable>(name);
    table->SetSessionName("snName");
    table->SetDatabaseName("dbName");
    table->SetTableName("Address");
    return table;
  }

  static std::vector<std::string> Codes(TKilnTable& table) {
    std::vector<std::string> codes;
    for (table.First(); !table.AtEnd(); table.Next()) codes.push_back(table.FieldNamed("Code").AsString());
    return codes;
  }

  // Moves to the record with `code` (walking from the first).
  static void MoveTo(TKilnTable& table, const std::string& code) {
    for (table.First(); !table.AtEnd(); table.Next())
      if (table.FieldNamed("Code").AsString() == code) return;
    FAIL() << code << " not found";
  }

  Row Stored(const std::string& code) {
    for (const Row& row : own_->ReadRows("Address"))
      if (row[0] == code) return row;
    return {};
  }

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
  EXPECT_EQ(table_->FieldNamed("code").Origin(), "Address.Code");
  table_->First();
  EXPECT_TRUE(table_->FieldNamed("NPI").IsNull());
  EXPECT_EQ(table_->FieldNamed("NPI").AsString(), "");
  EXPECT_EQ(table_->FieldNamed("Type").AsInteger(), 10);
  EXPECT_TRUE(database_->Connected());
  EXPECT_EQ(database_->OpenCount(), 1);
  table_->Close();
  EXPECT_EQ(database_->OpenCount(), 0);
  EXPECT_TRUE(database_->Connected());  // a named database stays connected (KeepConnection)
}

TEST_F(KilnTableTest, FilterSetBeforeOpeningShowsAndCountsOnlyItsRecords) {
  table_->SetFilter("Type = 10");
  table_->SetFiltered(true);
  table_->Open();
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "R2"}));
  EXPECT_EQ(table_->RecordCount(), 2);

  table_->SetFilter("Type = 11");
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"F1"}));
  TKilnEngine::Instance().SetFilterRecordCounts(false);
  EXPECT_EQ(table_->RecordCount(), 4);  // every record when filtered counts are off
  EXPECT_EQ(table_->CountVisibleRecords(), 1);
  TKilnEngine::Instance().SetFilterRecordCounts(true);

  table_->SetFiltered(false);
  EXPECT_EQ(table_->RecordCount(), 4);
  EXPECT_EQ(MessageOf([&] {
              table_->SetFilter("Type = ");
              table_->SetFiltered(true);
            }).rfind("Kiln Engine Error # 10051", 0),
            0u);
}

TEST_F(KilnTableTest, RecordEventFilterSeesEachRecord) {
  table_->SetOnFilterRecord([](TDataSet& data_set, bool& accept) {
    accept = data_set.FieldNamed("Code").AsString().front() == 'R';
  });
  table_->SetFilter("Type = 10");
  table_->SetFiltered(true);
  table_->Open();
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "R2"}));
  table_->SetFilter("");
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "R2"}));
  table_->SetOnFilterRecord([](TDataSet& data_set, bool& accept) { accept = data_set.FieldNamed("Type").AsInteger() > 10; });
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"F1", "X1"}));
}

TEST_F(KilnTableTest, PostedChangesAreStoredAndAnEmptyStringAsNull) {
  table_->Open();
  MoveTo(*table_, "R1");
  table_->Edit();
  table_->FieldNamed("NPI").SetAsString("4444444444");
  table_->Post();
  EXPECT_EQ(Stored("R1")[2], Cell("4444444444"));

  MoveTo(*table_, "R2");
  table_->Edit();
  table_->FieldNamed("NPI").SetAsString("");
  table_->Post();
  EXPECT_EQ(Stored("R2")[2], std::nullopt);
  EXPECT_TRUE(table_->FieldNamed("NPI").IsNull());
  EXPECT_EQ(table_->FieldNamed("NPI").AsString(), "");
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "R2");

  // A text longer than the field is cut to its size.
  table_->Edit();
  table_->FieldNamed("NPI").SetAsString("12345678901234");
  table_->Post();
  EXPECT_EQ(Stored("R2")[2], Cell("1234567890"));
}

TEST_F(KilnTableTest, PostWithoutChangesReachesTheCursorAndReleasesTheLock) {
  int updates = 0;
  TEngineHooks events;
  events.after_update_trigger = [&](TTriggerEvent&) { ++updates; };
  TKilnEngine::Instance().SetEvents(events);
  table_->Open();
  MoveTo(*table_, "F1");
  table_->Edit();
  table_->Post();
  TKilnEngine::Instance().SetEvents({});
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(table_->State(), dsBrowse);
  // The record is free for another user.
  std::unique_ptr<TDataCursor> other = own_->Cursor("Address");
  std::vector<std::uint8_t> record(other->RecordSize());
  ASSERT_EQ(other->Next(record), 0);
  ASSERT_EQ(other->Next(record), 0);  // F1
  EXPECT_EQ(other->GetCurrent(record, true), 0);
  other->CancelEdit();
}

TEST_F(KilnTableTest, EditOnARecordAnotherProcessHoldsFailsAndStaysInBrowse) {
  testing::TSignal locked, release;
  const pid_t child = testing::Fork([&] {
    test::TOwnEngine engine(dir_.Path());
    std::unique_ptr<TDataCursor> cursor = engine.Cursor("Address");
    std::vector<std::uint8_t> record(cursor->RecordSize());
    if (cursor->Next(record) != 0 || cursor->GetCurrent(record, true) != 0) return 1;  // R1, locked
    locked.Send();
    release.Receive();
    cursor->CancelEdit();
    return 0;
  });
  locked.Receive();
  table_->Open();
  MoveTo(*table_, "R1");
  EXPECT_EQ(CodeOf([&] { table_->Edit(); }), KILN_RECLOCKFAILED);
  EXPECT_EQ(table_->State(), dsBrowse);
  release.Send();
  EXPECT_EQ(testing::Wait(child), 0);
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
  EXPECT_EQ(Stored("N1"), (Row{"N1", "10", std::nullopt}));
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "N1");
  table_->Insert();
  table_->FieldNamed("Code").SetAsString("R1");  // ByCode is unique
  EXPECT_EQ(CodeOf([&] { table_->Post(); }), KILN_KEYVIOL);
  EXPECT_EQ(table_->State(), dsInsert);
  table_->Cancel();
  MoveTo(*table_, "F1");
  table_->Delete();
  EXPECT_TRUE(Stored("F1").empty());
  EXPECT_EQ(table_->RecordCount(), 4);
}

TEST_F(KilnTableTest, CloseDuringEditCancelsAndReleasesTheLock) {
  table_->Open();
  MoveTo(*table_, "X1");
  table_->Edit();
  table_->FieldNamed("NPI").SetAsString("9");
  table_->Close();
  EXPECT_EQ(Stored("X1")[2], std::nullopt);
  std::unique_ptr<TDataCursor> other = own_->Cursor("Address");
  std::vector<std::uint8_t> record(other->RecordSize());
  other->Last();
  ASSERT_EQ(other->Prior(record), 0);  // X1
  EXPECT_EQ(other->GetCurrent(record, true), 0);
  other->CancelEdit();
}

TEST_F(KilnTableTest, IndexSelectionByNameOrByFields) {
  table_->SetIndexName("ByCode");
  table_->Open();
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"F1", "R1", "R2", "X1"}));
  table_->SetIndexFieldNames("Type");
  EXPECT_EQ(table_->IndexName(), "");
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "R2", "F1", "X1"}));
  EXPECT_EQ(MessageOf([&] { table_->SetIndexFieldNames("NPI"); }), "tblVantoraAddress: No index for fields 'NPI'");
  table_->Close();
  table_->SetIndexName("Nope");
  EXPECT_EQ(CodeOf([&] { table_->Open(); }), KILN_INVALIDINDEXNAME);
  EXPECT_FALSE(table_->Active());
  EXPECT_EQ(database_->OpenCount(), 0);
  table_->SetIndexName("");
  table_->Open();
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "F1", "R2", "X1"}));
}

TEST_F(KilnTableTest, RulesAndMessagesOfTheTable) {
  EXPECT_EQ(MessageOf([&] { table_->RecordCount(); }),
            "tblVantoraAddress: Cannot perform this operation on a closed dataset");
  TKilnTable nameless("tblNameless");
  nameless.SetSessionName("snName");
  nameless.SetDatabaseName("dbName");
  EXPECT_EQ(MessageOf([&] { nameless.Open(); }), "tblNameless: Missing table name");
  EXPECT_EQ(nameless.Database(), nullptr);
  EXPECT_EQ(database_->OpenCount(), 0);

  table_->Open();
  EXPECT_EQ(MessageOf([&] { table_->SetTableName("Provider"); }),
            "tblVantoraAddress: Cannot perform this operation on an open dataset");
  EXPECT_EQ(MessageOf([&] { table_->SetExclusive(true); }),
            "tblVantoraAddress: Cannot perform this operation on an open dataset");
  EXPECT_EQ(MessageOf([&] { table_->FieldNamed("NPI").SetAsString("1"); }),
            "tblVantoraAddress: Table is not in edit or insert mode");
  table_->Close();

  table_->SetReadOnly(true);
  table_->Open();
  EXPECT_TRUE(table_->ReadOnly());
  EXPECT_EQ(MessageOf([&] { table_->Edit(); }), "tblVantoraAddress: Cannot modify a read-only dataset");
}

TEST_F(KilnTableTest, TableNameGivenAsAPathOpensThroughATemporaryDatabase) {
  TKilnSession& default_session = TKilnEngine::Instance().DefaultSession();
  default_session.SetKeepConnections(false);
  TKilnTable table("tblPath");
  table.SetTableName(dir_.Path() + "/Address.dat");
  EXPECT_EQ(table.DatabaseName(), dir_.Path());
  EXPECT_EQ(table.TableName(), "Address");
  table.Open();
  EXPECT_EQ(table.RecordCount(), 4);
  ASSERT_NE(table.Database(), nullptr);
  EXPECT_TRUE(table.Database()->Temporary());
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
  EXPECT_LT(table_->CompareBookmarks(table_->GetBookmark(), bookmark), 0);
  table_->GotoBookmark(bookmark);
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
    other->Next(record);
    other->Next(record);
    other->DeleteRecord(record);
  }
  table_->Next();
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "R2");
  table_->Next();
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "X1");
  table_->Next();
  EXPECT_TRUE(table_->AtEnd());
}

// ---------------------------------------------------------------- ranges and searches

TEST_F(KilnTableTest, RangesOverTheCurrentIndex) {
  table_->SetIndexName("ByType");
  table_->Open();
  table_->SetRange({10}, {11});
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "R2", "F1"}));
  EXPECT_EQ(table_->RecordCount(), 3);

  table_->SetRangeStart();
  EXPECT_EQ(table_->State(), dsSetKey);
  EXPECT_EQ(MessageOf([&] { table_->FieldNamed("Code").SetAsString("R1"); }),
            "tblVantoraAddress: Field 'Code' is not in the current index");
  table_->FieldNamed("Type").SetAsInteger(12);
  table_->Cancel();  // the start key stays as it was
  EXPECT_EQ(table_->State(), dsBrowse);
  table_->SetRangeEnd();
  table_->FieldNamed("Type").SetAsInteger(10);
  table_->ApplyRange();  // leaves SetKey by posting the key first
  EXPECT_EQ(Codes(*table_), (std::vector<std::string>{"R1", "R2"}));

  table_->CancelRange();
  EXPECT_EQ(table_->RecordCount(), 4);
}

TEST_F(KilnTableTest, LocateAndLookupFindRecordsByFieldValues) {
  table_->Open();
  EXPECT_TRUE(table_->LocateRecord("Code", {"r2"}, loCaseInsensitive));  // through ByCode
  EXPECT_EQ(table_->FieldNamed("NPI").AsString(), "2020202020");
  EXPECT_TRUE(table_->LocateRecord("Type;NPI", {11, "3030"}, loPartialKey));  // a scan
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "F1");
  EXPECT_FALSE(table_->LocateRecord("Code", {"Z9"}, 0));
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "F1");  // not moved

  table_->First();
  const std::vector<TVariant> found = table_->LookupValues("Code", {"X1"}, "Type;NPI");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].AsInt64(), 12);
  EXPECT_TRUE(found[1].IsNull());
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "R1");  // lookups do not move
  EXPECT_TRUE(table_->LookupValues("Code", {"Z9"}, "Type")[0].IsNull());

  EXPECT_EQ(MessageOf([&] { table_->LocateRecord("", {}, 0); }), "tblVantoraAddress: No fields specified for locate");
  EXPECT_EQ(MessageOf([&] { table_->LocateRecord("Nope", {1}, 0); }), "tblVantoraAddress: Field 'Nope' not found");
}

TEST_F(KilnTableTest, DetailFollowsItsMaster) {
  test::TMemoryDataSet master("master", {{"Type", ftInteger}}, {{10}, {11}, {13}});
  master.Open();
  table_->SetIndexName("ByType");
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
  EXPECT_EQ(table_->RecordCount(), 1);

  EXPECT_EQ(MessageOf([&] { table_->SetMasterSource(table_.get()); }),
            "tblVantoraAddress: Circular data links are not allowed");
  table_->SetMasterSource(nullptr);
  table_->CancelRange();
  EXPECT_EQ(table_->RecordCount(), 5);
}

TEST_F(KilnTableTest, RecordNumbersFindsAndStateValues) {
  table_->Open();
  table_->SetRecordNumber(3);
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "R2");
  EXPECT_EQ(table_->RecordNumber(), 3);

  table_->SetFilter("Type = 10");  // not switched on: only the Find operations use it
  EXPECT_TRUE(table_->FindFirst());
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "R1");
  EXPECT_TRUE(table_->FindNext());
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "R2");
  EXPECT_FALSE(table_->FindNext());
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "R2");
  EXPECT_TRUE(table_->FindPrior());
  EXPECT_EQ(table_->FieldNamed("Code").AsString(), "R1");
  EXPECT_EQ(table_->RecordCount(), 4);  // the table itself is not filtered

  MoveTo(*table_, "F1");
  table_->Edit();
  table_->FieldNamed("NPI").SetAsString("1212121212");
  EXPECT_EQ(table_->FieldNamed("NPI").OldValue().AsString(), "3030303030");
  EXPECT_EQ(table_->FieldNamed("NPI").NewValue().AsString(), "1212121212");
  EXPECT_EQ(table_->FieldNamed("NPI").CurValue().AsString(), "3030303030");
  table_->Post();
  EXPECT_EQ(table_->FieldNamed("NPI").CurValue().AsString(), "1212121212");
}

TEST_F(KilnTableTest, IndexFieldsOfTheCurrentIndex) {
  table_->Open();
  ASSERT_EQ(table_->IndexFieldCount(), 1);  // the primary index on RecordID
  EXPECT_EQ(MessageOf([&] { table_->IndexField(0); }), "tblVantoraAddress: Cannot access index field 'RecordID'");
  table_->SetIndexName("ByType");
  EXPECT_EQ(table_->IndexField(0).FieldName(), "Type");
  EXPECT_EQ(MessageOf([&] { table_->IndexField(1); }), "tblVantoraAddress: Field index out of range");
}

TEST_F(KilnTableTest, DefinitionsOfAClosedTable) {
  table_->UpdateFieldDefs();
  ASSERT_EQ(table_->FieldDefs().Count(), 3);
  EXPECT_EQ(table_->FieldDefs()[2].name, "NPI");
  table_->UpdateIndexDefs();
  ASSERT_EQ(table_->IndexDefs().Count(), 3);
  EXPECT_EQ(table_->IndexDefs()[0].fields, "RecordID");
  EXPECT_EQ(table_->IndexDefs()[2].name, "ByCode");
  EXPECT_EQ(table_->IndexDefs()[2].options, ixUnique);
  EXPECT_FALSE(table_->Active());
  EXPECT_EQ(database_->OpenCount(), 0);
}

// ---------------------------------------------------------------- sessions and tables

TEST_F(KilnTableTest, EncryptedTablesAskTheSessionForTheirPassword) {
  TTableProperties properties;
  properties.encrypted = true;
  properties.password = "marigold";
  TFieldDefinition npi = KilnField("NPI", FieldType::String, 10);
  npi.description = "National Provider Identifier";
  own_->CreateTable("Secret", {KilnField("Code", FieldType::String, 10), npi}, {}, properties);
  table_->SetTableName("Secret");
  EXPECT_EQ(CodeOf([&] { table_->Open(); }), KILN_NOTSUFFTABLERIGHTS);

  std::vector<std::string> asked;
  session_->SetOnPassword([&](TKilnSession& session, const std::string& table, bool& retry) {
    asked.push_back(table);
    session.AddPassword("marigold");
    retry = true;
  });
  table_->SetAutoDisplayLabels(true);
  table_->Open();
  EXPECT_EQ(asked, (std::vector<std::string>{"Secret"}));
  EXPECT_EQ(table_->FieldNamed("NPI").DisplayLabel(), "National Provider Identifier");
  EXPECT_TRUE(table_->IsEmpty());
}

TEST_F(KilnTableTest, AnAutomaticSessionNamesTheComponentsOfItsOwner) {
  const int owner = 0;  // any address identifies an owner
  TKilnSession automatic;
  automatic.SetName("Worker");
  automatic.SetOwner(&owner);
  automatic.SetAutoSessionName(true);
  TKilnTable table("tblOwned");
  table.SetOwner(&owner);
  table.SetDatabaseName(dir_.Path());
  table.SetTableName("Address");
  automatic.SetActive(true);
  EXPECT_EQ(automatic.SessionName(), "Worker_1");
  EXPECT_EQ(table.SessionName(), "Worker_1");
  table.Open();
  EXPECT_EQ(table.RecordCount(), 4);
  EXPECT_EQ(&table.Database()->Session(), &automatic);
  table.Close();

  TKilnSession second;
  second.SetOwner(&owner);
  EXPECT_EQ(MessageOf([&] { second.SetAutoSessionName(true); }), "This auto-session already exists");
  second.SetSessionName("another");
  EXPECT_EQ(MessageOf([&] { second.SetActive(true); }), "The active auto-session can be the only active session");
  EXPECT_EQ(MessageOf([&] { automatic.SetSessionName("x"); }),
            "Worker: Cannot perform this operation on the active auto-session");
}

}  // namespace
}  // namespace kiln
