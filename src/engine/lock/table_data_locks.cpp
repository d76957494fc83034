/*
 * Turns a table handle's lock requests into byte locks on the data file. It records what the
 * handle holds in own_records_, kept_records_, the two table flags and the semaphores_ bitset.
 * Inside a transaction, an unlocked record or table moves from the own state to the kept state
 * without releasing its byte, and ReleaseTransactionLocks releases the kept state later. A null
 * target makes every lock and release succeed; a handle that is not local keeps only the
 * bookkeeping.
 */
#include "engine/lock/table_data_locks.h"

#include <vector>

#include "access/engine_error.h"

namespace kiln {

bool TTableDataLocks::TryLock(const TLockRange& range) { return target_ == nullptr || target_->Lock(range); }

bool TTableDataLocks::Release(const TLockRange& range) { return target_ == nullptr || target_->Unlock(range); }

bool TTableDataLocks::LockRecord(std::uint64_t record, bool* keep_read_lock) {
  const bool keep_asked = keep_read_lock != nullptr;
  if (keep_asked) *keep_read_lock = false;
  // The whole-table lock already covers every record byte, so nothing is taken and no change is
  // reported.
  if (HoldsWholeTable()) return false;
  if (record == 0 || record > ranges_.MaxRecordCount() || own_records_.Contains(record))
    host_.RaiseTableError(KILN_RECLOCKFAILED);
  bool changed = false;
  // A record kept for the transaction still holds its byte, so it is taken back without any
  // attempt.
  if (!kept_records_.Contains(record) && host_.IsLocal()) {
    const TLockRetry retry = host_.RecordLockRetry();
    const bool strict = host_.StrictChangeDetection();
    // failures counts attempts: with retry_count 2 the third failure raises, giving three
    // attempts. The read lock an attempt took is ended before each wait.
    for (std::uint64_t failures = 0;;) {
      bool took_read = false;
      if (!strict && host_.BeginRead(took_read)) changed = true;
      const bool locked = TryLock(ranges_.RecordByte(record));
      // Only on this path does the read lock outlive the loop; the caller must then call EndRead.
      if (locked && took_read && keep_asked) {
        *keep_read_lock = true;
        break;
      }
      if (took_read) host_.EndRead();
      if (locked) break;
      if (++failures > retry.retry_count) host_.RaiseTableError(KILN_RECLOCKFAILED);
      SleepMilliseconds(retry.wait_ms);
    }
  }
  own_records_.Add(record);
  kept_records_.Remove(record);
  return changed;
}

void TTableDataLocks::UnlockRecord(std::uint64_t record) {
  if (HoldsWholeTable() && !IsRecordLocked(record)) return;  // LockRecord took nothing either
  if (!IsRecordLocked(record)) host_.RaiseTableError(KILN_UNLOCKFAILED);
  // Inside a transaction the byte stays locked; a record found only in kept_records_ stays there.
  if (host_.InTransaction()) {
    if (own_records_.Contains(record)) {
      own_records_.Remove(record);
      kept_records_.Add(record);
    }
    return;
  }
  ReleaseRecord(record, true);
}

void TTableDataLocks::ReleaseRecord(std::uint64_t record, bool raise_on_failure) {
  own_records_.Remove(record);
  kept_records_.Remove(record);
  if (host_.IsLocal() && !Release(ranges_.RecordByte(record)) && raise_on_failure)
    host_.RaiseTableError(KILN_UNLOCKFAILED);
}

void TTableDataLocks::UnlockAllRecords(TRecordLockSet which) {
  if (which == TRecordLockSet::Own) {
    const std::vector<std::uint64_t> members = own_records_.Members();
    // Goes through UnlockRecord, so inside a transaction the records and the table lock become
    // kept instead of released.
    for (auto record = members.rbegin(); record != members.rend(); ++record) UnlockRecord(*record);  // see ReleaseRecords
    if (table_locked_) UnlockTable();
    return;
  }
  ReleaseRecords(kept_records_, true);
  if (table_lock_kept_) ReleaseWholeTable(true);
}

// Record bytes count down from the lock base, so the highest record number has the
// lowest offset. The kernel keeps an owner's locks sorted by offset and walks them
// from the lowest to find the one to release: releasing from the lowest offset up
// costs a constant step each, the other way round a walk over every lock still held
// (quadratic at the commit of a transaction that changed many records).
void TTableDataLocks::ReleaseRecords(const TRecordSet& records, bool raise_on_failure) {
  const std::vector<std::uint64_t> members = records.Members();
  for (auto record = members.rbegin(); record != members.rend(); ++record) ReleaseRecord(*record, raise_on_failure);
}

bool TTableDataLocks::LockTable() {
  // Refused while any record lock or the table lock is held, kept ones included.
  if (HoldsWholeTable() || !own_records_.Empty() || !kept_records_.Empty())
    host_.RaiseTableError(KILN_LOCKED);
  bool changed = false;
  if (!table_lock_kept_ && host_.IsLocal()) {
    const TLockRange range = ranges_.WholeTableLock();
    if (!RetryLock(host_.RecordLockRetry(), [&] { return TryLock(range); })) host_.RaiseTableError(KILN_LOCKED);
    // The change check runs only when the handle holds no lock-file lock of the table.
    if (!host_.HoldsLockFileLock()) changed = host_.CheckForChanges();
  }
  table_lock_kept_ = false;
  table_locked_ = true;
  return changed;
}

void TTableDataLocks::UnlockTable() {
  if (!table_locked_) host_.RaiseTableError(KILN_UNLOCKFAILED);
  table_locked_ = false;
  if (host_.InTransaction()) {
    table_lock_kept_ = true;
    return;
  }
  if (host_.IsLocal() && !Release(ranges_.WholeTableLock())) host_.RaiseTableError(KILN_UNLOCKFAILED);
}

void TTableDataLocks::ReleaseWholeTable(bool raise_on_failure) {
  const bool held = table_locked_ || table_lock_kept_;
  table_locked_ = table_lock_kept_ = false;
  if (held && host_.IsLocal() && !Release(ranges_.WholeTableLock()) && raise_on_failure)
    host_.RaiseTableError(KILN_UNLOCKFAILED);
}

bool TTableDataLocks::LockSemaphore(std::uint32_t semaphore) {
  // Not re-entrant: a semaphore already held reports false. Bit 0 of semaphores_ is never used.
  if (semaphore < 1 || semaphore > TLockRanges::kMaxSemaphore || semaphores_.test(semaphore)) return false;
  if (host_.IsLocal()) {
    const TLockRange range = ranges_.SemaphoreByte(semaphore);
    if (!RetryLock(host_.RecordLockRetry(), [&] { return TryLock(range); })) return false;
  }
  semaphores_.set(semaphore);
  return true;
}

bool TTableDataLocks::UnlockSemaphore(std::uint32_t semaphore) {
  if (semaphore < 1 || semaphore > TLockRanges::kMaxSemaphore || !semaphores_.test(semaphore)) return false;
  // The bit is cleared before the release, so a failed release still leaves the semaphore marked
  // free.
  semaphores_.reset(semaphore);
  return !host_.IsLocal() || Release(ranges_.SemaphoreByte(semaphore));
}

bool TTableDataLocks::HoldsSemaphore(std::uint32_t semaphore) const {
  return semaphore >= 1 && semaphore <= TLockRanges::kMaxSemaphore && semaphores_.test(semaphore);
}

void TTableDataLocks::ReleaseTransactionLocks() { UnlockAllRecords(TRecordLockSet::Transaction); }

void TTableDataLocks::ReleaseAll() {
  // Nothing raises here: releases pass false, and the result of UnlockSemaphore is ignored.
  ReleaseRecords(own_records_, false);
  ReleaseRecords(kept_records_, false);
  ReleaseWholeTable(false);
  for (std::uint32_t s = 1; s <= TLockRanges::kMaxSemaphore; ++s)
    if (semaphores_.test(s)) UnlockSemaphore(s);
}

}  // namespace kiln
