/*
 * Turns the texts kept in a field definition into values of the field's type, and StoreFieldText
 * writes those values into a record image. ParseFieldText picks a parser by field type and returns
 * a TFieldTextValue with the result in its text, integer or number slot. ConvertFieldText turns a
 * failed parse into EConvertError, using the wording from InvalidFieldTextMessage. StoreFieldText
 * then passes the value to the matching TRecordView setter. The CURRENT_ keywords read the clock
 * and GUID functions passed in as TValueSources, so validation can supply fixed sources and never
 * read the clock or draw random bytes.
 */
#include "engine/table/field_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "access/database_error.h"
#include "platform/ansi_text.h"
#include "platform/bcd.h"

namespace kiln {
namespace {

// Blanks around the text and letter case do not matter, so " current_date " matches CURRENT_DATE.
bool IsKeyword(std::string_view text, std::string_view keyword) { return SameText(Trim(text), keyword); }

std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t low, std::int64_t high) {
  std::string trimmed = Trim(text);
  std::string_view digits = trimmed;
  // from_chars rejects a leading '+', so one is removed here. The next test then turns away an
  // empty remainder and a doubled sign such as "++5".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  // The whole trimmed text must be consumed and the value must lie in [low, high]. For example,
  // "70000" with the SmallInt range fails the range test, and "12x" fails because end stops at the
  // 'x'.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

std::optional<double> ParseFloat(std::string_view text) {
  std::string trimmed = Trim(text);
  std::string_view digits = trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
  // Spelt-out "inf" and "nan" parse under chars_format::general but are refused by isfinite.
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> ParseCurrency(std::string_view text) {
  // A text that StrToBcd cannot represent with 4 decimals within the maximum precision gives
  // nullopt.
  auto bcd = StrToBcd(Trim(text), kMaxBcdPrecision, 4);
  if (!bcd) return std::nullopt;
  std::int64_t currency = BcdToCurrency(*bcd);
  // BcdToCurrency saturates; a saturated result means the amount does not fit.
  if (currency == std::numeric_limits<std::int64_t>::max() || currency == std::numeric_limits<std::int64_t>::min())
    return std::nullopt;
  return currency;
}

// Places a parsed integer in the integer slot and passes a failed parse through as nullopt.
std::optional<TFieldTextValue> Integer(std::optional<std::int64_t> value) {
  if (!value) return std::nullopt;
  TFieldTextValue result;
  result.integer = *value;
  return result;
}

// Same as Integer, but fills the double slot.
std::optional<TFieldTextValue> Number(std::optional<double> value) {
  if (!value) return std::nullopt;
  TFieldTextValue result;
  result.number = *value;
  return result;
}

std::optional<TFieldTextValue> ParseTimestamp(std::string_view text, const TValueSources& sources) {
  if (IsKeyword(text, "CURRENT_TIMESTAMP")) return Number(DateTimeToTimestampMSecs(sources.now()));
  // The day number scaled to milliseconds, which is midnight of the current day.
  if (IsKeyword(text, "CURRENT_DATE"))
    return Number(static_cast<double>(DateTimeToDayNumber(sources.now())) * kMSecsPerDay);
  // Only the time of day in milliseconds, which places the value on day 0.
  if (IsKeyword(text, "CURRENT_TIME")) return Number(DateTimeToTimeMSecs(sources.now()));
  return Number(ParseTimestampText(text));
}

// Fixed clock and GUID values, so a CURRENT_ keyword validates without reading the clock or
// drawing random bytes. IsValidFieldText keeps only whether parsing succeeded, so these values
// never reach a record.
TValueSources ValidationSources() {
  return {[] { return TDateTime{0}; }, [] { return std::string("{00000000-0000-0000-0000-000000000000}"); }};
}

}  // namespace

TValueSources TValueSources::System() { return {NowLocal, NewGuidText}; }

std::string NewGuidText() {
  // Four 32-bit draws fill the 16 bytes, and each word is split low byte first.
  std::random_device device;
  std::uint8_t bytes[16];
  for (std::size_t i = 0; i < sizeof bytes; i += 4) {
    std::uint32_t word = device();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 38 characters of braces, hex digits and dashes, plus the terminating NUL.
  char text[39];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::optional<TFieldTextValue> ParseFieldText(const TFieldDefinition& field, std::string_view text,
                                              const TValueSources& sources) {
  using limits32 = std::numeric_limits<std::int32_t>;
  switch (field.type) {
    case FieldType::String: {
      TFieldTextValue value;
      // Only the trimmed, case-insensitive keyword is replaced. Any other text is kept exactly,
      // blanks included, and SetString later applies its own trimming and case rules.
      value.text = IsKeyword(text, "CURRENT_GUID") ? sources.new_guid() : std::string(text);
      return value;
    }
    case FieldType::Bytes:
    case FieldType::VarBytes:
    case FieldType::Blob: {
      TFieldTextValue value;
      // BLOB text is returned as well, so any text validates for a BLOB. StoreFieldText returns
      // before storing it.
      value.text = std::string(text);
      return value;
    }
    case FieldType::Boolean:
      // The whole text, untrimmed, is compared with TRUE or FALSE, and the result travels as 1 or
      // 0 in the integer slot.
      if (SameText(text, "TRUE")) return Integer(1);
      if (SameText(text, "FALSE")) return Integer(0);
      return std::nullopt;
    case FieldType::SmallInt:
      return Integer(ParseInteger(text, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
    case FieldType::Word:
      // Word is unsigned 16-bit, so both "-1" and "65536" fail.
      return Integer(ParseInteger(text, 0, std::numeric_limits<std::uint16_t>::max()));
    case FieldType::Integer:
      return Integer(ParseInteger(text, limits32::min(), limits32::max()));
    case FieldType::LargeInt:
      return Integer(ParseInteger(text, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
    case FieldType::Float:
      return Number(ParseFloat(text));
    case FieldType::BCD:
      // BCD fields carry the currency integer rather than a TBcd; StoreFieldText passes it to
      // SetCurrency, which applies the field's decimals.
      return Integer(ParseCurrency(text));
    case FieldType::Date:
      if (IsKeyword(text, "CURRENT_DATE")) return Integer(DateTimeToDayNumber(sources.now()));
      return Integer(ParseDateText(text));
    case FieldType::Time:
      if (IsKeyword(text, "CURRENT_TIME")) return Integer(DateTimeToTimeMSecs(sources.now()));
      return Integer(ParseTimeText(text));
    case FieldType::Timestamp:
      return ParseTimestamp(text, sources);
    // Unknown leaves the switch and gets nullopt.
    case FieldType::Unknown:
      break;
  }
  return std::nullopt;
}

bool IsValidFieldText(const TFieldDefinition& field, std::string_view text) {
  // Because of ValidationSources, a text such as CURRENT_TIMESTAMP counts as valid for a Timestamp
  // field.
  return ParseFieldText(field, text, ValidationSources()).has_value();
}

std::string InvalidFieldTextMessage(const TFieldDefinition& field, std::string_view text) {
  // Strings, bytes, BLOBs and Unknown keep this generic wording. Through ConvertFieldText only
  // Unknown can reach it, because the other three always parse.
  const char* what = "is not a valid value";
  switch (field.type) {
    case FieldType::Boolean:
      what = "is not a valid boolean";
      break;
    case FieldType::SmallInt:
    case FieldType::Word:
    case FieldType::Integer:
    case FieldType::LargeInt:
      what = "is not a valid integer value";
      break;
    case FieldType::Float:
      what = "is not a valid floating point value";
      break;
    case FieldType::BCD:
      what = "is not a valid BCD value";
      break;
    case FieldType::Date:
      what = "is not a valid date";
      break;
    case FieldType::Time:
      what = "is not a valid time";
      break;
    case FieldType::Timestamp:
      what = "is not a valid date and time";
      break;
    default:
      break;
  }
  // For example, "abc" for an Integer field gives "'abc' is not a valid integer value".
  return "'" + std::string(text) + "' " + what;
}

TFieldTextValue ConvertFieldText(const TFieldDefinition& field, std::string_view text, const TValueSources& sources) {
  auto value = ParseFieldText(field, text, sources);
  if (!value) throw EConvertError(InvalidFieldTextMessage(field, text));
  return *value;
}

void StoreFieldText(TRecordView& record, const TFieldDefinition& field, std::string_view text,
                    const TValueSources& sources) {
  // This test runs before parsing, so a BLOB field's text is never converted and cannot raise.
  if (field.IsBlob()) return;
  TFieldTextValue value = ConvertFieldText(field, text, sources);
  switch (field.type) {
    case FieldType::String:
      record.SetString(field, value.text);
      return;
    case FieldType::Bytes:
    case FieldType::VarBytes:
      // The text's characters are reused as raw bytes, and SetBytes keeps at most the field's
      // physical size.
      record.SetBytes(field, std::span(reinterpret_cast<const std::uint8_t*>(value.text.data()), value.text.size()));
      return;
    case FieldType::Boolean:
      record.SetBoolean(field, value.integer != 0);
      return;
    case FieldType::SmallInt:
    case FieldType::Word:
    case FieldType::Integer:
    case FieldType::LargeInt:
      record.SetInteger(field, value.integer);
      return;
    case FieldType::Float:
      record.SetFloat(field, value.number);
      return;
    case FieldType::BCD:
      record.SetCurrency(field, value.integer);
      return;
    case FieldType::Date:
      // The parsed day number and millisecond values are narrowed to the 32-bit stored form.
      record.SetDate(field, static_cast<std::int32_t>(value.integer));
      return;
    case FieldType::Time:
      record.SetTime(field, static_cast<std::int32_t>(value.integer));
      return;
    case FieldType::Timestamp:
      record.SetTimestamp(field, value.number);
      return;
    default:
      return;
  }
}

}  // namespace kiln
