/*
 * Connects the generic data set to an engine cursor. OpenCursorHandle makes the cursor, then
 * OpenHandle reads the field definitions, builds the fields and lays out each record buffer: the
 * cursor's record image, then the calculated-field slots, then five bytes of record number and
 * bookmark flag, then room for the largest bookmark. Fetches fill buffers through the cursor and
 * stamp them with a flag and a bookmark; the record number stays -1 until it is asked for. Edits
 * keep a copy of the buffer in old_values_ and post through the cursor's insert and modify calls,
 * while BLOB values go through the cursor's BLOB calls instead of the image.
 */
#include "access/kiln_data_set.h"

#include <algorithm>
#include <cstring>

#include "access/engine_error.h"
#include "access/kiln_engine_component.h"
#include "access/kiln_field_values.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"
#include "expr/cursor_filter_source.h"
#include "expr/filter_list.h"

namespace kiln {

namespace {

// Record information: the record number (int32) and the bookmark flag.
constexpr std::size_t kInfoSize = 5;

}  // namespace

TKilnDataSet::TKilnDataSet(std::string name) : TKilnBaseDataSet(std::move(name)) {}

// The concrete data set has closed itself; what is left goes with the members.
TKilnDataSet::~TKilnDataSet() = default;

void TKilnDataSet::RaiseEngineCode(std::uint16_t code, const std::string& detail) const {
  // The table supplies the engine and the names used in the error text.
  TDataTable& table = cursor_->Table();
  RaiseCursorError(table.Engine(), code, table.DisplayName(), table.Directory().DisplayName(), detail);
  // Reached only if RaiseCursorError returns without raising, which the message ties to code 0;
  // the function never returns normally.
  throw std::logic_error("no engine error raised for code 0");
}

// ---------------------------------------------------------------- cursor

void TKilnDataSet::SetCursor(std::unique_ptr<TDataCursor> cursor) { cursor_ = std::move(cursor); }

namespace {

// Raises a remote cursor's block size to at least `records` while it lives.
class TBlockSizeScope {
 public:
  // A null or local cursor leaves saved_ at 0, so the destructor changes nothing.
  TBlockSizeScope(TDataCursor* cursor, int records) : cursor_(cursor) {
    if (cursor_ == nullptr || !cursor_->Remote()) return;
    saved_ = cursor_->RemoteBlockSize();
    // The block size is only ever raised, and to at least 1 record. With a saved size of 10 and 25
    // buffers it becomes 25, and it goes back to 10 when the scope ends.
    cursor_->SetRemoteBlockSize(std::max<std::uint32_t>(saved_, static_cast<std::uint32_t>(std::max(records, 1))));
  }
  ~TBlockSizeScope() {
    if (saved_ != 0) cursor_->SetRemoteBlockSize(saved_);
  }
  TBlockSizeScope(const TBlockSizeScope&) = delete;
  TBlockSizeScope& operator=(const TBlockSizeScope&) = delete;

