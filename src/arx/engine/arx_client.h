// The Arx client engine: the function interface through which the source database is
// read with SQL.
//
// Every function returns ARX_SUCCESS (0) or an error code and remembers the code and
// its message for ArxGetLastError (per thread). Handles are positive 32-bit integers
// handed out by the engine; 0 is never a valid handle. Fields and parameters are named
// by an ArxName: either their name (letter case ignored) or their number from 1.
//
// Storage. The engine runs over SQLite:
//   - Paths: "\\" counts as "/"; a path that does not exist as spelled is matched part by
//     part without regard to letter case (paths chosen on Windows arrive upper-cased).
//   - A data dictionary ("*.DDX", the name matched without regard to letter case) is one
//     SQLite database holding all tables of a practice plus the dictionary's users. A
//     dictionary connection logs in with a user name and password (salted PBKDF2-SHA256
//     hashes; the users table cannot be read or changed through SQL).
//   - Any other connect path is a directory of free tables: every "<name>.ntv" file in it
//     is an SQLite database holding one table <name>. Tables are attached when a statement
//     first names them (file names matched without regard to letter case), so any number
//     of them can be used although SQLite attaches only a few at a time.
//   - SQL is SQLite's dialect; [bracketed] and "quoted" names work. Parameter markers are
//     "?" or ":name"; every marker is its own parameter, numbered from 1 in order of
//     appearance (a repeated name is two parameters). Values reach SQLite only as bound
//     parameters. Statements cannot attach or detach databases. Inside a transaction
//     only free tables attached before it began can be named (SQLite attaches no file
//     within a transaction).
//   - Text is Windows-1252 on this interface and UTF-8 inside SQLite.
//
// Column types follow the declared type of a result column:
//   CHAR(n), VARCHAR(n), CHARACTER(n) string (4)     CICHAR(n) case-insensitive string (20)
//   NUMERIC(n,d), DECIMAL(n,d) numeric (2)           LOGICAL, BOOLEAN logical (1)
//   INTEGER, INT integer (11)    SHORT, SHORTINT, SMALLINT short integer (12)
//   AUTOINC autoincrement (15)   DOUBLE, FLOAT, REAL double (10)   CURDOUBLE (17)
//   MONEY money (18)             ROWVERSION (21)     DATE (3)   TIME (13)
//   TIMESTAMP, DATETIME (14)     MODTIME (22)        MEMO, TEXT, CLOB, VARCHAR memo (5)
//   BINARY (6)   BLOB, IMAGE (7)   RAW(n), VARBINARY(n) raw (16)
// A column without a recognised declared type (an expression) takes its type from its
// values: integers integer (double when one does not fit 32 bits), any real double, text
// a string as long as its longest value, blobs image; a column of nulls only is a
// one-character string. Dates, times and timestamps are stored as ISO texts
// ("YYYY-MM-DD", "HH:MM:SS[.ZZZ]", "YYYY-MM-DD HH:MM:SS[.ZZZ]") or as a Julian day number.
//
// Results. A statement that yields rows gives a cursor (table type 3, native) that holds
// every row in memory from the moment the statement ran: exact counts, moves in both
// directions and bookmarks (the 4-byte row number). A result is limited to
// kArxMaxResultBytes of record and memo bytes (ARX_RESULT_TOO_LARGE beyond). Cursors are
// read-only (open option ARX_OPEN_READ_ONLY) unless they are live (arx_live_table.h).
// Cursors have index orders, scopes and filters (arx_cursor.h, arx_order.h,
// arx_expression.h).
//
// Raw records (ArxGetRecord) are the fields at the offsets ArxGetFieldOffset gives, with
// these encodings (little-endian) and nulls:
//   logical 1 byte 'T'/'F', null ' '     numeric n bytes right-aligned text, null all 0
//   string, cichar n bytes blank-padded, null all 0
//   date 4 bytes Julian day, null 0      time 4 bytes ms of day, null -1
//   timestamp, modtime 8 bytes: Julian day then ms of day, null day 0
//   integer 4 bytes, null INT32_MIN      short 2 bytes, null -32768     autoinc null -1
//   double, curdouble 8 bytes IEEE, null low word 32 with high word INT32_MIN
//   money 8 bytes integer x 10,000, rowversion 8 bytes integer, both null INT64_MIN
//   raw n bytes, null all 0
//   memo, binary, image 8 bytes: value number (0 when null) then byte length; the value
//   itself is read with ArxGetMemoLength and ArxGetBinary / ArxGetString.
//
// Thread-safety: every function may be called from any thread; one engine-wide lock
// serialises them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace arx {

