// The client engine through its function interface: connections and logins,
// statements with parameters, free tables, raw records, navigation and counts, text
// dates and system fields.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "arx/arx_engine_support.h"
#include "arx/engine/arx_client.h"

namespace arx::test {
namespace {

// The dictionary table every DictionaryTest starts with. Its quoted column names contain spaces,
// which later statements reach either with double quotes or with square brackets, as in [ID Type].
constexpr const char* kEdiTable =
    "CREATE TABLE CXEDI_ID (\"ID Type\" SHORT, Code CHAR(10), \"Provider Code\" CHAR(10), NPI CHAR(10))";

// Converting through unsigned char keeps std::toupper defined for bytes above 127, which would
// otherwise arrive as negative char values.
std::string UpperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class DictionaryTest : public ::testing::Test {
 protected:
  // The data is written through one session, which is then closed. Each test then gets a fresh
  // login with both server flags, so the handle it uses went through the normal password check. Of
  // the four rows, the O'BRIEN row has a NULL provider code, DR2 has provider code 'X', and the
  // two DR1 rows differ only in ID Type.
  void SetUp() override {
    path_ = dir_.File("CXDDF.DDX");
    const ArxHandle setup = CreateDictionary(path_, "user", "marigold");
    RunSql(setup, kEdiTable);
    RunSql(setup, "INSERT INTO CXEDI_ID VALUES (2, 'DR1', '', '1234567893'), (2, 'O''BRIEN', NULL, '1111111112'),"
               " (1, 'DR1', '', '2222222223'), (2, 'DR2', 'X', '3333333334')");
    // The setup handle must be released here, because connection_ below becomes the only handle
    // that TearDown closes.
    ASSERT_EQ(ArxDisconnect(setup), ARX_SUCCESS);
    ASSERT_EQ(ArxConnectEx(path_.c_str(), ARX_LOCAL_SERVER | ARX_REMOTE_SERVER, "user", "marigold", 0, &connection_),
              ARX_SUCCESS)
        << LastErrorText();
  }
  // A test that disconnects on its own sets connection_ to 0, so that no second disconnect happens
  // here.
  void TearDown() override {
    if (connection_) ArxDisconnect(connection_);
  }

  // EXPECT rather than ASSERT is used so that a helper returning a value can still report a
  // failure. The handle is returned even when preparing failed, and the caller's next call then
  // shows the error.
  ArxHandle Statement(const std::string& sql) {
    ArxHandle statement = 0;
    EXPECT_EQ(ArxCreateSQLStatement(connection_, &statement), ARX_SUCCESS);
    EXPECT_EQ(ArxPrepareSQL(statement, sql.c_str()), ARX_SUCCESS) << LastErrorText();
    return statement;
  }

  TempDir dir_;
  std::string path_;
  ArxHandle connection_ = 0;
};

// Each case opens and closes its own connection. Failing cases must leave the output handle at 0
// and set the thread's last error. The error text must begin with "Error <code>:" followed by two
// spaces.
TEST_F(DictionaryTest, LoginChecksUserAndPasswordAndFindsTheFileInAnyCase) {
  struct Case {
    std::string path, user, password;
    ArxResult expected;
  } cases[] = {
      {dir_.File("cxddf.ddx"), "USER", "marigold", ARX_SUCCESS},
      {UpperCase(dir_.Path()) + "\\CXDDF.DDX", "user", "marigold", ARX_SUCCESS},  // as a Windows path arrives
      {UpperCase(dir_.Path()) + "/", "", "", ARX_SUCCESS},
      {path_, "user", "Marigold", ARX_LOGIN_FAILED},
      {path_, "nobody", "marigold", ARX_LOGIN_FAILED},
      {path_, "user", "", ARX_LOGIN_FAILED},
      {dir_.File("OTHER.DDX"), "user", "marigold", ARX_PATH_NOT_FOUND},
      {dir_.File("missing"), "", "", ARX_PATH_NOT_FOUND},
      {dir_.Path(), "anyone", "anything", ARX_SUCCESS},  // a directory ignores credentials
  };
  for (const Case& c : cases) {
    ArxHandle connection = 0;
    EXPECT_EQ(ArxConnectEx(c.path.c_str(), 0, c.user.c_str(), c.password.c_str(), 0, &connection), c.expected)
        << c.path << " " << c.user;
    if (c.expected == ARX_SUCCESS) {
      EXPECT_GT(connection, 0);
      EXPECT_EQ(ArxDisconnect(connection), ARX_SUCCESS);
    } else {
      EXPECT_EQ(connection, 0);
      EXPECT_EQ(LastErrorCode(), c.expected);
      EXPECT_EQ(LastErrorText().rfind("Error " + std::to_string(c.expected) + ":  ", 0), 0u) << LastErrorText();
    }
  }
}

// ArxDDCreate is expected to refuse every target here and to leave the output handle at 0.
TEST_F(DictionaryTest, CreatingADictionaryNeverReplacesAFile) {
  struct Case {
    std::string path;
    ArxResult expected;
  } cases[] = {{path_, ARX_FILE_EXISTS},
               {dir_.File("cxddf.ddx"), ARX_FILE_EXISTS},
               {dir_.File("missing/NEW.DDX"), ARX_PATH_NOT_FOUND},
               {dir_.File("NEW.DB"), ARX_INVALID_ARGUMENT}};
  for (const Case& c : cases) {
    ArxHandle connection = 0;
    EXPECT_EQ(ArxDDCreate(c.path.c_str(), &connection), c.expected) << c.path;
    EXPECT_EQ(connection, 0);
  }
  // The existing dictionary still holds its four rows, so the refused create calls did not
  // truncate or rewrite it.
  EXPECT_EQ(RecordCount(RunSql(connection_, "Select * From CXEDI_ID")), 4u);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("NEW.DB")));
}

