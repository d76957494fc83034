/*
 * Stores BLOB values in a buffered file of fixed-size blocks that follow a header. The header is
 * kept in memory and holds the next block number, the head of the free list and a change counter.
 * A value is a chain of blocks linked both ways; its first block carries the total length, and
 * every block carries the value's stamp. Freed blocks are pushed onto a singly linked free list
 * through their next links, and allocation takes from that list before appending a block. Inspect
 * and Repair check the file's size against the header, and Repair truncates the file and resets
 * the header fields.
 */
#include "engine/blob/blob_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include "engine/core/data_engine.h"
#include "engine/table/data_file.h"
#include "engine/table/table_error.h"

namespace kiln {

namespace {

constexpr std::uint32_t kBlobBufferAllowance = 56;
// Version bytes of the format's older releases.
constexpr std::uint8_t kLastOldVersion = 5;

// Negative settings count as 0.
std::uint32_t NonNegative(std::int32_t value) { return value < 0 ? 0u : static_cast<std::uint32_t>(value); }

}  // namespace

TBlobFile::TBlobFile(TDataEngine& engine, TBufferedTable* table, TDataPassword& password)
    : TBufferedFile(engine, table), password_(password) {}

void TBlobFile::SetBlockSize(std::int32_t block_size) {
  // An invalid block size raises the BLOB limit error.
  if (!ValidBlobBlockSize(block_size)) RaiseTableError(Engine(), KILN_BLOBLIMIT, table_name_);
  if (block_size == block_size_) return;
  // The block buffers are sized by the block size, so they are discarded before it changes and
  // rebuilt afterwards.
  DiscardAll();
  block_size_ = block_size;
  ResetBuffers();
}

// ---- Opening and creating

void TBlobFile::CreateNew() {
  TBufferedFile::CreateNew();
  header_ = TBlobFileHeader::CreateNew(Engine().SignatureDigest());
  ResetBuffers();
}

void TBlobFile::Open() {
  TBufferedFile::Open();
  try {
    ReadHeader();
    ResetBuffers();
  } catch (...) {
    Close();
    throw;
  }
}

// ---- Geometry and policy

std::unique_ptr<TBuffer> TBlobFile::NewBuffer() { return std::make_unique<TBlock>(*this); }

void TBlobFile::BuffersCorrupt() { RaiseTableError(Engine(), KILN_MEMOCORRUPT, table_name_); }

std::uint32_t TBlobFile::MaxBufferCount() const {
  const TEngineSettings& settings = Engine().Settings();
  return MaxBufferCountFor(NonNegative(settings.max_table_blob_buffer_size),
                           NonNegative(settings.max_table_blob_buffer_count), BufferDataSize(), kBlobBufferAllowance);
}

// Read-ahead may use at most half the buffers, and always at least 1.
std::uint32_t TBlobFile::ReadAheadWindow() const { return std::max<std::uint32_t>(1, MaxBufferCount() / 2); }

std::uint32_t TBlobFile::ReadAheadCount(TBufferCursor*, int) {
  // read_ahead_wanted_ is set by FetchBlock only for the length of one GetBuffer call.
  return std::max<std::uint32_t>(1, std::min(read_ahead_wanted_, ReadAheadWindowInUse()));
}

void TBlobFile::CheckCanGrow() {
  if (EndOfFile() > Engine().Limits().max_file_size) RaiseTableError(Engine(), KILN_TABLEFULL, table_name_);
}

void TBlobFile::BlockAppended() {
  // The next block number must be positive, and INT32_MAX would overflow on the increment.
  if (header_.next_block_number <= 0 || header_.next_block_number == INT32_MAX)
    RaiseTableError(Engine(), KILN_TABLEFULL, table_name_);
  ++header_.next_block_number;
  MarkHeaderChanged();
}

// ---- Header

void TBlobFile::ReadHeaderImage(TBlobFileHeader& header) {
  std::array<std::uint8_t, kBlobFileHeaderSize> image;
  // A header shorter than kBlobFileHeaderSize means the header is corrupt.
  if (ReadAt(0, image.data(), kBlobFileHeaderSize, true) < kBlobFileHeaderSize)
    RaiseTableError(Engine(), KILN_HEADERCORRUPT, table_name_);
  if (encrypted_) Engine().DecryptBuffer(password_.Context(), image);
  header = TBlobFileHeader::Decode(image);
}

void TBlobFile::ReadHeader() {
  TBlobFileHeader header;
  ReadHeaderImage(header);
  if (header.version != kBlobFormatVersion)
    RaiseTableError(Engine(), header.version <= kLastOldVersion ? KILN_OLDVERSION : KILN_BADSIGNATURE, table_name_);
  // Either the engine's signature or the built-in one is accepted.
  if (header.signature != Engine().SignatureDigest() && header.signature != kBuiltInSignatureDigest)
    RaiseTableError(Engine(), KILN_BADSIGNATURE, table_name_);
  header_ = header;
}

void TBlobFile::WriteHeader(bool force) {
  if (!force && !header_.changed) return;
  TBlobFileHeader written = header_;
  // The counter is increased on a copy; header_ takes the copy only after WriteAt returns, so a
  // failed write leaves the in-memory header still marked changed.
  written.IncrementChangeCounter();
  std::array<std::uint8_t, kBlobFileHeaderSize> image;
  written.Encode(image);
  if (encrypted_) Engine().EncryptBuffer(password_.Context(), image);
  WriteAt(0, image.data(), kBlobFileHeaderSize);
  written.changed = false;
  header_ = written;
  if (Table() != nullptr) Table()->MarkWritten();
}

void TBlobFile::MarkHeaderChanged() {
  header_.changed = true;
  if (Table() != nullptr) Table()->MarkWritten();
}

bool TBlobFile::HeaderChanged() {
  TBlobFileHeader on_disk;
  ReadHeaderImage(on_disk);
  // An unchanged counter means no other writer; otherwise the header is read again, with the same
  // checks, into header_.
  if (on_disk.change_counter == header_.change_counter) return false;
  ReadHeader();
  return true;
}

void TBlobFile::Empty() {
  TBufferedFile::Empty();
  header_.version = kBlobFormatVersion;
  header_.change_counter = 0;
  // A next block number of 1 means no blocks, and a free head of 0 means an empty free list.
  header_.next_block_number = 1;
  header_.first_free_block = 0;
  MarkHeaderChanged();
}

// ---- Verify and repair

std::uint32_t TBlobFile::BlocksFor(std::uint64_t length) const {
  std::uint64_t data = BufferDataSize();
  // Rounds up: with 500 data bytes per block, a length of 1201 needs 3 blocks and a length of 0
  // needs 0.
  return static_cast<std::uint32_t>((length + data - 1) / data);
}

TBlobFile::TFindings TBlobFile::Inspect() {
  TFindings findings;
  std::uint64_t length = GetSize();
  std::uint64_t body = length > kBlobFileHeaderSize ? length - kBlobFileHeaderSize : 0;
  // A body that is not a whole number of disk blocks ends in a partial block.
  findings.misaligned = body % DiskBlockSize() != 0;
  std::uint64_t whole = body / DiskBlockSize();
  findings.whole_blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(whole, INT32_MAX - 1));
  // For example, 10 whole blocks call for a next block number of 11.
  findings.wrong_block_count = static_cast<std::int64_t>(header_.next_block_number) != static_cast<std::int64_t>(whole) + 1;
  findings.bad_free_pointer =
      header_.first_free_block < 0 || static_cast<std::uint32_t>(header_.first_free_block) > findings.whole_blocks;
  return findings;
}

