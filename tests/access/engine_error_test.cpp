/*
 * Checks the engine's error texts, names and exception type. EngineErrorText fills a code's
 * message template from an EngineErrorContext, and EngineErrorName maps a code to its symbolic
 * name. EKilnEngineError builds what() from the code and the filled text and keeps its own copy of
 * the context. ErrorCodeOf turns an exception object or an exception_ptr into an engine code. Each
 * test builds its contexts locally, through Context or by filling fields by hand, so no test
 * depends on another's state.
 */
#include "access/engine_error.h"

#include <gtest/gtest.h>

#include <new>

namespace kiln {
namespace {

// Gives a context with only the code set; every other field keeps EngineErrorContext's default
// until a test fills it.
EngineErrorContext Context(EngineErrorCode code) {
  EngineErrorContext c;
  c.code = code;
  return c;
}

TEST(EngineErrorText, FillsPlaceholdersByTheWordsBeforeThem) {
  struct Case {
    EngineErrorCode code;
    EngineErrorContext context;
    const char* expected;
  };
  // One context with every field filled serves all cases, so each row shows which fields its
  // template draws on: the key violation row takes index and table and ignores field, server and
  // detail.
  EngineErrorContext c;
  c.server = "10.0.0.5";
  c.user = "admin";
  c.database = "Practice";
  c.table = "Provider";
  c.field = "NPI";
  c.index = "ByCode";
  c.detail = "Missing ) in filter expression";
  c.line = 2;
  c.column = 7;
  c.file_failure_code = 11047;
  // The last two rows show the fallback: 8707 and KILN_REMOTECALLBACK both give the generic text
  // even with a full context, not an empty string.
  const Case cases[] = {
      {KILN_KEYVIOL, c, "Duplicate key found in the index 'ByCode' of the table 'Provider'"},
      {KILN_INVALIDIDXDESC, c, "Invalid field number 'NPI' specified in the index 'ByCode' for the table 'Provider'"},
      {KILN_OUTOFRANGE, c, "Invalid field number or name 'NPI' specified for the table 'Provider'"},
      {KILN_INVALIDFILTER, c,
       "Filter error for the table 'Provider' - Missing ) in filter expression at line 2, column 7"},
      {KILN_OSUNKNOWN, c, "An unknown operating system error 11047 occurred with the table or backup file 'Provider'"},
      {KILN_LOCKWRITELOCK, c, "Cannot write lock the lock file for the database 'Practice'"},
      {KILN_REMOTEUNKNOWN, c,
       "An unknown error ('Missing ) in filter expression') occurred with the connection to the database server at "
       "'10.0.0.5', please check the server log"},
      {KILN_REMOTENOTAUTH, c,
       "The user 'admin' is not authorized to perform this operation with the database 'Practice' on the database "
       "server at '10.0.0.5'"},
      {KILN_INVALIDINDEXNAME, c, "Invalid secondary index name 'ByCode' specified for the table 'Provider'"},
      {KILN_SQLPARSE, c, "SQL parsing error - Missing ) in filter expression at line 2, column 7"},
      {KILN_NOTABLOB, c, "Invalid BLOB field 'NPI' specified for the table 'Provider'"},
      {KILN_OSENOMEM, c, "There is insufficient operating system memory available for the current operation"},
      {8707, c, "An unknown error occurred"},
      {KILN_REMOTECALLBACK, c, "An unknown error occurred"},
  };
  for (const Case& test : cases) {
    // Streaming the code into the failure message names the failing row, since the cases carry no
    // label.
    EXPECT_EQ(EngineErrorText(test.code, test.context), test.expected) << test.code;
  }
}

TEST(EngineErrorText, CutsFilledTextTo254Characters) {
  EngineErrorContext c = Context(KILN_INVALIDFILTER);
  // 200 characters of table plus 200 of detail plus the template's words go well past 254. The
  // size check alone would pass for any cut, so the prefix check shows the text keeps its start
  // and is cut at the end.
  c.table = std::string(200, 'T');
  c.detail = std::string(200, 'D');
  std::string text = EngineErrorText(KILN_INVALIDFILTER, c);
  EXPECT_EQ(text.size(), 254u);
  EXPECT_EQ(text.substr(0, 30), "Filter error for the table 'TT");
}

TEST(EngineErrorName, NamesKnownCodesOnly) {
  EXPECT_EQ(EngineErrorName(KILN_KEYVIOL), "KILN_KEYVIOL");
  // Codes are plain numbers, so a raw 15878 is named just as a constant would be.
  EXPECT_EQ(EngineErrorName(15878), "KILN_CANNOTLOADLDDRV");
  EXPECT_EQ(EngineErrorName(11299), "");  // has a message but no name
  EXPECT_EQ(EngineErrorName(8707), "");
}

TEST(EKilnEngineError, MessageAndContextCopies) {
  EngineErrorContext c = Context(KILN_KEYVIOL);
  c.index = "ByCode";
  c.table = "Provider";
  EKilnEngineError error(c);
  // what() puts "Kiln Engine Error # " and the decimal code, 9729 for KILN_KEYVIOL here, before
  // the filled text.
  EXPECT_STREQ(error.what(), "Kiln Engine Error # 9729 Duplicate key found in the index 'ByCode' of the table 'Provider'");
  // Changing c after construction shows the exception holds its own copy, since ErrTable still
  // gives 'Provider'.
  c.table = "Changed";
  EXPECT_EQ(error.ErrTable(), "Provider");
  EXPECT_EQ(error.EngineCode(), 9729);
  // EKilnEngineError derives from EDatabaseError, so handlers for the general database error catch
  // it too.
  EXPECT_NE(dynamic_cast<const EDatabaseError*>(&error), nullptr);
}

TEST(ErrorCodeOf, EngineErrorsGiveTheirCodeOthers11047) {
  // Anything that is not an EKilnEngineError maps to KILN_OSUNKNOWN, including a standard
  // exception, a non-exception value such as 42, and an empty exception_ptr.
  EXPECT_EQ(ErrorCodeOf(EKilnEngineError(Context(KILN_RECLOCKFAILED))), KILN_RECLOCKFAILED);
  EXPECT_EQ(ErrorCodeOf(std::bad_alloc()), KILN_OSUNKNOWN);
  EXPECT_EQ(ErrorCodeOf(EConvertError("'x' is not a valid integer value")), KILN_OSUNKNOWN);
  EXPECT_EQ(ErrorCodeOf(std::make_exception_ptr(EKilnEngineError(Context(KILN_EOF)))), KILN_EOF);
  EXPECT_EQ(ErrorCodeOf(std::make_exception_ptr(42)), KILN_OSUNKNOWN);
  EXPECT_EQ(ErrorCodeOf(std::exception_ptr()), KILN_OSUNKNOWN);
}

}  // namespace
}  // namespace kiln
