// TIndexDescriptor: the 768-byte definition of one index as the index file stores it
// in its descriptor block (32 slots at offset 512: slot 0 the primary index, slots
// 1..30 the secondary indexes in creation order, slot 31 the text index).
//
// Byte image (little-endian): name @0 (length byte + at most 60 characters), key
// length @61 (uint16), reserved @63, descending option @126, case-insensitive @127,
// unique @128, compression kind @129, number of key fields @130, per-field
// descending flags @131 (128 bytes, byte k-1 for key field k), key field numbers
// @259 (int16 x 128; -1 RecordID, -2 RecordHash; the list ends at the first 0),
// no-counts flag @515, reserved zero to 768.
//
// The same 768 bytes serve as the definition an index is created from.
//
// Thread-safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kiln {

inline constexpr std::size_t kIndexDescriptorSize = 768;
inline constexpr int kIndexSlotCount = 32;
inline constexpr std::size_t kDescriptorBlockSize = kIndexDescriptorSize * kIndexSlotCount;  // 24,576
inline constexpr int kPrimarySlot = 0;
inline constexpr int kMaxSecondaryIndexes = 30;
inline constexpr int kTextIndexSlot = 31;
// Slot values that name no index: a page cleared with them has no key geometry.
inline constexpr int kNoIndexSlot = 128;
inline constexpr int kPhysicalOrderSlot = 255;
inline constexpr int kMaxKeyFields = 128;
inline constexpr std::size_t kMaxIndexNameLength = 60;
inline constexpr char kTextIndexName[] = "Sys Text";
inline constexpr std::uint16_t kTextKeyLength = 68;
inline constexpr std::uint16_t kDefaultPrimaryKeyLength = 5;

// How leaf entries are compressed on disk (descriptor byte 129).
enum class IndexCompression : std::uint8_t {
  icNone = 0,
  icDuplicateByte = 1,  // leading bytes shared with the previous key are left out
  icTrailingByte = 2,   // trailing zero bytes are left out
  icFull = 3,           // both
};

struct TIndexDescriptor {
  std::string name;
  std::uint16_t key_length = 0;
  bool descending = false;  // the definition's option; ordering uses the per-field flags
  bool case_insensitive = false;
  bool unique = false;
  // Kept as stored so that an unknown kind can be found by the checks.
  std::uint8_t compression = 0;
  std::uint8_t field_count = 0;
  std::array<std::uint8_t, kMaxKeyFields> field_descending{};
  std::array<std::int16_t, kMaxKeyFields> fields{};
  bool no_counts = false;

  IndexCompression Compression() const { return static_cast<IndexCompression>(compression); }
  void SetCompression(IndexCompression kind) { compression = static_cast<std::uint8_t>(kind); }

  // The key field numbers up to the first 0 (at most 128).
  std::vector<int> FieldList() const;
  // Replaces the key fields (at most 128 are kept) with their descending flags (a
  // missing flag is ascending), sets the field count and the descending option (set
  // only when every field is descending).
  void SetFields(const std::vector<int>& numbers, const std::vector<bool>& descending_flags = {});
  bool FieldDescending(int k) const { return field_descending[static_cast<std::size_t>(k)] != 0; }

  // Empty name, key length 5, unique, one ascending RecordID field.
  static TIndexDescriptor DefaultPrimary();
  bool IsDefaultPrimary() const;
  // "Sys Text", key length 68, non-unique, full compression, no fields, no counts.
  static TIndexDescriptor EmptyTextIndex();
  // All zero: an unused slot.
  bool IsEmpty() const;

  // Exact image; a name longer than 60 characters is cut.
  void Encode(std::span<std::uint8_t, kIndexDescriptorSize> out) const;
  // Takes the bytes as stored, without judging them. A name length byte above 60
  // reads on into the key length bytes, as the area is read.
  static TIndexDescriptor Decode(std::span<const std::uint8_t, kIndexDescriptorSize> image);

  bool operator==(const TIndexDescriptor&) const = default;
};

}  // namespace kiln
