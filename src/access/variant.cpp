/*
 * Implements TVariant's conversions and the text helpers they rest on. Each As... method switches
 * on the held alternative: numbers convert directly, strings go through TextToInt64, TextToDouble
 * or the BCD and timestamp parsers, and a value with no such form ends in FailConversion, which
 * throws EConvertError. Rounding to integers is centralised in RoundToInt64, and AsString renders
 * doubles with FloatToText and dates with the local FormatDateTime, so the text forms of all types
 * come from here.
 */
#include "access/variant.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "access/database_error.h"
#include "platform/ansi_text.h"

namespace kiln {
namespace {

// Never returns. Only string values are quoted in the message, e.g. "Could not convert 'abc' to
// type Int64"; every other type is shown as the word value.
[[noreturn]] void FailConversion(const TVariant& value, const char* target) {
  std::string shown = value.Type() == VarType::String ? "'" + value.AsString() + "'" : "value";
  throw EConvertError("Could not convert " + shown + " to type " + target);
}

// Rounds half away from zero, so 2.5 gives 3 and -2.5 gives -3. NaN, infinities and results
// outside [-2^63, 2^63) are refused before the cast, because casting such a double to int64 is
// undefined behaviour; the upper bound is exclusive since 2^63 itself does not fit.
std::int64_t RoundToInt64(double value, const TVariant& source) {
  double rounded = std::round(value);  // half away from zero
  if (!std::isfinite(rounded) || rounded < -9223372036854775808.0 ||
      rounded >= 9223372036854775808.0) {
    FailConversion(source, "Int64");
  }
  return static_cast<std::int64_t>(rounded);
}

// A whole day count gives only the date, a pure time on day zero gives only the time, and anything
// else gives date, a blank and time; the time text is cut to its first eight characters.
std::string FormatDateTime(TDateTime value) {
  double whole = std::trunc(value);
  bool has_time = value != whole;
  if (whole == 0 && has_time) return FormatTimeMSecs(DateTimeToTimeMSecs(value)).substr(0, 8);
  std::string text = FormatDayNumber(DateTimeToDayNumber(value));
  if (has_time) text += " " + FormatTimeMSecs(DateTimeToTimeMSecs(value)).substr(0, 8);
  return text;
}

}  // namespace

// std::to_chars without a format yields the shortest text that reads back as the same double; only
// its exponent form is rewritten below.
std::string FloatToText(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  auto e = text.find('e');
  if (e != std::string::npos) {
    // "1e+20" -> "1E20", "1e-07" -> "1E-7"
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
    // Drops leading zeros but keeps at least one digit: "07" becomes "7", and "00" becomes "0"
    // because the erase count is capped at size minus one.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    text = mantissa + "E" + (negative ? "-" : "") + exponent;
  }
  return text;
}

// Blanks are trimmed and a leading plus is skipped by hand, since std::from_chars rejects it. The
// parse must consume the whole text and fit int64, so " 42 " gives 42 while "42x", "" and
// "99999999999999999999" give false.
bool TextToInt64(const std::string& text, std::int64_t& value) {
  std::string trimmed = Trim(text);
  const char* begin = trimmed.data();
  const char* end = begin + trimmed.size();
  if (begin != end && *begin == '+') ++begin;
  if (begin == end) return false;
  auto result = std::from_chars(begin, end, value);
  return result.ec == std::errc() && result.ptr == end;
}

// Same rules as TextToInt64, and the result must also be finite, so the inf and nan spellings that
// from_chars accepts are refused.
bool TextToDouble(const std::string& text, double& value) {
  std::string trimmed = Trim(text);
  const char* begin = trimmed.data();
  const char* end = begin + trimmed.size();
  if (begin != end && *begin == '+') ++begin;
  if (begin == end) return false;
  auto result = std::from_chars(begin, end, value);
  return result.ec == std::errc() && result.ptr == end && std::isfinite(value);
}

bool TVariant::IsNumeric() const {
  VarType type = Type();
  return type == VarType::Integer || type == VarType::Double || type == VarType::Currency ||
         type == VarType::Bcd;
}

// Strings accept True or False compared with SameText after trimming, or integer text where any
// non-zero value means true; dates and byte arrays never convert, and every numeric type is true
// when its double is non-zero.
bool TVariant::AsBoolean() const {
  switch (Type()) {
    case VarType::Null: return false;
    case VarType::Boolean: return std::get<bool>(value_);
    case VarType::String: {
      std::string text = Trim(std::get<std::string>(value_));
      if (SameText(text, "True")) return true;
      if (SameText(text, "False")) return false;
      std::int64_t number = 0;
      if (TextToInt64(text, number)) return number != 0;
      FailConversion(*this, "Boolean");
    }
    case VarType::DateTime:
    case VarType::Bytes: FailConversion(*this, "Boolean");
    default: return AsDouble() != 0;
  }
}

std::int64_t TVariant::AsInt64() const {
  switch (Type()) {
    case VarType::Null: return 0;
    // True maps to -1, not 1; AsDouble and AsCurrency follow the same rule.
    case VarType::Boolean: return std::get<bool>(value_) ? -1 : 0;
    case VarType::Integer: return std::get<std::int64_t>(value_);
    case VarType::Double: return RoundToInt64(std::get<double>(value_), *this);
    case VarType::Currency: {
      std::int64_t scaled = std::get<CurrencyValue>(value_).scaled;
      std::int64_t whole = scaled / 10000;
      std::int64_t rest = scaled % 10000;
      // The remainder keeps the sign of scaled, so halves round away from zero: 25000 (2.5) gives
      // 3, -25000 gives -3 and 24999 gives 2.
      if (rest >= 5000) ++whole;
      if (rest <= -5000) --whole;
      return whole;
    }
    case VarType::Bcd: {
      // The decimal is rebuilt from its text with zero places and the text of that result is read
      // as an integer; EConvertError follows when either step fails, including a value beyond
      // int64.
      auto rounded = StrToBcd(BcdToStr(std::get<TBcd>(value_)), kMaxBcdPrecision, 0);
      std::int64_t number = 0;
      if (!rounded || !TextToInt64(BcdToStr(*rounded), number)) FailConversion(*this, "Int64");
      return number;
    }
    case VarType::DateTime: return RoundToInt64(std::get<DateTimeValue>(value_).value, *this);
    case VarType::String: {
      std::int64_t number = 0;
      // Integer text is tried first so large integers keep full precision; decimal text such as
      // "2.5" is then parsed as a double and rounded to 3.
      if (TextToInt64(std::get<std::string>(value_), number)) return number;
      double real = 0;
      if (TextToDouble(std::get<std::string>(value_), real)) return RoundToInt64(real, *this);
      FailConversion(*this, "Int64");
    }
    case VarType::Bytes: FailConversion(*this, "Int64");
  }
  return 0;
}

double TVariant::AsDouble() const {
  switch (Type()) {
    case VarType::Null: return 0;
    case VarType::Boolean: return std::get<bool>(value_) ? -1 : 0;
    case VarType::Integer: return static_cast<double>(std::get<std::int64_t>(value_));
    case VarType::Double: return std::get<double>(value_);
    case VarType::Currency: return static_cast<double>(std::get<CurrencyValue>(value_).scaled) / 10000;
    case VarType::Bcd: return BcdToDouble(std::get<TBcd>(value_));
    case VarType::DateTime: return std::get<DateTimeValue>(value_).value;
    case VarType::String: {
      double real = 0;
      if (TextToDouble(std::get<std::string>(value_), real)) return real;
      FailConversion(*this, "Double");
    }
    case VarType::Bytes: FailConversion(*this, "Double");
  }
  return 0;
}

// Returns the value times 10,000. Strings are read through BCD rather than a double, so "0.1" is
// not subject to binary rounding.
std::int64_t TVariant::AsCurrency() const {
  switch (Type()) {
    case VarType::Currency: return std::get<CurrencyValue>(value_).scaled;
    case VarType::Bcd: return BcdToCurrency(std::get<TBcd>(value_));
    case VarType::Integer: {
      std::int64_t number = std::get<std::int64_t>(value_);
      // Integers beyond int64 max or min divided by 10,000 would overflow the multiplication, so
      // they are refused instead.
      if (number > std::numeric_limits<std::int64_t>::max() / 10000 ||
          number < std::numeric_limits<std::int64_t>::min() / 10000) {
        FailConversion(*this, "Currency");
      }
      return number * 10000;
    }
    case VarType::String: {
      auto bcd = StrToBcd(std::get<std::string>(value_));
      if (!bcd) FailConversion(*this, "Currency");
      return BcdToCurrency(*bcd);
    }
    // Booleans, doubles, dates and Null go through the double and are rounded, so true gives
    // -10000; byte arrays fail inside AsDouble.
    default: return RoundToInt64(AsDouble() * 10000, *this);
  }
}

// Decimals, integers and strings are rebuilt from their text and currency from its scaled value,
// so none of them passes through a double; the remaining types come from AsDouble, so Null gives
// zero. A nullopt from the builders becomes EConvertError.
TBcd TVariant::AsBcd(int precision, int places) const {
  std::optional<TBcd> result;
  switch (Type()) {
    case VarType::Bcd:
    case VarType::Integer:
    case VarType::String: result = StrToBcd(AsString(), precision, places); break;
    case VarType::Currency: return CurrencyToBcd(AsCurrency(), precision, places);
    case VarType::Bytes: FailConversion(*this, "BCD");
    default: result = DoubleToBcd(AsDouble(), precision, places); break;
  }
  if (!result) FailConversion(*this, "BCD");
  return *result;
}

// Strings are trimmed and parsed as timestamp text; numbers, booleans and Null become day counts
// through AsDouble, so the integer 1 gives day 1.
TDateTime TVariant::AsDateTime() const {
  switch (Type()) {
    case VarType::DateTime: return std::get<DateTimeValue>(value_).value;
    case VarType::String: {
      auto msecs = ParseTimestampText(Trim(std::get<std::string>(value_)));
      if (!msecs) FailConversion(*this, "Date");
      return TimestampMSecsToDateTime(*msecs);
    }
    case VarType::Bytes: FailConversion(*this, "Date");
    default: return AsDouble();
  }
}

std::string TVariant::AsString() const {
  switch (Type()) {
    case VarType::Null: return "";
    case VarType::Boolean: return std::get<bool>(value_) ? "True" : "False";
    case VarType::Integer: return std::to_string(std::get<std::int64_t>(value_));
    case VarType::Double: return FloatToText(std::get<double>(value_));
    case VarType::Currency: return BcdToStr(CurrencyToBcd(std::get<CurrencyValue>(value_).scaled));
    case VarType::Bcd: return BcdToStr(std::get<TBcd>(value_));
    case VarType::DateTime: return FormatDateTime(std::get<DateTimeValue>(value_).value);
    case VarType::String: return std::get<std::string>(value_);
    case VarType::Bytes: {
      const TBytes& bytes = std::get<TBytes>(value_);
      return std::string(bytes.begin(), bytes.end());
    }
  }
  return "";
}

TBytes TVariant::AsBytes() const {
  switch (Type()) {
    case VarType::Null: return {};
    case VarType::Bytes: return std::get<TBytes>(value_);
    case VarType::String: {
      const std::string& text = std::get<std::string>(value_);
      return TBytes(text.begin(), text.end());
    }
    default: FailConversion(*this, "Bytes");
  }
}

// Values of different types are never equal, so the integer 1 and the double 1.0 differ. BCD
// values are compared with BcdCompare rather than member-wise, and doubles use ==, under which NaN
// equals nothing.
bool TVariant::operator==(const TVariant& other) const {
  if (Type() != other.Type()) return false;
  if (Type() == VarType::Bcd) return BcdCompare(std::get<TBcd>(value_), std::get<TBcd>(other.value_)) == 0;
  switch (Type()) {
    case VarType::Null: return true;
    case VarType::Boolean: return std::get<bool>(value_) == std::get<bool>(other.value_);
    case VarType::Integer: return std::get<std::int64_t>(value_) == std::get<std::int64_t>(other.value_);
    case VarType::Double: return std::get<double>(value_) == std::get<double>(other.value_);
    case VarType::Currency: return std::get<CurrencyValue>(value_) == std::get<CurrencyValue>(other.value_);
    case VarType::DateTime: return std::get<DateTimeValue>(value_) == std::get<DateTimeValue>(other.value_);
    case VarType::String: return std::get<std::string>(value_) == std::get<std::string>(other.value_);
    case VarType::Bytes: return std::get<TBytes>(value_) == std::get<TBytes>(other.value_);
    default: return false;
  }
}

}  // namespace kiln