void TBlobFile::ReportFindings(const TFindings& findings, const TRepairLog& log, bool fixed) const {
  if (!log) return;
  const std::string suffix = fixed ? ", error fixed" : "";
  if (findings.misaligned) log("BLOB blocks not aligned on even block size boundaries" + suffix);
  if (findings.wrong_block_count) log("Physical BLOB block count not correct" + suffix);
  if (findings.bad_free_pointer) log("Invalid free BLOB block pointer in header" + suffix);
}

void TBlobFile::Verify() {
  // Unlike Inspect, this checks against the buffered block count rather than the file size.
  if (header_.first_free_block < 0 || static_cast<std::uint32_t>(header_.first_free_block) > BlockCount())
    RaiseTableError(Engine(), KILN_HEADERCORRUPT, table_name_);
}

bool TBlobFile::VerifyStructure(const TRepairLog& log, bool as_fixed) {
  TFindings findings = Inspect();
  ReportFindings(findings, log, as_fixed);
  return !findings.misaligned && !findings.wrong_block_count && !findings.bad_free_pointer;
}

void TBlobFile::CutFileAt(std::uint64_t length) {
  EnterFileLock();
  try {
    // Writing nothing at `length` under the file lock ends the file there; the lock is released on
    // both the normal and the throwing path.
    Seek(0, static_cast<std::int64_t>(length));
    Write(nullptr, 0);
  } catch (...) {
    LeaveFileLock();
    throw;
  }
  LeaveFileLock();
}