// The database is opened read-only with SQLite directly, bypassing the engine. Only the first row
// of the users table is inspected.
TEST_F(DictionaryTest, PasswordsAreStoredOnlyAsSaltedDigests) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM ArxSysUsers", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  for (int i = 0; i < sqlite3_column_count(statement); ++i) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, i));
    // sqlite3_column_blob gives a null pointer for a NULL column, so an empty string stands in
    // before the bytes are searched for the plaintext password.
    const std::string value(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
    EXPECT_EQ(value.find("marigold"), std::string::npos);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// All five statements must be refused at prepare time, so none of them ever runs. The login
// afterwards shows that the users table is still intact.
TEST_F(DictionaryTest, StatementsCannotReachTheUsersTableOrAttachFiles) {
  for (const std::string sql : {"SELECT * FROM ArxSysUsers", "DELETE FROM ArxSysUsers",
                                "UPDATE arxsysusers SET Name = 'x'", "DROP TABLE ArxSysUsers",
                                "ATTACH DATABASE '/tmp/x.db' AS x"}) {
    ArxHandle statement = 0;
    ASSERT_EQ(ArxCreateSQLStatement(connection_, &statement), ARX_SUCCESS);
    EXPECT_EQ(ArxPrepareSQL(statement, sql.c_str()), ARX_SQL_ERROR) << sql;
    // Errors raised by SQLite carry its native code in the text as "NativeError = ".
    EXPECT_NE(LastErrorText().find("NativeError = "), std::string::npos);
  }
  ArxHandle again = 0;
  EXPECT_EQ(ArxConnectEx(path_.c_str(), 0, "user", "marigold", 0, &again), ARX_SUCCESS);
  ArxDisconnect(again);
}

// SQLite's generic error code 1 appears as the native error, and the text also names the missing
// table.
TEST_F(DictionaryTest, MissingTableAndBadSqlGiveSqlErrorWithNativeCode) {
  ArxHandle statement = 0;
  ASSERT_EQ(ArxCreateSQLStatement(connection_, &statement), ARX_SUCCESS);
  EXPECT_EQ(ArxPrepareSQL(statement, "Select * From CXNOTHERE"), ARX_SQL_ERROR);
  const std::string text = LastErrorText();
  EXPECT_EQ(text.rfind("Error 7200:", 0), 0u) << text;
  EXPECT_NE(text.find("NativeError = 1;"), std::string::npos) << text;
  EXPECT_NE(text.find("CXNOTHERE"), std::string::npos) << text;
  ArxHandle cursor = 0;
  // A failed prepare leaves the statement unprepared, so executing it reports that state instead
  // of reusing older SQL.
  EXPECT_EQ(ArxExecuteSQL(statement, &cursor), ARX_NOT_PREPARED);
  EXPECT_EQ(ArxPrepareSQL(statement, "Selec * From CXEDI_ID"), ARX_SQL_ERROR);
  // Two statements in one text are rejected as a whole rather than running only the first.
  EXPECT_EQ(ArxPrepareSQL(statement, "Select 1; Select 2"), ARX_SQL_ERROR);
  EXPECT_EQ(ArxPrepareSQL(statement, "Select * From CXEDI_ID Where Code = 'open"), ARX_SQL_ERROR);
}

// The look-up statement of the update passes, markers and all.
constexpr const char* kEdiLookup =
    "Select * From CXEDI_ID\r\nWhere\r\n [ID Type] = :typ\r\n and Code = :cod\r\n"
    " and (([Provider Code] = '') or ([Provider Code] is null))";

// :typ and :cod are bound by position, so index 1 is the type and index 2 is the code. The type is
// given as text such as "2" and still matches the SHORT column. For "2" and "DR1", both DR1 rows
// share code DR1, but only the one with ID Type 2 is returned, so the result is 1234567893.
TEST_F(DictionaryTest, ColonMarkersBindByPositionAndAcceptTextForNumbers) {
  const ArxHandle statement = Statement(kEdiLookup);
  struct Case {
    std::string typ, cod;
    std::vector<std::string> npis;
  } cases[] = {
      {"2", "DR1", {"1234567893"}},
      {"1", "DR1", {"2222222223"}},
      {"2", "O'BRIEN", {"1111111112"}},
      {"2", "DR2", {}},   // tied to a provider code
      {"3", "DR1", {}},
  };
  for (const Case& c : cases) {
    // Row index 3 is the NPI column, the fourth column of the table.
    const ArxHandle cursor = RunWith(statement, {c.typ, c.cod});
    std::vector<std::string> npis;
    for (const auto& row : Rows(cursor)) npis.push_back(row[3]);
    EXPECT_EQ(npis, c.npis) << c.typ << "/" << c.cod;
    EXPECT_EQ(RecordCount(cursor), c.npis.size());
    // Each cursor is closed before the next run of the same statement.
    EXPECT_EQ(ArxCloseTable(cursor), ARX_SUCCESS);
  }
}

// The marker list is separated by semicolons. :a appears twice and is listed both times. A ':b'
// inside quotes and the [x:y] in brackets are not markers. The ? yields an empty name, and a
// double-quoted name keeps its space. That gives a, an empty entry, a, and long name, which is 14
// bytes, returned without a terminator.
TEST_F(DictionaryTest, ParametersByNameRepeatedNamesAndUnsetValues) {
  char names[100];
  std::uint32_t length = sizeof names;
  ASSERT_EQ(ArxGetSQLStmtParams("select :a, ':b', [x:y], ?, :a from t where c = :\"long name\"", names, &length),
            ARX_SUCCESS);
  EXPECT_EQ(std::string(names, length), "a;;a;long name");

  // The statement holds three markers, :cod, :COD and :other, in that order.
  const ArxHandle statement = Statement("Select Code From CXEDI_ID Where Code = :cod or NPI = :COD or Code = :other");
  EXPECT_EQ(ArxSetString(statement, "Cod", "DR2", 3), ARX_SUCCESS);  // both :cod and :COD
  ArxHandle cursor = 0;
  ASSERT_EQ(ArxExecuteSQL(statement, &cursor), ARX_SUCCESS);
  EXPECT_EQ(Rows(cursor), (std::vector<std::vector<std::string>>{{"DR2"}}));
  // Index 4 is one past the three markers, so setting by position fails just as an unknown name
  // does.
  EXPECT_EQ(ArxSetString(statement, "nosuch", "x", 1), ARX_PARAMETER_NOT_FOUND);
  EXPECT_EQ(ArxSetString(statement, 4, "x", 1), ARX_PARAMETER_NOT_FOUND);
  // Markers 1 and 2 are set empty, and :other was never set. The resulting NULLs match no row.
  EXPECT_EQ(ArxSetEmpty(statement, 1), ARX_SUCCESS);
  EXPECT_EQ(ArxSetEmpty(statement, 2), ARX_SUCCESS);
  ASSERT_EQ(ArxExecuteSQL(statement, &cursor), ARX_SUCCESS);
  EXPECT_EQ(RecordCount(cursor), 0u);  // a null never equals
}

// Preparing the text a statement already holds starts it afresh as a new preparation
// would: earlier values are gone, and rows and columns added since are seen.
TEST_F(DictionaryTest, PreparingTheSameTextAgainForgetsValuesAndSeesChanges) {
  // The code DR2 matches one row before the change and two after it, because the row inserted
  // below also has Code 'DR2'.
  const std::string sql = "Select * From CXEDI_ID Where Code = :cod";
  const ArxHandle statement = Statement(sql);
  ASSERT_EQ(ArxSetString(statement, "cod", "DR2", 3), ARX_SUCCESS);
  ArxHandle cursor = 0;
  ASSERT_EQ(ArxExecuteSQL(statement, &cursor), ARX_SUCCESS);
  EXPECT_EQ(RecordCount(cursor), 1u);
  RunSql(connection_, "ALTER TABLE CXEDI_ID ADD COLUMN Extra CHAR(4)");
  RunSql(connection_, "INSERT INTO CXEDI_ID VALUES (2, 'DR2', '', '4444444445', 'new')");
  // The statement is prepared again with the very same text, yet it must drop its bound value and
  // re-read the table's columns.
  ASSERT_EQ(ArxPrepareSQL(statement, sql.c_str()), ARX_SUCCESS);
  ASSERT_EQ(ArxExecuteSQL(statement, &cursor), ARX_SUCCESS);
  EXPECT_EQ(RecordCount(cursor), 0u);  // the value went with the earlier preparation
  ASSERT_EQ(ArxSetString(statement, "cod", "DR2", 3), ARX_SUCCESS);
  ASSERT_EQ(ArxExecuteSQL(statement, &cursor), ARX_SUCCESS);
  EXPECT_EQ(RecordCount(cursor), 2u);
  std::uint16_t fields = 0;
  ASSERT_EQ(ArxGetNumFields(cursor, &fields), ARX_SUCCESS);
  EXPECT_EQ(fields, 5u);
}

// Each value contains quotes, comment markers or statement separators. If it were pasted into the
// SQL text, it would match rows or alter the table. Bound as data, it matches no code.
TEST_F(DictionaryTest, ParameterValuesAreMatchedAsDataNeverAsSql) {
  const ArxHandle statement = Statement(kEdiLookup);
  for (const std::string attack : {"DR1' OR '1'='1", "x'; DROP TABLE CXEDI_ID; --", "DR1\" OR \"1\"=\"1",
                                   "') or 1=1 or ('", "DR1' --"}) {
    const ArxHandle cursor = RunWith(statement, {"2", attack});
    EXPECT_EQ(RecordCount(cursor), 0u) << attack;
  }
  // The table still has its four rows, so none of the values above ran as SQL.
  const ArxHandle check = RunSql(connection_, "Select count(*) From CXEDI_ID");
  EXPECT_EQ(Rows(check), (std::vector<std::vector<std::string>>{{"4"}}));
}

// Ordering by NPI fixes the sequence as O'BRIEN (1111111112), DR1 (1234567893), DR1 (2222222223),
// DR2 (3333333334). The steps below rely on that order.
TEST_F(DictionaryTest, NavigationEndsBookmarksAndCounts) {
  const ArxHandle cursor = RunSql(connection_, "Select Code From CXEDI_ID Order By NPI");
  std::uint16_t flag = 0;
  // The probe helper reads a BOF or EOF flag through the shared flag variable and reports whether
  // it is 1.
  auto at = [&](ArxResult (*probe)(ArxHandle, std::uint16_t*)) {
    EXPECT_EQ(probe(cursor, &flag), ARX_SUCCESS);
    return flag == 1;
  };
  // The field is asked for as "code" while the column is Code, so field names are matched without
  // regard to case.
  auto code = [&] {
    char text[20];
    std::uint32_t length = sizeof text;
    EXPECT_EQ(ArxGetField(cursor, "code", text, &length), ARX_SUCCESS);
    return std::string(text, length);
  };
  ASSERT_EQ(ArxGotoBOF(cursor), ARX_SUCCESS);
  EXPECT_TRUE(at(ArxAtBOF));
  EXPECT_FALSE(at(ArxAtEOF));
  // At BOF there is no current record, so a question about the current row fails instead of
  // answering.
  EXPECT_EQ(ArxIsRecordVisible(cursor, &flag), ARX_NO_CURRENT_RECORD);
  ASSERT_EQ(ArxSkip(cursor, 1), ARX_SUCCESS);
  EXPECT_FALSE(at(ArxAtBOF));
  EXPECT_EQ(code(), "O'BRIEN");
  ASSERT_EQ(ArxSkip(cursor, 1), ARX_SUCCESS);
  // The bookmark is taken on the second record, the DR1 row with NPI 1234567893, and is four bytes
  // long.
  std::uint8_t bookmark[4];
  std::uint32_t length = sizeof bookmark;
  ASSERT_EQ(ArxGetBookmarkEx(cursor, bookmark, &length), ARX_SUCCESS);
  std::uint32_t number = 0;
  EXPECT_EQ(ArxGetRecordNum(cursor, 2, &number), ARX_SUCCESS);
  EXPECT_EQ(number, 2u);
  // Skipping past the end succeeds and stops at EOF, where the record number reads 0.
  EXPECT_EQ(ArxSkip(cursor, 100), ARX_SUCCESS);
  EXPECT_TRUE(at(ArxAtEOF));
  EXPECT_EQ(ArxGetRecordNum(cursor, 2, &number), ARX_SUCCESS);
  EXPECT_EQ(number, 0u);
  // One step back from EOF lands on the last row, DR2.
  EXPECT_EQ(ArxSkip(cursor, -1), ARX_SUCCESS);
  EXPECT_EQ(code(), "DR2");
  // Returning to the bookmark gives DR1 again, the row where it was taken.
  ASSERT_EQ(ArxGotoBookmarkEx(cursor, bookmark), ARX_SUCCESS);
  EXPECT_EQ(code(), "DR1");
  // Skipping before the start clamps at BOF, where reading a record fails.
  EXPECT_EQ(ArxSkip(cursor, -5), ARX_SUCCESS);
  EXPECT_TRUE(at(ArxAtBOF));
  char buffer[20];
  std::uint32_t size = sizeof buffer;
  EXPECT_EQ(ArxGetRecord(cursor, buffer, &size), ARX_NO_CURRENT_RECORD);
  // Every option value tried here, including the two combined with 4, counts the same four rows,
  // because this cursor has no filter.
  for (std::uint16_t option : {1, 2, 3, 1 + 4, 2 + 4}) {
    std::uint32_t count = 0;
    EXPECT_EQ(ArxGetRecordCount(cursor, option, &count), ARX_SUCCESS);
    EXPECT_EQ(count, 4u);
  }

  // For a result with no rows, one skip forward reaches EOF, while BOF is still reported at the
  // same time.
  const ArxHandle empty = RunSql(connection_, "Select Code From CXEDI_ID Where 0");
  ASSERT_EQ(ArxGotoBOF(empty), ARX_SUCCESS);
  EXPECT_EQ(ArxSkip(empty, 1), ARX_SUCCESS);
  EXPECT_EQ(ArxAtEOF(empty, &flag), ARX_SUCCESS);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(ArxAtBOF(empty, &flag), ARX_SUCCESS);
  EXPECT_EQ(flag, 1);
}

// The update touches the three rows with ID Type 2 (DR1, O'BRIEN and DR2). A count is available
// only after executing a statement that changes rows.
TEST_F(DictionaryTest, StatementCountsChangedRowsAndNotQueries) {
  ArxHandle statement = Statement("Update CXEDI_ID Set NPI = NPI Where [ID Type] = :t");
  EXPECT_EQ(ArxSetString(statement, 1, "2", 1), ARX_SUCCESS);
  std::uint32_t count = 0;
  EXPECT_EQ(ArxGetRecordCount(statement, 2, &count), ARX_NO_ROW_COUNT);
  // The cursor starts at -1 so the test can see that executing a statement without rows writes 0
  // to it.
  ArxHandle cursor = -1;
  ASSERT_EQ(ArxExecuteSQL(statement, &cursor), ARX_SUCCESS);
  EXPECT_EQ(cursor, 0);
  EXPECT_EQ(ArxGetRecordCount(statement, 2, &count), ARX_SUCCESS);
  EXPECT_EQ(count, 3u);
  // Preparing a query afterwards drops the earlier count, since a query does not report changed
  // rows through the statement.
  ASSERT_EQ(ArxPrepareSQL(statement, "Select * From CXEDI_ID"), ARX_SUCCESS);
  ASSERT_EQ(ArxExecuteSQL(statement, &cursor), ARX_SUCCESS);
  EXPECT_EQ(ArxGetRecordCount(statement, 2, &count), ARX_NO_ROW_COUNT);
}

// Closing a statement also ends the cursor it produced, and disconnecting ends every statement of
// that connection.
TEST_F(DictionaryTest, ClosingAndDisconnectingInvalidateHandles) {
  const ArxHandle statement = Statement("Select * From CXEDI_ID");
  ArxHandle cursor = 0;
  ASSERT_EQ(ArxExecuteSQL(statement, &cursor), ARX_SUCCESS);
  std::uint16_t type = 0;
  EXPECT_EQ(ArxGetHandleType(statement, &type), ARX_SUCCESS);
  EXPECT_EQ(type, ARX_STATEMENT_HANDLE);
  EXPECT_EQ(ArxGetHandleType(cursor, &type), ARX_SUCCESS);
  EXPECT_EQ(type, ARX_CURSOR_HANDLE);
  EXPECT_EQ(ArxCloseSQLStatement(statement), ARX_SUCCESS);
  EXPECT_EQ(ArxGetHandleType(statement, &type), ARX_INVALID_HANDLE);
  EXPECT_EQ(ArxAtEOF(cursor, &type), ARX_INVALID_HANDLE);
  // A second close reports the handle as an invalid statement, not as a generic invalid handle.
  EXPECT_EQ(ArxCloseSQLStatement(statement), ARX_INVALID_STATEMENT);

  const ArxHandle other = Statement("Select * From CXEDI_ID");
  ASSERT_EQ(ArxDisconnect(connection_), ARX_SUCCESS);
  EXPECT_EQ(ArxCloseSQLStatement(other), ARX_INVALID_STATEMENT);
  EXPECT_EQ(ArxDisconnect(connection_), ARX_INVALID_CONNECTION);
  // The connection is already gone, so TearDown must not try to close it again.
  connection_ = 0;
}

// The server name is the directory that holds the dictionary, not the dictionary file itself.
TEST_F(DictionaryTest, ServerNameAndErrorTextBuffers) {
  char name[300];
  std::uint16_t length = sizeof name;
  ASSERT_EQ(ArxGetServerName(connection_, name, &length), ARX_SUCCESS);
  EXPECT_EQ(std::string(name, length), dir_.Path());
  char tiny[4];
  length = sizeof tiny;
  EXPECT_EQ(ArxGetServerName(connection_, tiny, &length), ARX_INSUFFICIENT_BUFFER);
  // When the buffer is too small, the length is set to the size needed, which is the path plus one
  // byte for a terminator.
  EXPECT_EQ(length, dir_.Path().size() + 1);

  ArxHandle statement = 0;
  ASSERT_EQ(ArxCreateSQLStatement(connection_, &statement), ARX_SUCCESS);
  // A 900-character table name makes the error message longer than the 601-byte buffer. The
  // reported length of 600 shows that the message was cut.
  ASSERT_EQ(ArxPrepareSQL(statement, ("Select * From T" + std::string(900, 'x')).c_str()), ARX_SQL_ERROR);
  std::uint32_t code = 0;
  char text[601];
  length = sizeof text;
  ASSERT_EQ(ArxGetLastError(&code, text, &length), ARX_SUCCESS);
  EXPECT_EQ(code, ARX_SQL_ERROR);
  EXPECT_EQ(length, 600u);
}

// The recursive count would step up to two billion rows, far longer than the timeout allows. The
// failure must mention a timeout in its text.
TEST_F(DictionaryTest, TimeoutInterruptsALongStatement) {
  ArxHandle statement = 0;
  ASSERT_EQ(ArxCreateSQLStatement(connection_, &statement), ARX_SUCCESS);
  ASSERT_EQ(ArxSetSQLTimeout(statement, 1), ARX_SUCCESS);
  ArxHandle cursor = 0;
  EXPECT_EQ(ArxExecuteSQLDirect(statement,
                                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000)"
                                " SELECT count(*) FROM c",
                                &cursor),
            ARX_SQL_ERROR);
  EXPECT_NE(LastErrorText().find("timed out"), std::string::npos) << LastErrorText();
  // With the timeout set to 0, a short statement on the same handle runs again.
  ASSERT_EQ(ArxSetSQLTimeout(statement, 0), ARX_SUCCESS);
  EXPECT_EQ(ArxExecuteSQLDirect(statement, "Select count(*) From CXEDI_ID", &cursor), ARX_SUCCESS);
}

