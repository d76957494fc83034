/*
 * Converts one field definition to and from its fixed 768-byte image, and a list of definitions to
 * and from one contiguous block. The offsets below place the areas back to back. Each text area is
 * a length byte plus its maximum length: the name at 2 takes 61 bytes, so the description starts
 * at 63. Encoding zeroes the image and then writes every member; decoding reads every member back
 * without judging it.
 */
#include "engine/table/field_definition.h"

#include <cstring>

#include "engine/base/image_bytes.h"

namespace kiln {
namespace {

namespace offset {
constexpr std::size_t kNumber = 0;
constexpr std::size_t kName = 2;
constexpr std::size_t kDescription = 63;
constexpr std::size_t kType = 164;
constexpr std::size_t kSubtype = 165;
constexpr std::size_t kSize = 166;
constexpr std::size_t kDecimals = 168;
constexpr std::size_t kPhysicalSize = 169;
constexpr std::size_t kDecimalsCopy = 171;
constexpr std::size_t kOffset = 172;
constexpr std::size_t kRequired = 174;
constexpr std::size_t kCase = 175;
constexpr std::size_t kMinimum = 176;
constexpr std::size_t kMaximum = 277;
constexpr std::size_t kDefault = 378;
constexpr std::size_t kCompression = 479;
}  // namespace offset

}  // namespace

void EncodeFieldDefinition(const TFieldDefinition& d, std::span<std::uint8_t, kFieldDefinitionSize> out) {
  using image::Store;
  using image::StoreShortString;
  std::uint8_t* p = out.data();
  // Zeroing first leaves the reserved bytes 480..767 and the unused tail of each text area at
  // zero, so equal definitions give identical images.
  std::memset(p, 0, kFieldDefinitionSize);
  // A negative number is stored as its 16-bit pattern: the RecordID pseudo-field's -1 becomes
  // 65535, and decoding returns 65535, not -1.
  Store<std::uint16_t>(p + offset::kNumber, static_cast<std::uint16_t>(d.number));
  StoreShortString(p + offset::kName, d.name, kMaxFieldNameLength);
  StoreShortString(p + offset::kDescription, d.description, kMaxFieldTextLength);
  p[offset::kType] = static_cast<std::uint8_t>(d.type);
  p[offset::kSubtype] = d.subtype;
  Store<std::uint16_t>(p + offset::kSize, d.size);
  p[offset::kDecimals] = d.decimals;
  Store<std::uint16_t>(p + offset::kPhysicalSize, d.physical_size);
  // The decimals are written a second time at 171, but decoding reads only the byte at 168.
  p[offset::kDecimalsCopy] = d.decimals;
  Store<std::uint16_t>(p + offset::kOffset, d.offset);
  p[offset::kRequired] = d.required ? 1 : 0;
  p[offset::kCase] = static_cast<std::uint8_t>(d.character_case);
  StoreShortString(p + offset::kMinimum, d.minimum, kMaxFieldTextLength);
  StoreShortString(p + offset::kMaximum, d.maximum, kMaxFieldTextLength);
  StoreShortString(p + offset::kDefault, d.default_value, kMaxFieldTextLength);
  p[offset::kCompression] = d.compression;
}

TFieldDefinition DecodeFieldDefinition(std::span<const std::uint8_t, kFieldDefinitionSize> in) {
  using image::Load;
  using image::LoadShortString;
  const std::uint8_t* p = in.data();
  TFieldDefinition d;
  d.number = Load<std::uint16_t>(p + offset::kNumber);
  d.name = LoadShortString(p + offset::kName);
  d.description = LoadShortString(p + offset::kDescription);
  // Type and character case are cast from the raw byte without a check against the enum's values,
  // so an unassigned code comes back as is.
  d.type = static_cast<FieldType>(p[offset::kType]);
  d.subtype = p[offset::kSubtype];
  d.size = Load<std::uint16_t>(p + offset::kSize);
  d.decimals = p[offset::kDecimals];
  d.physical_size = Load<std::uint16_t>(p + offset::kPhysicalSize);
  d.offset = Load<std::uint16_t>(p + offset::kOffset);
  // Any nonzero byte reads as required, although encoding writes only 0 or 1.
  d.required = p[offset::kRequired] != 0;
  d.character_case = static_cast<CharacterCase>(p[offset::kCase]);
  d.minimum = LoadShortString(p + offset::kMinimum);
  d.maximum = LoadShortString(p + offset::kMaximum);
  d.default_value = LoadShortString(p + offset::kDefault);
  d.compression = p[offset::kCompression];
  return d;
}

std::vector<std::uint8_t> EncodeFieldDefinitions(const std::vector<TFieldDefinition>& definitions) {
  // Definition i goes to byte i × 768 in list order; the stored number member plays no part in
  // where it goes.
  std::vector<std::uint8_t> out(definitions.size() * kFieldDefinitionSize);
  for (std::size_t i = 0; i < definitions.size(); ++i)
    EncodeFieldDefinition(definitions[i],
                          std::span<std::uint8_t, kFieldDefinitionSize>(out.data() + i * kFieldDefinitionSize,
                                                                        kFieldDefinitionSize));
  return out;
}

std::vector<TFieldDefinition> DecodeFieldDefinitions(std::span<const std::uint8_t> image) {
  std::vector<TFieldDefinition> out;
  // Bytes short of a full definition at the end are ignored: 1,600 bytes give 2 definitions and
  // leave 64 bytes unread. An empty image gives an empty list.
  std::size_t count = image.size() / kFieldDefinitionSize;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(DecodeFieldDefinition(
        std::span<const std::uint8_t, kFieldDefinitionSize>(image.data() + i * kFieldDefinitionSize,
                                                            kFieldDefinitionSize)));
  return out;
}

}  // namespace kiln
