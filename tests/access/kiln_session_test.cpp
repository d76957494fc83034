// The engine, session and database components: property rules, activation, name
// lookups, database connection and temporary databases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "access/kiln_database.h"
#include "access/kiln_engine_component.h"
#include "access/kiln_session.h"
#include "access/kiln_table.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/lock/lock_test_support.h"
#include "engine/table/custom_function.h"
#include "engine/table/record_view.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

// Returns the message of the EDatabaseError the action throws, or "(no error)" if it returns
// normally. Any other exception type is not caught and reaches the test unchanged.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDatabaseError& error) {
    return error.what();
  }
  return "(no error)";
}

using test::EngineCodeOf;

// A loopback port that nothing listens on: bound once and given back.
std::uint16_t UnusedPort() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // With the address zeroed, the port is 0, so bind picks any free ephemeral port on loopback, and
  // getsockname then reads back which one it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  // The socket is already closed, so the port was free a moment ago but nothing listens on it now.
  // A connection to it should be refused, which the remote-session test relies on.
  return ntohs(address.sin_port);
}

// Every test leaves the process-wide engine as it found it: inactive, with only the
// default session.
class KilnComponents : public ::testing::Test {
 protected:
  // Deactivating the engine also deactivates every session, so no test's activation carries into
  // the next.
  void TearDown() override { TKilnEngine::Instance().SetActive(false); }
};

// ---------------------------------------------------------------- engine

TEST_F(KilnComponents, EngineIsOneCountedInstance) {
  TKilnEngine& engine = TKilnEngine::Instance();
  // The singleton starts with one reference. AddReference returns the same object and raises the
  // count to 2.
  EXPECT_EQ(engine.ReferenceCount(), 1);
  EXPECT_EQ(&TKilnEngine::AddReference(), &engine);
  EXPECT_EQ(engine.ReferenceCount(), 2);
  // With the count at 2, a further AddReference is refused. ReleaseReference then brings the count
  // back to 1 for later tests.
  EXPECT_EQ(MessageOf([] { TKilnEngine::AddReference(); }), "An engine component already exists");
  TKilnEngine::ReleaseReference();
  EXPECT_EQ(engine.ReferenceCount(), 1);
  EXPECT_EQ(engine.DefaultSession().SessionName(), "Default");
}

TEST_F(KilnComponents, EngineSettingsFollowTheirRules) {
  TKilnEngine& engine = TKilnEngine::Instance();
  engine.SetTableDataExtension("dat");
  // A leading dot is added when the extension lacks one: "dat" becomes ".dat".
  EXPECT_EQ(engine.TableDataExtension(), ".dat");
  engine.SetTableBlobTempExtension("tmb");
  EXPECT_EQ(engine.TableBlobTempExtension(), ".tmb");
  // Sets ".blb" so the shared engine is not left with the test's ".tmb".
  engine.SetTableBlobTempExtension(".blb");
  engine.SetMaxTableIndexBufferSize(100);
  // A size of 100 is not kept as given; the getter then reports 32768.
  EXPECT_EQ(engine.MaxTableIndexBufferSize(), 32768);
  engine.SetMaxTableIndexBufferSize(65536);
  engine.SetTableFilterIndexThreshold(101);
  // A threshold of 101 is not kept; the getter reports 1.
  EXPECT_EQ(engine.TableFilterIndexThreshold(), 1);
  engine.SetTableMaxReadLockCount(0);
  // A read lock count of 0 is replaced by 100.
  EXPECT_EQ(engine.TableMaxReadLockCount(), 100);
  engine.SetEngineVersion("1.0");
  // The engine version is fixed, so the setter has no effect on what the getter returns.
  EXPECT_EQ(engine.EngineVersion(), "4.26 Build 3");
  engine.SetServerConfigFileName("server");
  // The ".scf" extension is appended when the name has none.
  EXPECT_EQ(engine.ServerSettings().config_file_name, "server.scf");
  engine.SetServerConfigFileName("kilnsrvr.scf");

  // Once the engine is active, some settings throw on a new value but accept the value they
  // already hold. FilterRecordCounts may be changed at any time.
  engine.SetActive(true);
  EXPECT_EQ(MessageOf([&] { engine.SetLockFileName("other.lck"); }),
            "Cannot perform this operation when the engine is active");
  engine.SetLockFileName("kiln.lck");  // the same value
  engine.SetFilterRecordCounts(false);  // allowed while active
  EXPECT_FALSE(engine.FilterRecordCounts());
  engine.SetFilterRecordCounts(true);
  engine.SetActive(false);
}