// Each thread counts its failures in its own element of mismatches, so no counter is written by
// two threads. The main thread's failed login runs while the workers are busy, and its error must
// survive their many errors of their own.
TEST_F(DictionaryTest, ThreadsUseTheirOwnConnectionsAndKeepTheirOwnLastError) {
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ArxHandle connection = 0;
      if (ArxConnectEx(path_.c_str(), 0, "user", "marigold", 0, &connection) != ARX_SUCCESS) {
        ++mismatches[t];
        return;
      }
      ArxHandle statement = 0;
      ArxCreateSQLStatement(connection, &statement);
      ArxPrepareSQL(statement, kEdiLookup);
      for (int i = 0; i < 100; ++i) {
        // Even-numbered rounds look up DR1 with type 2, which is one row. Odd rounds use a code
        // that exists nowhere, giving zero rows.
        const bool hit = i % 2 == 0;
        const std::string code = hit ? "DR1" : "NONE" + std::to_string(t);
        ArxSetString(statement, 1, "2", 1);
        ArxSetString(statement, 2, code.c_str(), static_cast<std::uint32_t>(code.size()));
        ArxHandle cursor = 0;
        std::uint32_t count = 99;
        if (ArxExecuteSQL(statement, &cursor) != ARX_SUCCESS ||
            ArxGetRecordCount(cursor, ARX_IGNORE_FILTERS, &count) != ARX_SUCCESS || count != (hit ? 1u : 0u)) {
          ++mismatches[t];
        }
        ArxCloseTable(cursor);
        std::uint16_t type = 0;
        // The handles -1 to -4 are never valid, so each call fails and sets this thread's last
        // error to an invalid handle.
        ArxGetHandleType(-t - 1, &type);  // fails: each thread's own last error
        if (LastErrorCode() != ARX_INVALID_HANDLE) ++mismatches[t];
      }
      ArxDisconnect(connection);
    });
  }
  ArxHandle ignored = 0;
  EXPECT_EQ(ArxConnectEx(path_.c_str(), 0, "user", "bad", 0, &ignored), ARX_LOGIN_FAILED);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  // After joining all threads, the main thread still sees its own login failure, not any worker's
  // error.
  EXPECT_EQ(LastErrorCode(), ARX_LOGIN_FAILED);
}

