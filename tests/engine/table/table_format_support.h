// Shared fixtures of the table format tests: a table with one field of every type
// and byte helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "access/engine_error.h"
#include "engine/table/field_definition.h"

namespace kiln::test {

// Bytes from hex text ("01 ff 3a"; blanks ignored).
std::vector<std::uint8_t> Hex(std::string_view text);
std::string ToHex(const std::uint8_t* data, std::size_t size);

TFieldDefinition Field(std::string name, FieldType type, std::uint16_t size = 0, std::uint8_t subtype = 0,
                       std::uint8_t decimals = 0);

// One field of every type and subtype; laid out by SetFieldDefinitions, the record
// takes 224 bytes (see the layout test for each offset).
std::vector<TFieldDefinition> AllTypesFields();

// Runs `action` and returns the engine code it raised (0 when it raised nothing);
// the error itself into `caught` when given.
EngineErrorCode EngineCodeOf(const std::function<void()>& action, EKilnEngineError* caught = nullptr);

}  // namespace kiln::test
