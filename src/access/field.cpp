/*
 * Implements the value path of TField. Each getter fetches the native value from the owning data
 * set through ReadNative and converts it with the overridable TextOf, IntegerOf, FloatOf or
 * BooleanOf. Each setter converts through NativeOf and hands the result to the data set. Failures
 * are raised as EDatabaseError prefixed with the field's component name, and TFields owns the
 * fields and finds them by name, number or pointer.
 */
#include "access/field.h"

#include "access/data_set.h"
#include "platform/ansi_text.h"

namespace kiln {

TField::TField(TFieldType data_type, int size) : data_type_(data_type), size_(size) {}

TField::~TField() = default;

// Any value access on a field not attached to a data set fails here with "Field '<label>' has no
// dataset".
TDataSet& TField::RequireDataSet() const {
  if (data_set_ == nullptr) RaiseError("Field '" + DisplayName() + "' has no dataset");
  return *data_set_;
}

// Resets native to Null before the call and again when GetFieldValue returns false, so a failed
// read never leaves a stale or partly written value. A false result means either that no value was
// found or that the value is null.
bool TField::ReadNative(TVariant& native) const {
  native = TVariant::Null();
  if (!RequireDataSet().GetFieldValue(*this, native)) {
    native = TVariant::Null();
    return false;
  }
  return !native.IsNull();
}

TVariant TField::OldValue() const { return RequireDataSet().StateValue(*this, dsOldValue); }
TVariant TField::CurValue() const { return RequireDataSet().StateValue(*this, dsCurValue); }
TVariant TField::NewValue() const { return RequireDataSet().StateValue(*this, dsNewValue); }

void TField::SetNewValue(const TVariant& value) { RequireDataSet().SetStateValue(*this, dsNewValue, NativeOf(value)); }

// Null bypasses ToNative, so clearing works for every field class. Only EConvertError becomes
// "Invalid value for field"; other exceptions from ToNative pass through.
TVariant TField::NativeOf(const TVariant& value) const {
  if (value.IsNull()) return value;
  try {
    return ToNative(value);
  } catch (const EConvertError&) {
    RaiseInvalidValue();
  }
}

bool TField::IsNull() const {
  TVariant native;
  return !ReadNative(native);
}

std::string TField::AsString() const {
  TVariant native;
  return ReadNative(native) ? TextOf(native) : std::string();
}

std::int64_t TField::AsInteger() const {
  TVariant native;
  return ReadNative(native) ? IntegerOf(native) : 0;
}

double TField::AsFloat() const {
  TVariant native;
  return ReadNative(native) ? FloatOf(native) : 0.0;
}

bool TField::AsBoolean() const {
  TVariant native;
  return ReadNative(native) ? BooleanOf(native) : false;
}

TVariant TField::AsVariant() const {
  TVariant native;
  ReadNative(native);
  return native;
}

void TField::SetAsString(const std::string& text) {
  // An empty text clears a non-text field.
  SetAsVariant(text.empty() ? TVariant::Null() : TVariant(text));
}

void TField::SetAsVariant(const TVariant& value) {
  TDataSet& data_set = RequireDataSet();
  data_set.SetFieldValue(*this, NativeOf(value));
}

std::string TField::TextOf(const TVariant& native) const { return native.AsString(); }

// A failed variant conversion becomes "Cannot access field '<label>' as type Integer".
std::int64_t TField::IntegerOf(const TVariant& native) const {
  try {
    return native.AsInt64();
  } catch (const EConvertError&) {
    RaiseAccessError("Integer");
  }
}

double TField::FloatOf(const TVariant& native) const {
  try {
    return native.AsDouble();
  } catch (const EConvertError&) {
    RaiseAccessError("Float");
  }
}

bool TField::BooleanOf(const TVariant& native) const {
  try {
    return native.AsBoolean();
  } catch (const EConvertError&) {
    RaiseAccessError("Boolean");
  }
}

// With an empty component name the message stays bare, for example "Invalid value for field
// 'Qty'". With the name "Field1" it reads "Field1: Invalid value for field 'Qty'".
void TField::RaiseError(const std::string& message) const {
  throw EDatabaseError(ComponentMessage(name_, message));
}

void TField::RaiseAccessError(const char* type_name) const {
  RaiseError("Cannot access field '" + DisplayName() + "' as type " + type_name);
}

void TField::RaiseInvalidValue() const { RaiseError("Invalid value for field '" + DisplayName() + "'"); }

TField* TFields::Add(std::unique_ptr<TField> field) {
  fields_.push_back(std::move(field));
  return fields_.back().get();
}

TField* TFields::FindField(const std::string& name) const {
  for (const auto& field : fields_) {
    if (SameText(field->FieldName(), name)) return field.get();
  }
  return nullptr;
}

// Only data fields match, so a calculated or lookup field is never returned.
TField* TFields::FieldByNumber(int field_no) const {
  for (const auto& field : fields_) {
    if (field->FieldKind() == fkData && field->FieldNo() == field_no) return field.get();
  }
  return nullptr;
}

// Compares pointers, so only a field owned by this list is found; any other pointer gives -1.
int TFields::IndexOf(const TField* field) const {
  for (int i = 0; i < Count(); ++i) {
    if (fields_[i].get() == field) return i;
  }
  return -1;
}

}  // namespace kiln
