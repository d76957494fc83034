// TDataTable: the shared handle of one table within one open database directory.
//
// All cursors of a directory on the same table use the one handle. It owns the
// table's files (data, index and, with BLOB fields, BLOB), its slot in the directory's lock file, its record, table and
// semaphore locks, its password and its transaction state.
//
// Change detection: every write of a table header moves the data header's change
// counter. CheckForChanges compares the counter on disk with the cached one and, when
// it moved, throws the cached blocks of every file away. It runs whenever a lock
// is newly taken (BeginRead, BeginWrite, record and table locks) and, through the
// cursor, before a block is read from disk.
//
// Exclusive handles and handles on files with the read-only attribute have no lock
// slot and take no lock-file locks. In shared mode every modification ends with
// FlushBuffers, so the files on disk are always whole when the write lock goes.
//
// Crashes and failed writes: in shared mode the writes made under the write lock
// go through a journal (TWriteJournal, "<data file>.jnl") that FlushBuffers
// commits. A change that fails is rolled back when its write section ends
// (EndWrite with `failed`), and the cache is dropped; a journal left by a writer
// that died is applied by the next handle that opens the table, takes a table lock
// or sees the change counter move, before it reads anything. Exclusive handles
// are not journaled: after a crash their tables need a repair.
// Inside a transaction modifications stay in the cache, headers are only marked
// changed, and unlocked records (and the whole-table lock) stay locked until the
// transaction ends.
//
// Thread-safety: used only under the owning session's lock. Its cache and headers
// are private to the directory; other sessions and processes are seen only through
// the files and the change counter.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/data_password.h"
#include "engine/file/buffered_file.h"
#include "engine/file/write_journal.h"
#include "engine/handle/remote_table_description.h"
#include "engine/index/index_file.h"
#include "engine/lock/table_data_locks.h"
#include "engine/table/data_file.h"

namespace kiln {

class TDataDirectory;
class TDataTableLocks;
class TEngineFileLockTarget;

inline constexpr std::size_t kMaxTableNameLength = 255;

class TDataTable : public TBufferedTable, public TTableLockHost {
 public:
  TDataTable(TDataDirectory& directory, std::string name, std::string display_name, bool exclusive, bool temporary);
  ~TDataTable() override;
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  TDataDirectory& Directory() const { return directory_; }
  TDataEngine& Engine() const;
  const std::string& Name() const { return name_; }
  const std::string& DisplayName() const { return display_name_; }

