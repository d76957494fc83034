// TValueTypeSet: a set of expression value types (type and subtype pairs, named as
// in messages), the type classes of operand tests, and the text of the types
// message.
//
// Names, in the order the types message lists them: FixedChar, GUID, String,
// Bytes, VarBytes, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency,
// Float, BCD, Date, Time, Timestamp, Memo, Graphic, BLOB. Wide strings count as
// String. A NULL constant (type 0) belongs to no set; callers let it pass.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiln {

enum class ValueTypeName : std::uint8_t {
  FixedChar, Guid, String, Bytes, VarBytes, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float,
  Bcd, Date, Time, Timestamp, Memo, Graphic, Blob,
};
inline constexpr int kValueTypeNameCount = 20;

// The name of a type and subtype; nullopt for type 0 and unknown codes.
std::optional<ValueTypeName> ValueTypeNameOf(std::uint8_t type, std::uint8_t subtype);
std::string_view ValueTypeNameText(ValueTypeName name);

class TValueTypeSet {
 public:
  constexpr TValueTypeSet() = default;
  constexpr TValueTypeSet(std::initializer_list<ValueTypeName> names) {
    for (ValueTypeName name : names) bits_ |= Bit(name);
  }

  constexpr TValueTypeSet operator|(TValueTypeSet other) const { return FromBits(bits_ | other.bits_); }
  constexpr TValueTypeSet operator-(TValueTypeSet other) const { return FromBits(bits_ & ~other.bits_); }
  constexpr bool Contains(ValueTypeName name) const { return (bits_ & Bit(name)) != 0; }
  bool Contains(std::uint8_t type, std::uint8_t subtype) const;
  constexpr bool Empty() const { return bits_ == 0; }

  // "NULL, Date, Time, or Timestamp expression": "NULL" and the names of the set;
  // with two or more names the last blank becomes " or ".
  std::string MessageList() const;

 private:
  static constexpr std::uint32_t Bit(ValueTypeName name) { return 1u << static_cast<int>(name); }
  static constexpr TValueTypeSet FromBits(std::uint32_t bits) {
    TValueTypeSet set;
    set.bits_ = bits;
    return set;
  }
  std::uint32_t bits_ = 0;
};

namespace type_class {
using N = ValueTypeName;
inline constexpr TValueTypeSet kText{N::String, N::FixedChar, N::Guid, N::Memo};
inline constexpr TValueTypeSet kInteger{N::SmallInt, N::Integer, N::AutoInc, N::Word, N::LargeInt};
inline constexpr TValueTypeSet kNumeric = kInteger | TValueTypeSet{N::Float, N::Currency, N::Bcd};
inline constexpr TValueTypeSet kTruth = kInteger | TValueTypeSet{N::Boolean};
inline constexpr TValueTypeSet kTemporal{N::Date, N::Time, N::Timestamp};
inline constexpr TValueTypeSet kStrings{N::String, N::FixedChar, N::Guid};
inline constexpr TValueTypeSet kBinary{N::Bytes, N::VarBytes};
inline constexpr TValueTypeSet kPlainBlob{N::Blob};
inline constexpr TValueTypeSet kAll = kStrings | kBinary | kTruth | kNumeric | kTemporal |
                                      TValueTypeSet{N::Memo, N::Graphic, N::Blob};
}  // namespace type_class

}  // namespace kiln
