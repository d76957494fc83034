// TBlobChainReader: reads the block chains of a BLOB file straight from its bytes,
// trusting nothing but the block size, for verification and repair.
//
// The file header is not consulted: the blocks are the whole blocks after the first
// 512 bytes. A value's chain is accepted only when it is exactly as the writer
// leaves it: the first block carries the reference's stamp, no previous link and
// the value's stored length; every block carries the stamp, links back to the
// block before, holds a full data area (the last one the rest of the value) and
// belongs to no other value and to no free list; the last block links nowhere. Each
// block accepted is claimed, so that a block in two chains, a chain in a cycle and
// blocks that belong nowhere show up.
//
// Thread-safety: none; the caller holds the table (exclusively or under its read
// lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/data_password.h"
#include "engine/blob/blob_file_header.h"
#include "engine/file/engine_file.h"
#include "engine/table/record_view.h"

namespace kiln {

class TBlobChainReader {
 public:
  // `file` is open; `password` deciphers the blocks of an encrypted table.
  TBlobChainReader(TEngineFile& file, std::int32_t block_size, bool encrypted, TDataPassword& password);

  // Whole blocks in the file.
  std::int32_t BlockCount() const { return block_count_; }

  // The stored (possibly compressed) bytes of the value `reference` names, its
  // blocks claimed; nullopt with `reason` when the chain is not whole. A reference
  // with first block 0 is the empty value.
  std::optional<std::vector<std::uint8_t>> ReadValue(const TBlobReference& reference, std::string& reason);
  // Walks the free list from `head`, claiming its blocks; false with `reason` at a
  // link outside the file or to a block claimed already (a cycle included).
  bool WalkFreeList(std::int32_t head, std::string& reason);
  // Blocks neither in a value read nor on the free list walked.
  std::vector<std::int32_t> Unclaimed() const;

 private:
  TBlockHeader ReadBlock(std::int32_t number, std::vector<std::uint8_t>& data);
  bool Claimable(std::int32_t number) const;

  TEngineFile& file_;
  std::int32_t block_size_;
  bool encrypted_;
  TDataPassword& password_;
  std::int32_t block_count_ = 0;
  std::vector<std::uint8_t> claimed_;  // by block number - 1
};

}  // namespace kiln
