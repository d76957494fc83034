// String field classes: TStringField (8-bit text, Size characters, default 20),
// TWideStringField and TGuidField (38 characters). Native value: the text.
//
// A string field reads as an integer only when its text is a whole number
// ("'%s' is not a valid integer value for field '%s'"); an empty string written to it
// is stored as given (the concrete data set decides whether that means null).
#pragma once

#include "access/field.h"

namespace kiln {

class TStringField : public TField {
 public:
  explicit TStringField(int size = 20) : TStringField(ftString, size) {}
  // Fixed-length text (ftFixedChar) instead of ftString.
  bool FixedChar() const { return DataType() == ftFixedChar; }
  void SetFixedChar(bool fixed) { SetDataType(fixed ? ftFixedChar : ftString); }
  void SetAsString(const std::string& text) override;
  TVariant ToNative(const TVariant& value) const override;

 protected:
  TStringField(TFieldType data_type, int size) : TField(data_type, size) {}
  std::int64_t IntegerOf(const TVariant& native) const override;
  double FloatOf(const TVariant& native) const override;
  bool BooleanOf(const TVariant& native) const override;
};

class TWideStringField : public TStringField {
 public:
  explicit TWideStringField(int size = 20) : TStringField(ftWideString, size) {}
};

class TGuidField : public TStringField {
 public:
  TGuidField() : TStringField(ftGuid, 38) {}
};

}  // namespace kiln
