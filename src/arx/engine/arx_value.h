// TArxValue: one field value as the client engine's expressions and orders see it.
//
// Numbers, logical values, dates, times and timestamps are held in `number`: a
// logical as 0 or 1, a date as its day number (platform/date_time.h), a time as
// milliseconds of the day, a timestamp as milliseconds since day zero. Texts
// (Windows-1252, trailing blanks removed) and binary values are held in `text`.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <string>

namespace arx {

struct TArxValue {
  enum class Kind : std::uint8_t { kNull, kLogical, kNumber, kText, kDate, kTime, kTimestamp, kBinary };

  Kind kind = Kind::kNull;
  double number = 0;
  std::string text;

  static TArxValue Null() { return {}; }
  static TArxValue Logical(bool value) { return {Kind::kLogical, value ? 1.0 : 0.0, {}}; }
  static TArxValue Number(double value) { return {Kind::kNumber, value, {}}; }
  static TArxValue Text(std::string value) { return {Kind::kText, 0, std::move(value)}; }
  static TArxValue Binary(std::string value) { return {Kind::kBinary, 0, std::move(value)}; }
  static TArxValue Date(std::int32_t day_number) { return {Kind::kDate, static_cast<double>(day_number), {}}; }
  static TArxValue Time(std::int32_t msecs) { return {Kind::kTime, static_cast<double>(msecs), {}}; }
  static TArxValue Timestamp(double msecs) { return {Kind::kTimestamp, msecs, {}}; }

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsTrue() const { return kind == Kind::kLogical && number != 0; }
};

}  // namespace arx