  int UseCount() const { return use_count_; }
  bool IsOpen() const { return open_; }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool exclusive) { exclusive_ = exclusive; }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool temporary) { temporary_ = temporary; }
  bool ReadOnly() const { return read_only_; }
  bool ReadOnlyByAttribute() const { return read_only_by_attribute_; }
  // Set when opening had to create the index file anew (the old one was missing or
  // unreadable); the first cursor then rebuilds the default primary index.
  bool IndexRebuildNeeded() const { return index_rebuild_needed_; }
  void SetIndexRebuildNeeded(bool needed) { index_rebuild_needed_ = needed; }
  // For verification and repair: an index or BLOB file that does not open is left
  // closed (IndexFile() or BlobFile() null, the error kept in IndexOpenError() or
  // BlobOpenError()) instead of failing the open or, for the index file, being
  // created anew. Set before the handle opens.
  void SetKeepDamagedFiles(bool keep) { keep_damaged_files_ = keep; }
  const std::string& IndexOpenError() const { return index_open_error_; }
  const std::string& BlobOpenError() const { return blob_open_error_; }
  // Replaces the index file by a new one with the default primary index and the
  // empty text index, written at once.
  TIndexFile& RecreateIndexFile();
  bool IsLocal() const override;
  // A remote handle's structure: header, fields and indexes as the server described
  // them (files that are never opened). Raises as opening a damaged table would.
  void Describe(const TRemoteTableDescription& description);
  bool Described() const { return !IsLocal() && data_file_ != nullptr; }

  // Adds a use; the first opens the files, takes the lock slot and reads the headers
  // (running the structure checks when asked). On failure everything opened so far
  // is closed again and the error passes on (the use is not counted).
  void Open(bool check_structure);
  // Not forced: one use fewer, and the files stay open while the handle is used, in
  // a transaction or kept open by the directory. Otherwise (or forced) the handle is
  // closed: a transaction rolled back, an exclusive handle written back (a temporary
  // one dropped when `discard`), every lock released, the files closed.
  void Close(bool forced, bool discard = false);

  // ---- Change detection and the table read and write locks
  bool CheckForChanges() override;
  // True when a change was detected because the lock was newly taken.
  bool BeginRead(bool& newly_taken) override;
  bool BeginRead();
  void EndRead() override;
  bool BeginWrite();
  // `failed`: the change made under the lock did not complete; what it wrote (to
  // the files or the cache) is rolled back and the cache dropped (the headers are
  // read again at the next check). Never raises.
  void EndWrite(bool failed = false);

  // ---- Record, whole-table and semaphore locks (see TTableDataLocks)
  bool LockRecord(std::uint64_t record, bool* keep_read_lock = nullptr) {
    return data_locks_.LockRecord(record, keep_read_lock);
  }
  void UnlockRecord(std::uint64_t record) { data_locks_.UnlockRecord(record); }
  void UnlockAllRecords(TTableDataLocks::TRecordLockSet which) { data_locks_.UnlockAllRecords(which); }
  bool LockTable() { return data_locks_.LockTable(); }
  void UnlockTable() { data_locks_.UnlockTable(); }
  bool LockSemaphore(std::uint32_t semaphore) { return data_locks_.LockSemaphore(semaphore); }
  bool UnlockSemaphore(std::uint32_t semaphore) { return data_locks_.UnlockSemaphore(semaphore); }
  const TTableDataLocks& DataLocks() const { return data_locks_; }
  // The lock-file slot; null for exclusive and read-only-by-attribute handles.
  TDataTableLocks* Locks() const { return locks_; }

  // ---- Buffers
  // Writes modified buffers and changed headers back (nothing for a read-only
  // handle; inside a transaction the headers are only marked changed). A write to
  // the index or BLOB file always moves the data header's change counter too.
  void FlushBuffers(bool trim, bool force_data_header, bool force_disk_flush, bool force_blob_header,
                    bool force_index_header);
  // Drops every buffer of every file without writing. `trim` brings each file's
  // buffer limit back to its own limit (it grows inside a transaction);
  // `reread_headers` reads every header again; `rebuild_index_cache` reads the index
  // file's header and index definitions again (also without `reread_headers`).
  void DiscardBuffers(bool trim, bool reread_headers, bool rebuild_index_cache);
  void FlushToDisk();

  // ---- Transactions
  void StartTransaction();
  // Writes everything back (flushing to disk when asked or when the session forces
  // flushes); when ending, releases the locks kept for the transaction.
  void CommitTransaction(bool force_flush, bool end);
  void RollbackTransaction();

  // ---- Files
  TDataFile& DataFile() { return *data_file_; }
  TIndexFile* IndexFile() const { return index_file_.get(); }
  TBufferedFile* BlobFile() const { return blob_file_.get(); }
  TDataPassword& Password() { return password_; }
  // The full name of this table's file with the data, index or BLOB extension.
  std::string DataFileName() const;
  std::string IndexFileName() const;
  std::string BlobFileName() const;
  // The data, index and BLOB extensions the table's files take.
  std::vector<std::string> FileExtensions() const;

  // ---- TBufferedTable and TTableLockHost
  bool InTransaction() const override { return in_transaction_; }
  bool WrittenSinceOpen() const override { return written_since_open_; }
  void MarkWritten() override { written_since_open_ = true; }
  bool StrictChangeDetection() const override;
  bool ForceBufferFlush() const override;
  bool HoldsLockFileLock() const override;
  TLockRetry RecordLockRetry() const override;
  [[noreturn]] void RaiseTableError(std::uint16_t code) override;

 private:
  void OpenFiles(bool check_structure);
  // The BLOB file of a table with BLOB fields, with the data file's block size,
  // encryption and opening flags.
  void OpenBlobFile();
  // The index file with the data file's page size, encryption and opening flags;
  // created anew (and the rebuild marked needed) when it is missing or unreadable.
  void OpenIndexFile();
  std::unique_ptr<TIndexFile> NewIndexFile();
  void CloseFiles();
  // Data, index and BLOB file (null when not open).
  std::array<TBufferedFile*, 3> Files() const;
  void ReadHeadersUnderReadLock(bool check_structure);
  void WriteBackEverything(bool force_data_header, bool force_disk_flush, bool trim);
  bool FlushFile(TBufferedFile& file, bool force_header, bool trim);
  void WriteBackFiles(bool trim, bool force_data_header, bool force_disk_flush, bool force_blob_header,
                      bool force_index_header);
  void ReleaseLocks();
  void EndTransactionLocks();
  bool FlushToDiskWanted(bool forced) const;
  // The journal of a physical, non-temporary table, attached to its files.
  void AttachJournal();
  bool Journaled() const { return journal_ != nullptr && !exclusive_ && !read_only_; }
  // Applies a journal left behind by a writer that died, under a table lock (taking
  // the read lock when this handle holds none). True when one was applied.
  bool RecoverAbandonedWrites();
  std::function<void()> CounterPastUndoneChange();
  // True when the current change wrote to a file or to the cache.
  bool ChangeUnderWay() const;
  // Undoes what the current change wrote and drops the cache. Never raises.
  void AbandonWrites();

  TDataDirectory& directory_;
  std::string name_;
  std::string display_name_;
  int use_count_ = 0;
  bool open_ = false;
  bool exclusive_;
  bool temporary_;
  bool read_only_ = false;
  bool read_only_by_attribute_ = false;
  bool index_rebuild_needed_ = false;
  bool keep_damaged_files_ = false;
  std::string index_open_error_;
  std::string blob_open_error_;
  bool in_transaction_ = false;
  bool written_since_open_ = false;
  TDataTableLocks* locks_ = nullptr;
  TTableDataLocks data_locks_;
  std::unique_ptr<TEngineFileLockTarget> data_lock_target_;
  TDataPassword password_;
  std::unique_ptr<TDataFile> data_file_;
  std::unique_ptr<TIndexFile> index_file_;
  std::unique_ptr<TBufferedFile> blob_file_;
  std::unique_ptr<TWriteJournal> journal_;
  // The cache and headers no longer match the files (a change failed or a journal
  // was applied): the next CheckForChanges reads them again.
  bool stale_ = false;
};

}  // namespace kiln
