// TBlock: the cached buffer of one block of a BLOB file.
//
// The 18-byte block header is kept decoded beside the data (block size - 18 bytes).
// The disk image is the header followed by the data; in an encrypted table the
// whole image is enciphered as one buffer with the table's password (its trailing
// block size mod 8 bytes stay plain), so the buffer in memory is always plain.
//
// Callers that change the header or the data mark the buffer modified.
//
// Thread-safety: none; used under the table handle's serialisation.
#pragma once

#include <span>

#include "engine/blob/blob_file_header.h"
#include "engine/file/buffer.h"

namespace kiln {

class TBlobFile;

class TBlock : public TBuffer {
 public:
  explicit TBlock(TBlobFile& file);

  // Copies the block header as well.
  void Assign(const TBuffer& other) override;
  // Zeroes header and data.
  void Clear(std::uint32_t page_kind = 0) override;
  // Deciphers (encrypted tables), then takes the header and the data.
  void LoadFromDisk(const std::uint8_t* source) override;
  // Writes header and data, enciphered in an encrypted table.
  void SaveToDisk(std::uint8_t* target) override;

  TBlockHeader& Header() { return header_; }
  const TBlockHeader& Header() const { return header_; }
  std::span<std::uint8_t> Bytes() { return {Data(), Size()}; }
  std::span<const std::uint8_t> Bytes() const { return {Data(), Size()}; }

 private:
  TBlobFile& BlobFile() const;

  TBlockHeader header_;
};

}  // namespace kiln
