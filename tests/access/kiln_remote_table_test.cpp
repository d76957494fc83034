// The table component in a remote session: the same table files served by a
// database server on loopback, walked, searched and changed through it, and read
// back through an engine of the test's own. The scenarios that a local session can
// run too run on both, and must give the same results.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "access/engine_error.h"
#include "access/kiln_database.h"
#include "access/kiln_engine_component.h"
#include "access/kiln_session.h"
#include "access/kiln_table.h"
#include "access/kiln_table_support.h"
#include "access/kiln_table_walk.h"
#include "engine/lock/lock_test_support.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/handle/data_table.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"
#include "remote/remote_request_names.h"
#include "remote/remote_session_link.h"
#include "server/remote_server.h"

namespace kiln {
namespace {

using test::Codes;
using test::EngineCodeOf;
using test::Field;
using test::KilnIndex;
using test::MoveTo;
using test::Row;

// The one password every server user has, and that every client sends.
constexpr char kPassword[] = "Secret-7t9";

// Address: Code String(10), Type Integer, NPI String(10); "ByType" on Type, unique
// "ByCode" on Code, served as the database "main" to "ann" (every right) and "viv"
// (read only).
class KilnRemoteTableTest : public ::testing::Test {
 public:
  // Local sessions for the scenarios that run on both (KilnBothTableTest).
  bool local_ = false;


 protected:
  void SetUp() override {
    // own_ is an engine of the test's own on the temp directory; it creates and fills the table
    // files before the server starts, and later reads them back for Stored.
    own_ = std::make_unique<test::TOwnEngine>(dir_.Path());
    // Index fields are numbered from 1: ByType is on field 2, Type, and the unique ByCode is on
    // field 1, Code.
    own_->CreateTable("Address",
                      {Field("Code", FieldType::String, 10), Field("Type", FieldType::Integer),
                       Field("NPI", FieldType::String, 10)},
                      {KilnIndex("ByType", {2}), KilnIndex("ByCode", {1}, true)});
    // Insertion order R1, F1, R2, X1 is the order a walk with no index gives; R1 and X1 have a
    // null NPI.
    own_->InsertRows("Address", {{"R1", "10", std::nullopt},
                                 {"F1", "11", "3030303030"},
                                 {"R2", "10", "2020202020"},
                                 {"X1", "12", std::nullopt}});
    TServerConfig config;
    config.port = 0;
    // Only the name 'main' maps to the temp directory; a session asking for any other name is
    // refused, as the last test shows.
    config.databases["main"] = dir_.Path();
    config.users.push_back(User("ann", {.read = true, .insert = true, .update = true, .remove = true}));
    config.users.push_back(User("viv", {.read = true}));
    server_ = std::make_unique<TRemoteServer>(config, log_);
    server_->Start();
  }

  void TearDown() override {
    // Components are freed tables first, then databases, then sessions, because each table names
    // its database and session and each database names its session. The engine is deactivated and
    // the server stopped after that, and own_ goes last.
    tables_.clear();
    databases_.clear();
    sessions_.clear();
    TKilnEngine::Instance().SetActive(false);
    server_->Stop();
    own_.reset();
  }

  static TServerUser User(const std::string& name, TDatabaseRights rights) {
    TServerUser user;
    user.name = name;
    // Rights are given per database name, here only for 'main'.
    user.password = TServerPasswordHash::Make(kPassword, 1000);
    user.rights["main"] = rights;
    return user;
  }

