/*
 * Maps a table field's type code and subtype to the data-set field type and size, and maps a
 * data-set type and size back to a table type, subtype, size and decimals. DataSetTypeOf and
 * DataSetSizeOf describe one definition to the data-set side, and TableTypeOf goes the other way
 * when definitions are built. For example, a GUID goes String/kGuid/38 to ftGuid with size 38, and
 * back to String/kGuid/38. The mapping is not one-to-one: several data-set types fall back to the
 * same table type.
 */
#include "engine/table/data_set_field_type.h"

namespace kiln {

namespace {
// TableTypeOf gives every GUID field this size, whatever data-set size is passed; DataSetSizeOf
// reports it back because strings are sized.
constexpr std::uint16_t kGuidTextLength = 38;
}

DataSetFieldType DataSetTypeOf(FieldType type, std::uint8_t subtype) {
  using D = DataSetFieldType;
  namespace st = field_subtype;
  switch (type) {
    case FieldType::String:
      return subtype == st::kFixedChar ? D::ftFixedChar
             : subtype == st::kWide    ? D::ftWideString
             : subtype == st::kGuid    ? D::ftGuid
                                       : D::ftString;
    case FieldType::Date:
      return D::ftDate;
    case FieldType::Blob:
      // Subtypes 24 and 33 surface as ftMemo along with kMemo, but TableTypeOf maps ftMemo back
      // only to kMemo; any other Blob subtype except kGraphic becomes ftBlob.
      if (subtype == st::kMemo || subtype == 24 || subtype == 33) return D::ftMemo;
      return subtype == st::kGraphic ? D::ftGraphic : D::ftBlob;
    case FieldType::Boolean:
      return D::ftBoolean;
    case FieldType::SmallInt:
      return D::ftSmallint;
    case FieldType::Integer:
      return subtype == st::kAutoInc ? D::ftAutoInc : D::ftInteger;
    case FieldType::Float:
      return subtype == st::kMoney ? D::ftCurrency : D::ftFloat;
    case FieldType::BCD:
      return D::ftBCD;
    case FieldType::Bytes:
      return D::ftBytes;
    case FieldType::Time:
      return D::ftTime;
    case FieldType::Timestamp:
      return D::ftDateTime;
    case FieldType::Word:
      return D::ftWord;
    case FieldType::VarBytes:
      return D::ftVarBytes;
    case FieldType::LargeInt:
      return D::ftLargeint;
    case FieldType::Unknown:
      break;
  }
  // Unknown, and any byte FieldType does not name, end up here as ftUnknown. Decoding casts the
  // stored byte without a check, so code 13, for example, arrives here.
  return D::ftUnknown;
}

int DataSetSizeOf(const TFieldDefinition& definition) {
  if (definition.IsSized()) return definition.size;
  // BCD reports its decimal places, and TableTypeOf takes them back as decimals: 4 decimals give
  // 4, which gives {BCD, kNone, 0, 4}.
  if (definition.type == FieldType::BCD) return definition.decimals;
  return 0;
}

std::optional<TTableFieldType> TableTypeOf(DataSetFieldType type, int data_set_size) {
  using D = DataSetFieldType;
  namespace st = field_subtype;
  // The data-set size is cast to 16 bits without a check, so 100 stays 100 but -1 becomes 65535.
  auto sized = [&](FieldType t, std::uint8_t sub) {
    return TTableFieldType{t, sub, static_cast<std::uint16_t>(data_set_size), 0};
  };
  auto plain = [](FieldType t, std::uint8_t sub = st::kNone) { return TTableFieldType{t, sub, 0, 0}; };
  switch (type) {
    case D::ftString:
      return sized(FieldType::String, st::kNone);
    case D::ftFixedChar:
      return sized(FieldType::String, st::kFixedChar);
    case D::ftWideString:
      return sized(FieldType::String, st::kWide);
    case D::ftGuid:
      return TTableFieldType{FieldType::String, st::kGuid, kGuidTextLength, 0};
    case D::ftSmallint:
      return plain(FieldType::SmallInt);
    case D::ftInteger:
      return plain(FieldType::Integer);
    case D::ftAutoInc:
      return plain(FieldType::Integer, st::kAutoInc);
    case D::ftWord:
      return plain(FieldType::Word);
    case D::ftBoolean:
      return plain(FieldType::Boolean);
    case D::ftFloat:
      return plain(FieldType::Float);
    case D::ftCurrency:
      return plain(FieldType::Float, st::kMoney);
    case D::ftBCD:
      return TTableFieldType{FieldType::BCD, st::kNone, 0, static_cast<std::uint8_t>(data_set_size)};
    case D::ftDate:
      return plain(FieldType::Date);
    case D::ftTime:
      return plain(FieldType::Time);
    case D::ftDateTime:
      return plain(FieldType::Timestamp);
    case D::ftBytes:
      return sized(FieldType::Bytes, st::kNone);
    case D::ftVarBytes:
      return sized(FieldType::VarBytes, st::kNone);
    case D::ftLargeint:
      return plain(FieldType::LargeInt);
    case D::ftBlob:
    case D::ftParadoxOle:
    case D::ftDBaseOle:
    case D::ftTypedBinary:
    case D::ftOraBlob:
    case D::ftOraClob:
      return plain(FieldType::Blob);
    case D::ftMemo:
    case D::ftFmtMemo:
      return plain(FieldType::Blob, st::kMemo);
    case D::ftGraphic:
      return plain(FieldType::Blob, st::kGraphic);
    // Data-set types with no table counterpart, such as ftCursor, ftADT or ftWideMemo, give
    // nullopt.
    default:
      return std::nullopt;
  }
}

}  // namespace kiln
