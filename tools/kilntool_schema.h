// The JSON description of a table that `kilntool create` reads (see README.md,
// "kilntool"): fields, the primary index, secondary indexes and the table
// properties, turned into the engine's field definitions and index descriptors.
//
// Names and texts in the JSON are UTF-8; the engine's are Windows-1252, and the
// conversion happens here. Whether the definitions are acceptable (name rules, sizes,
// key lengths) is decided by the engine when the table is created; this reader only
// rejects what it cannot translate (unknown keys' values, unknown types, key fields
// that name no field), with a TToolError naming the place.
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