  // A table component on "Address" in a remote session of its own for `user`.
  TKilnTable& RemoteTable(const std::string& user = "ann", const std::string& database = "main") {
    // The suffix is the number of sessions made so far, which keeps every session, database and
    // table name unique within a test. So two tables from this function never share a session.
    std::string suffix = std::to_string(sessions_.size());
    auto session = std::make_unique<TKilnSession>("remote" + suffix);
    // With local_ the session stays local and the database points at the directory itself, so the
    // same scenario runs without the server.
    if (!local_) {
      session->SetSessionType(stRemote);
      session->SetRemotePort(server_->Port());
      session->SetRemoteUser(user);
      session->SetRemotePassword(kPassword);
    }
    // Two retries with a wait of 1 keep lock failures quick, so the lock tests see
    // KILN_RECLOCKFAILED without a long wait.
    session->SetLockRetryCount(2);
    session->SetLockWaitTime(1);
    auto db = std::make_unique<TKilnDatabase>("db" + suffix);
    // The alias and session name tie the three components together by name; the table finds its
    // database and session through them.
    db->SetDatabaseName("remoteDb" + suffix);
    db->SetSessionName("remote" + suffix);
    if (local_) {
      db->SetDirectory(dir_.Path());
    } else {
      db->SetRemoteDatabase(database);
    }
    auto table = std::make_unique<TKilnTable>("table" + suffix);
    table->SetSessionName("remote" + suffix);
    table->SetDatabaseName("remoteDb" + suffix);
    table->SetTableName("Address");
    // The fixture owns all three components, so the returned reference stays valid until TearDown.
    sessions_.push_back(std::move(session));
    databases_.push_back(std::move(db));
    tables_.push_back(std::move(table));
    return *tables_.back();
  }

  // Reads through own_, the files themselves; an empty Row means no stored record has that code.
  Row Stored(const std::string& code) { return test::StoredRow(*own_, code); }

  testing::TTempDir dir_;
  std::unique_ptr<test::TOwnEngine> own_;
  std::ostringstream log_;
  std::unique_ptr<TRemoteServer> server_;
  std::vector<std::unique_ptr<TKilnSession>> sessions_;
  std::vector<std::unique_ptr<TKilnDatabase>> databases_;
  std::vector<std::unique_ptr<TKilnTable>> tables_;
};

// The same scenario on a local session (false) and a remote one (true).
class KilnBothTableTest : public KilnRemoteTableTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // A true parameter means remote, so local_ is its negation.
    local_ = !GetParam();
    KilnRemoteTableTest::SetUp();
  }
};

