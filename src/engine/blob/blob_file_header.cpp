/*
 * Converts the BLOB file header and the 18-byte block header between their decoded structs and
 * their byte images, using one table of offsets for each structure. Encode and Decode use the same
 * offsets, so an encoded header decodes back to equal fields, except the changed flag, which is
 * written but never read back.
 */
#include "engine/blob/blob_file_header.h"

#include <cstring>

#include "engine/base/image_bytes.h"

namespace kiln {

namespace {

namespace offset {
// Offsets into the 512-byte file header image; bytes 4 to 7 stay reserved between the counter and
// the version, and the 16-byte signature fills 9 to 24.
constexpr std::size_t kChangeCounter = 0;
constexpr std::size_t kVersion = 8;
constexpr std::size_t kSignature = 9;
constexpr std::size_t kFirstFree = 25;
constexpr std::size_t kNextBlock = 29;
constexpr std::size_t kChanged = 33;

// Offsets into the 18-byte block header; the last field, an int32 at 14, ends exactly at
// kBlobBlockHeaderSize.
constexpr std::size_t kPrevious = 0;
constexpr std::size_t kNext = 4;
constexpr std::size_t kUsed = 8;
constexpr std::size_t kStamp = 10;
constexpr std::size_t kTotalLength = 14;
}  // namespace offset

}  // namespace

TBlobFileHeader TBlobFileHeader::CreateNew(const TSignatureDigest& signature) {
  TBlobFileHeader header;
  header.signature = signature;
  // A new header must reach disk, so it starts marked changed; every other field keeps its member
  // default: version 6, counter 0, no free block, next block 1.
  header.changed = true;
  return header;
}

void TBlobFileHeader::Encode(std::span<std::uint8_t, kBlobFileHeaderSize> out) const {
  using image::Store;
  std::uint8_t* p = out.data();
  // Clearing first keeps all reserved bytes zero, since only fields up to byte 33 are stored.
  std::memset(p, 0, kBlobFileHeaderSize);
  Store<std::int32_t>(p + offset::kChangeCounter, change_counter);
  p[offset::kVersion] = version;
  std::memcpy(p + offset::kSignature, signature.data(), signature.size());
  Store<std::int32_t>(p + offset::kFirstFree, first_free_block);
  Store<std::int32_t>(p + offset::kNextBlock, next_block_number);
  p[offset::kChanged] = changed ? 1 : 0;
}

TBlobFileHeader TBlobFileHeader::Decode(std::span<const std::uint8_t, kBlobFileHeaderSize> image) {
  using image::Load;
  const std::uint8_t* p = image.data();
  TBlobFileHeader header;
  header.change_counter = Load<std::int32_t>(p + offset::kChangeCounter);
  header.version = p[offset::kVersion];
  std::memcpy(header.signature.data(), p + offset::kSignature, header.signature.size());
  header.first_free_block = Load<std::int32_t>(p + offset::kFirstFree);
  header.next_block_number = Load<std::int32_t>(p + offset::kNextBlock);
  // The flag stored at 33 is ignored because a header just read matches the disk.
  header.changed = false;
  return header;
}

void TBlobFileHeader::IncrementChangeCounter() {
  // Adding in unsigned arithmetic makes the step from 2147483647 to -2147483648 defined instead of
  // signed overflow.
  change_counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(change_counter) + 1u);
}

void TBlockHeader::Encode(std::span<std::uint8_t, kBlobBlockHeaderSize> out) const {
  using image::Store;
  std::uint8_t* p = out.data();
  // Every one of the 18 bytes is stored, so unlike the file header no clearing is needed.
  Store<std::int32_t>(p + offset::kPrevious, previous);
  Store<std::int32_t>(p + offset::kNext, next);
  Store<std::uint16_t>(p + offset::kUsed, used);
  Store<std::int32_t>(p + offset::kStamp, stamp);
  Store<std::int32_t>(p + offset::kTotalLength, total_length);
}

TBlockHeader TBlockHeader::Decode(std::span<const std::uint8_t, kBlobBlockHeaderSize> image) {
  using image::Load;
  const std::uint8_t* p = image.data();
  TBlockHeader header;
  header.previous = Load<std::int32_t>(p + offset::kPrevious);
  header.next = Load<std::int32_t>(p + offset::kNext);
  header.used = Load<std::uint16_t>(p + offset::kUsed);
  header.stamp = Load<std::int32_t>(p + offset::kStamp);
  header.total_length = Load<std::int32_t>(p + offset::kTotalLength);
  return header;
}

}  // namespace kiln
