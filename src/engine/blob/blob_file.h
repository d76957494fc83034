// TBlobFile: the BLOB file of a table: BLOB, memo and graphic values stored as
// chains of fixed-size blocks behind the block cache.
//
// Layout: the 512-byte header (TBlobFileHeader) at 0, then block n (1-based) at
// 512 + (n - 1) x block size. Every block starts with an 18-byte block header
// (TBlockHeader) followed by block size - 18 data bytes. A value of L stored bytes
// occupies ceil(L / (block size - 18)) blocks linked forwards and backwards, every
// one full except the last; its first block carries the stored length, and every
// block the change stamp of the value. An empty value has no block. Freed blocks
// form a list through their next links, headed in the file header; allocation takes
// the head of that list (last freed first), else appends.
//
// The block size is the table's (from the data file header) and must be set before
// the file is created or opened; it lies in 64 ... 65,536 (9498 otherwise). In an
// encrypted table the header and every block are enciphered as units with the
// table's password.
//
// Values are read and written here in their stored form; compression is the
// business of the BLOB buffers above. The cache is used without a cursor: whoever
// reads a value has already checked the table for changes on entering its read
// section.
//
// Errors carry the table name: 8963 for damaged chains (links out of range or in a
// cycle, a block still in use elsewhere, impossible lengths), 10029 for a block that
// claims more data than it holds, 8711 for a value that ends before its length,
// 8961 for a damaged header, 12035 / 12036 for an old version or a foreign file,
// 9479 when the file cannot grow.
//
// Thread-safety: none of its own; used under the table handle's serialisation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/base/data_password.h"
#include "engine/blob/blob_block.h"
#include "engine/blob/blob_file_header.h"
#include "engine/file/buffered_file.h"
#include "engine/table/record_view.h"
#include "engine/table/table_structure.h"

namespace kiln {

class TBlobFile : public TBufferedFile {
 public:
  // `password` is the table handle's password; it enciphers header and blocks when
  // the table is encrypted.
  TBlobFile(TDataEngine& engine, TBufferedTable* table, TDataPassword& password);

  const std::string& TableName() const { return table_name_; }
  void SetTableName(std::string name) { table_name_ = std::move(name); }
  // 9498 outside 64 ... 65,536. Set before CreateNew or Open.
  void SetBlockSize(std::int32_t block_size);
  std::int32_t BlockSize() const { return block_size_; }
  bool Encrypted() const { return encrypted_; }
  void SetEncrypted(bool encrypted) { encrypted_ = encrypted; }
  TDataPassword& Password() const { return password_; }

  // Creates the file with a new header (version 6, the engine's signature digest,
  // next block number 1) marked changed. Nothing is written yet.
  void CreateNew() override;
  // Opens the file and reads and checks its header; on failure the file is closed.
  void Open() override;

  // ---- Geometry and policy of the block cache
  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void BuffersCorrupt() override;
  std::uint32_t DiskBlockSize() const override { return static_cast<std::uint32_t>(block_size_); }
  std::uint32_t BufferDataSize() const override { return static_cast<std::uint32_t>(block_size_) - kBlobBlockHeaderSize; }
  std::uint64_t FirstBlockOffset() const override { return kBlobFileHeaderSize; }
  std::uint32_t BlockCount() const override { return header_.BlockCount(); }
  std::uint32_t MaxBufferCount() const override;
  // Half the buffer limit (at least 1): a value is read ahead as far as the cache
  // can hold it comfortably.
  std::uint32_t ReadAheadWindow() const override;
  // The blocks the value being read still needs, at most the window.
  std::uint32_t ReadAheadCount(TBufferCursor* cursor, int direction) override;
  std::uint32_t RecentScanDepth() const override { return 4; }
  std::uint32_t GrowStep() const override { return 32; }
  // 9479 when the end of the file lies beyond the maximum file size.
  void CheckCanGrow() override;
  // The next block number grows by one; the header is marked changed.
  void BlockAppended() override;

  // ---- Header
  std::uint32_t ChangeCount() const override { return static_cast<std::uint32_t>(header_.change_counter); }
  // Reads (deciphers) and checks the header: a version byte 0..5 raises 12035, any
  // other version but 6 raises 12036, a signature digest that is neither the
  // engine's nor the built-in one raises 12036, a short header 8961.
  void ReadHeader() override;
  // When forced or changed: the change counter advances and the 512 bytes are
  // written (enciphered in an encrypted table).
  void WriteHeader(bool force) override;
  // Marks the header changed and the table written.
  void MarkHeaderChanged() override;
  // Re-reads the header; true when the change counter moved.
  bool HeaderChanged() override;
  // Truncates to the header: version 6, change counter 0, next block number 1, no
  // free block, header changed.
  void Empty() override;
  const TBlobFileHeader& Header() const { return header_; }

  // Raises 8961 unless the free-block pointer is 0 or a block of the file.
  void Verify();
  // Reports every finding through `log` without changing anything (worded as the
  // repair reports it with `as_fixed`); true when sound.
  bool VerifyStructure(const TRepairLog& log, bool as_fixed = false);
  // Fixes what VerifyStructure reports (a partial last block is cut off, the block
  // count and the free-block pointer set right), sets version 6 and writes the
  // header. True when the file was sound before.
  bool Repair(const TRepairLog& log);

  std::int32_t FreeBlockHead() const { return header_.first_free_block; }
  void SetFreeBlockHead(std::int32_t block_number);
  // The block the next allocation takes: the free-list head, else the append position.
  std::int32_t AllocationCandidate() const;

  // ---- Blocks (returned pinned; the caller unpins)
  // Block `block_number` (1..BlockCount, else 8963), reading ahead up to
  // `read_ahead` blocks; a block some other user still holds raises 8963.
  TBlock& FetchBlock(std::int32_t block_number, std::uint32_t read_ahead = 1);
  // A block from the free list or appended, cleared (header zero) and modified.
  TBlock& AllocateBlock();
  // Puts a block at the head of the free list; its other header fields stay.
  void FreeBlock(TBlock& block);

  // ---- Values in their stored form
  enum class TReadResult { Read, Stale };
  // Reads the value `reference` names into `value`. Stale when a block carries
  // another stamp than the reference (the value was rewritten or freed since).
  TReadResult ReadValue(const TBlobReference& reference, std::vector<std::uint8_t>& value);
  // Stores `bytes` with `stamp`, reusing the chain that starts at `first_block` (0:
  // none) block by block, allocating what more is needed and freeing what is left
  // over. An empty value frees the chain. Returns the new first block (0 when empty).
  std::int32_t WriteValue(std::int32_t first_block, std::int32_t stamp, std::span<const std::uint8_t> bytes);
  // Frees every block of the chain that starts at `first_block` (0: nothing).
  void FreeChain(std::int32_t first_block);

 private:
  struct TFindings {
    bool misaligned = false;
    bool wrong_block_count = false;
    bool bad_free_pointer = false;
    std::uint32_t whole_blocks = 0;
  };
  TFindings Inspect();
  void ReportFindings(const TFindings& findings, const TRepairLog& log, bool fixed) const;
  void ReadHeaderImage(TBlobFileHeader& header);
  void CheckBlockNumber(std::int32_t block_number);
  void CutFileAt(std::uint64_t length);
  std::uint32_t BlocksFor(std::uint64_t length) const;

  TDataPassword& password_;
  std::string table_name_;
  std::int32_t block_size_ = 512;
  bool encrypted_ = false;
  TBlobFileHeader header_;
  std::uint32_t read_ahead_wanted_ = 1;
};

}  // namespace kiln