// The name generator gives readable suffixes, Local and Remote, instead of the parameter values.
INSTANTIATE_TEST_SUITE_P(Session, KilnBothTableTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Remote" : "Local"; });

TEST_P(KilnBothTableTest, WalksTheTableInEveryOrderWithItsFields) {
  TKilnTable& table = RemoteTable();
  table.Open();
  // With no index the walk follows insertion order; ByCode sorts by code, and ByType sorts by type
  // with R1 before R2 within type 10.
  EXPECT_EQ(Codes(table), (std::vector<std::string>{"R1", "F1", "R2", "X1"}));
  EXPECT_EQ(table.RecordCount(), 4);
  ASSERT_EQ(table.FieldDefs().Count(), 3);
  EXPECT_EQ(table.FieldDefs()[0].size, 10);
  table.First();
  EXPECT_TRUE(table.FieldNamed("NPI").IsNull());
  EXPECT_EQ(table.FieldNamed("Type").AsInteger(), 10);
  table.Last();
  EXPECT_EQ(table.FieldNamed("Code").AsString(), "X1");
  table.Prior();
  EXPECT_EQ(table.FieldNamed("Code").AsString(), "R2");

  table.SetIndexName("ByCode");
  EXPECT_EQ(Codes(table), (std::vector<std::string>{"F1", "R1", "R2", "X1"}));
  table.SetIndexName("ByType");
  EXPECT_EQ(Codes(table), (std::vector<std::string>{"R1", "R2", "F1", "X1"}));
}

TEST_P(KilnBothTableTest, AFilterShowsOnlyItsRecordsAndFollowsItsText) {
  TKilnTable& table = RemoteTable();
  // A filter set before Open takes effect on opening.
  table.SetFilter("Type = 10");
  table.SetFiltered(true);
  table.Open();
  EXPECT_EQ(Codes(table), (std::vector<std::string>{"R1", "R2"}));
  EXPECT_EQ(table.RecordCount(), 2);
  // Changing the text while filtered re-filters at once.
  table.SetFilter("Type > 10");
  EXPECT_EQ(Codes(table), (std::vector<std::string>{"F1", "X1"}));
  // An edit made through the filtered view reaches the file.
  MoveTo(table, "X1");
  table.Edit();
  table.FieldNamed("NPI").SetAsString("5555555555");
  table.Post();
  EXPECT_EQ(Stored("X1"), (Row{"X1", "12", "5555555555"}));
  table.SetFiltered(false);
  EXPECT_EQ(Codes(table), (std::vector<std::string>{"R1", "F1", "R2", "X1"}));
  // An unknown field in the filter fails with KILN_INVALIDFILTER when filtering is switched on.
  EXPECT_EQ(EngineCodeOf([&] { table.SetFilter("Nope = 1"); table.SetFiltered(true); }), KILN_INVALIDFILTER);
}

TEST_P(KilnBothTableTest, LocateLookupAndRangesFindTheirRecords) {
  TKilnTable& table = RemoteTable();
  table.Open();
  EXPECT_TRUE(table.LocateRecord("Code", {TVariant("R2")}, 0));
  EXPECT_EQ(table.FieldNamed("NPI").AsString(), "2020202020");
  // loCaseInsensitive lets 'x1' match X1.
  EXPECT_TRUE(table.LocateRecord("Code", {TVariant("x1")}, loCaseInsensitive));
  EXPECT_EQ(table.FieldNamed("Code").AsString(), "X1");
  EXPECT_FALSE(table.LocateRecord("Code", {TVariant("Q9")}, 0));
  EXPECT_EQ(table.LookupValues("Type", {TVariant(11)}, "Code")[0].AsString(), "F1");
  table.SetIndexName("ByType");
  // The range on ByType includes both ends, types 10 and 11, so it gives R1, R2 and F1, and
  // RecordCount counts only those.
  table.SetRange({TVariant(10)}, {TVariant(11)});
  EXPECT_EQ(Codes(table), (std::vector<std::string>{"R1", "R2", "F1"}));
  EXPECT_EQ(table.RecordCount(), 3);
  table.CancelRange();
  EXPECT_EQ(Codes(table).size(), 4u);
}

TEST_P(KilnBothTableTest, BlobValuesAreReadWrittenAndPosted) {
  // own_ creates this table after the server has started, and it still opens through the server.
  own_->CreateTable("Notes", {Field("Code", FieldType::String, 10), Field("Notes", FieldType::Blob, 0, 22)}, {});
  // The long value ends in 'end', so a cut anywhere shows up in the comparison.
  const std::string long_text = std::string(3000, 'a') + "end";
  TKilnTable& table = RemoteTable();
  table.SetTableName("Notes");
  table.Open();
  for (const auto& [code, notes] : {std::pair{"N1", long_text}, std::pair{"N2", std::string("short")}}) {
    table.Append();
    table.FieldNamed("Code").SetAsString(code);
    table.FieldNamed("Notes").SetAsString(notes);
    table.Post();
  }
  table.First();
  EXPECT_EQ(table.FieldNamed("Notes").AsString(), long_text);
  table.Edit();
  table.FieldNamed("Notes").SetAsString("changed");
  EXPECT_EQ(table.FieldNamed("Notes").AsString(), "changed") << "the edit reads its own value back";
  table.Post();
  table.Next();
  table.Edit();
  table.FieldNamed("Notes").SetAsString("dropped");
  // Cancel drops the N2 change, which the second table confirms.
  table.Cancel();

  // A fresh table in a new session reads back what was posted, not anything the first table held.
  TKilnTable& again = RemoteTable();
  again.SetTableName("Notes");
  again.Open();
  std::vector<std::string> seen;
  for (again.First(); !again.AtEnd(); again.Next()) {
    seen.push_back(again.FieldNamed("Code").AsString() + "=" + again.FieldNamed("Notes").AsString());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"N1=changed", "N2=short"}));
  MoveTo(again, "N1");
  again.Delete();
  EXPECT_EQ(again.RecordCount(), 1);
}

