/*
 * Carries out the edit-time record locking a cursor asks for. The three entry points branch on the
 * protocol fixed at construction, and both lock paths end in CompareWithStored, which re-reads the
 * record from the data file and raises on a deleted or changed record. LockAndCompare undoes only
 * a lock it took itself.
 */
#include "engine/handle/record_lock_protocol.h"

#include "access/engine_error.h"
#include "engine/handle/data_table.h"

namespace kiln {

void TRecordLockProtocol::StartEdit(std::int32_t record, const TRecordHash& held_hash) {
  if (protocol_ == TLockProtocol::Pessimistic)
    LockAndCompare(record, held_hash);
  else
    CompareWithStored(record, held_hash);
}

void TRecordLockProtocol::LockForPost(std::int32_t record, const TRecordHash& held_hash) {
  if (protocol_ == TLockProtocol::Optimistic) LockAndCompare(record, held_hash);
}

void TRecordLockProtocol::EndEdit(std::int32_t record) {
  if (table_.DataLocks().OwnRecords().Contains(static_cast<std::uint64_t>(record)))
    table_.UnlockRecord(static_cast<std::uint64_t>(record));
}

void TRecordLockProtocol::LockAndCompare(std::int32_t record, const TRecordHash& held_hash) {
  const auto number = static_cast<std::uint64_t>(record);
  // A record that is in the kept set counts as not yet locked, so LockRecord is called for it and
  // UnlockRecord is called again if the comparison raises.
  const bool already_locked =
      table_.DataLocks().IsRecordLocked(number) && !table_.DataLocks().KeptRecords().Contains(number);
  if (!already_locked) table_.LockRecord(number);
  try {
    CompareWithStored(record, held_hash);
  } catch (...) {
    if (!already_locked) table_.UnlockRecord(number);
    throw;
  }
}

void TRecordLockProtocol::CompareWithStored(std::int32_t record, const TRecordHash& held_hash) {
  // Valid record numbers run from 1 to BlockCount(); a number outside that range is reported just
  // like a deleted record.
  if (record < 1 || static_cast<std::uint32_t>(record) > table_.DataFile().BlockCount())
    table_.RaiseTableError(KILN_KEYORRECDELETED);
  const std::vector<std::uint8_t> image = table_.DataFile().ReadRecord(record);
  const TConstRecordView view(image);
  if (view.IsDeleted() || view.RecordHash() != held_hash) table_.RaiseTableError(KILN_KEYORRECDELETED);
}

}  // namespace kiln
