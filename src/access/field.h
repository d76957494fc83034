// TField: one column of a data set's current record, and TFields, the list of them.
//
// A field holds no value of its own: every read asks its data set for the value in
// the buffer that the data set's state addresses (ReadFieldValue), every write hands
// the converted value to the data set (StoreFieldValue). Values cross as TVariant in
// the field class's native form: text for string and memo fields, an integer for the
// integer fields, a double for float and currency fields, a TBcd for BCD fields, a
// TDateTime for date and time fields, a boolean, bytes for binary fields.
//
// Reading: a null reads as "" as text, as 0 as a number, as false as a boolean and as
// Null as a variant. Writing: Null clears the field; any other value is converted to
// the native form (failure: "Invalid value for field '%s'"); a string written to a
// string field is cut to Size characters.
//
// Fields are owned by their data set (or by a TFields list) and used on the thread
// that uses the data set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/field_type.h"
#include "access/database_error.h"
#include "access/variant.h"

namespace kiln {

class TDataSet;

class TField {
 public:
  TField(TFieldType data_type, int size);
  virtual ~TField();
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  // Component name (usually empty for fields made when the data set opens); it
  // prefixes the messages of this field's failures.
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  const std::string& FieldName() const { return field_name_; }
  void SetFieldName(std::string name) { field_name_ = std::move(name); }
  // 1-based position of a data field in the record; 0 or less for other kinds.
  int FieldNo() const { return field_no_; }
  void SetFieldNo(int field_no) { field_no_ = field_no; }
  TFieldKind FieldKind() const { return field_kind_; }
  void SetFieldKind(TFieldKind kind) { field_kind_ = kind; }
  TFieldType DataType() const { return data_type_; }
  int Size() const { return size_; }
  void SetSize(int size) { size_ = size; }
  int Precision() const { return precision_; }
  void SetPrecision(int precision) { precision_ = precision; }
  bool Required() const { return required_; }
  void SetRequired(bool required) { required_ = required; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool read_only) { read_only_ = read_only; }
  // The label shown for the field; the field name while none is set.
  std::string DisplayLabel() const { return display_label_.empty() ? field_name_ : display_label_; }
  void SetDisplayLabel(std::string label) { display_label_ = std::move(label); }
  std::string DisplayName() const { return DisplayLabel(); }
  const std::string& Origin() const { return origin_; }
  void SetOrigin(std::string origin) { origin_ = std::move(origin); }
  // Offset into the calculated-field area (calculated and lookup fields only).
  int Offset() const { return offset_; }
  void SetOffset(int offset) { offset_ = offset; }
  bool IsCalculated() const { return field_kind_ == fkCalculated || field_kind_ == fkLookup; }

  TDataSet* DataSet() const { return data_set_; }
  void SetDataSet(TDataSet* data_set) { data_set_ = data_set; }

  // The value before the pending change, as stored now, and as changed (Null
  // where the data set has none).
  TVariant OldValue() const;
  TVariant CurValue() const;
  TVariant NewValue() const;
  void SetNewValue(const TVariant& value);

  bool IsNull() const;
  std::string AsString() const;
  std::int64_t AsInteger() const;
  double AsFloat() const;
  bool AsBoolean() const;
  TVariant AsVariant() const;

  virtual void SetAsString(const std::string& text);
  void SetAsInteger(std::int64_t value) { SetAsVariant(TVariant(value)); }
  void SetAsFloat(double value) { SetAsVariant(TVariant(value)); }
  void SetAsBoolean(bool value) { SetAsVariant(TVariant(value)); }
  void SetAsVariant(const TVariant& value);
  void Clear() { SetAsVariant(TVariant::Null()); }

  // The value in native form converted from any variant; EConvertError when it has none.
  virtual TVariant ToNative(const TVariant& value) const = 0;

 protected:
  // Conversions of a non-null native value; each raises EDatabaseError on failure.
  virtual std::string TextOf(const TVariant& native) const;
  virtual std::int64_t IntegerOf(const TVariant& native) const;
  virtual double FloatOf(const TVariant& native) const;
  virtual bool BooleanOf(const TVariant& native) const;

  // The native value; false when it is null.
  bool ReadNative(TVariant& native) const;
  // `value` converted to the native form ("Invalid value for field '%s'").
  TVariant NativeOf(const TVariant& value) const;
  void SetDataType(TFieldType data_type) { data_type_ = data_type; }
  [[noreturn]] void RaiseError(const std::string& message) const;
  [[noreturn]] void RaiseAccessError(const char* type_name) const;
  [[noreturn]] void RaiseInvalidValue() const;

 private:
  TDataSet& RequireDataSet() const;

  std::string name_;
  std::string field_name_;
  std::string display_label_;
  std::string origin_;
  TFieldType data_type_;
  TFieldKind field_kind_ = fkData;
  int field_no_ = 0;
  int size_;
  int precision_ = 0;
  int offset_ = 0;
  bool required_ = false;
  bool read_only_ = false;
  TDataSet* data_set_ = nullptr;
};

// The ordered list of a data set's fields; owns them.
class TFields {
 public:
  TField* Add(std::unique_ptr<TField> field);
  // Removes and destroys every field.
  void Clear() { fields_.clear(); }
  int Count() const { return static_cast<int>(fields_.size()); }
  TField& operator[](int index) const { return *fields_.at(index); }
  // The first field whose name matches without regard to letter case, or nullptr.
  TField* FindField(const std::string& name) const;
  // The data field with this 1-based field number, or nullptr.
  TField* FieldByNumber(int field_no) const;
  int IndexOf(const TField* field) const;

 private:
  std::vector<std::unique_ptr<TField>> fields_;
};

}  // namespace kiln
