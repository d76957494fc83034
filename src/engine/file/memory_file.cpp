/*
 * Keeps a memory file's content in fixed 65,536-byte blocks, guarded by the base file's file lock.
 * Reads and writes work at each handle's own position and split every transfer at block
 * boundaries. A write first grows the allocation with Reserve, zeroes any gap between the old size
 * and its position, then copies; a zero-byte write sets the size instead. Failures store an errno
 * value in last_os_error_, report it through the engine's MapOSError and return 0 bytes.
 */
#include "engine/file/memory_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "engine/core/data_engine.h"

namespace kiln {

namespace {

// The largest content a memory file may hold; beyond it writes fail as out of memory.
constexpr std::uint64_t kMaxMemoryFileSize = std::uint64_t{1} << 40;

}  // namespace

TMemoryFile::TMemoryFile(TDataEngine& engine, std::string file_name) : TBaseFile(engine, std::move(file_name)) {}

TMemoryFile::~TMemoryFile() = default;

std::uint64_t TMemoryFile::GetSize() {
  std::lock_guard guard(file_lock_);
  return size_;
}

// This can exceed the size, because shrinking keeps blocks. For example, a size of 70,000 bytes
// holds two blocks, or 131,072 bytes.
std::uint64_t TMemoryFile::AllocatedSize() {
  std::lock_guard guard(file_lock_);
  return blocks_.size() * std::uint64_t{kBlockSize};
}

// Drops all content before handing out a handle. AddHandle returns 0 when it has no id to give,
// which is reported as EMFILE.
std::int32_t TMemoryFile::CreateNew() {
  std::lock_guard guard(file_lock_);
  FreeBlocks();
  size_ = 0;
  std::uint32_t id = AddHandle();
  if (id == 0) return -static_cast<std::int32_t>(Engine().MapOSError(EMFILE));
  return static_cast<std::int32_t>(id);
}

std::int32_t TMemoryFile::Open() {
  std::lock_guard guard(file_lock_);
  std::uint32_t id = AddHandle();
  if (id == 0) return -static_cast<std::int32_t>(Engine().MapOSError(EMFILE));
  return static_cast<std::int32_t>(id);
}

void TMemoryFile::Close(std::uint32_t handle) {
  std::lock_guard guard(file_lock_);
  RemoveHandle(handle);
}

// There is nothing to move; the registry records the new name.
std::int32_t TMemoryFile::Rename(const std::string&) { return 0; }

// Frees the content only; handles stay open.
std::int32_t TMemoryFile::Delete() {
  std::lock_guard guard(file_lock_);
  FreeBlocks();
  size_ = 0;
  return 0;
}

std::uint32_t TMemoryFile::Read(std::uint32_t handle, void* buffer, std::uint32_t count) {
  std::lock_guard guard(file_lock_);
  TFileHandle* record = FindHandle(handle);
  last_os_error_ = record == nullptr ? EBADF : 0;
  if (record == nullptr) {
    Engine().MapOSError(EBADF);
    return 0;
  }
  // Reading at or past the end returns 0 bytes and records no error.
  if (record->position >= size_) return 0;
  // With a size of 100, position 90 and count 50, 10 bytes are read and the position becomes 100.
  std::uint64_t available = std::min<std::uint64_t>(count, size_ - record->position);
  CopyOut(record->position, static_cast<std::uint8_t*>(buffer), available);
  record->position += available;
  return static_cast<std::uint32_t>(available);
}

std::uint32_t TMemoryFile::Write(std::uint32_t handle, const void* buffer, std::uint32_t count) {
  std::lock_guard guard(file_lock_);
  TFileHandle* record = FindHandle(handle);
  last_os_error_ = record == nullptr ? EBADF : 0;
  if (record == nullptr) {
    Engine().MapOSError(EBADF);
    return 0;
  }
  std::uint64_t position = record->position;
  if (count == 0) {
    // Truncating to 0 is the one case that returns the blocks.
    if (position == 0) {
      FreeBlocks();
    } else if (position > size_) {
      if (position > kMaxMemoryFileSize) return OutOfMemory();
      if (!Reserve(position)) return 0;
      ZeroFill(size_, position - size_);
    }
    // Truncation sets the size but leaves the handle's position where it was.
    size_ = position;
    return 0;
  }
  // The limit test is written as a subtraction so that position + count cannot overflow. For
  // example, position 2^40 - 10 with count 20 fails.
  if (position > kMaxMemoryFileSize || count > kMaxMemoryFileSize - position) return OutOfMemory();
  if (!Reserve(position + count)) return 0;
  // A write past the end zero-fills the gap, so those bytes read as zero.
  if (position > size_) ZeroFill(size_, position - size_);
  CopyIn(position, static_cast<const std::uint8_t*>(buffer), count);
  size_ = std::max(size_, position + count);
  record->position = position + count;
  return count;
}

bool TMemoryFile::Flush() { return true; }

// Rounds up to whole blocks: a size of 65,537 needs 2. It never frees blocks, and after a
// bad_alloc any blocks already added are kept.
bool TMemoryFile::Reserve(std::uint64_t size) {
  std::uint64_t needed = (size + kBlockSize - 1) / kBlockSize;
  if (size > kMaxMemoryFileSize) return OutOfMemory() != 0;
  try {
    while (blocks_.size() < needed) blocks_.push_back(std::make_unique<std::uint8_t[]>(kBlockSize));
  } catch (const std::bad_alloc&) {
    OutOfMemory();
    return false;
  }
  return true;
}

std::uint32_t TMemoryFile::OutOfMemory() {
  last_os_error_ = ENOMEM;
  Engine().MapOSError(ENOMEM);
  return 0;
}

void TMemoryFile::FreeBlocks() { blocks_.clear(); }

// The range must lie within the reserved blocks. For example, position 65,530 with count 10 copies
// 6 bytes from block 0 and 4 bytes from block 1.
void TMemoryFile::CopyOut(std::uint64_t position, std::uint8_t* target, std::uint64_t count) const {
  while (count > 0) {
    std::uint64_t block = position / kBlockSize;
    std::uint64_t offset = position % kBlockSize;
    std::uint64_t piece = std::min(count, kBlockSize - offset);
    std::memcpy(target, blocks_[block].get() + offset, piece);
    target += piece;
    position += piece;
    count -= piece;
  }
}

void TMemoryFile::CopyIn(std::uint64_t position, const std::uint8_t* source, std::uint64_t count) {
  while (count > 0) {
    std::uint64_t block = position / kBlockSize;
    std::uint64_t offset = position % kBlockSize;
    std::uint64_t piece = std::min(count, kBlockSize - offset);
    std::memcpy(blocks_[block].get() + offset, source, piece);
    source += piece;
    position += piece;
    count -= piece;
  }
}

// Fills the gap block by block in the same way as CopyIn.
void TMemoryFile::ZeroFill(std::uint64_t position, std::uint64_t count) {
  while (count > 0) {
    std::uint64_t block = position / kBlockSize;
    std::uint64_t offset = position % kBlockSize;
    std::uint64_t piece = std::min(count, kBlockSize - offset);
    std::memset(blocks_[block].get() + offset, 0, piece);
    position += piece;
    count -= piece;
  }
}

}  // namespace kiln