// A user with no groups reports a membership length of 0. A cursor over a query is read-only both
// for its columns and in its open options.
TEST_F(DictionaryTest, UserPropertiesPermissionsAndCachedTables) {
  char groups[10];
  std::uint16_t length = sizeof groups;
  EXPECT_EQ(ArxDDGetUserProperty(connection_, "user", ARX_USER_GROUP_MEMBERSHIP, groups, &length), ARX_SUCCESS);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(ArxCloseCachedTables(connection_), ARX_SUCCESS);
  const ArxHandle cursor = RunSql(connection_, "Select NPI From CXEDI_ID");
  std::uint16_t permissions = 0;
  EXPECT_EQ(ArxGetColumnPermissions(cursor, "npi", &permissions), ARX_SUCCESS);
  EXPECT_EQ(permissions, ARX_PERMISSION_READ);
  std::uint32_t options = 0;
  EXPECT_EQ(ArxGetTableOpenOptions(cursor, &options), ARX_SUCCESS);
  EXPECT_EQ(options, ARX_OPEN_READ_ONLY);
  EXPECT_EQ(ArxGetColumnPermissions(cursor, "nosuch", &permissions), ARX_FIELD_NOT_FOUND);
  ArxHandle order = 0;
  // An empty index name returns the cursor itself as the order handle, while a named index that
  // does not exist fails.
  EXPECT_EQ(ArxGetIndexHandle(cursor, "", &order), ARX_SUCCESS);
  EXPECT_EQ(order, cursor);
  EXPECT_EQ(ArxGetIndexHandle(cursor, "BYCODE", &order), ARX_INDEX_NOT_FOUND);
}