using ArxHandle = std::int32_t;
using ArxResult = std::uint32_t;

// Result codes. 5024, 5068, 5106, 5117, 7200 and 7209 are the ones callers act on; the
// rest are this engine's own.
inline constexpr ArxResult ARX_SUCCESS = 0;
inline constexpr ArxResult ARX_INSUFFICIENT_BUFFER = 5005;  // output buffer too small; length set to the need
inline constexpr ArxResult ARX_INVALID_ARGUMENT = 5012;     // null pointer, bad option or value
inline constexpr ArxResult ARX_INVALID_HANDLE = 5018;       // not a live handle of the expected kind
inline constexpr ArxResult ARX_INVALID_CONNECTION = 5024;   // not a live connection handle
inline constexpr ArxResult ARX_NO_KEY_POSITION = 5041;      // no current row along the order (relative key position)
inline constexpr ArxResult ARX_NO_CURRENT_RECORD = 5068;    // cursor before the first or after the last row
inline constexpr ArxResult ARX_FIELD_NOT_FOUND = 5072;      // no field of that name or number
inline constexpr ArxResult ARX_PARAMETER_NOT_FOUND = 5073;  // no parameter of that name or number
inline constexpr ArxResult ARX_INVALID_EXPRESSION = 5090;   // a filter expression that does not parse or type-check
inline constexpr ArxResult ARX_NOT_LIVE = 5091;             // the cursor's rows cannot be changed (not live)
inline constexpr ArxResult ARX_RECORD_DELETED = 5092;       // the row no longer exists in its table
inline constexpr ArxResult ARX_NOT_INDEX = 5093;            // the handle is not an index order
inline constexpr ArxResult ARX_INVALID_STATEMENT = 5106;    // not a live statement handle
inline constexpr ArxResult ARX_NOT_PREPARED = 5107;         // statement executed before a successful prepare
inline constexpr ArxResult ARX_NO_ROW_COUNT = 5117;         // statement has no affected-row count
inline constexpr ArxResult ARX_NOT_DICTIONARY = 5132;       // operation needs a dictionary connection
inline constexpr ArxResult ARX_PATH_NOT_FOUND = 7008;       // dictionary file or directory does not exist
inline constexpr ArxResult ARX_FILE_EXISTS = 7009;          // file to create exists already
inline constexpr ArxResult ARX_INDEX_NOT_FOUND = 7042;      // cursor has no index of that name
inline constexpr ArxResult ARX_LOGIN_FAILED = 7078;         // wrong user name or password
inline constexpr ArxResult ARX_VALUE_OUT_OF_RANGE = 7112;   // stored value does not fit its column type
inline constexpr ArxResult ARX_RESULT_TOO_LARGE = 7113;     // result exceeds kArxMaxResultBytes
inline constexpr ArxResult ARX_TOO_MANY_TABLES = 7114;      // statement names more free tables than can be attached
inline constexpr ArxResult ARX_SQL_ERROR = 7200;            // SQL failure: "NativeError = <SQLite code>;" in the text
inline constexpr ArxResult ARX_STATEMENT_STALE = 7209;      // statement no longer matches the database: create a new one
inline constexpr ArxResult ARX_IO_ERROR = 7300;             // the database file cannot be read or written

inline constexpr std::size_t kArxMaxResultBytes = std::size_t{256} << 20;
inline constexpr std::size_t kArxErrorTextLength = 600;

// Handle kinds (ArxGetHandleType).
inline constexpr std::uint16_t ARX_CONNECTION_HANDLE = 1;
inline constexpr std::uint16_t ARX_CURSOR_HANDLE = 2;
inline constexpr std::uint16_t ARX_INDEX_HANDLE = 3;
inline constexpr std::uint16_t ARX_STATEMENT_HANDLE = 4;

// Server kinds (mask) and table types.
inline constexpr std::uint16_t ARX_LOCAL_SERVER = 1;
inline constexpr std::uint16_t ARX_REMOTE_SERVER = 2;
inline constexpr std::uint16_t ARX_INTERNET_SERVER = 4;
inline constexpr std::uint16_t ARX_NTV_TABLE = 3;

