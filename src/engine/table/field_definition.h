// The description of one field of a table, as the data file stores it (one 768-byte
// definition per field after the 512-byte header), in a form the rest of the engine
// can use directly: keys, filters, record checks and the data-set layer.
//
// Byte image (768 bytes, little-endian): number @0 (uint16), name @2 (length byte +
// at most 60), description @63 (length byte + at most 100), type @164, subtype @165,
// size @166 (uint16), decimals @168, physical size @169 (uint16), decimals again
// @171, null-flag offset @172 (uint16), required @174, character case @175, minimum
// @176, maximum @277 and default @378 (length byte + at most 100 each), compression
// @479, reserved zero to 768.
//
// Thread-safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kiln {

// Data type codes stored at offset 164 of a field definition.
enum class FieldType : std::uint8_t {
  Unknown = 0,
  String = 1,
  Date = 2,
  Blob = 3,
  Boolean = 4,
  SmallInt = 5,
  Integer = 6,
  Float = 7,
  BCD = 8,
  Bytes = 9,
  Time = 10,
  Timestamp = 11,
  Word = 12,
  VarBytes = 15,
  LargeInt = 18,
};

// True for the codes of the type table (0 and unassigned codes are not types).
inline bool IsKnownFieldType(FieldType type) {
  switch (type) {
    case FieldType::String:
    case FieldType::Date:
    case FieldType::Blob:
    case FieldType::Boolean:
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::Float:
    case FieldType::BCD:
    case FieldType::Bytes:
    case FieldType::Time:
    case FieldType::Timestamp:
    case FieldType::Word:
    case FieldType::VarBytes:
    case FieldType::LargeInt:
      return true;
    case FieldType::Unknown:
      break;
  }
  return false;
}

// Subtype codes stored at offset 165 (0 when none).
namespace field_subtype {
inline constexpr std::uint8_t kNone = 0;
inline constexpr std::uint8_t kMoney = 21;      // Float
inline constexpr std::uint8_t kMemo = 22;       // Blob
inline constexpr std::uint8_t kGraphic = 26;    // Blob
inline constexpr std::uint8_t kAutoInc = 29;    // Integer
inline constexpr std::uint8_t kFixedChar = 31;  // String
inline constexpr std::uint8_t kWide = 32;       // String
inline constexpr std::uint8_t kGuid = 50;       // String
}  // namespace field_subtype

enum class CharacterCase : std::uint8_t { AsEntered = 0, Lower = 1, Upper = 2 };

// Field numbers of the hidden per-record fields.
inline constexpr int kRecordIdFieldNumber = -1;
inline constexpr int kRecordHashFieldNumber = -2;

// Record header: status (1), free-chain link / physical number (4), RecordID (4),
// RecordHash (16); the first field's null flag follows at offset 25.
inline constexpr std::uint16_t kRecordHeaderSize = 25;
inline constexpr std::uint16_t kRecordIdOffset = 5;
inline constexpr std::uint16_t kRecordHashOffset = 9;

inline constexpr std::size_t kFieldDefinitionSize = 768;
inline constexpr std::size_t kMaxFieldNameLength = 60;
inline constexpr std::size_t kMaxFieldTextLength = 100;  // description, minimum, maximum, default
// Largest size of string, bytes and varbytes fields (wide strings: characters).
inline constexpr std::uint16_t kMaxFieldSize = 512;
inline constexpr std::uint16_t kMaxWideFieldSize = 256;

struct TFieldDefinition {
  int number = 0;  // 1-based position; -1 RecordID, -2 RecordHash
  std::string name;         // at most 60 characters
  std::string description;  // at most 100 characters
  FieldType type = FieldType::Unknown;
  std::uint8_t subtype = field_subtype::kNone;
  std::uint16_t size = 0;      // characters (strings), bytes (bytes, varbytes), else 0
  std::uint8_t decimals = 0;   // BCD only
  std::uint16_t physical_size = 0;  // bytes of the value in the record (null flag excluded)
  std::uint16_t offset = 0;    // offset of the null-flag byte in the record
  bool required = false;
  CharacterCase character_case = CharacterCase::AsEntered;
  std::string minimum, maximum, default_value;  // texts, at most 100 characters each
  std::uint8_t compression = 0;                 // BLOB fields: 0 none, 1..9 zlib level

