// TRecordLockProtocol: the record locking a cursor does around an edit, under the
// session's LockProtocol.
//
// Pessimistic: StartEdit locks the record, re-reads it and compares its RecordHash
// with the copy the cursor holds; LockForPost has nothing left to do; EndEdit (post
// or cancel) releases the lock. Optimistic: StartEdit only re-reads and compares;
// LockForPost locks, re-reads and compares again; EndEdit releases. A record that
// changed or was deleted meanwhile raises 8708 with its lock (if taken here)
// released again.
//
// Thread-safety: used under the owning session's lock, like the table handle.
#pragma once

#include <cstdint>

#include "engine/core/data_session.h"
#include "engine/table/record_view.h"

namespace kiln {

class TDataTable;

class TRecordLockProtocol {
 public:
  TRecordLockProtocol(TDataTable& table, TLockProtocol protocol) : table_(table), protocol_(protocol) {}

  void StartEdit(std::int32_t record, const TRecordHash& held_hash);
  void LockForPost(std::int32_t record, const TRecordHash& held_hash);
  // After post or cancel: releases the record lock taken for the edit, if any.
  void EndEdit(std::int32_t record);

 private:
  void LockAndCompare(std::int32_t record, const TRecordHash& held_hash);
  // 8708 when the stored record is deleted or its hash differs from `held_hash`.
  void CompareWithStored(std::int32_t record, const TRecordHash& held_hash);

  TDataTable& table_;
  TLockProtocol protocol_;
};

}  // namespace kiln
