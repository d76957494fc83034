/*
 * Builds blank records holding their default values and checks a record against each field's
 * required, minimum and maximum rules. Limits stay as text and are parsed through ConvertFieldText
 * on every comparison, so the same TValueSources resolve CURRENT_ keywords for both defaults and
 * limits. CompareWithLimit reduces each field to a three-way order, which CheckFields tests
 * against the side of the limit.
 */
#include "engine/table/record_rules.h"

#include <algorithm>
#include <cstring>

#include "engine/table/table_error.h"
#include "platform/ansi_text.h"

namespace kiln {
namespace {

// <0, 0, >0 for value against limit, or nullopt when the type is not compared or the
// field is null (Strings excepted).
std::optional<int> CompareWithLimit(const TConstRecordView& record, const TFieldDefinition& field,
                                    const std::string& limit, const TValueSources& sources) {
  // A three-way order built from < alone, so the same lambda serves int64, double and int.
  auto order = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
  // Strings are compared before the null test, so a null String meets its limits as the empty
  // string.
  if (field.IsString()) return AnsiCompareStr(record.GetString(field).value_or(std::string()), limit);
  if (field.IsBlob() || field.type == FieldType::Bytes || field.type == FieldType::VarBytes) return std::nullopt;
  if (record.IsNull(field)) return std::nullopt;
  // The limit is parsed anew on each call, and an invalid limit text raises EConvertError here.
  TFieldTextValue bound = ConvertFieldText(field, limit, sources);
  switch (field.type) {
    case FieldType::SmallInt:
    case FieldType::Word:
    case FieldType::Integer:
    case FieldType::LargeInt:
      // The null test above guarantees that the getter's optional holds a value.
      return order(*record.GetInteger(field), bound.integer);
    case FieldType::Float:
      return order(*record.GetFloat(field), bound.number);
    case FieldType::BCD:
      return order(*record.GetCurrency(field), bound.integer);
    case FieldType::Date:
      // Widened to int64 to match the type of the parsed limit.
      return order(static_cast<std::int64_t>(*record.GetDate(field)), bound.integer);
    case FieldType::Time:
      return order(static_cast<std::int64_t>(*record.GetTime(field)), bound.integer);
    case FieldType::Timestamp:
      return order(*record.GetTimestamp(field), bound.number);
    case FieldType::Boolean: {
      // True counts as the lower value here: only True against a minimum of FALSE
      // and False against a maximum of TRUE fall outside.
      int value = *record.GetBoolean(field) ? 0 : 1;
      // For example, a True value against a minimum of FALSE gives value 0 and limit 1, so the
      // order is -1 and CheckFields raises the minimum error.
      int limit_value = bound.integer != 0 ? 0 : 1;
      return order(value, limit_value);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

void InitRecord(std::span<std::uint8_t> record, const std::vector<TFieldDefinition>& fields,
                const TValueSources& sources) {
  // Zeroing every byte also clears every null flag, so fields without a default stay null.
  std::fill(record.begin(), record.end(), std::uint8_t{0});
  TRecordView view(record);
  // Defaults are stored in field order. An invalid default raises EConvertError, and the fields
  // stored before it stay in place.
  for (const TFieldDefinition& field : fields)
    if (!field.IsBlob() && !field.default_value.empty()) StoreFieldText(view, field, field.default_value, sources);
}

bool HasFieldChecks(const std::vector<TFieldDefinition>& fields) {
  return std::any_of(fields.begin(), fields.end(), [](const TFieldDefinition& f) {
    return f.required || !f.minimum.empty() || !f.maximum.empty();
  });
}

void CheckFields(const TConstRecordView& record, const std::vector<TFieldDefinition>& fields, TDataEngine& engine,
                 const std::string& table, const TValueSources& sources) {
  for (const TFieldDefinition& field : fields) {
    // Required is tested before the limits of the same field, so a null required field reports the
    // required error.
    if (field.required && record.IsNull(field)) RaiseTableError(engine, KILN_REQDERR, table, field.name);
    if (!field.minimum.empty()) {
      auto order = CompareWithLimit(record, field, field.minimum, sources);
      // A nullopt from CompareWithLimit, meaning a null or unordered field, passes the check.
      if (order && *order < 0) RaiseTableError(engine, KILN_MINVALERR, table, field.name);
    }
    if (!field.maximum.empty()) {
      auto order = CompareWithLimit(record, field, field.maximum, sources);
      if (order && *order > 0) RaiseTableError(engine, KILN_MAXVALERR, table, field.name);
    }
  }
}

}  // namespace kiln
