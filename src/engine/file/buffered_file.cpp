#include "engine/file/buffered_file.h"

#include <algorithm>

#include "engine/core/data_engine.h"

namespace kiln {

namespace {

// The most one read or write call transfers: longer read-ahead windows are shortened
// and longer runs of dirty blocks are written in several calls.
constexpr std::uint64_t kMaxTransferBytes = 64ULL << 20;
// A write buffer larger than this is released after a write-back.
constexpr std::size_t kKeptWriteBufferBytes = 1U << 20;

std::uint64_t BlocksPerTransfer(std::uint32_t block_size) {
  return block_size == 0 ? 1 : std::max<std::uint64_t>(1, kMaxTransferBytes / block_size);
}

}  // namespace

std::uint32_t MaxBufferCountFor(std::uint64_t size_limit, std::uint32_t count_limit, std::uint32_t data_size,
                                std::uint32_t allowance) {
  if (data_size == 0) return std::max<std::uint32_t>(1, count_limit);
  std::uint64_t by_size = size_limit / (std::uint64_t{data_size} + allowance);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(by_size, count_limit)));
}

TBufferedFile::TBufferedFile(TDataEngine& engine, TBufferedTable* table) : TEngineFile(engine), table_(table) {}

TBufferedFile::~TBufferedFile() { DiscardAll(); }

void TBufferedFile::Close() {
  DiscardAll();
  TEngineFile::Close();
}

std::uint64_t TBufferedFile::BlockOffset(std::uint32_t block_number) const {
  return FirstBlockOffset() + (std::uint64_t{block_number} - 1) * DiskBlockSize();
}

std::uint64_t TBufferedFile::EndOfFile() const {
  return FirstBlockOffset() + std::uint64_t{BlockCount()} * DiskBlockSize();
}

// --- getting a block ---

bool TBufferedFile::GetBuffer(TBufferCursor* cursor, std::uint32_t page_kind, TBuffer*& buffer, int direction,
                              bool allow_read_ahead, std::uint32_t block_number) {
  buffer = nullptr;
  if (block_number == 0) BuffersCorrupt();
  std::uint64_t block_count = BlockCount();
  if (block_number == block_count + 1) {
    CheckCanGrow();
    TBuffer* appended = CachedBuffer(block_number);
    if (appended != nullptr) {
      // Left over from before the file shrank: reuse it as the new block.
      appended->Clear(page_kind);
      MoveToHead(appended);
    } else {
      appended = ObtainBuffer(block_number, page_kind);
      InsertSorted(appended);
    }
    BlockAppended();
    appended->Pin();
    ++statistics_.cache_accesses;
    buffer = appended;
    return true;
  }

  TBuffer* found = mru_head_;
  for (std::uint32_t depth = RecentScanDepth(); found != nullptr && depth > 0; --depth, found = found->next_) {
    if (found->block_number_ == block_number) break;
  }
  if (found == nullptr || found->block_number_ != block_number) found = CachedBuffer(block_number);

  if (found != nullptr) {
    MoveToHead(found);
    ++statistics_.cache_accesses;
  } else {
    bool strict = table_ != nullptr && table_->StrictChangeDetection();
    if (cursor != nullptr && !strict && cursor->TableChangedOnDisk()) return false;
    std::uint32_t count = ReadCount(cursor, block_number, direction, allow_read_ahead);
    ReadBlocks(page_kind, block_number, count, direction);
    found = CachedBuffer(block_number);
  }
  if (found == nullptr || found->block_number_ != block_number) BuffersCorrupt();
  found->Pin();
  buffer = found;
  return true;
}

std::uint32_t TBufferedFile::ReadCount(TBufferCursor* cursor, std::uint32_t block_number, int direction,
                                       bool allow_read_ahead) {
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
      std::vector<std::uint8_t>().swap(file.read_buffer_);
    }
  } reset{*this};
  read_buffer_.assign(window_bytes, 0);
  read_position_ = BlockOffset(first);
  read_length_ = static_cast<std::uint32_t>(window_bytes);
  std::uint32_t got = ReadAt(read_position_, read_buffer_.data(), read_length_, AllowShortRead());
  ++statistics_.physical_reads;
  statistics_.block_reads += count;
  statistics_.bytes_read += got;

  std::uint32_t whole_blocks = block_size == 0 ? 0 : got / block_size;
  // From the far end of the window towards the block asked for, which comes last and
  // so ends up most recently used.
  for (std::uint32_t i = 0; i < whole_blocks; ++i) {
    std::uint32_t index = direction == kReadBackward ? i : whole_blocks - 1 - i;
    std::uint32_t number = first + index;
    const std::uint8_t* image = read_buffer_.data() + std::uint64_t{index} * block_size;
    TBuffer* cached = CachedBuffer(number);
    if (cached != nullptr) {
      if (!cached->modified_ && cached->use_count_ == 0) cached->LoadFromDisk(image);
      continue;
    }
    TBuffer* fresh = ObtainBuffer(number, page_kind);
    InsertSorted(fresh);
    fresh->LoadFromDisk(image);
  }
}

// --- buffers: allocation and victims ---

TBuffer* TBufferedFile::ObtainBuffer(std::uint32_t block_number, std::uint32_t page_kind) {
  TBuffer* buffer = nullptr;
  if (buffer_count_ < buffer_limit_) {
    buffer = NewBuffer().release();
    LinkAtHead(buffer);
  } else {
    buffer = FindVictim();
    if (buffer == nullptr && !(table_ != nullptr && table_->InTransaction())) {
      WriteBack(true);
      buffer = FindVictim();
    }
    if (buffer == nullptr) {
      buffer_limit_ += std::max<std::uint32_t>(GrowStep(), 1);
      buffer = NewBuffer().release();
      LinkAtHead(buffer);
    } else {
      RemoveSorted(buffer);
      MoveToHead(buffer);
    }
  }
  buffer->Clear(page_kind);
  buffer->block_number_ = block_number;
  return buffer;
}

