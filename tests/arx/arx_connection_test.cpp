// TArxConnection: connecting and disconnecting, credentials, aliases, events, the
// data sets it serves, its statement cache, and the Arx layer's error classes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "arx/arx_alias_file.h"
#include "arx/arx_query_support.h"

namespace arx::test {
namespace {

// Fixture: every test gets a fresh temporary directory holding a dictionary whose CXINS table has
// exactly one row ('I1', 'PAY-1'). Later record counts and the count of 3 in the cache test are
// built on that single row.
class ConnectionTest : public ::testing::Test {
 protected:
  // The dictionary is built through a raw handle that is disconnected at the end, so no test
  // starts with a connection already open on it.
  void SetUp() override {
    dictionary_ = dir_.File("CXDDF.DDX");
    ArxHandle setup = CreateDictionary(dictionary_, kSampleUser, kSamplePassword);
    RunSql(setup, "CREATE TABLE CXINS (\"Code\" CHAR(10), \"PrimaryClaimsPayerID\" CHAR(10))");
    RunSql(setup, "INSERT INTO CXINS VALUES ('I1', 'PAY-1')");
    ArxDisconnect(setup);
  }
  // Clears the process-wide login dialog hook, because one test installs a dialog that would
  // otherwise stay active in later tests.
  void TearDown() override { SetArxLoginDialog({}); }

