/*
 * Converts index descriptors between their in-memory form and fixed-size byte images, and builds
 * the two predefined descriptors. Encode zeroes the whole image before storing each member at its
 * fixed offset, so unused bytes are always zero, and Decode reads the same offsets back. The
 * IsDefaultPrimary and IsEmpty checks compare every member through equality with a freshly built
 * descriptor.
 */
#include "engine/index/index_descriptor.h"

#include <algorithm>
#include <cstring>

#include "engine/base/image_bytes.h"
#include "engine/table/field_definition.h"

namespace kiln {
namespace {

// The byte layout of the stored image. Changing any offset changes the format, so images already
// written would decode differently.
constexpr std::size_t kNameOffset = 0;
constexpr std::size_t kKeyLengthOffset = 61;
constexpr std::size_t kDescendingOptionOffset = 126;
constexpr std::size_t kCaseInsensitiveOffset = 127;
constexpr std::size_t kUniqueOffset = 128;
constexpr std::size_t kCompressionOffset = 129;
constexpr std::size_t kFieldCountOffset = 130;
constexpr std::size_t kFieldFlagsOffset = 131;
constexpr std::size_t kFieldNumbersOffset = 259;
constexpr std::size_t kNoCountsOffset = 515;

}  // namespace

std::vector<int> TIndexDescriptor::FieldList() const {
  std::vector<int> list;
  // The list stops at the first zero field number; any nonzero entries after a zero are not
  // returned.
  for (std::int16_t number : fields) {
    if (number == 0) break;
    list.push_back(number);
  }
  return list;
}

void TIndexDescriptor::SetFields(const std::vector<int>& numbers, const std::vector<bool>& descending_flags) {
  fields.fill(0);
  field_descending.fill(0);
  // Numbers beyond kMaxKeyFields are dropped. A field with no matching flag counts as ascending.
  std::size_t n = std::min<std::size_t>(numbers.size(), kMaxKeyFields);
  // The whole index is descending only when every field is: flags {true, true} give true, {true,
  // false} give false, and an empty list gives false.
  bool all_descending = n > 0;
  for (std::size_t k = 0; k < n; ++k) {
    fields[k] = static_cast<std::int16_t>(numbers[k]);
    bool down = k < descending_flags.size() && descending_flags[k];
    field_descending[k] = down ? 1 : 0;
    all_descending = all_descending && down;
  }
  field_count = static_cast<std::uint8_t>(n);
  descending = all_descending;
}

TIndexDescriptor TIndexDescriptor::DefaultPrimary() {
  TIndexDescriptor d;
  d.key_length = kDefaultPrimaryKeyLength;
  d.unique = true;
  d.SetFields({kRecordIdFieldNumber});
  return d;
}

// Every member is compared, so a primary whose name, case option or compression differs from the
// default one is not the default primary.
bool TIndexDescriptor::IsDefaultPrimary() const { return *this == DefaultPrimary(); }

TIndexDescriptor TIndexDescriptor::EmptyTextIndex() {
  TIndexDescriptor d;
  d.name = kTextIndexName;
  d.key_length = kTextKeyLength;
  d.SetCompression(IndexCompression::icFull);
  d.no_counts = true;
  return d;
}

bool TIndexDescriptor::IsEmpty() const { return *this == TIndexDescriptor{}; }

void TIndexDescriptor::Encode(std::span<std::uint8_t, kIndexDescriptorSize> out) const {
  std::uint8_t* p = out.data();
  std::memset(p, 0, kIndexDescriptorSize);
  image::StoreShortString(p + kNameOffset, name, kMaxIndexNameLength);
  image::Store<std::uint16_t>(p + kKeyLengthOffset, key_length);
  p[kDescendingOptionOffset] = descending ? 1 : 0;
  p[kCaseInsensitiveOffset] = case_insensitive ? 1 : 0;
  p[kUniqueOffset] = unique ? 1 : 0;
  p[kCompressionOffset] = compression;
  p[kFieldCountOffset] = field_count;
  std::memcpy(p + kFieldFlagsOffset, field_descending.data(), kMaxKeyFields);
  for (std::size_t k = 0; k < kMaxKeyFields; ++k)
    image::Store<std::int16_t>(p + kFieldNumbersOffset + 2 * k, fields[k]);
  p[kNoCountsOffset] = no_counts ? 1 : 0;
}

TIndexDescriptor TIndexDescriptor::Decode(std::span<const std::uint8_t, kIndexDescriptorSize> image) {
  const std::uint8_t* p = image.data();
  TIndexDescriptor d;
  d.name = image::LoadShortString(p + kNameOffset);
  d.key_length = image::Load<std::uint16_t>(p + kKeyLengthOffset);
  d.descending = p[kDescendingOptionOffset] != 0;
  d.case_insensitive = p[kCaseInsensitiveOffset] != 0;
  d.unique = p[kUniqueOffset] != 0;
  d.compression = p[kCompressionOffset];
  // field_count is taken as stored and is not recomputed from the field numbers.
  d.field_count = p[kFieldCountOffset];
  std::memcpy(d.field_descending.data(), p + kFieldFlagsOffset, kMaxKeyFields);
  for (std::size_t k = 0; k < kMaxKeyFields; ++k)
    d.fields[k] = image::Load<std::int16_t>(p + kFieldNumbersOffset + 2 * k);
  d.no_counts = p[kNoCountsOffset] != 0;
  return d;
}

}  // namespace kiln