 private:
  TDataCursor* cursor_;
  std::uint32_t saved_ = 0;
};

}  // namespace

int TKilnDataSet::FillForward() {
  // Lets a remote cursor bring the whole buffer window in fewer round trips.
  TBlockSizeScope scope(cursor_.get(), BufferCount());
  return TDataSet::FillForward();
}

int TKilnDataSet::FillBackward() {
  TBlockSizeScope scope(cursor_.get(), BufferCount());
  return TDataSet::FillBackward();
}

void TKilnDataSet::DestroyCursor() {
  // Filter hooks and the visibility link are cleared before the filter objects and the cursor they
  // point into are destroyed.
  expression_filter_ = event_filter_ = nullptr;
  remote_filter_ = 0;
  if (cursor_) cursor_->SetVisibility(nullptr);
  filter_list_.reset();
  filter_source_.reset();
  cursor_.reset();
}

void TKilnDataSet::OpenCursorHandle(bool /*info_only*/) {
  // The database hold is taken first; on failure it is released again after the partly made cursor
  // is destroyed, so no hold outlives a failed open.
  HoldDatabase(hrCursor, true);
  try {
    CreateCursor();
    // CreateCursor may leave cursor_ empty without throwing; that case is turned into an error
    // here.
    if (!cursor_) RaiseError("Error creating table handle");
  } catch (...) {
    DestroyCursor();
    HoldDatabase(hrCursor, false);
    throw;
  }
}

void TKilnDataSet::OpenHandle() {
  // record_size_ must be known before LayOutBuffers places the calculated slots and info bytes
  // after the image.
  record_size_ = cursor_->RecordSize();
  ReadFieldDefs();
  CreateFields();
  BindFields();
  if (auto_display_labels_) ApplyDisplayLabels();
  // Needs the fields created and bound, because calculated fields get their offsets here.
  LayOutBuffers();
  AfterCursorOpen();
  // Filters go in only after AfterCursorOpen, and the cursor is then put on the first record.
  if (Filtered()) InstallFilters();
  cursor_->First();
}

void TKilnDataSet::ReadFieldDefs() { ReadEngineFieldDefs(cursor_->Table().DataFile().Fields()); }

// The cursor lives only while `work` runs. It and the hold with `reason` are released both on
// success and on failure.
void TKilnDataSet::WithPassingCursor(int reason, const std::function<void()>& work) {
  HoldDatabase(reason, true);
  try {
    CreateCursor();
    if (work) work();
  } catch (...) {
    DestroyCursor();
    HoldDatabase(reason, false);
    throw;
  }
  DestroyCursor();
  HoldDatabase(reason, false);
}

// Field definitions can be read while closed by opening a cursor just for the read.
void TKilnDataSet::ReadDefsClosed() { WithPassingCursor(hrFieldDefs, [this] { ReadFieldDefs(); }); }

void TKilnDataSet::ReleaseHandle() {
  DestroyCursor();
  // The old-value and filter buffers are sized from the cursor, so they go with it.
  old_values_.clear();
  filter_buffer_.clear();
  HoldDatabase(hrCursor, false);
}

void TKilnDataSet::ApplyDisplayLabels() {
  for (int i = 0; i < Fields().Count(); ++i) {
    TField& field = Fields()[i];
    // Calculated and lookup fields and fields with no engine number have no descriptor to label
    // them.
    if (field.FieldKind() != fkData || field.FieldNo() < 1) continue;
    const std::string& description = Descriptor(field.FieldNo()).description;
    if (!description.empty()) field.SetDisplayLabel(description);
  }
}

void TKilnDataSet::LayOutBuffers() {
  calc_size_ = 0;
  for (int i = 0; i < Fields().Count(); ++i) {
    TField& field = Fields()[i];
    if (!field.IsCalculated()) continue;
    field.SetOffset(static_cast<int>(calc_size_));
    // Each calculated field takes its slot after the one before it; for example, slots of 8 and 12
    // bytes give offsets 0 and 8 and a calc_size_ of 20.
    calc_size_ += CalcSlotSize(field.DataType(), field.Size());
  }
  info_offset_ = record_size_ + calc_size_;
  bookmark_offset_ = info_offset_ + kInfoSize;
  bookmark_room_ = 4;
  // Slot 0 and every secondary index are checked, so the room fits the longest key and is at least
  // 4 bytes. For example, with record_size_ 100, calc_size_ 20 and a longest key of 12, the info
  // bytes sit at 120, the bookmark at 125 and a buffer is 137 bytes.
  for (int slot = 0; slot <= cursor_->SecondaryCount(); ++slot)
    bookmark_room_ = std::max<std::size_t>(bookmark_room_, cursor_->KeyLayoutOf(slot).KeyLength());
  buffer_size_ = bookmark_offset_ + bookmark_room_;
  old_values_.assign(buffer_size_, 0);
  // old_values_ starts as a blank record rather than all zeros, so reading old values before any
  // edit gives the cursor's initial record.
  FillBlankRecord(old_values_.data());
  filter_buffer_.assign(buffer_size_, 0);
  ResetKeys();
}

const TFieldDefinition& TKilnDataSet::Descriptor(int field_no) const {
  const std::vector<TFieldDefinition>& fields = cursor_->Table().DataFile().Fields();
  if (field_no < 1 || static_cast<std::size_t>(field_no) > fields.size()) RaiseError("Field index out of range");
  return fields[static_cast<std::size_t>(field_no - 1)];
}

bool TKilnDataSet::InCurrentIndex(const TField& field) const {
  if (!cursor_ || field.FieldKind() != fkData) return false;
  const int slot = cursor_->CurrentIndex();
  if (slot < 0 || slot > cursor_->SecondaryCount()) return false;
  const std::vector<int> key_fields = cursor_->IndexDescriptorOf(slot).FieldList();
  return std::find(key_fields.begin(), key_fields.end(), field.FieldNo()) != key_fields.end();
}

// ---------------------------------------------------------------- buffers

TRecordBuffer TKilnDataSet::NewRecordBuffer() { return new std::uint8_t[buffer_size_](); }

// Pairs with NewRecordBuffer's array new.
void TKilnDataSet::DisposeRecordBuffer(TRecordBuffer buffer) { delete[] buffer; }

// Only the calculated slots are cleared; the record image before them is left as fetched.
void TKilnDataSet::ZeroCalcArea(TRecordBuffer buffer) { std::memset(buffer + record_size_, 0, calc_size_); }

std::int32_t TKilnDataSet::RecordNumberOf(TRecordBuffer buffer) const {
  std::int32_t number;
  // memcpy is used because info_offset_ need not be aligned for an int32.
  std::memcpy(&number, buffer + info_offset_, sizeof number);
  return number;
}

void TKilnDataSet::SetRecordNumberOf(TRecordBuffer buffer, std::int32_t number) const {
  std::memcpy(buffer + info_offset_, &number, sizeof number);
}

TBookmarkFlag TKilnDataSet::ReadBookmarkFlag(TRecordBuffer buffer) const {
  // The flag is the fifth byte of the info area, after the 4-byte record number.
  return static_cast<TBookmarkFlag>(buffer[info_offset_ + 4]);
}

void TKilnDataSet::WriteBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) { buffer[info_offset_ + 4] = flag; }