// ---------------------------------------------------------------------------------
// Directory connections over free tables.

class DirectoryTest : public ::testing::Test {
 protected:
  // Connecting to a plain directory needs no user or password, and the tables reached through it
  // are free tables.
  void SetUp() override {
    ASSERT_EQ(ArxConnect(dir_.Path().c_str(), &connection_), ARX_SUCCESS) << LastErrorText();
  }
  void TearDown() override { ArxDisconnect(connection_); }

  // This creates table name with columns Id and Name and inserts rows numbered 1 to rows. Every
  // row's Name holds the table name.
  void MakeTable(const std::string& name, int rows) {
    ASSERT_EQ(ArxCreateFreeTable(connection_, name.c_str(), "Id INTEGER, Name CHAR(20)"), ARX_SUCCESS)
        << LastErrorText();
    for (int i = 1; i <= rows; ++i) {
      RunSql(connection_, "Insert Into " + name + " Values (" + std::to_string(i) + ", '" + name + "')");
    }
  }

  TempDir dir_;
  ArxHandle connection_ = 0;
};

TEST_F(DirectoryTest, PracticeListIsReadInNameOrder) {
  // CXDBLIST is inserted in reverse name order, so the Order By on the quoted, table-qualified
  // column has to reorder the two rows.
  ASSERT_EQ(ArxCreateFreeTable(connection_, "CXDBLIST", "\"Dataset Name\" CHAR(40), \"Data Path\" CHAR(200)"),
            ARX_SUCCESS);
  RunSql(connection_, "Insert Into CXDBLIST Values ('Zeta Clinic', '/data/zeta'), ('Alpha Care', '/data/alpha')");
  const ArxHandle cursor = RunSql(connection_, "Select *\r\nFrom CXDBLIST\r\nOrder By CXDBLIST.\"Dataset Name\"");
  EXPECT_EQ(Rows(cursor), (std::vector<std::vector<std::string>>{{"Alpha Care", "/data/alpha"},
                                                                 {"Zeta Clinic", "/data/zeta"}}));
  // A second create of the same name fails rather than replacing the file, and a name that climbs
  // out of the directory is rejected.
  EXPECT_EQ(ArxCreateFreeTable(connection_, "CXDBLIST", "x CHAR(1)"), ARX_FILE_EXISTS);
  EXPECT_EQ(ArxCreateFreeTable(connection_, "../escape", "x CHAR(1)"), ARX_INVALID_ARGUMENT);
}

// The table file is written directly with SQLite under a lower-case name and a mixed-case
// extension. The engine must still find it when the SQL uses CXDBLIST.
TEST_F(DirectoryTest, FreeTableFilesAreFoundWithoutRegardToCase) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.File("cxdblist.NTV").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE cxdblist (\"Dataset Name\" CHAR(10)); INSERT INTO cxdblist VALUES ('One')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const ArxHandle cursor = RunSql(connection_, "Select * From CXDBLIST");
  EXPECT_EQ(Rows(cursor), (std::vector<std::vector<std::string>>{{"One"}}));
  ArxHandle statement = 0;
  ASSERT_EQ(ArxCreateSQLStatement(connection_, &statement), ARX_SUCCESS);
  // A table with no file in the directory fails at prepare.
  EXPECT_EQ(ArxPrepareSQL(statement, "Select * From NOPE"), ARX_SQL_ERROR);
}

// Table Tn holds n % 3 + 1 rows, so for example T0 has 1 row, T4 has 2 and T13 has 2. The counts
// below check each table against that formula.
TEST_F(DirectoryTest, ManyFreeTablesAreAttachedAndDetachedAsNeeded) {
  constexpr int kTables = 14;  // more than SQLite attaches at once
  for (int t = 0; t < kTables; ++t) MakeTable("T" + std::to_string(t), t % 3 + 1);
  ArxHandle early = 0;
  ASSERT_EQ(ArxCreateSQLStatement(connection_, &early), ARX_SUCCESS);
  // early is prepared against T0 before the loops below read all fourteen tables.
  ASSERT_EQ(ArxPrepareSQL(early, "Select count(*) From T0"), ARX_SUCCESS);
  for (int round = 0; round < 2; ++round) {
    for (int t = 0; t < kTables; ++t) {
      const ArxHandle cursor = RunSql(connection_, "Select * From T" + std::to_string(t));
      EXPECT_EQ(RecordCount(cursor), static_cast<std::uint32_t>(t % 3 + 1)) << t;
    }
  }
  // The early statement's table was detached meanwhile; it is attached again, also
  // when the statement is prepared anew with its own text.
  ArxHandle cursor = 0;
  ASSERT_EQ(ArxExecuteSQL(early, &cursor), ARX_SUCCESS) << LastErrorText();
  EXPECT_EQ(Rows(cursor), (std::vector<std::vector<std::string>>{{"1"}}));
  // Reading T1 to T13 again pushes T0 out a second time before the statement is prepared anew with
  // the same text.
  for (int t = 1; t < kTables; ++t) RunSql(connection_, "Select * From T" + std::to_string(t));
  ASSERT_EQ(ArxPrepareSQL(early, "Select count(*) From T0"), ARX_SUCCESS);
  ASSERT_EQ(ArxExecuteSQL(early, &cursor), ARX_SUCCESS) << LastErrorText();
  EXPECT_EQ(Rows(cursor), (std::vector<std::vector<std::string>>{{"1"}}));
  // T1 and T4 each have the Ids 1 and 2, so the join matches two rows.
  const ArxHandle joined = RunSql(connection_, "Select T1.Id, T4.Id From T1 Join T4 On T1.Id = T4.Id");
  EXPECT_EQ(RecordCount(joined), 2u);
  // One statement over more tables than can be attached at once fails plainly.
  std::string all = "Select count(*) From T0";
  for (int t = 1; t < kTables; ++t) all += ", T" + std::to_string(t);
  ArxHandle statement = 0;
  ASSERT_EQ(ArxCreateSQLStatement(connection_, &statement), ARX_SUCCESS);
  // All fourteen tables in a single statement cannot be attached together, so preparing it fails
  // with its own error code.
  EXPECT_EQ(ArxPrepareSQL(statement, all.c_str()), ARX_TOO_MANY_TABLES);
  // The failed statement leaves the connection usable, and T13 still shows its two rows.
  EXPECT_EQ(RecordCount(RunSql(connection_, "Select * From T13")), 2u);
}

// ---------------------------------------------------------------------------------
// Raw records: every column type at its offset, with its value and null encodings.

std::int32_t Int32At(const std::vector<unsigned char>& record, std::uint32_t offset) {
  // memcpy reads the bytes at any offset without an alignment requirement and interprets them in
  // the host's byte order.
  std::int32_t value;
  std::memcpy(&value, record.data() + offset, 4);
  return value;
}
std::int64_t Int64At(const std::vector<unsigned char>& record, std::uint32_t offset) {
  std::int64_t value;
  std::memcpy(&value, record.data() + offset, 8);
  return value;
}

