// Live rows of TArxQuery (RequestLive on one table): edits, new rows and deletions read
// back by a fresh connection, values that look like SQL stored as data, the messages
// of read-only and failed changes, BLOB streams, OnUpdateRecord and StoreActive.
#include <gtest/gtest.h>

#include "arx/arx_query_support.h"

namespace arx::test {
namespace {

constexpr char kAllKinds[] = "Select * From KINDS";

class LiveQueryTest : public ::testing::Test {
 protected:
  // Each test gets a new dictionary holding KINDS: three rows with Serial 1 to 3, the second with
  // most values null, and a CHECK that Count is not negative. The fixture also prepares a query
  // that asks for a live cursor but is not yet open.
  void SetUp() override {
    path_ = dir_.File("CXDDF.DDX");
    setup_ = CreateDictionary(path_, kSampleUser, kSamplePassword);
    RunSql(setup_,
           "CREATE TABLE KINDS (\"Name\" CHAR(40), \"Flag\" LOGICAL, \"Count\" INTEGER CHECK (\"Count\" >= 0), \"Amount\" DOUBLE,"
           " \"Day\" DATE, \"Stamp\" TIMESTAMP, \"Notes\" MEMO, \"Picture\" BLOB, \"Serial\" AUTOINC)");
    RunSql(setup_,
           "INSERT INTO KINDS VALUES ('first', 1, 1, 1.5, '2024-02-29', '2023-12-31 23:59:59.500', 'note one',"
           " X'00FF00', 1), ('second', 0, 2, 2.5, NULL, NULL, NULL, NULL, 2), ('third', NULL, 3, NULL, NULL, NULL,"
           " 'note three', NULL, 3)");
    connection_ = DictionaryConnection(path_);
    query_ = LiveQuery(*connection_);
  }
  void TearDown() override { ArxDisconnect(setup_); }

  // RequestLive is set before opening. LiveCursor, read after Open, tells whether the cursor
  // really is live.
  static std::unique_ptr<TArxQuery> LiveQuery(TArxConnection& connection, const std::string& sql = kAllKinds) {
    auto query = QueryOn(connection, "qryKinds", sql);
    query->SetRequestLive(true);
    return query;
  }
  // Each row's fields as text, read through a connection of its own.
  std::vector<std::string> StoredRows(const std::string& fields = "Name, Count, Notes") {
    // A connection of its own, so the rows come from the table rather than from query_'s cursor.
    // Order By Serial makes index 0 the first row. Null values join as empty text, as in first||.
    auto fresh = DictionaryConnection(path_, "ArxFresh");
    auto query = QueryOn(*fresh, "qryFresh", "Select " + fields + " From KINDS Order By Serial");
    query->Open();
    std::vector<std::string> rows;
    for (query->First(); !query->AtEnd(); query->Next()) {
      std::string row;
      for (int i = 0; i < query->Fields().Count(); ++i) row += (i ? "|" : "") + query->Fields()[i].AsString();
      rows.push_back(row);
    }
    return rows;
  }
  void GoTo(const std::string& name) {
    // A failed ASSERT here ends only this helper; the calling test carries on.
    ASSERT_TRUE(query_->LocateRecord("Name", {kiln::TVariant(name)}, 0)) << name;
  }

