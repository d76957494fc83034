/*
 * Block cache over a file of fixed-size blocks numbered from 1. Every cached TBuffer is in a map
 * by block number, in a doubly linked recency list, and in exactly one state list. A clean buffer
 * is in a linked list in recency order or, until the next merge, in a pending vector; a dirty
 * buffer is in a vector indexed by its slot. GetBuffer finds a block or reads it with read-ahead
 * and pins it. ObtainBuffer reuses the least recently used unpinned clean buffer, writing back
 * first when none is free. WriteBack writes runs of consecutive dirty blocks.
 */
#include "engine/file/buffered_file.h"

#include <algorithm>

#include "engine/core/data_engine.h"

namespace kiln {

namespace {

// The most one read or write call transfers: longer read-ahead windows are shortened
// and longer runs of dirty blocks are written in several calls.
constexpr std::uint64_t kMaxTransferBytes = 64ULL << 20;
// A read or write buffer larger than this is released after its transfer.
constexpr std::size_t kKeptWriteBufferBytes = 1U << 20;

// For example, 4,096-byte blocks give 16,384 blocks per call; a block size of 0 gives 1.
std::uint64_t BlocksPerTransfer(std::uint32_t block_size) {
  return block_size == 0 ? 1 : std::max<std::uint64_t>(1, kMaxTransferBytes / block_size);
}

}  // namespace

// Each buffer is charged its data size plus the allowance. For example, an 8 MiB limit with 4,096
// data bytes and an allowance of 128 gives 8,388,608 / 4,224 = 1,985 buffers, then capped at
// count_limit. The result is never below 1.
std::uint32_t MaxBufferCountFor(std::uint64_t size_limit, std::uint32_t count_limit, std::uint32_t data_size,
                                std::uint32_t allowance) {
  if (data_size == 0) return std::max<std::uint32_t>(1, count_limit);
  std::uint64_t by_size = size_limit / (std::uint64_t{data_size} + allowance);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(by_size, count_limit)));
}

TBufferedFile::TBufferedFile(TDataEngine& engine, TBufferedTable* table) : TEngineFile(engine), table_(table) {}

// DiscardAll frees every buffer without writing it back; only WriteBack puts dirty data on disk.
TBufferedFile::~TBufferedFile() { DiscardAll(); }

void TBufferedFile::Close() {
  DiscardAll();
  TEngineFile::Close();
}

std::uint64_t TBufferedFile::BlockOffset(std::uint32_t block_number) const {
  // Block 1 starts at FirstBlockOffset: with a first offset of 2,048 and 4,096-byte blocks, block
  // 3 starts at 2,048 + 2 × 4,096 = 10,240.
  return FirstBlockOffset() + (std::uint64_t{block_number} - 1) * DiskBlockSize();
}

std::uint64_t TBufferedFile::EndOfFile() const {
  return FirstBlockOffset() + std::uint64_t{BlockCount()} * DiskBlockSize();
}

// --- getting a block ---

bool TBufferedFile::GetBuffer(TBufferCursor* cursor, std::uint32_t page_kind, TBuffer*& buffer, int direction,
                              bool allow_read_ahead, std::uint32_t block_number) {
  // Cleared first so that a false return leaves buffer null.
  buffer = nullptr;
  if (block_number == 0) BuffersCorrupt();
  std::uint64_t block_count = BlockCount();
  // The block one past the last is an append: it gets a zeroed buffer and is not read from disk.
  if (block_number == block_count + 1) {
    CheckCanGrow();
    TBuffer* appended = Lookup(block_number);
    if (appended != nullptr) {
      // Left over from before the file shrank: reuse it as the new block.
      appended->Clear(page_kind);
      Touch(appended);
    } else {
      appended = ObtainBuffer(block_number, page_kind);
    }
    BlockAppended();
    appended->Pin();
    ++statistics_.cache_accesses;
    buffer = appended;
    return true;
  }

  TBuffer* found = mru_head_;
  // Scans at most RecentScanDepth buffers from the most recently used end before falling back to
  // the map.
  for (std::uint32_t depth = RecentScanDepth(); found != nullptr && depth > 0; --depth, found = found->next_) {
    if (found->block_number_ == block_number) break;
  }
  // When the scan ran out of depth, found points at some other block or is null, so the map
  // decides.
  if (found == nullptr || found->block_number_ != block_number) found = Lookup(block_number);

  if (found != nullptr) {
    Touch(found);
    ++statistics_.cache_accesses;
  } else {
    bool strict = table_ != nullptr && table_->StrictChangeDetection();
    // The read is refused on a detected on-disk change, unless the table uses strict change
    // detection; the caller then gets false with no buffer.
    if (cursor != nullptr && !strict && cursor->TableChangedOnDisk()) return false;
    std::uint32_t count = ReadCount(cursor, block_number, direction, allow_read_ahead);
    ReadBlocks(page_kind, block_number, count, direction);
    found = Lookup(block_number);
  }
  // Also catches a short read that left the requested block unloaded.
  if (found == nullptr || found->block_number_ != block_number) BuffersCorrupt();
  found->Pin();
  buffer = found;
  return true;
}