TEST_F(KilnComponents, EngineEventsRunAroundActivationAndHooksCallThrough) {
  TKilnEngine& engine = TKilnEngine::Instance();
  std::string order;
  // The events append to order, so the final string shows which ran and in what order.
  engine.SetOnStartup([&](TKilnEngine&) { order += "start "; });
  engine.SetOnShutdown([&](TKilnEngine&) { order += "stop "; });
  engine.SetActive(true);
  // An event assigned while the engine runs replaces the engine's own step...
  int compressions = 0;
  engine.SetOnCompress([&](std::span<const std::uint8_t> data, int) {
    ++compressions;
    return std::vector<std::uint8_t>(data.begin(), data.end());
  });
  const std::vector<std::uint8_t> data = {1, 2, 3};
  // The event returns its input unchanged, so Compress yields the original bytes, and the counter
  // shows the event ran exactly once.
  EXPECT_EQ(engine.Core().Compress(data, 6), data);
  EXPECT_EQ(compressions, 1);
  // ...and clearing it brings the engine's own step back.
  engine.SetOnCompress(nullptr);
  // With the event cleared, a compress and decompress round trip gives back the data. The counter
  // staying at 1 shows the event was not called.
  EXPECT_EQ(engine.Core().Decompress(engine.Core().Compress(data, 6)), data);
  EXPECT_EQ(compressions, 1);
  engine.SetActive(false);
  // The lambdas capture order by reference, so they are cleared before it goes out of scope; later
  // activations would otherwise call into a dead frame.
  engine.SetOnStartup(nullptr);
  engine.SetOnShutdown(nullptr);
  EXPECT_EQ(order, "start stop ");
}

TEST_F(KilnComponents, FunctionsFollowTheirRules) {
  TKilnFunctions functions;
  functions.Add(TKilnFunction("Doubled", ftInteger).AddParam("Value", ftInteger));
  // Names clash without regard to case, so "DOUBLED" is refused because "Doubled" exists.
  EXPECT_EQ(MessageOf([&] { functions.Add(TKilnFunction("DOUBLED", ftFloat)); }), "Function 'DOUBLED' already exists");
  EXPECT_EQ(MessageOf([&] { functions.Add(TKilnFunction("", ftFloat)); }), "Function name is missing");
  EXPECT_EQ(MessageOf([&] { functions.Add(TKilnFunction("Notes", ftMemo)); }),
            "Data type ftMemo is not supported by function 'Notes'");
  // Parameter types are checked as well as the result type, and the message names the function
  // rather than the parameter.
  EXPECT_EQ(MessageOf([&] { functions.Add(TKilnFunction("Wide", ftInteger).AddParam("Text", ftWideString)); }),
            "Data type ftWideString is not supported by function 'Wide'");
  EXPECT_EQ(MessageOf([&] { functions.Add(TKilnFunction("Long", ftString, 600)); }),
            "Size 600 is not valid for function 'Long'");
  // Every failing Add left the collection unchanged, so only "Doubled" is held.
  EXPECT_EQ(functions.Count(), 1);
  ASSERT_NE(functions.Find("doubled"), nullptr);
  EXPECT_TRUE(functions.Remove("DOUBLED"));
  // After the case-insensitive Remove succeeded, the function is gone and a second Remove returns
  // false.
  EXPECT_FALSE(functions.Remove("Doubled"));
}