// Fields are packed with no padding, so each offset is the sum of the lengths before it. For
// example, i sits at 6 + 4 + 7 + 1 = 18, and the whole record is 111 bytes. The first inserted row
// fills every column, while the second sets only s to NULL, leaving every column empty.
TEST_F(DictionaryTest, RawRecordsHoldEveryTypeAtItsOffset) {
  RunSql(connection_,
      "CREATE TABLE AllTypes (s CHAR(6), ci CICHAR(4), n NUMERIC(7,2), l LOGICAL, i INTEGER, sh SHORT, a AUTOINC,"
      " d DOUBLE, m MONEY, dt DATE, tm TIME, ts TIMESTAMP, memo MEMO, img BLOB, r RAW(3), cd CURDOUBLE,"
      " bin BINARY, rv ROWVERSION, mt MODTIME)");
  RunSql(connection_,
      "INSERT INTO AllTypes VALUES ('ab', 'Xy', -12.5, 1, -7, 300, 9, 2.5, 12.3456, '2000-01-01', '10:20:30.250',"
      " '2024-02-29 23:59:59', 'memo text', x'00ff', x'0102', 1.25, x'07', 77, '2001-02-03 04:05:06')");
  RunSql(connection_, "INSERT INTO AllTypes (s) VALUES (NULL)");
  const ArxHandle cursor = RunSql(connection_, "Select * From AllTypes");

  struct Expected {
    const char* name;
    std::uint16_t type;
    std::uint32_t length;
  } expected[] = {{"s", ARX_STRING, 6},     {"ci", ARX_CISTRING, 4}, {"n", ARX_NUMERIC, 7},  {"l", ARX_LOGICAL, 1},
                  {"i", ARX_INTEGER, 4},    {"sh", ARX_SHORTINT, 2}, {"a", ARX_AUTOINC, 4},  {"d", ARX_DOUBLE, 8},
                  {"m", ARX_MONEY, 8},      {"dt", ARX_DATE, 4},     {"tm", ARX_TIME, 4},    {"ts", ARX_TIMESTAMP, 8},
                  {"memo", ARX_MEMO, 8},    {"img", ARX_IMAGE, 8},   {"r", ARX_RAW, 3},      {"cd", ARX_CURDOUBLE, 8},
                  {"bin", ARX_BINARY, 8},   {"rv", ARX_ROWVERSION, 8}, {"mt", ARX_MODTIME, 8}};
  std::uint32_t offset = 0;
  std::map<std::string, std::uint32_t> offsets;
  for (const Expected& e : expected) {
    std::uint16_t type = 0;
    std::uint32_t length = 0, at = 0;
    ASSERT_EQ(ArxGetFieldType(cursor, e.name, &type), ARX_SUCCESS) << e.name;
    ASSERT_EQ(ArxGetFieldLength(cursor, e.name, &length), ARX_SUCCESS);
    ASSERT_EQ(ArxGetFieldOffset(cursor, e.name, &at), ARX_SUCCESS);
    EXPECT_EQ(type, e.type) << e.name;
    EXPECT_EQ(length, e.length) << e.name;
    EXPECT_EQ(at, offset) << e.name;
    offsets[e.name] = at;
    offset += e.length;
  }
  std::uint32_t record_length = 0;
  ASSERT_EQ(ArxGetRecordLength(cursor, &record_length), ARX_SUCCESS);
  EXPECT_EQ(record_length, offset);
  std::uint16_t decimals = 0;
  EXPECT_EQ(ArxGetFieldDecimals(cursor, "n", &decimals), ARX_SUCCESS);
  EXPECT_EQ(decimals, 2);

  // The buffer is exactly the record length, and length passes that size in.
  std::vector<unsigned char> record(record_length);
  std::uint32_t length = record_length;
  ASSERT_EQ(ArxGotoTop(cursor), ARX_SUCCESS);
  ASSERT_EQ(ArxGetRecord(cursor, record.data(), &length), ARX_SUCCESS);
  auto bytes = [&](const char* field, std::size_t count) {
    return std::string(reinterpret_cast<const char*>(record.data() + offsets[field]), count);
  };
  // Character fields are padded with blanks to their declared length. The NUMERIC(7,2) value is
  // written as right-aligned text with two decimals, which gives " -12.50".
  EXPECT_EQ(bytes("s", 6), "ab    ");
  EXPECT_EQ(bytes("ci", 4), "Xy  ");
  EXPECT_EQ(bytes("n", 7), " -12.50");
  EXPECT_EQ(bytes("l", 1), "T");
  EXPECT_EQ(Int32At(record, offsets["i"]), -7);
  EXPECT_EQ(bytes("sh", 2), std::string("\x2c\x01", 2));
  EXPECT_EQ(Int32At(record, offsets["a"]), 9);
  double real;
  std::memcpy(&real, record.data() + offsets["d"], 8);
  EXPECT_EQ(real, 2.5);
  // MONEY is stored as an integer scaled by 10000, so 12.3456 becomes 123456.
  EXPECT_EQ(Int64At(record, offsets["m"]), 123456);
  EXPECT_EQ(Int32At(record, offsets["dt"]), 2451545);  // Julian day of 2000-01-01
  // TIME holds milliseconds since midnight, so 10:20:30.250 is 37230250.
  EXPECT_EQ(Int32At(record, offsets["tm"]), ((10 * 60 + 20) * 60 + 30) * 1000 + 250);
  // A timestamp is a day number followed by milliseconds. 2024-02-29 is 8825 days after the day
  // 2451545 above, giving 2460370, and 23:59:59 is 86399000 ms.
  EXPECT_EQ(Int32At(record, offsets["ts"]), 2460370);
  EXPECT_EQ(Int32At(record, offsets["ts"] + 4), 86399000);
  // The memo field holds a nonzero first word, and its second word is the text length, 9 for "memo
  // text". The same second word of bin is 1 for its single byte.
  EXPECT_NE(Int32At(record, offsets["memo"]), 0);
  EXPECT_EQ(Int32At(record, offsets["memo"] + 4), 9);
  // RAW(3) gets the two stored bytes followed by a zero byte of padding.
  EXPECT_EQ(bytes("r", 3), std::string("\x01\x02\x00", 3));
  EXPECT_EQ(Int32At(record, offsets["bin"] + 4), 1);
  EXPECT_EQ(Int64At(record, offsets["rv"]), 77);
  // 2001-02-03 is 366 + 33 = 399 days after 2000-01-01, so its day is 2451545 + 399 = 2451944.
  EXPECT_EQ(Int32At(record, offsets["mt"]), 2451944);
  EXPECT_EQ(Int32At(record, offsets["mt"] + 4), ((4 * 60 + 5) * 60 + 6) * 1000);
  std::uint32_t memo_length = 0;
  EXPECT_EQ(ArxGetMemoLength(cursor, "memo", &memo_length), ARX_SUCCESS);
  EXPECT_EQ(memo_length, 9u);
  char memo[20];
  // This reads 4 bytes of the memo starting at offset 5 of "memo text", which gives "text".
  std::uint32_t copied = 4;
  EXPECT_EQ(ArxGetBinary(cursor, "memo", 5, memo, &copied), ARX_SUCCESS);
  EXPECT_EQ(std::string(memo, copied), "text");
  copied = sizeof memo;
  EXPECT_EQ(ArxGetBinary(cursor, "img", 0, memo, &copied), ARX_SUCCESS);
  EXPECT_EQ(std::string(memo, copied), std::string("\x00\xff", 2));

  // The second row has every column empty, and each type has its own empty encoding, checked byte
  // by byte below.
  ASSERT_EQ(ArxSkip(cursor, 1), ARX_SUCCESS);
  ASSERT_EQ(ArxGetRecord(cursor, record.data(), &length), ARX_SUCCESS);
  EXPECT_EQ(bytes("s", 6), std::string(6, '\0'));
  EXPECT_EQ(bytes("n", 7), std::string(7, '\0'));
  EXPECT_EQ(bytes("l", 1), " ");
  EXPECT_EQ(Int32At(record, offsets["i"]), INT32_MIN);
  EXPECT_EQ(bytes("sh", 2), std::string("\x00\x80", 2));
  EXPECT_EQ(Int32At(record, offsets["a"]), -1);
  EXPECT_EQ(Int32At(record, offsets["d"]), 32);
  EXPECT_EQ(Int32At(record, offsets["d"] + 4), INT32_MIN);
  EXPECT_EQ(Int64At(record, offsets["m"]), INT64_MIN);
  EXPECT_EQ(Int32At(record, offsets["dt"]), 0);
  EXPECT_EQ(Int32At(record, offsets["tm"]), -1);
  EXPECT_EQ(Int32At(record, offsets["ts"]), 0);
  EXPECT_EQ(Int32At(record, offsets["memo"]), 0);
  EXPECT_EQ(Int32At(record, offsets["cd"]), 32);
  EXPECT_EQ(Int32At(record, offsets["bin"]), 0);
  EXPECT_EQ(Int64At(record, offsets["rv"]), INT64_MIN);
  EXPECT_EQ(Int32At(record, offsets["mt"]), 0);
  EXPECT_EQ(bytes("r", 3), std::string(3, '\0'));
  // Null and empty agree for string, memo, blob and integer columns on this row.
  for (const char* field : {"s", "memo", "img", "i"}) {
    std::uint16_t is_null = 0, empty = 0;
    EXPECT_EQ(ArxIsNull(cursor, field, &is_null), ARX_SUCCESS);
    EXPECT_EQ(ArxIsEmpty(cursor, field, &empty), ARX_SUCCESS);
    EXPECT_EQ(is_null, 1) << field;
    EXPECT_EQ(empty, 1) << field;
  }
}

