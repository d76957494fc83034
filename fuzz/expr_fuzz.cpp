// libFuzzer target over the expression pipeline: parse, verify, stream round trip,
// prepare and evaluate against two records (one with values, one all NULL). An
// input starting with 0xFF is taken as a token stream instead of a filter text.
//
// Engine errors and conversion errors are expected outcomes; anything else that
// escapes (or a sanitizer report) is a finding.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "access/database_error.h"
#include "engine/core/data_engine.h"
#include "engine/table/record_view.h"
#include "expr/expression_evaluator.h"
#include "expr/expression_parser.h"
#include "expr/expression_preparer.h"
#include "expr/expression_verifier.h"
#include "expr/record_image_reader.h"
#include "expr/token_stream.h"

namespace {

using namespace kiln;

// Fills the definition's name, type, subtype and size, and computes physical_size from them with
// PhysicalSizeOf; Table below sets the number and offset afterwards.
TFieldDefinition Field(const char* name, FieldType type, std::uint8_t subtype = 0, std::uint16_t size = 0) {
  TFieldDefinition field;
  field.name = name;
  field.type = type;
  field.subtype = subtype;
  field.size = size;
  field.physical_size = PhysicalSizeOf(type, subtype, size);
  return field;
}

struct Table {
  std::vector<TFieldDefinition> fields;
  std::vector<std::uint8_t> full, empty;

  Table() {
    fields = {Field("Code", FieldType::String, 0, 10), Field("Type", FieldType::Integer),
              Field("Active", FieldType::Boolean),      Field("Born", FieldType::Date),
              Field("At", FieldType::Time),             Field("Stamp", FieldType::Timestamp),
              Field("Notes", FieldType::Blob, field_subtype::kMemo), Field("Amount", FieldType::BCD),
              Field("Rate", FieldType::Float),          Field("Big", FieldType::LargeInt),
              Field("Small", FieldType::SmallInt),      Field("Count", FieldType::Word),
              Field("Raw", FieldType::Bytes, 0, 4),     Field("Fee", FieldType::Float, field_subtype::kMoney)};
    // Fields are laid end to end after kRecordHeaderSize, each taking one byte more than its
    // physical size; the final offset is the length of both record images.
    std::uint16_t offset = kRecordHeaderSize;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      fields[i].number = static_cast<int>(i + 1);
      fields[i].offset = offset;
      offset = static_cast<std::uint16_t>(offset + 1 + fields[i].physical_size);
    }
    // empty stays zero-filled; only full receives the values set below.
    empty.assign(offset, 0);
    full.assign(offset, 0);
    TRecordView record(full);
    record.SetString(fields[0], "ABC");
    record.SetInteger(fields[1], -7);
    record.SetBoolean(fields[2], true);
    record.SetDate(fields[3], 733000);
    record.SetTime(fields[4], 45000000);
    // Built from the same 733000 that the date field receives, plus 1234.
    record.SetTimestamp(fields[5], 733000.0 * 86400000.0 + 1234.0);
    // The memo's content comes from the TRecordImageReader callback in Run, which returns the same
    // text for any reference.
    record.SetBlobReference(fields[6], {1, 1});
    record.SetCurrency(fields[7], -1234567);
    record.SetFloat(fields[8], 2.5);
    // INT64_MIN, -32768 and 65535 are the limits of 64-bit signed, 16-bit signed and 16-bit
    // unsigned integers, so conversions meet the edges of those ranges; 1e300 below does the same
    // near the top of double.
    record.SetInteger(fields[9], INT64_MIN);
    record.SetInteger(fields[10], -32768);
    record.SetInteger(fields[11], 65535);
    const std::uint8_t raw[4] = {1, 2, 3, 4};
    record.SetBytes(fields[12], raw);
    record.SetFloat(fields[13], 1e300);
  }
};

void Run(const std::uint8_t* data, std::size_t size) {
  // Built once per process and shared by every input, while the engine and context below are new
  // for each input.
  static const Table table;
  TDataEngine engine;
  TExpressionContext context;
  context.engine = &engine;
  context.table_name = "T";
  std::unique_ptr<TExpToken> tree;
  // The size check keeps the first-byte read in bounds, so an empty input takes the text branch. A
  // token-stream input skips the round trip check.
  if (size > 0 && data[0] == 0xFF) {
    tree = ReadTokenStream(std::span(data + 1, size - 1), 40600, engine);
  } else {
    std::string text(reinterpret_cast<const char*>(data), size);
    tree = TExpressionParser(text, context).ParseFilter();
    // Writing, reading and writing again with the same number must reproduce the first bytes
    // exactly; the check compares bytes, not trees.
    auto bytes = WriteTokenStream(*tree, 40500);
    auto back = ReadTokenStream(bytes, 40500, engine);
    if (WriteTokenStream(*back, 40500) != bytes) __builtin_trap();
  }
  // Field names in the tree are resolved through FieldListResolver over the fourteen fields of the
  // shared table.
  TExpressionVerifier verifier(context, FieldListResolver(table.fields));
  verifier.VerifyFilter(tree);
  TExpressionEvaluator evaluator(context);
  TRecordImageReader reader(table.fields, [](const TFieldDefinition&, TBlobReference) {
    return std::optional<std::string>("some memo text");
  });
  // Prepares the tree twice with the two flags swapped, first {false, true} and then {true,
  // false}, and matches each preparation against both records; match results are ignored, because
  // only exceptions, traps and sanitizer reports count.
  for (bool no_partial : {false, true}) {
    auto prepared = TExpressionPreparer(context, evaluator).Prepare(*tree, {no_partial, !no_partial});
    reader.SetRecord(table.full);
    evaluator.Matches(*prepared, &reader);
    reader.SetRecord(table.empty);
    evaluator.Matches(*prepared, &reader);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    Run(data, size);
  } catch (const kiln::EKilnEngineError&) {
  } catch (const kiln::EConvertError&) {
  }
  return 0;
}
