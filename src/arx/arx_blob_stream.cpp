/*
 * Reads and writes a field's value through a position held in the stream; every change calls
 * written_ so the data set marks its record modified.
 */
#include "arx/arx_blob_stream.h"

#include <algorithm>
#include <cstring>

#include "access/database_error.h"

namespace arx {

TArxBlobStream::TArxBlobStream(TArxBlobCache& cache, TBlobStreamMode mode, std::function<void()> written,
                               std::function<void(const std::string&)> refuse)
    : cache_(cache), mode_(mode), written_(std::move(written)), refuse_(std::move(refuse)) {
  if (mode_ == bmWrite) {
    // Opening for bmWrite empties the value and reports a change at once, even if nothing is
    // written.
    cache_.Change().clear();
    written_();
  }
}

void TArxBlobStream::Seek(std::size_t position) { position_ = std::min(position, Size()); }

std::size_t TArxBlobStream::Read(void* buffer, std::size_t count) {
  const std::string& bytes = cache_.Bytes();
  // Clamping the position to the size makes a read at or past the end copy nothing.
  const std::size_t copied = std::min(count, bytes.size() - std::min(position_, bytes.size()));
  if (copied > 0) std::memcpy(buffer, bytes.data() + position_, copied);
  position_ += copied;
  return copied;
}

void TArxBlobStream::Write(const void* data, std::size_t count) {
  CheckWritable();
  std::string& bytes = cache_.Change();
  // Example: size 10, position 8, writing 5 bytes grows the value to 13.
  if (bytes.size() < position_ + count) bytes.resize(position_ + count);
  if (count > 0) std::memcpy(bytes.data() + position_, data, count);
  position_ += count;
  written_();
}

void TArxBlobStream::Truncate() {
  CheckWritable();
  cache_.Change().resize(position_);
  written_();
}

void TArxBlobStream::CheckWritable() const {
  // bmWrite and bmReadWrite may write; if refuse_ returns, the generic error follows.
  if (mode_ != bmRead) return;
  if (refuse_) refuse_(kBlobStreamReadOnlyMessage);
  throw kiln::EDatabaseError(kBlobStreamReadOnlyMessage);
}

}  // namespace arx
