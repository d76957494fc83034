// TBufferedFile: an engine file seen as numbered fixed-size blocks (records, index
// pages, BLOB blocks) behind a cache, the base of TDataFile, TIndexFile and
// TBlobFile, which supply the block geometry and the header operations.
//
// Block n (1-based) lies at FirstBlockOffset + (n - 1) x DiskBlockSize; the file
// holds BlockCount blocks. GetBuffer(n) returns a pinned buffer for block n: block
// BlockCount + 1 is appended (never read); a cached block is found by a short scan
// from the most recently used end, then in a map by block number; anything else is
// read from disk, with read-ahead of neighbouring blocks in one call when the
// caller allows it. The cache holds at most MaxBufferCount buffers; it reuses the
// least recently used clean, unpinned buffer, writes back when none is free (never
// inside a transaction), and otherwise grows by GrowStep. WriteBack writes dirty,
// unpinned buffers in runs of consecutive blocks, one call per run.
//
// Costs: finding a block, taking a victim and marking a buffer dirty or clean take
// constant time (the cache keeps its clean buffers on a list of their own, in the
// order of use, and its dirty buffers on another); a write-back sorts only the
// dirty buffers.
//
// The owning table handle provides the state the cache consults (TBufferedTable);
// the cursor that asks for a block may be null, or a TBufferCursor that reports
// whether the table changed on disk and how far a data file should read ahead.
//
// Errors raise engine errors: BuffersCorrupt (the file's corrupt code) for block 0,
// a block that does not come back from disk, or a pinned dirty buffer in a full
// write-back; CheckCanGrow's code when an append is past the limits; 9217/9218 for
// failed transfers.
//
// Thread-safety: none of its own; a buffered file is used under its table handle's
// and session's serialisation. Transfers take the base file's file lock.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/file/buffer.h"
#include "engine/file/engine_file.h"

namespace kiln {

class TBufferedFile;

// What a buffered file needs from the table handle it belongs to.
class TBufferedTable {
 public:
  virtual ~TBufferedTable() = default;
  virtual bool InTransaction() const = 0;
  // The table has been written since the handle opened it.
  virtual bool WrittenSinceOpen() const = 0;
  virtual void MarkWritten() = 0;
  virtual bool StrictChangeDetection() const = 0;
  virtual bool ForceBufferFlush() const = 0;
};

// What a buffered file asks of the cursor on whose behalf it reads.
class TBufferCursor {
 public:
  virtual ~TBufferCursor() = default;
  // True when another process changed the table since the cursor last looked; the
  // read is then abandoned so that the caller starts over with fresh buffers.
  virtual bool TableChangedOnDisk() = 0;
  // Records a data file may read ahead in `direction`, at most `window`.
  virtual std::uint32_t ReadAheadCount(int direction, std::uint32_t window) = 0;
};

// Read-ahead directions.
inline constexpr int kReadNone = 0;
inline constexpr int kReadForward = 1;
inline constexpr int kReadBackward = 2;

// Counters since the file was opened (ResetBuffers).
struct TBufferStatistics {
  std::uint64_t cache_accesses = 0;   // blocks served without a read (appends included)
  std::uint64_t block_reads = 0;      // blocks asked of the disk (read-ahead included)
  std::uint64_t physical_reads = 0;   // read calls
  std::uint64_t mapped_reads = 0;     // blocks copied from the mapping, not cached
  std::uint64_t bytes_read = 0;
  std::uint64_t physical_writes = 0;  // write calls
};

// max(1, min(limit / (data_size + allowance), count_limit)); count_limit when
// data_size is 0.
std::uint32_t MaxBufferCountFor(std::uint64_t size_limit, std::uint32_t count_limit, std::uint32_t data_size,
                                std::uint32_t allowance);

class TBufferedFile : public TEngineFile {
 public:
  TBufferedFile(TDataEngine& engine, TBufferedTable* table);
  // Frees every buffer without writing.
  ~TBufferedFile() override;

  // --- geometry and policy, supplied by each kind of table file ---
  virtual std::unique_ptr<TBuffer> NewBuffer() = 0;
  [[noreturn]] virtual void BuffersCorrupt() = 0;
  virtual std::uint32_t DiskBlockSize() const = 0;
  virtual std::uint32_t BufferDataSize() const = 0;
  virtual std::uint64_t FirstBlockOffset() const = 0;
  virtual std::uint32_t BlockCount() const = 0;
  virtual std::uint32_t MaxBufferCount() const = 0;
  virtual std::uint32_t ReadAheadWindow() const = 0;
  virtual std::uint32_t ReadAheadCount(TBufferCursor* cursor, int direction) = 0;
  virtual std::uint32_t RecentScanDepth() const = 0;
  virtual std::uint32_t GrowStep() const = 0;
  // Raises when one more block would pass the file's limits.
  virtual void CheckCanGrow() = 0;
  // Counts the block just appended in the header.
  virtual void BlockAppended() = 0;

  // --- header operations, supplied by each kind of table file ---
  virtual std::uint32_t ChangeCount() const = 0;
  virtual void ReadHeader() = 0;
  // Writes the header when forced or changed, incrementing the change counter first.
  virtual void WriteHeader(bool force) = 0;
  virtual void MarkHeaderChanged() = 0;
  // Re-reads the header; true when the change counter moved.
  virtual bool HeaderChanged() = 0;