// Functions and OnCustomFunction may change while the engine runs; the engine finds
// the declarations by name and calls the event with the arguments as parameters.
TEST_F(KilnComponents, CustomFunctionsReachTheEngineCore) {
  TKilnEngine& engine = TKilnEngine::Instance();
  engine.SetActive(true);
  TKilnFunctions functions;
  functions.Add(TKilnFunction("Label", ftString, 12).AddParam("Code", ftString, 10).AddParam("Type", ftInteger));
  engine.SetFunctions(functions);
  EXPECT_EQ(engine.Functions().Count(), 1);
  // Lookup in the engine core ignores case, so "LABEL" finds "Label".
  std::shared_ptr<const TCustomFunction> label = engine.Core().FindCustomFunction("LABEL");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(engine.Core().FindCustomFunction("Other"), nullptr);

  // Both buffers are sized from the declaration and start zero-filled.
  std::vector<std::uint8_t> arguments(label->argument_record_size), result(label->result_record_size);
  TRecordView(arguments).SetString(label->parameters[0], "R1");  // Type stays NULL
  // Without an event a call gives NULL.
  engine.Core().CallCustomFunction(*label, arguments, result);
  // With no OnCustomFunction set, a call leaves the result field NULL.
  EXPECT_TRUE(TConstRecordView(result).IsNull(label->result));

  std::string seen;
  // The event receives the name as declared ("Label"), not as looked up. The parameters come in
  // declaration order with their declared types, and the unset Type arrives as null.
  engine.SetOnCustomFunction([&](TKilnEngine&, const std::string& name, const TParams& params, TVariant& value) {
    seen = name + "(" + params[0].Name() + " " + FieldTypeName(params[0].DataType()) + " " + params[0].AsString() +
           ", " + params[1].Name() + " " + FieldTypeName(params[1].DataType()) + (params[1].IsNull() ? " null" : "") +
           ")";
    value = params[0].AsString() + "-label";
  });
  engine.Core().CallCustomFunction(*label, arguments, result);
  EXPECT_EQ(seen, "Label(Code ftString R1, Type ftInteger null)");
  EXPECT_EQ(TConstRecordView(result).GetString(label->result), "R1-label");  // cut to 12 characters

  // This event returns bytes for a function declared ftInteger, which the call rejects with
  // "Invalid value for function 'Count'".
  engine.SetOnCustomFunction([](TKilnEngine&, const std::string&, const TParams&, TVariant& value) {
    value = TBytes{1, 2, 3};
  });
  functions.Clear();
  functions.Add(TKilnFunction("Count", ftInteger));
  engine.SetFunctions(functions);
  std::shared_ptr<const TCustomFunction> count = engine.Core().FindCustomFunction("count");
  ASSERT_NE(count, nullptr);
  // Setting a new list replaces the old one, so "Label" can no longer be found.
  EXPECT_EQ(engine.Core().FindCustomFunction("Label"), nullptr);
  std::vector<std::uint8_t> none(count->argument_record_size), number(count->result_record_size);
  EXPECT_EQ(MessageOf([&] { engine.Core().CallCustomFunction(*count, none, number); }),
            "Invalid value for function 'Count'");

  // The event and functions are cleared so the shared engine is not left with this test's
  // declarations.
  engine.SetOnCustomFunction(nullptr);
  engine.SetFunctions({});
  EXPECT_EQ(engine.Core().FindCustomFunction("Count"), nullptr);
}

// ---------------------------------------------------------------- session

TEST_F(KilnComponents, SessionValuesAreClampedOrIgnored) {
  TKilnSession session("clamps");
  session.SetRemoteTimeout(10);
  // A timeout of 10 is raised to 60, while 90 is kept as given.
  EXPECT_EQ(session.RemoteTimeout(), 60);
  session.SetRemoteTimeout(90);
  EXPECT_EQ(session.RemoteTimeout(), 90);
  session.SetRemotePingInterval(5);
  // A ping interval of 5 is raised to 30.
  EXPECT_EQ(session.RemotePingInterval(), 30);
  session.SetProgressSteps(150);
  // An out-of-range value of 150 is replaced by 20, not cut to 100.
  EXPECT_EQ(session.ProgressSteps(), 20);
  session.SetProgressSteps(100);
  EXPECT_EQ(session.ProgressSteps(), 100);
}

