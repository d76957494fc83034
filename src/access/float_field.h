// Floating-point and decimal field classes.
//
// TFloatField and TCurrencyField: native value a double. TBCDField and TFMTBCDField:
// native value a TBcd with the field's Precision (digits, 0 meaning 32) and Size
// (decimal places), rounded half away from zero.
#pragma once

#include "access/field.h"

namespace kiln {

class TFloatField : public TField {
 public:
  TFloatField() : TField(ftFloat, 0) {}
  TVariant ToNative(const TVariant& value) const override;

 protected:
  explicit TFloatField(TFieldType data_type) : TField(data_type, 0) {}
  std::int64_t IntegerOf(const TVariant& native) const override;
};

class TCurrencyField : public TFloatField {
 public:
  TCurrencyField() : TFloatField(ftCurrency) {}
};

class TBCDField : public TField {
 public:
  explicit TBCDField(int places = 4) : TBCDField(ftBCD, places) {}
  TVariant ToNative(const TVariant& value) const override;

 protected:
  TBCDField(TFieldType data_type, int places) : TField(data_type, places) {}
  std::int64_t IntegerOf(const TVariant& native) const override;
};

class TFMTBCDField : public TBCDField {
 public:
  explicit TFMTBCDField(int places = 8) : TBCDField(ftFMTBcd, places) {}
};

}  // namespace kiln
