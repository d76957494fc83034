/*
 * Turns an engine error code and its context into the message text that EKilnEngineError carries.
 * FindEntry binary-searches the code-sorted catalogue for the entry's name and template. Fill then
 * walks the template, and for each %s or %u placeholder PlaceholderValue reads the template
 * wording before it to pick which context member to insert. EngineErrorText cuts the result to 254
 * characters. The exception constructor first cuts every context string to 255 characters through
 * Bounded, then adds the prefix "Kiln Engine Error # <code> ". ErrorCodeOf recovers the code from
 * a caught exception and falls back to KILN_OSUNKNOWN.
 */
#include "access/engine_error.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

namespace kiln {
namespace {

// One catalogue row holds the code that is searched for, its constant name, and the message
// template whose %s and %u placeholders Fill replaces with context values chosen from the wording
// before each one.
struct CatalogueEntry {
  EngineErrorCode code;
  const char* name;     // "" when the code has no name
  const char* message;  // nullptr when the code has no message of its own
};

// Sorted by code.
constexpr CatalogueEntry kCatalogue[] = {
    {8705, "KILN_BOF", "Beginning of table '%s' unexpectedly encountered"},
    {8706, "KILN_EOF", "End of table '%s' unexpectedly encountered"},
    {8708, "KILN_KEYORRECDELETED", "Record has been changed or deleted by another user, session, or table cursor in the table '%s'"},
    {8709, "KILN_NOCURRREC", "No current record in the table '%s'"},
    {8710, "KILN_RECNOTFOUND", "Record not found in the table '%s'"},
    {8711, "KILN_ENDOFBLOB", "End of BLOB field in the table '%s' reached prematurely"},
    {8961, "KILN_HEADERCORRUPT", "Header information corrupt in the table '%s'"},
    {8962, "KILN_FILECORRUPT", "Data record buffers corrupt in the table '%s'"},
    {8963, "KILN_MEMOCORRUPT", "BLOB block buffers corrupt in the table '%s'"},
    {8965, "KILN_INDEXCORRUPT", "Index page buffers corrupt in the table '%s'"},
    {9217, "KILN_READERR", "Error reading from the table or backup file '%s'"},
    {9218, "KILN_WRITEERR", "Error writing to the table or backup file '%s'"},
    {9477, "KILN_RECTOOBIG", "Maximum record size exceeded in the table '%s'"},
    {9479, "KILN_TABLEFULL", "The table '%s' is full and cannot contain any more data"},
    {9480, "KILN_DATABASEFULL", "The database '%s' is full and cannot contain any more tables"},
    {9482, "KILN_INTERNALLIMIT", "Too many filters defined for the table '%s'"},
    {9487, "KILN_INDEXLIMIT", "Maximum or minimum limits on the index page size, the number of indexes, or the number of fields in an index exceeded in the table '%s'"},
    {9492, "KILN_FLDLIMIT", "Maximum or minimum limits on number of fields exceeded in the table '%s'"},
    {9494, "KILN_OPENBLOBLIMIT", "Too many BLOBs opened in the table '%s'"},
    {9498, "KILN_BLOBLIMIT", "Too many BLOB fields or invalid BLOB block size specified for the table '%s'"},
    {9729, "KILN_KEYVIOL", "Duplicate key found in the index '%s' of the table '%s'"},
    {9730, "KILN_MINVALERR", "The value for the field '%s' in the table '%s' is below the minimum allowable value"},
    {9731, "KILN_MAXVALERR", "The value for the field '%s' in the table '%s' is above the maximum allowable value"},
    {9732, "KILN_REQDERR", "A value must be provided for the field '%s' in the table '%s'"},
    {9985, "KILN_OUTOFRANGE", "Invalid field number or name '%s' specified for the table '%s'"},
    {9993, "KILN_PRIMARYKEYREDEFINE", "A primary index is already defined for the table '%s' and cannot be added again"},
    {9998, "KILN_INVALIDBLOBOFFSET", "Invalid BLOB offset into the table '%s' specified"},
    {10000, "KILN_INVALIDFLDTYPE", "Invalid field definition specified for the field '%s' in the table '%s'"},
    {10006, "KILN_INVALIDVCHKSTRUCT", "Invalid default expression or min/max constraint specified for the field '%s' in the table '%s'"},
    {10010, "KILN_INDEXNAMEREQUIRED", "The secondary index name is missing or not specified for the table '%s'"},
    {10015, "KILN_INVALIDPASSWORD", "Password provided for the table '%s' is invalid"},
    {10022, "KILN_INVALIDINDEXNAME", "Invalid secondary index name '%s' specified for the table '%s'"},
    {10023, "KILN_INVALIDIDXDESC", "Invalid field number '%s' specified in the index '%s' for the table '%s'"},
    {10026, "KILN_INVALIDKEY", "Invalid key size specified in the index '%s' for the table '%s'"},
    {10027, "KILN_INDEXEXISTS", "The secondary index '%s' already exists for the table '%s'"},
    {10029, "KILN_INVALIDBLOBLEN", "Invalid BLOB length in the table '%s'"},
    {10030, "KILN_INVALIDBLOBHANDLE", "Invalid BLOB handle for the table '%s' specified"},
    {10031, "KILN_TABLEOPEN", "The table '%s' is already in use"},
    {10038, "KILN_INVALIDFIELDNAME", "Invalid or duplicate field name '%s' specified for the table '%s'"},
    {10050, "KILN_NOSUCHFILTER", "Invalid filter handle specified for the table '%s'"},
    {10051, "KILN_INVALIDFILTER", "Filter error for the table '%s' - %s at line %u, column %u"},
    {10221, "KILN_LOCKREADLOCK", "Cannot read lock the lock file for the database '%s'"},
    {10222, "KILN_LOCKREADUNLOCK", "Cannot read unlock the lock file for the database '%s'"},
    {10223, "KILN_LOCKWRITELOCK", "Cannot write lock the lock file for the database '%s'"},
    {10224, "KILN_LOCKWRITEUNLOCK", "Cannot write unlock the lock file for the database '%s'"},
    {10225, "KILN_READLOCK", "Cannot read lock the table '%s'"},
    {10226, "KILN_READUNLOCK", "Cannot read unlock the table '%s'"},
    {10227, "KILN_WRITELOCK", "Cannot write lock the table '%s'"},
    {10228, "KILN_WRITEUNLOCK", "Cannot write unlock the table '%s'"},
    {10229, "KILN_TRANSLOCK", "Transaction cannot lock the database '%s'"},
    {10230, "KILN_TRANSUNLOCK", "Transaction cannot unlock the database '%s'"},
    {10241, "KILN_LOCKED", "Cannot lock the table '%s'"},
    {10242, "KILN_UNLOCKFAILED", "Cannot unlock the table or record in the table '%s'"},
    {10253, "KILN_NEEDEXCLACCESS", "The table '%s' must be opened exclusively"},
    {10258, "KILN_RECLOCKFAILED", "Cannot lock record in the table '%s'"},
    {10498, "KILN_NOTSUFFTABLERIGHTS", "Insufficient rights to the table '%s', a password is required"},
    {10753, "KILN_NOTABLOB", "Invalid BLOB field '%s' specified for the table '%s'"},
    {11010, "KILN_OSENOENT", "Table or backup file '%s' does not exist"},
    {11012, "KILN_OSEMFILE", "Too many operating system files open while attempting to open the table '%s'"},
    {11013, "KILN_OSEACCES", "Access denied to table or backup file '%s'"},
    {11014, "KILN_OSEBADF", "Invalid operating system file handle for the table '%s'"},
    {11016, "KILN_OSENOMEM", "There is insufficient operating system memory available for the current operation"},
    {11023, "KILN_OSENODEV", "Access denied to logical operating system device for the table '%s'"},
    {11025, "KILN_OSENOTSAM", "The table or backup file '%s' has been moved"},
    {11047, "KILN_OSUNKNOWN", "An unknown operating system error %u occurred with the table or backup file '%s'"},
    {11276, "KILN_REMOTECOMMLOST", "The connection to the database server at '%s' has been lost"},
    {11277, "KILN_REMOTEENCRYPTREQ", "The database server at '%s' requires an encrypted connection"},
    {11279, "KILN_REMOTEUNKNOWN", "An unknown error ('%s') occurred with the connection to the database server at '%s', please check the server log"},
    {11280, "KILN_REMOTECONNECT", "A connection to the database server at '%s' cannot be established"},
    {11281, "KILN_REMOTENOLOGIN", "A connection to the database server at '%s' cannot be established, the server is not accepting new logins"},
    {11282, "KILN_REMOTEMAXCONNECT", "A connection to the database server at '%s' cannot be established, the maximum number of server or user connections has been reached"},
    {11283, "KILN_REMOTEADDRESSBLOCK", "A connection to the database server at '%s' cannot be established, the client address is blocked"},
    {11284, "KILN_REMOTECALLBACK", nullptr},
    {11285, "KILN_REMOTECALLBACKERR", "A server callback error occurred for the database server at '%s'"},
    {11286, "KILN_REMOTEVERSION", "A call to the database server at '%s' failed, the client engine version does not match the server"},
    {11287, "KILN_REMOTEINVLOGIN", "A connection to the database server at '%s' cannot be established, the login information provided is invalid"},
    {11288, "KILN_REMOTENOTAUTH", "The user '%s' is not authorized to perform this operation with the database '%s' on the database server at '%s'"},
    {11289, "KILN_REMOTENOTADMIN", "The user '%s' is not authorized to perform administration functions on the database server at '%s'"},
    {11290, "KILN_REMOTEINVUSER", "The user name is either invalid or blank"},
    {11291, "KILN_REMOTENOUSER", "The user '%s' does not exist on the database server at '%s'"},
    {11292, "KILN_REMOTEDUPUSER", "The user '%s' already exists on the database server at '%s'"},
    {11293, "KILN_REMOTEINVDB", "The database name or directory is either invalid or blank"},
    {11294, "KILN_REMOTENODB", "The database '%s' does not exist on the database server at '%s'"},
    {11295, "KILN_REMOTEDUPDB", "The database '%s' already exists on the database server at '%s'"},
    {11296, "KILN_REMOTEINVDBUSER", "The database user name is either invalid or blank"},
    {11297, "KILN_REMOTENODBUSER", "The database user '%s' does not exist for the database '%s' on the database server at '%s'"},
    {11298, "KILN_REMOTEDUPDBUSER", "The database user '%s' already exists for the database '%s' on the database server at '%s'"},
    {11299, "", "The procedure name is either invalid or blank"},
    {11300, "", "The procedure '%s' does not exist on the database server at '%s'"},
    {11301, "", "The procedure '%s' already exists on the database server at '%s'"},
    {11302, "", "The procedure user name is either invalid or blank"},
    {11303, "", "The procedure user '%s' does not exist for the database '%s' on the database server at '%s'"},
    {11304, "", "The procedure user '%s' already exists for the database '%s' on the database server at '%s'"},
    {11305, "", "The event name is either invalid or blank"},
    {11306, "", "The event '%s' does not exist on the database server at '%s'"},
    {11307, "", "The event '%s' already exists on the database server at '%s'"},
    {11308, "KILN_REMOTEINVREQUEST", "An invalid or unknown request was made to the database server at '%s'"},
    {11309, "KILN_IMPORTERROR", "An error occurred during the import into the table '%s' - %s"},
    {11310, "KILN_EXPORTERROR", "An error occurred during the export from the table '%s' - %s"},
    {11312, "KILN_LOADSTREAMERROR", "An error occurred during the loading of a stream into the table '%s' - %s"},
    {11313, "KILN_SAVESTREAMERROR", "An error occurred during the saving of the table '%s' to a stream - %s"},
    {11314, "KILN_TRIGGERERROR", "An error occurred during a trigger on the table '%s' - %s"},
    {11949, "KILN_SQLPARSE", "SQL parsing error - %s at line %u, column %u"},
    {11950, "KILN_SQLEXEC", "SQL execution error - %s"},
    {12035, "KILN_OLDVERSION", "The table '%s' is not the correct version"},
    {12036, "KILN_BADSIGNATURE", "The table or backup file '%s' is not valid"},
    {12292, "KILN_SEARCHCOLREQD", "Invalid field '%s' specified for the index '%s' in the table '%s'"},
    {13060, "KILN_TABLEEXISTS", "The table '%s' already exists"},
    {15001, "KILN_COMPRESS", "Error compressing data"},
    {15002, "KILN_UNCOMPRESS", "Error uncompressing data"},
    {15878, "KILN_CANNOTLOADLDDRV", "The locale support for the table '%s' is not available or installed"},
};

// Uses std::lower_bound over kCatalogue, so the table must stay sorted by ascending code; a row
// inserted out of order makes lookups near it miss. Returns nullptr when no row has exactly this
// code, for example 8707, which falls between the rows for 8706 and 8708.
const CatalogueEntry* FindEntry(EngineErrorCode code) {
  const auto* end = std::end(kCatalogue);
  const auto* it = std::lower_bound(std::begin(kCatalogue), end, code,
                                    [](const CatalogueEntry& e, EngineErrorCode c) { return e.code < c; });
  return (it != end && it->code == code) ? it : nullptr;
}

// This text is used both for codes that have no catalogue row and for a row whose message is
// nullptr, such as KILN_REMOTECALLBACK; it is never filled.
constexpr std::string_view kUnknownError = "An unknown error occurred";
// Applied after the placeholders are filled, so a long table name can push the end of the template
// out of the text.
constexpr std::size_t kMaxMessageLength = 254;

// True when text ends with word, compared without regard to letter case, and the word either is
// the whole text or follows a space. So "in the index" matches "index" but "reindex" does not, and
// "table or backup file" never matches "table".
bool EndsWithWord(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  auto tail = text.substr(text.size() - word.size());
  if (!std::equal(tail.begin(), tail.end(), word.begin(), word.end(),
                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                              std::tolower(static_cast<unsigned char>(b)); }))
    return false;
  return text.size() == word.size() || text[text.size() - word.size() - 1] == ' ';
}

// A placeholder takes the context value named by the words just before it.
std::string PlaceholderValue(std::string_view before, const EngineErrorContext& c) {
  auto number = [](std::uint32_t n) { return std::to_string(n); };
  // These are checked before any trimming. A placeholder after " - " or inside "unknown error ('"
  // takes the free detail text. Example: in KILN_IMPORTERROR the first %s follows "table '" and
  // gets table, and the second follows " - " and gets detail.
  if (before.ends_with(" - ") || before.ends_with("unknown error ('")) return c.detail;
  // Strips trailing quotes, spaces and an opening parenthesis so the last word of the wording sits
  // at the end: "in the index '" becomes "in the index".
  while (!before.empty() && (before.back() == '\'' || before.back() == ' ' || before.back() == '('))
    before.remove_suffix(1);
  // The order of the tests decides ambiguous wordings. "Invalid secondary index name '%s'" ends in
  // both "index name" and "name"; the index test runs first, so it takes index rather than field.
  // "The database user '%s'" takes user, because user is tested before database.
  if (EndsWithWord(before, "line")) return number(c.line);
  if (EndsWithWord(before, "column")) return number(c.column);
  // Only KILN_OSUNKNOWN's "unknown operating system error %u" reaches this test, which prints
  // file_failure_code as a decimal number.
  if (EndsWithWord(before, "operating system error")) return number(c.file_failure_code);
  // Serves every "server at '%s'" tail, for example the third placeholder of KILN_REMOTENOTAUTH,
  // whose first two placeholders take user and then database.
  if (EndsWithWord(before, "server at")) return c.server;
  if (EndsWithWord(before, "user")) return c.user;
  if (EndsWithWord(before, "table") || EndsWithWord(before, "table or backup file")) return c.table;
  if (EndsWithWord(before, "database")) return c.database;
  if (EndsWithWord(before, "index") || EndsWithWord(before, "index name")) return c.index;
  // Because "number" also maps to field, both "Invalid field number or name '%s'" and
  // KILN_INVALIDIDXDESC's "Invalid field number '%s'" print the field member, not a numeric value.
  if (EndsWithWord(before, "field") || EndsWithWord(before, "name") || EndsWithWord(before, "number"))
    return c.field;
  if (EndsWithWord(before, "procedure")) return c.procedure;
  if (EndsWithWord(before, "event")) return c.event;
  // A placeholder after any other wording is replaced by nothing, which leaves its quotes empty.
  return {};
}

// Copies message to out and replaces each %s or %u pair. PlaceholderValue sees the template
// prefix, not the text already filled, so inserted values never affect later choices. Example:
// "Duplicate key found in the index '%s' of the table '%s'" with index "ByName" and table
// "Customer" gives "Duplicate key found in the index 'ByName' of the table 'Customer'".
std::string Fill(std::string_view message, const EngineErrorContext& context) {
  std::string out;
  std::size_t pos = 0;
  while (pos < message.size()) {
    // A % followed by any other character, or standing as the last character, is copied as plain
    // text.
    if (message[pos] == '%' && pos + 1 < message.size() && (message[pos + 1] == 's' || message[pos + 1] == 'u')) {
      out += PlaceholderValue(message.substr(0, pos), context);
      pos += 2;
    } else {
      out += message[pos++];
    }
  }
  return out;
}

std::string Cut255(const std::string& text) { return text.size() > 255 ? text.substr(0, 255) : text; }

// Takes the context by value and returns a copy with each of the nine strings cut to 255
// characters. The codes, line and column are left unchanged.
EngineErrorContext Bounded(EngineErrorContext c) {
  for (std::string* s : {&c.server, &c.user, &c.database, &c.table, &c.field, &c.index, &c.detail,
                         &c.procedure, &c.event})
    *s = Cut255(*s);
  return c;
}

// Code 9729, for example, gives "Kiln Engine Error # 9729 Duplicate key found in the index ...".
// The 254-character cap applies only to the text after this prefix.
std::string FormatMessage(const EngineErrorContext& context) {
  return "Kiln Engine Error # " + std::to_string(context.code) + " " + EngineErrorText(context.code, context);
}

}  // namespace

