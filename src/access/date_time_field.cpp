/*
 * Converts values for the date and time field classes, keeping only the part of the TDateTime that
 * the field's data type uses and formatting text to match.
 */
#include "access/date_time_field.h"

#include <cmath>

namespace kiln {

TVariant TDateTimeField::ToNative(const TVariant& value) const {
  if (value.Type() == VarType::Boolean || value.Type() == VarType::Bytes) {
    throw EConvertError("not a date");
  }
  TDateTime moment = value.AsDateTime();
  if (!std::isfinite(moment)) throw EConvertError("not a date");
  switch (DataType()) {
    case ftDate: return TVariant::FromDateTime(std::trunc(moment));
    // The time of day is the magnitude of the fraction: 1.75 and -1.75 both store 0.75, because
    // trunc rounds toward zero.
    case ftTime: return TVariant::FromDateTime(std::fabs(moment - std::trunc(moment)));
    default: return TVariant::FromDateTime(moment);
  }
}

std::string TDateTimeField::TextOf(const TVariant& native) const {
  TDateTime moment = native.AsDateTime();
  switch (DataType()) {
    case ftDate: return FormatDayNumber(DateTimeToDayNumber(moment));
    case ftTime: return FormatTimeMSecs(DateTimeToTimeMSecs(moment)).substr(0, 8);
    default: return native.AsString();
  }
}

std::int64_t TDateTimeField::IntegerOf(const TVariant&) const { RaiseAccessError("Integer"); }

}  // namespace kiln
