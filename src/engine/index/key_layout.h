// TKeyLayout: how the records of a table become the keys of one index, and how two
// keys of that index compare.
//
// A key is one part per key field, in key-field order: a presence byte (1 value, 0
// null; RecordID and RecordHash are never null) and the field's key form, key width
// bytes wide (all zero for a null). A key of a non-unique index ends in 4 more bytes,
// the record's RecordID in the Integer key form, so that equal field values order by
// RecordID and every key is distinct.
//
// Key forms (width):
//   String (size + 1)      the characters up to the terminating zero, zero-padded,
//                          upper-cased for a case-insensitive index; wide strings
//                          take the first size + 1 bytes of their UTF-16LE text;
//                          GUID strings (size) are their stored bytes unchanged
//   Date, Integer, AutoInc, Time (4), SmallInt (2), LargeInt (8)
//                          big-endian two's complement with the top bit inverted
//   Boolean, Word (2)      the stored 16-bit word, big-endian
//   Float, Currency, Timestamp (8)
//                          the double big-endian; top bit set when >= 0, every bit
//                          inverted when < 0 (so -0 and +0 are the same key)
//   BCD (8)                the value x 10,000 rounded to an integer, as LargeInt
//   Bytes, VarBytes (size) the stored bytes
//   RecordID (4), RecordHash (16)
//   BLOB fields cannot be indexed.
//
// Comparison is part by part over a compared length n (a shorter n compares a key
// prefix, a part cut by n over its remaining bytes); a part is compared as unsigned
// bytes (presence byte and key form together: the built-in locale is the only one
// tables may have, and it collates by byte value), a descending part negates its
// result, and the RecordID tail compares ascending. Nulls thus sort first in
// ascending parts and last in descending ones.
//
// The text index (slot 31) has its own fixed form: byte 0 = 1, bytes 1-2 the field
// number big-endian, bytes 3-63 the upper-cased word zero-padded, bytes 64-67 the
// RecordID key form; it compares as unsigned bytes throughout.
//
// Thread-safety: immutable after construction; share freely.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/index_descriptor.h"
#include "engine/table/field_definition.h"

namespace kiln {

class TDataEngine;
class TConstRecordView;

inline constexpr std::int64_t kMaxKeyLength = 4106;
inline constexpr std::uint16_t kRecordIdTailSize = 4;
inline constexpr std::size_t kMaxTextWordLength = 61;

// Width of the key form of `field` (the presence byte not counted); 0 for a BLOB
// field, which cannot be part of a key.
std::uint16_t KeyWidthOf(const TFieldDefinition& field);

// The largest key size (before a non-unique index's 4-byte tail) for a page size.
inline std::int64_t MaxKeySizeFor(std::int32_t page_size) { return (static_cast<std::int64_t>(page_size) - 13) / 3; }
// Whether a key size (parts only, without the tail) is allowed for the page size.
inline bool IsValidKeySize(std::int64_t key_size, std::int32_t page_size) {
  return key_size >= 1 && key_size <= kMaxKeyLength && key_size <= MaxKeySizeFor(page_size);
}

// Key forms of single values, written to `out` (key width bytes).
void StoreInt16Key(std::int16_t value, std::uint8_t* out);
void StoreInt32Key(std::int32_t value, std::uint8_t* out);
void StoreInt64Key(std::int64_t value, std::uint8_t* out);
void StoreUInt16Key(std::uint16_t value, std::uint8_t* out);
void StoreDoubleKey(double value, std::uint8_t* out);

struct TKeyPart {
  TFieldDefinition field;     // the table field (RecordID / RecordHash for -1 / -2)
  std::uint16_t offset = 0;   // of the presence byte within the key
  std::uint16_t width = 0;    // of the key form
  bool descending = false;
};

class TKeyLayout {
 public:
  TKeyLayout() = default;

  // The layout of an index over a table's fields. Raises, naming the index and the
  // table: 10023 for a key field that is not a table field (nor -1, -2), 12292 for a
  // BLOB key field, 10026 for a key size outside IsValidKeySize.
  static TKeyLayout Make(const TIndexDescriptor& descriptor, const std::vector<TFieldDefinition>& fields,
                         std::int32_t page_size, TDataEngine& engine, const std::string& table);
  // The same without judging: unknown fields and BLOB fields make the layout
  // invalid (Valid() false) instead of raising, and the key size is not limited.
  static TKeyLayout Describe(const TIndexDescriptor& descriptor, const std::vector<TFieldDefinition>& fields);
  // The layout of the text index (68 bytes, compared as bytes).
  static TKeyLayout TextIndex();

  bool Valid() const { return valid_; }
  std::uint16_t KeyLength() const { return key_length_; }
  // Bytes of the key parts, without the RecordID tail.
  std::int64_t KeySize() const { return key_size_; }
  bool Unique() const { return unique_; }
  bool CaseInsensitive() const { return case_insensitive_; }
  bool IsTextIndex() const { return text_index_; }
  const std::vector<TKeyPart>& Parts() const { return parts_; }

  // The key of a record image (key-length bytes). Throws std::out_of_range when the
  // image is too short for a key field (std::length_error for a described layout
  // whose key would pass 65,535 bytes); a non-unique key takes RecordID from the
  // record header.
  std::vector<std::uint8_t> BuildKey(const TConstRecordView& record) const;
  void BuildKey(const TConstRecordView& record, std::span<std::uint8_t> out) const;
  // Writes part `k`'s presence byte and key form from the record.
  void BuildPart(std::size_t k, const TConstRecordView& record, std::uint8_t* out) const;

  // -1, 0 or 1 over the first n bytes (n is cut to the key length and to the length
  // of the shorter key).
  int Compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t n) const;
  int Compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
    return Compare(a, b, key_length_);
  }

 private:
  struct Segment {
    std::uint16_t begin = 0, end = 0;
    bool descending = false;
  };
  void AddSegment(std::uint16_t begin, std::uint16_t end, bool descending);

  std::vector<TKeyPart> parts_;
  std::vector<Segment> segments_;
  std::uint16_t key_length_ = 0;
  std::int64_t key_size_ = 0;
  bool unique_ = true;
  bool case_insensitive_ = false;
  bool text_index_ = false;
  bool valid_ = false;
};

// Key functions of the B-tree and cursor code.
inline std::vector<std::uint8_t> BuildKey(const TConstRecordView& record, const TKeyLayout& index) {
  return index.BuildKey(record);
}
inline int CompareKeys(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t n,
                       const TKeyLayout& index) {
  return index.Compare(a, b, n);
}

// The text-index key of one word of field `field_number` in record `record_id`; the
// word is cut to 61 characters and upper-cased.
std::vector<std::uint8_t> BuildTextKey(int field_number, std::string_view word, std::int32_t record_id);

}  // namespace kiln
