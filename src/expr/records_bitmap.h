// TRecordsBitmap: one bit per physical record number 1..n of a table.
//
// Layout: an array of 32-bit words allocated in whole words; record r is bit
// (r - 1) mod 32 of word (r - 1) div 32. Besides n the bitmap keeps n rounded up
// to a multiple of 32, the number of valid bits of the last word (n mod 32, 0 when
// that word is full) and the word count. Bits above n are always clear: every
// operation that could set them (NOT, SetAll, OR, growth) keeps them clear.
//
// Record numbers outside 1..n read as clear; setting or clearing one raises
// std::out_of_range (a caller error: bitmaps are resized to the table first).
// AND and OR with a bitmap of another size treat its missing records as clear.
//
// Thread-safety: a plain value; one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace kiln {

class TRecordsBitmap {
 public:
  TRecordsBitmap() = default;
  explicit TRecordsBitmap(std::uint32_t record_count) { Resize(record_count); }

  // New bits are clear; shrinking clears the bits above the new n.
  void Resize(std::uint32_t record_count);

  std::uint32_t RecordCount() const { return record_count_; }
  std::uint32_t RoundedCount() const { return word_count_ * 32; }
  std::uint32_t BitsInLastWord() const { return record_count_ % 32; }
  std::uint32_t WordCount() const { return word_count_; }
  const std::vector<std::uint32_t>& Words() const { return words_; }

  bool Test(std::uint32_t record) const;
  void Set(std::uint32_t record);
  void Clear(std::uint32_t record);

  // Number of set bits.
  std::uint32_t Count() const;
  // The k-th (k >= 1) set record after `position` (0 searches from the start), or 0.
  std::uint32_t FindNext(std::uint32_t position, std::uint32_t k = 1) const;
  // The k-th set record before `position` (n + 1 searches from the end), or 0.
  std::uint32_t FindPrior(std::uint32_t position, std::uint32_t k = 1) const;

  void And(const TRecordsBitmap& other);
  void Or(const TRecordsBitmap& other);
  // Inverts the n valid bits only.
  void Not();
  void ClearAll();
  void SetAll();
  void CopyFrom(const TRecordsBitmap& other);

  bool operator==(const TRecordsBitmap& other) const = default;

 private:
  void CheckRecord(std::uint32_t record) const;
  // Mask of the valid bits of the last word (all ones when it is full).
  std::uint32_t LastWordMask() const;
  void ClearTail();

  std::vector<std::uint32_t> words_;
  std::uint32_t record_count_ = 0;
  std::uint32_t word_count_ = 0;
};

}  // namespace kiln