void TBufferedFile::PrefetchBlock(std::uint32_t block_number) {
  if (block_number >= 1 && block_number <= BlockCount()) PrefetchThroughMapping(BlockOffset(block_number), DiskBlockSize());
}

bool TBufferedFile::ReadUncachedBlock(std::uint32_t block_number, std::uint8_t* target) {
  if (Lookup(block_number) != nullptr) return false;
  std::uint32_t block_size = DiskBlockSize();
  if (!ReadFromMapping(BlockOffset(block_number), target, block_size)) return false;
  ++statistics_.mapped_reads;
  statistics_.bytes_read += block_size;
  return true;
}

std::uint32_t TBufferedFile::ReadCount(TBufferCursor* cursor, std::uint32_t block_number, int direction,
                                       bool allow_read_ahead) {
  // Read-ahead applies only to forward or backward reads; any other direction reads one block.
  if (!allow_read_ahead || (direction != kReadForward && direction != kReadBackward)) return 1;
  std::uint64_t wanted = ReadAheadCount(cursor, direction);
  std::uint64_t block_count = BlockCount();
  // Forward reads stop at the last block, backward reads at the first.
  std::uint64_t available = direction == kReadForward
                                ? (block_number <= block_count ? block_count - block_number + 1 : 1)
                                : block_number;
  available = std::min(available, BlocksPerTransfer(DiskBlockSize()));
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(wanted, 1, available));
}

bool TBufferedFile::AllowShortRead() const {
  return table_ != nullptr && (Exclusive() || table_->InTransaction()) && table_->WrittenSinceOpen();
}

void TBufferedFile::ReadBlocks(std::uint32_t page_kind, std::uint32_t block_number, std::uint32_t count,
                               int direction) {
  // The requested block is the last one of a backward window: block 10 with a count of 4 reads
  // blocks 7 to 10.
  std::uint32_t first = direction == kReadBackward ? block_number - count + 1 : block_number;
  std::uint32_t block_size = DiskBlockSize();
  std::uint64_t window_bytes = std::uint64_t{count} * block_size;
  // The window stays set while the blocks are distributed, so that a write-back
  // forced by a buffer shortage leaves dirty blocks of the window alone.
  struct WindowReset {
    TBufferedFile& file;
    ~WindowReset() {
      file.read_length_ = 0;
      file.read_position_ = 0;
      if (file.read_buffer_.capacity() > kKeptWriteBufferBytes) std::vector<std::uint8_t>().swap(file.read_buffer_);
    }
  } reset{*this};
  read_buffer_.resize(window_bytes);
  read_position_ = BlockOffset(first);
  read_length_ = static_cast<std::uint32_t>(window_bytes);
  std::uint32_t got = ReadThroughMapping(read_position_, read_buffer_.data(), read_length_, AllowShortRead());
  ++statistics_.physical_reads;
  statistics_.block_reads += count;
  statistics_.bytes_read += got;

  // Only whole blocks are used; a partial tail of a short read is dropped.
  std::uint32_t whole_blocks = block_size == 0 ? 0 : got / block_size;
  // From the far end of the window towards the block asked for, which comes last and
  // so ends up most recently used.
  for (std::uint32_t i = 0; i < whole_blocks; ++i) {
    std::uint32_t index = direction == kReadBackward ? i : whole_blocks - 1 - i;
    std::uint32_t number = first + index;
    const std::uint8_t* image = read_buffer_.data() + std::uint64_t{index} * block_size;
    TBuffer* cached = Lookup(number);
    if (cached != nullptr) {
      // A cached copy is refreshed only when it is clean and unpinned, so dirty or pinned content
      // is never overwritten.
      if (!cached->modified_ && cached->use_count_ == 0) cached->LoadFromDisk(image);
      continue;
    }
    ObtainBuffer(number, page_kind)->LoadFromDisk(image);
  }
}