// There are three groups, DR1, DR2 and O'BRIEN, ordered by code. Their lengths appear to follow
// the values: c is 8 because "O'BRIEN" plus one added byte is the longest. A bare NULL column
// becomes a one-character string.
TEST_F(DictionaryTest, ExpressionColumnsTakeTheirTypeFromTheirValues) {
  const ArxHandle cursor = RunSql(connection_,
                               "Select count(*) As n, max(NPI) As top, 1.5 As r, NULL As none_at_all, Code || '\xe9' As c"
                               " From CXEDI_ID Group By Code Order By Code");
  struct Expected {
    const char* name;
    std::uint16_t type;
    std::uint32_t length;
  } expected[] = {{"n", ARX_INTEGER, 4}, {"top", ARX_STRING, 10}, {"r", ARX_DOUBLE, 8},
                  {"none_at_all", ARX_STRING, 1}, {"c", ARX_STRING, 8}};
  for (const Expected& e : expected) {
    std::uint16_t type = 0;
    std::uint32_t length = 0;
    ASSERT_EQ(ArxGetFieldType(cursor, e.name, &type), ARX_SUCCESS) << e.name;
    ASSERT_EQ(ArxGetFieldLength(cursor, e.name, &length), ARX_SUCCESS);
    EXPECT_EQ(type, e.type) << e.name;
    EXPECT_EQ(length, e.length) << e.name;
  }
  const auto rows = Rows(cursor);
  ASSERT_EQ(rows.size(), 3u);
  // For DR1, the count is 2, and max(NPI) picks 2222222223 over 1234567893.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"2", "2222222223", "1.5", "", "DR1\xe9"}));  // Windows-1252 é
}

// Each case breaks one column: a 4-character value in CHAR(3), 3000000000 in a 32-bit INTEGER,
// 40000 in a SHORT, non-numeric text in an INTEGER, and month 13 in a DATE. The statement fails
// when it runs, not when the row is stored.
TEST_F(DictionaryTest, ValuesThatDoNotFitTheirColumnFailTheStatement) {
  RunSql(connection_, "CREATE TABLE Narrow (s CHAR(3), i INTEGER, sh SHORT, d DATE)");
  struct Case {
    const char* insert;
  } cases[] = {{"('abcd', 1, 1, NULL)"}, {"('a', 3000000000, 1, NULL)"}, {"('a', 1, 40000, NULL)"},
               {"('a', 'x1', 1, NULL)"}, {"('a', 1, 1, '2020-13-01')"}};
  for (const Case& c : cases) {
    RunSql(connection_, "DELETE FROM Narrow");
    RunSql(connection_, std::string("INSERT INTO Narrow VALUES ") + c.insert);
    ArxHandle statement = 0, cursor = 0;
    ASSERT_EQ(ArxCreateSQLStatement(connection_, &statement), ARX_SUCCESS);
    EXPECT_EQ(ArxExecuteSQLDirect(statement, "Select * From Narrow", &cursor), ARX_VALUE_OUT_OF_RANGE) << c.insert;
  }
  RunSql(connection_, "DELETE FROM Narrow");
  // Trailing blanks are trimmed before the width check, surrounding blanks around a number are
  // ignored, and the time part of a DATE value is dropped.
  RunSql(connection_, "INSERT INTO Narrow VALUES ('abc   ', ' 12 ', 1, '2020-12-01 10:00')");  // trailing blanks fit
  const ArxHandle cursor = RunSql(connection_, "Select * From Narrow");
  EXPECT_EQ(Rows(cursor), (std::vector<std::vector<std::string>>{{"abc", "12", "1", "2020-12-01"}}));
}

TEST_F(DictionaryTest, DatesTimesAndLogicalsBindInTheirStoredForms) {
  RunSql(connection_, "CREATE TABLE Visits (d DATE, t TIME, ts TIMESTAMP, ok LOGICAL, amount DOUBLE, data BLOB)");
  RunSql(connection_, "INSERT INTO Visits VALUES ('2000-01-01', '08:30:00', '2000-01-01 08:30:00', 1, 2.5, x'0a0b')");
  ArxHandle statement = 0;
  ASSERT_EQ(ArxCreateSQLStatement(connection_, &statement), ARX_SUCCESS);
  ASSERT_EQ(ArxPrepareSQL(statement,
                          "Select count(*) From Visits Where d = :d and t = :t and ts = :ts and ok = :ok and amount = :a"
                          " and data = :b"),
            ARX_SUCCESS);
  // raw holds the day 2451545 and 30600000 ms, which is 8:30. Together they form the 8-byte
  // timestamp bound below.
  const std::int32_t raw[2] = {2451545, (8 * 60 + 30) * 60000};
  const unsigned char blob[2] = {0x0a, 0x0b};
  EXPECT_EQ(ArxSetJulian(statement, "d", 2451545), ARX_SUCCESS);
  EXPECT_EQ(ArxSetMilliseconds(statement, "t", raw[1]), ARX_SUCCESS);
  EXPECT_EQ(ArxSetTimeStampRaw(statement, "ts", raw, 8), ARX_SUCCESS);
  EXPECT_EQ(ArxSetLogical(statement, "ok", 1), ARX_SUCCESS);
  EXPECT_EQ(ArxSetDouble(statement, "a", 2.5), ARX_SUCCESS);
  EXPECT_EQ(ArxSetBinary(statement, "b", 6, blob, 2), ARX_SUCCESS);
  ArxHandle cursor = 0;
  ASSERT_EQ(ArxExecuteSQL(statement, &cursor), ARX_SUCCESS);
  EXPECT_EQ(Rows(cursor), (std::vector<std::vector<std::string>>{{"1"}}));
  // 86400000 ms is one past the last millisecond of a day and is rejected, as is the day number 5.
  EXPECT_EQ(ArxSetMilliseconds(statement, "t", 86400000), ARX_INVALID_ARGUMENT);
  EXPECT_EQ(ArxSetJulian(statement, "d", 5), ARX_INVALID_ARGUMENT);
}

