/*
 * Implements the generic data set: open and close, a ring of record buffers caching a window of
 * rows, navigation, editing, field access, filters, locate and lookup, bookmarks, and notification
 * of data links. Cursor operations such as OpenCursorHandle, FetchRecord, MoveToFirst and
 * PostChange are called here in a fixed order. buffers_ holds buffer_count_ + 1 buffers. The first
 * record_count_ hold visible rows, active_record_ is the row the user sees, current_record_ is the
 * buffer the cursor sits on, and index record_count_ is the spare each fetch fills. Temporary
 * states point state_buffer_ at another buffer through a scoped guard.
 */
#include "access/data_set.h"

#include <algorithm>
#include <cstring>

#include "access/field_factory.h"
#include "platform/ansi_text.h"

namespace kiln {
namespace {

// Restores a temporary state (Filter, CalcFields) and its buffer when it ends.
class TempState {
 public:
  // Saves the current state and buffer, then installs the temporary pair. The destructor restores
  // them even when the body throws, so a filter or calc handler that raises leaves the previous
  // state in place.
  TempState(TDataSetState& state, TRecordBuffer& buffer, TDataSetState temp_state,
            TRecordBuffer temp_buffer)
      : state_(state), buffer_(buffer), saved_state_(state), saved_buffer_(buffer) {
    state_ = temp_state;
    buffer_ = temp_buffer;
  }
  ~TempState() {
    state_ = saved_state_;
    buffer_ = saved_buffer_;
  }
  TempState(const TempState&) = delete;
  TempState& operator=(const TempState&) = delete;

 private:
  TDataSetState& state_;
  TRecordBuffer& buffer_;
  TDataSetState saved_state_;
  TRecordBuffer saved_buffer_;
};

}  // namespace

TDataSet::TDataSet(std::string name) : name_(std::move(name)) {}

// A concrete data set closes itself in its own destructor; by now its protocol is
// gone, so nothing more can be released here but the links' pointers.
TDataSet::~TDataSet() { NotifyLinks(deDataSetDestroyed); }

void TDataSet::RaiseError(const std::string& message) const {
  // The exception message carries this data set's name through ComponentMessage.
  throw EDatabaseError(ComponentMessage(name_, message));
}

// ---------------------------------------------------------------- open and close

void TDataSet::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    Fire(before_open_, *this);
    OpenCursor();
    DoAfterOpen();
    NotifyLinks(deDataSetChange);
    // AfterScroll fires on open only when at least one row was read.
    if (!IsEmpty()) Fire(after_scroll_, *this);
  } else {
    DoBeforeClose();
    CloseCursor();
    Fire(after_close_, *this);
    NotifyLinks(deDataSetChange);
  }
}

void TDataSet::OpenCursor() {
  // dsOpening covers the steps. On any failure the state returns to dsInactive, the handle is shut
  // only if it opened, buffers and default fields are freed, and the exception is rethrown.
  state_ = dsOpening;
  try {
    OpenCursorHandle(false);
    OpenHandle();
    AllocateBuffers();
    state_ = dsBrowse;
    modified_ = false;
    ClearBuffers();
    MoveToFirst();
    FillForward();
    // bof_ is set after the fill because ActivateBuffers clears it. eof_ keeps what the fill left;
    // an empty result leaves it true from ClearBuffers.
    bof_ = true;
  } catch (...) {
    state_ = dsInactive;
    if (HandleIsOpen()) ShutCursor();
    FreeBuffers();
    FreeDefaultFields();
    throw;
  }
}

void TDataSet::CloseCursor() {
  state_ = dsInactive;
  modified_ = false;
  ShutCursor();
  FreeBuffers();
  FreeDefaultFields();
  ClearBuffers();
}

void TDataSet::AllocateBuffers() {
  FreeBuffers();
  // The extra buffer is the spare each fetch fills before it joins the ring. temp_buffer_ is
  // separate and used by locate and lookup scans.
  buffers_.reserve(buffer_count_ + 1);
  for (int i = 0; i <= buffer_count_; ++i) buffers_.push_back(NewRecordBuffer());
  temp_buffer_ = NewRecordBuffer();
}

