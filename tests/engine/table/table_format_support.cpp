/*
 * Helpers shared by the table format tests. Hex and ToHex convert between hex text and bytes, so
 * expected images can be written as text and mismatches printed readably. Field and AllTypesFields
 * build field definitions, and EngineCodeOf turns a thrown engine error into its numeric code for
 * table-driven checks.
 */
#include "engine/table/table_format_support.h"

#include <cstdio>

namespace kiln::test {

// Every character that is not a hex digit is skipped, not only blanks. Digits pair up high nibble
// first, so "0 1ff" gives 01 ff, and a trailing unpaired digit is dropped.
std::vector<std::uint8_t> Hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// The 4-byte buffer holds a space, two digits and the terminator; only the first byte goes without
// a leading space, so {0x01, 0xff} gives "01 ff".
std::string ToHex(const std::uint8_t* data, std::size_t size) {
  std::string out;
  char buffer[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(buffer, sizeof buffer, i ? " %02x" : "%02x", data[i]);
    out += buffer;
  }
  return out;
}

TFieldDefinition Field(std::string name, FieldType type, std::uint16_t size, std::uint8_t subtype,
                       std::uint8_t decimals) {
  TFieldDefinition d;
  d.name = std::move(name);
  d.type = type;
  d.size = size;
  d.subtype = subtype;
  d.decimals = decimals;
  return d;
}

std::vector<TFieldDefinition> AllTypesFields() {
  namespace st = field_subtype;
  return {
      Field("Name", FieldType::String, 10),
      Field("Fixed", FieldType::String, 4, st::kFixedChar),
      Field("Wide", FieldType::String, 5, st::kWide),
      Field("Guid", FieldType::String, 38, st::kGuid),
      Field("Born", FieldType::Date),
      Field("Notes", FieldType::Blob, 0, st::kMemo),
      Field("Active", FieldType::Boolean),
      Field("Small", FieldType::SmallInt),
      Field("Count", FieldType::Integer),
      Field("Id", FieldType::Integer, 0, st::kAutoInc),
      Field("Ratio", FieldType::Float),
      Field("Price", FieldType::Float, 0, st::kMoney),
      Field("Amount", FieldType::BCD, 0, 0, 2),
      Field("Raw", FieldType::Bytes, 6),
      Field("At", FieldType::Time),
      Field("Stamp", FieldType::Timestamp),
      Field("Port", FieldType::Word),
      Field("Var", FieldType::VarBytes, 5),
      Field("Big", FieldType::LargeInt),
  };
}

// Only EKilnEngineError is caught, and other exceptions propagate. Because 0 means nothing was
// raised, an error whose code is 0 cannot be told apart from success.
EngineErrorCode EngineCodeOf(const std::function<void()>& action, EKilnEngineError* caught) {
  try {
    action();
  } catch (const EKilnEngineError& error) {
    if (caught != nullptr) *caught = error;
    return error.EngineCode();
  }
  return 0;
}

}  // namespace kiln::test