// --- buffers: allocation and victims ---

TBuffer* TBufferedFile::ObtainBuffer(std::uint32_t block_number, std::uint32_t page_kind) {
  TBuffer* buffer = nullptr;
  // At the limit, an unpinned clean buffer is reused. Failing that, a partial write-back is tried
  // outside a transaction. If there is still no victim, the limit grows by GrowStep (at least 1)
  // and a new buffer is made. Trim brings the limit back down.
  if (buffer_count_ >= buffer_limit_) {
    buffer = FindVictim();
    if (buffer == nullptr && !(table_ != nullptr && table_->InTransaction())) {
      WriteBack(true);
      buffer = FindVictim();
    }
    if (buffer == nullptr) buffer_limit_ += std::max<std::uint32_t>(GrowStep(), 1);
  }
  if (buffer != nullptr) {
    Unlist(buffer);
  } else {
    buffer = NewBuffer().release();
  }
  // Unlist has made the buffer Unlisted, so clearing its flag here notifies no list; List then
  // files it as clean.
  buffer->Clear(page_kind);
  buffer->block_number_ = block_number;
  List(buffer);
  return buffer;
}

TBuffer* TBufferedFile::FindVictim() {
  // Buffers that became clean recently must be merged first, or they could never be chosen.
  MergePendingClean();
  // Walks from the least recently used end; dirty buffers are never in this list, so they are
  // never victims.
  for (TBuffer* buffer = clean_tail_; buffer != nullptr; buffer = buffer->clean_previous_) {
    if (buffer->use_count_ == 0) return buffer;
  }
  return nullptr;
}

// --- writing back ---

bool TBufferedFile::InsideReadWindow(const TBuffer& buffer) const {
  if (read_length_ == 0) return false;
  std::uint64_t start = BlockOffset(buffer.block_number_);
  // Half-open overlap test between the block's bytes and the window [read_position_,
  // read_position_ + read_length_).
  return start < read_position_ + read_length_ && start + DiskBlockSize() > read_position_;
}

bool TBufferedFile::WriteBack(bool partial) {
  std::vector<TBuffer*> pending;
  pending.reserve(dirty_.size());
  // Collected into a separate vector because SaveToDisk, called by WriteRun, clears flags and so
  // removes buffers from dirty_ during the writes.
  for (TBuffer* buffer : dirty_) {
    if (buffer->use_count_ > 0) {
      // A full write-back treats a pinned dirty buffer as corruption; a partial one skips it.
      if (!partial) BuffersCorrupt();
      continue;
    }
    if (InsideReadWindow(*buffer)) continue;
    pending.push_back(buffer);
  }
  std::sort(pending.begin(), pending.end(),
            [](const TBuffer* a, const TBuffer* b) { return a->block_number_ < b->block_number_; });
  bool wrote = false;
  std::size_t run_start = 0;
  std::uint64_t longest_run = BlocksPerTransfer(DiskBlockSize());
  std::vector<TBuffer*> run;
  for (std::size_t i = 1; i <= pending.size(); ++i) {
    // Example: dirty blocks 4, 5, 6 and 9 give runs [4,5,6] and [9]. A run also ends when it
    // reaches BlocksPerTransfer blocks.
    bool run_ends = i == pending.size() || pending[i]->block_number_ != pending[i - 1]->block_number_ + 1 ||
                    i - run_start >= longest_run;
    if (!run_ends) continue;
    run.assign(pending.begin() + static_cast<std::ptrdiff_t>(run_start),
               pending.begin() + static_cast<std::ptrdiff_t>(i));
    WriteRun(run);
    wrote = true;
    run_start = i;
  }
  if (write_buffer_.capacity() > kKeptWriteBufferBytes) std::vector<std::uint8_t>().swap(write_buffer_);
  return wrote;
}

void TBufferedFile::WriteRun(const std::vector<TBuffer*>& run) {
  std::uint32_t block_size = DiskBlockSize();
  std::uint64_t bytes = std::uint64_t{block_size} * run.size();
  write_buffer_.assign(bytes, 0);
  try {
    for (std::size_t i = 0; i < run.size(); ++i) run[i]->SaveToDisk(write_buffer_.data() + i * block_size);
    WriteAt(BlockOffset(run.front()->block_number_), write_buffer_.data(), static_cast<std::uint32_t>(bytes));
  } catch (...) {
    // Nothing of the run is known to be on disk: keep every buffer dirty.
    for (TBuffer* buffer : run) buffer->SetModifiedFlag(true);
    throw;
  }
  // Reached only after the write succeeded.
  if (table_ != nullptr) table_->MarkWritten();
  ++statistics_.physical_writes;
}

