// TDataDirectory: one open database of a session: a directory of table files, or
// the in-memory database (name "Memory", any case).
//
// The directory path ends in "/" (empty for the in-memory database). Several
// database components may open the same directory through their session; the
// reference count says how many, and the session frees the directory when it drops
// to zero. Table handles, cursors, the lock file and transactions hang off the
// directory.
//
// Thread-safety: used under the owning session's lock; the table and transaction
// operations take it themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/safe_object.h"
#include "engine/index/index_descriptor.h"
#include "engine/lock/data_directory_locks.h"
#include "engine/lock/lock_ranges.h"
#include "engine/table/data_file.h"

namespace kiln {

class TDataSession;
class TDataEngine;
class TDataTable;
class TDataCursor;
class TRemoteSessionPort;

// The indexes a new table starts with.
struct TTableIndexes {
  std::optional<TIndexDescriptor> primary;  // none: the default primary index on RecordID
  std::vector<TIndexDescriptor> secondary;
};

inline constexpr std::size_t kMaxDatabaseNameLength = 60;

class TDataDirectory : public TSafeObject {
 public:
  // `path` is taken as given (the session normalises it); the name is cut to 60
  // characters.
  TDataDirectory(TDataSession& session, const std::string& database_name, std::string path);
  ~TDataDirectory() override;

  TDataSession& Session() const { return session_; }
  TDataEngine& Engine() const;
  const std::string& DatabaseName() const { return database_name_; }
  const std::string& Path() const { return path_; }
  bool IsMemory() const;
  // The database name for remote sessions and the in-memory database, else the path.
  std::string DisplayName() const;

  std::uint32_t RemoteHandle() const { return remote_handle_; }
  void SetRemoteHandle(std::uint32_t handle) { remote_handle_ = handle; }
  bool KeepTablesOpen() const { return keep_tables_open_; }
  void SetKeepTablesOpen(bool keep) { keep_tables_open_ = keep; }
  bool LockFileUnavailable() const { return lock_file_unavailable_; }
  void SetLockFileUnavailable(bool unavailable) { lock_file_unavailable_ = unavailable; }
  bool InTransaction() const { return in_transaction_; }
  bool RestrictedTransaction() const { return restricted_transaction_; }
  void SetTransactionState(bool in_transaction, bool restricted) {
    in_transaction_ = in_transaction;
    restricted_transaction_ = in_transaction && restricted;
  }

  int ReferenceCount() const { return reference_count_; }
  void AddReference() { ++reference_count_; }
  // One reference fewer; true when none is left.
  bool Release() { return --reference_count_ <= 0; }

  // Names (without extension) of the data files of the directory, in name order.
  std::vector<std::string> GetTableFileNames() const;

  // The full name of a table's file: the path, the table name and `extension`.
  std::string TableFileName(const std::string& table, const std::string& extension) const;
  // Writes the files of a new table `name` (temporary tables take the temporary
  // extensions): the data file with `properties` (an encrypted table's password
  // joins the session), the fields laid out, no records; the index file with the
  // given primary (default: on RecordID) and secondary indexes; the BLOB file when
  // a field is a BLOB. Every definition is checked before a file is touched. An
  // existing table is replaced: 11013 while anyone has one of its files open, and
  // the new files are built beside the old ones and take their place in one commit
  // (TTableFileSwap), so that a failure leaves the old table as it was. On failure
  // no file this call made is left behind.
  void CreateTable(const std::string& name, bool temporary, const TTableProperties& properties,
                   std::vector<TFieldDefinition> fields, const TTableIndexes& indexes = {});

  // ---- Lock file (local sessions)

  // The lock ranges of the engine's limits.
  TLockRanges LockRanges() const;
  // Opens (creating when missing) the directory's lock file; a file that cannot be
  // created or opened leaves locking disabled (LockFileUnavailable).
  void OpenLockFile();
  void CloseLockFile();
  TDataDirectoryLocks& Locks();

  // ---- Table handles, kept sorted by name (trimmed, without regard to case)

