/*
 * Keeps one bit per record number in 64-bit words: record r is bit r % 64 of word r / 64. count_
 * lets Count and Empty answer without a scan and lets Members stop once it has found that many.
 */
#include "engine/lock/record_set.h"

#include <bit>

namespace kiln {

bool TRecordSet::Contains(std::uint64_t record) const {
  const std::uint64_t word = record / 64;
  return word < words_.size() && (words_[word] >> (record % 64) & 1) != 0;
}

void TRecordSet::Add(std::uint64_t record) {
  const std::uint64_t word = record / 64;
  if (word >= words_.size()) {
    std::uint64_t size = words_.size();
    while (size <= word) size *= 2;
    words_.resize(size, 0);
  }
  const std::uint64_t bit = std::uint64_t{1} << (record % 64);
  // Only a new bit is counted, so adding a record twice leaves count_ unchanged.
  if ((words_[word] & bit) == 0) ++count_;
  words_[word] |= bit;
}

void TRecordSet::Remove(std::uint64_t record) {
  if (!Contains(record)) return;
  words_[record / 64] &= ~(std::uint64_t{1} << (record % 64));
  --count_;
}

void TRecordSet::Clear() {
  if (count_ == 0) return;
  words_.assign(words_.size(), 0);
  count_ = 0;
}

std::vector<std::uint64_t> TRecordSet::Members() const {
  std::vector<std::uint64_t> members;
  members.reserve(count_);
  for (std::uint64_t word = 0; word < words_.size() && members.size() < count_; ++word) {
    for (std::uint64_t bits = words_[word]; bits != 0; bits &= bits - 1)
      members.push_back(word * 64 + static_cast<std::uint64_t>(std::countr_zero(bits)));
  }
  return members;
}

}  // namespace kiln