TEST_F(KilnComponents, ActiveSessionRefusesChangesButNotTheSameValue) {
  TKilnSession session("refusals");
  // The component name set here prefixes the error messages below ("KilnSession1: ...").
  session.SetName("KilnSession1");
  session.SetActive(true);
  session.SetRemotePort(12005);  // the same value
  EXPECT_EQ(MessageOf([&] { session.SetRemotePort(12006); }),
            "KilnSession1: Cannot perform this operation on an active session");
  EXPECT_EQ(MessageOf([&] { session.SetSessionName("other"); }),
            "KilnSession1: Cannot perform this operation on an active session");
  EXPECT_EQ(MessageOf([&] { session.SetSessionType(stRemote); }),
            "KilnSession1: Cannot perform this operation on an active session");
  // Passed-on values reach the engine session at once.
  session.SetLockRetryCount(3);
  session.SetLockProtocol(lpOptimistic);
  // The path reaches the engine session with a trailing slash added.
  session.SetPrivateDir("/tmp/kiln-private");
  EXPECT_EQ(session.Core()->LockRetryCount(), 3);
  // lpOptimistic maps to TLockProtocol::Optimistic in the engine session.
  EXPECT_EQ(session.Core()->LockProtocol(), TLockProtocol::Optimistic);
  EXPECT_EQ(session.Core()->PrivateDirectory(), "/tmp/kiln-private/");
  session.SetRemoteTimeout(120);  // passed on, never refused
  EXPECT_EQ(session.RemoteTimeout(), 120);
}

TEST_F(KilnComponents, SessionNamesAreUniqueWithoutRegardToCase) {
  TKilnSession first("snName");
  TKilnSession second;
  // Session names clash without regard to case.
  EXPECT_EQ(MessageOf([&] { second.SetSessionName("SNNAME"); }), "Session name 'SNNAME' already exists");
  EXPECT_EQ(TKilnSession::FindSession("SnName"), &first);
  // An empty name finds the engine's default session.
  EXPECT_EQ(TKilnSession::FindSession(""), &TKilnEngine::Instance().DefaultSession());
  EXPECT_EQ(TKilnSession::FindSession("nobody"), nullptr);
  // SessionNamed throws for an unknown name, where FindSession returns nullptr.
  EXPECT_EQ(MessageOf([] { TKilnSession::SessionNamed("nobody"); }), "Session name 'nobody' is not valid");
}

TEST_F(KilnComponents, ActivatingASessionActivatesTheEngineAndTheDefaultSession) {
  TKilnSession session("second");
  TKilnSession& default_session = TKilnEngine::Instance().DefaultSession();
  // The fixture left the engine inactive, so the default session is inactive here.
  ASSERT_FALSE(default_session.Active());
  // Activating any session also activates the engine and the default session.
  session.SetActive(true);
  EXPECT_TRUE(TKilnEngine::Instance().Active());
  EXPECT_TRUE(default_session.Active());
  // rfind with position 0 tests for a prefix: the engine session's name is "second_" followed by
  // more text.
  EXPECT_EQ(session.Core()->Name().rfind("second_", 0), 0u);
  // Deactivating the engine deactivates every session.
  TKilnEngine::Instance().SetActive(false);
  EXPECT_FALSE(session.Active());
  EXPECT_FALSE(default_session.Active());
}