void TKilnDataSet::ReadBookmark(TRecordBuffer buffer, TBookmark& bookmark) const {
  const std::uint8_t* area = BookmarkArea(buffer);
  // Copies no more than the room reserved in the buffer, even if the cursor reports a longer
  // bookmark.
  bookmark.assign(area, area + std::min(cursor_->BookmarkSize(), bookmark_room_));
}

void TKilnDataSet::WriteBookmark(TRecordBuffer buffer, const TBookmark& bookmark) {
  // Zeroing first means a shorter bookmark leaves no bytes of an earlier, longer one; a longer one
  // is cut to bookmark_room_.
  std::memset(BookmarkArea(buffer), 0, bookmark_room_);
  std::memcpy(BookmarkArea(buffer), bookmark.data(), std::min(bookmark.size(), bookmark_room_));
}

TRecordBuffer TKilnDataSet::ActiveRecordBuffer() const {
  switch (State()) {
    case dsEdit:
    case dsInsert:
    case dsNewValue: return ActiveBuffer();
    case dsBrowse:
    // A browsing data set with no records has no active record, so reads see nullptr.
    case dsBlockRead: return IsEmpty() ? nullptr : ActiveBuffer();
    case dsCalcFields:
    case dsFilter:
    case dsInternalCalc: return StateBuffer();
    // In key-setting mode field values go to the current key buffer, not the record.
    case dsSetKey: return const_cast<std::uint8_t*>(keys_[key_index_].record.data());
    case dsOldValue: return old_values_.empty() ? nullptr : const_cast<std::uint8_t*>(old_values_.data());
    default: return nullptr;
  }
}

// ---------------------------------------------------------------- navigation