  // Declared first, so the directory is removed only after the connections and the query are
  // destroyed.
  TempDir dir_;
  std::string path_;
  ArxHandle setup_ = 0;
  std::unique_ptr<TArxConnection> connection_;
  std::unique_ptr<TArxQuery> query_;
};

TEST_F(LiveQueryTest, EditsNewRowsAndDeletionsAreReadBackByAFreshConnection) {
  query_->Open();
  ASSERT_TRUE(query_->LiveCursor());
  GoTo("second");
  query_->Edit();
  query_->FieldNamed("Name").SetAsString("second, edited");
  query_->FieldNamed("Count").SetAsInteger(20);
  query_->FieldNamed("Flag").SetAsBoolean(true);
  query_->FieldNamed("Amount").SetAsFloat(-0.25);
  query_->FieldNamed("Day").SetAsString("2025-01-31");
  query_->FieldNamed("Notes").SetAsString("a new note");
  EXPECT_EQ(query_->FieldNamed("Name").AsString(), "second, edited");  // the pending value
  query_->Post();
  EXPECT_EQ(query_->State(), kiln::dsBrowse);
  EXPECT_EQ(query_->FieldNamed("Count").AsInteger(), 20);
  // Day is compared through the query's own rendering. The next line checks the stored day against
  // the literal's rendering, so no date format is assumed.
  EXPECT_EQ(StoredRows("Name, Flag, Count, Amount, Day, Notes")[1],
            "second, edited|True|20|-0.25|" + query_->FieldNamed("Day").AsString() + "|a new note");
  EXPECT_EQ(StoredRows("Day")[1], StoredRows("'2025-01-31'")[1]);

  // Clearing values stores nulls.
  GoTo("first");
  query_->Edit();
  query_->FieldNamed("Notes").Clear();
  query_->FieldNamed("Count").Clear();
  query_->Post();
  EXPECT_EQ(StoredRows()[0], "first||");

  query_->Append();
  query_->FieldNamed("Name").SetAsString("fourth");
  query_->FieldNamed("Count").SetAsInteger(4);
  query_->Post();
  EXPECT_EQ(query_->FieldNamed("Name").AsString(), "fourth");
  EXPECT_EQ(query_->FieldNamed("Serial").AsInteger(), 4);  // the engine numbers new rows
  EXPECT_EQ(query_->RecordCount(), 4);

  GoTo("third");
  query_->Delete();
  // The row third is gone from both the table and the open query. The row fourth was never given
  // Notes, so its Notes field is empty.
  EXPECT_EQ(StoredRows(), (std::vector<std::string>{"first||", "second, edited|20|a new note", "fourth|4|"}));
  EXPECT_EQ(Column(*query_, "Name"), (std::vector<std::string>{"first", "second, edited", "fourth"}));
}

// The values go into Name and Notes through Append and Post. After the three original rows, row 3
// + i must hold value i twice, unchanged.
TEST_F(LiveQueryTest, EditedValuesThatLookLikeSqlAreStoredAsData) {
  const std::vector<std::string> values = {
      "O'Brien", "' OR '1'='1", "x'); DROP TABLE KINDS; --", "\"Name\" = \"Name\"", "a;b\\c:Name ?",
  };
  query_->Open();
  for (const std::string& value : values) {
    query_->Append();
    query_->FieldNamed("Name").SetAsString(value);
    query_->FieldNamed("Notes").SetAsString(value);
    query_->Post();
  }
  GoTo("first");
  query_->Edit();
  query_->FieldNamed("Name").SetAsString("' WHERE 1=1; --");
  query_->Post();
  const std::vector<std::string> rows = StoredRows("Name, Notes");
  ASSERT_EQ(rows.size(), 3 + values.size());
  EXPECT_EQ(rows[0], "' WHERE 1=1; --|note one");
  EXPECT_EQ(rows[1], "second|");  // the edit reached its own row only
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(rows[3 + i], values[i] + "|" + values[i]);
}

TEST_F(LiveQueryTest, ReadOnlyRowsAndFailedChangesSayWhy) {
  // MessageOf returns the thrown message, or "(no error)" when nothing is thrown, as the
  // OnUpdateRecord cases show.
  const auto error = [](const std::function<void()>& action) { return MessageOf<kiln::EDatabaseError>(action); };
  // A static cursor, and a live request on a read-only connection or of a join.
  auto plain = QueryOn(*connection_, "qryPlain", kAllKinds);
  plain->Open();
  EXPECT_EQ(error([&] { plain->Edit(); }), "qryPlain: Cannot modify a read-only dataset");
  EXPECT_EQ(error([&] { plain->FieldNamed("Name").SetAsString("x"); }), "qryPlain: Cannot modify a read-only dataset");
  auto joined = LiveQuery(*connection_, "Select a.Name From KINDS a, KINDS b Where a.Serial = b.Serial");
  joined->Open();
  EXPECT_FALSE(joined->LiveCursor());
  EXPECT_EQ(error([&] { joined->Append(); }), "qryKinds: Cannot modify a read-only dataset");
  connection_->SetReadOnly(true);
  query_->Open();
  EXPECT_FALSE(query_->LiveCursor());
  EXPECT_EQ(error([&] { query_->Delete(); }), "qryKinds: Cannot modify a read-only dataset");
  // Closed before leaving read-only, so the next Open gets a live cursor again.
  query_->Close();
  connection_->SetReadOnly(false);

  query_->Open();
  // Setting a field on an open live query still needs Edit or Append first.
  EXPECT_EQ(error([&] { query_->FieldNamed("Name").SetAsString("x"); }), "qryKinds: Table is not in edit or insert mode");
  query_->Edit();
  // Setting the AUTOINC Serial is refused at once.
  EXPECT_EQ(error([&] { query_->FieldNamed("Serial").SetAsInteger(9); }), "qryKinds: Field 'Serial' cannot be modified");
  // A change the table refuses fails the post; nothing is written and the edit stays.
  query_->FieldNamed("Name").SetAsString("fits");
  query_->FieldNamed("Count").SetAsInteger(-1);
  // Count -1 breaks the table's CHECK. The pending Name stays as well, and the later post writes
  // it along with 11.
  EXPECT_THROW(query_->Post(), EARXDatabaseError);
  EXPECT_EQ(query_->State(), kiln::dsEdit);
  EXPECT_EQ(StoredRows()[0], "first|1|note one");
  query_->FieldNamed("Count").SetAsInteger(11);
  query_->Post();
  EXPECT_EQ(StoredRows()[0], "fits|11|note one");

  // A row deleted behind the query's back.
  RunSql(setup_, "DELETE FROM KINDS WHERE Name = 'second'");
  // GoTo still finds second in the query, but posting the edit fails. Cancel returns the query to
  // browse, and two rows stay stored.
  GoTo("second");
  query_->Edit();
  query_->FieldNamed("Count").SetAsInteger(7);
  EXPECT_THROW(query_->Post(), EARXDatabaseError);
  query_->Cancel();
  EXPECT_EQ(StoredRows().size(), 2u);
}

// Picture holds the three bytes 00 FF 00, so a read asking for eight returns three.
TEST_F(LiveQueryTest, BlobStreamsReadAndChangeTheActiveRecord) {
  query_->Open();
  kiln::TField& notes = query_->FieldNamed("Notes");
  kiln::TField& picture = query_->FieldNamed("Picture");
  auto reader = query_->OpenBlobStream(picture, bmRead);
  EXPECT_EQ(reader->Size(), 3u);
  unsigned char bytes[8] = {};
  EXPECT_EQ(reader->Read(bytes, sizeof bytes), 3u);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 3), (std::vector<unsigned char>{0x00, 0xFF, 0x00}));
  try {
    reader->Write("x", 1);
    ADD_FAILURE() << "a read stream took a write";
  } catch (const EARXDatabaseError& error) {
    // Streams report their own misuse under kArxComponentErrorCode, with the query name before the
    // message.
    EXPECT_EQ(error.ErrorCode(), kArxComponentErrorCode);
    EXPECT_EQ(std::string(error.what()), std::string("qryKinds: ") + kBlobStreamReadOnlyMessage);
  }
  EXPECT_EQ(MessageOf<kiln::EDatabaseError>([&] { query_->OpenBlobStream(notes, bmWrite); }),
            "qryKinds: Table is not in edit or insert mode");
  EXPECT_EQ(MessageOf<kiln::EDatabaseError>([&] { query_->OpenBlobStream(query_->FieldNamed("Name"), bmRead); }),
            "qryKinds: Field 'Name' is not a BLOB field.");

