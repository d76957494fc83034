/*
 * Converts between values as SQLite delivers them (TArxCell) and the fixed-size slots of a raw
 * record, and from slots back to text or TArxValue. FromDeclaredType turns a declared SQL type
 * into a TArxFieldDef. Encode or EncodeNull then fill def.length bytes at the slot, and IsNull,
 * Text and Value read them, with numbers in little-endian byte order. Each type has one null form
 * that EncodeNull writes and IsNull recognises, and for integer, date and time types the ranges in
 * Encode keep real values out of it. Memo kinds keep their value in a separate string that the
 * caller stores and passes back.
 */
#include "arx/engine/arx_field_codec.h"

#include <sqlite3.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "arx/engine/arx_failure.h"
#include "platform/ansi_text.h"
#include "platform/date_time.h"

namespace arx {
namespace {

constexpr std::int32_t kJulianDayOfDayZero = 1721425;  // Julian day = day number + this
// The smallest value of each width marks null, so the ranges in Encode start one above it.
constexpr std::int32_t kNullInteger = std::numeric_limits<std::int32_t>::min();
constexpr std::int16_t kNullShort = std::numeric_limits<std::int16_t>::min();
constexpr std::int64_t kNullInt64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMSecsPerDay = 86400000;

// Least significant byte first, whatever the host's byte order; Get32 and Get64 read the same
// order back.
void Put32(unsigned char* slot, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) slot[i] = static_cast<unsigned char>(value >> (8 * i));
}
void Put64(unsigned char* slot, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) slot[i] = static_cast<unsigned char>(value >> (8 * i));
}
std::uint32_t Get32(const unsigned char* slot) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | slot[i];
  return value;
}
std::uint64_t Get64(const unsigned char* slot) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | slot[i];
  return value;
}
void PutDouble(unsigned char* slot, double value) {
  std::uint64_t bits;
  // memcpy copies the double's bit pattern without aliasing it as another type.
  std::memcpy(&bits, &value, sizeof bits);
  Put64(slot, bits);
}
double GetDouble(const unsigned char* slot) {
  const std::uint64_t bits = Get64(slot);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
bool AllBytes(const unsigned char* slot, std::uint32_t length, unsigned char byte) {
  for (std::uint32_t i = 0; i < length; ++i) {
    if (slot[i] != byte) return false;
  }
  return true;
}

[[noreturn]] void FailValue(const TArxFieldDef& def, const std::string& why) {
  throw ArxFailure(ARX_VALUE_OUT_OF_RANGE, "The value of column \"" + def.name + "\" " + why + ".");
}

// %.15g keeps at most 15 significant digits and drops trailing zeros: 0.5 prints as 0.5 and 1e20
// as 1e+20.
std::string FormatReal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  return buffer;
}

