// TTableDataLocks: a table handle's locks on its data file: record locks, the
// whole-table lock and semaphores, with the sets that say what the handle holds.
//
// Record r is the byte B - r of the data file, the whole-table lock [B - M, B)
// covers every record byte, semaphore s (1 … 1,024) is the byte B - M - s. Attempts
// follow the session's LockRetryCount and LockWaitTime. Inside a transaction an
// unlocked record (or the whole-table lock) is kept locked for the transaction and
// released only by ReleaseTransactionLocks at commit or rollback.
//
// Failures raise through the host with the table name: 10258 record lock, 10241
// whole-table lock, 10242 unlock of a record or the table. Semaphores report
// failure as false instead.
//
// Thread-safety: none; used under the owning session's lock (see TDataTable).
#pragma once

#include <bitset>
#include <cstdint>

#include "engine/lock/lock_ranges.h"
#include "engine/lock/lock_target.h"
#include "engine/lock/record_set.h"

namespace kiln {

// What the record and table locks need from the table handle that owns them.
class TTableLockHost {
 public:
  virtual ~TTableLockHost() = default;
  // Takes the table read lock and runs the change check when it was newly taken;
  // true when a change was detected. `newly_taken` tells whether EndRead is due.
  virtual bool BeginRead(bool& newly_taken) = 0;
  virtual void EndRead() = 0;
  // Compares the change counter on disk with the cached one (and resynchronises).
  virtual bool CheckForChanges() = 0;
  // The handle holds a table read, write or transaction lock in the lock file.
  virtual bool HoldsLockFileLock() const = 0;
  virtual bool InTransaction() const = 0;
  virtual bool StrictChangeDetection() const = 0;
  virtual bool IsLocal() const = 0;
  virtual TLockRetry RecordLockRetry() const = 0;
  [[noreturn]] virtual void RaiseTableError(std::uint16_t code) = 0;
};

class TTableDataLocks {
 public:
  enum class TRecordLockSet { Own, Transaction };

  TTableDataLocks(TTableLockHost& host, TLockRanges ranges) : host_(host), ranges_(ranges) {}

  // The data file the locks are taken on; null for a handle that takes none (remote).
  void SetTarget(TLockTarget* data_file) { target_ = data_file; }

  // True when a change of the table was detected on the way (the caller re-reads).
  // Each attempt runs under the table read lock (taken for it unless held already
  // or under strict change detection), released before each wait. With
  // `keep_read_lock` the read lock the successful attempt took stays held and
  // *keep_read_lock tells so: the caller re-reads the record under it and ends the
  // read (TTableLockHost::EndRead) when its operation ends.
  bool LockRecord(std::uint64_t record, bool* keep_read_lock = nullptr);
  void UnlockRecord(std::uint64_t record);
  void UnlockAllRecords(TRecordLockSet which);
  bool IsRecordLocked(std::uint64_t record) const {
    return own_records_.Contains(record) || kept_records_.Contains(record);
  }
  const TRecordSet& OwnRecords() const { return own_records_; }
  const TRecordSet& KeptRecords() const { return kept_records_; }

  bool LockTable();
  void UnlockTable();
  bool TableLocked() const { return table_locked_; }
  bool TableLockKept() const { return table_lock_kept_; }
  // The whole-table lock is held, directly or kept for the transaction.
  bool HoldsWholeTable() const { return table_locked_ || table_lock_kept_; }

  bool LockSemaphore(std::uint32_t semaphore);
  bool UnlockSemaphore(std::uint32_t semaphore);
  bool HoldsSemaphore(std::uint32_t semaphore) const;

  // Commit or rollback: releases what was kept for the transaction.
  void ReleaseTransactionLocks();
  // Close: releases every lock, raising nothing (the handle is going away).
  void ReleaseAll();

 private:
  bool TryLock(const TLockRange& range);
  bool Release(const TLockRange& range);
  void ReleaseRecord(std::uint64_t record, bool raise_on_failure);
  void ReleaseRecords(const TRecordSet& records, bool raise_on_failure);
  void ReleaseWholeTable(bool raise_on_failure);

  TTableLockHost& host_;
  TLockRanges ranges_;
  TLockTarget* target_ = nullptr;
  TRecordSet own_records_;
  TRecordSet kept_records_;
  bool table_locked_ = false;
  bool table_lock_kept_ = false;
  std::bitset<TLockRanges::kMaxSemaphore + 1> semaphores_;
};

}  // namespace kiln