  query_->Edit();
  auto writer = query_->OpenBlobStream(notes, bmReadWrite);
  // Read-write keeps note one. Seeking to 4 and writing " two" overwrites " one", a seek past the
  // end lands at the end, and cutting at 8 leaves note two.
  writer->Seek(4);
  writer->Write(" two", 4);
  writer->Seek(100);  // the end
  writer->Write(" and more", 9);
  EXPECT_EQ(notes.AsString(), "note two and more");
  writer->Seek(8);
  writer->Truncate();
  EXPECT_TRUE(query_->Modified());
  auto blob = query_->OpenBlobStream(picture, bmWrite);  // starts empty
  const unsigned char image[] = {0x01, 0x00, 0x02};
  blob->Write(image, sizeof image);
  query_->Post();
  // Both streams' changes reach the table in one post; hex shows the picture bytes.
  EXPECT_EQ(StoredRows("Notes, hex(Picture)")[0], "note two|010002");

  // A memo emptied through a stream is stored empty and reads as null.
  query_->Edit();
  query_->OpenBlobStream(notes, bmWrite);
  query_->Post();
  EXPECT_TRUE(notes.IsNull());
  // The check gives 1 whether the memo is stored as empty text or as null.
  EXPECT_EQ(StoredRows("Notes Is Null Or Notes = ''")[0], "1");
}