std::string_view TrimmedView(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The cell as Windows-1252 text (numbers in their decimal form, blobs as their bytes).
std::string CellText(const TArxCell& cell) {
  switch (cell.kind) {
    case SQLITE_INTEGER: return std::to_string(cell.integer);
    case SQLITE_FLOAT: return FormatReal(cell.real);
    case SQLITE_TEXT: return kiln::Utf8ToAnsi(cell.bytes);
    default: return cell.bytes;
  }
}

std::optional<std::int64_t> CellInteger(const TArxCell& cell) {
  if (cell.kind == SQLITE_INTEGER) return cell.integer;
  if (cell.kind == SQLITE_FLOAT) {
    // A float is whole only if rounding leaves it unchanged, and the 9e18 bound keeps the cast
    // inside int64: 3.0 gives 3, 3.5 gives nullopt.
    if (std::nearbyint(cell.real) != cell.real || std::fabs(cell.real) > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(cell.real);
  }
  // Texts and blobs are trimmed and must parse in full as a base-10 integer. " 42 " gives 42,
  // while "4x", "1.0" and "+5" give nullopt, because from_chars takes no plus sign.
  const std::string_view text = TrimmedView(cell.bytes);
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  if (text.empty() || result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

std::optional<double> CellReal(const TArxCell& cell) {
  if (cell.kind == SQLITE_INTEGER) return static_cast<double>(cell.integer);
  if (cell.kind == SQLITE_FLOAT) return cell.real;
  const std::string text(TrimmedView(cell.bytes));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod must consume the whole trimmed text and give a finite value: "1e3" gives 1000, while
  // "inf" or "3 kg" give nullopt.
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::int64_t IntegerInRange(const TArxFieldDef& def, const TArxCell& cell, std::int64_t low, std::int64_t high) {
  const auto value = CellInteger(cell);
  if (!value) FailValue(def, "is not a whole number");
  if (*value < low || *value > high) FailValue(def, "is out of range");
  return *value;
}

// Julian day and milliseconds of a date, time or timestamp cell. Texts are ISO forms;
// numbers are Julian days (SQLite's real Julian days start at noon).
struct DayAndTime {
  std::int32_t julian_day = 0;
  std::int32_t msecs = 0;
};

// Adding half a day moves the start of a day from noon to midnight. 2451545.0 shifts to 2451545.5,
// giving day 2451545 and 43200000 ms, which is noon. Rounding can produce exactly one day of
// milliseconds, and the caller carries that into the next day.
DayAndTime RealJulianDay(double value) {
  const double shifted = value + 0.5;
  const double day = std::floor(shifted);
  return {static_cast<std::int32_t>(day),
          static_cast<std::int32_t>(std::llround((shifted - day) * static_cast<double>(kMSecsPerDay)))};
}

DayAndTime CellDayAndTime(const TArxFieldDef& def, const TArxCell& cell) {
  if (cell.kind == SQLITE_INTEGER) {
    // Integers are whole Julian days at midnight. They must be positive and fit int32, so a date
    // never encodes as the all-zero null form.
    if (cell.integer <= 0 || cell.integer > 0x7fffffff) FailValue(def, "is not a valid Julian day");
    return {static_cast<std::int32_t>(cell.integer), 0};
  }
  if (cell.kind == SQLITE_FLOAT) {
    // The negated comparison also rejects NaN.
    if (!(cell.real > 0 && cell.real < 2.0e9)) FailValue(def, "is not a valid Julian day");
    DayAndTime result = RealJulianDay(cell.real);
    if (result.msecs >= kMSecsPerDay) {
      ++result.julian_day;
      result.msecs = 0;
    }
    return result;
  }
  const std::string text(TrimmedView(cell.bytes));
  if (def.type == ARX_TIME) {
    const auto msecs = kiln::ParseTimeText(text);
    if (!msecs) FailValue(def, "is not a valid time");
    return {0, *msecs};
  }
  if (def.type == ARX_DATE) {
    // A timestamp text in a date column keeps its date.
    const std::size_t cut = text.find_first_of(" T");
    // substr with npos keeps the whole text when it holds neither a blank nor a "T".
    const auto day = kiln::ParseDateText(text.substr(0, cut));
    if (!day) FailValue(def, "is not a valid date");
    return {*day + kJulianDayOfDayZero, 0};
  }
  std::string timestamp = text;
  // An ISO "T" at index 10 between date and time becomes a blank before parsing, so both
  // separators are accepted.
  if (timestamp.size() > 10 && timestamp[10] == 'T') timestamp[10] = ' ';
  const auto msecs = kiln::ParseTimestampText(timestamp);
  // Values less than one day after day zero are refused, which keeps the day part above zero, the
  // mark of a null timestamp.
  if (!msecs || *msecs < kMSecsPerDay) FailValue(def, "is not a valid timestamp");
  const auto whole = static_cast<std::int64_t>(*msecs);
  return {static_cast<std::int32_t>(whole / kMSecsPerDay + kJulianDayOfDayZero),
          static_cast<std::int32_t>(whole % kMSecsPerDay)};
}

void EncodeFixedText(const TArxFieldDef& def, std::string text, unsigned char* slot, unsigned char pad) {
  // Trailing blanks are dropped before the length check, so "ab   " fits a two-byte column; raw
  // bytes keep them. Strings are padded with blanks and raw values with zero bytes.
  if (def.type != ARX_RAW) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
  }
  if (text.size() > def.length) FailValue(def, "is longer than the column (" + std::to_string(def.length) + ")");
  std::memset(slot, pad, def.length);
  std::memcpy(slot, text.data(), text.size());
}

void EncodeNumeric(const TArxFieldDef& def, const TArxCell& cell, unsigned char* slot) {
  const auto value = CellReal(cell);
  if (!value) FailValue(def, "is not a number");
  char buffer[400];
  // The width pads on the left to at least def.length characters, so a fitting value fills the
  // slot exactly. With length 6 and 2 decimals, 3.14159 gives "  3.14". 12345.6 needs "12345.60",
  // which is 8 characters, and fails.
  const int written = std::snprintf(buffer, sizeof buffer, "%*.*f", static_cast<int>(def.length),
                                    static_cast<int>(def.decimals), *value);
  if (written < 0 || static_cast<std::uint32_t>(written) > def.length) FailValue(def, "does not fit the column");
  std::memcpy(slot, buffer, def.length);
}

void EncodeLogical(const TArxFieldDef& def, const TArxCell& cell, unsigned char* slot) {
  bool truth = false;
  // Numbers are true when nonzero. Texts are compared in upper case, and an empty text is false.
  if (cell.kind == SQLITE_INTEGER || cell.kind == SQLITE_FLOAT) {
    truth = cell.kind == SQLITE_INTEGER ? cell.integer != 0 : cell.real != 0;
  } else {
    const std::string text = kiln::AnsiUpperCase(TrimmedView(cell.bytes));
    if (text == "T" || text == "TRUE" || text == "Y" || text == "YES" || text == "1") {
      truth = true;
    } else if (!(text.empty() || text == "F" || text == "FALSE" || text == "N" || text == "NO" || text == "0")) {
      FailValue(def, "is not a logical value");
    }
  }
  slot[0] = truth ? 'T' : 'F';
}

void EncodeMoney(const TArxFieldDef& def, const TArxCell& cell, unsigned char* slot) {
  // Money is kept as whole ten-thousandths, so 7 is stored as 70000; the bound stops the
  // multiplication from overflowing.
  if (cell.kind == SQLITE_INTEGER) {
    if (cell.integer > std::numeric_limits<std::int64_t>::max() / 10000 ||
        cell.integer < -(std::numeric_limits<std::int64_t>::max() / 10000)) {
      FailValue(def, "is out of range");
    }
    Put64(slot, static_cast<std::uint64_t>(cell.integer * 10000));
    return;
  }
  const auto value = CellReal(cell);
  if (!value) FailValue(def, "is not a number");
  // Reals round to the nearest ten-thousandth, so 1.23456 gives 12346. The 9.2e18 bound keeps the
  // int64 cast in range and away from the null form.
  const double scaled = std::round(*value * 10000.0);
  if (!(std::fabs(scaled) < 9.2e18)) FailValue(def, "is out of range");
  Put64(slot, static_cast<std::uint64_t>(static_cast<std::int64_t>(scaled)));
}

struct DeclaredForm {
  std::string base;          // upper case, blanks removed
  std::optional<long> size;  // first argument
  std::optional<long> scale; // second argument
};

// Takes the characters before "(" in upper case without blanks, then up to two comma-separated
// numbers, skipping any other characters inside the parentheses. "numeric ( 10 , 2 )" gives
// NUMERIC, 10 and 2; a third number is ignored.
DeclaredForm ParseDeclared(std::string_view declared) {
  DeclaredForm form;
  std::size_t i = 0;
  while (i < declared.size() && declared[i] != '(') {
    const char c = declared[i++];
    if (!std::isspace(static_cast<unsigned char>(c))) form.base.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (i < declared.size()) {
    long values[2] = {0, 0};
    int count = 0;
    bool digits = false;
    for (++i; i < declared.size() && declared[i] != ')'; ++i) {
      const char c = declared[i];
      if (c >= '0' && c <= '9') {
        // Accumulation stops once a value reaches a million, so a huge size stays within long and
        // still exceeds the string and numeric limits.
        if (count < 2 && values[count] < 1000000) values[count] = values[count] * 10 + (c - '0');
        digits = true;
      } else if (c == ',') {
        // A comma after no digits does not start a new argument, so "(,5)" gives size 5.
        if (digits && count < 2) ++count;
        digits = false;
      }
    }
    if (digits && count < 2) ++count;
    if (count >= 1) form.size = values[0];
    if (count >= 2) form.scale = values[1];
  }
  return form;
}

TArxFieldDef Def(std::uint16_t type, std::uint32_t length, std::uint16_t decimals = 0) {
  TArxFieldDef def;
  def.type = type;
  def.length = length;
  def.decimals = decimals;
  return def;
}

}  // namespace

std::optional<TArxFieldDef> TArxFieldCodec::FromDeclaredType(std::string_view declared_type) {
  const DeclaredForm form = ParseDeclared(declared_type);
  const std::string& b = form.base;
  // A string size of zero, below zero or above kMaxStringLength turns the column into a memo; CHAR
  // with no size gets one byte.
  const auto sized = [&](std::uint16_t type, long fallback) -> std::optional<TArxFieldDef> {
    const long size = form.size.value_or(fallback);
    if (size <= 0 || size > static_cast<long>(kMaxStringLength)) return Def(ARX_MEMO, kMemoSlotLength);
    return Def(type, static_cast<std::uint32_t>(size));
  };
  if (b == "CHAR" || b == "CHARACTER") return sized(ARX_STRING, 1);
  // VARCHAR without a size is a memo; with a size it is a fixed string of that length.
  if (b == "VARCHAR") return form.size ? sized(ARX_STRING, 0) : Def(ARX_MEMO, kMemoSlotLength);
  if (b == "CICHAR") return sized(ARX_CISTRING, 1);
  if (b == "NUMERIC" || b == "DECIMAL") {
    const long size = form.size.value_or(18);
    const long scale = form.scale.value_or(0);
    // NUMERIC defaults to 18 digits and 0 decimals. Its size must be 1 to 64, with fewer decimals
    // than digits, or the type counts as unknown.
    if (size <= 0 || size > 64 || scale < 0 || scale >= size) return std::nullopt;
    return Def(ARX_NUMERIC, static_cast<std::uint32_t>(size), static_cast<std::uint16_t>(scale));
  }
  if (b == "LOGICAL" || b == "BOOLEAN") return Def(ARX_LOGICAL, 1);
  if (b == "INTEGER" || b == "INT") return Def(ARX_INTEGER, 4);
  if (b == "SHORT" || b == "SHORTINT" || b == "SMALLINT") return Def(ARX_SHORTINT, 2);
  if (b == "AUTOINC") return Def(ARX_AUTOINC, 4);
  // The first argument of a float type becomes its decimals.
  if (b == "DOUBLE" || b == "FLOAT" || b == "REAL") return Def(ARX_DOUBLE, 8, static_cast<std::uint16_t>(form.size.value_or(0)));
  if (b == "CURDOUBLE") return Def(ARX_CURDOUBLE, 8, 2);
  if (b == "MONEY") return Def(ARX_MONEY, 8, 4);
  if (b == "ROWVERSION") return Def(ARX_ROWVERSION, 8);
  if (b == "DATE") return Def(ARX_DATE, 4);
  if (b == "TIME") return Def(ARX_TIME, 4);
  if (b == "TIMESTAMP" || b == "DATETIME") return Def(ARX_TIMESTAMP, 8);
  if (b == "MODTIME") return Def(ARX_MODTIME, 8);
  if (b == "MEMO" || b == "TEXT" || b == "CLOB") return Def(ARX_MEMO, kMemoSlotLength);
  if (b == "BINARY") return Def(ARX_BINARY, kMemoSlotLength);
  if (b == "BLOB" || b == "IMAGE") return Def(ARX_IMAGE, kMemoSlotLength);
  if (b == "RAW" || b == "VARBINARY") {
    const long size = form.size.value_or(0);
    if (size <= 0 || size > static_cast<long>(kMaxStringLength)) return Def(ARX_IMAGE, kMemoSlotLength);
    return Def(ARX_RAW, static_cast<std::uint32_t>(size));
  }
  // Unknown bases, including an empty declared type, give nullopt.
  return std::nullopt;
}

bool TArxFieldCodec::IsMemoKind(std::uint16_t type) {
  return type == ARX_MEMO || type == ARX_BINARY || type == ARX_IMAGE || type == ARX_VARCHAR;
}

void TArxFieldCodec::EncodeNull(const TArxFieldDef& def, unsigned char* slot) {
  // Integer-like types use their smallest value or all ones, a logical uses a blank, floats use a
  // fixed bit pattern. Dates, timestamps, strings, numerics and memo slots fall to all zero bytes.
  switch (def.type) {
    case ARX_LOGICAL: slot[0] = ' '; return;
    case ARX_INTEGER: Put32(slot, static_cast<std::uint32_t>(kNullInteger)); return;
    case ARX_SHORTINT:
      slot[0] = static_cast<unsigned char>(static_cast<std::uint16_t>(kNullShort));
      slot[1] = static_cast<unsigned char>(static_cast<std::uint16_t>(kNullShort) >> 8);
      return;
    case ARX_TIME:
    case ARX_AUTOINC: Put32(slot, 0xffffffffu); return;
    case ARX_DOUBLE:
    case ARX_CURDOUBLE: Put32(slot, 32); Put32(slot + 4, 0x80000000u); return;
    case ARX_MONEY:
    case ARX_ROWVERSION: Put64(slot, static_cast<std::uint64_t>(kNullInt64)); return;
    default: std::memset(slot, 0, def.length); return;
  }
}

void TArxFieldCodec::Encode(const TArxFieldDef& def, const TArxCell& cell, unsigned char* slot, std::string* memo) {
  switch (def.type) {
    case ARX_STRING:
    // Strings get Windows-1252 text from CellText; raw columns take the bytes of text cells
    // unconverted.
    case ARX_CISTRING: EncodeFixedText(def, CellText(cell), slot, ' '); return;
    case ARX_RAW: EncodeFixedText(def, cell.kind == SQLITE_TEXT ? cell.bytes : CellText(cell), slot, 0); return;
    case ARX_NUMERIC: EncodeNumeric(def, cell, slot); return;
    case ARX_LOGICAL: EncodeLogical(def, cell, slot); return;
    case ARX_INTEGER:
      // Each range starts one above the type's null sentinel; AUTOINC also stops one below all
      // ones, its null form.
      Put32(slot, static_cast<std::uint32_t>(IntegerInRange(def, cell, kNullInteger + std::int64_t{1}, 0x7fffffff)));
      return;
    case ARX_SHORTINT: {
      const auto value = static_cast<std::uint16_t>(IntegerInRange(def, cell, kNullShort + 1, 0x7fff));
      slot[0] = static_cast<unsigned char>(value);
      slot[1] = static_cast<unsigned char>(value >> 8);
      return;
    }
    case ARX_AUTOINC:
      Put32(slot, static_cast<std::uint32_t>(IntegerInRange(def, cell, 0, 0xfffffffe)));
      return;
    case ARX_ROWVERSION:
      Put64(slot, static_cast<std::uint64_t>(IntegerInRange(def, cell, kNullInt64 + 1, std::numeric_limits<std::int64_t>::max())));
      return;
    case ARX_DOUBLE:
    case ARX_CURDOUBLE: {
      const auto value = CellReal(cell);
      if (!value) FailValue(def, "is not a number");
      PutDouble(slot, *value);
      return;
    }
    case ARX_MONEY: EncodeMoney(def, cell, slot); return;
    case ARX_DATE: Put32(slot, static_cast<std::uint32_t>(CellDayAndTime(def, cell).julian_day)); return;
    case ARX_TIME: {
      // Numbers in a time column are milliseconds since midnight.
      const std::int64_t msecs = cell.kind == SQLITE_TEXT ? CellDayAndTime(def, cell).msecs
                                                          : IntegerInRange(def, cell, 0, kMSecsPerDay - 1);
      // Numbers are kept below one day of milliseconds, so they never produce the all-ones null
      // form.
      Put32(slot, static_cast<std::uint32_t>(msecs));
      return;
    }
    case ARX_TIMESTAMP:
    case ARX_MODTIME: {
      const DayAndTime value = CellDayAndTime(def, cell);
      // The day goes in the first four bytes and the milliseconds in the next four.
      Put32(slot, static_cast<std::uint32_t>(value.julian_day));
      Put32(slot + 4, static_cast<std::uint32_t>(value.msecs));
      return;
    }
    case ARX_MEMO:
    // Memo kinds leave the slot to the caller and need a non-null memo: text as Windows-1252, and
    // for binary kinds the raw bytes of text cells.
    case ARX_VARCHAR:
      *memo = CellText(cell);
      return;
    case ARX_BINARY:
    case ARX_IMAGE:
      *memo = cell.kind == SQLITE_TEXT ? cell.bytes : CellText(cell);
      return;
    default: FailValue(def, "has a type the engine cannot deliver");
  }
}

bool TArxFieldCodec::IsNull(const TArxFieldDef& def, const unsigned char* slot) {
  switch (def.type) {
    case ARX_LOGICAL: return slot[0] == ' ';
    case ARX_INTEGER: return Get32(slot) == static_cast<std::uint32_t>(kNullInteger);
    case ARX_SHORTINT: return slot[0] == 0x00 && slot[1] == 0x80;
    case ARX_TIME:
    case ARX_AUTOINC: return Get32(slot) == 0xffffffffu;
    case ARX_DOUBLE:
    case ARX_CURDOUBLE: return Get32(slot) == 32 && Get32(slot + 4) == 0x80000000u;
    case ARX_MONEY:
    case ARX_ROWVERSION: return Get64(slot) == static_cast<std::uint64_t>(kNullInt64);
    case ARX_TIMESTAMP:
    // A timestamp is null when its day is zero, whatever its milliseconds hold.
    case ARX_MODTIME: return Get32(slot) == 0;
    default:
      // Memo slots are null when their first four bytes are zero. Other fixed types, such as
      // strings, numerics and dates, are null when all their bytes are zero.
      if (IsMemoKind(def.type)) return Get32(slot) == 0;
      return AllBytes(slot, def.length, 0);
  }
}

std::string TArxFieldCodec::Text(const TArxFieldDef& def, const unsigned char* slot, std::string_view memo) {
  if (IsNull(def, slot)) return {};
  switch (def.type) {
    case ARX_STRING:
    case ARX_CISTRING: {
      std::string text(reinterpret_cast<const char*>(slot), def.length);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      return text;
    }
    // Trimming removes the width padding, so "  3.14" reads as "3.14".
    case ARX_NUMERIC: return std::string(TrimmedView(std::string_view(reinterpret_cast<const char*>(slot), def.length)));
    case ARX_RAW: return std::string(reinterpret_cast<const char*>(slot), def.length);
    // Any byte other than "T" reads as false.
    case ARX_LOGICAL: return slot[0] == 'T' ? "T" : "F";
    case ARX_INTEGER:
    case ARX_AUTOINC: return std::to_string(static_cast<std::int32_t>(Get32(slot)));
    case ARX_SHORTINT: return std::to_string(static_cast<std::int16_t>(slot[0] | (slot[1] << 8)));
    case ARX_ROWVERSION: return std::to_string(static_cast<std::int64_t>(Get64(slot)));
    case ARX_DOUBLE:
    case ARX_CURDOUBLE: return FormatReal(GetDouble(slot));
    case ARX_MONEY: {
      const auto scaled = static_cast<std::int64_t>(Get64(slot));
      // Negating in unsigned arithmetic avoids signed overflow for the smallest int64; -12345
      // prints as "-1.2345".
      const std::uint64_t magnitude = scaled < 0 ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
      char buffer[40];
      std::snprintf(buffer, sizeof buffer, "%s%llu.%04llu", scaled < 0 ? "-" : "",
                    static_cast<unsigned long long>(magnitude / 10000), static_cast<unsigned long long>(magnitude % 10000));
      return buffer;
    }
    case ARX_DATE: return kiln::FormatDayNumber(static_cast<std::int32_t>(Get32(slot)) - kJulianDayOfDayZero);
    case ARX_TIME: return kiln::FormatTimeMSecs(static_cast<std::int32_t>(Get32(slot)));
    case ARX_TIMESTAMP:
    case ARX_MODTIME: {
      const auto day = static_cast<std::int32_t>(Get32(slot)) - kJulianDayOfDayZero;
      return kiln::FormatDayNumber(day) + " " + kiln::FormatTimeMSecs(static_cast<std::int32_t>(Get32(slot + 4)));
    }
    // Memo kinds return the memo they were given.
    default: return std::string(memo);
  }
}

TArxValue::Kind TArxFieldCodec::ValueKind(std::uint16_t type) {
  using Kind = TArxValue::Kind;
  switch (type) {
    case ARX_LOGICAL: return Kind::kLogical;
    case ARX_STRING:
    case ARX_CISTRING:
    case ARX_MEMO:
    case ARX_VARCHAR: return Kind::kText;
    case ARX_RAW:
    case ARX_BINARY:
    case ARX_IMAGE: return Kind::kBinary;
    case ARX_DATE: return Kind::kDate;
    case ARX_TIME: return Kind::kTime;
    case ARX_TIMESTAMP:
    case ARX_MODTIME: return Kind::kTimestamp;
    // Every integer, float, money and numeric type gives a number, as does any unlisted type.
    default: return Kind::kNumber;
  }
}

TArxValue TArxFieldCodec::Value(const TArxFieldDef& def, const unsigned char* slot, std::string_view memo) {
  if (IsNull(def, slot)) return TArxValue::Null();
  switch (def.type) {
    case ARX_LOGICAL: return TArxValue::Logical(slot[0] == 'T');
    case ARX_STRING:
    case ARX_CISTRING: return TArxValue::Text(Text(def, slot, memo));
    case ARX_MEMO:
    case ARX_VARCHAR: return TArxValue::Text(std::string(memo));
    case ARX_RAW: return TArxValue::Binary(Text(def, slot, memo));
    case ARX_BINARY:
    case ARX_IMAGE: return TArxValue::Binary(std::string(memo));
    case ARX_DATE: return TArxValue::Date(static_cast<std::int32_t>(Get32(slot)) - kJulianDayOfDayZero);
    case ARX_TIME: return TArxValue::Time(static_cast<std::int32_t>(Get32(slot)));
    case ARX_TIMESTAMP:
    case ARX_MODTIME: {
      // The value is milliseconds since day zero. The product is formed in int64 before the
      // conversion to double, so day times 86400000 cannot overflow int32.
      const std::int64_t day = static_cast<std::int32_t>(Get32(slot)) - kJulianDayOfDayZero;
      return TArxValue::Timestamp(static_cast<double>(day * kMSecsPerDay + static_cast<std::int32_t>(Get32(slot + 4))));
    }
    case ARX_INTEGER:
    case ARX_AUTOINC: return TArxValue::Number(static_cast<std::int32_t>(Get32(slot)));
    case ARX_SHORTINT: return TArxValue::Number(static_cast<std::int16_t>(slot[0] | (slot[1] << 8)));
    case ARX_ROWVERSION: return TArxValue::Number(static_cast<double>(static_cast<std::int64_t>(Get64(slot))));
    case ARX_MONEY: return TArxValue::Number(static_cast<double>(static_cast<std::int64_t>(Get64(slot))) / 10000.0);
    case ARX_DOUBLE:
    case ARX_CURDOUBLE: return TArxValue::Number(GetDouble(slot));
    // NUMERIC goes through its trimmed text and strtod.
    case ARX_NUMERIC: return TArxValue::Number(std::strtod(Text(def, slot, memo).c_str(), nullptr));
    default: return TArxValue::Null();
  }
}

}  // namespace arx
