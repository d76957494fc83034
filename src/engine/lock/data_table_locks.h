// TDataTableLocks: one table's slot in its directory's lock file and the table
// read, write and transaction locks taken on that slot's ranges.
//
// The held flags say what this handle holds: bit 0 the table read lock, bit 1 the
// table write lock, bit 2 the slot's transaction byte (also set for every slot while
// the directory holds the database transaction lock, which covers all transaction
// bytes). A read lock is one random byte of the slot's read range; the write lock is
// the whole range, so readers exclude a writer and readers share.
//
// Failures raise with the table and database name: 10225/10226 read lock/unlock,
// 10227/10228 write lock/unlock, 10229/10230 transaction lock/unlock. A failed lock
// leaves nothing locked that the call took.
//
// Thread-safety: none; used under the owning session's lock. Lives as long as the
// directory's TDataDirectoryLocks, which owns it.
#pragma once

#include <cstdint>
#include <string>

namespace kiln {

class TDataDirectoryLocks;

class TDataTableLocks {
 public:
  static constexpr std::uint8_t kReadHeld = 1;
  static constexpr std::uint8_t kWriteHeld = 2;
  static constexpr std::uint8_t kTransHeld = 4;

  TDataTableLocks(TDataDirectoryLocks& directory, std::uint32_t slot, std::string table_name);
  TDataTableLocks(const TDataTableLocks&) = delete;
  TDataTableLocks& operator=(const TDataTableLocks&) = delete;

  std::uint32_t Slot() const { return slot_; }
  const std::string& TableName() const { return table_name_; }
  std::uint8_t HeldFlags() const { return held_; }
  bool Holds(std::uint8_t flags) const { return (held_ & flags) != 0; }

  // True when newly taken; false when a read, write or transaction lock is held.
  bool ReadLock();
  void ReadUnlock();
  // Takes the slot's transaction byte first when asked and not yet held. A read lock
  // this handle holds is given up: the write range covers it.
  void WriteLock(bool with_transaction_byte);
  void WriteUnlock(bool with_transaction_byte);
  // True when newly taken.
  bool TransLock();
  void TransUnlock();

  // The directory took or released the database transaction lock for every slot.
  void SetCoveredByDatabaseTransaction(bool covered);

 private:
  void ReleaseTransactionByte(bool raise_on_failure);
  [[noreturn]] void Raise(std::uint16_t code) const;

  TDataDirectoryLocks& directory_;
  std::uint32_t slot_;
  std::string table_name_;
  std::uint8_t held_ = 0;
  std::uint32_t read_draw_ = 0;
  bool covered_by_database_ = false;
};

}  // namespace kiln
