/*
 * Converts values into the native forms of the floating-point and BCD fields, and reads integers
 * back out of them.
 */
#include "access/float_field.h"

#include <cmath>

namespace kiln {

TVariant TFloatField::ToNative(const TVariant& value) const {
  double number = value.AsDouble();
  // NaN and infinities are refused here, before they can be stored.
  if (!std::isfinite(number)) throw EConvertError("not finite");
  return TVariant(number);
}

std::int64_t TFloatField::IntegerOf(const TVariant& native) const {
  try {
    return native.AsInt64();
  } catch (const EConvertError&) {
    // A failed conversion is reported as an access error naming the Integer type.
    RaiseAccessError("Integer");
  }
}

TVariant TBCDField::ToNative(const TVariant& value) const {
  // A precision of 0 means 32 digits; Size() gives the decimal places.
  int precision = Precision() > 0 ? Precision() : 32;
  return TVariant(value.AsBcd(precision, Size()));
}

std::int64_t TBCDField::IntegerOf(const TVariant& native) const {
  try {
    return native.AsInt64();
  } catch (const EConvertError&) {
    RaiseAccessError("Integer");
  }
}

}  // namespace kiln