TBuffer* TBufferedFile::FindVictim() const {
  for (TBuffer* buffer = lru_tail_; buffer != nullptr; buffer = buffer->previous_) {
    if (!buffer->modified_ && buffer->use_count_ == 0) return buffer;
  }
  return nullptr;
}

// --- writing back ---

bool TBufferedFile::InsideReadWindow(const TBuffer& buffer) const {
  if (read_length_ == 0) return false;
  std::uint64_t start = BlockOffset(buffer.block_number_);
  return start < read_position_ + read_length_ && start + DiskBlockSize() > read_position_;
}

bool TBufferedFile::WriteBack(bool partial) {
  flush_list_.clear();
  for (TBuffer* buffer : buffers_) {
    if (!buffer->modified_) continue;
    if (buffer->use_count_ > 0) {
      if (!partial) BuffersCorrupt();
      continue;
    }
    if (InsideReadWindow(*buffer)) continue;
    flush_list_.push_back(buffer);
  }
  std::vector<TBuffer*> pending;
  pending.swap(flush_list_);
  bool wrote = false;
  std::size_t run_start = 0;
  std::uint64_t longest_run = BlocksPerTransfer(DiskBlockSize());
  for (std::size_t i = 1; i <= pending.size(); ++i) {
    bool run_ends = i == pending.size() || pending[i]->block_number_ != pending[i - 1]->block_number_ + 1 ||
                    i - run_start >= longest_run;
    if (!run_ends) continue;
    WriteRun(std::vector<TBuffer*>(pending.begin() + static_cast<std::ptrdiff_t>(run_start),
                                   pending.begin() + static_cast<std::ptrdiff_t>(i)));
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
    for (TBuffer* buffer : run) buffer->modified_ = true;
    throw;
  }
  if (table_ != nullptr) table_->MarkWritten();
  ++statistics_.physical_writes;
}

// --- trimming, discarding, resetting, emptying ---

void TBufferedFile::Trim() {
  bool wrote_back = false;
  std::uint32_t limit = MaxBufferCount();
  while (buffer_count_ > limit) {
    TBuffer* victim = FindVictim();
    if (victim == nullptr && !wrote_back && !(table_ != nullptr && table_->InTransaction())) {
      wrote_back = true;
      WriteBack(true);
      victim = FindVictim();
    }
    if (victim == nullptr) break;
    RemoveSorted(victim);
    FreeBuffer(victim);
  }
  buffer_limit_ = std::max(buffer_count_, limit);
}

void TBufferedFile::DiscardAll() {
  while (mru_head_ != nullptr) FreeBuffer(mru_head_);
  buffers_.clear();
  flush_list_.clear();
}

bool TBufferedFile::HasModifiedBuffers() const {
  return std::any_of(buffers_.begin(), buffers_.end(), [](const TBuffer* buffer) { return buffer->Modified(); });
}

void TBufferedFile::ResetBuffers() {
  statistics_ = TBufferStatistics{};
  buffer_limit_ = MaxBufferCount();
  read_ahead_window_ = ReadAheadWindow();
}

void TBufferedFile::Empty() {
  RequireOpen();
  DiscardAll();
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

TBuffer* TBufferedFile::CachedBuffer(std::uint32_t block_number) const {
  auto at = std::lower_bound(buffers_.begin(), buffers_.end(), block_number,
                             [](const TBuffer* buffer, std::uint32_t value) { return buffer->block_number_ < value; });
  return at != buffers_.end() && (*at)->block_number_ == block_number ? *at : nullptr;
}

TBufferedFile::SortedList::iterator TBufferedFile::SortedPosition(std::uint32_t block_number) {
  return std::lower_bound(buffers_.begin(), buffers_.end(), block_number,
                          [](const TBuffer* buffer, std::uint32_t value) { return buffer->block_number_ < value; });
}

void TBufferedFile::InsertSorted(TBuffer* buffer) {
  buffers_.insert(SortedPosition(buffer->block_number_), buffer);
}

void TBufferedFile::RemoveSorted(TBuffer* buffer) {
  auto at = SortedPosition(buffer->block_number_);
  if (at != buffers_.end() && *at == buffer) buffers_.erase(at);
}

void TBufferedFile::LinkAtHead(TBuffer* buffer) {
  buffer->previous_ = nullptr;
  buffer->next_ = mru_head_;
  if (mru_head_ != nullptr) mru_head_->previous_ = buffer;
  mru_head_ = buffer;
  if (lru_tail_ == nullptr) lru_tail_ = buffer;
  ++buffer_count_;
}

void TBufferedFile::Unlink(TBuffer* buffer) {
  if (buffer->previous_ != nullptr) buffer->previous_->next_ = buffer->next_;
  else mru_head_ = buffer->next_;
  if (buffer->next_ != nullptr) buffer->next_->previous_ = buffer->previous_;
  else lru_tail_ = buffer->previous_;
  buffer->next_ = buffer->previous_ = nullptr;
  --buffer_count_;
}

void TBufferedFile::MoveToHead(TBuffer* buffer) {
  if (buffer == mru_head_) return;
  Unlink(buffer);
  LinkAtHead(buffer);
}

void TBufferedFile::FreeBuffer(TBuffer* buffer) {
  Unlink(buffer);
  delete buffer;
}

}  // namespace kiln
