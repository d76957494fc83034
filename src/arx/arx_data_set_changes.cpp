// TArxDataSet: edits, new rows and deletions on a live cursor, OnUpdateRecord, and
// BLOB streams. Every value reaches the engine as a bound value of the cursor's
// pending change, never as text of a statement.
#include "arx/arx_data_set.h"

#include "arx/arx_param_binder.h"

namespace arx {

// ---------------------------------------------------------------- field values

void TArxDataSet::StoreFieldValue(kiln::TField& field, const kiln::TVariant& value) {
  kiln::TRecordBuffer buffer = StateBuffer();
  if (field.IsCalculated() && buffer != nullptr) {
    std::vector<kiln::TVariant>& calculated = Extras(buffer).calculated;
    const auto index = static_cast<std::size_t>(Fields().IndexOf(&field));
    if (calculated.size() <= index) calculated.resize(index + 1);
    calculated[index] = value;
    return;
  }
  if (!IsModifiable()) RaiseComponentError("Cannot modify a read-only dataset");
  if (buffer == nullptr || (State() != kiln::dsEdit && State() != kiln::dsInsert)) {
    RaiseComponentError(kNotEditingMessage);
  }
  const TArxFieldDesc& def = DescOf(field);
  BufferExtras& extras = Extras(buffer);
  const auto blob = extras.blobs.find(def.field_no);
  if (blob == extras.blobs.end()) {
    extras.changed[def.field_no] = value;
  } else if (value.IsNull()) {
    blob->second.AssignNull();
  } else if (value.Type() == kiln::VarType::Bytes) {
    const kiln::TBytes bytes = value.AsBytes();
    blob->second.Assign(std::string(bytes.begin(), bytes.end()));
  } else {
    blob->second.Assign(value.AsString());
  }
}

std::unique_ptr<TArxBlobStream> TArxDataSet::OpenBlobStream(kiln::TField& field, TBlobStreamMode mode) {
  CheckActive();
  const TArxFieldDesc& def = DescOf(field);
  if (!def.IsBlobKind()) RaiseComponentError("Field '" + field.FieldName() + "' is not a BLOB field.");
  kiln::TRecordBuffer buffer = StateBuffer();
  if (buffer == nullptr) RaiseComponentError("No current record.");
  if (mode != bmRead) {
    if (!IsModifiable()) RaiseComponentError("Cannot modify a read-only dataset");
    if (State() != kiln::dsEdit && State() != kiln::dsInsert) RaiseComponentError(kNotEditingMessage);
    if (field.ReadOnly()) RaiseComponentError("Field '" + field.DisplayName() + "' cannot be modified");
  }
  return std::make_unique<TArxBlobStream>(
      Extras(buffer).blobs.at(def.field_no), mode, [this] { SetModified(true); },
      [this](const std::string& text) { RaiseComponentError(text); });
}

// ---------------------------------------------------------------- writing

TUpdateAction TArxDataSet::AskUpdateRecord(TUpdateKind kind) {
  if (!on_update_record_) return uaFail;
  TUpdateAction action = uaFail;
  do {
    action = uaFail;
    on_update_record_(*this, kind, action);
  } while (action == uaRetry);
  if (action == uaFail) RaiseComponentError(kUpdateFailedMessage);
  if (action == uaAbort) RaiseComponentError(kUpdateAbortedMessage);
  return action;
}

void TArxDataSet::PostChange() {
  const bool append = State() == kiln::dsInsert;
  if (on_update_record_) {
    const TUpdateAction action = AskUpdateRecord(append ? ukInsert : ukModify);
    // Applied by the handler: the row may have changed behind the cursor.
    if (action == uaApplied && !append) {
      MoveToBufferRecord(ActiveBuffer());
      Check(ArxRefreshRecord(cursor_));
    }
    return;
  }
  WriteChange(ActiveBuffer(), append);
}

// The buffer's changes as the cursor's pending change, written at once; a failure
// leaves nothing pending in the engine and the changes in the buffer.
void TArxDataSet::WriteChange(kiln::TRecordBuffer buffer, bool append) {
  if (append) {
    Check(ArxAppendRecord(cursor_));
  } else {
    MoveToBufferRecord(buffer);
  }
  try {
    SetEngineFields(buffer);
    Check(ArxWriteRecord(cursor_));
  } catch (...) {
    ArxCancelUpdate(cursor_);  // nothing to undo when nothing was pending
    throw;
  }
}

void TArxDataSet::SetEngineFields(kiln::TRecordBuffer buffer) {
  const BufferExtras& extras = Extras(buffer);
  const TArxErrorSource source = ErrorSource();
  for (const auto& [number, value] : extras.changed) {
    const kiln::TField* field = Fields().FieldByNumber(number);
    kiln::TFieldType type = field != nullptr ? field->DataType() : kiln::ftString;
    if (type == kiln::ftFMTBcd) type = kiln::ftBCD;  // written as text, like BCD
    BindArxValue(cursor_, number, arx_field_descs_.ByNumber(number)->name, type, value, source);
  }
  for (const auto& [number, blob] : extras.blobs) {
    if (!blob.Modified()) continue;
    const TArxFieldDesc& def = *arx_field_descs_.ByNumber(number);
    if (blob.IsNull()) {
      Check(ArxSetEmpty(cursor_, number));
    } else if (def.IsMemoText()) {
      Check(ArxSetString(cursor_, number, blob.Bytes().data(), static_cast<std::uint32_t>(blob.Bytes().size())));
    } else {
      Check(ArxSetBinary(cursor_, number, ARX_BINARY, blob.Bytes().data(), static_cast<std::uint32_t>(blob.Bytes().size())));
    }
  }
}

void TArxDataSet::CancelChange() {
  if (HandleIsOpen()) ArxCancelUpdate(cursor_);  // the engine holds a change only while posting
}

void TArxDataSet::DeleteCurrent() {
  if (on_update_record_) {
    AskUpdateRecord(ukDelete);
    return;
  }
  Check(ArxDeleteRecord(cursor_));
}

}  // namespace arx
