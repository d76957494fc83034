/*
 * Computes every lock range as an offset counted down from base_, the lock base. The maximum
 * record count, max_records_, fixes where the data-file semaphores start below the record bytes.
 * The constructor rejects a base too small for the ranges of either file. As a result, every
 * subtraction in the accessors stays above zero for arguments in their documented ranges.
 */
#include "engine/lock/lock_ranges.h"

#include <stdexcept>

namespace kiln {

namespace {

constexpr TLockRange Byte(std::uint64_t offset) { return {offset, 1}; }

}  // namespace

TLockRanges TLockRanges::ForLargeFileSupport(bool large_file_support) {
  return large_file_support ? TLockRanges(kLargeLockBase, kLargeMaxRecordCount)
                            : TLockRanges(kSmallLockBase, kSmallMaxRecordCount);
}

TLockRanges::TLockRanges(std::uint64_t lock_base, std::uint64_t max_record_count)
    : base_(lock_base), max_records_(max_record_count) {
  // The lowest byte in use is the share-mode byte of the data file or the bottom of
  // the database write lock, whichever is lower; both must stay above zero.
  const std::uint64_t lock_file_span = kSlotRangeSize + kMaxSlots + kMaxSlots * kSlotRangeSize;
  // Example with the small setting: the lock file needs 65,535 + 4,096 + 268,431,360 = 268,500,991
  // bytes and the data file 200,001,025, both below the base 4,294,967,295.
  const std::uint64_t data_file_span = max_record_count + kMaxSemaphore + 1;
  if (lock_base <= lock_file_span || lock_base <= data_file_span)
    throw std::invalid_argument("lock base too small for the lock ranges");
}

TLockRange TLockRanges::LockFileReadLock(std::uint32_t draw) const {
  // Subtracting one maps draws 1 … 65,534 onto B-65,535 … B-2, inside LockFileWriteLock; with the
  // small base draw 1 gives 4,294,901,760.
  return Byte(base_ - kSlotRangeSize + (draw - 1));
}

TLockRange TLockRanges::LockFileWriteLock() const { return {base_ - kSlotRangeSize, kSlotRangeSize}; }

// Slots 1 … 4,096 give the bytes just below the lock-file write range, exactly the bytes
// DatabaseTransactionLock covers from SlotBase().
TLockRange TLockRanges::TransactionByte(std::uint32_t slot) const { return Byte(base_ - kSlotRangeSize - slot); }

TLockRange TLockRanges::DatabaseTransactionLock() const { return {SlotBase(), kMaxSlots}; }

TLockRange TLockRanges::TableReadLock(std::uint32_t slot, std::uint32_t draw) const {
  // Slot n's read bytes lie inside TableWriteLock(n), so a writer of the slot excludes every
  // reader of it.
  return Byte(SlotBase() - kSlotRangeSize * slot + (draw - 1));
}

TLockRange TLockRanges::TableWriteLock(std::uint32_t slot) const {
  return {SlotBase() - kSlotRangeSize * slot, kSlotRangeSize};
}

TLockRange TLockRanges::DatabaseWriteLock() const {
  const std::uint64_t span = std::uint64_t{kMaxSlots} * kSlotRangeSize;
  return {SlotBase() - span, span};
}

TLockRange TLockRanges::RecordByte(std::uint64_t record) const { return Byte(base_ - record); }

TLockRange TLockRanges::WholeTableLock() const { return {base_ - max_records_, max_records_}; }

TLockRange TLockRanges::SemaphoreByte(std::uint32_t semaphore) const {
  return Byte(base_ - max_records_ - semaphore);
}

}  // namespace kiln