bool TBlobFile::Repair(const TRepairLog& log) {
  // Cached blocks are written back and dropped first, so Inspect sees the size on disk and no
  // cached block outlives the cut.
  WriteBack(false);
  DiscardAll();
  TFindings findings = Inspect();
  ReportFindings(findings, log, true);
  if (findings.misaligned)
    CutFileAt(kBlobFileHeaderSize + static_cast<std::uint64_t>(findings.whole_blocks) * DiskBlockSize());
  if (findings.wrong_block_count) header_.next_block_number = static_cast<std::int32_t>(findings.whole_blocks) + 1;
  // A bad free list is dropped, not followed, so its blocks become unreachable.
  if (findings.bad_free_pointer) header_.first_free_block = 0;
  header_.version = kBlobFormatVersion;
  ResetBuffers();
  MarkHeaderChanged();
  WriteHeader(true);
  // True only when nothing needed fixing.
  return !findings.misaligned && !findings.wrong_block_count && !findings.bad_free_pointer;
}

// ---- Blocks

void TBlobFile::SetFreeBlockHead(std::int32_t block_number) {
  header_.first_free_block = block_number;
  MarkHeaderChanged();
}

std::int32_t TBlobFile::AllocationCandidate() const {
  // A free block is reused before the file grows.
  return header_.first_free_block != 0 ? header_.first_free_block : header_.next_block_number;
}

void TBlobFile::CheckBlockNumber(std::int32_t block_number) {
  if (block_number < 1 || static_cast<std::uint32_t>(block_number) > BlockCount()) BuffersCorrupt();
}

TBlock& TBlobFile::FetchBlock(std::int32_t block_number, std::uint32_t read_ahead) {
  CheckBlockNumber(block_number);
  // Reset to 1 after the call, so a later fetch does not inherit this read-ahead.
  read_ahead_wanted_ = std::max<std::uint32_t>(1, read_ahead);
  TBuffer* buffer = nullptr;
  bool ahead = read_ahead_wanted_ > 1;
  GetBuffer(nullptr, 0, buffer, ahead ? kReadForward : kReadNone, ahead, static_cast<std::uint32_t>(block_number));
  read_ahead_wanted_ = 1;
  if (buffer == nullptr) BuffersCorrupt();
  // A block already held by another pin, such as one reached twice while a chain is worked on, is
  // treated as corruption after this pin is released.
  if (buffer->UseCount() > 1) {
    buffer->Unpin();
    BuffersCorrupt();
  }
  return static_cast<TBlock&>(*buffer);
}

