// The rules a record meets before it is stored: its blank form with default values
// and the field checks (required, minimum, maximum).
//
// Thread-safety: pure functions over the caller's record images.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/table/field_definition.h"
#include "engine/table/field_text.h"
#include "engine/table/record_view.h"

namespace kiln {

class TDataEngine;

// A blank record: all bytes zero, then every non-BLOB field with a default text
// holds that default (ParseFieldText; "CURRENT_..." from `sources`). An invalid
// default raises EConvertError ("'%s' is not a valid boolean", ...).
void InitRecord(std::span<std::uint8_t> record, const std::vector<TFieldDefinition>& fields,
                const TValueSources& sources);

// True when some field is required or has a minimum or maximum text.
bool HasFieldChecks(const std::vector<TFieldDefinition>& fields);

// Checks the fields in order and raises for the first that fails: a required null
// field 9732, a value below its minimum 9730, above its maximum 9731 (with the
// field's and table's names). Null fields are not compared, except that a null
// String field compares as the empty string. Comparison by type: strings by bytes
// (the built-in collation); integers, floats, BCD (as currency), dates, times and
// timestamps by value; a Boolean fails only as True against a minimum of "FALSE"
// or as False against a maximum of "TRUE". Bytes, varbytes and BLOBs have no
// order and are not compared. A limit text that is not a value of the field's type
// raises EConvertError.
void CheckFields(const TConstRecordView& record, const std::vector<TFieldDefinition>& fields, TDataEngine& engine,
                 const std::string& table, const TValueSources& sources);

}  // namespace kiln