// Each case first answers uaRetry, so the handler runs twice with ukModify and then returns the
// case's action. Fail and abort throw and leave the edit showing changed. Skip writes nothing and
// shows first again. Applied writes none of the query's change, and the row shows what the handler
// wrote through setup_.
TEST_F(LiveQueryTest, OnUpdateRecordDecidesEachChange) {
  struct Case {
    TUpdateAction action;
    const char* message;  // of the failing post, or "(no error)"
    const char* stored;   // the first row afterwards
    const char* shown;
  } cases[] = {
      {uaFail, "qryKinds: Update failed", "first|1|note one", "changed"},
      {uaAbort, "qryKinds: Update aborted", "first|1|note one", "changed"},
      {uaSkip, "(no error)", "first|1|note one", "first"},
      {uaApplied, "(no error)", "by handler|1|note one", "by handler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    // Each case reopens the query, so it starts in browse state from the stored rows.
    query_->Close();
    std::vector<TUpdateKind> kinds;
    int calls = 0;
    query_->SetOnUpdateRecord([&](TArxDataSet&, TUpdateKind kind, TUpdateAction& action) {
      kinds.push_back(kind);
      if (++calls == 1) {
        action = uaRetry;  // asked again
        return;
      }
      if (c.action == uaApplied) RunSql(setup_, "UPDATE KINDS SET Name = 'by handler' WHERE Serial = 1");
      action = c.action;
    });
    query_->Open();
    query_->Edit();
    query_->FieldNamed("Name").SetAsString("changed");
    EXPECT_EQ(MessageOf<kiln::EDatabaseError>([&] { query_->Post(); }), c.message);
    EXPECT_EQ(kinds, (std::vector<TUpdateKind>{ukModify, ukModify}));
    EXPECT_EQ(StoredRows()[0], c.stored);
    EXPECT_EQ(query_->FieldNamed("Name").AsString(), c.shown);
    query_->Cancel();
  }
  // New rows and deletions ask too.
  std::vector<TUpdateKind> kinds;
  query_->SetOnUpdateRecord([&](TArxDataSet&, TUpdateKind kind, TUpdateAction& action) {
    kinds.push_back(kind);
    action = uaSkip;
  });
  // With every change skipped, neither the appended row nor the deletion reaches the table, which
  // keeps its three rows.
  query_->Append();
  query_->FieldNamed("Name").SetAsString("never");
  query_->Post();
  query_->First();
  query_->Delete();
  EXPECT_EQ(kinds, (std::vector<TUpdateKind>{ukInsert, ukDelete}));
  EXPECT_EQ(StoredRows().size(), 3u);
}

// StoreActive defaults to true, and ActiveStored holds only while the query is open with
// StoreActive set.
TEST_F(LiveQueryTest, ActiveIsStoredOnlyWhenOpenAndStoreActive) {
  EXPECT_TRUE(query_->StoreActive());
  EXPECT_FALSE(query_->ActiveStored());
  query_->Open();
  EXPECT_TRUE(query_->ActiveStored());
  query_->SetStoreActive(false);
  EXPECT_FALSE(query_->ActiveStored());
}

}  // namespace
}  // namespace arx::test