// A code without a row, or a row with a null message, gives kUnknownError unfilled. Any other
// result is cut to kMaxMessageLength.
std::string EngineErrorText(EngineErrorCode code, const EngineErrorContext& context) {
  const CatalogueEntry* entry = FindEntry(code);
  std::string text = (entry && entry->message) ? Fill(entry->message, context) : std::string(kUnknownError);
  if (text.size() > kMaxMessageLength) text.resize(kMaxMessageLength);
  return text;
}

// Unknown codes and the unnamed rows 11299 to 11307 both give "".
std::string EngineErrorName(EngineErrorCode code) {
  const CatalogueEntry* entry = FindEntry(code);
  return entry ? entry->name : "";
}

// Bounded runs once for the message and once for the stored copy, so what() and the Err accessors
// see the same cut texts. The code shown comes from context.code.
EKilnEngineError::EKilnEngineError(const EngineErrorContext& context)
    : EDatabaseError(FormatMessage(Bounded(context))), context_(Bounded(context)) {}

// The dynamic_cast also matches classes derived from EKilnEngineError. Every other exception,
// including a plain EDatabaseError, reports KILN_OSUNKNOWN.
EngineErrorCode ErrorCodeOf(const std::exception& error) noexcept {
  if (const auto* engine_error = dynamic_cast<const EKilnEngineError*>(&error)) return engine_error->EngineCode();
  return KILN_OSUNKNOWN;
}

// Rethrowing is the only way to inspect an exception_ptr. A null pointer skips the try body, and
// an object not derived from std::exception is swallowed by catch (...); both end at
// KILN_OSUNKNOWN.
EngineErrorCode ErrorCodeOf(const std::exception_ptr& error) noexcept {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return ErrorCodeOf(e);
  } catch (...) {
  }
  return KILN_OSUNKNOWN;
}

}  // namespace kiln
