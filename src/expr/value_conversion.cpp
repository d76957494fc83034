/*
 * Converts a token's value into another token whose type, subtype, size and scale are already set,
 * and reports whether the value survived exactly. ConvertValue dispatches in a fixed order: NULL
 * or untyped input first, then text and byte targets, then text and byte sources, then each
 * remaining target type. Texts are parsed by the stored-field-text rules through a one-field
 * definition built from the target token. Exactness is checked by comparing the stored result with
 * a full-precision form of the source.
 */
#include "expr/value_conversion.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "access/database_error.h"
#include "engine/table/field_text.h"
#include "platform/date_time.h"

namespace kiln {
namespace {

// Types not listed, such as LargeInt, accept any int64. Word allows only 0..65535.
bool FitsType(FieldType type, std::int64_t value) {
  switch (type) {
    case FieldType::SmallInt: return value >= INT16_MIN && value <= INT16_MAX;
    case FieldType::Word: return value >= 0 && value <= UINT16_MAX;
    case FieldType::Integer: return value >= INT32_MIN && value <= INT32_MAX;
    default: return true;
  }
}

std::string FloatText(double value) {
  char text[40];
  // %.15g gives at most 15 significant digits, so 0.1 prints as "0.1" and not as its longer binary
  // expansion.
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

TFieldDefinition DefinitionFor(const TExpToken& token) {
  TFieldDefinition field;
  field.number = 1;
  field.name = "value";
  field.type = token.Type();
  field.subtype = token.value_subtype;
  // The field size is a 16-bit value, so larger token sizes are capped at 65535.
  field.size = static_cast<std::uint16_t>(std::min<std::uint32_t>(token.value_size, UINT16_MAX));
  field.decimals = token.scale;
  return field;
}

// A text into a non-text type, by the rules of stored field texts.
bool ConvertText(const std::string& text, TExpToken& to) {
  TFieldDefinition field = DefinitionFor(to);
  // Lambdas give the field-text conversion a current local time and a new GUID text, for texts
  // that call for them.
  TValueSources sources{[] { return NowLocal(); }, [] { return NewGuidText(); }};
  TFieldTextValue value = ConvertFieldText(field, text, sources);
  switch (to.Type()) {
    case FieldType::Float:
    case FieldType::Timestamp:
      to.SetFloat(value.number);
      return true;
    case FieldType::BCD: {
      // BCD is parsed from the text again at the target scale. Exactness is checked by parsing it
      // once more at 64 digits and scale 63 and comparing: "1.234" at scale 2 differs and returns
      // false.
      auto bcd = StrToBcd(text, 32, to.scale);
      if (!bcd) throw EConvertError(InvalidFieldTextMessage(field, text));
      to.SetBcd(*bcd);
      auto exact = StrToBcd(text, 64, 63);
      return exact && BcdCompare(*exact, *bcd) == 0;
    }
    default:
      to.SetInteger(value.integer);
      return true;
  }
}

// Doubles outside the int64 range (and NaN) become 0.
std::int64_t SafeInt64(double value) {
  return std::isfinite(value) && value >= -9.2e18 && value <= 9.2e18 ? static_cast<std::int64_t>(value) : 0;
}

// Brings every temporal type to milliseconds. A Date counts days, so day 2 becomes 2 ×
// kMSecsPerDay.
double TemporalMSecs(const TExpToken& token) {
  switch (token.Type()) {
    case FieldType::Date: return static_cast<double>(token.Integer()) * kMSecsPerDay;
    case FieldType::Time: return static_cast<double>(token.Integer());
    default: return token.Float();
  }
}

bool ConvertToText(const TExpToken& from, TExpToken& to) {
  std::string text = ValueText(from);
  bool exact = true;
  // A String of size s holds s - 1 characters plus the terminator. For example, size 6 cuts
  // "123456789" to "12345" and the result is not exact.
  if (to.Type() == FieldType::String && to.value_size > 0 && text.size() > to.value_size - 1) {
    text.resize(to.value_size - 1);
    exact = false;
  }
  std::uint32_t size = to.value_size;
  to.SetText(text);
  // SetText may shrink value_size to the text; a String keeps at least its declared size.
  if (to.Type() == FieldType::String) to.value_size = std::max<std::uint32_t>(size, to.value_size);
  if (text.empty()) to.SetNull();
  return exact;
}

bool ConvertToBytes(const TExpToken& from, TExpToken& to) {
  std::vector<std::uint8_t> bytes;
  if (IsTextType(from)) {
    std::string_view text = from.Text();
    bytes.assign(text.begin(), text.end());
  } else {
    bytes = from.Bytes();
  }
  // Bytes are cut or zero-padded to the target size; the result is exact only when nothing was
  // cut.
  bool exact = bytes.size() <= to.value_size;
  bytes.resize(to.value_size, 0);
  to.SetBytes(bytes);
  return exact;
}

}  // namespace

bool IsTextType(const TExpToken& token) {
  return token.Type() == FieldType::String || token.Type() == FieldType::Blob;
}

bool IsIntegerType(const TExpToken& token) {
  switch (token.Type()) {
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::Word:
    case FieldType::LargeInt:
      return true;
    default:
      return false;
  }
}

bool IsNumericType(const TExpToken& token) {
  return IsIntegerType(token) || token.Type() == FieldType::Float || token.Type() == FieldType::BCD;
}

double NumericValue(const TExpToken& token) {
  switch (token.Type()) {
    case FieldType::Float:
    case FieldType::Timestamp:
      return token.Float();
    case FieldType::BCD:
      return BcdToDouble(token.Bcd());
    default:
      return static_cast<double>(token.Integer());
  }
}

std::string ValueText(const TExpToken& token) {
  switch (token.Type()) {
    case FieldType::String:
    case FieldType::Blob:
      return std::string(token.Text());
    case FieldType::Boolean:
      return token.Boolean() ? "TRUE" : "FALSE";
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::Word:
    case FieldType::LargeInt:
      return std::to_string(token.Integer());
    case FieldType::Float:
      return FloatText(token.Float());
    case FieldType::BCD:
      return BcdToStr(token.Bcd());
    case FieldType::Date:
      return FormatDayNumber(static_cast<std::int32_t>(token.Integer()));
    case FieldType::Time:
      return FormatTimeMSecs(static_cast<std::int32_t>(token.Integer()));
    case FieldType::Timestamp:
      return FormatTimestampMSecs(token.Float());
    case FieldType::Bytes:
    case FieldType::VarBytes: {
      auto bytes = token.Bytes();
      return {bytes.begin(), bytes.end()};
    }
    default:
      return {};
  }
}

bool ConvertValue(const TExpToken& from, TExpToken& to) {
  // A value_type of 0 means the value has no type, and it is treated like NULL.
  if (from.null_flag || from.value_type == 0) {
    to.SetNull();
    return true;
  }
  FieldType target = to.Type();
  if (target == FieldType::String || target == FieldType::Blob) return ConvertToText(from, to);
  if (target == FieldType::Bytes || target == FieldType::VarBytes) return ConvertToBytes(from, to);
  if (IsTextType(from)) return ConvertText(std::string(from.Text()), to);
  if (from.Type() == FieldType::Bytes || from.Type() == FieldType::VarBytes) {
    // Bytes are taken as the target's native value.
    std::vector<std::uint8_t> bytes = from.Bytes();
    // Raw bytes are resized to the target's physical size, so a short input is zero-extended and a
    // long one truncated.
    bytes.resize(PhysicalSizeOf(target, to.value_subtype, 0), 0);
    to.SetBytes(bytes);
    if (target == FieldType::Boolean) to.SetBoolean(to.Integer() != 0);
    return true;
  }
  switch (target) {
    case FieldType::Boolean:
      to.SetBoolean(NumericValue(from) != 0);
      return true;
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::Word:
    case FieldType::LargeInt: {
      if (IsIntegerType(from) || from.Type() == FieldType::Boolean) {
        std::int64_t value = from.Integer();
        to.SetInteger(value);
        // The integer is stored even when out of range; only the result reports it, so 70000 into
        // SmallInt returns false.
        return FitsType(target, value);
      }
      // Non-integers are truncated toward zero. For example, 3.7 becomes 3 and reports false
      // because whole != value. A finite value outside ±9.2e18 stores 0 and reports false.
      double value = from.Type() == FieldType::BCD ? BcdToDouble(from.Bcd()) : NumericValue(from);
      double whole = std::trunc(value);
      bool in_range = std::isfinite(whole) && whole >= -9.2e18 && whole <= 9.2e18;
      std::int64_t integer = in_range ? static_cast<std::int64_t>(whole) : 0;
      to.SetInteger(integer);
      return in_range && whole == value && FitsType(target, integer);
    }
    case FieldType::Float:
      to.SetFloat(NumericValue(from));
      // Integers up to 2^53 in magnitude fit a double exactly; larger ones may round.
      return !IsIntegerType(from) || std::llabs(from.Integer()) <= (std::int64_t{1} << 53);
    case FieldType::BCD: {
      std::optional<TBcd> bcd;
      if (from.Type() == FieldType::BCD) {
        // BCD is rescaled by going through its text at the target scale. Comparing with the source
        // shows whether any digits were dropped.
        bcd = StrToBcd(BcdToStr(from.Bcd()), 32, to.scale);
        to.SetBcd(bcd.value_or(TBcd{}));
        return bcd && BcdCompare(*bcd, from.Bcd()) == 0;
      }
      std::string text = IsIntegerType(from) || from.Type() == FieldType::Boolean ? std::to_string(from.Integer())
                                                                                   : FloatText(NumericValue(from));
      bcd = StrToBcd(text, 32, to.scale);
      if (!bcd) {
        to.SetNull();
        return false;
      }
      to.SetBcd(*bcd);
      auto exact = StrToBcd(text, 64, 63);
      return exact && BcdCompare(*exact, *bcd) == 0;
    }
    case FieldType::Date: {
      if (from.Type() == FieldType::Date) {
        to.SetInteger(from.Integer());
        return true;
      }
      double msecs = TemporalMSecs(from);
      double day = std::floor(msecs / kMSecsPerDay);
      to.SetInteger(SafeInt64(day));
      // floor keeps times before day 0 on the earlier day. For example, 1.5 days of msecs gives
      // day 1 and false, since the time of day is dropped.
      return day * kMSecsPerDay == msecs;
    }
    case FieldType::Time: {
      double msecs = TemporalMSecs(from);
      // From a Timestamp only the time within its day is kept, so whole days are subtracted.
      if (from.Type() == FieldType::Timestamp) msecs -= std::floor(msecs / kMSecsPerDay) * kMSecsPerDay;
      to.SetInteger(SafeInt64(msecs));
      return from.Type() != FieldType::Date;
    }
    case FieldType::Timestamp:
      to.SetFloat(TemporalMSecs(from));
      return true;
    default:
      to.SetNull();
      return false;
  }
}

}  // namespace kiln