  // The directory's handle of `name`, opened (adding a use) unless only the handle
  // is asked for. 11013 when the request or the open handle is exclusive while the
  // handle is in use (or kept open outside a transaction).
  TDataTable* OpenTable(const std::string& name, const std::string& display_name, bool check_structure,
                        bool handle_only, bool exclusive, bool temporary);
  // One use fewer (or, forced, closed whatever its uses); the handle is freed unless
  // still used, in a transaction or kept open. 11010 for a handle of another list.
  void CloseTable(TDataTable* table, bool discard_changes, bool forced);
  TDataTable* FindTable(std::string_view name);

  // ---- Whole tables (no user may have the table open: 11013 otherwise)
  // Deletes the table's files (11010 when there is no data file).
  void DeleteTable(const std::string& name);
  // Renames the table's files; 13060 when `new_name` exists already.
  void RenameTable(const std::string& name, const std::string& new_name);
  // Deletes every record; fields, indexes and table settings stay.
  void EmptyTable(const std::string& name);

  // A cursor on table `name`, open in index order (slot 0) at First, holding one
  // use of the table's handle until it closes. The handle's files are checked as
  // they open; a failure leaves no use behind.
  // In a remote session the cursor's twin on the server does the work.
  std::unique_ptr<TDataCursor> OpenCursor(const std::string& name, bool exclusive, bool read_only);
  std::size_t TableCount() const { return tables_.size(); }

  // ---- Transactions (local sessions; nothing happens while locking is disabled)

  // Without a list: unrestricted, under the database transaction lock, covering
  // every open table and every table opened later. With a list: restricted to the
  // named tables (opened when needed), each under its own transaction byte, taken
  // in slot order.
  void StartTransaction(const std::vector<std::string>* restricted_to = nullptr);
  // Writes every table of the transaction back; when ending, releases the locks
  // kept for it and frees the handles only the transaction held.
  void Commit(bool force_flush, bool end);
  void Rollback();

 private:
  // The session's way to its server (11280 when it has none).
  TRemoteSessionPort& ServerPort() const;
  TDataSession& session_;
  std::uint32_t remote_handle_ = 0;
  std::string database_name_;
  std::string path_;
  bool lock_file_unavailable_ = false;
  bool keep_tables_open_ = false;
  bool in_transaction_ = false;
  bool restricted_transaction_ = false;
  int reference_count_ = 1;
  std::unique_ptr<TDataDirectoryLocks> locks_;
  std::vector<std::unique_ptr<TDataTable>> tables_;
  std::vector<TDataTable*> transaction_tables_;

  std::vector<std::unique_ptr<TDataTable>>::iterator TablePosition(std::string_view name, bool& found);
  [[noreturn]] void RaiseTableError(std::uint16_t code, const std::string& table) const;
  void JoinUnrestrictedTransaction(TDataTable& table);
  std::vector<TDataTable*> OpenTables() const;
  void StartUnrestrictedTransaction();
  void StartRestrictedTransaction(const std::vector<std::string>& names);
  void StartTableTransactions();
  void EndTransactionState();
  void FreeTables();
  // Before a table is created anew: 11013 while its handle is in use or in a
  // transaction; an idle handle (kept open) is closed and freed.
  void ReleaseIdleHandle(const std::string& name);
  // Frees an idle handle of `name` and makes sure no other user (of this or another
  // process) has the table open: it opens and closes it exclusively.
  void RequireSoleUse(const std::string& name);
  // The table's existing files: data, index, BLOB.
  std::vector<std::string> ExistingTableFiles(const std::string& name) const;
  // The checks of a new table's definitions, raising as creating them would.
  void CheckTableDefinition(const std::string& name, const TTableProperties& properties,
                            const std::vector<TFieldDefinition>& fields, const TTableIndexes& indexes) const;
  // The files of a new table in `folder` (which ends in "/"); on failure the files
  // made are deleted.
  void WriteTableFiles(const std::string& folder, const std::string& name, const std::vector<std::string>& extensions,
                       const TTableProperties& properties, std::vector<TFieldDefinition> fields,
                       const TTableIndexes& indexes);
};

}  // namespace kiln