void TDataSet::FreeBuffers() {
  for (TRecordBuffer buffer : buffers_) DisposeRecordBuffer(buffer);
  buffers_.clear();
  if (temp_buffer_ != nullptr) DisposeRecordBuffer(temp_buffer_);
  temp_buffer_ = nullptr;
  // state_buffer_ may point into the freed buffers, so it is reset too.
  state_buffer_ = nullptr;
}

void TDataSet::SetBufferCount(int count) {
  if (Active()) RaiseError("Cannot perform this operation on an open dataset");
  // The ring is sized at open, so the count can change only while closed; values below 1 become 1.
  buffer_count_ = std::max(1, count);
}

void TDataSet::CreateFields() {
  // Runs only when no fields exist, so fields already added are kept. default_fields_ marks the
  // fields made here so FreeDefaultFields removes only them.
  if (fields_.Count() > 0) return;
  for (const TFieldDef& def : field_defs_) {
    if (def.Hidden()) continue;
    std::unique_ptr<TField> field = FieldClassFor(def.data_type, def.size);
    if (!field) continue;
    field->SetFieldName(def.name);
    field->SetFieldNo(def.field_no);
    field->SetSize(def.size);
    field->SetPrecision(def.precision);
    field->SetRequired(def.Required());
    field->SetReadOnly((def.attributes & faReadonly) != 0);
    field->SetDataSet(this);
    fields_.Add(std::move(field));
  }
  default_fields_ = true;
}

void TDataSet::BindFields() {
  for (int i = 0; i < fields_.Count(); ++i) {
    TField& field = fields_[i];
    field.SetDataSet(this);
    // Only fkData fields are matched to a definition by name. A data field without a matching
    // definition raises.
    if (field.FieldKind() != fkData) continue;
    const TFieldDef* def = field_defs_.Find(field.FieldName());
    if (def == nullptr) RaiseError("Field '" + field.DisplayName() + "' not found");
    field.SetFieldNo(def->field_no);
  }
}

void TDataSet::FreeDefaultFields() {
  if (default_fields_) fields_.Clear();
  default_fields_ = false;
}

std::unique_ptr<TField> TDataSet::FieldClassFor(TFieldType data_type, int size) {
  return MakeFieldOfType(data_type, size);
}

// ---------------------------------------------------------------- buffer ring

TRecordBuffer TDataSet::ActiveBuffer() const {
  // Returns nullptr while no buffers exist, that is, while closed.
  return buffers_.empty() ? nullptr : buffers_[active_record_];
}

TRecordBuffer TDataSet::StateBuffer() const {
  switch (state_) {
    case dsBrowse:
    // Browsing an empty set has no buffer. Edit and insert use the active slot even then, since
    // Insert put the new record there. Filter and calc states read whatever buffer TempState
    // installed.
    case dsBlockRead: return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert:
    case dsNewValue: return ActiveBuffer();
    case dsFilter:
    case dsCalcFields:
    case dsInternalCalc: return state_buffer_;
    default: return nullptr;
  }
}

void TDataSet::ClearBuffers() {
  // Marks the ring empty without freeing buffers. current_record_ -1 means the cursor sits on no
  // buffer, so the next SetCurrentRecord always repositions.
  record_count_ = 0;
  active_record_ = 0;
  current_record_ = -1;
  bof_ = true;
  eof_ = true;
}

void TDataSet::ActivateBuffers() {
  record_count_ = 1;
  active_record_ = 0;
  bof_ = false;
  eof_ = false;
}

// Takes the buffer at `from` out of the ring and puts it back at `to`, shifting the
// buffers in between by one.
void TDataSet::MoveBuffer(int from, int to) {
  // With A B C D, moving 0 to 3 gives B C D A, and moving 3 to 0 gives D A B C.
  if (from == to) return;
  TRecordBuffer moved = buffers_[from];
  if (from < to) {
    std::copy(buffers_.begin() + from + 1, buffers_.begin() + to + 1, buffers_.begin() + from);
  } else {
    std::copy_backward(buffers_.begin() + to, buffers_.begin() + from, buffers_.begin() + from + 1);
  }
  buffers_[to] = moved;
}

