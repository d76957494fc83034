/*
 * Takes one slot's table locks through its directory's TryLock and Release, using the TLockRanges
 * offsets for the slot number. held_ records what this handle holds, so a repeated lock or an
 * unlock of something not held does nothing. Unlocks clear their bit before releasing, so a failed
 * release still forgets the lock. While the directory's database transaction lock covers the slot,
 * the transaction bit is owned by the directory and the slot does not release the byte.
 */
#include "engine/lock/data_table_locks.h"

#include "access/engine_error.h"
#include "engine/core/data_engine.h"
#include "engine/lock/data_directory_locks.h"

namespace kiln {

TDataTableLocks::TDataTableLocks(TDataDirectoryLocks& directory, std::uint32_t slot, std::string table_name)
    : directory_(directory), slot_(slot), table_name_(std::move(table_name)) {}

void TDataTableLocks::Raise(std::uint16_t code) const {
  directory_.Engine().RaiseError(code, {.table = table_name_, .database = directory_.DisplayName()});
}

bool TDataTableLocks::ReadLock() {
  if (held_ != 0) return false;
  const auto& ranges = directory_.Settings().ranges;
  std::uint32_t draw = 0;
  const bool locked = RetryLock(directory_.Settings().table_read, [&] {
    draw = DrawReadLockByte();
    return directory_.TryLock(ranges.TableReadLock(slot_, draw));
  });
  if (!locked) Raise(KILN_READLOCK);
  // The drawn byte is kept so ReadUnlock releases the byte that was actually locked.
  read_draw_ = draw;
  held_ |= kReadHeld;
  return true;
}

void TDataTableLocks::ReadUnlock() {
  if (!Holds(kReadHeld)) return;
  held_ &= ~kReadHeld;
  if (!directory_.Release(directory_.Settings().ranges.TableReadLock(slot_, read_draw_))) Raise(KILN_READUNLOCK);
}

void TDataTableLocks::WriteLock(bool with_transaction_byte) {
  if (Holds(kWriteHeld)) return;
  const auto& settings = directory_.Settings();
  bool took_transaction_byte = false;
  // The transaction byte is taken before the write range. A byte already held, or covered by the
  // database lock, is not taken again.
  if (with_transaction_byte && !Holds(kTransHeld)) {
    if (!RetryLock(settings.table_write, [&] { return directory_.TryLock(settings.ranges.TransactionByte(slot_)); }))
      Raise(KILN_WRITELOCK);
    took_transaction_byte = true;
    held_ |= kTransHeld;
  }
  // Our own read byte lies inside the write range and would refuse it.
  const bool had_read_lock = Holds(kReadHeld);
  if (had_read_lock) ReadUnlock();
  const TLockRange range = settings.ranges.TableWriteLock(slot_);
  if (RetryLock(settings.table_write, [&] { return directory_.TryLock(range); })) {
    held_ |= kWriteHeld;
    return;
  }
  // The byte is released without raising, so the write-lock error below is the one reported.
  if (took_transaction_byte) ReleaseTransactionByte(false);
  if (had_read_lock) {
    try {
      // Restores the read lock given up above, so a failed write lock leaves the read side as it
      // was.
      ReadLock();
    } catch (const EKilnEngineError&) {
      // The write lock failure below is the one to report.
    }
  }
  Raise(KILN_WRITELOCK);
}

void TDataTableLocks::WriteUnlock(bool with_transaction_byte) {
  if (!Holds(kWriteHeld)) return;
  held_ &= ~kWriteHeld;
  bool released = directory_.Release(directory_.Settings().ranges.TableWriteLock(slot_));
  // A covered byte belongs to the database transaction lock and stays locked.
  if (with_transaction_byte && Holds(kTransHeld) && !covered_by_database_) {
    held_ &= ~kTransHeld;
    // Release comes first in the expression, so it runs even when the write-range release already
    // failed.
    released = directory_.Release(directory_.Settings().ranges.TransactionByte(slot_)) && released;
  }
  if (!released) Raise(KILN_WRITEUNLOCK);
}

bool TDataTableLocks::TransLock() {
  if (Holds(kTransHeld)) return false;
  const auto& settings = directory_.Settings();
  if (!RetryLock(settings.table_trans, [&] { return directory_.TryLock(settings.ranges.TransactionByte(slot_)); }))
    Raise(KILN_TRANSLOCK);
  held_ |= kTransHeld;
  return true;
}

void TDataTableLocks::TransUnlock() {
  if (!Holds(kTransHeld) || covered_by_database_) return;
  ReleaseTransactionByte(true);
}

void TDataTableLocks::ReleaseTransactionByte(bool raise_on_failure) {
  held_ &= ~kTransHeld;
  if (!directory_.Release(directory_.Settings().ranges.TransactionByte(slot_)) && raise_on_failure)
    Raise(KILN_TRANSUNLOCK);
}

void TDataTableLocks::SetCoveredByDatabaseTransaction(bool covered) {
  covered_by_database_ = covered;
  // Setting the bit makes TransLock return false and WriteLock skip taking the byte while the slot
  // is covered.
  if (covered)
    held_ |= kTransHeld;
  else
    held_ &= ~kTransHeld;
}

}  // namespace kiln