// --- trimming, discarding, resetting, emptying ---

void TBufferedFile::Trim() {
  bool wrote_back = false;
  std::uint32_t limit = MaxBufferCount();
  // Frees unpinned clean buffers, least recently used first, with at most one write-back, and none
  // inside a transaction. It stops early when nothing more can be freed.
  while (buffer_count_ > limit) {
    TBuffer* victim = FindVictim();
    if (victim == nullptr && !wrote_back && !(table_ != nullptr && table_->InTransaction())) {
      wrote_back = true;
      WriteBack(true);
      victim = FindVictim();
    }
    if (victim == nullptr) break;
    FreeBuffer(victim);
  }
  // The limit never drops below the buffers still held.
  buffer_limit_ = std::max(buffer_count_, limit);
}

void TBufferedFile::DiscardAll() {
  while (mru_head_ != nullptr) FreeBuffer(mru_head_);
}

bool TBufferedFile::HasModifiedBuffers() const { return !dirty_.empty(); }

void TBufferedFile::ResetBuffers() {
  statistics_ = TBufferStatistics{};
  buffer_limit_ = MaxBufferCount();
  read_ahead_window_ = ReadAheadWindow();
}

void TBufferedFile::Empty() {
  RequireOpen();
  DiscardAll();
  // Dropping every buffer first means no cached block remains to be written back after this
  // zero-length write at FirstBlockOffset.
  WriteAt(FirstBlockOffset(), nullptr, 0);
  if (table_ != nullptr && table_->ForceBufferFlush()) FlushToDisk();
  if (table_ != nullptr) table_->MarkWritten();
}

// --- lists ---

std::vector<const TBuffer*> TBufferedFile::BuffersByUse() const {
  std::vector<const TBuffer*> order;
  for (const TBuffer* buffer = mru_head_; buffer != nullptr; buffer = buffer->next_) order.push_back(buffer);
  return order;
}

TBuffer* TBufferedFile::CachedBuffer(std::uint32_t block_number) const { return Lookup(block_number); }

TBuffer* TBufferedFile::Lookup(std::uint32_t block_number) const {
  auto at = buffers_.find(block_number);
  return at != buffers_.end() ? at->second : nullptr;
}

void TBufferedFile::List(TBuffer* buffer) {
  // Each listed buffer enters the map, the head of the recency list and the dirty vector or the
  // clean list head, according to its flag.
  buffers_[buffer->block_number_] = buffer;
  buffer->previous_ = nullptr;
  buffer->next_ = mru_head_;
  if (mru_head_ != nullptr) mru_head_->previous_ = buffer;
  mru_head_ = buffer;
  if (lru_tail_ == nullptr) lru_tail_ = buffer;
  ++buffer_count_;
  buffer->last_use_ = ++clock_;
  if (buffer->modified_) {
    AddToDirty(*buffer);
  } else {
    LinkClean(*buffer, clean_head_);
  }
}

void TBufferedFile::Unlist(TBuffer* buffer) {
  auto at = buffers_.find(buffer->block_number_);
  // The map entry is removed only if it still points to this buffer.
  if (at != buffers_.end() && at->second == buffer) buffers_.erase(at);
  if (buffer->previous_ != nullptr) buffer->previous_->next_ = buffer->next_;
  else mru_head_ = buffer->next_;
  if (buffer->next_ != nullptr) buffer->next_->previous_ = buffer->previous_;
  else lru_tail_ = buffer->previous_;
  buffer->next_ = buffer->previous_ = nullptr;
  --buffer_count_;
  switch (buffer->state_) {
    case TBuffer::TCacheState::Clean: UnlinkClean(*buffer); break;
    case TBuffer::TCacheState::CleanPending: RemoveFromPending(*buffer); break;
    case TBuffer::TCacheState::Dirty: RemoveFromDirty(*buffer); break;
    case TBuffer::TCacheState::Unlisted: break;
  }
  buffer->state_ = TBuffer::TCacheState::Unlisted;
}

