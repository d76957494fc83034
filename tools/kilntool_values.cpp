/*
 * Converts between record field values and the text kilntool prints and reads. FieldText and
 * FieldJson render a record's fields for dump, while StoreText and BlobBytes turn loaded text back
 * into field values. Both directions use the same formats, so dumped output loads again: bytes as
 * upper-case hex, timestamps with 'T' after the date, BCD with the field's decimal places, and
 * strings converted between UTF-8 and Windows-1252. Bad input is refused with a TToolError. In
 * lenient mode the length, decimal-place and character checks are skipped, but GUID form,
 * hexadecimal and number parsing still apply.
 */
#include "kilntool_values.h"

#include <cstdio>
#include <regex>

#include "access/database_error.h"
#include "engine/table/field_text.h"
#include "kilntool_schema.h"
#include "platform/ansi_text.h"
#include "platform/bcd.h"
#include "platform/date_time.h"

namespace kilntool {
namespace {

using kiln::FieldType;

// Each byte becomes two upper-case digits, high nibble first: {0x0A, 0xFF} gives "0AFF".
std::string Hex(std::span<const std::uint8_t> bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> FromHex(const std::string& text) {
  // An odd length or any non-hex digit gives nullopt, and an empty text gives an empty byte list.
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

std::string FloatText(double value) {
  char text[40];
  // Seventeen significant digits are enough for a double to read back as the same value.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string TimestampText(double msecs) {
  std::string text = kiln::FormatTimestampMSecs(msecs);
  // A space at index 10 becomes 'T', and StoreText turns a 'T' there back into a space.
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  return text;
}

// The decimal text with exactly the field's decimal places ("6.30", not "6.3").
std::string BcdText(const kiln::TBcd& value, int places) {
  std::string text = kiln::BcdToStr(value);
  // With 2 places, "6.3" has one place and gets one zero, and "5" becomes "5." and then "5.00". A
  // text with more places than asked is left as it is.
  if (places <= 0) return text;
  std::size_t point = text.find('.');
  if (point == std::string::npos) {
    point = text.size();
    text += '.';
  }
  const std::size_t have = text.size() - point - 1;
  if (have < static_cast<std::size_t>(places)) text.append(static_cast<std::size_t>(places) - have, '0');
  return text;
}

}  // namespace

std::string RecordHashText(const kiln::TConstRecordView& record) {
  const kiln::TRecordHash hash = record.RecordHash();
  return Hex(hash);
}

std::optional<std::string> FieldText(const kiln::TConstRecordView& record, const kiln::TFieldDefinition& field,
                                     const TBlobText& blob_text) {
  // The hidden fields are checked by number first, because they are not read like stored fields.
  if (field.number == kiln::kRecordIdFieldNumber) return std::to_string(record.RecordID());
  if (field.number == kiln::kRecordHashFieldNumber) return RecordHashText(record);
  if (field.IsBlob()) {
    // A BLOB with no first block has no value and reads as null. Otherwise the callback gives the
    // text, or a placeholder is used when there is no callback.
    if (record.GetBlobReference(field).first_block == 0) return std::nullopt;
    return blob_text ? blob_text(record, field) : std::string("(BLOB)");
  }
  if (record.IsNull(field)) return std::nullopt;
  switch (field.type) {
    case FieldType::String:
      if (field.IsWide()) return kiln::AnsiToUtf8(kiln::Utf16ToAnsi(*record.GetWideString(field)));
      return kiln::AnsiToUtf8(*record.GetString(field));
    case FieldType::Boolean:
      return *record.GetBoolean(field) ? "TRUE" : "FALSE";
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::Word:
    case FieldType::LargeInt:
      return std::to_string(*record.GetInteger(field));
    case FieldType::Float:
      return FloatText(*record.GetFloat(field));
    case FieldType::BCD:
      return BcdText(*record.GetBcd(field), field.decimals);
    case FieldType::Date:
      return kiln::FormatDayNumber(*record.GetDate(field));
    case FieldType::Time:
      return kiln::FormatTimeMSecs(*record.GetTime(field));
    case FieldType::Timestamp:
      return TimestampText(*record.GetTimestamp(field));
    case FieldType::Bytes:
    case FieldType::VarBytes:
      return Hex(*record.GetBytes(field));
    case FieldType::Blob:
    case FieldType::Unknown:
      break;
  }
  return std::nullopt;
}

nlohmann::ordered_json FieldJson(const kiln::TConstRecordView& record, const kiln::TFieldDefinition& field,
                         const TBlobText& blob_text) {
  if (field.number == kiln::kRecordIdFieldNumber) return record.RecordID();
  // Calling FieldText first settles nullness once. Booleans and numbers are then read again as
  // native JSON values, while everything else (hex, dates, BCD, RecordHash, BLOB text) stays text.
  std::optional<std::string> text = FieldText(record, field, blob_text);
  if (!text) return nullptr;
  switch (field.type) {
    case FieldType::Boolean:
      return *record.GetBoolean(field);
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::Word:
    case FieldType::LargeInt:
      return *record.GetInteger(field);
    case FieldType::Float:
      return *record.GetFloat(field);
    default:
      return *text;
  }
}

namespace {

// `text` in Windows-1252. Unless `lenient`, a NUL and characters Windows-1252 lacks
// (or bytes that are not UTF-8) are refused instead of being cut or replaced.
std::string AnsiOf(const std::string& text, bool lenient) {
  if (!lenient && text.find('\0') != std::string::npos) throw TToolError("holds a NUL character");
  std::string ansi = kiln::Utf8ToAnsi(text);
  if (!lenient && kiln::AnsiToUtf8(ansi) != text) throw TToolError("has characters outside Windows-1252");
  return ansi;
}

bool IsGuidText(const std::string& text) {
  static const std::regex kGuid("\\{[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\\}");
  return std::regex_match(text, kGuid);
}

// Decimal places a number text carries, trailing zeros left out.
std::size_t DecimalPlaces(const std::string& text) {
  const std::size_t point = text.find('.');
  if (point == std::string::npos) return 0;
  // Trailing zeros and spaces are ignored: "12.50" has 1 place, and both "12.00" and "100" have
  // none.
  std::size_t end = text.find_last_not_of("0 ");
  return end == std::string::npos || end <= point ? 0 : end - point;
}

void StoreBcd(kiln::TRecordView& record, const kiln::TFieldDefinition& field, const std::string& text, bool lenient) {
  // Unless lenient, extra places are refused before conversion, so 1.234 fails in a 2-place field.
  if (!lenient && DecimalPlaces(text) > field.decimals)
    throw TToolError("has more decimal places than the field's " + std::to_string(field.decimals));
  std::optional<kiln::TBcd> value = kiln::StrToBcd(text, kiln::kBcdStoredPrecision, field.decimals);
  if (!value) throw TToolError("is not a number the field can hold");
  record.SetBcd(field, *value);
}

}  // namespace

void StoreText(kiln::TRecordView& record, const kiln::TFieldDefinition& field, const std::string& text, bool lenient) {
  // An empty text means null, and a BLOB is left untouched here.
  if (text.empty()) {
    if (!field.IsBlob()) record.SetNull(field);
    return;
  }
  if (field.IsBlob()) throw TToolError("BLOB field " + kiln::AnsiToUtf8(field.name) + " is written through a cursor");
  std::string ansi = AnsiOf(text, lenient);
  if (field.IsGuid() && !IsGuidText(ansi)) throw TToolError("is not a GUID in the form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
  if (field.IsString() && !lenient) {
    // Wide strings are counted in UTF-16 units after conversion, others in Windows-1252 bytes, so
    // 'é' counts as one character although it is two UTF-8 bytes.
    const std::size_t characters = field.IsWide() ? kiln::AnsiToUtf16(ansi).size() : ansi.size();
    if (characters > field.size)
      throw TToolError("is longer than the field's " + std::to_string(field.size) + " characters");
  }
  if (field.type == FieldType::Timestamp && ansi.size() > 10 && ansi[10] == 'T') ansi[10] = ' ';
  if (field.type == FieldType::Bytes || field.type == FieldType::VarBytes) {
    auto bytes = FromHex(ansi);
    if (!bytes) throw TToolError("is not valid hexadecimal");
    // Hexadecimal is checked even when lenient; only the length limit is waived.
    if (!lenient && bytes->size() > field.size)
      throw TToolError("is longer than the field's " + std::to_string(field.size) + " bytes");
    record.SetBytes(field, *bytes);
    return;
  }
  if (field.type == FieldType::BCD) {
    StoreBcd(record, field, ansi, lenient);
    return;
  }
  // All remaining types, such as numbers, dates, times, booleans and narrow strings, go to the
  // engine's text parser.
  kiln::StoreFieldText(record, field, ansi, kiln::TValueSources::System());
}

std::vector<std::uint8_t> BlobBytes(const kiln::TFieldDefinition& field, const std::string& text, bool lenient) {
  // Memo text is stored as its Windows-1252 bytes; every other BLOB subtype is given as
  // hexadecimal.
  if (field.IsMemo()) {
    const std::string ansi = AnsiOf(text, lenient);
    return std::vector<std::uint8_t>(ansi.begin(), ansi.end());
  }
  auto bytes = FromHex(text);
  if (!bytes) throw TToolError("is not valid hexadecimal");
  return *bytes;
}


}  // namespace kilntool