// Column permissions (ArxGetColumnPermissions).
inline constexpr std::uint16_t ARX_PERMISSION_READ = 1;
inline constexpr std::uint16_t ARX_PERMISSION_UPDATE = 2;
inline constexpr std::uint16_t ARX_PERMISSION_INSERT = 4;

// User properties (ArxDDGetUserProperty).
inline constexpr std::uint16_t ARX_USER_GROUP_MEMBERSHIP = 1102;

// Cursor open options (ArxGetTableOpenOptions).
inline constexpr std::uint32_t ARX_OPEN_READ_ONLY = 2;

// Record count options (ArxGetRecordCount); ARX_FRESH_COUNT may be added.
inline constexpr std::uint16_t ARX_RESPECT_FILTERS = 1;
inline constexpr std::uint16_t ARX_IGNORE_FILTERS = 2;
inline constexpr std::uint16_t ARX_RESPECT_SCOPES = 3;
inline constexpr std::uint16_t ARX_FRESH_COUNT = 4;

// Filter options (ArxSetOptFilter): one kind, plus ARX_FILTER_RESOLVE_IMMEDIATE.
inline constexpr std::uint16_t ARX_FILTER_DYNAMIC = 0;
inline constexpr std::uint16_t ARX_FILTER_RESOLVE_IMMEDIATE = 1;
inline constexpr std::uint16_t ARX_FILTER_KEYSET = 4;
inline constexpr std::uint16_t ARX_FILTER_FIXED = 8;

// Scopes (ArxSetScope): which end, and how the key is given.
inline constexpr std::uint16_t ARX_TOP = 1;
inline constexpr std::uint16_t ARX_BOTTOM = 2;
inline constexpr std::uint16_t ARX_STRING_KEY = 1;  // "v1;v2;...", the last text compared as a prefix
inline constexpr std::uint16_t ARX_EXACT_KEY = 2;   // values separated by zero bytes, compared whole

// Index options (ArxCreateIndex) and flags (ArxGetIndexFlags).
inline constexpr std::uint32_t ARX_INDEX_DESCENDING = 1;
inline constexpr std::uint32_t ARX_INDEX_CASE_INSENSITIVE = 2;
inline constexpr std::uint32_t ARX_INDEX_FLAG_CUSTOM = 1;  // keys not kept for every row (never set here)
inline constexpr std::uint32_t ARX_INDEX_FLAG_DESCENDING = 2;
inline constexpr std::uint32_t ARX_INDEX_FLAG_CASE_INSENSITIVE = 4;
inline constexpr std::uint32_t ARX_INDEX_FLAG_TEMPORARY = 8;

// Dictionary table properties (ArxDDGetTableProperty).
inline constexpr std::uint16_t ARX_DD_TABLE_DEFAULT_INDEX = 213;

// System fields of a row (ArxAccessXbvSystemField).
inline constexpr std::uint16_t ARX_XBV_NULL_FLAG = 1;
inline constexpr std::uint16_t ARX_XBV_FULL_FLAG = 4;

// Field types.
inline constexpr std::uint16_t ARX_LOGICAL = 1;
inline constexpr std::uint16_t ARX_NUMERIC = 2;
inline constexpr std::uint16_t ARX_DATE = 3;
inline constexpr std::uint16_t ARX_STRING = 4;
inline constexpr std::uint16_t ARX_MEMO = 5;
inline constexpr std::uint16_t ARX_BINARY = 6;
inline constexpr std::uint16_t ARX_IMAGE = 7;
inline constexpr std::uint16_t ARX_VARCHAR = 8;
inline constexpr std::uint16_t ARX_DOUBLE = 10;
inline constexpr std::uint16_t ARX_INTEGER = 11;
inline constexpr std::uint16_t ARX_SHORTINT = 12;
inline constexpr std::uint16_t ARX_TIME = 13;
inline constexpr std::uint16_t ARX_TIMESTAMP = 14;
inline constexpr std::uint16_t ARX_AUTOINC = 15;
inline constexpr std::uint16_t ARX_RAW = 16;
inline constexpr std::uint16_t ARX_CURDOUBLE = 17;
inline constexpr std::uint16_t ARX_MONEY = 18;
inline constexpr std::uint16_t ARX_CISTRING = 20;
inline constexpr std::uint16_t ARX_ROWVERSION = 21;
inline constexpr std::uint16_t ARX_MODTIME = 22;

