// Date and time field classes. Native value: a TDateTime (days since 1899-12-30, time
// of day as fraction). TDateField keeps whole days, TTimeField only the time of day,
// TDateTimeField and TSQLTimeStampField both. Text reads as "YYYY-MM-DD",
// "HH:MM:SS" or "YYYY-MM-DD HH:MM:SS"; text written is parsed in the same forms.
// Reading such a field as an integer fails with "Cannot access field '%s' as type Integer".
#pragma once

#include "access/field.h"

namespace kiln {

class TDateTimeField : public TField {
 public:
  TDateTimeField() : TField(ftDateTime, 0) {}
  TVariant ToNative(const TVariant& value) const override;

 protected:
  explicit TDateTimeField(TFieldType data_type) : TField(data_type, 0) {}
  std::string TextOf(const TVariant& native) const override;
  std::int64_t IntegerOf(const TVariant& native) const override;
};

class TDateField : public TDateTimeField {
 public:
  TDateField() : TDateTimeField(ftDate) {}
};

class TTimeField : public TDateTimeField {
 public:
  TTimeField() : TDateTimeField(ftTime) {}
};

class TSQLTimeStampField : public TDateTimeField {
 public:
  TSQLTimeStampField() : TDateTimeField(ftTimeStamp) {}
};

}  // namespace kiln
