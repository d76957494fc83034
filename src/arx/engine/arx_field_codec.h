// TArxFieldCodec: the type of a result column and the bytes of its values in a raw
// record (the layout and null encodings are listed in arx_client.h).
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "arx/engine/arx_value.h"

namespace arx {

struct TArxFieldDef {
  std::string name;            // Windows-1252
  std::uint16_t type = 0;      // ARX_* field type
  std::uint32_t length = 0;    // bytes in the raw record
  std::uint16_t decimals = 0;
  std::uint32_t offset = 0;    // in the raw record
  bool declared = true;        // false: type taken from the values
};

// One value as SQLite delivered it. kind is SQLITE_NULL, SQLITE_INTEGER, SQLITE_FLOAT,
// SQLITE_TEXT (bytes in UTF-8) or SQLITE_BLOB.
struct TArxCell {
  int kind = 0;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;
};

class TArxFieldCodec {
 public:
  static constexpr std::uint32_t kMaxStringLength = 65530;
  static constexpr std::uint32_t kMemoSlotLength = 8;

  // Type, length and decimals from a declared column type; nullopt when the declared
  // type is missing or not one the engine knows.
  static std::optional<TArxFieldDef> FromDeclaredType(std::string_view declared_type);

  // Whether values of the type live outside the record (memo, binary, image).
  static bool IsMemoKind(std::uint16_t type);

  // Writes the null form of the field into its slot (def.length bytes).
  static void EncodeNull(const TArxFieldDef& def, unsigned char* slot);

  // Writes a non-null value into its slot. For memo kinds the value's bytes are put
  // into *memo and the caller fills the slot. Throws ArxFailure
  // (ARX_VALUE_OUT_OF_RANGE) when the value does not fit the field's type.
  static void Encode(const TArxFieldDef& def, const TArxCell& cell, unsigned char* slot, std::string* memo);

  // The value as text: Windows-1252, trailing blanks of strings removed, numbers,
  // dates and times in their ISO forms.
  static std::string Text(const TArxFieldDef& def, const unsigned char* slot, std::string_view memo);

  // Whether the slot holds the field's null form.
  static bool IsNull(const TArxFieldDef& def, const unsigned char* slot);

  // The kind of value a field type gives in expressions and keys.
  static TArxValue::Kind ValueKind(std::uint16_t type);
  // The slot's value (memo: the value of a memo kind).
  static TArxValue Value(const TArxFieldDef& def, const unsigned char* slot, std::string_view memo);
};

}  // namespace arx