TEST_P(KilnBothTableTest, EditsInsertsAndDeletesReachTheFiles) {
  TKilnTable& table = RemoteTable();
  table.Open();
  MoveTo(table, "R1");
  table.Edit();
  table.FieldNamed("NPI").SetAsString("1234567890");
  table.Post();
  // Checking through Stored shows each change landed in the files, not only in the component.
  EXPECT_EQ(Stored("R1"), (Row{"R1", "10", "1234567890"}));
  EXPECT_EQ(table.FieldNamed("NPI").AsString(), "1234567890");

  table.Append();
  table.FieldNamed("Code").SetAsString("N9");
  table.FieldNamed("Type").SetAsInteger(13);
  table.Post();
  // Fields not set on append stay null.
  EXPECT_EQ(Stored("N9"), (Row{"N9", "13", std::nullopt}));

  MoveTo(table, "X1");
  table.Delete();
  EXPECT_TRUE(Stored("X1").empty());
  EXPECT_EQ(Codes(table), (std::vector<std::string>{"R1", "F1", "R2", "N9"}));
}

TEST_P(KilnBothTableTest, ATakenUniqueKeyIsRefusedWithTheEngineCode) {
  TKilnTable& table = RemoteTable();
  table.Open();
  MoveTo(table, "R2");
  table.Edit();
  table.FieldNamed("Code").SetAsString("F1");
  // Changing R2's code to F1's breaks ByCode's uniqueness, so Post fails with the engine's own
  // code; after Cancel the record is unchanged.
  EXPECT_EQ(EngineCodeOf([&] { table.Post(); }), KILN_KEYVIOL);
  table.Cancel();
  EXPECT_EQ(Stored("R2"), (Row{"R2", "10", "2020202020"}));
}

TEST_P(KilnBothTableTest, ARecordOneClientEditsIsLockedForTheOther) {
  // Two RemoteTable calls give two sessions, so the two edits compete for one record lock.
  TKilnTable& first = RemoteTable();
  TKilnTable& second = RemoteTable();
  first.Open();
  second.Open();
  MoveTo(first, "F1");
  MoveTo(second, "F1");
  first.Edit();
  // The second session's lock retries run out while the first holds the lock.
  EXPECT_EQ(EngineCodeOf([&] { second.Edit(); }), KILN_RECLOCKFAILED);
  first.FieldNamed("NPI").SetAsString("1111111111");
  first.Post();
  // Once the first has posted, the second still holds the old record, which its edit no longer
  // finds; moving to F1 again rereads it.
  EXPECT_EQ(EngineCodeOf([&] { second.Edit(); }), KILN_KEYORRECDELETED) << "the second holds the old record";
  MoveTo(second, "F1");
  second.Edit();
  EXPECT_EQ(second.FieldNamed("NPI").AsString(), "1111111111");
  second.Cancel();
}

TEST_F(KilnRemoteTableTest, AUserWithReadRightOnlyChangesNothing) {
  TKilnTable& table = RemoteTable("viv");
  table.Open();
  // viv has only the read right, so the table opens read-only, Edit throws, and the stored record
  // stays unchanged.
  EXPECT_TRUE(table.ReadOnly());
  MoveTo(table, "R1");
  EXPECT_THROW(table.Edit(), std::exception);
  EXPECT_EQ(Stored("R1"), (Row{"R1", "10", std::nullopt}));
}

// An engine session of the test's own on the server, for work below the components.
class TRemoteEngineUser {
 public:
  // Builds by hand what the components set up for a remote session: a data session marked remote,
  // then a connection logged in as the user, then a session link set as the session's remote port,
  // then the database 'main'. The trace hook keeps the code of each request sent.
  TRemoteEngineUser(std::uint16_t port, const std::string& user) {
    session_ = engine_.CreateSession();
    session_->SetRemote(true);
    TRemoteConnectionSettings settings;
    settings.remote.port = port;
    settings.remote.user = user;
    settings.remote.password = kPassword;
    connection_ = std::make_unique<TRemoteConnection>(engine_, settings, &session_->SessionLock());
    connection_->SetHooks({.trace = [this](const TRemoteTraceRecord& record) {
      if (record.event == TRemoteTraceEvent::Send) sent_.push_back(record.code);
    }});
    connection_->Connect();
    connection_->Login();
    link_ = std::make_unique<TRemoteSessionLink>(*connection_);
    session_->SetRemotePort(link_.get());
    directory_ = session_->OpenDirectory("main", "", false, false);
  }
  // Cursors close first, then the directory; the port is unset before link_ goes, which happens
  // after this body because members are destroyed in reverse order.
  ~TRemoteEngineUser() {
    cursors_.clear();
    session_->CloseDirectory(directory_);
    session_->SetRemotePort(nullptr);
  }
  TDataCursor& Cursor(const std::string& table) {
    // The cursor stays owned here until the destructor.
    cursors_.push_back(directory_->OpenCursor(table, false, false));
    return *cursors_.back();
  }
  // The codes of the requests sent since the last call.
  std::vector<std::uint16_t> TakeSent() { return std::exchange(sent_, {}); }