void TKilnDataSet::MoveToFirst() {
  on_crack_ = false;
  cursor_->First();
}

void TKilnDataSet::MoveToLast() {
  on_crack_ = false;
  cursor_->Last();
}

void TKilnDataSet::MoveToBookmark(const TBookmark& bookmark) {
  on_crack_ = false;
  // A bookmark that no longer exists is raised as record-not-found.
  if (!cursor_->GotoBookmark(bookmark, false)) RaiseEngineCode(KILN_RECNOTFOUND);
}

// A record that went away since the buffer was read leaves the cursor on the one
// after it, which the next forward fetch must return rather than step over.
void TKilnDataSet::MoveToBufferRecord(TRecordBuffer buffer) {
  TBookmark bookmark;
  ReadBookmark(buffer, bookmark);
  const bool found = cursor_->GotoBookmark(bookmark, false);
  // The crack is only set when the cursor still stands inside the data; at either end the next
  // fetch moves normally.
  on_crack_ = !found && !cursor_->Bof() && !cursor_->Eof();
}

TGetResult TKilnDataSet::FetchRecord(TRecordBuffer buffer, TGetMode mode, bool check) {
  if (!cursor_) return grError;
  std::uint16_t code = 0;
  std::exception_ptr failure;
  try {
    const std::span<std::uint8_t> image = Image(buffer);
    // On a crack the cursor already stands on the record that should come next, so a forward fetch
    // reads it in place.
    if (mode == gmCurrent || (mode == gmNext && on_crack_)) {
      code = cursor_->GetCurrent(image);
    } else if (mode == gmNext) {
      code = cursor_->Next(image);
    } else {
      code = cursor_->Prior(image);
    }
  } catch (const std::exception& error) {
    code = ErrorCodeOf(error);
    failure = std::current_exception();
  }
  // The crack applies to one fetch only, whatever its result.
  on_crack_ = false;
  switch (code) {
    case 0:
      // -1 marks the number as unknown; CurrentRecordNumber works it out the first time it is
      // asked for.
      SetRecordNumberOf(buffer, -1);
      WriteBookmarkFlag(buffer, bfCurrent);
      WriteBookmark(buffer, cursor_->GetBookmark());
      ZeroCalcArea(buffer);
      // Calculated slots are cleared before the calc handlers run, so stale values from the
      // buffer's last record are never seen.
      CalculateFields(buffer);
      return grOK;
    case KILN_BOF: return grBOF;
    case KILN_EOF: return grEOF;
    default: break;
  }
  if (check) {
    // Engine errors pass as raised; anything else becomes the cursor's error.
    if (failure && ErrorCodeOf(failure) != KILN_OSUNKNOWN) std::rethrow_exception(failure);
    // Holds the text of the caught exception, or stays empty when the cursor returned a code
    // without throwing.
    std::string detail;
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      detail = error.what();
    }
    RaiseEngineCode(code, detail);
  }
  // Without `check`, every failure other than BOF and EOF becomes grError with no exception.
  return grError;
}

int TKilnDataSet::CountVisible() {
  // When the engine does not count through filters, an active filter gives the physical record
  // count instead.
  if (!TKilnEngine::Instance().FilterRecordCounts() && FiltersActive())
    return static_cast<int>(cursor_->PhysicalRecordCount());
  return static_cast<int>(cursor_->RecordCount());
}

int TKilnDataSet::CountVisibleRecords() {
  CheckActive();
  return static_cast<int>(cursor_->RecordCount());
}

bool TKilnDataSet::NumbersExact() const {
  if (!cursor_) return false;
  // Record numbers are exact unless filters are active and the engine counts them.
  return !TKilnEngine::Instance().FilterRecordCounts() || !FiltersActive();
}

