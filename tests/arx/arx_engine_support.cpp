/*
 * Supports the engine tests with a temporary directory that lasts as long as its object, readers
 * of the calling thread's last engine error, and wrappers for dictionary, SQL and cursor calls.
 * Each wrapper checks the engine's result with a non-fatal expectation and attaches the last error
 * text. A failing call is therefore recorded, but the wrapper still returns its handle or value
 * and the test goes on.
 */
#include "arx/arx_engine_support.h"

#include <cstdlib>
#include <filesystem>

namespace arx::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "arxtest-XXXXXX").string();
  // mkdtemp replaces the six X characters in place. That is why the pattern is a writable string,
  // and why it becomes the path only after the call succeeds.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Removal errors land in this code and are dropped, so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string LastErrorText() {
  std::uint32_t code = 0;
  char text[kArxErrorTextLength + 1];
  // The length goes in as the buffer's capacity, one more than the longest error text. The string
  // then takes as many characters as the call leaves in it.
  std::uint16_t length = sizeof text;
  ArxGetLastError(&code, text, &length);
  return std::string(text, length);
}

std::uint32_t LastErrorCode() {
  std::uint32_t code = 0;
  char text[kArxErrorTextLength + 1];
  std::uint16_t length = sizeof text;
  ArxGetLastError(&code, text, &length);
  return code;
}

ArxHandle CreateDictionary(const std::string& path, const std::string& user, const std::string& password) {
  ArxHandle connection = 0;
  EXPECT_EQ(ArxDDCreate(path.c_str(), &connection), ARX_SUCCESS) << LastErrorText();
  EXPECT_EQ(ArxDDCreateUser(connection, user.c_str(), password.c_str()), ARX_SUCCESS) << LastErrorText();
  return connection;
}

ArxHandle RunSql(ArxHandle connection, const std::string& sql) {
  ArxHandle statement = 0;
  EXPECT_EQ(ArxCreateSQLStatement(connection, &statement), ARX_SUCCESS) << LastErrorText();
  ArxHandle cursor = 0;
  EXPECT_EQ(ArxExecuteSQLDirect(statement, sql.c_str(), &cursor), ARX_SUCCESS) << sql << ": " << LastErrorText();
  return cursor;
}

ArxHandle RunWith(ArxHandle statement, const std::vector<std::string>& parameters) {
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    EXPECT_EQ(ArxSetString(statement, static_cast<int>(i + 1), parameters[i].c_str(),
                           static_cast<std::uint32_t>(parameters[i].size())),
              ARX_SUCCESS)
        << LastErrorText();
  }
  ArxHandle cursor = 0;
  EXPECT_EQ(ArxExecuteSQL(statement, &cursor), ARX_SUCCESS) << LastErrorText();
  return cursor;
}

std::vector<std::vector<std::string>> Rows(ArxHandle cursor) {
  std::vector<std::vector<std::string>> rows;
  std::uint16_t fields = 0;
  EXPECT_EQ(ArxGetNumFields(cursor, &fields), ARX_SUCCESS);
  EXPECT_EQ(ArxGotoTop(cursor), ARX_SUCCESS);
  std::uint16_t at_eof = 0;
  while (ArxAtEOF(cursor, &at_eof) == ARX_SUCCESS && !at_eof) {
    std::vector<std::string> row;
    // Fields are numbered from 1 up to the count the cursor reported.
    for (std::uint16_t f = 1; f <= fields; ++f) {
      char text[70000];
      std::uint32_t length = sizeof text;
      EXPECT_EQ(ArxGetField(cursor, f, text, &length), ARX_SUCCESS) << LastErrorText();
      row.emplace_back(text, length);
    }
    rows.push_back(std::move(row));
    EXPECT_EQ(ArxSkip(cursor, 1), ARX_SUCCESS);
  }
  return rows;
}

std::uint32_t RecordCount(ArxHandle cursor) {
  std::uint32_t count = 0;
  EXPECT_EQ(ArxGetRecordCount(cursor, ARX_IGNORE_FILTERS, &count), ARX_SUCCESS) << LastErrorText();
  return count;
}

}  // namespace arx::test