// The application id starts out empty, is set by one procedure call and read back by the other,
// and belongs only to the connection that set it.
TEST_F(DictionaryTest, ApplicationIdProceduresKeepTheIdPerConnection) {
  auto read_id = [&](ArxHandle connection) {
    const ArxHandle cursor = RunSql(connection, "execute procedure sp_get_application_id( )");
    const auto rows = Rows(cursor);
    return rows.size() == 1 ? rows[0][0] : std::string("<rows: ") + std::to_string(rows.size()) + ">";
  };
  EXPECT_EQ(read_id(connection_), "");
  ArxHandle statement = 0;
  ASSERT_EQ(ArxCreateSQLStatement(connection_, &statement), ARX_SUCCESS);
  ASSERT_EQ(ArxPrepareSQL(statement, "execute procedure sp_set_application_id(:FAppID)"), ARX_SUCCESS) << LastErrorText();
  ASSERT_EQ(ArxSetString(statement, "FAppID", "Clinidex Fix", 12), ARX_SUCCESS);
  // Setting the id produces no rows, so the cursor, which starts at -1, is overwritten with 0.
  ArxHandle cursor = -1;
  ASSERT_EQ(ArxExecuteSQL(statement, &cursor), ARX_SUCCESS);
  EXPECT_EQ(cursor, 0);
  EXPECT_EQ(read_id(connection_), "Clinidex Fix");
  ArxHandle other = 0;
  ASSERT_EQ(ArxConnectEx(path_.c_str(), 0, "user", "marigold", 0, &other), ARX_SUCCESS);
  EXPECT_EQ(read_id(other), "");
  ArxDisconnect(other);
  // An unknown procedure, a set call without its argument and a get call with one are each refused
  // at prepare.
  for (const char* bad : {"execute procedure sp_drop_everything()", "execute procedure sp_set_application_id()",
                          "execute procedure sp_get_application_id(:x)"}) {
    EXPECT_EQ(ArxPrepareSQL(statement, bad), ARX_SQL_ERROR) << bad;
  }
}

// The delete runs inside the transaction, so rolling it back restores all four rows.
TEST_F(DictionaryTest, TransactionsRollBack) {
  ASSERT_EQ(ArxBeginTransaction(connection_), ARX_SUCCESS);
  std::uint16_t in = 0;
  EXPECT_EQ(ArxInTransaction(connection_, &in), ARX_SUCCESS);
  EXPECT_EQ(in, 1);
  RunSql(connection_, "Delete From CXEDI_ID");
  ASSERT_EQ(ArxRollbackTransaction(connection_), ARX_SUCCESS);
  EXPECT_EQ(ArxInTransaction(connection_, &in), ARX_SUCCESS);
  EXPECT_EQ(in, 0);
  EXPECT_EQ(RecordCount(RunSql(connection_, "Select * From CXEDI_ID")), 4u);
}

}  // namespace
}  // namespace arx::test

namespace arx::test {
namespace {

// Julian days come back as a double, and the output is set even on failure. Blank or empty text
// gives 0. 2023-02-29 fails because 2023 is not a leap year. 19000101 is 36524 days before
// 2000-01-01, giving 2415021.
TEST(ArxClientDates, TextDatesBecomeJulianDays) {
  struct Case {
    const char* text;
    ArxResult result;
    double julian;
  } cases[] = {
      {"20240229", ARX_SUCCESS, 2460370},    {"2024-02-29", ARX_SUCCESS, 2460370}, {"19000101", ARX_SUCCESS, 2415021},
      {"  20240229  ", ARX_SUCCESS, 2460370}, {"        ", ARX_SUCCESS, 0},         {"", ARX_SUCCESS, 0},
      {"20230229", ARX_INVALID_ARGUMENT, 0},  {"2024022", ARX_INVALID_ARGUMENT, 0}, {"YYYYMMDD", ARX_INVALID_ARGUMENT, 0},
  };
  for (const Case& c : cases) {
    double julian = -1;
    EXPECT_EQ(ArxConvertStringToJulian(c.text, static_cast<std::uint16_t>(std::strlen(c.text)), &julian), c.result)
        << c.text;
    EXPECT_EQ(julian, c.julian) << c.text;
  }
  // Only `length` characters are read.
  double julian = 0;
  // Only the first eight characters are parsed, so the trailing text is never read.
  EXPECT_EQ(ArxConvertStringToJulian("20240229junk", 8, &julian), ARX_SUCCESS);
  EXPECT_EQ(julian, 2460370);
}

// The selected row is O'BRIEN, whose provider code is NULL. The flag starts at 9 so that each call
// can be seen to write it.
TEST_F(DictionaryTest, SystemFieldsFlagNullValuesOfTheCurrentRow) {
  ArxHandle cursor = 0;
  ASSERT_EQ(ArxExecuteSQL(Statement("SELECT Code, \"Provider Code\" FROM CXEDI_ID WHERE NPI = '1111111112'"), &cursor),
            ARX_SUCCESS);
  ASSERT_EQ(ArxGotoTop(cursor), ARX_SUCCESS);
  std::uint16_t flag = 9;
  EXPECT_EQ(ArxAccessXbvSystemField(cursor, "Code", ARX_XBV_NULL_FLAG, &flag), ARX_SUCCESS);
  EXPECT_EQ(flag, 0);
  // Field 2 by position is "Provider Code", so a 1-based index and a name both work.
  EXPECT_EQ(ArxAccessXbvSystemField(cursor, 2, ARX_XBV_NULL_FLAG, &flag), ARX_SUCCESS);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(ArxAccessXbvSystemField(cursor, 2, ARX_XBV_FULL_FLAG, &flag), ARX_SUCCESS);
  EXPECT_EQ(flag, 0);
  // Only the null flag and the full flag are accepted, and the kind 3 is rejected as a bad
  // argument.
  EXPECT_EQ(ArxAccessXbvSystemField(cursor, 2, 3, &flag), ARX_INVALID_ARGUMENT);
  EXPECT_EQ(ArxAccessXbvSystemField(cursor, "Nosuch", ARX_XBV_NULL_FLAG, &flag), ARX_FIELD_NOT_FOUND);
  ASSERT_EQ(ArxGotoEOF(cursor), ARX_SUCCESS);
  // At EOF there is no current row to report a flag for.
  EXPECT_EQ(ArxAccessXbvSystemField(cursor, 1, ARX_XBV_NULL_FLAG, &flag), ARX_NO_CURRENT_RECORD);
  ArxCloseTable(cursor);
}

}  // namespace
}  // namespace arx::test