void TDataSet::SetCurrentRecord(int index) {
  if (current_record_ == index) return;
  TRecordBuffer buffer = buffers_[index];
  // A bfCurrent buffer repositions the cursor on its record, a bof or eof buffer sends it to that
  // end, and an inserted buffer has no row, so the cursor stays where it is.
  switch (ReadBookmarkFlag(buffer)) {
    case bfCurrent: MoveToBufferRecord(buffer); break;
    case bfBOF: MoveToFirst(); break;
    case bfEOF: MoveToLast(); break;
    case bfInserted: break;
  }
  current_record_ = index;
}

void TDataSet::UpdateCursorPos() {
  // Brings the cursor to the active row before an operation that acts on the cursor's record.
  if (record_count_ > 0) SetCurrentRecord(active_record_);
}

bool TDataSet::GetNextRecord() {
  // The cursor first goes to the last buffered row, so gmNext reads the row after the window into
  // the spare.
  if (record_count_ > 0) SetCurrentRecord(record_count_ - 1);
  if (FetchRecord(buffers_[record_count_], gmNext, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  if (record_count_ == 0) {
    ActivateBuffers();
  } else if (record_count_ < buffer_count_) {
    ++record_count_;
  } else {
    // With the ring full, the oldest row rotates into the spare slot. With a count of 3, [r1 r2 r3
    // | new] becomes [r2 r3 new | r1].
    MoveBuffer(0, record_count_);
  }
  current_record_ = record_count_ - 1;
  return true;
}

bool TDataSet::GetPriorRecord() {
  if (record_count_ > 0) SetCurrentRecord(0);
  if (FetchRecord(buffers_[record_count_], gmPrior, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  if (record_count_ == 0) {
    ActivateBuffers();
  } else {
    // The fetched row moves to the front. While the ring grows, active_record_ shifts up to stay
    // on the same row; a full ring pushes its last row into the spare slot.
    MoveBuffer(record_count_, 0);
    if (record_count_ < buffer_count_) {
      ++record_count_;
      ++active_record_;
    }
  }
  current_record_ = 0;
  return true;
}

int TDataSet::FillForward() {
  int fetched = 0;
  while (record_count_ < buffer_count_ && GetNextRecord()) ++fetched;
  return fetched;
}

int TDataSet::FillBackward() {
  int fetched = 0;
  while (record_count_ < buffer_count_ && GetPriorRecord()) ++fetched;
  return fetched;
}

void TDataSet::Resync(bool exact, bool center) {
  TRecordBuffer spare = buffers_[record_count_];
  if (exact) {
    CursorPosChanged();
    // An exact resync requires the cursor's record to still exist. Otherwise the current, next,
    // then prior record is tried, and if none is found the ring is emptied.
    if (FetchRecord(spare, gmCurrent, true) != grOK) RaiseError("Record not found");
  } else if (FetchRecord(spare, gmCurrent, false) != grOK &&
             FetchRecord(spare, gmNext, false) != grOK &&
             FetchRecord(spare, gmPrior, false) != grOK) {
    ClearBuffers();
    return;
  }
  // `before` is how many rows to read ahead of the found one: half the ring when centering,
  // otherwise the old active index. With buffer_count_ 5 and center, it is 2. Each prior fetch
  // raises active_record_, so the found row ends up active at index `before`.
  int before = center ? (buffer_count_ - 1) / 2 : active_record_;
  MoveBuffer(record_count_, 0);
  ActivateBuffers();
  current_record_ = 0;
  while (before > 0 && GetPriorRecord()) --before;
  FillForward();
  // The backward fill tops up a ring still short after the forward fill near the end.
  FillBackward();
}

// ---------------------------------------------------------------- navigation

void TDataSet::CheckActive() const {
  // Raises on any closed data set before an operation that needs rows.
  if (!Active()) RaiseError("Cannot perform this operation on a closed dataset");
}

void TDataSet::CheckCanModify() const {
  if (!IsModifiable()) RaiseError("Cannot modify a read-only dataset");
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  switch (state_) {
    case dsEdit:
    case dsInsert:
      // A record with changes is posted and an untouched one is cancelled, so an unchanged new
      // record is dropped. dsSetKey is always posted.
      if (modified_) {
        Post();
      } else {
        Cancel();
      }
      break;
    case dsSetKey: Post(); break;
    default: break;
  }
}

void TDataSet::First() {
  CheckBrowseMode();
  FireBeforeScroll();
  ClearBuffers();
  try {
    MoveToFirst();
    FillForward();
  } catch (...) {
    // bof_ is set after the fill because fetching clears it, and also on failure so a failed move
    // still reports the beginning.
    bof_ = true;
    throw;
  }
  bof_ = true;
  FireAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  FireBeforeScroll();
  ClearBuffers();
  try {
    MoveToLast();
    FillBackward();
  } catch (...) {
    eof_ = true;
    throw;
  }
  eof_ = true;
  FireAfterScroll();
}

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  int moved = 0;
  FireBeforeScroll();
  // BeforeScroll has already fired, but no row moves and no AfterScroll fires when the set is
  // already at the end being moved toward.
  if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
    bof_ = false;
    eof_ = false;
    while (distance > 0) {
      // Steps inside the ring first and fetches only at its edges. The signed count of rows
      // actually moved is returned; MoveBy(5) with two rows left returns 2 and sets eof_.
      if (active_record_ < record_count_ - 1) {
        ++active_record_;
      } else if (GetNextRecord()) {
        // A fetch may have rotated a full ring, so the new row is the last visible slot.
        active_record_ = record_count_ - 1;
      } else {
        eof_ = true;
        break;
      }
      --distance;
      ++moved;
    }
    while (distance < 0) {
      if (active_record_ > 0) {
        --active_record_;
      } else if (GetPriorRecord()) {
        active_record_ = 0;
      } else {
        bof_ = true;
        break;
      }
      ++distance;
      --moved;
    }
    FireAfterScroll();
  }
  return moved;
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  Fire(before_refresh_, *this);
  // The cursor is placed on the active row before RefreshCursor. The non-exact Resync then falls
  // back to a neighbouring row if that row vanished.
  UpdateCursorPos();
  RefreshCursor();
  Resync(false, false);
  Fire(after_refresh_, *this);
}

int TDataSet::RecordCount() {
  CheckActive();
  return CountVisible();
}

int TDataSet::RecordNumber() {
  CheckActive();
  return CurrentRecordNumber();
}

void TDataSet::SetRecordNumber(int record_number) {
  CheckBrowseMode();
  MoveToRecordNumber(record_number);
}

bool TDataSet::FindRecord(bool restart, bool forward) {
  CheckBrowseMode();
  return FindVisibleRecord(restart, forward);
}

// ---------------------------------------------------------------- changes

void TDataSet::CheckOperation(const std::function<void()>& operation,
                              const TDataSetErrorEvent& on_error) {
  // Retries for as long as the error handler sets daRetry. action starts as daFail, so a missing
  // handler or an untouched action rethrows. Only EDatabaseError reaches the handler.
  for (;;) {
    try {
      operation();
      return;
    } catch (const EDatabaseError& error) {
      TDataAction action = daFail;
      if (on_error) on_error(*this, error, action);
      if (action != daRetry) throw;
    }
  }
}

void TDataSet::Edit() {
  // Already editing or inserting returns without events. On an empty set, Edit becomes Insert.
  if (state_ == dsEdit || state_ == dsInsert) return;
  CheckActive();
  if (record_count_ == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  Fire(before_edit_, *this);
  UpdateCursorPos();
  CheckOperation([this] { PrepareEdit(); }, on_edit_error_);
  // The state changes only after PrepareEdit succeeds, possibly after retries.
  state_ = dsEdit;
  modified_ = false;
  Fire(after_edit_, *this);
}

void TDataSet::InitNewRecord(TRecordBuffer buffer) {
  FillBlankRecord(buffer);
  ZeroCalcArea(buffer);
  // bfInserted marks a buffer with no cursor row; SetCurrentRecord leaves the cursor in place for
  // it.
  WriteBookmarkFlag(buffer, bfInserted);
}

void TDataSet::Insert() {
  CheckBrowseMode();
  CheckCanModify();
  Fire(before_insert_, *this);
  FireBeforeScroll();
  UpdateCursorPos();
  // The new record takes the active slot; the rows from there on move up one.
  MoveBuffer(record_count_, active_record_);
  // The cursor's buffer moved up with the rows. If it was pushed past the last slot, -1 marks the
  // cursor as on no buffer. With buffer_count_ 3, active 1 and current 2, current becomes 3, then
  // -1.
  if (current_record_ >= active_record_) ++current_record_;
  if (current_record_ > buffer_count_ - 1) current_record_ = -1;
  TRecordBuffer buffer = ActiveBuffer();
  InitNewRecord(buffer);
  // A full ring keeps its count; its last row now sits in the spare slot, out of view.
  if (record_count_ < buffer_count_) ++record_count_;
  PrepareInsert();
  state_ = dsInsert;
  bof_ = false;
  eof_ = false;
  modified_ = false;
  DoOnNewRecord();
  DoAfterInsert();
  FireAfterScroll();
}

void TDataSet::Append() {
  CheckBrowseMode();
  CheckCanModify();
  Fire(before_insert_, *this);
  FireBeforeScroll();
  ClearBuffers();
  TRecordBuffer buffer = buffers_[0];
  InitNewRecord(buffer);
  record_count_ = 1;
  bof_ = false;
  eof_ = false;
  // The rows before the new one are the last rows: marked as after the end, the new
  // buffer sends the cursor to the end before the backward fill.
  WriteBookmarkFlag(buffer, bfEOF);
  FillBackward();
  // Each backward fetch shifted the active index with the new record, so ActiveBuffer is still the
  // new record, now last in the ring.
  WriteBookmarkFlag(ActiveBuffer(), bfInserted);
  MoveToLast();
  CursorPosChanged();
  PrepareInsert();
  state_ = dsInsert;
  modified_ = false;
  DoOnNewRecord();
  DoAfterInsert();
  FireAfterScroll();
}

void TDataSet::CheckRequiredFields() {
  for (int i = 0; i < fields_.Count(); ++i) {
    TField& field = fields_[i];
    // Read-only fields and fields that are not data fields are exempt from the required check.
    if (field.Required() && !field.ReadOnly() && field.FieldKind() == fkData && field.IsNull()) {
      RaiseError("Field '" + field.DisplayName() + "' must have a value");
    }
  }
}

void TDataSet::Post() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  Fire(before_post_, *this);
  CheckOperation(
      [this] {
        // The check runs inside the retried operation, so an error handler can supply the value
        // and choose retry.
        CheckRequiredFields();
        PostChange();
      },
      on_post_error_);
  state_ = dsBrowse;
  modified_ = false;
  // The ring is re-read around the cursor after the write.
  Resync(false, false);
  Fire(after_post_, *this);
  NotifyLinks(deRecordChange);
}

void TDataSet::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  DoBeforeCancel();
  bool was_insert = state_ == dsInsert;
  // For an edit the cursor goes to the edited row before CancelChange. An inserted record has no
  // cursor row, so this step is skipped.
  if (!was_insert) UpdateCursorPos();
  CancelChange();
  state_ = dsBrowse;
  modified_ = false;
  if (was_insert) {
    // The cursor never moved to the new record: drop it from the ring and re-read
    // the rows around the record the cursor sits on.
    CursorPosChanged();
  }
  Resync(false, false);
  Fire(after_cancel_, *this);
  NotifyLinks(deRecordChange);
}

void TDataSet::Delete() {
  CheckActive();
  // In dsInsert or dsSetKey the call goes to Cancel and nothing is deleted.
  if (state_ == dsInsert || state_ == dsSetKey) {
    Cancel();
    return;
  }
  if (record_count_ == 0) RaiseError("Cannot perform this operation on an empty dataset");
  CheckCanModify();
  Fire(before_delete_, *this);
  FireBeforeScroll();
  UpdateCursorPos();
  CheckOperation([this] { DeleteCurrent(); }, on_delete_error_);
  state_ = dsBrowse;
  modified_ = false;
  Resync(false, false);
  Fire(after_delete_, *this);
  FireAfterScroll();
}

// ---------------------------------------------------------------- fields

TField* TDataSet::FieldNamedOrNone(const std::string& name) const { return fields_.FindField(name); }

void TDataSet::UpdateFieldDefs() {
  if (!Active()) ReadDefsClosed();
}

TField& TDataSet::FieldNamed(const std::string& name) const {
  TField* field = fields_.FindField(name);
  if (field == nullptr) RaiseError("Field '" + name + "' not found");
  return *field;
}

bool TDataSet::GetFieldValue(const TField& field, TVariant& value) {
  if (!Active()) return false;
  return ReadFieldValue(field, value);
}

void TDataSet::SetFieldValue(TField& field, const TVariant& value) {
  // Only where the data set takes writes at all; elsewhere its own refusal stands.
  bool writable_state = state_ == dsEdit || state_ == dsInsert || state_ == dsNewValue || state_ == dsInternalCalc;
  if (field.ReadOnly() && field.FieldKind() == fkData && writable_state) {
    RaiseError("Field '" + field.DisplayName() + "' cannot be modified");
  }
  StoreFieldValue(field, value);
  // Writes from filter or calc handlers and in dsNewValue do not mark the record modified, so they
  // never make CheckBrowseMode post.
  if (state_ != dsCalcFields && state_ != dsFilter && state_ != dsNewValue) modified_ = true;
}

TVariant TDataSet::StateValue(const TField& field, TDataSetState state) {
  TVariant value;
  // Returns null when closed or when the value cannot be read in that state.
  if (!Active() || !ReadStateValue(field, state, value)) value = TVariant::Null();
  return value;
}

void TDataSet::SetStateValue(TField& field, TDataSetState state, const TVariant& value) {
  CheckActive();
  WriteStateValue(field, state, value);
}

bool TDataSet::ReadStateValue(const TField& field, TDataSetState state, TVariant& value) {
  // Only the state is switched for the read; state_buffer_ keeps its current value.
  TempState temp(state_, state_buffer_, state, state_buffer_);
  return ReadFieldValue(field, value);
}

void TDataSet::WriteStateValue(TField& field, TDataSetState state, const TVariant& value) {
  TempState temp(state_, state_buffer_, state, state_buffer_);
  StoreFieldValue(field, value);
}

void TDataSet::AddOutsideRecord(TRecordBuffer /*buffer*/, bool /*append*/) {
  RaiseError("Cannot modify a read-only dataset");
}

bool TDataSet::HasCalculatedFields() const {
  for (int i = 0; i < fields_.Count(); ++i) {
    if (fields_[i].IsCalculated()) return true;
  }
  return false;
}

void TDataSet::CalculateFields(TRecordBuffer buffer) {
  // The handler runs only when auto calculation is on, a handler is set and at least one field is
  // calculated. Field reads inside it see `buffer`.
  if (!auto_calc_fields_ || !on_calc_fields_ || !HasCalculatedFields()) return;
  TempState temp(state_, state_buffer_, dsCalcFields, buffer);
  on_calc_fields_(*this);
}

bool TDataSet::PassesFilterEvent(TRecordBuffer buffer) {
  if (!on_filter_record_) return true;
  // A record passes unless the handler clears `accept`.
  bool accept = true;
  TempState temp(state_, state_buffer_, dsFilter, buffer);
  on_filter_record_(*this, accept);
  return accept;
}

// ---------------------------------------------------------------- filters

void TDataSet::SetFilter(const std::string& text) {
  if (text == filter_text_) return;
  // The same text does nothing. While closed the text is only stored. While open, the pending edit
  // is settled, the text applied, and the set returns to the first row only when filtering is on.
  if (Active()) CheckBrowseMode();
  filter_text_ = text;
  if (!Active()) return;
  ApplyFilterText(text);
  if (filtered_) First();
}

void TDataSet::SetFiltered(bool filtered) {
  if (Active()) {
    CheckBrowseMode();
    if (filtered != filtered_) {
      filtered_ = filtered;
      ApplyFiltered(filtered);
    }
    // Unlike the other filter setters, an open set always returns to its first row here, even when
    // the value did not change.
    First();
    return;
  }
  filtered_ = filtered;
}

void TDataSet::SetFilterOptions(TFilterOptions options) {
  if (options == filter_options_) return;
  if (Active()) CheckBrowseMode();
  filter_options_ = options;
  if (!Active()) return;
  ApplyFilterOptions(options);
  if (filtered_) First();
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
  if (Active()) CheckBrowseMode();
  on_filter_record_ = std::move(handler);
  if (!Active()) return;
  ApplyFilterEvent(on_filter_record_);
  if (filtered_) First();
}

// ---------------------------------------------------------------- searching

std::vector<TField*> TDataSet::ResolveFields(const std::string& fields) const {
  // Any unknown name raises through FieldNamed before a search starts.
  std::vector<TField*> resolved;
  for (const std::string& name : SplitFieldList(fields)) resolved.push_back(&FieldNamed(name));
  return resolved;
}

bool TDataSet::RecordMatches(const std::vector<TField*>& fields, const std::vector<TVariant>& values,
                             TLocateOptions options) {
  // Compares field by field in the current state's buffer. Null matches only null. String fields
  // compare as text, with loPartialKey trimming only the last field's value to the key length, so
  // "Sm" matches "Smith". Other values are converted to the field's native type; a conversion
  // error means no match, and numbers compare as doubles.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TField& field = *fields[i];
    const TVariant& wanted = values[i];
    TVariant have = field.AsVariant();
    if (wanted.IsNull() || have.IsNull()) {
      if (wanted.IsNull() != have.IsNull()) return false;
      continue;
    }
    if (have.Type() == VarType::String) {
      std::string text = have.AsString();
      std::string key = wanted.AsString();
      bool last = i + 1 == fields.size();
      if ((options & loPartialKey) != 0 && last && text.size() > key.size()) text.resize(key.size());
      bool same = (options & loCaseInsensitive) != 0 ? SameText(text, key) : text == key;
      if (!same) return false;
      continue;
    }
    TVariant converted;
    try {
      converted = field.ToNative(wanted);
    } catch (const EConvertError&) {
      return false;
    }
    if (have.IsNumeric() && converted.IsNumeric()) {
      if (have.AsDouble() != converted.AsDouble()) return false;
    } else if (!(have == converted)) {
      return false;
    }
  }
  return true;
}

