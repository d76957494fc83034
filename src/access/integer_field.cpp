/*
 * Converts a value to a 64-bit integer, refusing it when it lies outside min_ to max_.
 */
#include "access/integer_field.h"

namespace kiln {

TVariant TIntegerField::ToNative(const TVariant& value) const {
  std::int64_t number = value.AsInt64();
  if (number < min_ || number > max_) throw EConvertError("out of range");
  return TVariant(number);
}

}  // namespace kiln