int TKilnDataSet::CurrentRecordNumber() {
  TRecordBuffer buffer = ActiveRecordBuffer();
  if (buffer == nullptr || ReadBookmarkFlag(buffer) != bfCurrent) return -1;
  std::int32_t number = RecordNumberOf(buffer);
  // A non-negative number was already worked out and is reused; the first request moves the cursor
  // to the buffer's record and stores the answer.
  if (number >= 0) return number;
  MoveToBufferRecord(buffer);
  CursorPosChanged();
  number = static_cast<std::int32_t>(cursor_->GetRecNo());
  SetRecordNumberOf(buffer, number);
  return number;
}

bool TKilnDataSet::CheckBookmark(const TBookmark& bookmark) {
  // A bookmark of the wrong length is rejected before the cursor sees it.
  return cursor_ && bookmark.size() == cursor_->BookmarkSize() && cursor_->CheckBookmark(bookmark);
}

int TKilnDataSet::CompareBookmarkPair(const TBookmark& a, const TBookmark& b) {
  // Empty bookmarks sort before any other, and two empty ones are equal: with `a` empty and `b`
  // not, 0 - 1 gives -1.
  if (a.empty() || b.empty()) return static_cast<int>(!a.empty()) - static_cast<int>(!b.empty());
  const int order = cursor_->CompareBookmarks(a, b);
  // The cursor's result is reduced to -1, 0 or 1.
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

void TKilnDataSet::RefreshCursor() { cursor_->Resync(); }

void TKilnDataSet::MoveToRecordNumber(int record_number) {
  // Moving to the current record does nothing and fires no scroll events.
  if (record_number == CurrentRecordNumber()) return;
  FireBeforeScroll();
  cursor_->SetRecNo(record_number);
  CursorPosChanged();
  Resync(true, true);
  FireAfterScroll();
}

// Works on the filtered view: the filters are switched on for the search when the
// data set shows every record.
bool TKilnDataSet::FindVisibleRecord(bool restart, bool forward) {
  const bool switched = !Filtered();
  if (switched) InstallFilters();
  // The search fetches into a scratch buffer so that the displayed buffers stay unchanged until
  // Resync.
  std::vector<std::uint8_t> probe(buffer_size_, 0);
  TGetResult result = grError;
  try {
    if (restart) {
      forward ? MoveToFirst() : MoveToLast();
    } else {
      UpdateCursorPos();
    }
    // check is false, so a failed fetch gives false rather than an exception.
    result = FetchRecord(probe.data(), forward ? gmNext : gmPrior, false);
  } catch (...) {
    if (switched) RemoveFilters();
    CursorPosChanged();
    throw;
  }
  // Filters switched on for the search come off on both the normal and the exception path.
  if (switched) RemoveFilters();
  CursorPosChanged();
  if (result != grOK) return false;
  FireBeforeScroll();
  Resync(true, true);
  FireAfterScroll();
  return true;
}

bool TKilnDataSet::ReadStateValue(const TField& field, TDataSetState state, TVariant& value) {
  // Only dsCurValue is handled here; other states go to the base class.
  if (state != dsCurValue) return TKilnBaseDataSet::ReadStateValue(field, state, value);
  // As stored now: the record the active buffer holds, read again.
  TRecordBuffer active = ActiveRecordBuffer();
  if (active == nullptr || ReadBookmarkFlag(active) != bfCurrent) return false;
  std::vector<std::uint8_t> stored(buffer_size_, 0);
  MoveToBufferRecord(active);
  CursorPosChanged();
  // If the record has gone, the cursor is on a crack and there is no current value to read.
  if (on_crack_ || FetchRecord(stored.data(), gmCurrent, false) != grOK) return false;
  return ReadBufferValue(field, stored.data(), value);
}

std::vector<std::uint8_t> TKilnDataSet::ReadWholeBlob(int field_no) {
  CheckActive();
  TRecordBuffer buffer = ActiveRecordBuffer();
  TVariant value;
  if (buffer == nullptr || !ReadBlobValue(Descriptor(field_no), buffer, value)) return {};
  // Memo values arrive as strings and are returned as their bytes.
  if (value.Type() == VarType::String) {
    const std::string text = value.AsString();
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  return value.AsBytes();
}

// ---------------------------------------------------------------- field values

bool TKilnDataSet::ReadFieldValue(const TField& field, TVariant& value) {
  return ReadBufferValue(field, ActiveRecordBuffer(), value);
}

bool TKilnDataSet::ReadBufferValue(const TField& field, TRecordBuffer buffer, TVariant& value) {
  if (buffer == nullptr) return false;
  // Calculated values live in their slot after the record image.
  if (field.IsCalculated()) return ReadCalcSlot(field.DataType(), buffer + record_size_ + field.Offset(), value);
  const TFieldDefinition& descriptor = Descriptor(field.FieldNo());
  if (descriptor.IsBlob()) return ReadBlobValue(descriptor, buffer, value);
  return ReadRecordValue(descriptor, Image(buffer), value);
}

void TKilnDataSet::StoreFieldValue(TField& field, const TVariant& value) {
  const TDataSetState state = State();
  // The listed states are the ones in which a value may be written.
  const bool writable = state == dsEdit || state == dsInsert || state == dsSetKey || state == dsCalcFields ||
                        state == dsFilter || state == dsNewValue || state == dsInternalCalc;
  if (!writable) RaiseError("Table is not in edit or insert mode");
  // In key mode only data fields of the current index may be set.
  if (state == dsSetKey && (field.IsCalculated() || !InCurrentIndex(field)))
    RaiseError("Field '" + field.DisplayName() + "' is not in the current index");
  TRecordBuffer buffer = ActiveRecordBuffer();
  if (buffer == nullptr) RaiseError("Table is not in edit or insert mode");
  if (field.IsCalculated()) {
    WriteCalcSlot(field.DataType(), field.Size(), buffer + record_size_ + field.Offset(), value);
    return;
  }
  // During the calc event only calculated fields may be written; data fields are refused.
  if (state == dsCalcFields) RaiseError("Table is not in edit or insert mode");
  // Read-only fields may still be given key and filter values.
  if (field.ReadOnly() && state != dsSetKey && state != dsFilter)
    RaiseError("Field '" + field.DisplayName() + "' cannot be modified");
  // Internal-calc fields that reach this point store nothing.
  if (field.FieldKind() == fkInternalCalc) return;
  const TFieldDefinition& descriptor = Descriptor(field.FieldNo());
  try {
    if (descriptor.IsBlob()) {
      WriteBlobValue(descriptor, buffer, value);
    } else {
      WriteRecordValue(descriptor, Image(buffer), value);
    }
  } catch (const EConvertError&) {
    // Conversion failures are reported with the field's display name.
    RaiseError("Invalid value for field '" + field.DisplayName() + "'");
  }
}

// BLOB values are read from a copy of the record: opening one parks its handle in
// the record's reference bytes until it is closed again.
bool TKilnDataSet::ReadBlobValue(const TFieldDefinition& descriptor, TRecordBuffer buffer, TVariant& value) {
  // A null BLOB gives false without opening anything.
  if (TConstRecordView(Image(buffer)).IsNull(descriptor)) return false;
  std::vector<std::uint8_t> record(Image(buffer).begin(), Image(buffer).end());
  const std::uint32_t length = cursor_->OpenBlob(descriptor.number, record, TBlobOpenMode::Read);
  std::vector<std::uint8_t> bytes(length);
  try {
    if (length > 0) cursor_->ReadBlob(descriptor.number, record, 0, length, bytes.data());
  } catch (...) {
    // The BLOB is closed on both paths so that no handle is left open.
    cursor_->CloseBlob(descriptor.number, record);
    throw;
  }
  cursor_->CloseBlob(descriptor.number, record);
  if (descriptor.IsMemo()) {
    value = std::string(bytes.begin(), bytes.end());
  } else {
    value = std::move(bytes);
  }
  return true;
}

// The new value waits in the cursor's BLOB buffer until the record is posted.
void TKilnDataSet::WriteBlobValue(const TFieldDefinition& descriptor, TRecordBuffer buffer, const TVariant& value) {
  const std::span<std::uint8_t> record = Image(buffer);
  std::vector<std::uint8_t> bytes;
  // A null value leaves `bytes` empty, so the BLOB is truncated to 0 and nothing is written.
  if (!value.IsNull()) {
    if (descriptor.IsMemo()) {
      const std::string text = value.AsString();
      bytes.assign(text.begin(), text.end());
    } else {
      bytes = value.AsBytes();
    }
  }
  cursor_->OpenBlob(descriptor.number, record, TBlobOpenMode::ReadWrite, true);
  // Truncating first means a shorter new value leaves none of the old bytes behind.
  cursor_->TruncateBlob(descriptor.number, record, 0);
  if (!bytes.empty()) cursor_->WriteBlob(descriptor.number, record, 0, bytes);
}

// ---------------------------------------------------------------- changes

bool TKilnDataSet::IsModifiable() const { return cursor_ && !cursor_->ReadOnly(); }

void TKilnDataSet::FillBlankRecord(TRecordBuffer buffer) {
  std::memset(buffer, 0, buffer_size_);
  // The buffer is zeroed first, so the info and bookmark bytes are cleared before the cursor
  // initialises the image.
  cursor_->InitRecord(Image(buffer));
}

void TKilnDataSet::CopyCurrentRecord(TRecordBuffer buffer) { cursor_->GetCurrent(Image(buffer)); }

// Like Post in Insert.
void TKilnDataSet::AddOutsideRecord(TRecordBuffer buffer, bool /*append*/) { InsertImage(Image(buffer)); }

// Data sets insert with reposition and a computed RecordHash, and nothing of the
// buffer's header or AutoInc nulls kept.
void TKilnDataSet::InsertImage(std::span<std::uint8_t> image) {
  cursor_->InsertRecord(image, /*reposition=*/true, /*keep_header=*/false, /*keep_auto_inc=*/false,
                        /*skip_unique_check=*/false, /*compute_hash=*/true);
}

void TKilnDataSet::InitNewRecord(TRecordBuffer buffer) {
  TKilnBaseDataSet::InitNewRecord(buffer);
  if (copy_on_append_) CopyCurrentRecord(buffer);
  // 0, unlike the -1 of a fetched record, is returned as the number of a new record without moving
  // the cursor.
  SetRecordNumberOf(buffer, 0);
  // The old values of an inserted record are the record as it was first set up.
  std::memcpy(old_values_.data(), buffer, buffer_size_);
}

void TKilnDataSet::PrepareEdit() {
  TRecordBuffer buffer = ActiveBuffer();
  const std::uint16_t code = cursor_->GetCurrent(Image(buffer), true);
  // The copy is taken before the code is checked, so old_values_ holds the buffer as read even
  // when an error follows.
  std::memcpy(old_values_.data(), buffer, buffer_size_);
  if (code != 0) RaiseEngineCode(code);
}

void TKilnDataSet::PostChange() {
  const std::span<std::uint8_t> image = Image(ActiveBuffer());
  if (State() == dsEdit) {
    cursor_->ModifyRecord(image, /*unlock=*/true, /*reposition=*/true, /*skip_unique_check=*/false);
  } else if (State() == dsInsert) {
    InsertImage(image);
  }
}

void TKilnDataSet::CancelChange() {
  if (!cursor_) return;
  if (State() == dsEdit) cursor_->CancelEdit();
  // Pending BLOB writes are dropped in both edit and insert states.
  cursor_->ReleaseBlobs(true);
}

void TKilnDataSet::DeleteCurrent() {
  // Any pending edit and BLOB buffers are dropped before the record is deleted.
  CancelChange();
  cursor_->DeleteRecord(Image(ActiveBuffer()), true);
}

void TKilnDataSet::DoBeforeClose() {
  const TDataSetState state = State();
  // Unposted changes and key editing are cancelled so that closing never posts them.
  if (state == dsEdit || state == dsInsert || state == dsSetKey) Cancel();
  TKilnBaseDataSet::DoBeforeClose();
}

}  // namespace kiln
