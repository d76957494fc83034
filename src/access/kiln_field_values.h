// Field values of the table data sets: between the engine's record image and the
// field objects' native values (TVariant), and the slots of calculated fields.
//
// Record image (non-BLOB fields; BLOB values go through the cursor): strings as
// text (wide text as Windows-1252), the integer types as integers, Float as a
// double, BCD as TBcd, Date, Time and Timestamp as TDateTime, Boolean, Bytes and
// VarBytes as bytes. Writing follows the engine's storage rules (a string is cut to
// its size, loses trailing blanks unless fixed-length, takes the field's case, and
// is stored as null when nothing is left); a value that does not fit the field
// raises EConvertError.
//
// Calculated-field slot: one presence byte, then the value in a fixed width per
// data type (CalcSlotSize).
//
// Thread-safety: pure functions over the caller's bytes.
#pragma once

#include <cstdint>
#include <span>

#include "access/field_type.h"
#include "access/variant.h"
#include "engine/table/field_definition.h"

namespace kiln {

// False when the field is null.
bool ReadRecordValue(const TFieldDefinition& field, std::span<const std::uint8_t> record, TVariant& value);
// Null clears the field.
void WriteRecordValue(const TFieldDefinition& field, std::span<std::uint8_t> record, const TVariant& value);

// Bytes of a calculated field's slot (presence byte included); 0 for types a slot
// cannot hold.
std::size_t CalcSlotSize(TFieldType type, int size);
bool ReadCalcSlot(TFieldType type, const std::uint8_t* slot, TVariant& value);
void WriteCalcSlot(TFieldType type, int size, std::uint8_t* slot, const TVariant& value);

}  // namespace kiln
