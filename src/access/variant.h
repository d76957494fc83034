// TVariant: the value that crosses between field objects, parameters and callers.
//
// A variant is Null or holds exactly one of: a boolean, a 64-bit integer, a double,
// a currency (the value x 10,000 in an int64), a 34-byte BCD, a date/time (TDateTime:
// days since 1899-12-30, time as fraction), a string (8-bit Windows-1252 text) or a
// byte array. The conversions follow the usual variant rules; a value that cannot be
// converted raises EConvertError with a message naming the value. Null converts to
// the empty string, to 0, to false and to an empty byte array.
//
// Plain value type; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/bcd.h"
#include "platform/date_time.h"

namespace kiln {

enum class VarType : std::uint8_t {
  Null = 0,
  Boolean,
  Integer,
  Double,
  Currency,
  Bcd,
  DateTime,
  String,
  Bytes,
};

using TBytes = std::vector<std::uint8_t>;

class TVariant {
 public:
  TVariant() = default;  // Null
  TVariant(bool value) : value_(value) {}
  TVariant(int value) : value_(static_cast<std::int64_t>(value)) {}
  TVariant(std::int64_t value) : value_(value) {}
  TVariant(double value) : value_(value) {}
  TVariant(const TBcd& value) : value_(value) {}
  TVariant(const char* value) : value_(std::string(value)) {}
  TVariant(std::string value) : value_(std::move(value)) {}
  TVariant(TBytes value) : value_(std::move(value)) {}

  static TVariant Null() { return TVariant(); }
  static TVariant FromCurrency(std::int64_t scaled) { return TVariant(CurrencyValue{scaled}); }
  static TVariant FromDateTime(TDateTime value) { return TVariant(DateTimeValue{value}); }

  VarType Type() const { return static_cast<VarType>(value_.index()); }
  bool IsNull() const { return Type() == VarType::Null; }
  // Integer, Double, Currency or Bcd.
  bool IsNumeric() const;

  // Conversions; EConvertError when the value has no such form.
  bool AsBoolean() const;
  std::int64_t AsInt64() const;  // doubles and decimals are rounded half away from zero
  double AsDouble() const;
  std::int64_t AsCurrency() const;  // value x 10,000
  TBcd AsBcd(int precision = 32, int places = 4) const;
  TDateTime AsDateTime() const;
  std::string AsString() const;
  TBytes AsBytes() const;

  // Same type and equal value; Null equals Null.
  bool operator==(const TVariant& other) const;

 private:
  struct CurrencyValue {
    std::int64_t scaled;
    bool operator==(const CurrencyValue&) const = default;
  };
  struct DateTimeValue {
    TDateTime value;
    bool operator==(const DateTimeValue&) const = default;
  };
  explicit TVariant(CurrencyValue value) : value_(value) {}
  explicit TVariant(DateTimeValue value) : value_(value) {}

  // The order of the alternatives is the order of VarType.
  std::variant<std::monostate, bool, std::int64_t, double, CurrencyValue, TBcd, DateTimeValue,
               std::string, TBytes>
      value_;
};

// Shortest text of a double that reads back as the same value ("1.5", "0.1", "1E20").
std::string FloatToText(double value);
// Decimal text with an optional sign and blanks around it; false when the whole text
// is not such a number (or does not fit).
bool TextToInt64(const std::string& text, std::int64_t& value);
bool TextToDouble(const std::string& text, double& value);

}  // namespace kiln
