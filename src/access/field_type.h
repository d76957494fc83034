// The data types and kinds of data-set fields.
//
// The numbers of TFieldType are fixed: table and query data sets map their own
// column types onto them and test some of them by number (ftBCD = 8, ftAutoInc = 14).
#pragma once

#include <cstdint>
#include <string>

namespace kiln {

enum TFieldType : std::uint8_t {
  ftUnknown = 0,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftOraBlob,
  ftOraClob,
  ftVariant,
  ftInterface,
  ftIDispatch,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd,
  ftFixedWideChar,
  ftWideMemo,
  ftOraTimeStamp,
  ftOraInterval,
};
static_assert(ftBCD == 8 && ftAutoInc == 14 && ftOraInterval == 41);

// The type's name as written in code ("ftString").
std::string FieldTypeName(TFieldType type);

enum TFieldKind : std::uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };

// Attributes of a field definition, as bits of TFieldAttributes.
enum TFieldAttribute : std::uint8_t {
  faHiddenCol = 1 << 0,
  faReadonly = 1 << 1,
  faRequired = 1 << 2,
  faLink = 1 << 3,
  faUnNamed = 1 << 4,
  faFixed = 1 << 5,
};
using TFieldAttributes = std::uint8_t;

}  // namespace kiln
