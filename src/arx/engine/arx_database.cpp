/*
 * Implements TArxDatabase. Connect and CreateDictionary match a Windows-style path against the
 * case-sensitive file system, open SQLite and wrap the handle. The constructor hooks the
 * authorizer and the progress handler to that object. The engine's own SQL runs inside an
 * InternalScope, which sets internal_ so that Authorize lets it through. Client SQL goes through
 * Prepare, which records the schemas the authorizer reports and, on a "no such table" error,
 * attaches the matching free table file and tries again. StartRun and EndRun set the deadline that
 * Progress checks, and FailSql turns each SQLite failure into an ArxFailure.
 */
#include "arx/engine/arx_database.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "arx/engine/arx_failure.h"
#include "arx/engine/arx_password_hash.h"
#include "platform/ansi_text.h"

namespace arx {
namespace {

// Milliseconds SQLite keeps retrying a locked database before it returns SQLITE_BUSY, which
// FailSql reports as ARX_IO_ERROR.
constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kFreeTableExtension = ".ntv";
// Start of SQLite's message for an unknown table; Prepare and AttachNamedTable read the table name
// that follows it.
constexpr const char* kNoSuchTable = "no such table: ";

// Upper-cased key for comparing schema names without regard to case: attached_ keeps names as
// spelled, while needed and schemas_used_ hold keys.
std::string SchemaKey(const std::string& name) { return kiln::AnsiUpperCase(name); }

// Backslashes become slashes and a trailing separator goes (the root stays "/").
std::string NormalisePath(const std::string& ansi_path) {
  // Converted to UTF-8 before anything else because the file system calls take UTF-8; for example
  // "C:\DATA\" becomes "C:/DATA".
  std::string path = kiln::AnsiToUtf8(ansi_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool EndsWithText(const std::string& text, const std::string& suffix) {
  // Compares without regard to letter case, so "sales.ddx" passes the ".DDX" check.
  return text.size() >= suffix.size() && kiln::SameText(text.substr(text.size() - suffix.size()), suffix);
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  // A failed stat, for example on a missing path, counts as "not a directory".
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Examples: "a/b.ddx" gives "a", "/b.ddx" gives "/", and "b.ddx" gives ".".
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The entry of `directory` whose name equals `name` without regard to letter case.
std::optional<std::string> FindEntry(const std::string& directory, const std::string& name) {
  DIR* dir = opendir(directory.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* entry = readdir(dir)) {
    const std::string entry_name = entry->d_name;
    // An exact match ends the scan at once. Otherwise the first match that ignores case is kept
    // while the scan goes on looking for an exact one, so with several case variants readdir's
    // order decides.
    if (entry_name == name) {
      found = entry_name;
      break;
    }
    if (!found && kiln::SameText(kiln::Utf8ToAnsi(entry_name), kiln::Utf8ToAnsi(name))) found = entry_name;
  }
  closedir(dir);
  return found;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  // Avoids "//name" when the directory is the root.
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// The path as spelled when it exists, else the path whose every part matches the
// spelled one without regard to letter case (paths chosen on Windows arrive upper-cased:
// each directory and the file are looked up in their parent). nullopt when none exists.
std::optional<std::string> ResolvePath(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) return path;
  // The path must not be empty, since front() is read. Example: "DATA/SALES.NTV" when only
  // "data/sales.ntv" exists: stat fails, "DATA" is found as "data" in ".", then "SALES.NTV" as
  // "sales.ntv" in "data".
  std::string resolved = path.front() == '/' ? "/" : ".";
  std::size_t start = path.front() == '/' ? 1 : 0;
  // Uses <= so that the part after the last slash is handled; a trailing or doubled slash gives an
  // empty part, which is skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // ".." is kept as spelled and never looked up.
    std::optional<std::string> entry = part == ".." ? std::optional<std::string>(part) : FindEntry(resolved, part);
    if (!entry) return std::nullopt;
    // A relative path not starting with "." gets no "./" prefix, so "DATA/X" resolves to "data/x",
    // not "./data/x".
    resolved = resolved == "." && path.front() != '.' ? *entry : JoinPath(resolved, *entry);
  }
  // A final stat confirms that the assembled path exists.
  if (stat(resolved.c_str(), &info) != 0) return std::nullopt;
  return resolved;
}

std::optional<std::string> ResolveFile(const std::string& path) {
  const auto resolved = ResolvePath(path);
  // Only regular files count; a directory with a matching name gives nullopt.
  if (!resolved || !IsFile(*resolved)) return std::nullopt;
  return resolved;
}

// Creates an empty file, failing when one exists; SQLite takes an empty file as a new
// database.
void CreateEmptyFile(const std::string& path, const std::string& ansi_name) {
  // O_EXCL makes the existence check and the creation one step, so an existing file ends up as
  // ARX_FILE_EXISTS here even when it appeared after the caller's own check.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) throw ArxFailure(ARX_FILE_EXISTS, ansi_name + " exists already.");
    throw ArxFailure(ARX_IO_ERROR, "Cannot create " + ansi_name + ": " + std::strerror(errno));
  }
  ::close(fd);
}

sqlite3* OpenSqlite(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves SQLite's connection locking off; the header states that calls are already
  // serialised.
  const int result = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (result != SQLITE_OK) {
    // On failure SQLite may still return a handle, so the message is read first and the handle is
    // closed afterwards.
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(result);
    sqlite3_close_v2(db);
    throw ArxFailure(ARX_IO_ERROR, "Cannot open " + kiln::Utf8ToAnsi(path) + ": " + kiln::Utf8ToAnsi(message));
  }
  // Extended codes reach FailSql, which masks them with 0xff to get the primary code.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return db;
}

// Sets a flag for its lifetime and restores the earlier value, so nested scopes (ExecInternal
// inside Login, for example) do not clear it too early, and an exception restores it.
class InternalScope {
 public:
  explicit InternalScope(bool& flag) : flag_(flag), saved_(flag) { flag_ = true; }
  ~InternalScope() { flag_ = saved_; }

 private:
  bool& flag_;
  bool saved_;
};

}  // namespace

std::string TArxDatabase::QuoteName(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted.push_back(c);
    if (c == '"') quoted.push_back('"');
  }
  return quoted + "\"";
}

// Takes ownership of db. The authorizer and the progress handler get `this`, which is why the
// object is heap-held and non-copyable. The progress check runs about every 1000 virtual machine
// steps.
TArxDatabase::TArxDatabase(sqlite3* db, bool dictionary, std::string location)
    : db_(db), dictionary_(dictionary), location_(std::move(location)) {
  sqlite3_set_authorizer(db_, &TArxDatabase::Authorize, this);
  sqlite3_progress_handler(db_, 1000, &TArxDatabase::Progress, this);
}

// close_v2 defers the real close until any statements still unfinalised are finalised.
TArxDatabase::~TArxDatabase() { sqlite3_close_v2(db_); }

std::unique_ptr<TArxDatabase> TArxDatabase::Connect(const std::string& ansi_path, const std::string& user,
                                                    const std::string& password) {
  const std::string path = NormalisePath(ansi_path);
  if (path.empty()) throw ArxFailure(ARX_PATH_NOT_FOUND, "No connect path was given.");
  // The suffix of the path as given decides between a dictionary connection and a directory
  // connection.
  if (EndsWithText(ansi_path, ".DDX")) {
    const auto file = ResolveFile(path);
    if (!file) throw ArxFailure(ARX_PATH_NOT_FOUND, "The data dictionary " + ansi_path + " does not exist.");
    std::unique_ptr<TArxDatabase> database(
        new TArxDatabase(OpenSqlite(*file, SQLITE_OPEN_READWRITE), true, *file));
    database->Login(user, password);
    return database;
  }
  const auto directory = ResolvePath(path);
  if (!directory || !IsDirectory(*directory)) {
    throw ArxFailure(ARX_PATH_NOT_FOUND, "The directory " + ansi_path + " does not exist.");
  }
  // A directory connection asks for no login: user and password are not used, and tables come only
  // from attached files.
  return std::unique_ptr<TArxDatabase>(
      new TArxDatabase(OpenSqlite(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), false, *directory));
}

std::unique_ptr<TArxDatabase> TArxDatabase::CreateDictionary(const std::string& ansi_path) {
  const std::string path = NormalisePath(ansi_path);
  if (!EndsWithText(ansi_path, ".DDX")) throw ArxFailure(ARX_INVALID_ARGUMENT, "A data dictionary's name ends in \".ddx\".");
  if (ResolveFile(path)) throw ArxFailure(ARX_FILE_EXISTS, "The data dictionary " + ansi_path + " exists already.");
  // The parent is checked as spelled, not matched ignoring case, so it must exist exactly as
  // written.
  if (!IsDirectory(DirectoryOf(path))) throw ArxFailure(ARX_PATH_NOT_FOUND, "The directory of " + ansi_path + " does not exist.");
  CreateEmptyFile(path, "The data dictionary " + ansi_path);
  std::unique_ptr<TArxDatabase> database;
  // If opening the file or creating the users table fails, the connection is closed before the
  // file is removed, and the first failure is rethrown.
  try {
    database.reset(new TArxDatabase(OpenSqlite(path, SQLITE_OPEN_READWRITE), true, path));
    // Runs through ExecInternal because the authorizer would otherwise deny touching the users
    // table.
    database->ExecInternal(std::string("CREATE TABLE ") + kUsersTable +
                           " (Name TEXT NOT NULL, Salt BLOB NOT NULL, Iterations INTEGER NOT NULL, Digest BLOB NOT NULL)");
  } catch (...) {
    database.reset();
    std::remove(path.c_str());
    throw;
  }
  return database;
}

std::string TArxDatabase::ServerName() const {
  return kiln::Utf8ToAnsi(dictionary_ ? DirectoryOf(location_) : location_);
}

void TArxDatabase::FailSql(int result) const {
  const std::string message = kiln::Utf8ToAnsi(sqlite3_errmsg(db_));
  // The low byte of an extended code is the primary code. Example: SQLITE_CONSTRAINT_UNIQUE is
  // 2067, and 2067 & 0xff is 19 (SQLITE_CONSTRAINT), which gives state "23000" with NativeError
  // 2067.
  const int primary = result & 0xff;
  // Storage, corruption and locking failures become ARX_IO_ERROR; everything else becomes
  // ARX_SQL_ERROR.
  if (primary == SQLITE_IOERR || primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_CANTOPEN ||
      primary == SQLITE_FULL || primary == SQLITE_READONLY || primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    throw ArxFailure(ARX_IO_ERROR, "The database cannot be used: " + message + " (" + std::to_string(result) + ").");
  }
  // SQLITE_INTERRUPT comes from Progress when the deadline passes, hence the timeout state HYT00.
  const std::string state = primary == SQLITE_INTERRUPT ? "HYT00" : primary == SQLITE_CONSTRAINT ? "23000" : "42000";
  const std::string text = primary == SQLITE_INTERRUPT ? "The SQL statement timed out." : message;
  throw ArxFailure(ARX_SQL_ERROR, "SQL statement failed.  State = " + state +
                                      ";   NativeError = " + std::to_string(result) + ";  " + text);
}

void TArxDatabase::ExecInternal(const std::string& sql) {
  InternalScope scope(internal_);
  char* error = nullptr;
  // sqlite3_exec's own message is discarded, because FailSql reads the same text from
  // sqlite3_errmsg.
  const int result = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  sqlite3_free(error);
  if (result != SQLITE_OK) FailSql(result);
}

void TArxDatabase::Login(const std::string& user, const std::string& password) {
  InternalScope scope(internal_);
  sqlite3_stmt* statement = nullptr;
  const std::string sql = std::string("SELECT Name, Salt, Iterations, Digest FROM ") + kUsersTable;
  int result = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
  if (result != SQLITE_OK) {
    sqlite3_finalize(statement);
    // A plain SQLITE_ERROR here is taken to mean the users table is missing, that is, the file is
    // an SQLite database but not a dictionary.
    if ((result & 0xff) == SQLITE_ERROR) {
      throw ArxFailure(ARX_IO_ERROR, kiln::Utf8ToAnsi(location_) + " is not a data dictionary.");
    }
    FailSql(result);
  }
  bool accepted = false;
  // The first row whose name matches ignoring case decides; break leaves result at SQLITE_ROW.
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    if (!name || !kiln::SameText(kiln::Utf8ToAnsi(name), user)) continue;
    TArxPasswordRecord record;
    const auto* salt = static_cast<const char*>(sqlite3_column_blob(statement, 1));
    record.salt.assign(salt ? salt : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, 1)));
    const sqlite3_int64 iterations = sqlite3_column_int64(statement, 2);
    // A stored count outside 1..10000000 becomes 0 before it is narrowed to 32 bits.
    record.iterations = iterations > 0 && iterations <= 10000000 ? static_cast<std::uint32_t>(iterations) : 0;
    const auto* digest = static_cast<const char*>(sqlite3_column_blob(statement, 3));
    record.digest.assign(digest ? digest : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, 3)));
    accepted = TArxPasswordHash::Verify(password, record);
    break;
  }
  // True only after the break, since a full scan ends with SQLITE_DONE.
  const bool user_found = result == SQLITE_ROW;
  sqlite3_finalize(statement);
  if (result != SQLITE_ROW && result != SQLITE_DONE) FailSql(result);
  // An unknown user costs the same digest as a wrong password, so timing does not
  // tell which names exist.
  if (!user_found) TArxPasswordHash::Digest(password, "no such user salt", TArxPasswordHash::kIterations);
  if (!accepted) throw ArxFailure(ARX_LOGIN_FAILED, "The user name or password is not valid for this data dictionary.");
}

