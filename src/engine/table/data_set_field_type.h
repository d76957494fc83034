// The data-set field types that table fields surface as, and the way back.
//
// DataSetFieldType carries the numbers of the data-access layer's TFieldType (same
// order, from 0); the engine cannot include that layer, so the layer converts with a
// cast. Table side: type code, subtype, size and decimals of a field definition.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/table/field_definition.h"

namespace kiln {

enum class DataSetFieldType : std::uint8_t {
  ftUnknown = 0,
  ftString = 1,
  ftSmallint = 2,
  ftInteger = 3,
  ftWord = 4,
  ftBoolean = 5,
  ftFloat = 6,
  ftCurrency = 7,
  ftBCD = 8,
  ftDate = 9,
  ftTime = 10,
  ftDateTime = 11,
  ftBytes = 12,
  ftVarBytes = 13,
  ftAutoInc = 14,
  ftBlob = 15,
  ftMemo = 16,
  ftGraphic = 17,
  ftFmtMemo = 18,
  ftParadoxOle = 19,
  ftDBaseOle = 20,
  ftTypedBinary = 21,
  ftCursor = 22,
  ftFixedChar = 23,
  ftWideString = 24,
  ftLargeint = 25,
  ftADT = 26,
  ftArray = 27,
  ftReference = 28,
  ftDataSet = 29,
  ftOraBlob = 30,
  ftOraClob = 31,
  ftVariant = 32,
  ftInterface = 33,
  ftIDispatch = 34,
  ftGuid = 35,
  ftTimeStamp = 36,
  ftFMTBcd = 37,
  ftFixedWideChar = 38,
  ftWideMemo = 39,
  ftOraTimeStamp = 40,
  ftOraInterval = 41,
};

// The data-set type of a table field; ftUnknown for a code outside the type table.
DataSetFieldType DataSetTypeOf(FieldType type, std::uint8_t subtype);
// The data-set size of a definition: the size for strings, bytes and varbytes, the
// decimal places for BCD, 0 otherwise.
int DataSetSizeOf(const TFieldDefinition& definition);

struct TTableFieldType {
  FieldType type = FieldType::Unknown;
  std::uint8_t subtype = field_subtype::kNone;
  std::uint16_t size = 0;
  std::uint8_t decimals = 0;
};

// The table representation of a data-set field type with the data-set size; nullopt
// for types the table cannot hold. GUIDs take size 38, BCD takes the data-set size
// as its decimal places, every type but strings, bytes and varbytes size 0. The
// sizes are passed through unchecked (the data-set layer accepts 1..512 and up to
// 32 decimal places).
std::optional<TTableFieldType> TableTypeOf(DataSetFieldType type, int data_set_size);

}  // namespace kiln