TBlock& TBlobFile::AllocateBlock() {
  TBlock* block = nullptr;
  if (header_.first_free_block != 0) {
    block = &FetchBlock(header_.first_free_block);
    std::int32_t next_free = block->Header().next;
    // The next free link must be 0 or a block in the file, and must not point back to the block
    // itself.
    if (next_free < 0 || static_cast<std::uint32_t>(next_free) > BlockCount() ||
        next_free == static_cast<std::int32_t>(block->BlockNumber())) {
      block->Unpin();
      BuffersCorrupt();
    }
    SetFreeBlockHead(next_free);
    // The free head has already advanced past this block, so clearing its header cannot lose the
    // free list.
    block->Clear();
  } else {
    TBuffer* buffer = nullptr;
    GetBuffer(nullptr, 0, buffer, kReadNone, false, BlockCount() + 1);
    if (buffer == nullptr) BuffersCorrupt();
    block = static_cast<TBlock*>(buffer);
  }
  // Both paths return a pinned, modified block; the caller must unpin it.
  block->MarkModified();
  return *block;
}

void TBlobFile::FreeBlock(TBlock& block) {
  // Only the next link changes: the stamp, length and data stay, so a stale reference can still
  // match this block's stamp.
  block.Header().next = header_.first_free_block;
  block.MarkModified();
  SetFreeBlockHead(static_cast<std::int32_t>(block.BlockNumber()));
}

// ---- Values

TBlobFile::TReadResult TBlobFile::ReadValue(const TBlobReference& reference, std::vector<std::uint8_t>& value) {
  value.clear();
  if (reference.first_block == 0) return TReadResult::Read;
  const std::uint32_t capacity = BufferDataSize();
  std::int32_t number = reference.first_block;
  std::uint32_t read_ahead = 1;
  std::uint32_t visited = 1;
  std::size_t done = 0;
  for (bool first = true;; first = false) {
    TBlock& block = FetchBlock(number, read_ahead);
    // The pin is released at the end of each pass through the loop.
    TBufferPin pin(block);
    const TBlockHeader& header = block.Header();
    // A wrong stamp on any block means another value now uses the chain: the result is Stale, not
    // an error.
    if (header.stamp != reference.stamp) {
      value.clear();
      return TReadResult::Stale;
    }
    if (first) {
      // A value cannot be longer than the file's blocks could hold.
      if (header.total_length < 0 || BlocksFor(static_cast<std::uint64_t>(header.total_length)) > BlockCount())
        BuffersCorrupt();
      value.resize(static_cast<std::size_t>(header.total_length));
    }
    if (header.used > capacity) RaiseTableError(Engine(), KILN_INVALIDBLOBLEN, table_name_);
    // For example, with capacity 500, 201 bytes left and 201 used, 201 bytes are taken.
    std::size_t take = std::min<std::size_t>({capacity, value.size() - done, header.used});
    if (take > 0) std::memcpy(value.data() + done, block.Data(), take);
    done += take;
    // The loop stops at the full length or at the chain's end; a short chain raises the
    // end-of-value error below, which LoadOrStale turns into Stale.
    if (done >= value.size() || header.next == 0) break;
    // A chain longer than the file has blocks runs in a cycle.
    if (header.next < 0 || static_cast<std::uint32_t>(header.next) > BlockCount() || ++visited > BlockCount())
      BuffersCorrupt();
    number = header.next;
    // The next fetch reads ahead the blocks still needed: 700 bytes left at 500 per block gives 2.
    read_ahead = BlocksFor(value.size() - done);
  }
  if (done < value.size()) RaiseTableError(Engine(), KILN_ENDOFBLOB, table_name_);
  return TReadResult::Read;
}