// A field or parameter: its name, or its number from 1.
class ArxName {
 public:
  ArxName(const char* name) : name_(name ? name : "") {}
  ArxName(const std::string& name) : name_(name) {}
  ArxName(std::string_view name) : name_(name) {}
  ArxName(int number) : number_(number > 0 ? static_cast<std::uint32_t>(number) : 0), by_number_(true) {}
  ArxName(std::uint32_t number) : number_(number), by_number_(true) {}
  ArxName(std::uint16_t number) : number_(number), by_number_(true) {}

  bool ByNumber() const { return by_number_; }
  std::uint32_t Number() const { return number_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::uint32_t number_ = 0;
  bool by_number_ = false;
};

// Connections. ArxConnectEx: mask of ARX_*_SERVER kinds (only local is served here, and
// a mask without it fails with ARX_INVALID_ARGUMENT; 0 means any); options are accepted
// and ignored. User and password are checked for a dictionary and ignored for a
// directory. ArxConnect is ArxConnectEx with any server, no user and no options.
ArxResult ArxConnectEx(const char* path, std::uint16_t server_mask, const char* user, const char* password,
                       std::uint32_t options, ArxHandle* connection);
ArxResult ArxConnect(const char* path, ArxHandle* connection);
// Closes the connection and every statement and cursor made on it.
ArxResult ArxDisconnect(ArxHandle connection);
// The server's name: the directory of the dictionary, or the connected directory.
ArxResult ArxGetServerName(ArxHandle connection, char* buffer, std::uint16_t* length);
ArxResult ArxGetConnectionType(ArxHandle connection, std::uint16_t* type);
ArxResult ArxIsConnectionAlive(ArxHandle connection, std::uint16_t* alive);
ArxResult ArxGetHandleType(ArxHandle handle, std::uint16_t* type);
ArxResult ArxGetVersion(std::uint32_t* major, std::uint32_t* minor, char* letter, char* description,
                        std::uint16_t* description_length);

// Transactions of a connection.
ArxResult ArxBeginTransaction(ArxHandle connection);
ArxResult ArxCommitTransaction(ArxHandle connection);
ArxResult ArxRollbackTransaction(ArxHandle connection);
ArxResult ArxInTransaction(ArxHandle connection, std::uint16_t* in_transaction);

// Dictionaries. ArxDDCreate makes a new, empty dictionary file (failing when it exists)
// and returns a connection to it; ArxDDCreateUser adds a user (or sets the password of
// an existing one) on a dictionary connection.
ArxResult ArxDDCreate(const char* path, ArxHandle* connection);
ArxResult ArxDDCreateUser(ArxHandle connection, const char* user, const char* password);
// A property of a dictionary user. ARX_USER_GROUP_MEMBERSHIP: the user's groups separated
// by ";" (this engine has no groups: always empty). ARX_NOT_DICTIONARY on a directory.
ArxResult ArxDDGetUserProperty(ArxHandle connection, const char* user, std::uint16_t property, char* buffer,
                               std::uint16_t* length);
// A property of a dictionary's table (ARX_DD_TABLE_DEFAULT_INDEX: the name of the
// table's default index); empty when never set. ARX_NOT_DICTIONARY on a directory.
ArxResult ArxDDGetTableProperty(ArxHandle connection, const char* table, std::uint16_t property, char* buffer,
                                std::uint16_t* length);
ArxResult ArxDDSetTableProperty(ArxHandle connection, const char* table, std::uint16_t property, const char* value);
// Releases tables kept open between statements (none are kept here).
ArxResult ArxCloseCachedTables(ArxHandle connection);
// Creates "<directory>/<name>.ntv" holding table <name> with the given column
// definitions (SQL column-definition text from the program, never from outside input).
ArxResult ArxCreateFreeTable(ArxHandle connection, const char* name, const char* column_definitions);

// Statements. Of the options only read-only matters: 2 asks for a live cursor
// (arx_live_table.h); the others are remembered. The timeout is enforced while a
// statement runs.
ArxResult ArxCreateSQLStatement(ArxHandle connection, ArxHandle* statement);
ArxResult ArxSetSQLTimeout(ArxHandle handle, std::uint32_t seconds);
ArxResult ArxStmtSetTableLockType(ArxHandle statement, std::uint16_t lock_type);
ArxResult ArxStmtSetTableCollation(ArxHandle statement, const char* collation);
ArxResult ArxStmtSetTableRights(ArxHandle statement, std::uint16_t check_rights);
ArxResult ArxStmtSetTableReadOnly(ArxHandle statement, std::uint16_t read_only);
ArxResult ArxStmtSetTableType(ArxHandle statement, std::uint16_t table_type);
ArxResult ArxStmtConstrainUpdates(ArxHandle statement, std::uint16_t constrain);
ArxResult ArxStmtReadAllColumns(ArxHandle statement, std::uint16_t read_all);
// The parameter names of an SQL text, in marker order, separated by ";" ("?" markers
// give an empty name). Fails with ARX_SQL_ERROR on an unterminated literal or a ":"
// without a name.
ArxResult ArxGetSQLStmtParams(const char* sql, char* buffer, std::uint32_t* length);
ArxResult ArxPrepareSQL(ArxHandle statement, const char* sql);
ArxResult ArxExecuteSQL(ArxHandle statement, ArxHandle* cursor);
ArxResult ArxExecuteSQLDirect(ArxHandle statement, const char* sql, ArxHandle* cursor);
// live: 1 for a live cursor, 0 for a static one.
ArxResult ArxSqlPeekStatement(ArxHandle cursor, std::uint16_t* live);
ArxResult ArxCloseSQLStatement(ArxHandle statement);

// Parameter values; a value stays bound until it is set again or the text re-prepared.
ArxResult ArxSetString(ArxHandle statement, const ArxName& parameter, const char* value, std::uint32_t length);
ArxResult ArxSetEmpty(ArxHandle statement, const ArxName& parameter);
ArxResult ArxSetLogical(ArxHandle statement, const ArxName& parameter, std::uint16_t value);
ArxResult ArxSetDouble(ArxHandle statement, const ArxName& parameter, double value);
ArxResult ArxSetLong(ArxHandle statement, const ArxName& parameter, std::int32_t value);
ArxResult ArxSetJulian(ArxHandle statement, const ArxName& parameter, std::int32_t julian_day);
ArxResult ArxSetMilliseconds(ArxHandle statement, const ArxName& parameter, std::int32_t milliseconds);
// Eight bytes: Julian day then milliseconds of the day, both 32-bit.
ArxResult ArxSetTimeStampRaw(ArxHandle statement, const ArxName& parameter, const void* value,
                             std::uint32_t length);
ArxResult ArxSetBinary(ArxHandle statement, const ArxName& parameter, std::uint16_t binary_type,
                       const void* value, std::uint32_t length);

// Counts. On a cursor or index order: its rows, exact; ARX_RESPECT_FILTERS counts the
// rows visible along the order (filter and scope), ARX_IGNORE_FILTERS every row that was
// not deleted, ARX_RESPECT_SCOPES the rows within the order's scope; ARX_FRESH_COUNT
// changes nothing (counts are never cached). On a statement: the rows the last execution
// changed, ARX_NO_ROW_COUNT when it changed none by definition (a query, or nothing
// executed yet).
ArxResult ArxGetRecordCount(ArxHandle handle, std::uint16_t option, std::uint32_t* count);

// Cursor layout.
ArxResult ArxGetNumFields(ArxHandle cursor, std::uint16_t* count);
ArxResult ArxGetFieldType(ArxHandle cursor, const ArxName& field, std::uint16_t* type);
ArxResult ArxGetFieldLength(ArxHandle cursor, const ArxName& field, std::uint32_t* length);
ArxResult ArxGetFieldDecimals(ArxHandle cursor, const ArxName& field, std::uint16_t* decimals);
ArxResult ArxGetFieldName(ArxHandle cursor, std::uint16_t number, char* buffer, std::uint16_t* length);
ArxResult ArxIsNullable(ArxHandle cursor, const ArxName& field, std::uint16_t* nullable);
ArxResult ArxGetFieldOffset(ArxHandle cursor, const ArxName& field, std::uint32_t* offset);
// Column permissions: read, update and insert for the fields of a live cursor that the
// engine does not keep itself; read only otherwise.
ArxResult ArxGetColumnPermissions(ArxHandle cursor, const ArxName& field, std::uint16_t* permissions);
ArxResult ArxGetTableType(ArxHandle cursor, std::uint16_t* type);
ArxResult ArxGetRecordLength(ArxHandle cursor, std::uint32_t* length);
ArxResult ArxGetTableOpenOptions(ArxHandle cursor, std::uint32_t* options);
ArxResult ArxGetBookmarkLength(ArxHandle cursor, std::uint32_t* length);
ArxResult ArxCacheRecords(ArxHandle cursor, std::uint16_t records);

// Index orders. A live cursor has the indexes of its table (arx_live_table.h); any
// cursor may get temporary ones (ArxCreateIndex). The cursor's own row order has the
// cursor's handle (an empty name); another unknown name gives ARX_INDEX_NOT_FOUND. An
// order's handle may be used wherever a cursor handle is taken: moves follow the order.
ArxResult ArxGetIndexHandle(ArxHandle cursor, const char* index_name, ArxHandle* order);
ArxResult ArxGetNumIndexes(ArxHandle cursor, std::uint16_t* count);
// Orders are numbered from 1.
ArxResult ArxGetIndexHandleByOrder(ArxHandle cursor, std::uint16_t number, ArxHandle* order);
ArxResult ArxGetIndexName(ArxHandle order, char* buffer, std::uint16_t* length);
// The key fields' names separated by ";".
ArxResult ArxGetIndexExpr(ArxHandle order, char* buffer, std::uint16_t* length);
// The condition limiting the rows an index holds: always empty here.
ArxResult ArxGetIndexCondition(ArxHandle order, char* buffer, std::uint16_t* length);
ArxResult ArxGetIndexFlags(ArxHandle order, std::uint32_t* flags);
// A temporary order over key fields given as ";"-separated field names; options
// ARX_INDEX_DESCENDING and ARX_INDEX_CASE_INSENSITIVE apply to every key field. A
// name that is taken, or an empty key, gives ARX_INVALID_ARGUMENT.
ArxResult ArxCreateIndex(ArxHandle cursor, const char* name, const char* key_fields, std::uint32_t options,
                         ArxHandle* order);
// The current row's position from 1 along the order (the cursor's handle: its row
// order) among the rows the option counts (as ArxGetRecordCount); 0 when the current
// row is not among them.
ArxResult ArxGetKeyNum(ArxHandle handle, std::uint16_t option, std::uint32_t* number);
// (position - 1) / (count - 1) among the visible rows, 0 for a single row;
// ARX_NO_KEY_POSITION when the current row is not visible.
ArxResult ArxGetRelKeyPos(ArxHandle handle, double* position);

// Scopes of an index order (ARX_NOT_INDEX for a cursor handle). Top and bottom are set
// and cleared separately; the order shows only the rows whose keys lie between them
// (arx_order.h). Key types ARX_STRING_KEY and ARX_EXACT_KEY; ARX_INVALID_ARGUMENT when
// a value does not suit its key field.
ArxResult ArxSetScope(ArxHandle order, std::uint16_t which, const char* key, std::uint32_t length,
                      std::uint16_t key_type);
ArxResult ArxClearScope(ArxHandle order, std::uint16_t which);

// Filters on a cursor's rows, in the expression language of arx_expression.h; a cursor
// has one filter, which each of these replaces. ArxSetFilter sets a plain filter,
// ArxSetOptFilter a dynamic, key-set or fixed one (arx_cursor.h). A text that does not
// compile gives ARX_INVALID_EXPRESSION and leaves the filter as it was.
ArxResult ArxSetFilter(ArxHandle cursor, const char* expression);
ArxResult ArxSetOptFilter(ArxHandle cursor, const char* expression, std::uint16_t options);
ArxResult ArxClearFilter(ArxHandle cursor);
ArxResult ArxClearOptFilter(ArxHandle cursor);
// Exact matching of "=" on texts (on by default); it applies to the filter at once.
ArxResult ArxSetExactEx(ArxHandle cursor, std::uint16_t exact);
ArxResult ArxGetExact(ArxHandle cursor, std::uint16_t* exact);
// An expression with field names in long form ([Long Name]) or short form (@n): see
// TArxExpression::LongToShort. *length as for ArxGetField.
ArxResult ArxExpressionLongToShort(ArxHandle cursor, const char* expression, char* buffer, std::uint32_t* length);
ArxResult ArxExpressionShortToLong(ArxHandle cursor, const char* expression, char* buffer, std::uint32_t* length);

// Positioning. A cursor is before the first row (BOF), on a row, or after the last row
// (EOF); an empty cursor is at both ends. Skip moves by any number of rows and stops
// at either end.
ArxResult ArxGotoBOF(ArxHandle cursor);
ArxResult ArxGotoTop(ArxHandle cursor);
ArxResult ArxGotoBottom(ArxHandle cursor);
ArxResult ArxGotoEOF(ArxHandle cursor);
ArxResult ArxSkip(ArxHandle cursor, std::int32_t rows);
ArxResult ArxAtEOF(ArxHandle cursor, std::uint16_t* at_eof);
ArxResult ArxAtBOF(ArxHandle cursor, std::uint16_t* at_bof);
// ARX_NO_CURRENT_RECORD when the cursor is at either end.
ArxResult ArxIsRecordVisible(ArxHandle cursor, std::uint16_t* visible);

// Reading the current row (ARX_NO_CURRENT_RECORD at either end).
ArxResult ArxGetRecord(ArxHandle cursor, void* buffer, std::uint32_t* length);
ArxResult ArxGetBookmarkEx(ArxHandle cursor, void* bookmark, std::uint32_t* length);
ArxResult ArxGotoBookmarkEx(ArxHandle cursor, const void* bookmark);
// The row's number from 1 (its place in the cursor's own row order, whatever order
// the handle follows); 0 at either end. The option is accepted and ignored.
ArxResult ArxGetRecordNum(ArxHandle cursor, std::uint16_t option, std::uint32_t* number);
// Goes to a row by its number (ARX_NO_CURRENT_RECORD when there is none).
ArxResult ArxGotoRecord(ArxHandle cursor, std::uint32_t number);
ArxResult ArxIsEmpty(ArxHandle cursor, const ArxName& field, std::uint16_t* empty);
ArxResult ArxIsNull(ArxHandle cursor, const ArxName& field, std::uint16_t* is_null);
// A field's value as text, zero-terminated (strings without trailing blanks; numbers,
// dates and times in their ISO text form; empty for null). *length is the text length.
ArxResult ArxGetField(ArxHandle cursor, const ArxName& field, char* buffer, std::uint32_t* length);
ArxResult ArxGetString(ArxHandle cursor, const ArxName& field, char* buffer, std::uint32_t* length);
ArxResult ArxGetMemoLength(ArxHandle cursor, const ArxName& field, std::uint32_t* length);
// Bytes [offset, offset + *length) of a memo, binary or image value; *length is set to
// the number copied.
ArxResult ArxGetBinary(ArxHandle cursor, const ArxName& field, std::uint32_t offset, void* buffer,
                       std::uint32_t* length);

// A system field of the current row: ARX_XBV_NULL_FLAG is 1 when the field is null,
// ARX_XBV_FULL_FLAG 1 when a variable-length value fills its field (never here).
ArxResult ArxAccessXbvSystemField(ArxHandle cursor, const ArxName& field, std::uint16_t kind, std::uint16_t* value);

// Live cursors (ArxSqlPeekStatement 1; arx_live_table.h). ArxSetString, ArxSetEmpty and
// the other setters above take a cursor handle too and then set a field of the pending
// change: the first one starts an edit of the current row; ArxAppendRecord starts a
// new row. ArxWriteRecord writes the pending change and leaves the cursor on the row
// as stored. ARX_NOT_LIVE on a static cursor; ARX_VALUE_OUT_OF_RANGE when a value does
// not fit its field (nothing is written); ARX_RECORD_DELETED when the row is gone.
ArxResult ArxAppendRecord(ArxHandle cursor);
ArxResult ArxWriteRecord(ArxHandle cursor);
ArxResult ArxCancelUpdate(ArxHandle cursor);
ArxResult ArxDeleteRecord(ArxHandle cursor);
// Reads the current row again from its table.
ArxResult ArxRefreshRecord(ArxHandle cursor);
// The table of a live cursor (ARX_NOT_LIVE for a static one).
ArxResult ArxGetTableName(ArxHandle cursor, char* buffer, std::uint16_t* length);

ArxResult ArxCloseTable(ArxHandle cursor);

// A text date, "YYYYMMDD" or "YYYY-MM-DD", as a Julian day (ARX_INVALID_ARGUMENT when
// it is not a date; a blank text gives 0).
ArxResult ArxConvertStringToJulian(const char* text, std::uint16_t length, double* julian_day);

// The code and text of the calling thread's last failure (0 and "" after none). The
// text is "Error <code>:  <message>", cut to the buffer (at most 600 characters).
ArxResult ArxGetLastError(std::uint32_t* code, char* buffer, std::uint16_t* length);

}  // namespace arx