  bool IsBlob() const { return type == FieldType::Blob; }
  bool IsString() const { return type == FieldType::String; }
  // Types whose size is given by the definition (strings, bytes, varbytes).
  bool IsSized() const { return type == FieldType::String || type == FieldType::Bytes || type == FieldType::VarBytes; }
  bool IsMemo() const { return type == FieldType::Blob && subtype == field_subtype::kMemo; }
  bool IsAutoInc() const { return type == FieldType::Integer && subtype == field_subtype::kAutoInc; }
  bool IsFixedChar() const { return type == FieldType::String && subtype == field_subtype::kFixedChar; }
  bool IsWide() const { return type == FieldType::String && subtype == field_subtype::kWide; }
  bool IsGuid() const { return type == FieldType::String && subtype == field_subtype::kGuid; }
  bool IsPseudo() const { return number < 0; }
  // Offset of the value bytes (after the null flag; pseudo-fields have no flag),
  // in a width that cannot wrap: a damaged offset of 65,535 must not come back as 0.
  std::size_t ValueOffset() const { return IsPseudo() ? offset : std::size_t{offset} + 1; }
};

// Bytes a value of this type takes in the record, the null flag excluded:
// string size + 1 (wide 2 x size + 1), date/time/integer 4, Blob 8, boolean,
// smallint and word 2, float/timestamp/largeint 8, BCD 34, bytes/varbytes size.
inline std::uint16_t PhysicalSizeOf(FieldType type, std::uint8_t subtype, std::uint16_t size) {
  switch (type) {
    case FieldType::String:
      return static_cast<std::uint16_t>(subtype == field_subtype::kWide ? 2 * size + 1 : size + 1);
    case FieldType::Date:
    case FieldType::Integer:
    case FieldType::Time:
      return 4;
    case FieldType::Blob:
    case FieldType::Float:
    case FieldType::Timestamp:
    case FieldType::LargeInt:
      return 8;
    case FieldType::Boolean:
    case FieldType::SmallInt:
    case FieldType::Word:
      return 2;
    case FieldType::BCD:
      return 34;
    case FieldType::Bytes:
    case FieldType::VarBytes:
      return size;
    case FieldType::Unknown:
      break;
  }
  return 0;
}

// The two hidden fields every table has.
inline TFieldDefinition RecordIdDefinition() {
  TFieldDefinition d;
  d.number = kRecordIdFieldNumber;
  d.name = "RecordID";
  d.type = FieldType::Integer;
  d.physical_size = 4;
  d.offset = kRecordIdOffset;
  return d;
}

inline TFieldDefinition RecordHashDefinition() {
  TFieldDefinition d;
  d.number = kRecordHashFieldNumber;
  d.name = "RecordHash";
  d.type = FieldType::Bytes;
  d.size = 16;
  d.physical_size = 16;
  d.offset = kRecordHashOffset;
  return d;
}

// The 768-byte image of a definition. Texts longer than their area are cut (names
// to 60 characters, the others to 100); the decimals copy at 171 is written from
// `decimals`; the number is written as 16 bits.
void EncodeFieldDefinition(const TFieldDefinition& definition, std::span<std::uint8_t, kFieldDefinitionSize> out);
// Reads a definition as stored, without judging it (see the structure checks). A
// text whose length byte exceeds its area reads on into the following bytes, as the
// area was always read, and so can come back longer than the limit.
TFieldDefinition DecodeFieldDefinition(std::span<const std::uint8_t, kFieldDefinitionSize> image);

// Definitions 1..n as one block (n x 768 bytes), and back. Decoding takes
// image.size() / 768 definitions.
std::vector<std::uint8_t> EncodeFieldDefinitions(const std::vector<TFieldDefinition>& definitions);
std::vector<TFieldDefinition> DecodeFieldDefinitions(std::span<const std::uint8_t> image);

}  // namespace kiln
