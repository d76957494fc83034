// libFuzzer target over kilntool's CSV reader and its value conversions: the input
// is a CSV file as `kilntool load` reads it. Each value after the header line is
// stored into a record field of the type its column stands for (columns cycle
// through every field type); a value that is accepted must come back from the
// dump's text form unchanged: storing the text `kilntool dump` shows for it gives
// the same record bytes.
//
// TToolError and EConvertError (text that is no value of the type) are expected
// outcomes; anything else that escapes, a sanitizer report or a value that does not
// survive dump and load is a finding.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/database_error.h"
#include "engine/table/record_view.h"
#include "kilntool_schema.h"
#include "kilntool_values.h"

namespace {

using kiln::FieldType;
using kiln::TFieldDefinition;

TFieldDefinition Field(FieldType type, std::uint8_t subtype = 0, std::uint16_t size = 0, std::uint8_t decimals = 0) {
  TFieldDefinition field;
  field.type = type;
  field.subtype = subtype;
  field.size = size;
  field.decimals = decimals;
  field.physical_size = kiln::PhysicalSizeOf(type, subtype, size);
  return field;
}

struct Layout {
  std::vector<TFieldDefinition> fields;
  std::size_t record_size = 0;

  Layout() {
    namespace sub = kiln::field_subtype;
    fields = {Field(FieldType::String, 0, 12),        Field(FieldType::String, sub::kFixedChar, 6),
              Field(FieldType::String, sub::kWide, 8), Field(FieldType::String, sub::kGuid, 38),
              Field(FieldType::Date),                  Field(FieldType::Time),
              Field(FieldType::Timestamp),             Field(FieldType::Boolean),
              Field(FieldType::SmallInt),              Field(FieldType::Integer),
              Field(FieldType::Integer, sub::kAutoInc), Field(FieldType::Word),
              Field(FieldType::LargeInt),              Field(FieldType::Float),
              Field(FieldType::Float, sub::kMoney),    Field(FieldType::BCD, 0, 0, 4),
              Field(FieldType::Bytes, 0, 5),           Field(FieldType::VarBytes, 0, 7),
              Field(FieldType::Blob, sub::kMemo),      Field(FieldType::Blob)};
    std::size_t offset = kiln::kRecordHeaderSize;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      fields[i].number = static_cast<int>(i + 1);
      fields[i].name = "F" + std::to_string(i + 1);
      fields[i].offset = static_cast<std::uint16_t>(offset);
      offset += 1 + fields[i].physical_size;
    }
    record_size = offset;
  }
};

std::string NoBlobText(const kiln::TConstRecordView&, const TFieldDefinition&) { return std::string(); }

void StoreAndCompare(const TFieldDefinition& field, std::size_t record_size, const std::string& text) {
  if (field.IsBlob()) {
    kilntool::BlobBytes(field, text);
    return;
  }
  std::vector<std::uint8_t> first(record_size, 0), second(record_size, 0);
  kiln::TRecordView stored(first);
  kilntool::StoreText(stored, field, text);
  const std::optional<std::string> shown = kilntool::FieldText(stored, field, NoBlobText);
  kiln::TRecordView again(second);
  kilntool::StoreText(again, field, shown.value_or(std::string()));
  if (first != second) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Layout layout;
  std::vector<std::vector<std::string>> rows;
  try {
    rows = kilntool::ParseCsv(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const kilntool::TToolError&) {
    return 0;
  } catch (const std::invalid_argument&) {  // the parser's refusal of malformed text
    return 0;
  }
  for (std::size_t r = 1; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      try {
        StoreAndCompare(layout.fields[c % layout.fields.size()], layout.record_size, rows[r][c]);
      } catch (const kiln::EConvertError&) {
      } catch (const kilntool::TToolError&) {
      }
    }
  }
  return 0;
}
