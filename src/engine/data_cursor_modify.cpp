// Record modification through a cursor: blank records, starting and cancelling an
// edit, insert, modify and delete with their checks and index maintenance.
#include <algorithm>

#include "engine/data_cursor.h"
#include "engine/data_cursor_sections.h"
#include "engine/data_directory.h"
#include "engine/data_engine.h"
#include "engine/data_file.h"
#include "engine/data_session.h"
#include "engine/data_table.h"
#include "engine/data_table_locks.h"
#include "engine/record_rules.h"
#include "engine/record_view.h"

namespace kiln {

namespace {

// A record lock taken for the duration of one change; released unless kept.
class TRecordLockHold {
 public:
  // A record number of 0 means no lock is held. Callers pass 0 when an edit lock already covers
  // the record, so the destructor unlocks only a lock taken for this one change, including when
  // the change ends by an exception.
  TRecordLockHold(TDataTable& table, std::int32_t record) : table_(table), record_(record) {}
  ~TRecordLockHold() {
    if (record_ != 0) table_.UnlockRecord(static_cast<std::uint64_t>(record_));
  }
  TRecordLockHold(const TRecordLockHold&) = delete;
  TRecordLockHold& operator=(const TRecordLockHold&) = delete;
  // Zeroing the number hands the lock over, and the destructor leaves it in place.
  void Keep() { record_ = 0; }

