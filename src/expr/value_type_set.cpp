/*
 * Maps a stored type and subtype pair to a named value type, and names those types for messages.
 * TValueTypeSet uses the mapping to test raw type pairs and to build lists of accepted types for
 * errors.
 */
#include "expr/value_type_set.h"

#include "engine/table/field_definition.h"

namespace kiln {

std::optional<ValueTypeName> ValueTypeNameOf(std::uint8_t type, std::uint8_t subtype) {
  using N = ValueTypeName;
  // Type values outside the cases, Unknown included, fall through to nullopt, and a pair with no
  // name is never contained in a set.
  switch (static_cast<FieldType>(type)) {
    case FieldType::String:
      if (subtype == field_subtype::kFixedChar) return N::FixedChar;
      if (subtype == field_subtype::kGuid) return N::Guid;
      return N::String;
    case FieldType::Date: return N::Date;
    case FieldType::Blob:
      if (subtype == field_subtype::kMemo) return N::Memo;
      if (subtype == field_subtype::kGraphic) return N::Graphic;
      return N::Blob;
    case FieldType::Boolean: return N::Boolean;
    case FieldType::SmallInt: return N::SmallInt;
    case FieldType::Integer: return subtype == field_subtype::kAutoInc ? N::AutoInc : N::Integer;
    case FieldType::Float: return subtype == field_subtype::kMoney ? N::Currency : N::Float;
    case FieldType::BCD: return N::Bcd;
    case FieldType::Bytes: return N::Bytes;
    case FieldType::Time: return N::Time;
    case FieldType::Timestamp: return N::Timestamp;
    case FieldType::Word: return N::Word;
    case FieldType::VarBytes: return N::VarBytes;
    case FieldType::LargeInt: return N::LargeInt;
    case FieldType::Unknown: break;
  }
  return std::nullopt;
}

std::string_view ValueTypeNameText(ValueTypeName name) {
  // Indexed by the enum's numeric value, so the order of these names must match ValueTypeName.
  static constexpr std::string_view kNames[kValueTypeNameCount] = {
      "FixedChar", "GUID",     "String", "Bytes", "VarBytes", "Boolean", "SmallInt",  "Word", "AutoInc", "Integer",
      "LargeInt",  "Currency", "Float",  "BCD",   "Date",     "Time",    "Timestamp", "Memo", "Graphic", "BLOB"};
  return kNames[static_cast<int>(name)];
}

bool TValueTypeSet::Contains(std::uint8_t type, std::uint8_t subtype) const {
  auto name = ValueTypeNameOf(type, subtype);
  return name && Contains(*name);
}

std::string TValueTypeSet::MessageList() const {
  std::string list = "NULL";
  int added = 0;
  for (int i = 0; i < kValueTypeNameCount; ++i) {
    auto name = static_cast<ValueTypeName>(i);
    if (!Contains(name)) continue;
    list += ", ";
    list += ValueTypeNameText(name);
    ++added;
  }
  // Names contain no spaces, so the last space is the one before the final name. "NULL, Date,
  // Time" becomes "NULL, Date, or Time"; with one name, "NULL, Date" stays as it is.
  if (added >= 2) list.replace(list.rfind(' '), 1, " or ");
  return list + " expression";
}

}  // namespace kiln
