/*
 * Turns table record images into index keys and compares those keys. Describe and Make lay out one
 * part per key field, a presence byte followed by a fixed-width key form, at running offsets, and
 * they fold the parts into comparison segments. BuildKey fills a zeroed buffer part by part
 * through BuildPart and the Store*Key helpers, then appends the RecordID for non-unique indexes.
 * The key forms make unsigned byte order follow value order, so Compare needs only memcmp per
 * segment, with the sign flipped for descending ones. The text index skips the field layout and
 * uses the fixed form that BuildTextKey builds.
 */
#include "engine/index/key_layout.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "engine/base/image_bytes.h"
#include "engine/core/data_engine.h"
#include "engine/table/record_view.h"
#include "platform/ansi_text.h"
#include "platform/bcd.h"

namespace kiln {
namespace {

// Numbers 1..size pick a table field, the two pseudo-field numbers map to static definitions built
// on the first call, and any other number yields nullptr.
const TFieldDefinition* FindField(int number, const std::vector<TFieldDefinition>& fields) {
  static const TFieldDefinition record_id = RecordIdDefinition();
  static const TFieldDefinition record_hash = RecordHashDefinition();
  if (number == kRecordIdFieldNumber) return &record_id;
  if (number == kRecordHashFieldNumber) return &record_hash;
  if (number < 1 || number > static_cast<int>(fields.size())) return nullptr;
  return &fields[static_cast<std::size_t>(number - 1)];
}

// The stored value bytes of `field` in `record`, checked against the image.
const std::uint8_t* ValueBytes(const TConstRecordView& record, const TFieldDefinition& field, std::size_t width) {
  std::span<const std::uint8_t> bytes = record.Bytes();
  std::size_t at = field.ValueOffset();
  if (at + width > bytes.size()) throw std::out_of_range("record image too short for key field " + field.name);
  return bytes.data() + at;
}

// Pseudo fields always count as present; for any other field the byte at its offset is the null
// flag, and a nonzero value means a value is stored.
bool IsPresent(const TConstRecordView& record, const TFieldDefinition& field) {
  if (field.IsPseudo()) return true;
  std::span<const std::uint8_t> bytes = record.Bytes();
  if (field.offset >= bytes.size()) throw std::out_of_range("record image too short for key field " + field.name);
  return bytes[field.offset] != 0;
}

// Counts UTF-16LE units up to the first zero unit or the physical size, then writes each unit low
// byte first and stops at width bytes, so the last unit can be cut to its low byte. Upper-casing
// goes through the ANSI code page one unit at a time, and a unit that converts to a question mark
// stays unchanged.
void StoreWideStringKey(const std::uint8_t* value, std::size_t physical, std::size_t width, bool upper,
                        std::uint8_t* out) {
  std::size_t units = 0;
  while (2 * units + 1 < physical && (value[2 * units] | value[2 * units + 1]) != 0) ++units;
  std::size_t n = 0;
  for (std::size_t u = 0; u < units && n < width; ++u) {
    char16_t unit = static_cast<char16_t>(value[2 * u] | (value[2 * u + 1] << 8));
    if (upper) {
      std::string ansi = Utf16ToAnsi(std::u16string_view(&unit, 1));
      if (ansi != "?") unit = AnsiToUtf16(AnsiUpperCase(ansi))[0];
    }
    out[n++] = static_cast<std::uint8_t>(unit & 0xFF);
    if (n < width) out[n++] = static_cast<std::uint8_t>(unit >> 8);
  }
}

// Writes only the characters, up to the first zero or the width; the zero padding after them comes
// from BuildPart's memset, so bytes stored after the terminator never reach the key.
void StoreStringKey(const TFieldDefinition& field, const std::uint8_t* value, std::size_t width, bool upper,
                    std::uint8_t* out) {
  if (field.IsGuid()) {
    std::memcpy(out, value, std::min<std::size_t>(width, field.physical_size));
    return;
  }
  if (field.IsWide()) {
    StoreWideStringKey(value, field.physical_size, width, upper, out);
    return;
  }
  std::size_t n = std::min<std::size_t>(width, field.physical_size);
  for (std::size_t i = 0; i < n && value[i] != 0; ++i)
    out[i] = upper ? static_cast<std::uint8_t>(AnsiUpper(static_cast<char>(value[i]))) : value[i];
}

}  // namespace

// String gets size + 1 unless it is a GUID; Bytes, VarBytes and unknown types use the field size.
std::uint16_t KeyWidthOf(const TFieldDefinition& field) {
  switch (field.type) {
    case FieldType::String:
      return field.IsGuid() ? field.size : static_cast<std::uint16_t>(field.size + 1);
    case FieldType::Date:
    case FieldType::Integer:
    case FieldType::Time:
      return 4;
    case FieldType::SmallInt:
    case FieldType::Boolean:
    case FieldType::Word:
      return 2;
    case FieldType::LargeInt:
    case FieldType::Float:
    case FieldType::Timestamp:
    case FieldType::BCD:
      return 8;
    case FieldType::Blob:
      return 0;
    case FieldType::Bytes:
    case FieldType::VarBytes:
    case FieldType::Unknown:
      break;
  }
  return field.size;
}

void StoreInt16Key(std::int16_t value, std::uint8_t* out) {
  // Flipping the sign bit maps -32768..32767 onto 0..65535 in order, so -1 becomes 0x7FFF and 0
  // becomes 0x8000, and the big-endian bytes sort like the signed values.
  StoreUInt16Key(static_cast<std::uint16_t>(static_cast<std::uint16_t>(value) ^ 0x8000u), out);
}

void StoreInt32Key(std::int32_t value, std::uint8_t* out) {
  std::uint32_t v = static_cast<std::uint32_t>(value) ^ 0x80000000u;
  // Fills from the last byte backwards, shifting eight bits each time, so out[0] receives the most
  // significant byte.
  for (int i = 3; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}

void StoreInt64Key(std::int64_t value, std::uint8_t* out) {
  std::uint64_t v = static_cast<std::uint64_t>(value) ^ 0x8000000000000000ull;
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}

void StoreUInt16Key(std::uint16_t value, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}

// Setting the top bit ranks every value >= 0 above all negatives. Inverting a negative value
// reverses its order, because larger magnitudes have larger raw bits. For example, 1.0 (0x3FF0...)
// becomes 0xBFF0..., and -1.0 (0xBFF0...) becomes 0x400F....
void StoreDoubleKey(double value, std::uint8_t* out) {
  std::uint64_t v = std::bit_cast<std::uint64_t>(value);
  if (value < 0)
    v = ~v;
  else
    v |= 0x8000000000000000ull;  // -0.0 lands here too and meets +0.0
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}

// Offsets add width + 1 per part in 64 bits, and each stored offset is clamped to UINT16_MAX. An
// unknown or BLOB field marks the layout invalid and adds no part, so the parts after it move
// down.
TKeyLayout TKeyLayout::Describe(const TIndexDescriptor& descriptor, const std::vector<TFieldDefinition>& fields) {
  TKeyLayout layout;
  layout.unique_ = descriptor.unique;
  layout.case_insensitive_ = descriptor.case_insensitive;
  layout.valid_ = true;
  std::int64_t offset = 0;
  std::vector<int> numbers = descriptor.FieldList();
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    const TFieldDefinition* field = FindField(numbers[k], fields);
    if (field == nullptr || field->IsBlob()) {
      layout.valid_ = false;
      continue;
    }
    TKeyPart part;
    part.field = *field;
    part.width = KeyWidthOf(*field);
    part.offset = static_cast<std::uint16_t>(std::min<std::int64_t>(offset, UINT16_MAX));
    part.descending = descriptor.FieldDescending(static_cast<int>(k));
    offset += part.width + 1;
    layout.parts_.push_back(part);
  }
  layout.key_size_ = offset;
  // Example: an ascending Integer (width 4) and an ascending String of size 10 (width 11) sit at
  // offsets 0 and 5, giving key size 17. Non-unique, the length is 21, and the segments [0,5),
  // [5,17) and the tail [17,21) merge into one run [0,21).
  std::int64_t length = offset + (layout.unique_ ? 0 : kRecordIdTailSize);
  layout.key_length_ = static_cast<std::uint16_t>(std::min<std::int64_t>(length, UINT16_MAX));
  // When the true length exceeds UINT16_MAX, no segments are added and key_length_ stays clamped;
  // BuildKey detects this through the mismatch it checks.
  if (length <= UINT16_MAX) {
    for (const TKeyPart& part : layout.parts_)
      layout.AddSegment(part.offset, static_cast<std::uint16_t>(part.offset + part.width + 1), part.descending);
    if (!layout.unique_) layout.AddSegment(static_cast<std::uint16_t>(offset), layout.key_length_, false);
  }
  return layout;
}

TKeyLayout TKeyLayout::Make(const TIndexDescriptor& descriptor, const std::vector<TFieldDefinition>& fields,
                            std::int32_t page_size, TDataEngine& engine, const std::string& table) {
  // Checks each field before Describe so that the error can name the field at fault; the size
  // check against the page comes after the layout is known.
  for (int number : descriptor.FieldList()) {
    const TFieldDefinition* field = FindField(number, fields);
    if (field == nullptr)
      engine.RaiseError(KILN_INVALIDIDXDESC,
                        {.index = descriptor.name, .field = std::to_string(number), .table = table});
    if (field->IsBlob()) engine.RaiseError(KILN_SEARCHCOLREQD, {.index = descriptor.name, .field = field->name, .table = table});
  }
  TKeyLayout layout = Describe(descriptor, fields);
  if (!IsValidKeySize(layout.key_size_, page_size))
    engine.RaiseError(KILN_INVALIDKEY, {.index = descriptor.name, .table = table});
  return layout;
}

TKeyLayout TKeyLayout::TextIndex() {
  TKeyLayout layout;
  layout.unique_ = false;
  layout.text_index_ = true;
  layout.valid_ = true;
  // key_size_ excludes the RecordID tail, as in other non-unique layouts, but a single ascending
  // segment covers all the bytes.
  layout.key_size_ = kTextKeyLength - kRecordIdTailSize;
  layout.key_length_ = kTextKeyLength;
  layout.AddSegment(0, kTextKeyLength, false);
  return layout;
}

// Adjacent parts in the same direction merge into one run, which lets Compare make fewer memcmp
// calls.
void TKeyLayout::AddSegment(std::uint16_t begin, std::uint16_t end, bool descending) {
  if (!segments_.empty() && segments_.back().end == begin && segments_.back().descending == descending) {
    segments_.back().end = end;  // adjacent parts in the same direction compare as one run
    return;
  }
  segments_.push_back({begin, end, descending});
}

std::vector<std::uint8_t> TKeyLayout::BuildKey(const TConstRecordView& record) const {
  std::vector<std::uint8_t> key(key_length_);
  BuildKey(record, key);
  return key;
}

void TKeyLayout::BuildKey(const TConstRecordView& record, std::span<std::uint8_t> out) const {
  if (out.size() < key_length_) throw std::out_of_range("key buffer shorter than the key length");
  if (key_length_ != key_size_ + (unique_ ? 0 : kRecordIdTailSize))
    throw std::length_error("key fields too wide for a key");  // only a layout Make refused gets here
  // Zeroing first is what gives null parts and string padding their all-zero bytes.
  std::memset(out.data(), 0, key_length_);
  for (std::size_t k = 0; k < parts_.size(); ++k) BuildPart(k, record, out.data() + parts_[k].offset);
  // The RecordID goes right after the parts, at key_size_, in the Integer key form.
  if (!unique_) StoreInt32Key(record.RecordID(), out.data() + key_size_);
}

void TKeyLayout::BuildPart(std::size_t k, const TConstRecordView& record, std::uint8_t* out) const {
  const TKeyPart& part = parts_.at(k);
  const TFieldDefinition& field = part.field;
  std::memset(out, 0, part.width + 1u);
  // A null field keeps presence byte 0 and an all-zero form, so it sorts before every value in
  // ascending order.
  if (!IsPresent(record, field)) return;
  out[0] = 1;
  std::uint8_t* form = out + 1;
  switch (field.type) {
    case FieldType::String:
      StoreStringKey(field, ValueBytes(record, field, field.physical_size), part.width, case_insensitive_, form);
      return;
    case FieldType::Date:
    case FieldType::Integer:
    case FieldType::Time:
      StoreInt32Key(image::Load<std::int32_t>(ValueBytes(record, field, 4)), form);
      return;
    case FieldType::SmallInt:
      StoreInt16Key(image::Load<std::int16_t>(ValueBytes(record, field, 2)), form);
      return;
    case FieldType::Boolean:
    case FieldType::Word:
      StoreUInt16Key(image::Load<std::uint16_t>(ValueBytes(record, field, 2)), form);
      return;
    case FieldType::LargeInt:
      StoreInt64Key(image::Load<std::int64_t>(ValueBytes(record, field, 8)), form);
      return;
    case FieldType::Float:
    case FieldType::Timestamp:
      StoreDoubleKey(image::Load<double>(ValueBytes(record, field, 8)), form);
      return;
    case FieldType::BCD: {
      TBcd value;
      std::memcpy(&value, ValueBytes(record, field, sizeof value), sizeof value);
      // BCD is turned into the currency integer and stored in the LargeInt form.
      StoreInt64Key(BcdToCurrency(value), form);
      return;
    }
    case FieldType::Blob:
      return;  // never a key field (Describe refuses it)
    case FieldType::Bytes:
    case FieldType::VarBytes:
    case FieldType::Unknown:
      break;
  }
  // Bytes, VarBytes and unknown types copy the stored bytes raw, up to the width.
  std::size_t n = std::min<std::size_t>(part.width, field.physical_size);
  std::memcpy(form, ValueBytes(record, field, n), n);
}

// n is cut to the key length and to both spans, and each segment is compared only up to n, so a
// prefix compare can stop inside a segment. With segments [0,5) ascending and [5,21) descending
// and n = 8, bytes 0-4 are compared, then bytes 5-7, and a difference in bytes 5-7 is negated.
int TKeyLayout::Compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t n) const {
  n = std::min({n, static_cast<std::size_t>(key_length_), a.size(), b.size()});
  for (const Segment& segment : segments_) {
    if (segment.begin >= n) break;
    std::size_t length = std::min<std::size_t>(segment.end, n) - segment.begin;
    int r = std::memcmp(a.data() + segment.begin, b.data() + segment.begin, length);
    if (r != 0) return (r < 0) != segment.descending ? -1 : 1;
  }
  return 0;
}

// The word is cut to kMaxTextWordLength before upper-casing, so that it fits in bytes 3-63; the
// field number is stored as a big-endian 16-bit value in bytes 1-2.
std::vector<std::uint8_t> BuildTextKey(int field_number, std::string_view word, std::int32_t record_id) {
  std::vector<std::uint8_t> key(kTextKeyLength, 0);
  key[0] = 1;
  StoreUInt16Key(static_cast<std::uint16_t>(field_number), key.data() + 1);
  std::string upper = AnsiUpperCase(word.substr(0, kMaxTextWordLength));
  std::memcpy(key.data() + 3, upper.data(), upper.size());
  StoreInt32Key(record_id, key.data() + 64);
  return key;
}

}  // namespace kiln
