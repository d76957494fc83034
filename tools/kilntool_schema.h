// The JSON description of a table that `kilntool create` reads (see README.md,
// "kilntool"): fields, the primary index, secondary indexes and the table
// properties, turned into the engine's field definitions and index descriptors.
//
// Names and texts in the JSON are UTF-8; the engine's are Windows-1252, and the
// conversion happens here. The reader refuses, with a TToolError naming the field
// or index and what is wrong, whatever the engine would reject or quietly change:
// unknown keys and types, names that break the name rules or repeat (hidden field
// names included), sizes, decimals and compression levels outside their types'
// ranges or given to types without them, defaults, minimums and maximums that are
// not values of the field's type, texts longer than the header keeps them or with
// characters outside Windows-1252, key fields that name no field or a BLOB field,
// page and block sizes outside their ranges.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/index/index_descriptor.h"
#include "engine/table/data_file.h"
#include "engine/table/field_definition.h"

namespace kilntool {

// A failure of the tool itself (usage, input files); engine failures keep their
// own exception types.
class TToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TToolSchema {
  kiln::TTableProperties properties;
  std::vector<kiln::TFieldDefinition> fields;
  std::optional<kiln::TIndexDescriptor> primary;  // none: the default RecordID index
  std::vector<kiln::TIndexDescriptor> indexes;
};

TToolSchema ParseSchema(const nlohmann::json& schema);
TToolSchema ReadSchemaFile(const std::string& path);

// The schema type name of a field ("string", "memo", "BCD", ...), as ParseSchema
// reads it back.
std::string FieldTypeName(const kiln::TFieldDefinition& field);
// "none", "duplicate", "trailing", "full" (or the number of an unknown kind).
std::string CompressionName(std::uint8_t compression);

}  // namespace kilntool
