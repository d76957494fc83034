/*
 * Holds one block's bytes and its modified flag. Every change of the flag on a listed buffer goes
 * to the owning TBufferedFile through ModifiedChanged, which moves the buffer between the cache's
 * clean and dirty lists.
 */
#include "engine/file/buffer.h"

#include <algorithm>
#include <cstring>

#include "engine/file/buffered_file.h"

namespace kiln {

TBuffer::TBuffer(TBufferedFile& file) : file_(file), data_(file.BufferDataSize()) {}

TBuffer::~TBuffer() = default;

void TBuffer::SetModifiedFlag(bool value) {
  // An unchanged flag is ignored, so the cache sees only real transitions; an Unlisted buffer is
  // not reported because it is in no list yet.
  if (modified_ == value) return;
  modified_ = value;
  if (state_ != TCacheState::Unlisted) file_.ModifiedChanged(*this);
}

void TBuffer::Assign(const TBuffer& other) {
  SetModifiedFlag(other.modified_);
  block_number_ = other.block_number_;
  // With unequal sizes only the shorter length is copied, and the rest of this buffer keeps its
  // old bytes.
  std::size_t count = std::min(data_.size(), other.data_.size());
  std::memcpy(data_.data(), other.data_.data(), count);
}

void TBuffer::SetData(const std::uint8_t* source) {
  std::memcpy(data_.data(), source, data_.size());
  SetModifiedFlag(true);
}

void TBuffer::GetData(std::uint8_t* target) const { std::memcpy(target, data_.data(), data_.size()); }

void TBuffer::Clear(std::uint32_t) {
  std::fill(data_.begin(), data_.end(), std::uint8_t{0});
  SetModifiedFlag(false);
}

void TBuffer::LoadFromDisk(const std::uint8_t* source) {
  std::memcpy(data_.data(), source, data_.size());
  SetModifiedFlag(false);
}

void TBuffer::SaveToDisk(std::uint8_t* target) {
  std::memcpy(target, data_.data(), data_.size());
  SetModifiedFlag(false);
}

// Compares the sizes too, so buffers of different data sizes are never the same.
bool TBuffer::SameAs(const TBuffer& other) const { return data_ == other.data_; }

bool TBuffer::SameData(const std::uint8_t* bytes) const {
  return std::memcmp(data_.data(), bytes, data_.size()) == 0;
}

}  // namespace kiln