TEST_F(KilnComponents, SessionActivationFailuresLeaveItInactive) {
  TKilnSession unnamed;
  // Activation without a session name throws and leaves the session inactive.
  EXPECT_EQ(MessageOf([&] { unnamed.SetActive(true); }), "Session name is missing");
  EXPECT_FALSE(unnamed.Active());

  // A remote session whose server cannot be reached fails to activate with the
  // engine's error and leaves no engine session behind.
  TKilnEngine::Instance().DefaultSession().SetActive(true);
  // Baseline count with only the default session active, so any leftover engine session from a
  // failed activation would show up below.
  const std::size_t engine_sessions = TKilnEngine::Instance().Core().SessionCount();
  TKilnSession remote("remote");
  remote.SetSessionType(stRemote);
  remote.SetRemoteAddress("127.0.0.1");
  remote.SetRemotePort(UnusedPort());
  // EngineCodeOf compares the engine's error code rather than the message text.
  EXPECT_EQ(EngineCodeOf([&] { remote.SetActive(true); }), KILN_REMOTECONNECT);
  EXPECT_FALSE(remote.Active());
  // A failed activation leaves neither an engine session nor a remote connection.
  EXPECT_EQ(remote.Core(), nullptr);
  EXPECT_EQ(remote.RemoteConnection(), nullptr);
  EXPECT_EQ(TKilnEngine::Instance().Core().SessionCount(), engine_sessions);
  // A database of the remote session, and a table on it, fail alike and stay closed.
  TKilnDatabase database("KilnDatabase1");
  database.SetDatabaseName("dbRemote");
  database.SetSessionName("remote");
  database.SetRemoteDatabase("Practice");
  // The database resolves its session by name, and connecting tries to activate it, so it fails
  // with the same code.
  EXPECT_EQ(EngineCodeOf([&] { database.SetConnected(true); }), KILN_REMOTECONNECT);
  EXPECT_FALSE(database.Connected());
  TKilnTable table("tblRemote");
  table.SetSessionName("remote");
  table.SetDatabaseName("dbRemote");
  table.SetTableName("Provider");
  // Opening the table tries to connect its database and fails alike; OpenCount staying 0 shows the
  // failed open left no count behind.
  EXPECT_EQ(EngineCodeOf([&] { table.Open(); }), KILN_REMOTECONNECT);
  EXPECT_FALSE(table.Active());
  EXPECT_EQ(database.OpenCount(), 0);
  EXPECT_EQ(TKilnEngine::Instance().Core().SessionCount(), engine_sessions);

  TKilnEngine::Instance().SetActive(false);
  // The engine is deactivated before its type changes. With etServer, a remote session is refused,
  // and etClient is restored afterwards for later tests.
  TKilnEngine::Instance().SetEngineType(etServer);
  EXPECT_EQ(MessageOf([&] { remote.SetActive(true); }), "Cannot activate a remote session with the server engine");
  TKilnEngine::Instance().SetEngineType(etClient);
}

TEST_F(KilnComponents, AutomaticSessionNamesTakeTheLowestFreeNumber) {
  TKilnSession first, second;
  first.SetName("Worker");
  second.SetName("Worker");
  first.SetAutoSessionName(true);
  second.SetAutoSessionName(true);
  first.SetActive(true);
  second.SetActive(true);
  // Automatic names are built from the component name plus "_" and the lowest free number,
  // assigned at activation: the first session gets Worker_1 and the second Worker_2.
  EXPECT_EQ(first.SessionName(), "Worker_1");
  EXPECT_EQ(second.SessionName(), "Worker_2");
}

// ---------------------------------------------------------------- database

TEST_F(KilnComponents, DatabaseDirectoryAndNamesAreNormalisedAndChecked) {
  TKilnDatabase database("KilnDatabase1");
  database.SetDirectory("\\data\\Vantora/Practice//");
  // Backslashes become slashes, doubled slashes collapse, and the trailing slash is dropped.
  EXPECT_EQ(database.Directory(), "/data/Vantora/Practice");
  database.SetDirectory("/");
  // The root "/" keeps its only slash.
  EXPECT_EQ(database.Directory(), "/");
  database.SetRemoteDatabase("\\Practice\\");
  // Leading and trailing backslashes are stripped from the remote database name.
  EXPECT_EQ(database.RemoteDatabase(), "Practice");
  EXPECT_EQ(MessageOf([&] { database.SetDatabaseName("a.b"); }), "KilnDatabase1: Database name 'a.b' is not valid");
  database.SetDatabaseName("dbName");
  TKilnDatabase other;
  // Database names clash without regard to case. This message has no component prefix because the
  // second database has no component name.
  EXPECT_EQ(MessageOf([&] { other.SetDatabaseName("DBNAME"); }), "Database name 'DBNAME' already exists");
  // Connecting without a database name is refused.
  EXPECT_EQ(MessageOf([&] { other.SetConnected(true); }), "Database name is missing");
}

