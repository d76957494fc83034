// TRecordSet: a set of physical record numbers kept as a bitmap that starts with
// room for 8,192 records and grows as needed.
//
// Thread-safety: none (owned by one table handle).
#pragma once

#include <cstdint>
#include <vector>

namespace kiln {

class TRecordSet {
 public:
  static constexpr std::uint64_t kInitialCapacity = 8'192;

  TRecordSet() : words_(kInitialCapacity / 64, 0) {}

  bool Contains(std::uint64_t record) const;
  void Add(std::uint64_t record);
  void Remove(std::uint64_t record);
  void Clear();
  bool Empty() const { return count_ == 0; }
  std::uint64_t Count() const { return count_; }
  std::uint64_t Capacity() const { return words_.size() * 64; }
  // Members in ascending order.
  std::vector<std::uint64_t> Members() const;

 private:
  std::vector<std::uint64_t> words_;
  std::uint64_t count_ = 0;
};

}  // namespace kiln
