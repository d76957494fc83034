/*
 * Keeps one bit per record in a vector of 32-bit words, with record r at bit (r - 1) % 32 of word
 * (r - 1) / 32. Every operation that can set bits above n (Resize, OR, NOT, SetAll) ends with
 * ClearTail. This lets Count, FindNext and FindPrior scan whole words without masking the last
 * one. Searches count the set bits of each word with popcount and locate the wanted bit inside the
 * word where the running total reaches k.
 */
#include "expr/records_bitmap.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

namespace kiln {

namespace {

constexpr std::uint32_t kAllOnes = 0xFFFFFFFFu;

// Position (0..31) of the k-th (k >= 1) set bit of `word` from the low end.
std::uint32_t NthSetBitFromLow(std::uint32_t word, std::uint32_t k) {
  // Each pass drops the lowest set bit, so after k - 1 passes the wanted bit is the lowest one
  // left.
  for (std::uint32_t i = 1; i < k; ++i) word &= word - 1;
  return static_cast<std::uint32_t>(std::countr_zero(word));
}

// Position of the k-th set bit of `word` from the high end.
std::uint32_t NthSetBitFromHigh(std::uint32_t word, std::uint32_t k) {
  std::uint32_t bit = 0;
  for (std::uint32_t i = 0; i < k; ++i) {
    // Takes the highest set bit and clears it, k times; the last bit taken is the answer.
    bit = 31 - static_cast<std::uint32_t>(std::countl_zero(word));
    word &= ~(1u << bit);
  }
  return bit;
}

}  // namespace

void TRecordsBitmap::Resize(std::uint32_t record_count) {
  record_count_ = record_count;
  // Computed in 64 bits so that a record count near UINT32_MAX cannot wrap when 31 is added.
  word_count_ = static_cast<std::uint32_t>((static_cast<std::uint64_t>(record_count) + 31) / 32);
  words_.resize(word_count_, 0);
  // On shrinking, the old bits above the new n in the new last word are cleared here; on growth,
  // the added words start at zero.
  ClearTail();
}

std::uint32_t TRecordsBitmap::LastWordMask() const {
  std::uint32_t valid = BitsInLastWord();
  // valid == 0 means the last word is full. For example, n = 40 gives valid = 8 and mask 0xFF.
  return valid == 0 ? kAllOnes : (1u << valid) - 1;
}

void TRecordsBitmap::ClearTail() {
  if (word_count_ > 0) words_[word_count_ - 1] &= LastWordMask();
}

void TRecordsBitmap::CheckRecord(std::uint32_t record) const {
  if (record == 0 || record > record_count_) {
    throw std::out_of_range("record " + std::to_string(record) + " outside the bitmap of " +
                            std::to_string(record_count_) + " records");
  }
}

bool TRecordsBitmap::Test(std::uint32_t record) const {
  if (record == 0 || record > record_count_) return false;
  return (words_[(record - 1) / 32] >> ((record - 1) % 32)) & 1u;
}

void TRecordsBitmap::Set(std::uint32_t record) {
  CheckRecord(record);
  words_[(record - 1) / 32] |= 1u << ((record - 1) % 32);
}

void TRecordsBitmap::Clear(std::uint32_t record) {
  CheckRecord(record);
  words_[(record - 1) / 32] &= ~(1u << ((record - 1) % 32));
}

std::uint32_t TRecordsBitmap::Count() const {
  std::uint32_t count = 0;
  for (std::uint32_t word : words_) {
    if (word == 0) continue;
    // Full words skip popcount.
    count += word == kAllOnes ? 32 : static_cast<std::uint32_t>(std::popcount(word));
  }
  return count;
}

std::uint32_t TRecordsBitmap::FindNext(std::uint32_t position, std::uint32_t k) const {
  if (k == 0 || position >= record_count_) return 0;
  std::uint32_t index = position / 32;  // word of record position + 1
  // Position p is record p, so the first candidate, record p + 1, is bit p. For example, p = 33
  // masks word 1 from bit 1 on, which is records 34 and up.
  std::uint32_t word = words_[index] & (kAllOnes << (position % 32));
  for (;;) {
    auto bits = static_cast<std::uint32_t>(std::popcount(word));
    if (bits >= k) return index * 32 + NthSetBitFromLow(word, k) + 1;
    k -= bits;
    if (++index >= word_count_) return 0;
    word = words_[index];
  }
}

std::uint32_t TRecordsBitmap::FindPrior(std::uint32_t position, std::uint32_t k) const {
  if (k == 0 || position <= 1 || record_count_ == 0) return 0;
  // A position beyond n + 1 is clamped to n. For position 40, last = 39: index 1, shift 25, and
  // the mask 0x7F keeps records 33..39.
  std::uint32_t last = std::min(position - 1, record_count_);  // highest candidate record
  std::uint32_t index = (last - 1) / 32;
  std::uint32_t shift = 31 - (last - 1) % 32;
  std::uint32_t word = words_[index] & (kAllOnes >> shift);
  for (;;) {
    auto bits = static_cast<std::uint32_t>(std::popcount(word));
    if (bits >= k) return index * 32 + NthSetBitFromHigh(word, k) + 1;
    k -= bits;
    if (index == 0) return 0;
    word = words_[--index];
  }
}

void TRecordsBitmap::And(const TRecordsBitmap& other) {
  // Words that other lacks are ANDed with 0, so those records end up clear.
  for (std::uint32_t i = 0; i < word_count_; ++i) words_[i] &= i < other.word_count_ ? other.words_[i] : 0;
}

void TRecordsBitmap::Or(const TRecordsBitmap& other) {
  std::uint32_t shared = std::min(word_count_, other.word_count_);
  for (std::uint32_t i = 0; i < shared; ++i) words_[i] |= other.words_[i];
  // Needed when other is larger: its bits in this bitmap's last word may lie above this bitmap's
  // n.
  ClearTail();
}

void TRecordsBitmap::Not() {
  for (std::uint32_t& word : words_) word = ~word;
  ClearTail();
}

void TRecordsBitmap::ClearAll() { std::fill(words_.begin(), words_.end(), 0u); }

void TRecordsBitmap::SetAll() {
  std::fill(words_.begin(), words_.end(), kAllOnes);
  ClearTail();
}

void TRecordsBitmap::CopyFrom(const TRecordsBitmap& other) {
  // Resize makes words_ exactly as long as other's, so the copy fits.
  Resize(other.record_count_);
  std::copy(other.words_.begin(), other.words_.end(), words_.begin());
}

}  // namespace kiln