  // Declared before dictionary_, which is a file path inside this directory.
  TempDir dir_;
  std::string dictionary_;
};

// Only a path ending in the dictionary file name counts, in any letter case. A bare directory, a
// name ending in "ddx" without the dot, and a name with a further suffix are all rejected.
TEST_F(ConnectionTest, DictionaryPathsAreRecognisedWhateverTheirLetterCase) {
  TArxConnection connection("ArxConnection1");
  const std::pair<std::string, bool> cases[] = {
      {"/data/PRAC01/CXDDF.DDX", true}, {"/data/PRAC01/cxddf.ddx", true}, {"/data/PRAC01", false},
      {"/data/ddx", false},             {"/data/x.DDX.bak", false},
  };
  for (const auto& [path, dictionary] : cases) {
    connection.SetConnectPath(path);
    EXPECT_EQ(connection.IsDictionary(), dictionary) << path;
  }
}

// The mask ORs the chosen server types: REMOTE|LOCAL gives 3 and INET alone gives 4. In the option
// bits, the 1 and 2 from middle tier and stored procedures stay set, while changing compression
// and communication type turns 12 + 128 into 8 + 64.
TEST_F(ConnectionTest, ServerMaskAndOptionBits) {
  TArxConnection connection;
  EXPECT_EQ(connection.ServerMask(), 0);
  connection.SetArxServerTypes(stARX_REMOTE | stARX_LOCAL);
  EXPECT_EQ(connection.ServerMask(), 3);
  connection.SetArxServerTypes(stARX_INET);
  EXPECT_EQ(connection.ServerMask(), 4);
  EXPECT_EQ(connection.ConnectOptions(), 0u);
  connection.SetMiddleTierConnection(true);
  connection.SetStoredProcedureConnection(true);
  connection.SetCompression(TArxCompressionTypes::ccArxCompressInternet);
  connection.SetCommunicationType(TArxCommunicationType::ctArxTCPIP);
  EXPECT_EQ(connection.ConnectOptions(), 1u + 2u + 12u + 128u);
  connection.SetCompression(TArxCompressionTypes::ccArxCompressNever);
  connection.SetCommunicationType(TArxCommunicationType::ctArxIPX);
  EXPECT_EQ(connection.ConnectOptions(), 1u + 2u + 8u + 64u);
}

// Turning IsConnected on with neither a path nor an alias throws before any engine call, so the
// handle stays 0.
TEST_F(ConnectionTest, ConnectingWithoutPathOrAliasFails) {
  TArxConnection connection("ArxConnection1");
  EXPECT_EQ(MessageOf<ArxConnectionError>([&] { connection.SetIsConnected(true); }),
            "Must specify connection string before getting a server connection.");
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_EQ(connection.ConnectionHandle(), 0);
}

TEST_F(ConnectionTest, RulesWhileConnected) {
  auto connection = DictionaryConnection(dictionary_);
  connection->Connect();
  ASSERT_TRUE(connection->IsConnected());
  EXPECT_GT(connection->ConnectionHandle(), 0);
  connection->SetConnectPath(dictionary_);  // the same value never fails
  EXPECT_EQ(MessageOf<ArxConnectionError>([&] { connection->SetConnectPath(dir_.Path()); }),
            "The TArxConnection.ConnectPath may not be changed when IsConnected is TRUE");
  EXPECT_EQ(MessageOf<ArxConnectionError>([&] { connection->SetAliasName("PRAC"); }),
            "The TArxConnection.AliasName may not be changed when IsConnected is TRUE");
  // For a dictionary opened locally, the server name is the directory that holds it and the type
  // reads "Local".
  EXPECT_EQ(connection->ServerName(), dir_.Path());
  EXPECT_EQ(connection->ConnectionType(), "Local");
  EXPECT_TRUE(connection->IsAlive());
  EXPECT_TRUE(connection->UserGroups().empty());
  connection->Disconnect();
  // After disconnecting, ServerName throws, while ConnectionType and IsAlive quietly return "" and
  // false instead.
  EXPECT_EQ(MessageOf<ArxConnectionError>([&] { connection->ServerName(); }),
            "Must be connected to get Arx server name.");
  // Every transaction call, including the InTransaction query, throws the same message once there
  // is no handle.
  for (const auto& action : std::vector<std::function<void()>>{[&] { connection->BeginTransaction(); },
                                                                [&] { connection->Commit(); },
                                                                [&] { connection->Rollback(); },
                                                                [&] { connection->InTransaction(); }}) {
    EXPECT_EQ(MessageOf<ArxConnectionError>(action), "No connection to Arx server.");
  }
  EXPECT_EQ(connection->ConnectionType(), "");
  EXPECT_FALSE(connection->IsAlive());
}

// A directory connection must never call the OnLogin handler, even when a username and password
// are set.
TEST_F(ConnectionTest, LoginPromptAsksOnlyForDictionaries) {
  TArxConnection directory("ArxConnectionRootDataPath");
  int asked = 0;
  directory.SetOnLogin([&](TArxConnection&, std::string&, std::string&) { ++asked; });
  directory.SetUsername("nobody");
  directory.SetPassword("nothing");
  directory.SetConnectPath(dir_.Path());
  directory.Connect();  // a directory takes no credentials, whatever the properties say
  EXPECT_TRUE(directory.IsConnected());
  EXPECT_EQ(asked, 0);

  // For a dictionary the handler gets the stored username and may overwrite both credentials by
  // reference. The connection then keeps what the handler wrote.
  TArxConnection dictionary("ArxConnection1");
  dictionary.SetConnectPath(dictionary_);
  dictionary.SetUsername("someone");
  dictionary.SetOnLogin([&](TArxConnection& sender, std::string& user, std::string& password) {
    ++asked;
    EXPECT_EQ(&sender, &dictionary);
    EXPECT_EQ(user, "someone");
    user = kSampleUser;
    password = kSamplePassword;
  });
  dictionary.Connect();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(dictionary.IsConnected());
  EXPECT_EQ(dictionary.Username(), kSampleUser);
  EXPECT_EQ(dictionary.Password(), kSamplePassword);
}

// The global dialog receives the component name and the user, edits the credentials in place, and
// returns whether to go on. Returning false makes Connect throw EDatabaseError naming the
// component, and no connection is left open.
TEST_F(ConnectionTest, TheLoginDialogShowsTheComponentAndMayBeCancelled) {
  TArxConnection connection("ArxConnection1");
  connection.SetConnectPath(dictionary_);
  connection.SetUsername(kSampleUser);
  connection.SetPassword("stored");
  std::string shown_name, shown_user, shown_password;
  bool accept = false;
  SetArxLoginDialog([&](const std::string& name, std::string& user, std::string& password) {
    shown_name = name;
    shown_user = user;
    shown_password = password;
    password = kSamplePassword;
    return accept;
  });
  try {
    connection.Connect();
    FAIL();
  } catch (const kiln::EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Cannot connect to database 'ArxConnection1'");
  }
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_EQ(shown_name, "ArxConnection1");
  EXPECT_EQ(shown_user, kSampleUser);
  EXPECT_EQ(shown_password, "");  // the dialog starts with an empty password
  // On the second attempt the dialog accepts, and the password it wrote becomes the connection's
  // Password.
  accept = true;
  connection.Connect();
  EXPECT_TRUE(connection.IsConnected());
  EXPECT_EQ(connection.Password(), kSamplePassword);

  TArxConnection quiet("ArxConnection2");  // no prompt: the stored credentials
  quiet.SetConnectPath(dictionary_);
  // With LoginPrompt off, the dialog hook is never called, so shown_name stays empty.
  quiet.SetLoginPrompt(false);
  quiet.SetUsername(kSampleUser);
  quiet.SetPassword(kSamplePassword);
  shown_name.clear();
  quiet.Connect();
  EXPECT_TRUE(quiet.IsConnected());
  EXPECT_EQ(shown_name, "");
}

TEST_F(ConnectionTest, EventsFireInOrder) {
  auto connection = DictionaryConnection(dictionary_);
  std::vector<std::string> events;
  // Each handler captures its name by value and the shared events vector by reference, so one list
  // records the order of every event.
  auto record = [&](const char* name) { return [&events, name](TArxConnection&) { events.push_back(name); }; };
  connection->SetBeforeConnect(record("BeforeConnect"));
  connection->SetAfterConnect(record("AfterConnect"));
  connection->SetOnConnect(record("OnConnect"));
  connection->SetBeforeDisconnect(record("BeforeDisconnect"));
  connection->SetAfterDisconnect(record("AfterDisconnect"));
  connection->SetOnDisconnect(record("OnDisconnect"));
  connection->SetBeforeCommit(record("BeforeCommit"));
  connection->SetAfterCommit(record("AfterCommit"));
  connection->SetBeforeRollback(record("BeforeRollback"));
  connection->SetAfterRollback(record("AfterRollback"));
  connection->SetIsConnected(true);
  connection->SetIsConnected(true);  // no change, no events
  connection->BeginTransaction();
  EXPECT_TRUE(connection->InTransaction());
  connection->Commit();
  connection->BeginTransaction();
  connection->Rollback();
  EXPECT_FALSE(connection->InTransaction());
  connection->SetIsConnected(false);
  // Connecting fires Before, After and then On. Disconnecting mirrors that order. Commit and
  // rollback fire only their Before and After pair.
  EXPECT_EQ(events, (std::vector<std::string>{"BeforeConnect", "AfterConnect", "OnConnect", "BeforeCommit",
                                              "AfterCommit", "BeforeRollback", "AfterRollback", "BeforeDisconnect",
                                              "AfterDisconnect", "OnDisconnect"}));
}

TEST_F(ConnectionTest, DisconnectClosesDataSetsAndAFailureSurfacesLast) {
  auto connection = DictionaryConnection(dictionary_);
  // Creating a query on the connection registers it as a data set, so it appears as DataSets(0).
  auto query = QueryOn(*connection, "qryClinidexInsurance", "Select * From CXINS");
  EXPECT_EQ(connection->DataSetCount(), 1);
  EXPECT_EQ(connection->DataSets(0), query.get());
  query->Open();
  // Running a statement without asking for a cursor still leaves one prepared statement in the
  // cache.
  connection->Execute("Select * From CXINS", kiln::TParams{}, false);
  EXPECT_EQ(connection->CachedStatementCount(), 1);
  bool after_fired = false;
  // Checks that the handle is already zeroed when AfterDisconnect runs, even though the disconnect
  // itself fails.
  connection->SetAfterDisconnect([&](TArxConnection& sender) {
    after_fired = true;
    EXPECT_EQ(sender.ConnectionHandle(), 0);
  });
  ASSERT_EQ(ArxDisconnect(connection->ConnectionHandle()), ARX_SUCCESS);  // the handle dies behind its back
  // Disconnect finishes its cleanup before rethrowing the engine error. It fires AfterDisconnect,
  // empties the cache, closes the query and resets the query's statement handle to -1.
  try {
    connection->Disconnect();
    FAIL();
  } catch (const ArxError& error) {
    EXPECT_EQ(error.Code(), ARX_INVALID_CONNECTION);
    EXPECT_NE(std::string(error.what()).find("5024"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(after_fired);
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_EQ(connection->CachedStatementCount(), 0);
  EXPECT_FALSE(query->Active());
  EXPECT_EQ(query->StatementHandle(), -1);

  query->Open();  // connects again on demand, with a new statement
  EXPECT_TRUE(connection->IsConnected());
  EXPECT_EQ(query->FieldNamed("PrimaryClaimsPayerID").AsString(), "PAY-1");
  connection.reset();  // destruction disconnects and detaches the query
  EXPECT_FALSE(query->Active());
  EXPECT_EQ(query->ArxConnection(), nullptr);
}

TEST_F(ConnectionTest, StatementCacheFindsEqualTextsAndBindsByPosition) {
  auto connection = DictionaryConnection(dictionary_);
  connection->Connect();
  kiln::TParams params;
  params.Add("code").SetAsString("I2");
  params.Add("payer").SetAsString("PAY-2");
  // Each insert reports one affected row, and the parameters bind by their position in the list.
  EXPECT_EQ(connection->Execute("Insert Into CXINS Values (:code, :payer)", params, false), 1);
  params[0].SetAsString("I3");
  // This text differs from the first only in the letter case of keywords and table name, yet it
  // reuses the same cached statement, so the count stays 1.
  EXPECT_EQ(connection->Execute("INSERT INTO cxins VALUES (:code, :payer)", params, false), 1);
  EXPECT_EQ(connection->CachedStatementCount(), 1);
  ArxHandle cursor = 0;
  // Passing true with a cursor pointer hands back an open cursor that the caller must close. The
  // count is 3: the fixture row plus I2 and I3.
  connection->Execute("Select Count(*) From CXINS", kiln::TParams{}, true, &cursor);
  ASSERT_GT(cursor, 0);
  EXPECT_EQ(RecordCount(cursor), 1u);
  EXPECT_EQ(Rows(cursor), (std::vector<std::vector<std::string>>{{"3"}}));
  ArxCloseTable(cursor);
  // The select is a distinct text, so it adds a second cache entry.
  EXPECT_EQ(connection->CachedStatementCount(), 2);
  connection->BeginTransaction();
  connection->Commit();  // closes the cache
  EXPECT_EQ(connection->CachedStatementCount(), 0);
}

TEST_F(ConnectionTest, ApplicationIdIsSentOnConnectAndReadFromTheServer) {
  auto connection = DictionaryConnection(dictionary_);
  connection->SetApplicationID("Clinidex fix");  // kept until connected
  EXPECT_EQ(connection->ApplicationID(), "Clinidex fix");
  // Once connected, the ID is read back from the server and still matches what was set before
  // connecting.
  connection->Connect();
  EXPECT_EQ(connection->ApplicationID(), "Clinidex fix");
  // A value containing a quote, a semicolon and "--" is set while connected and reads back
  // unchanged.
  connection->SetApplicationID("it's; -- fine");
  EXPECT_EQ(connection->ApplicationID(), "it's; -- fine");
}

TEST_F(ConnectionTest, RenamingRewritesTheDatabaseNameOfItsDataSets) {
  auto connection = DictionaryConnection(dictionary_, "ArxConnection1");
  auto plain = QueryOn(*connection, "qryPlain", "Select * From CXINS");
  // The name "dmLastConn.ArxConnection1" is an owner-qualified connection name. It resolves to the
  // connection named ArxConnection1, whose owner is dmLastConn.
  TArxQuery qualified("qryQualified", "dmLastConn");
  qualified.SetDatabaseName("dmLastConn.ArxConnection1");
  EXPECT_EQ(qualified.ArxConnection(), connection.get());
  // Setting the same qualified name a second time must not change the binding.
  qualified.SetDatabaseName("dmLastConn.ArxConnection1");
  // Renaming rewrites only the connection part of each data set's name and keeps an owner prefix,
  // as the two checks below show.
  connection->SetName("ArxSource");
  EXPECT_EQ(plain->DatabaseName(), "ArxSource");
  EXPECT_EQ(qualified.DatabaseName(), "dmLastConn.ArxSource");
}

// The name lookup ignores letter case and prefers the connection with the same owner as the query,
// even when another connection was created first.
TEST_F(ConnectionTest, DatabaseNamePrefersAConnectionOfTheSameOwner) {
  TArxConnection other_owner("ArxConnection1", "frmOther");
  TArxConnection same_owner("ArxConnection1", "dmLastConn");
  TArxQuery query("qry", "dmLastConn");
  query.SetDatabaseName("arxconnection1");
  EXPECT_EQ(query.ArxConnection(), &same_owner);
  TArxQuery stranger("qry", "frmElse");
  stranger.SetDatabaseName("ArxConnection1");
  EXPECT_EQ(stranger.ArxConnection(), &other_owner);  // the first of the same thread
}

// Points ARXCLIENT_CONFIG at the temporary directory and writes arxclient.ini there, keeping the
// previous value so TearDown can restore it.
class AliasFileTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    const char* old = std::getenv("ARXCLIENT_CONFIG");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("ARXCLIENT_CONFIG", dir_.Path().c_str(), 1);
    std::ofstream ini(dir_.File("arxclient.ini"));
    // The file mixes \n and \r\n line endings, repeats PRAC under another section, puts spaces
    // around "=" for TABLES, and leaves EMPTY blank. The alias test below exercises each of these.
    ini << "[Other]\nPRAC=/nowhere\n[Databases]\r\nPRAC=" << dictionary_ << ";a\r\nTABLES = " << dir_.Path()
        << ";V\nEMPTY=\n";
  }
  // Restores the earlier variable, or removes it if there was none, before the base class clears
  // the login dialog.
  void TearDown() override {
    if (saved_) {
      setenv("ARXCLIENT_CONFIG", saved_->c_str(), 1);
    } else {
      unsetenv("ARXCLIENT_CONFIG");
    }
    ConnectionTest::TearDown();
  }
  std::optional<std::string> saved_;
};

TEST_F(AliasFileTest, AliasesResolveToPathsAndTableTypes) {
  EXPECT_EQ(ArxAliasFilePath(), dir_.File("arxclient.ini"));
  // Lookup ignores letter case and reads only the [Databases] section, so "prac" gives the
  // dictionary with letter 'a', never /nowhere.
  const std::optional<TArxAlias> alias = ReadArxAlias("prac");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->path, dictionary_);
  EXPECT_EQ(alias->type_letter, 'a');
  EXPECT_FALSE(ReadArxAlias("missing"));

  auto connection = DictionaryConnection("");
  // With an alias set, ConnectPath stays empty. IsDictionary is then judged from the alias's path,
  // and the letter 'a' gives the NTV alias type.
  connection->SetAliasName("PRAC");
  EXPECT_TRUE(connection->IsDictionary());
  EXPECT_EQ(connection->AliasType(), TArxAliasType::NTV);
  EXPECT_EQ(connection->ConnectPath(), "");
  auto query = QueryOn(*connection, "qry", "Select * From CXINS");
  query->Open();
  EXPECT_EQ(query->RecordCount(), 1);
  query->Close();
  connection->Disconnect();

  // An alias whose entry is blank is rejected on Connect, and no connection is made.
  connection->SetAliasName("EMPTY");
  EXPECT_EQ(MessageOf<ArxConnectionError>([&] { connection->Connect(); }), "TArxConnection.AliasName is not valid");
  EXPECT_FALSE(connection->IsConnected());

  // A query may name an alias directly. The letter 'V' gives ttArxXBV, and trying to set a
  // different table type throws.
  TArxQuery by_alias("qryAlias");
  by_alias.SetDatabaseName("TABLES");
  EXPECT_EQ(by_alias.ResolvedPath(), dir_.Path());
  EXPECT_EQ(by_alias.SourceTableType(), ttArxXBV);
  EXPECT_EQ(MessageOf<EARXDatabaseError>([&] { by_alias.SetSourceTableType(ttArxNTV); }),
            "qryAlias: The table type must remain identical to the table type associated with the alias.");
}

TEST(ArxErrors, DatabaseErrorDetailsAreTakenFromTheText) {
  const EARXDatabaseError column(5148, "Error 5148:  The value of column \"Tax ID\" is too long.",
                                 TArxErrorSource{"qryEDI_ID", "dmLastConn", "ArxConnection1", "", ""});
  // what() puts the data set name from the source in front of the text. Without a source, the next
  // case shows the text alone.
  EXPECT_STREQ(column.what(), "qryEDI_ID: Error 5148:  The value of column \"Tax ID\" is too long.");
  // The column name comes from the quoted name in the text for 5148, while the 5150 case below,
  // with similar text, gives none.
  EXPECT_EQ(column.ColumnName(), "Tax ID");
  EXPECT_EQ(column.SQLErrorCode(), 0);
  const EARXDatabaseError other(5150, "Error 5150: column \"X\"");
  EXPECT_EQ(other.ColumnName(), "");
  EXPECT_STREQ(other.what(), "Error 5150: column \"X\"");

  // Every case is built with code 7200. NativeError is read regardless of letter case and trailing
  // semicolon. A non-numeric value gives 0, and so does text whose own error number is not 7200.
  const std::pair<const char*, int> sql_codes[] = {
      {"Error 7200:  SQL statement failed.  State = 42000;   NativeError = 2115;  no such table", 2115},
      {"error 7200: nativeerror = 19", 19},
      {"Error 7200:  NativeError = abc;", 0},
      {"Error 7201:  NativeError = 5;", 0},
  };
  for (const auto& [text, code] : sql_codes) EXPECT_EQ(EARXDatabaseError(7200, text).SQLErrorCode(), code) << text;
}

TEST(ArxErrors, TheCheckTakesCodeAndTextFromTheEngine) {
  EXPECT_NO_THROW(CheckArxResult(ARX_SUCCESS));
  std::uint16_t type = 0;
  // A made-up handle number makes the engine return a failure code to feed the check.
  const ArxResult result = ArxGetHandleType(987654, &type);
  ASSERT_NE(result, ARX_SUCCESS);
  try {
    // The check throws EARXDatabaseError carrying the engine's code, with a message that starts
    // with the source name and then "Error ".
    CheckArxResult(result, TArxErrorSource{"qry"});
    FAIL();
  } catch (const EARXDatabaseError& error) {
    EXPECT_EQ(error.ErrorCode(), result);
    EXPECT_EQ(std::string(error.what()).rfind("qry: Error ", 0), 0u) << error.what();
  }
}

}  // namespace
}  // namespace arx::test
