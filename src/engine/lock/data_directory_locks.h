// TDataDirectoryLocks: a database directory's lock file and the locks on it.
//
// The lock file gives every table name a slot number (appended, never removed or
// reordered; at most 4,096, the 4,097th raises 9480) and carries, far beyond its
// end, the lock-file read and write locks, the table locks of every slot
// (TDataTableLocks) and the database-wide transaction and write locks (see
// TLockRanges for the offsets).
//
// When the lock file cannot be created or opened, or carries the read-only
// attribute, locking is disabled: every lock and unlock on the lock file then
// succeeds without doing anything and slots are numbered in memory only.
//
// Failures raise with the database's display name: 10221/10222 lock-file read
// lock/unlock, 10223/10224 lock-file write lock/unlock, 10229/10230 database
// transaction and write lock/unlock, 8961 for a lock file whose content is
// inconsistent, 9480 past the slot limit.
//
// Thread-safety: none; a directory belongs to one session and is used under that
// session's lock. Other sessions and processes are met only through the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lock/data_table_locks.h"
#include "engine/lock/lock_ranges.h"
#include "engine/lock/lock_target.h"

namespace kiln {

class TDataEngine;

// Lock ranges and the attempt loops of the lock-file locks.
struct TDirectoryLockSettings {
  TLockRanges ranges = TLockRanges::ForLargeFileSupport(false);
  TLockRetry lock_file{32'768, 3};
  TLockRetry table_read{32'768, 3};
  TLockRetry table_write{32'768, 3};
  TLockRetry table_trans{32'768, 3};
};

// How a directory reaches its lock file (a physical file, or one in memory for
// the in-memory database). Every call reports failure instead of raising.
class TLockFileOpener {
 public:
  virtual ~TLockFileOpener() = default;
  virtual bool Exists() = 0;
  // Creates the file when no file of that name exists; null when that failed.
  virtual std::unique_ptr<TLockFileStore> CreateNew() = 0;
  // Opens the existing file for shared use; null when that failed.
  virtual std::unique_ptr<TLockFileStore> OpenShared() = 0;
  // Names (without extension) of the table data files in the directory, in the
  // order the directory listing gives them.
  virtual std::vector<std::string> TableFileNames() = 0;
};

class TDataDirectoryLocks {
 public:
  static constexpr int kOpenAttempts = 11;
  static constexpr std::uint32_t kOpenWaitMs = 100;

  TDataDirectoryLocks(TDataEngine& engine, std::string display_name, TDirectoryLockSettings settings);
  ~TDataDirectoryLocks();
  TDataDirectoryLocks(const TDataDirectoryLocks&) = delete;
  TDataDirectoryLocks& operator=(const TDataDirectoryLocks&) = delete;

  // Creates the lock file when missing (its slots taken from the table files
  // present), then opens it shared. Never raises for a file that cannot be created
  // or opened: locking is disabled instead.
  void OpenLockFile(TLockFileOpener& opener);
  // Uses an already opened lock file; null disables locking.
  void AttachLockFile(std::unique_ptr<TLockFileStore> file);
  void CloseLockFile();

  bool LockingDisabled() const { return file_ == nullptr; }
  TDataEngine& Engine() const { return engine_; }
  const std::string& DisplayName() const { return display_name_; }
  const TDirectoryLockSettings& Settings() const { return settings_; }

  void LockFileReadLock();
  void LockFileReadUnlock();
  void LockFileWriteLock();
  void LockFileWriteUnlock();

  // The slot of `table_name` (compared without regard to case), appending one to
  // the lock file when the name has none yet.
  TDataTableLocks& GetTableLocks(std::string_view table_name);
  std::size_t SlotCount() const { return slots_.size(); }
  TDataTableLocks& SlotAt(std::uint32_t slot) const { return *slots_.at(slot - 1); }

  // All 4,096 transaction bytes; every slot counts as transaction-locked meanwhile.
  void LockDatabaseForTransaction();
  void UnlockDatabaseForTransaction();
  bool DatabaseTransactionLocked() const { return database_transaction_; }
  // The write ranges of all slots.
  void WriteLockDatabase();
  void WriteUnlockDatabase();

  // Lock primitives of the lock file for the slots: always true while disabled.
  bool TryLock(const TLockRange& range);
  bool Release(const TLockRange& range);

 private:
  void ReadSlotsIfChanged();
  bool AppendSlotNames(const std::vector<std::string>& names);
  void AppendAndWrite(const std::vector<std::string>& names);
  void WriteSlots();
  TDataTableLocks* FindSlot(std::string_view table_name) const;
  void AddSlot(std::string name);
  void FillNewFile(std::unique_ptr<TLockFileStore> file, const std::vector<std::string>& table_names);
  [[noreturn]] void Raise(std::uint16_t code, const std::string& table = {}) const;

  TDataEngine& engine_;
  std::string display_name_;
  TDirectoryLockSettings settings_;
  std::unique_ptr<TLockFileStore> file_;
  std::optional<std::int32_t> cached_counter_;
  std::uint32_t read_draw_ = 0;
  bool database_transaction_ = false;
  std::vector<std::unique_ptr<TDataTableLocks>> slots_;
};

}  // namespace kiln
