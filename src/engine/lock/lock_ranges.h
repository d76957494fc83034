// TLockRanges: the byte ranges of every lock of the locking protocol.
//
// All ranges are counted down from the lock base B, far beyond any real file end,
// so they never cover data:
//   lock file:  lock-file write lock [B-65535, B), its read locks one byte in
//               [B-65535, B-2]; transaction byte of slot n at B-65535-n (the
//               database transaction lock covers all 4,096 of them); below them,
//               from T = B-65535-4096 downwards, 65,535 bytes per slot for the
//               table write lock of slot n [T-65535n, T-65535(n-1)), its read
//               locks one byte in [T-65535n, T-65535n+65533]; the database write
//               lock covers the write ranges of all 4,096 slots.
//   data file:  record r at B-r, the whole-table lock [B-M, B), semaphore s at
//               B-M-s (the share-mode byte of the file layer lies below them).
// Every range of one kind lies inside the range that excludes it (a table write
// lock covers every byte a reader of the slot can hold), which is what makes the
// protocol work with exclusive byte-range locks only.
//
// Value type, no state beyond B and M; safe to share between threads.
#pragma once

#include <cstdint>

namespace kiln {

struct TLockRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  bool operator==(const TLockRange&) const = default;
  std::uint64_t End() const { return offset + length; }  // one past the last byte
};

class TLockRanges {
 public:
  static constexpr std::uint64_t kSlotRangeSize = 65'535;
  static constexpr std::uint32_t kMaxSlots = 4'096;
  static constexpr std::uint32_t kMaxSemaphore = 1'024;
  // Random read-lock bytes are drawn from 1 … kReadLockDraws and used minus one,
  // so that they fall on one of the 65,534 bytes of the read range.
  static constexpr std::uint32_t kReadLockDraws = 65'534;

  static constexpr std::uint64_t kSmallLockBase = 4'294'967'295ULL;            // 2^32 - 1
  static constexpr std::uint64_t kLargeLockBase = 9'223'372'036'854'775'807ULL;  // 2^63 - 1
  static constexpr std::uint64_t kSmallMaxRecordCount = 200'000'000ULL;
  static constexpr std::uint64_t kLargeMaxRecordCount = 1'000'000'000ULL;

  // The ranges the engine uses under its LargeFileSupport setting.
  static TLockRanges ForLargeFileSupport(bool large_file_support);

  // B is the lock base, M the maximum record count.
  TLockRanges(std::uint64_t lock_base, std::uint64_t max_record_count);

  std::uint64_t LockBase() const { return base_; }
  std::uint64_t MaxRecordCount() const { return max_records_; }

  // Lock file. `draw` is a random number in 1 … kReadLockDraws; slot in 1 … kMaxSlots.
  TLockRange LockFileReadLock(std::uint32_t draw) const;
  TLockRange LockFileWriteLock() const;
  TLockRange TransactionByte(std::uint32_t slot) const;
  TLockRange DatabaseTransactionLock() const;
  TLockRange TableReadLock(std::uint32_t slot, std::uint32_t draw) const;
  TLockRange TableWriteLock(std::uint32_t slot) const;
  TLockRange DatabaseWriteLock() const;

  // Data file. record in 1 … M; semaphore in 1 … kMaxSemaphore.
  TLockRange RecordByte(std::uint64_t record) const;
  TLockRange WholeTableLock() const;
  TLockRange SemaphoreByte(std::uint32_t semaphore) const;

 private:
  std::uint64_t SlotBase() const { return base_ - kSlotRangeSize - kMaxSlots; }  // T

  std::uint64_t base_;
  std::uint64_t max_records_;
};

}  // namespace kiln