TEST_F(KilnComponents, DatabaseConnectsThroughItsSession) {
  testing::TTempDir dir;
  TKilnSession session("snName");
  TKilnDatabase database("KilnDatabase1");
  database.SetDatabaseName("dbName");
  database.SetSessionName("snName");
  // The trailing slash is dropped from Directory() but kept in the engine handle's path.
  database.SetDirectory(dir.Path() + "/");
  std::string events;
  database.SetBeforeConnect([&](TCustomConnection&) { events += "before "; });
  database.SetAfterConnect([&](TCustomConnection&) { events += "after "; });
  // Connecting runs BeforeConnect then AfterConnect, and activates the named session.
  database.SetConnected(true);
  EXPECT_EQ(events, "before after ");
  EXPECT_TRUE(session.Active());
  ASSERT_NE(database.Handle(), nullptr);
  EXPECT_EQ(database.Handle()->Path(), dir.Path() + "/");
  // FindDatabase ignores case.
  EXPECT_EQ(session.FindDatabase("DBNAME"), &database);
  EXPECT_EQ(MessageOf([&] { database.SetDirectory("/elsewhere"); }),
            "KilnDatabase1: Cannot perform this operation on an open database");

  // Commit without a Begin is refused.
  EXPECT_EQ(MessageOf([&] { database.CommitTransaction(); }), "KilnDatabase1: Database 'dbName' has no active transaction");
  database.BeginTransaction();
  EXPECT_TRUE(database.InTransaction());
  // A second Begin while a transaction is open is refused; transactions do not nest.
  EXPECT_EQ(MessageOf([&] { database.BeginTransaction(); }),
            "KilnDatabase1: Database 'dbName' already has an active transaction");
  database.RollbackTransaction();
  EXPECT_FALSE(database.InTransaction());

  session.SetActive(false);  // closes its databases
  EXPECT_FALSE(database.Connected());
  // A database closed by its session refuses transaction calls with the open-state message.
  EXPECT_EQ(MessageOf([&] { database.BeginTransaction(); }),
            "KilnDatabase1: Cannot perform this operation on a closed database");
}

TEST_F(KilnComponents, MemoryDatabaseAndTemporaryDatabases) {
  testing::TTempDir dir;
  TKilnSession session("temporaries");
  // The "\\memory\\" path gives a temporary database backed by memory.
  TKilnDatabase& memory = session.AcquireDatabase("\\memory\\");
  EXPECT_TRUE(memory.Temporary());
  EXPECT_TRUE(memory.Handle()->IsMemory());
  session.ReleaseDatabase(memory);  // kept: KeepConnections is on
  EXPECT_EQ(session.Databases().size(), 1u);

  // With KeepConnections off, a temporary database is freed when its last user releases it.
  session.SetKeepConnections(false);
  TKilnDatabase& folder = session.AcquireDatabase(dir.Path());
  EXPECT_TRUE(folder.Temporary());
  // The directory is kept as given, without a trailing slash.
  EXPECT_EQ(folder.Directory(), dir.Path());
  EXPECT_EQ(&session.AcquireDatabase(dir.Path() + "/"), &folder);  // the same path
  // Each Acquire of the same path adds one user.
  EXPECT_EQ(folder.OpenCount(), 2);
  session.ReleaseDatabase(folder);
  session.ReleaseDatabase(folder);  // the last user: freed
  EXPECT_EQ(session.FindDatabase(dir.Path()), nullptr);
  // Only the memory database remains, and its directory is the only one the engine session has
  // open.
  EXPECT_EQ(session.Databases().size(), 1u);
  EXPECT_EQ(session.Core()->DirectoryCount(), 1u);  // only "Memory" is open
}

}  // namespace
}  // namespace kiln