 private:
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  std::unique_ptr<TRemoteConnection> connection_;
  std::unique_ptr<TRemoteSessionLink> link_;
  TDataDirectory* directory_ = nullptr;
  std::vector<std::unique_ptr<TDataCursor>> cursors_;
  std::vector<std::uint16_t> sent_;
};

// With a block size of 5 one request brings the four records and the end; an edit
// in between puts the server's cursor back where the client's stands. A connection
// the server drops is made again, and the cursor goes on where it was.
TEST_F(KilnRemoteTableTest, BlockReadsAndADroppedConnectionKeepTheCursorsPlace) {
  TRemoteEngineUser user(server_->Port(), "ann");
  TDataCursor& cursor = user.Cursor("Address");
  // Records are read as raw bytes and decoded through the file's field list; a null code reads as
  // empty.
  const auto& fields = cursor.Table().DataFile().Fields();
  std::vector<std::uint8_t> record(cursor.RecordSize());
  auto code = [&] { return TConstRecordView(record).GetString(fields[0]).value_or(""); };
  cursor.SetRemoteBlockSize(5);
  cursor.First();
  // Dropping the requests from First leaves only those of the two Next calls to count below.
  user.TakeSent();
  std::vector<std::string> codes;
  ASSERT_EQ(cursor.Next(record), 0);
  codes.push_back(code());
  ASSERT_EQ(cursor.Next(record), 0);
  codes.push_back(code());
  // Both Next calls are served from one block: a single REQUEST_GETNEXTRECORD.
  EXPECT_EQ(user.TakeSent(), std::vector<std::uint16_t>{REQUEST_GETNEXTRECORD});
  // An edit of the record in hand while the server's cursor has gone ahead.
  ASSERT_EQ(cursor.GetCurrent(record, true), 0);
  TRecordView(record).SetString(fields[2], "7777777777");
  cursor.ModifyRecord(record);
  EXPECT_EQ(Stored("F1"), (Row{"F1", "11", "7777777777"}));
  // Dropping every connection forces the next Next to reconnect, and the walk must still go on
  // after F1.
  server_->DropConnections();
  while (cursor.Next(record) == 0) codes.push_back(code());
  // No record repeats or goes missing after the edit and the drop.
  EXPECT_EQ(codes, (std::vector<std::string>{"R1", "F1", "R2", "X1"}));
  EXPECT_TRUE(cursor.Eof());
  // Past the end, Next keeps returning KILN_EOF.
  EXPECT_EQ(cursor.Next(record), KILN_EOF);
}

