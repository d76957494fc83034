/*
 * Moves a BLOB block between its disk image and the cache. Loading deciphers a copy of the image
 * when the table is encrypted, then decodes the 18-byte header and hands the rest to TBuffer.
 * Saving encodes the header and the data into the target and then enciphers the target in place.
 */
#include "engine/blob/blob_block.h"

#include <algorithm>
#include <vector>

#include "engine/blob/blob_file.h"
#include "engine/core/data_engine.h"

namespace kiln {

TBlock::TBlock(TBlobFile& file) : TBuffer(file) {}

TBlobFile& TBlock::BlobFile() const { return static_cast<TBlobFile&>(File()); }

void TBlock::Assign(const TBuffer& other) {
  TBuffer::Assign(other);
  // The header is copied only when the source is also a TBlock. Otherwise this block keeps its own
  // header.
  if (const auto* block = dynamic_cast<const TBlock*>(&other)) header_ = block->header_;
}

void TBlock::Clear(std::uint32_t page_kind) {
  TBuffer::Clear(page_kind);
  header_ = TBlockHeader{};
}

void TBlock::LoadFromDisk(const std::uint8_t* source) {
  TBlobFile& file = BlobFile();
  const std::uint8_t* image = source;
  std::vector<std::uint8_t> plain;
  if (file.Encrypted()) {
    // Only a copy of DiskBlockSize bytes is deciphered, so the caller's source stays as it was.
    plain.assign(source, source + file.DiskBlockSize());
    file.Engine().DecryptBuffer(file.Password().Context(), plain);
    image = plain.data();
  }
  header_ = TBlockHeader::Decode(std::span<const std::uint8_t, kBlobBlockHeaderSize>(image, kBlobBlockHeaderSize));
  TBuffer::LoadFromDisk(image + kBlobBlockHeaderSize);
}

void TBlock::SaveToDisk(std::uint8_t* target) {
  TBlobFile& file = BlobFile();
  header_.Encode(std::span<std::uint8_t, kBlobBlockHeaderSize>(target, kBlobBlockHeaderSize));
  TBuffer::SaveToDisk(target + kBlobBlockHeaderSize);
  // Encryption runs after both parts are written, over the whole DiskBlockSize image.
  if (file.Encrypted()) file.Engine().EncryptBuffer(file.Password().Context(), {target, file.DiskBlockSize()});
}

}  // namespace kiln