bool TDataSet::FindMatch(const std::vector<TField*>& fields, const std::vector<TVariant>& values,
                         TLocateOptions options) {
  // Requires at least one field and one value per field. Every record is scanned from the first
  // into temp_buffer_, and the cursor stays on the match.
  if (fields.empty()) RaiseError("No fields specified for locate");
  if (values.size() != fields.size()) RaiseError("Invalid number of locate values");
  CursorPosChanged();
  MoveToFirst();
  while (FetchRecord(temp_buffer_, gmNext, true) == grOK) {
    // Field reads see temp_buffer_ through dsFilter, leaving the visible ring untouched.
    TempState temp(state_, state_buffer_, dsFilter, temp_buffer_);
    if (RecordMatches(fields, values, options)) return true;
  }
  return false;
}

bool TDataSet::LocateRecord(const std::string& fields, const std::vector<TVariant>& values,
                            TLocateOptions options) {
  CheckBrowseMode();
  std::vector<TField*> key_fields = ResolveFields(fields);
  if (!FindMatch(key_fields, values, options)) return false;
  // Scroll events fire only on a match. An exact, centred Resync then puts the found record
  // mid-ring.
  FireBeforeScroll();
  Resync(true, true);
  FireAfterScroll();
  return true;
}

std::vector<TVariant> TDataSet::LookupValues(const std::string& fields,
                                             const std::vector<TVariant>& values,
                                             const std::string& result_fields) {
  CheckBrowseMode();
  std::vector<TField*> key_fields = ResolveFields(fields);
  std::vector<TField*> wanted = ResolveFields(result_fields);
  std::vector<TVariant> result(wanted.size());
  // Uses exact, case-sensitive matching. The visible ring is not rebuilt: calc fields are computed
  // in temp_buffer_ and read there under dsCalcFields. With no match, every result stays a default
  // TVariant.
  if (FindMatch(key_fields, values, 0)) {
    CalculateFields(temp_buffer_);
    TempState temp(state_, state_buffer_, dsCalcFields, temp_buffer_);
    for (std::size_t i = 0; i < wanted.size(); ++i) result[i] = wanted[i]->AsVariant();
  }
  return result;
}

