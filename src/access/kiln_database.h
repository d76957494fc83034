// TKilnDatabase: a database component: one open database of a session, a local
// directory or the in-memory database "Memory". While connected it holds the
// engine's database directory (TDataDirectory) on which tables open their cursors.
//
// Usage: SetDatabaseName("dbName"), SetSessionName("snName"), SetDirectory(path),
// then SetConnected(true) (Open()). Tables whose DatabaseName is "dbName" and whose
// SessionName is "snName" use it; a table names its database and the session hands
// it out (TKilnSession::AcquireDatabase), connecting it when needed. A session makes
// a temporary database by itself for a name no component carries; it frees it
// again when the last table lets go (unless KeepConnection).
//
// Property rules (EDatabaseError, "Name: " first when the component has a name):
// DatabaseName, Directory, RemoteDatabase, SessionName and KeepTablesOpen change
// only while closed ("Cannot perform this operation on an open database");
// DatabaseName may not hold ":", "/", "\" or "." unless the database is temporary
// ("Database name '%s' is not valid") and is unique within its session ("Database
// name '%s' already exists"). Directory reads "\" as "/" and loses trailing "/";
// RemoteDatabase loses leading and trailing ones too.
//
// Connecting: a missing name fails ("Database name is missing"); the session named
// by SessionName ("Session name '%s' is not valid") takes the database into its list
// and activates; "Memory" opens the in-memory database, any other name the
// directory Directory (empty: the current directory). Disconnecting closes the
// data sets that use the database (last first) and gives the directory back.
//
// Transactions: BeginTransaction (over the named tables, all when none), Commit
// (flushing to disk when asked), Rollback; they need a connected database.
//
// Thread-safety: one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "access/custom_connection.h"
#include "access/kiln_engine_component.h"

namespace kiln {

class TDataDirectory;
class TKilnSession;

class TKilnDatabase : public TCustomConnection {
 public:
  explicit TKilnDatabase(std::string name = "");
  ~TKilnDatabase() override;

  // ---- Published properties
  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(const std::string& name);
  const std::string& Directory() const { return directory_; }
  void SetDirectory(const std::string& directory);
  const std::string& RemoteDatabase() const { return remote_database_; }
  void SetRemoteDatabase(const std::string& name);
  // The session's name when none was given.
  std::string SessionName() const;
  void SetSessionName(const std::string& name);
  bool KeepConnection() const { return keep_connection_; }
  void SetKeepConnection(bool keep) { keep_connection_ = keep; }
  // The owner shared with a session that names itself (AutoSessionName).
  const void* Owner() const { return owner_; }
  void SetOwner(const void* owner) { owner_ = owner; }
  bool KeepTablesOpen() const { return keep_tables_open_; }
  void SetKeepTablesOpen(bool keep);
  std::string EngineVersion() const { return kKilnEngineVersion; }
  void SetEngineVersion(const std::string&) {}

  // ---- State
  // The session whose list holds the database.
  TKilnSession& Session() const { return *session_; }
  // The engine's directory while connected.
  TDataDirectory* Handle() const { return handle_; }
  bool Temporary() const { return temporary_; }
  // True while the database closes its data sets: their releases only count.
  bool Disconnecting() const { return disconnecting_; }
  // Data sets holding the database open through AcquireDatabase.
  int OpenCount() const { return open_count_; }

  // ---- Transactions
  void BeginTransaction(const std::vector<std::string>& tables = {});
  void CommitTransaction(bool flush = true);
  void RollbackTransaction();
  bool InTransaction() const;

  // ---- Used by the session
  void MakeTemporary(TKilnSession& session, const std::string& name);
  void AddUser() { ++open_count_; }
  // One user fewer; returns how many are left.
  int ReleaseUser() { return open_count_ > 0 ? --open_count_ : 0; }
  // `session` is going: the database joins the default session's list.
  void DetachFromSession(TKilnSession& session);
  // Moves the database into `session`'s list (used when its session appears).
  void JoinSession(TKilnSession& session);

  [[noreturn]] void RaiseError(const std::string& message) const;

 protected:
  bool IsConnected() const override { return handle_ != nullptr; }
  void DoConnect() override;
  void DoDisconnect() override;

 private:
  void CheckClosed() const;
  void CheckNameAllowed(const std::string& name) const;
  void CheckUniqueIn(const TKilnSession& session, const std::string& name) const;

  TKilnSession* session_;
  const void* owner_ = nullptr;
  std::string database_name_;
  std::string directory_;
  std::string remote_database_;
  std::string session_name_;
  bool keep_connection_ = true;
  bool keep_tables_open_ = false;
  bool temporary_ = false;
  int open_count_ = 0;
  bool disconnecting_ = false;
  TDataDirectory* handle_ = nullptr;
};

}  // namespace kiln