void TBufferedFile::Touch(TBuffer* buffer) {
  // Requires a listed buffer: when it is not the head, previous_ is non-null. A pending or dirty
  // buffer only gets a new last_use_, which decides its place when it is merged.
  buffer->last_use_ = ++clock_;
  if (buffer != mru_head_) {
    buffer->previous_->next_ = buffer->next_;
    if (buffer->next_ != nullptr) buffer->next_->previous_ = buffer->previous_;
    else lru_tail_ = buffer->previous_;
    buffer->previous_ = nullptr;
    buffer->next_ = mru_head_;
    mru_head_->previous_ = buffer;
    mru_head_ = buffer;
  }
  if (buffer->state_ == TBuffer::TCacheState::Clean && buffer != clean_head_) {
    UnlinkClean(*buffer);
    LinkClean(*buffer, clean_head_);
  }
}

void TBufferedFile::FreeBuffer(TBuffer* buffer) {
  Unlist(buffer);
  delete buffer;
}

void TBufferedFile::ModifiedChanged(TBuffer& buffer) {
  // Becoming dirty leaves whichever clean-side list holds the buffer. Becoming clean only appends
  // to the pending vector in constant time, and FindVictim orders it later.
  if (buffer.modified_) {
    if (buffer.state_ == TBuffer::TCacheState::Clean) UnlinkClean(buffer);
    if (buffer.state_ == TBuffer::TCacheState::CleanPending) RemoveFromPending(buffer);
    AddToDirty(buffer);
    return;
  }
  if (buffer.state_ == TBuffer::TCacheState::Dirty) RemoveFromDirty(buffer);
  buffer.state_ = TBuffer::TCacheState::CleanPending;
  buffer.slot_ = pending_clean_.size();
  pending_clean_.push_back(&buffer);
}

void TBufferedFile::AddToDirty(TBuffer& buffer) {
  buffer.state_ = TBuffer::TCacheState::Dirty;
  buffer.slot_ = dirty_.size();
  dirty_.push_back(&buffer);
}

void TBufferedFile::RemoveFromDirty(TBuffer& buffer) {
  // Swap-remove by slot, in constant time, without keeping order: removing A from [A,B,C] gives
  // [C,B], with C's slot set to 0.
  TBuffer* last = dirty_.back();
  dirty_[buffer.slot_] = last;
  last->slot_ = buffer.slot_;
  dirty_.pop_back();
}

void TBufferedFile::RemoveFromPending(TBuffer& buffer) {
  TBuffer* last = pending_clean_.back();
  pending_clean_[buffer.slot_] = last;
  last->slot_ = buffer.slot_;
  pending_clean_.pop_back();
}

void TBufferedFile::LinkClean(TBuffer& buffer, TBuffer* before) {
  buffer.state_ = TBuffer::TCacheState::Clean;
  buffer.clean_next_ = before;
  // A null `before` appends at the tail; passing clean_head_ makes the buffer the new head.
  buffer.clean_previous_ = before != nullptr ? before->clean_previous_ : clean_tail_;
  if (buffer.clean_previous_ != nullptr) buffer.clean_previous_->clean_next_ = &buffer;
  else clean_head_ = &buffer;
  if (before != nullptr) before->clean_previous_ = &buffer;
  else clean_tail_ = &buffer;
}

void TBufferedFile::UnlinkClean(TBuffer& buffer) {
  if (buffer.clean_previous_ != nullptr) buffer.clean_previous_->clean_next_ = buffer.clean_next_;
  else clean_head_ = buffer.clean_next_;
  if (buffer.clean_next_ != nullptr) buffer.clean_next_->clean_previous_ = buffer.clean_previous_;
  else clean_tail_ = buffer.clean_previous_;
  buffer.clean_next_ = buffer.clean_previous_ = nullptr;
}

void TBufferedFile::MergePendingClean() {
  if (pending_clean_.empty()) return;
  // The clean list runs from the most to the least recently used; the buffers
  // waiting join it in one pass from its head, most recently used first.
  std::sort(pending_clean_.begin(), pending_clean_.end(),
            [](const TBuffer* a, const TBuffer* b) { return a->last_use_ > b->last_use_; });
  // Both sequences run in descending last_use_, so one forward pass suffices: clean 9, 5, 2 with
  // pending 7, 3 gives 9, 7, 5, 3, 2. A pending buffer goes before any clean one with an equal
  // stamp.
  TBuffer* at = clean_head_;
  for (TBuffer* buffer : pending_clean_) {
    while (at != nullptr && at->last_use_ > buffer->last_use_) at = at->clean_next_;
    LinkClean(*buffer, at);
  }
  pending_clean_.clear();
}

}  // namespace kiln
