// TArxDatabase: one open connection of the client engine, over one SQLite handle.
//
// A dictionary connection opens the dictionary file itself and logs in against its
// users table; a directory connection opens an empty in-memory database and attaches
// "<name>.ntv" files of the directory when a statement names table <name> (when
// SQLite's limit of attached files is reached, the file used least recently and not
// needed by the statement at hand is detached first). An authorizer keeps statements
// from attaching or detaching files and from touching the users and table properties
// tables.
//
// Thread-safety: none; the function interface serialises every call.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace arx {

class TArxDatabase {
 public:
  static constexpr const char* kUsersTable = "ArxSysUsers";
  // Table properties of a dictionary (ArxDDGetTableProperty); made when first set.
  static constexpr const char* kTablePropertiesTable = "ArxSysTableProperties";

  // A name quoted for SQL ("a""b").
  static std::string QuoteName(const std::string& name);

  // Throws ArxFailure: ARX_PATH_NOT_FOUND, ARX_LOGIN_FAILED, ARX_IO_ERROR.
  static std::unique_ptr<TArxDatabase> Connect(const std::string& path, const std::string& user,
                                               const std::string& password);
  // A new dictionary file (ARX_FILE_EXISTS when there is one).
  static std::unique_ptr<TArxDatabase> CreateDictionary(const std::string& path);

  ~TArxDatabase();
  TArxDatabase(const TArxDatabase&) = delete;
  TArxDatabase& operator=(const TArxDatabase&) = delete;

  bool IsDictionary() const { return dictionary_; }
  // The dictionary's directory, or the connected directory (Windows-1252).
  std::string ServerName() const;
  sqlite3* Handle() const { return db_; }

  // Prepares one SQL statement (UTF-8), attaching the free tables it names. Throws
  // ArxFailure (ARX_SQL_ERROR, ARX_TOO_MANY_TABLES).
  sqlite3_stmt* Prepare(const std::string& sql);

  // Statement timeout: a running statement is interrupted once the deadline passes.
  void StartRun(std::uint32_t timeout_seconds);
  void EndRun();

  // Runs `work` in a savepoint: all of its changes or none.
  void Atomically(const std::function<void()>& work);

  void CreateUser(const std::string& user, const std::string& password);
  // A dictionary table's property (Windows-1252), empty when never set.
  std::string TableProperty(const std::string& table, std::uint16_t property);
  void SetTableProperty(const std::string& table, std::uint16_t property, const std::string& value);
  void CreateFreeTable(const std::string& name, const std::string& column_definitions);
  void BeginTransaction();
  void CommitTransaction();
  void RollbackTransaction();
  bool InTransaction() const;
  // The application id a client gave this connection (UTF-8).
  const std::string& ApplicationId() const { return application_id_; }
  void SetApplicationId(std::string id) { application_id_ = std::move(id); }

  // The ARX_SQL_ERROR (or ARX_IO_ERROR) failure for an SQLite result.
  [[noreturn]] void FailSql(int result) const;

 private:
  TArxDatabase(sqlite3* db, bool dictionary, std::string location);

  static int Authorize(void* self, int action, const char* a, const char* b, const char* schema, const char* trigger);
  static int Progress(void* self);

  void ExecInternal(const std::string& sql);
  void Login(const std::string& user, const std::string& password);
  // Attaches the free table a "no such table" message names; false when it names none.
  bool AttachNamedTable(const std::string& message, const std::set<std::string>& needed);
  void Attach(const std::string& table, const std::string& file, const std::set<std::string>& needed);
  void Touch(const std::string& schema);

  sqlite3* db_ = nullptr;
  bool dictionary_ = false;
  std::string location_;                      // file of a dictionary, directory otherwise (UTF-8)
  bool internal_ = false;                     // the engine's own SQL is running
  std::vector<std::string> attached_;         // schema names, least recently used first
  std::set<std::string>* schemas_used_ = nullptr;  // filled by the authorizer during Prepare
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string application_id_;
};

}  // namespace arx