void TArxDatabase::CreateUser(const std::string& user, const std::string& password) {
  if (!dictionary_) throw ArxFailure(ARX_NOT_DICTIONARY, "Users exist only in a data dictionary.");
  if (user.empty()) throw ArxFailure(ARX_INVALID_ARGUMENT, "A user needs a name.");
  // The hash is made before the scope opens; only the SQL below runs as internal.
  const TArxPasswordRecord record = TArxPasswordHash::Make(password);
  InternalScope scope(internal_);
  // Drop any user of the same name (letter case ignored), then add the new row.
  std::vector<std::string> same;
  {
    sqlite3_stmt* statement = nullptr;
    const std::string sql = std::string("SELECT Name FROM ") + kUsersTable;
    int result = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
    // result is reset to SQLITE_OK after each row so the loop keeps going. It ends at SQLITE_DONE
    // or an error, and a failed prepare also leaves it not SQLITE_DONE, so FailSql reports that
    // too.
    while (result == SQLITE_OK && (result = sqlite3_step(statement)) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      if (name && kiln::SameText(kiln::Utf8ToAnsi(name), user)) same.emplace_back(name);
      result = SQLITE_OK;
    }
    sqlite3_finalize(statement);
    if (result != SQLITE_DONE) FailSql(result);
  }
  // Prepares, binds, steps once and expects SQLITE_DONE; used for the deletes and the insert.
  const auto run = [&](const std::string& sql, const auto& bind) {
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
    if (result == SQLITE_OK) {
      bind(statement);
      result = sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    if (result != SQLITE_DONE) FailSql(result);
  };
  // Names are gathered first and deleted after the SELECT is finalised. Each delete uses the
  // stored spelling, because "=" here compares exactly.
  for (const std::string& name : same) {
    run(std::string("DELETE FROM ") + kUsersTable + " WHERE Name = ?1",
        [&](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT); });
  }
  const std::string utf8_user = kiln::AnsiToUtf8(user);
  run(std::string("INSERT INTO ") + kUsersTable + " (Name, Salt, Iterations, Digest) VALUES (?1, ?2, ?3, ?4)",
      [&](sqlite3_stmt* s) {
        sqlite3_bind_text(s, 1, utf8_user.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(s, 2, record.salt.data(), static_cast<int>(record.salt.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 3, record.iterations);
        sqlite3_bind_blob(s, 4, record.digest.data(), static_cast<int>(record.digest.size()), SQLITE_TRANSIENT);
      });
}

void TArxDatabase::CreateFreeTable(const std::string& ansi_name, const std::string& column_definitions) {
  if (dictionary_) throw ArxFailure(ARX_INVALID_ARGUMENT, "Free tables belong to a directory connection.");
  // Only ASCII letters, digits, '_', ' ' and '-' are allowed, so the name goes unchanged into the
  // file name and the quoted table name.
  const bool plain = !ansi_name.empty() && std::all_of(ansi_name.begin(), ansi_name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ' ' || c == '-';
  });
  if (!plain) throw ArxFailure(ARX_INVALID_ARGUMENT, "Not a valid free table name: " + ansi_name);
  const std::string file = JoinPath(location_, ansi_name + kFreeTableExtension);
  // The check ignores case, matching how AttachNamedTable later finds the file.
  if (FindEntry(location_, ansi_name + kFreeTableExtension)) {
    throw ArxFailure(ARX_FILE_EXISTS, "The free table " + ansi_name + " exists already.");
  }
  CreateEmptyFile(file, "The free table " + ansi_name);
  sqlite3* table_db = nullptr;
  try {
    // The table is made over its own short-lived handle, not db_, so neither the authorizer nor
    // internal_ plays a part.
    table_db = OpenSqlite(file, SQLITE_OPEN_READWRITE);
  } catch (...) {
    std::remove(file.c_str());
    throw;
  }
  const std::string sql = "CREATE TABLE " + QuoteName(ansi_name) + " (" + kiln::AnsiToUtf8(column_definitions) + ")";
  char* error = nullptr;
  const int result = sqlite3_exec(table_db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  // The handle is closed before the result is checked, so the file can be removed on failure.
  sqlite3_close_v2(table_db);
  if (result != SQLITE_OK) {
    std::remove(file.c_str());
    throw ArxFailure(ARX_SQL_ERROR, "SQL statement failed.  State = 42000;   NativeError = " + std::to_string(result) +
                                        ";  " + kiln::Utf8ToAnsi(message));
  }
}

void TArxDatabase::Atomically(const std::function<void()>& work) {
  // SQLite savepoints nest, so Atomically also works inside BeginTransaction or another
  // Atomically.
  ExecInternal("SAVEPOINT arx_write");
  try {
    work();
    ExecInternal("RELEASE arx_write");
  } catch (...) {
    try {
      // ROLLBACK TO undoes the work but leaves the savepoint open; the RELEASE closes it.
      ExecInternal("ROLLBACK TO arx_write");
      ExecInternal("RELEASE arx_write");
    } catch (const ArxFailure&) {
      // The first failure is the one to report.
    }
    throw;
  }
}

std::string TArxDatabase::TableProperty(const std::string& table, std::uint16_t property) {
  if (!dictionary_) throw ArxFailure(ARX_NOT_DICTIONARY, "Table properties exist only in a data dictionary.");
  InternalScope scope(internal_);
  sqlite3_stmt* statement = nullptr;
  const std::string sql = std::string("SELECT Value FROM ") + kTablePropertiesTable + " WHERE TableName = ?1 COLLATE NOCASE AND Property = ?2";
  int result = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
  if (result != SQLITE_OK) {
    sqlite3_finalize(statement);
    // A failed prepare is taken to mean the properties table was never created, which
    // SetTableProperty does on first use. A missing row also gives "", so an empty value and an
    // unset one look alike.
    return {};  // no property was ever set
  }
  const std::string utf8_table = kiln::AnsiToUtf8(table);
  sqlite3_bind_text(statement, 1, utf8_table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(statement, 2, property);
  std::string value;
  result = sqlite3_step(statement);
  if (result == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    value = kiln::Utf8ToAnsi(text ? text : "");
  }
  sqlite3_finalize(statement);
  if (result != SQLITE_ROW && result != SQLITE_DONE) FailSql(result);
  return value;
}

void TArxDatabase::SetTableProperty(const std::string& table, std::uint16_t property, const std::string& value) {
  if (!dictionary_) throw ArxFailure(ARX_NOT_DICTIONARY, "Table properties exist only in a data dictionary.");
  // Made on demand. TableName uses NOCASE, so the primary key treats "Sales" and "SALES" as one
  // table.
  ExecInternal(std::string("CREATE TABLE IF NOT EXISTS ") + kTablePropertiesTable +
               " (TableName TEXT NOT NULL COLLATE NOCASE, Property INTEGER NOT NULL, Value TEXT,"
               " PRIMARY KEY (TableName, Property))");
  InternalScope scope(internal_);
  sqlite3_stmt* statement = nullptr;
  // Relies on the primary key: setting a property again replaces the earlier row instead of adding
  // one.
  const std::string sql = std::string("INSERT OR REPLACE INTO ") + kTablePropertiesTable + " VALUES (?1, ?2, ?3)";
  int result = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
  if (result == SQLITE_OK) {
    const std::string utf8_table = kiln::AnsiToUtf8(table);
    const std::string utf8_value = kiln::AnsiToUtf8(value);
    sqlite3_bind_text(statement, 1, utf8_table.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(statement, 2, property);
    sqlite3_bind_text(statement, 3, utf8_value.c_str(), -1, SQLITE_TRANSIENT);
    result = sqlite3_step(statement);
  }
  sqlite3_finalize(statement);
  if (result != SQLITE_DONE) FailSql(result);
}

void TArxDatabase::BeginTransaction() { ExecInternal("BEGIN"); }
void TArxDatabase::CommitTransaction() { ExecInternal("COMMIT"); }
void TArxDatabase::RollbackTransaction() { ExecInternal("ROLLBACK"); }
// Also true inside Atomically's savepoint when no BEGIN is open, because SQLite then starts a
// transaction for the savepoint.
bool TArxDatabase::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void TArxDatabase::StartRun(std::uint32_t timeout_seconds) {
  // Zero means no timeout. steady_clock is used so that changes to the wall clock do not move the
  // deadline.
  if (timeout_seconds == 0) {
    deadline_.reset();
  } else {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  }
}

void TArxDatabase::EndRun() { deadline_.reset(); }

int TArxDatabase::Progress(void* self) {
  const auto* database = static_cast<TArxDatabase*>(self);
  // A non-zero return makes SQLite interrupt the statement. Checks come only every 1000 steps, so
  // a statement may run a little past the deadline.
  return database->deadline_ && std::chrono::steady_clock::now() > *database->deadline_ ? 1 : 0;
}

int TArxDatabase::Authorize(void* self, int action, const char* a, const char* b, const char* schema,
                            const char* /*trigger*/) {
  auto* database = static_cast<TArxDatabase*>(self);
  // The engine's own SQL bypasses every check, including the attach rule below, which is how
  // Attach and Atomically work.
  if (database->internal_) return SQLITE_OK;
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
  const char* table = nullptr;
  switch (action) {
    case SQLITE_READ:
    case SQLITE_UPDATE:
    case SQLITE_INSERT:
    case SQLITE_DELETE:
    case SQLITE_DROP_TABLE:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TRIGGER:
      // SQLite passes the table as the second argument for index and trigger creation (the first
      // names the index or trigger), and as the first argument for the other actions listed.
      table = action == SQLITE_CREATE_INDEX || action == SQLITE_CREATE_TRIGGER ? b : a;
      break;
    // For ALTER TABLE the first argument is the database name and the second is the table.
    case SQLITE_ALTER_TABLE: table = b; break;
    default: break;
  }
  const bool system_table = table && (sqlite3_stricmp(table, kUsersTable) == 0 || sqlite3_stricmp(table, kTablePropertiesTable) == 0);
  // Only the main schema of a dictionary is protected; a missing schema counts as main. On a
  // directory connection these names are not blocked.
  if (system_table && database->dictionary_ &&
      (!schema || sqlite3_stricmp(schema, "main") == 0)) {
    return SQLITE_DENY;
  }
  // Records the schema of each authorized action that has one while Prepare runs. "main" and
  // "temp" are recorded too, but Touch ignores names that are not attached.
  if (schema && database->schemas_used_) database->schemas_used_->insert(SchemaKey(schema));
  return SQLITE_OK;
}

// Moves an attached schema to the back of attached_ (most recently used); `schema` is a SchemaKey.
void TArxDatabase::Touch(const std::string& schema) {
  const auto found = std::find_if(attached_.begin(), attached_.end(),
                                  [&](const std::string& name) { return SchemaKey(name) == schema; });
  if (found == attached_.end()) return;
  std::string name = *found;
  attached_.erase(found);
  attached_.push_back(std::move(name));
}

void TArxDatabase::Attach(const std::string& table, const std::string& file, const std::set<std::string>& needed) {
  // Passing -1 reads SQLite's current limit without changing it.
  const int limit = sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, -1);
  // Detaches from the front (least recently used), skipping schemas the current statement needs.
  // Example: limit 10, 10 attached, the first two needed: the third is detached.
  while (static_cast<int>(attached_.size()) >= limit) {
    const auto victim = std::find_if(attached_.begin(), attached_.end(),
                                     [&](const std::string& name) { return !needed.count(SchemaKey(name)); });
    if (victim == attached_.end()) {
      throw ArxFailure(ARX_TOO_MANY_TABLES, "The SQL statement uses more than " + std::to_string(limit) + " free tables.");
    }
    ExecInternal("DETACH DATABASE " + QuoteName(*victim));
    attached_.erase(victim);
  }
  InternalScope scope(internal_);
  sqlite3_stmt* statement = nullptr;
  // The file goes in as a bound parameter and the schema name is quoted, so neither is parsed as
  // SQL.
  const std::string sql = "ATTACH DATABASE ?1 AS " + QuoteName(table);
  int result = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
  if (result == SQLITE_OK) {
    sqlite3_bind_text(statement, 1, file.c_str(), -1, SQLITE_TRANSIENT);
    result = sqlite3_step(statement);
  }
  sqlite3_finalize(statement);
  if (result != SQLITE_DONE) FailSql(result);
  // The new schema goes to the back as the most recently used.
  attached_.push_back(table);
}

bool TArxDatabase::AttachNamedTable(const std::string& message, const std::set<std::string>& needed) {
  if (dictionary_ || message.rfind(kNoSuchTable, 0) != 0) return false;
  const std::string table = message.substr(std::string(kNoSuchTable).size());
  // A qualified name such as "s.t" never maps to a free table.
  if (table.empty() || table.find('.') != std::string::npos) return false;
  // A table already attached under another case means the error has another cause; returning false
  // stops Prepare from retrying forever.
  if (std::any_of(attached_.begin(), attached_.end(),
                  [&](const std::string& name) { return SchemaKey(name) == SchemaKey(table); })) {
    return false;
  }
  const auto entry = FindEntry(location_, table + kFreeTableExtension);
  if (!entry || !IsFile(JoinPath(location_, *entry))) return false;
  Attach(table, JoinPath(location_, *entry), needed);
  return true;
}

sqlite3_stmt* TArxDatabase::Prepare(const std::string& sql) {
  std::set<std::string> needed;
  // Each pass can attach one missing table. Example: a statement naming three unattached tables is
  // prepared four times.
  while (true) {
    std::set<std::string> used;
    // Points at a local set only while SQLite prepares, and is cleared before anything below can
    // throw.
    schemas_used_ = &used;
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int result = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement, &tail);
    schemas_used_ = nullptr;
    if (result == SQLITE_OK) {
      for (const std::string& schema : used) Touch(schema);
      const std::string_view rest = tail ? std::string_view(tail) : std::string_view();
      // A null statement means the text held only whitespace or comments; non-blank text after the
      // first statement means there is a second one.
      if (statement == nullptr || rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        sqlite3_finalize(statement);
        throw ArxFailure(ARX_SQL_ERROR, statement == nullptr
                                            ? "SQL statement failed.  State = 42000;   NativeError = 1;  The SQL text holds no statement."
                                            : "SQL statement failed.  State = 42000;   NativeError = 1;  The SQL text holds more than one statement.");
      }
      return statement;
    }
    // Copied before finalize, while the connection's error is still the prepare error.
    const std::string message = sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    // needed grows across passes, so eviction never detaches a table an earlier pass showed the
    // statement uses.
    needed.insert(used.begin(), used.end());
    const std::string table = message.rfind(kNoSuchTable, 0) == 0 ? message.substr(std::string(kNoSuchTable).size()) : "";
    if (!table.empty()) needed.insert(SchemaKey(table));
    // When no free table file matches, the original SQLite error is what gets reported.
    if (!AttachNamedTable(message, needed)) FailSql(result);
  }
}

}  // namespace arx