 private:
  TDataTable& table_;
  std::int32_t record_;
};

// Reads the session's lock protocol. Under the pessimistic protocol, the lock GetCurrent takes
// with `check` stays held as the edit lock until the modify.
bool Pessimistic(const TDataTable& table) {
  return table.Directory().Session().LockProtocol() == TLockProtocol::Pessimistic;
}

}  // namespace

// Throws std::invalid_argument rather than an engine error. A larger buffer is accepted, and only
// its first RecordSize bytes are used.
void TDataCursor::CheckRecordSize(std::size_t size) const {
  if (size < RecordSize()) throw std::invalid_argument("record buffer smaller than the record size");
}

void TDataCursor::InitRecord(std::span<std::uint8_t> buffer) const {
  CheckRecordSize(buffer.size());
  kiln::InitRecord(buffer.first(RecordSize()), Data().Fields(), TValueSources::System());
}

// Slot 0 is always reported as "Primary"; other slots use the descriptor's name.
std::string TDataCursor::IndexNameForErrors(int slot) const {
  return slot == 0 ? std::string("Primary") : indexes_->Descriptor(slot).name;
}

// The handle raises 10258 when the record cannot be locked; a change it detected
// on the way has already refreshed its buffers, and callers re-read the record.
void TDataCursor::LockOrRaise(std::int32_t number) { table_.LockRecord(static_cast<std::uint64_t>(number)); }

// Resets `edit_lock_` to 0 even when no lock was held, so calling it twice is harmless.
void TDataCursor::UnlockEditLock() {
  if (edit_lock_ != 0) table_.UnlockRecord(static_cast<std::uint64_t>(edit_lock_));
  edit_lock_ = 0;
}

// Slots run from 0 to SecondaryCount inclusive. On a modify, a unique key equal to the old
// record's key is skipped, since KeyExists would otherwise find the record's own entry. On an
// insert `old_record` is empty, so every unique key is looked up.
void TDataCursor::CheckUnique(std::span<const std::uint8_t> work, std::span<const std::uint8_t> old_record) {
  for (int slot = 0; slot <= SecondaryCount(); ++slot) {
    const TKeyLayout& layout = KeyLayoutOf(slot);
    if (!layout.Unique()) continue;
    std::vector<std::uint8_t> key = KeyOfRecord(slot, work);
    if (!old_record.empty() && layout.Compare(key, KeyOfRecord(slot, old_record)) == 0) continue;
    if (TIndexTree(*indexes_, slot, CompareOf(slot)).KeyExists(key))
      table_.Engine().RaiseError(KILN_KEYVIOL, {.index = IndexNameForErrors(slot), .table = TableName()});
  }
}

// Keys point at the record's link, so the link must already hold the record number that
// Data().InsertRecord returned.
void TDataCursor::InsertKeys(std::span<const std::uint8_t> record) {
  std::int32_t number = TConstRecordView(record).Link();
  for (int slot = 0; slot <= SecondaryCount(); ++slot)
    TIndexTree(*indexes_, slot, CompareOf(slot)).InsertKey(KeyOfRecord(slot, record), number);
}

// Only slots whose key actually changes are rewritten. `changed` is set to true but never cleared,
// so the caller must start it at false.
void TDataCursor::ReplaceKeys(std::span<const std::uint8_t> old_record, std::span<const std::uint8_t> new_record,
                              bool& changed) {
  std::int32_t number = TConstRecordView(new_record).Link();
  for (int slot = 0; slot <= SecondaryCount(); ++slot) {
    std::vector<std::uint8_t> old_key = KeyOfRecord(slot, old_record);
    std::vector<std::uint8_t> new_key = KeyOfRecord(slot, new_record);
    if (KeyLayoutOf(slot).Compare(old_key, new_key) == 0) continue;
    TIndexTree(*indexes_, slot, CompareOf(slot)).ReplaceKey(old_key, new_key, number);
    changed = true;
  }
}

void TDataCursor::RemoveKeys(std::span<const std::uint8_t> record) {
  for (int slot = 0; slot <= SecondaryCount(); ++slot)
    TIndexTree(*indexes_, slot, CompareOf(slot)).RemoveKey(KeyOfRecord(slot, record));
}

// The physical position comes from the copied record's link. `on_crack_` is cleared after
// PositionAfterChange, so the cursor ends on the record itself.
void TDataCursor::PositionOn(std::span<const std::uint8_t> record) {
  current_.assign(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(RecordSize()));
  physical_ = TConstRecordView(current_).Link();
  bof_ = eof_ = false;
  PositionAfterChange(false, false, true);
  on_crack_ = false;
}

// An exclusive handle that is not forced only marks the touched headers as changed; otherwise the
// buffers are flushed. In both cases `counter_` takes the change counter after these writes, and
// the bounds are recomputed.
void TDataCursor::FlushTable(bool force, bool trim, bool data_changed, bool index_changed, bool blob_changed) {
  if (table_.Exclusive() && !force) {
    if (data_changed) Data().MarkHeaderChanged();
    if (index_changed && table_.IndexFile() != nullptr) table_.IndexFile()->MarkHeaderChanged();
    if (blob_changed && table_.BlobFile() != nullptr) table_.BlobFile()->MarkHeaderChanged();
  } else {
    table_.FlushBuffers(trim, data_changed, false, blob_changed, index_changed);
  }
  counter_ = ChangeCounter();
  RecomputeBounds();
}

std::uint16_t TDataCursor::GetCurrent(std::span<std::uint8_t> buffer, bool check) {
  ReadSection section(*this);
  // With both BOF and EOF set there is no current record at all; with only one set, the matching
  // end code is returned. In every such case the buffer is cleared.
  if (bof_ && eof_) {
    ClearOut(buffer);
    return KILN_NOCURRREC;
  }
  if (bof_ || eof_) {
    ClearOut(buffer);
    return bof_ ? KILN_BOF : KILN_EOF;
  }
  LoadCurrent();
  // `check` compares the record hash in the caller's buffer against the record as stored. When
  // locking is skipped under the pessimistic protocol, neither branch below runs and no comparison
  // is made.
  if (check) {
    CheckRecordSize(buffer.size());
    std::int32_t number = CurrentRecordNumber();
    TRecordHash held = TConstRecordView(buffer).RecordHash();
    before_image_ = current_;
    if (!SkipsLocking() && Pessimistic(table_)) {
      // Moving the edit to another record first drops the lock on the previous one, so at most one
      // edit lock is held.
      if (edit_lock_ != number) {
        UnlockEditLock();
        LockOrRaise(number);
        edit_lock_ = number;
      }
      std::vector<std::uint8_t> stored = Data().ReadRecord(number);
      TConstRecordView view(stored);
      // A deleted record or a changed hash releases the edit lock before raising, so a failed
      // check keeps no lock.
      if (view.IsDeleted() || view.RecordHash() != held) {
        UnlockEditLock();
        table_.Engine().RaiseError(KILN_KEYORRECDELETED, {.table = TableName()});
      }
      // The current record and the before image are refreshed from disk, so the caller receives
      // the stored version.
      current_ = before_image_ = stored;
    } else if (!Pessimistic(table_) && TConstRecordView(before_image_).RecordHash() != held) {
      table_.Engine().RaiseError(KILN_KEYORRECDELETED, {.table = TableName()});
    }
  }
  CopyOut(buffer);
  return 0;
}

// Zeroing the before image clears its link, so a later ModifyRecord falls back to the current
// record number.
void TDataCursor::CancelEdit() {
  if (Pessimistic(table_)) UnlockEditLock();
  std::fill(before_image_.begin(), before_image_.end(), 0);
  if (blobs_) blobs_->DiscardChanges();
}

void TDataCursor::InsertRecord(std::span<std::uint8_t> buffer, bool reposition) {
  CheckRecordSize(buffer.size());
  std::fill(before_image_.begin(), before_image_.end(), 0);
  WriteSection section(*this);
  TTableHeader& header = Data().Header();
  const std::vector<TFieldDefinition>& fields = Data().Fields();
  // The next slot is locked before anything is written. The hold releases it however the insert
  // ends.
  std::int32_t slot = header.NextSlot();
  LockOrRaise(slot);
  TRecordLockHold hold(table_, slot);

  std::vector<std::uint8_t> work(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(RecordSize()));
  TRecordView view(work);
  view.SetStatus(0);
  view.SetLink(0);
  for (const TFieldDefinition& field : fields)
    if (field.IsAutoInc() && view.IsNull(field)) view.SetInteger(field, header.NextAutoIncValue());
  if (HasFieldChecks(fields)) CheckFields(view, fields, table_.Engine(), TableName(), TValueSources::System());
  view.SetRecordID(header.NextRecordId());
  CheckUnique(work, {});

  // PostBlobs sees the slot number as the link while it writes values. The link is zeroed again
  // before Data().InsertRecord, whose returned number is what the keys, the visibility layer and
  // the caller's buffer get.
  view.SetLink(slot);
  const bool blob_written = PostBlobs(work, {});
  view.SetLink(0);
  std::int32_t number = Data().InsertRecord(work);
  TRecordView(work).SetLink(number);
  InsertKeys(work);
  if (visibility_ != nullptr) visibility_->AfterRecordChanged(number, work);
  TRecordView(buffer).SetLink(number);
  RestoreReleasedBlobs(buffer, work);
  // An insert always reports the data and the index as changed; the blob file counts as changed
  // only when PostBlobs wrote something.
  FlushTable(false, false, true, true, blob_written);
  if (reposition) {
    PositionOn(work);
  } else {
    current_ = work;
  }
}

void TDataCursor::ModifyRecord(std::span<const std::uint8_t> buffer, bool unlock, bool reposition) {
  CheckRecordSize(buffer.size());
  WriteSection section(*this);
  // The number comes from the before image's link, and otherwise from the cursor's current record.
  std::int32_t number = TConstRecordView(before_image_).Link();
  if (number == 0) number = CurrentRecordNumber();
  if (number == 0) table_.Engine().RaiseError(KILN_NOCURRREC, {.table = TableName()});
  if (!IsLive(number)) table_.Engine().RaiseError(KILN_KEYORRECDELETED, {.table = TableName()});
  std::vector<std::uint8_t> stored = Data().ReadRecord(number);

  bool locked_here = false;
  if (!SkipsLocking() && edit_lock_ != number) {
    // Optimistic protocol (or an edit that took no lock): the record must still be
    // the one the edit started from.
    TRecordHash expected = TConstRecordView(before_image_).Link() == number
                               ? TConstRecordView(before_image_).RecordHash()
                               : TConstRecordView(buffer).RecordHash();
    if (TConstRecordView(stored).RecordHash() != expected)
      table_.Engine().RaiseError(KILN_KEYORRECDELETED, {.table = TableName()});
    LockOrRaise(number);
    locked_here = true;
  }
  TRecordLockHold hold(table_, locked_here ? number : 0);

  const std::vector<TFieldDefinition>& fields = Data().Fields();
  std::vector<std::uint8_t> work(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(RecordSize()));
  TRecordView view(work);
  view.SetStatus(0);
  view.SetLink(number);
  if (HasFieldChecks(fields)) CheckFields(view, fields, table_.Engine(), TableName(), TValueSources::System());
  // The record ID is carried over from the stored record, and the hash is recomputed from the
  // finished work record. The next hash check therefore compares against the new contents.
  view.SetRecordID(TConstRecordView(stored).RecordID());
  view.SetRecordHash(Data().RecordHash(work));
  CheckUnique(work, stored);

  const bool blob_written = PostBlobs(work, stored);
  Data().WriteRecord(number, work);
  if (visibility_ != nullptr) visibility_->AfterRecordChanged(number, work);
  bool index_changed = false;
  // `index_changed` stays false when no key moved, so FlushTable is told the index did not change.
  ReplaceKeys(stored, work, index_changed);
  FlushTable(false, false, true, index_changed, blob_written);
  // The edit lock is released when the caller asks for it, and always under the optimistic
  // protocol.
  if (edit_lock_ == number && (unlock || !Pessimistic(table_))) UnlockEditLock();
  std::fill(before_image_.begin(), before_image_.end(), 0);
  if (reposition) {
    PositionOn(work);
  } else {
    current_ = work;
  }
}

void TDataCursor::DeleteRecord(std::span<const std::uint8_t> buffer, bool reposition) {
  CheckRecordSize(buffer.size());
  // The before image is set before the write section is entered, and it is zeroed again once the
  // delete succeeds.
  before_image_ = current_;
  WriteSection section(*this);
  std::int32_t number = TConstRecordView(buffer).Link();
  if (number == 0) number = CurrentRecordNumber();
  if (number == 0) table_.Engine().RaiseError(KILN_NOCURRREC, {.table = TableName()});
  if (!IsLive(number)) table_.Engine().RaiseError(KILN_KEYORRECDELETED, {.table = TableName()});
  std::vector<std::uint8_t> stored = Data().ReadRecord(number);
  // On an exclusive handle the hash comparison is skipped, and the record is deleted whatever the
  // buffer holds.
  if (!table_.Exclusive() && TConstRecordView(stored).RecordHash() != TConstRecordView(buffer).RecordHash())
    table_.Engine().RaiseError(KILN_KEYORRECDELETED, {.table = TableName()});
  bool locked_here = false;
  if (!SkipsLocking() && edit_lock_ != number) {
    LockOrRaise(number);
    locked_here = true;
  }
  TRecordLockHold hold(table_, locked_here ? number : 0);

  // Keys are removed using the stored record rather than the caller's buffer, since the stored
  // record is what the trees indexed.
  CheckPendingBlobsOf(number);
  RemoveKeys(stored);
  const bool blob_written = FreeStoredBlobs(stored);
  Data().DeleteRecord(number);
  if (visibility_ != nullptr) visibility_->AfterRecordDeleted(number);
  FlushTable(false, false, true, true, blob_written);
  if (edit_lock_ == number) UnlockEditLock();
  std::fill(before_image_.begin(), before_image_.end(), 0);
  if (reposition) {
    // With reposition, the cursor is placed on the deleted record's image, taking its position
    // from that image's link.
    PositionOn(stored);
  } else {
    current_ = stored;
  }
}

}  // namespace kiln