// A client process that dies while it edits a record through the server leaves no
// lock behind: the server frees its twins' locks when the connection drops.
TEST_F(KilnRemoteTableTest, AClientKilledMidEditLeavesNoLockBehind) {
  testing::TSignal locked;
  const std::uint16_t port = server_->Port();
  // The child builds its own engine and connection, reads and locks the first record, signals the
  // parent, then pauses until killed, so it dies holding the lock.
  const pid_t child = testing::Fork([&] {
    TDataEngine engine;
    TDataSession* session = engine.CreateSession();
    session->SetRemote(true);
    TRemoteConnectionSettings settings;
    settings.remote.port = port;
    settings.remote.user = "ann";
    settings.remote.password = kPassword;
    TRemoteConnection connection(engine, settings, &session->SessionLock());
    connection.Connect();
    connection.Login();
    TRemoteSessionLink link(connection);
    session->SetRemotePort(&link);
    TDataDirectory* directory = session->OpenDirectory("main", "", false, false);
    std::unique_ptr<TDataCursor> cursor = directory->OpenCursor("Address", false, false);
    std::vector<std::uint8_t> record(cursor->RecordSize());
    if (cursor->Next(record) != 0 || cursor->GetCurrent(record, true) != 0) return 1;  // R1, locked
    locked.Send();
    ::pause();
    return 0;
  });
  locked.Receive();
  TKilnTable& table = RemoteTable();
  table.Open();
  MoveTo(table, "R1");
  // While the child lives, its lock holds.
  EXPECT_EQ(EngineCodeOf([&] { table.Edit(); }), KILN_RECLOCKFAILED);
  ::kill(child, SIGKILL);
  testing::Wait(child);
  bool edited = false;
  // The lock is freed only once the server notices the drop, so the edit is retried up to 200
  // times, 25 ms apart, about five seconds in all.
  for (int attempt = 0; attempt < 200 && !edited; ++attempt) {
    edited = EngineCodeOf([&] { table.Edit(); }) == 0;
    if (!edited) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(edited) << "the dead client's record lock is still held";
  table.FieldNamed("NPI").SetAsString("1212121212");
  table.Post();
  EXPECT_EQ(Stored("R1"), (Row{"R1", "10", "1212121212"}));
}

// Session settings changed while connected reach the server's session at once: an
// optimistic session's edit locks nothing there.
TEST_F(KilnRemoteTableTest, ALockProtocolChangedWhileConnectedReachesTheServer) {
  TKilnTable& first = RemoteTable();
  TKilnTable& second = RemoteTable();
  first.Open();
  second.Open();
  // Set on the first session after both tables have opened, so the change has to reach the server
  // while connected.
  sessions_[0]->SetLockProtocol(lpOptimistic);
  MoveTo(first, "F1");
  MoveTo(second, "F1");
  first.Edit();
  // The second Edit succeeds only because the first session's optimistic edit took no lock on the
  // server.
  second.Edit();
  second.Cancel();
  first.Cancel();
  // Compression changed while connected shows in the connection's settings, and requests still get
  // answered.
  sessions_[1]->SetRemoteCompression(6);
  EXPECT_EQ(sessions_[1]->RemoteConnection()->Settings().remote.compression, 6);
  EXPECT_EQ(Codes(second), (std::vector<std::string>{"R1", "F1", "R2", "X1"})) << "compressed requests are served";
}

// An encrypted table opens on the server with a password the client's session
// added, which travels only over an enciphered connection.
TEST_F(KilnRemoteTableTest, AnEncryptedTableOpensWithASessionPasswordSentEnciphered) {
  TTableProperties properties;
  properties.encrypted = true;
  properties.password = "Ledger-42";
  own_->CreateTable("Secret", {Field("Code", FieldType::String, 10)}, {}, properties);
  own_->InsertRows("Secret", {{"S1"}, {"S2"}});

  TKilnTable& plain = RemoteTable();
  plain.SetTableName("Secret");
  // On a plain connection AddPassword refuses with KILN_REMOTEENCRYPTREQ, so the password never
  // reaches the server and the open fails.
  EXPECT_EQ(EngineCodeOf([&] { sessions_.back()->AddPassword("Ledger-42"); }), KILN_REMOTEENCRYPTREQ);
  EXPECT_NE(EngineCodeOf([&] { plain.Open(); }), 0) << "the server's session has no password";

  TKilnTable& enciphered = RemoteTable();
  enciphered.SetTableName("Secret");
  // Encryption is switched on before the password is added, so the password travels enciphered and
  // the server opens the table.
  sessions_.back()->SetRemoteEncryption(true);
  sessions_.back()->AddPassword("Ledger-42");
  enciphered.Open();
  EXPECT_EQ(Codes(enciphered), (std::vector<std::string>{"S1", "S2"}));
}

TEST_F(KilnRemoteTableTest, AnUnknownDatabaseIsRefusedAtOpening) {
  TKilnTable& table = RemoteTable("ann", "nosuch");
  // Opening a database the server does not serve fails with some engine code and leaves the table
  // closed.
  EXPECT_NE(EngineCodeOf([&] { table.Open(); }), 0);
  EXPECT_FALSE(table.Active());
}

}  // namespace
}  // namespace kiln
