/*
 * Converts field values between TVariant and two byte layouts: the engine's record image, read and
 * written through record views by engine field type, and the slots of calculated fields, laid out
 * here by slot kind. KindOf groups data-set field types into kinds. CalcSlotSize, ReadCalcSlot and
 * WriteCalcSlot all switch on that kind, so a slot must be read with the same type and size it was
 * written with.
 */
#include "access/kiln_field_values.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "access/database_error.h"
#include "engine/table/record_view.h"

namespace kiln {

// Returns false for a null field and also for any field type outside the listed cases, leaving
// `value` unchanged, so false does not always mean null.
bool ReadRecordValue(const TFieldDefinition& field, std::span<const std::uint8_t> record, TVariant& value) {
  TConstRecordView view(record);
  if (view.IsNull(field)) return false;
  switch (field.type) {
    case FieldType::String: value = *view.GetString(field); break;
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::Word:
    case FieldType::LargeInt: value = *view.GetInteger(field); break;
    case FieldType::Float: value = *view.GetFloat(field); break;
    case FieldType::BCD: value = *view.GetBcd(field); break;
    case FieldType::Boolean: value = *view.GetBoolean(field); break;
    case FieldType::Date:
    case FieldType::Time:
    case FieldType::Timestamp: value = TVariant::FromDateTime(*view.GetDateTime(field)); break;
    case FieldType::Bytes:
    case FieldType::VarBytes: value = *view.GetBytes(field); break;
    default: return false;
  }
  return true;
}

// A null value goes to SetNull before any conversion, so it never reaches the type switch or the
// range check.
void WriteRecordValue(const TFieldDefinition& field, std::span<std::uint8_t> record, const TVariant& value) {
  TRecordView view(record);
  if (value.IsNull()) {
    view.SetNull(field);
    return;
  }
  try {
    switch (field.type) {
      case FieldType::String: view.SetString(field, value.AsString()); break;
      case FieldType::SmallInt:
      case FieldType::Integer:
      case FieldType::Word:
      case FieldType::LargeInt: view.SetInteger(field, value.AsInt64()); break;
      case FieldType::Float: view.SetFloat(field, value.AsDouble()); break;
      // BCD is converted at the stored precision with the field's own decimal places before it is
      // set.
      case FieldType::BCD: view.SetBcd(field, value.AsBcd(kBcdStoredPrecision, field.decimals)); break;
      case FieldType::Boolean: view.SetBoolean(field, value.AsBoolean()); break;
      case FieldType::Date:
      case FieldType::Time:
      case FieldType::Timestamp: view.SetDateTime(field, value.AsDateTime()); break;
      case FieldType::Bytes:
      case FieldType::VarBytes: view.SetBytes(field, value.AsBytes()); break;
      default: throw EConvertError("The field's type holds no value of its own");
    }
  } catch (const std::out_of_range&) {
    throw EConvertError("The value does not fit the field");
  }
}

namespace {

enum class SlotKind { None, Text, Integer, Double, Boolean, Bcd, DateTime, Bytes };

// AutoInc counts as an integer, Currency as a double, and memo, GUID and wide types as text. Every
// other type is None and gets no slot.
SlotKind KindOf(TFieldType type) {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
    case ftMemo:
    case ftFmtMemo:
    case ftWideMemo: return SlotKind::Text;
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint: return SlotKind::Integer;
    case ftFloat:
    case ftCurrency: return SlotKind::Double;
    case ftBoolean: return SlotKind::Boolean;
    case ftBCD:
    case ftFMTBcd: return SlotKind::Bcd;
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftTimeStamp: return SlotKind::DateTime;
    case ftBytes:
    case ftVarBytes: return SlotKind::Bytes;
    default: return SlotKind::None;
  }
}

// Load and Store copy through memcpy, so values may sit at any byte offset in the slot.
template <typename T>
T Load(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename T>
void Store(std::uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

}  // namespace

// Text and bytes keep a 16-bit length before their bytes.
std::size_t CalcSlotSize(TFieldType type, int size) {
  // Example: ftString of size 20 takes 1 + 2 + 20 = 23 bytes, and a negative size counts as 0.
  // Integer, double and date-time values take 9 bytes.
  switch (KindOf(type)) {
    case SlotKind::Text:
    case SlotKind::Bytes: return 1 + 2 + static_cast<std::size_t>(size > 0 ? size : 0);
    case SlotKind::Integer:
    case SlotKind::Double:
    case SlotKind::DateTime: return 1 + 8;
    case SlotKind::Boolean: return 1 + 1;
    case SlotKind::Bcd: return 1 + sizeof(TBcd);
    case SlotKind::None: break;
  }
  return 0;
}

// `slot` must hold CalcSlotSize bytes for the same type and size. A zero presence byte means null,
// which returns false.
bool ReadCalcSlot(TFieldType type, const std::uint8_t* slot, TVariant& value) {
  if (slot[0] == 0) return false;
  const std::uint8_t* at = slot + 1;
  switch (KindOf(type)) {
    // The stored length is taken as WriteCalcSlot wrote it, and WriteCalcSlot never writes more
    // than the slot's capacity.
    case SlotKind::Text: value = std::string(reinterpret_cast<const char*>(at + 2), Load<std::uint16_t>(at)); break;
    case SlotKind::Bytes: value = TBytes(at + 2, at + 2 + Load<std::uint16_t>(at)); break;
    case SlotKind::Integer: value = Load<std::int64_t>(at); break;
    case SlotKind::Double: value = Load<double>(at); break;
    case SlotKind::DateTime: value = TVariant::FromDateTime(Load<double>(at)); break;
    case SlotKind::Boolean: value = at[0] != 0; break;
    case SlotKind::Bcd: value = Load<TBcd>(at); break;
    case SlotKind::None: return false;
  }
  return true;
}

void WriteCalcSlot(TFieldType type, int size, std::uint8_t* slot, const TVariant& value) {
  const std::size_t slot_size = CalcSlotSize(type, size);
  if (slot_size == 0) return;
  // The whole slot is zeroed first, so a null value leaves presence byte 0 and no bytes of an
  // earlier value remain.
  std::memset(slot, 0, slot_size);
  if (value.IsNull()) return;
  slot[0] = 1;
  std::uint8_t* at = slot + 1;
  switch (KindOf(type)) {
    case SlotKind::Text:
    case SlotKind::Bytes: {
      TBytes bytes;
      if (KindOf(type) == SlotKind::Text) {
        const std::string text = value.AsString();
        bytes.assign(text.begin(), text.end());
      } else {
        bytes = value.AsBytes();
      }
      // A longer value is cut to the capacity: size 20 given 30 characters stores length 20 and
      // the first 20 bytes.
      const std::size_t length = std::min(bytes.size(), slot_size - 3);
      Store(at, static_cast<std::uint16_t>(length));
      std::memcpy(at + 2, bytes.data(), length);
      break;
    }
    case SlotKind::Integer: Store(at, value.AsInt64()); break;
    case SlotKind::Double: Store(at, value.AsDouble()); break;
    case SlotKind::DateTime: Store(at, value.AsDateTime()); break;
    case SlotKind::Boolean: at[0] = value.AsBoolean() ? 1 : 0; break;
    case SlotKind::Bcd: Store(at, value.AsBcd()); break;
    case SlotKind::None: break;
  }
}

}  // namespace kiln