  // Pinned buffer of block `block_number` in `buffer`; false (and no buffer) when the
  // cursor reports that the table changed on disk before a read. The caller unpins.
  bool GetBuffer(TBufferCursor* cursor, std::uint32_t page_kind, TBuffer*& buffer, int direction,
                 bool allow_read_ahead, std::uint32_t block_number);
  // A hint that block `block_number` will soon be asked for: its bytes are brought
  // towards the processor where the file is mapped. Blocks outside the file are ignored.
  void PrefetchBlock(std::uint32_t block_number);
  // Block `block_number`'s disk form copied into `target` straight from the file's
  // mapping, leaving the cache as it is: for a block read once (scans). False, with
  // nothing read, when the block is cached (the cache may hold newer bytes) or the
  // file is not mapped.
  bool ReadUncachedBlock(std::uint32_t block_number, std::uint8_t* target);
  // Writes dirty buffers back; `partial` skips pinned ones instead of raising.
  // True when anything was written.
  bool WriteBack(bool partial);
  // Frees buffers down to MaxBufferCount where clean, unpinned ones allow.
  void Trim();
  // Frees every buffer without writing. The buffer limit stays where it is (a
  // Trim brings it back to MaxBufferCount).
  void DiscardAll();
  // True when a cached block differs from the file.
  bool HasModifiedBuffers() const;
  // Zeroes the statistics, sets the buffer limit to MaxBufferCount and the read-ahead
  // window to ReadAheadWindow. Called when the file is opened (once the geometry is
  // known).
  virtual void ResetBuffers();
  // Truncates the file after its header and discards every buffer; derived files then
  // reset their header counters.
  virtual void Empty();
  // FirstBlockOffset + BlockCount x DiskBlockSize.
  std::uint64_t EndOfFile() const;
  // Offset of block n.
  std::uint64_t BlockOffset(std::uint32_t block_number) const;

  // Closing frees every buffer without writing (the table handle writes back first).
  void Close() override;

  TBufferedTable* Table() const { return table_; }
  void SetTable(TBufferedTable* table) { table_ = table; }
  const TBufferStatistics& Statistics() const { return statistics_; }
  std::uint32_t BufferCount() const { return buffer_count_; }
  std::uint32_t BufferLimit() const { return buffer_limit_; }
  std::uint32_t ReadAheadWindowInUse() const { return read_ahead_window_; }
  void SetReadAheadWindow(std::uint32_t window) { read_ahead_window_ = window; }
  // Buffers from the most to the least recently used (for inspection).
  std::vector<const TBuffer*> BuffersByUse() const;
  // The cached buffer of a block, or null; no statistics, no reordering.
  TBuffer* CachedBuffer(std::uint32_t block_number) const;

 private:
  friend class TBuffer;

  TBuffer* ObtainBuffer(std::uint32_t block_number, std::uint32_t page_kind);
  TBuffer* FindVictim();
  void ReadBlocks(std::uint32_t page_kind, std::uint32_t block_number, std::uint32_t count, int direction);
  std::uint32_t ReadCount(TBufferCursor* cursor, std::uint32_t block_number, int direction, bool allow_read_ahead);
  bool AllowShortRead() const;
  bool InsideReadWindow(const TBuffer& buffer) const;
  void WriteRun(const std::vector<TBuffer*>& run);

  // The cache's lists. A listed buffer is in the map by block number and on the
  // recency list; a clean one also on the clean list (or waiting to join it), a
  // dirty one on the dirty list.
  TBuffer* Lookup(std::uint32_t block_number) const;
  // Lists `buffer` (new, or a victim renumbered) as the most recently used.
  void List(TBuffer* buffer);
  void Unlist(TBuffer* buffer);
  void Touch(TBuffer* buffer);
  void FreeBuffer(TBuffer* buffer);
  // Called by a listed buffer whose modified flag changed.
  void ModifiedChanged(TBuffer& buffer);
  void AddToDirty(TBuffer& buffer);
  void RemoveFromDirty(TBuffer& buffer);
  void RemoveFromPending(TBuffer& buffer);
  void LinkClean(TBuffer& buffer, TBuffer* before);
  void UnlinkClean(TBuffer& buffer);
  // Buffers made clean since the last victim search join the clean list at their
  // place in the order of use.
  void MergePendingClean();

  TBufferedTable* table_;
  std::vector<std::uint8_t> read_buffer_;
  std::uint32_t read_length_ = 0;
  std::uint64_t read_position_ = 0;
  std::vector<std::uint8_t> write_buffer_;
  TBuffer* mru_head_ = nullptr;
  TBuffer* lru_tail_ = nullptr;
  TBuffer* clean_head_ = nullptr;
  TBuffer* clean_tail_ = nullptr;
  std::unordered_map<std::uint32_t, TBuffer*> buffers_;
  std::vector<TBuffer*> dirty_;
  std::vector<TBuffer*> pending_clean_;
  std::uint64_t clock_ = 0;
  std::uint32_t buffer_count_ = 0;
  std::uint32_t buffer_limit_ = 0;
  TBufferStatistics statistics_;
  std::uint32_t read_ahead_window_ = 1;
};

}  // namespace kiln
