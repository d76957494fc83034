// TBlobFileHeader and TBlockHeader: the fixed structures of a table's BLOB file,
// decoded.
//
// File header (512 bytes, little-endian): change counter @0 (int32), reserved @4,
// version @8 (6), signature digest @9 (16), first free block @25 (int32, 0 = none),
// next block number @29 (int32: block count + 1), header-changed flag @33 (as it
// stood when written; ignored on reading), reserved zero to 512.
//
// Block header (18 bytes at the start of every block): previous block @0, next block
// @4 (int32; in a free block the next free block), used data bytes @8 (uint16),
// change stamp of the value @10, total length of the value @14 (int32; first block
// only, 0 in the others; the stored, possibly compressed, length).
//
// Thread-safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/table/table_header.h"

namespace kiln {

inline constexpr std::size_t kBlobFileHeaderSize = 512;
inline constexpr std::size_t kBlobBlockHeaderSize = 18;
inline constexpr std::uint8_t kBlobFormatVersion = 6;
inline constexpr std::int32_t kMinBlobBlockSize = 64;
inline constexpr std::int32_t kMaxBlobBlockSize = 65536;

struct TBlobFileHeader {
  std::int32_t change_counter = 0;
  std::uint8_t version = kBlobFormatVersion;
  TSignatureDigest signature{};
  std::int32_t first_free_block = 0;
  std::int32_t next_block_number = 1;
  // Changed in memory and waiting to be written. Written at 33; a decoded header
  // always starts unchanged.
  bool changed = false;

  // A new file's header: version 6, the given signature, next block number 1,
  // marked changed.
  static TBlobFileHeader CreateNew(const TSignatureDigest& signature);

  void Encode(std::span<std::uint8_t, kBlobFileHeaderSize> out) const;
  static TBlobFileHeader Decode(std::span<const std::uint8_t, kBlobFileHeaderSize> image);

  // Number of blocks in the file (next block number - 1, never negative).
  std::uint32_t BlockCount() const { return next_block_number > 1 ? static_cast<std::uint32_t>(next_block_number - 1) : 0u; }
  // The change counter advances with two's-complement wrap.
  void IncrementChangeCounter();

  bool operator==(const TBlobFileHeader&) const = default;
};

struct TBlockHeader {
  std::int32_t previous = 0;
  std::int32_t next = 0;
  std::uint16_t used = 0;
  std::int32_t stamp = 0;
  std::int32_t total_length = 0;

  void Encode(std::span<std::uint8_t, kBlobBlockHeaderSize> out) const;
  static TBlockHeader Decode(std::span<const std::uint8_t, kBlobBlockHeaderSize> image);

  bool operator==(const TBlockHeader&) const = default;
};

// True for a block size a BLOB file accepts (64 ... 65,536 bytes).
constexpr bool ValidBlobBlockSize(std::int64_t size) { return size >= kMinBlobBlockSize && size <= kMaxBlobBlockSize; }

}  // namespace kiln
