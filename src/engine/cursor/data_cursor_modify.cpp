// Record modification through a cursor: blank records, starting and cancelling an
// edit, insert, modify and delete with their checks and index maintenance.
#include <algorithm>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/data_cursor_sections.h"
#include "engine/handle/data_table.h"
#include "engine/index/text_indexer.h"
#include "engine/lock/data_table_locks.h"
#include "engine/table/data_file.h"
#include "engine/table/record_rules.h"
#include "engine/table/record_view.h"

namespace kiln {

namespace {

// A record lock taken for the duration of one change; released unless kept.
class TRecordLockHold {
 public:
  TRecordLockHold(TDataTable& table, std::int32_t record) : table_(table), record_(record) {}
  ~TRecordLockHold() {
    if (record_ != 0) table_.UnlockRecord(static_cast<std::uint64_t>(record_));
  }
  TRecordLockHold(const TRecordLockHold&) = delete;
  TRecordLockHold& operator=(const TRecordLockHold&) = delete;
  void Keep() { record_ = 0; }

 private:
  TDataTable& table_;
  std::int32_t record_;
};

// Whether the stored record is the one a caller's copy was taken from. Records with
// equal values have equal hashes (a deleted record's slot may even be reused by an
// equal one), so the RecordID tells them apart; a copy without one (built by the
// caller) is judged by its hash alone.
bool SameRecord(const TConstRecordView& stored, const TRecordHash& held_hash, std::int32_t held_id) {
  return stored.RecordHash() == held_hash && (held_id == 0 || stored.RecordID() == held_id);
}

bool Pessimistic(const TDataTable& table) {
  return table.Directory().Session().LockProtocol() == TLockProtocol::Pessimistic;
}

}  // namespace

void TDataCursor::CheckRecordSize(std::size_t size) const {
  if (size < RecordSize()) throw std::invalid_argument("record buffer smaller than the record size");
}

void TDataCursor::CheckWritable() const {
  if (ReadOnly()) table_->Engine().RaiseError(KILN_OSEACCES, {.table = TableName()});
}

void TDataCursor::InitRecord(std::span<std::uint8_t> buffer) const {
  CheckRecordSize(buffer.size());
  kiln::InitRecord(buffer.first(RecordSize()), Data().Fields(), TValueSources::System());
}

std::string TDataCursor::IndexNameForErrors(int slot) const {
  return slot == 0 ? std::string("Primary") : indexes_->Descriptor(slot).name;
}

// The handle raises 10258 when the record cannot be locked; a change it detected
// on the way has already refreshed its buffers, and callers re-read the record.
// The table read lock the lock was taken under stays held until the operation's
// section ends, so that the record is re-read while no one can write.
void TDataCursor::LockOrRaise(std::int32_t number) {
  bool kept = false;
  table_->LockRecord(static_cast<std::uint64_t>(number), &kept);
  if (kept) record_lock_read_ = true;
}

void TDataCursor::UnlockEditLock() {
  if (edit_lock_ != 0) table_->UnlockRecord(static_cast<std::uint64_t>(edit_lock_));
  edit_lock_ = 0;
}

void TDataCursor::CheckUnique(std::span<const std::uint8_t> work, std::span<const std::uint8_t> old_record) {
  for (int slot = 0; slot <= SecondaryCount(); ++slot) {
    const TKeyLayout& layout = KeyLayoutOf(slot);
    if (!layout.Unique()) continue;
    std::vector<std::uint8_t> key = KeyOfRecord(slot, work);
    if (!old_record.empty() && layout.Compare(key, KeyOfRecord(slot, old_record)) == 0) continue;
    if (TIndexTree(*indexes_, slot, CompareOf(slot)).KeyExists(key)) RaiseKeyViolation(slot);
  }
}

std::vector<TIndexTree::KeyPlace> TDataCursor::CheckUniqueForInsert(std::span<const std::uint8_t> work) {
  std::vector<TIndexTree::KeyPlace> places(static_cast<std::size_t>(SecondaryCount() + 1));
  for (int slot = 0; slot <= SecondaryCount(); ++slot) {
    if (!KeyLayoutOf(slot).Unique()) continue;
    TIndexTree::KeyPlace place = TIndexTree(*indexes_, slot, CompareOf(slot)).FindPlace(KeyOfRecord(slot, work));
    if (place.Exists()) RaiseKeyViolation(slot);
    places[static_cast<std::size_t>(slot)] = std::move(place);
  }
  return places;
}

void TDataCursor::RaiseKeyViolation(int slot) {
  table_->Engine().RaiseError(KILN_KEYVIOL, {.index = IndexNameForErrors(slot), .table = TableName()});
}

void TDataCursor::InsertKeys(std::span<const std::uint8_t> record, std::vector<TIndexTree::KeyPlace> places) {
  std::int32_t number = TConstRecordView(record).Link();
  for (int slot = 0; slot <= SecondaryCount(); ++slot) {
    auto at = static_cast<std::size_t>(slot);
    TIndexTree::KeyPlace place = at < places.size() ? std::move(places[at]) : TIndexTree::KeyPlace{};
    TIndexTree(*indexes_, slot, CompareOf(slot)).InsertKey(KeyOfRecord(slot, record), number, std::move(place));
  }
}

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

void TDataCursor::PositionOn(std::span<const std::uint8_t> record) {
  current_.assign(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(RecordSize()));
  physical_ = TConstRecordView(current_).Link();
  bof_ = eof_ = false;
  PositionAfterChange(false, false, true);
  on_crack_ = false;
}

void TDataCursor::FlushTable(bool force, bool trim, bool data_changed, bool index_changed, bool blob_changed) {
  if (remote_) return remote_->Flush(force, trim, data_changed, index_changed, blob_changed);
  if (table_->Exclusive() && !force) {
    if (data_changed) Data().MarkHeaderChanged();
    if (index_changed && table_->IndexFile() != nullptr) table_->IndexFile()->MarkHeaderChanged();
    if (blob_changed && table_->BlobFile() != nullptr) table_->BlobFile()->MarkHeaderChanged();
  } else {
    table_->FlushBuffers(trim, data_changed, false, blob_changed, index_changed);
  }
  counter_ = ChangeCounter();
  RecomputeBounds();
}

// Starting an edit checks that the stored record is still the caller's: live, the
// same RecordID and the same RecordHash. A record that vanished while the cursor
// stood on it fails alike, also when the cursor then found no record after it.
std::uint16_t TDataCursor::GetCurrent(std::span<std::uint8_t> buffer, bool check) {
  if (remote_) {
    return RemoteRead(buffer, [this, check](std::span<std::uint8_t> into) { return remote_->GetCurrent(into, check); });
  }
  const bool was_on_record = !bof_ && !eof_;
  ReadSection section(*this);
  if (check && was_on_record && (bof_ || eof_))
    table_->Engine().RaiseError(KILN_KEYORRECDELETED, {.table = TableName()});
  if (bof_ && eof_) {
    ClearOut(buffer);
    return KILN_NOCURRREC;
  }
  if (bof_ || eof_) {
    ClearOut(buffer);
    return bof_ ? KILN_BOF : KILN_EOF;
  }
  LoadCurrent();
  if (check) {
    CheckWritable();
    CheckRecordSize(buffer.size());
    std::int32_t number = CurrentRecordNumber();
    TRecordHash held = TConstRecordView(buffer).RecordHash();
    std::int32_t held_id = TConstRecordView(buffer).RecordID();
    before_image_ = current_;
    if (!SkipsLocking() && Pessimistic(*table_)) {
      if (edit_lock_ != number) {
        UnlockEditLock();
        LockOrRaise(number);
        edit_lock_ = number;
      }
      std::vector<std::uint8_t> stored = Data().ReadRecord(number);
      TConstRecordView view(stored);
      if (view.IsDeleted() || !SameRecord(view, held, held_id)) {
        UnlockEditLock();
        table_->Engine().RaiseError(KILN_KEYORRECDELETED, {.table = TableName()});
      }
      current_ = before_image_ = stored;
    } else if (!Pessimistic(*table_) && !SameRecord(TConstRecordView(before_image_), held, held_id)) {
      table_->Engine().RaiseError(KILN_KEYORRECDELETED, {.table = TableName()});
    }
  }
  CopyOut(buffer);
  return 0;
}

void TDataCursor::CancelEdit() {
  if (remote_) return remote_->CancelEdit();
  if (Pessimistic(*table_)) UnlockEditLock();
  std::fill(before_image_.begin(), before_image_.end(), 0);
  if (blobs_) blobs_->DiscardChanges();
}

void TDataCursor::InsertRecord(std::span<std::uint8_t> buffer, bool reposition, bool keep_header, bool keep_auto_inc,
                               bool skip_unique_check, bool compute_hash) {
  if (remote_) {
    if (keep_header || keep_auto_inc || skip_unique_check || !compute_hash) RaiseNotRemote("an insert with kept values");
    return RemotePost([&] { remote_->Insert(buffer, reposition, RemoteBlobsToPost()); });
  }
  CheckWritable();
  CheckRecordSize(buffer.size());
  const InsertFlags flags{reposition, keep_header, keep_auto_inc, skip_unique_check, compute_hash};
  RunWithErrorEvent(TModifyOperation::Insert, buffer, 0, [&] { InsertOnce(buffer, flags); });
}

void TDataCursor::InsertOnce(std::span<std::uint8_t> buffer, const InsertFlags& flags) {
  std::fill(before_image_.begin(), before_image_.end(), 0);
  FireTrigger(TTriggerKind::BeforeInsert, 0, {}, buffer.first(RecordSize()));
  WriteInsert(buffer, flags);
  std::vector<std::uint8_t> inserted = current_;
  FireTrigger(TTriggerKind::AfterInsert, TConstRecordView(inserted).Link(), {}, inserted);
}

// The insertion steps in order: the work record from the caller's buffer (header
// cleared unless kept), AutoInc values, field checks, RecordID, RecordHash, unique
// keys; nothing is written before all of them passed.
void TDataCursor::WriteInsert(std::span<std::uint8_t> buffer, const InsertFlags& flags) {
  WriteSection section(*this);
  TTableHeader& header = Data().Header();
  const std::vector<TFieldDefinition>& fields = Data().Fields();
  std::int32_t slot = header.NextSlot();
  // A reused slot is locked for the insert. An appended one is not: no other user
  // can know it before the header that counts it is written, and by then the change
  // is whole; nor can anyone take a record lock while this write lock is held.
  const bool lock_slot = !SkipsLocking() && !header.NextSlotAppends();
  if (lock_slot) LockOrRaise(slot);
  TRecordLockHold hold(*table_, lock_slot ? slot : 0);

  std::vector<std::uint8_t> work(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(RecordSize()));
  TRecordView view(work);
  view.SetStatus(0);
  view.SetLink(0);
  if (!flags.keep_header) {
    view.SetRecordID(0);
    view.SetRecordHash({});
  }
  if (!flags.keep_auto_inc) {
    for (const TFieldDefinition& field : fields)
      if (field.IsAutoInc() && view.IsNull(field)) view.SetInteger(field, header.NextAutoIncValue());
  }
  if (HasFieldChecks(fields)) CheckFields(view, fields, table_->Engine(), TableName(), TValueSources::System());
  if (view.RecordID() == 0) view.SetRecordID(header.NextRecordId());
  if (flags.compute_hash) view.SetRecordHash(Data().RecordHash(work));
  // The unique keys' places stay pinned until the keys go in: nothing writes to the
  // index in between, so the inserts need no second descent.
  std::vector<TIndexTree::KeyPlace> places;
  if (!flags.skip_unique_check) places = CheckUniqueForInsert(work);

  view.SetLink(slot);
  const bool blob_written = PostBlobs(work, {});
  view.SetLink(0);
  ForgetKeptImage();
  std::int32_t number = Data().InsertRecordAsIs(work);
  TRecordView(work).SetLink(number);
  InsertKeys(work, std::move(places));
  AddTextWords(work);
  if (visibility_ != nullptr) visibility_->AfterRecordChanged(number, work);
  TRecordView(buffer).SetLink(number);
  RestoreReleasedBlobs(buffer, work);
  FlushTable(false, false, true, true, blob_written);
  if (flags.reposition) {
    PositionOn(work);
  } else {
    current_ = work;
  }
}

std::int32_t TDataCursor::RecordToModify() const {
  std::int32_t number = TConstRecordView(before_image_).Link();
  return number != 0 ? number : CurrentRecordNumber();
}

void TDataCursor::ModifyRecord(std::span<const std::uint8_t> buffer, bool unlock, bool reposition,
                               bool skip_unique_check) {
  if (remote_) {
    if (skip_unique_check) RaiseNotRemote("a change without its unique checks");
    return RemotePost([&] { remote_->Modify(buffer, unlock, reposition, RemoteBlobsToPost()); });
  }
  CheckWritable();
  CheckRecordSize(buffer.size());
  RunWithErrorEvent(TModifyOperation::Update, buffer, RecordToModify(),
                    [&] { ModifyOnce(buffer, unlock, reposition, skip_unique_check); });
}

void TDataCursor::ModifyOnce(std::span<const std::uint8_t> buffer, bool unlock, bool reposition,
                             bool skip_unique_check) {
  // The before-trigger works on a copy: it may change the values to be written.
  std::vector<std::uint8_t> record(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(RecordSize()));
  std::vector<std::uint8_t> before = before_image_;
  FireTrigger(TTriggerKind::BeforeUpdate, RecordToModify(), before, record);
  WriteModify(record, unlock, reposition, skip_unique_check);
  std::vector<std::uint8_t> written = current_;
  FireTrigger(TTriggerKind::AfterUpdate, TConstRecordView(written).Link(), before, written);
}

void TDataCursor::WriteModify(std::span<const std::uint8_t> buffer, bool unlock, bool reposition,
                              bool skip_unique_check) {
  WriteSection section(*this);
  std::int32_t number = RecordToModify();
  if (number == 0) table_->Engine().RaiseError(KILN_NOCURRREC, {.table = TableName()});
  if (!IsLive(number)) table_->Engine().RaiseError(KILN_KEYORRECDELETED, {.table = TableName()});
  std::vector<std::uint8_t> stored = Data().ReadRecord(number);

  bool locked_here = false;
  if (!SkipsLocking() && edit_lock_ != number) {
    // Optimistic protocol (or an edit that took no lock): the record must still be
    // the one the edit started from.
    TConstRecordView expected(TConstRecordView(before_image_).Link() == number ? std::span<const std::uint8_t>(before_image_)
                                                                                 : buffer);
    if (!SameRecord(TConstRecordView(stored), expected.RecordHash(), expected.RecordID()))
      table_->Engine().RaiseError(KILN_KEYORRECDELETED, {.table = TableName()});
    LockOrRaise(number);
    locked_here = true;
  }
  TRecordLockHold hold(*table_, locked_here ? number : 0);

  const std::vector<TFieldDefinition>& fields = Data().Fields();
  std::vector<std::uint8_t> work(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(RecordSize()));
  TRecordView view(work);
  view.SetStatus(0);
  view.SetLink(number);
  if (HasFieldChecks(fields)) CheckFields(view, fields, table_->Engine(), TableName(), TValueSources::System());
  view.SetRecordID(TConstRecordView(stored).RecordID());
  view.SetRecordHash(Data().RecordHash(work));
  if (!skip_unique_check) CheckUnique(work, stored);
  // Read before anything is written: the old words come from the old values.
  const std::vector<TTextFieldValue> old_text = TextBeforeChange(stored);

  const bool blob_written = PostBlobs(work, stored);
  ForgetKeptImage();
  Data().WriteRecord(number, work);
  if (visibility_ != nullptr) visibility_->AfterRecordChanged(number, work);
  bool index_changed = false;
  ReplaceKeys(stored, work, index_changed);
  if (UpdateTextWords(old_text, work)) index_changed = true;
  FlushTable(false, false, true, index_changed, blob_written);
  if (edit_lock_ == number && (unlock || !Pessimistic(*table_))) UnlockEditLock();
  std::fill(before_image_.begin(), before_image_.end(), 0);
  if (reposition) {
    PositionOn(work);
  } else {
    current_ = work;
  }
}

void TDataCursor::DeleteRecord(std::span<const std::uint8_t> buffer, bool reposition) {
  if (remote_) return RemotePost([&] { remote_->Delete(buffer, reposition); });
  CheckWritable();
  CheckRecordSize(buffer.size());
  std::int32_t number = TConstRecordView(buffer).Link();
  if (number == 0) number = CurrentRecordNumber();
  RunWithErrorEvent(TModifyOperation::Delete, buffer, number, [&] { DeleteOnce(buffer, reposition); });
}

void TDataCursor::DeleteOnce(std::span<const std::uint8_t> buffer, bool reposition) {
  before_image_ = current_;
  std::vector<std::uint8_t> before = before_image_;
  std::int32_t number = TConstRecordView(buffer).Link();
  if (number == 0) number = CurrentRecordNumber();
  FireTrigger(TTriggerKind::BeforeDelete, number, before, {});
  WriteDelete(buffer, reposition);
  FireTrigger(TTriggerKind::AfterDelete, number, before, {});
}

void TDataCursor::WriteDelete(std::span<const std::uint8_t> buffer, bool reposition) {
  WriteSection section(*this);
  std::int32_t number = TConstRecordView(buffer).Link();
  if (number == 0) number = CurrentRecordNumber();
  if (number == 0) table_->Engine().RaiseError(KILN_NOCURRREC, {.table = TableName()});
  if (!IsLive(number)) table_->Engine().RaiseError(KILN_KEYORRECDELETED, {.table = TableName()});
  std::vector<std::uint8_t> stored = Data().ReadRecord(number);
  const TConstRecordView held(buffer);
  if (!table_->Exclusive() && !SameRecord(TConstRecordView(stored), held.RecordHash(), held.RecordID()))
    table_->Engine().RaiseError(KILN_KEYORRECDELETED, {.table = TableName()});
  bool locked_here = false;
  if (!SkipsLocking() && edit_lock_ != number) {
    LockOrRaise(number);
    locked_here = true;
  }
  TRecordLockHold hold(*table_, locked_here ? number : 0);

  CheckPendingBlobsOf(number);
  // Words first: they are read from the BLOB values the delete frees.
  RemoveTextWords(stored);
  RemoveKeys(stored);
  const bool blob_written = FreeStoredBlobs(stored);
  ForgetKeptImage();
  Data().DeleteRecord(number);
  if (visibility_ != nullptr) visibility_->AfterRecordDeleted(number);
  FlushTable(false, false, true, true, blob_written);
  if (edit_lock_ == number) UnlockEditLock();
  std::fill(before_image_.begin(), before_image_.end(), 0);
  if (reposition) {
    PositionOn(stored);
  } else {
    current_ = stored;
  }
}

}  // namespace kiln
