/*
 * Holds one BLOB value in memory and moves it to and from the BLOB file. Read, Write and Truncate
 * work only on the in-memory bytes. Load reads the stored value named by the reference and
 * decompresses it when the field has a level of 1..9. Store compresses the value the same way,
 * writes it, and keeps the first block the file returns. Each buffer takes a handle from a
 * process-wide atomic counter.
 */
#include "engine/blob/blob_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "engine/base/zlib_compression.h"
#include "engine/core/data_engine.h"

namespace kiln {

namespace {

constexpr std::uint64_t kMaxValueLength = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// Handles 1 ... 2,147,483,647, then from 1 again.
std::int32_t NextHandle() {
  static std::atomic<std::int32_t> last{0};
  std::int32_t current = last.load();
  std::int32_t next;
  // If another thread moved the counter, compare_exchange_weak refreshes current and the next
  // value is computed again, so buffers made at the same time get different handles.
  do {
    next = current == std::numeric_limits<std::int32_t>::max() ? 1 : current + 1;
  } while (!last.compare_exchange_weak(current, next));
  return next;
}

}  // namespace

TBlobBuffer::TBlobBuffer(const void* owner, const TFieldDefinition& field, const TBlobReference& reference,
                         std::int32_t record_number, TBlobOpenMode mode, bool release_at_post)
    : owner_(owner),
      stamp_(reference.stamp),
      field_(field),
      first_block_(reference.first_block),
      record_number_(record_number),
      mode_(mode),
      release_at_post_(release_at_post),
      handle_(NextHandle()) {}

void TBlobBuffer::SetReference(const TBlobReference& reference) {
  first_block_ = reference.first_block;
  stamp_ = reference.stamp;
}

std::uint32_t TBlobBuffer::Read(std::uint32_t offset, std::uint32_t count, std::uint8_t* target) const {
  // An offset at or past the end reads nothing. Otherwise the count is cut to the bytes that
  // remain.
  if (offset >= data_.size()) return 0;
  std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(count, data_.size() - offset));
  std::memcpy(target, data_.data() + offset, n);
  return n;
}

bool TBlobBuffer::Write(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
  // When Writable() is false, the write is ignored and success is reported.
  if (!Writable()) return true;
  // The end is computed in 64 bits: offset 4,294,967,295 plus 2 bytes would wrap in 32 bits. Any
  // end above 2,147,483,647 is refused.
  std::uint64_t end = static_cast<std::uint64_t>(offset) + bytes.size();
  if (end > kMaxValueLength) return false;
  // Writing past the end grows the value, and resize zero-fills any gap before the offset.
  if (end > data_.size()) data_.resize(static_cast<std::size_t>(end));
  if (!bytes.empty()) std::memcpy(data_.data() + offset, bytes.data(), bytes.size());
  modified_ = true;
  return true;
}

bool TBlobBuffer::Truncate(std::uint32_t length) {
  if (!Writable()) return true;
  if (length > kMaxValueLength) return false;
  data_.resize(length);
  modified_ = true;
  return true;
}

int TBlobBuffer::CompressionLevel() const {
  int level = field_.compression;
  // Any level outside 1..9, including 0, means the value is stored uncompressed.
  return level >= kMinCompressionLevel && level <= kMaxCompressionLevel ? level : 0;
}

TBlobFile::TReadResult TBlobBuffer::Load(TBlobFile& file, TDataEngine& engine) {
  std::vector<std::uint8_t> stored;
  // On Stale the buffer is emptied and Stale is passed on, with modified_ left as it was.
  if (file.ReadValue(Reference(), stored) == TBlobFile::TReadResult::Stale) {
    data_.clear();
    return TBlobFile::TReadResult::Stale;
  }
  // An empty stored value is taken as it is, which matches Store, since Store never compresses an
  // empty value.
  if (CompressionLevel() != 0 && !stored.empty()) {
    data_ = engine.Decompress(stored);
  } else {
    data_ = std::move(stored);
  }
  modified_ = false;
  return TBlobFile::TReadResult::Read;
}

void TBlobBuffer::Store(TBlobFile& file, TDataEngine& engine) {
  if (data_.empty() || CompressionLevel() == 0) {
    first_block_ = file.WriteValue(first_block_, stamp_, data_);
  } else {
    std::vector<std::uint8_t> stored = engine.Compress(data_, CompressionLevel());
    // Compression can make data larger. A result past the value length limit goes to RaiseError
    // with KILN_COMPRESS.
    if (stored.size() > kMaxValueLength) engine.RaiseError(KILN_COMPRESS);
    first_block_ = file.WriteValue(first_block_, stamp_, stored);
  }
  modified_ = false;
}

}  // namespace kiln
