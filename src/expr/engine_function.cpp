/*
 * Turns each engine custom function into a description that expressions can call. Parameter and
 * result types come from the declaration's field definitions. The evaluate closure packs the
 * converted arguments into a zero-filled argument record, has the engine run the call and reads
 * the result column back from a fresh result record. The lookup closure shares one state that
 * caches a description per declaration object; it asks the engine by name on every call, so a
 * replaced declaration gets its own entry.
 */
#include "expr/engine_function.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/table/custom_function.h"
#include "engine/table/record_view.h"
#include "expr/exp_token.h"
#include "expr/record_image_reader.h"
#include "expr/value_conversion.h"

namespace kiln {

namespace {

// The size of a token that holds a value of `field` (as for columns: strings take
// their characters + 1).
std::uint32_t TokenSizeOf(const TFieldDefinition& field) {
  // A string field of size 20 gives 21; every other type gives its physical size.
  return field.IsString() ? field.size + 1u : field.physical_size;
}

// The argument in the parameter's type, stored in the argument record in the native
// form tokens and records share (text cut to the size, zero-filled).
void WriteArgument(const TFieldDefinition& parameter, const TExpToken& argument, std::span<std::uint8_t> record) {
  TExpToken value;
  // Only BCD carries a scale, taken from the parameter's decimals.
  value.SetType(parameter.type, parameter.subtype, TokenSizeOf(parameter),
                parameter.type == FieldType::BCD ? parameter.decimals : 0);
  ConvertValue(argument, value);
  TRecordView view(record);
  // The field is first marked NULL; a NULL argument returns here and leaves its value bytes at
  // zero.
  view.SetNull(parameter);
  if (value.null_flag) return;
  // For a non-NULL value, the byte at the field's offset is set to 1, ahead of the value bytes at
  // ValueOffset.
  record[parameter.offset] = 1;
  std::uint8_t* target = record.data() + parameter.ValueOffset();
  if (parameter.IsString()) {
    // Text longer than the parameter's size is cut; the bytes after it stay zero from the
    // zero-filled record.
    const std::string_view text = value.Text().substr(0, parameter.size);
    std::memcpy(target, text.data(), text.size());
    return;
  }
  // Copies no more than the field's physical size, and no more than the token holds.
  std::memcpy(target, value.value.data(), std::min<std::size_t>(parameter.physical_size, value.value.size()));
}

void ReadResult(const TCustomFunction& function, std::span<const std::uint8_t> record, TExpToken& result) {
  // The reader is given a layout of just the result field, so only that column is decoded.
  TRecordImageReader reader({function.result});
  reader.SetRecord(record);
  TExpToken column;
  column.field_number = static_cast<std::int16_t>(function.result.number);
  reader.ReadColumn(column);
  // The result token's type was set by the caller; only its size and bytes come from the column.
  result.SetValueSize(column.value_size);
  std::memcpy(result.value.data(), column.value.data(), column.value_size);
  result.null_flag = column.null_flag;
}

TEngineFunction Describe(TDataEngine& engine, std::shared_ptr<const TCustomFunction> declaration) {
  const TFieldDefinition& result = declaration->result;
  TEngineFunction function;
  function.name = declaration->name;
  function.result_type = result.type;
  function.result_subtype = result.subtype;
  function.result_size = TokenSizeOf(result);
  function.result_scale = result.type == FieldType::BCD ? result.decimals : 0;
  for (const TFieldDefinition& parameter : declaration->parameters)
    function.parameters.push_back({parameter.type, parameter.subtype});
  // The closure holds the declaration's shared pointer, so the declaration lives as long as the
  // description.
  function.evaluate = [&engine, declaration](TExpToken& token, const std::vector<const TExpToken*>& arguments) {
    std::vector<std::uint8_t> argument_record(declaration->argument_record_size, 0);
    // Surplus arguments are ignored. Parameters without an argument stay all zero in the record,
    // e.g. 3 arguments for 2 parameters drops the third.
    const std::size_t count = std::min(arguments.size(), declaration->parameters.size());
    for (std::size_t i = 0; i < count; ++i)
      WriteArgument(declaration->parameters[i], *arguments[i], argument_record);
    std::vector<std::uint8_t> result_record(declaration->result_record_size, 0);
    engine.CallCustomFunction(*declaration, argument_record, result_record);
    ReadResult(*declaration, result_record, token);
  };
  return function;
}

struct TLookupState {
  struct Entry {
    std::shared_ptr<const TCustomFunction> declaration;
    TEngineFunction function;
  };
  // A deque keeps the descriptions where they are while entries are added.
  std::deque<Entry> entries;
};

}  // namespace

TFunctionLookup EngineFunctionLookup(TDataEngine& engine) {
  auto state = std::make_shared<TLookupState>();
  return [&engine, state](std::string_view name) -> const TEngineFunction* {
    std::shared_ptr<const TCustomFunction> declaration = engine.FindCustomFunction(name);
    if (!declaration) return nullptr;
    // Matches on the declaration object itself, not on its name, so a replaced declaration gets a
    // new entry.
    for (const TLookupState::Entry& entry : state->entries)
      if (entry.declaration == declaration) return &entry.function;
    state->entries.push_back({declaration, Describe(engine, declaration)});
    // The cache grows by one entry for each distinct declaration seen and is never pruned.
    return &state->entries.back().function;
  };
}

}  // namespace kiln