// ---------------------------------------------------------------- bookmarks

TBookmark TDataSet::GetBookmark() {
  TBookmark bookmark;
  // Returns an empty bookmark when the set is closed or empty, or when the active buffer is an
  // inserted or end buffer.
  if (!Active() || record_count_ == 0) return bookmark;
  TRecordBuffer buffer = ActiveBuffer();
  if (ReadBookmarkFlag(buffer) == bfCurrent) ReadBookmark(buffer, bookmark);
  return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  // An empty bookmark does nothing, not even settling the edit state.
  if (bookmark.empty()) return;
  CheckBrowseMode();
  FireBeforeScroll();
  MoveToBookmark(bookmark);
  Resync(true, true);
  FireAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark& bookmark) {
  if (!Active() || bookmark.empty()) return false;
  CursorPosChanged();
  return CheckBookmark(bookmark);
}

int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) { return CompareBookmarkPair(a, b); }

int TDataSet::CompareBookmarkPair(const TBookmark& a, const TBookmark& b) {
  // Empty bookmarks sort first, and two empty ones compare equal. Otherwise bytes compare through
  // memcmp and a shorter prefix sorts first, so {1,2} comes before {1,2,0}.
  if (a.empty() || b.empty()) return static_cast<int>(!a.empty()) - static_cast<int>(!b.empty());
  int order = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (order != 0) return order < 0 ? -1 : 1;
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// ---------------------------------------------------------------- parameters

TParam& TDataSet::ParamNamed(const std::string& name) {
  TParams* params = Params();
  // Raises when there is no parameter collection or no parameter of that name.
  TParam* param = params == nullptr ? nullptr : params->FindParam(name);
  if (param == nullptr) RaiseError("Parameter '" + name + "' not found");
  return *param;
}

// ---------------------------------------------------------------- links

void TDataSet::AddDataLink(TDataLink& link) {
  // A repeated link is ignored; links are not owned.
  if (std::find(links_.begin(), links_.end(), &link) == links_.end()) links_.push_back(&link);
}

void TDataSet::RemoveDataLink(TDataLink& link) { std::erase(links_, &link); }

void TDataSet::NotifyLinks(TDataEvent event) {
  // A link may remove itself while it is told.
  const std::vector<TDataLink*> links = links_;
  for (TDataLink* link : links)
    if (std::find(links_.begin(), links_.end(), link) != links_.end()) link->DataEvent(*this, event);
}

void TDataSet::FireAfterScroll() {
  // The handler runs before the links are told of the scroll.
  Fire(after_scroll_, *this);
  NotifyLinks(deDataSetScroll);
}

// ---------------------------------------------------------------- event hooks

void TDataSet::DoBeforeClose() { Fire(before_close_, *this); }
void TDataSet::DoAfterOpen() { Fire(after_open_, *this); }
void TDataSet::DoAfterInsert() { Fire(after_insert_, *this); }
void TDataSet::DoBeforeCancel() { Fire(before_cancel_, *this); }
void TDataSet::DoOnNewRecord() { Fire(on_new_record_, *this); }

}  // namespace kiln