std::int32_t TBlobFile::WriteValue(std::int32_t first_block, std::int32_t stamp, std::span<const std::uint8_t> bytes) {
  // An empty value frees its chain and is referred to by first block 0.
  if (bytes.empty()) {
    FreeChain(first_block);
    return 0;
  }
  const std::uint32_t capacity = BufferDataSize();
  std::unordered_set<std::int32_t> chain;
  TBlock* block = nullptr;
  std::uint32_t old_blocks = 0;
  if (first_block != 0) {
    block = &FetchBlock(first_block, 1);
    std::int32_t old_total = block->Header().total_length;
    // The old chain's block count sets the read-ahead when its blocks are reused; a length of 0 or
    // less counts as one block.
    old_blocks = old_total > 0 ? BlocksFor(static_cast<std::uint64_t>(old_total)) : 1;
  } else {
    block = &AllocateBlock();
  }
  const std::int32_t new_first = static_cast<std::int32_t>(block->BlockNumber());
  // The old chain is rewritten in place from its first block, so the first block keeps its number.
  block->Header().previous = 0;
  block->Header().stamp = stamp;
  block->Header().total_length = static_cast<std::int32_t>(bytes.size());
  chain.insert(new_first);

  std::size_t done = 0;
  std::uint32_t filled = 0;
  try {
    for (;;) {
      std::size_t take = std::min<std::size_t>(capacity, bytes.size() - done);
      if (take > 0) std::memcpy(block->Data(), bytes.data() + done, take);
      // The unused tail of the block is zeroed.
      std::memset(block->Data() + take, 0, capacity - take);
      block->Header().used = static_cast<std::uint16_t>(take);
      block->MarkModified();
      done += take;
      ++filled;
      if (done >= bytes.size()) break;

      std::int32_t next = block->Header().next;
      TBlock* successor = nullptr;
      if (next != 0) {
        // The set of blocks already in this chain catches an old chain that loops back on itself.
        if (chain.count(next) != 0) BuffersCorrupt();
        // Reads ahead the old blocks not yet rewritten.
        successor = &FetchBlock(next, old_blocks > filled ? old_blocks - filled : 1);
      } else {
        successor = &AllocateBlock();
        if (chain.count(static_cast<std::int32_t>(successor->BlockNumber())) != 0) {
          successor->Unpin();
          BuffersCorrupt();
        }
      }
      successor->Header().previous = static_cast<std::int32_t>(block->BlockNumber());
      successor->Header().stamp = stamp;
      // Only the first block carries the total length.
      successor->Header().total_length = 0;
      successor->MarkModified();
      block->Header().next = static_cast<std::int32_t>(successor->BlockNumber());
      chain.insert(static_cast<std::int32_t>(successor->BlockNumber()));
      // The block before is unpinned once it links to its successor; only the current block stays
      // pinned.
      block->Unpin();
      block = successor;
    }
  } catch (...) {
    // Only the current block is still pinned here; the earlier ones were unpinned as the loop
    // moved on.
    block->Unpin();
    throw;
  }
  // An old chain longer than the new value leaves a tail, which is cut off here and freed after
  // the unpin.
  std::int32_t left_over = block->Header().next;
  if (left_over != 0) {
    block->Header().next = 0;
    block->MarkModified();
  }
  block->Unpin();
  if (left_over != 0) {
    // A tail that points back into the new chain would free blocks still in use.
    if (chain.count(left_over) != 0) BuffersCorrupt();
    FreeChain(left_over);
  }
  if (done < bytes.size()) RaiseTableError(Engine(), KILN_ENDOFBLOB, table_name_);
  return new_first;
}

void TBlobFile::FreeChain(std::int32_t first_block) {
  std::unordered_set<std::int32_t> freed;
  for (std::int32_t number = first_block; number != 0;) {
    // The set of freed blocks catches a cycle in the chain.
    if (freed.count(number) != 0) BuffersCorrupt();
    TBlock& block = FetchBlock(number, 1);
    TBufferPin pin(block);
    std::int32_t next = block.Header().next;
    // `next` is read and checked before FreeBlock overwrites it with the old free head.
    if (next < 0 || static_cast<std::uint32_t>(next) > BlockCount()) BuffersCorrupt();
    FreeBlock(block);
    freed.insert(number);
    number = next;
  }
}

}  // namespace kiln
