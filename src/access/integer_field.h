// Integer field classes. Native value: a 64-bit integer kept inside the class's range
// (TSmallintField 16-bit signed, TWordField 16-bit unsigned, TIntegerField and
// TAutoIncField 32-bit signed, TLargeintField 64-bit signed). A value outside the
// range, or one that is not a number, is refused with "Invalid value for field '%s'".
#pragma once

#include <cstdint>

#include "access/field.h"

namespace kiln {

class TIntegerField : public TField {
 public:
  TIntegerField() : TIntegerField(ftInteger, INT32_MIN, INT32_MAX) {}
  TVariant ToNative(const TVariant& value) const override;
  std::int64_t MinValue() const { return min_; }
  std::int64_t MaxValue() const { return max_; }

 protected:
  TIntegerField(TFieldType data_type, std::int64_t min, std::int64_t max)
      : TField(data_type, 0), min_(min), max_(max) {}

 private:
  std::int64_t min_;
  std::int64_t max_;
};

class TSmallintField : public TIntegerField {
 public:
  TSmallintField() : TIntegerField(ftSmallint, INT16_MIN, INT16_MAX) {}
};

class TWordField : public TIntegerField {
 public:
  TWordField() : TIntegerField(ftWord, 0, UINT16_MAX) {}
};

class TAutoIncField : public TIntegerField {
 public:
  TAutoIncField() : TIntegerField(ftAutoInc, INT32_MIN, INT32_MAX) {}
};

class TLargeintField : public TIntegerField {
 public:
  TLargeintField() : TIntegerField(ftLargeint, INT64_MIN, INT64_MAX) {}
};

}  // namespace kiln
