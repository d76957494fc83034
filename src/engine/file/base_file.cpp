/*
 * Shared state of one file: a list of handle records, each with its own position, and a list of
 * held byte ranges. Handles and positions are guarded by file_lock_, the range list by
 * range_lock_. The range list is kept sorted by start and free of overlaps, so each lock check
 * looks only at the neighbouring ranges of a binary search.
 */
#include "engine/file/base_file.h"

#include <algorithm>
#include <limits>

namespace kiln {

namespace {

constexpr std::size_t kInitialLockCapacity = 8'192;
constexpr std::size_t kLockCapacityStep = 1'024;
constexpr std::size_t kInitialHandleCapacity = 64;
// Positions are capped at the largest int64 so that they convert to Seek's signed arithmetic
// without overflow.
constexpr std::uint64_t kMaxPosition = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Requires the last byte, start + length - 1, to stay within kMaxPosition without overflowing:
// start = kMaxPosition with length 1 passes, length 2 fails, and length 0 always fails.
bool ValidRange(std::uint64_t start, std::uint64_t length) {
  return length > 0 && start <= kMaxPosition && length - 1 <= kMaxPosition - start;
}

}  // namespace

TBaseFile::TBaseFile(TDataEngine& engine, std::string file_name)
    : engine_(engine), file_name_(std::move(file_name)) {
  lock_ranges_.reserve(kInitialLockCapacity);
  handles_.reserve(kInitialHandleCapacity);
}

TBaseFile::~TBaseFile() = default;

std::uint16_t TBaseFile::HandleCount() {
  std::lock_guard guard(file_lock_);
  // AddHandle stops at 65,535 handles, so the count always fits the 16-bit result.
  return static_cast<std::uint16_t>(handles_.size());
}

std::vector<TLockRange> TBaseFile::LockRanges() {
  std::lock_guard guard(range_lock_);
  return lock_ranges_;
}

std::uint32_t TBaseFile::AddHandle() {
  std::lock_guard guard(file_lock_);
  if (handles_.size() >= std::numeric_limits<std::uint16_t>::max()) return 0;
  // Ids stop at the int32 maximum because Open and CreateNew return an id as int32, where negative
  // values are error codes; a 0 result means no handle was added.
  if (last_handle_id_ == std::numeric_limits<std::int32_t>::max()) return 0;
  TFileHandle handle;
  handle.id = ++last_handle_id_;
  handles_.push_back(handle);
  return handle.id;
}

bool TBaseFile::RemoveHandle(std::uint32_t handle) {
  std::lock_guard guard(file_lock_);
  auto it = std::find_if(handles_.begin(), handles_.end(), [&](const TFileHandle& h) { return h.id == handle; });
  if (it == handles_.end()) return false;
  handles_.erase(it);
  return true;
}

// Takes no lock itself; Seek calls it while holding file_lock_.
TFileHandle* TBaseFile::FindHandle(std::uint32_t handle) {
  auto it = std::find_if(handles_.begin(), handles_.end(), [&](const TFileHandle& h) { return h.id == handle; });
  return it == handles_.end() ? nullptr : &*it;
}

std::uint64_t TBaseFile::Seek(std::uint32_t handle, int origin, std::int64_t offset) {
  std::lock_guard guard(file_lock_);
  TFileHandle* record = FindHandle(handle);
  if (record == nullptr) return kSeekFailed;
  std::int64_t base = 0;
  switch (origin) {
    case kSeekFromStart:
      base = 0;
      break;
    case kSeekFromCurrent:
      base = static_cast<std::int64_t>(record->position);
      break;
    case kSeekFromEnd:
      // The size is clamped first so that the cast to int64 cannot wrap.
      base = static_cast<std::int64_t>(std::min(GetSize(), kMaxPosition));
      break;
    default:
      return kSeekFailed;
  }
  // Rejects a sum above the int64 maximum and any result before the start of the file: for example
  // base 100 with offset -150 gives -50 and fails, and the position stays unchanged.
  if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0)
    return kSeekFailed;
  record->position = static_cast<std::uint64_t>(base + offset);
  return record->position;
}

bool TBaseFile::LockRange(std::uint64_t length, std::uint64_t offset) {
  std::lock_guard guard(range_lock_);
  // Any overlap fails, including with a range this process already holds.
  if (!ValidRange(offset, length) || !RangeIsFree(offset, length)) return false;
  AddRange(offset, length);
  return true;
}

bool TBaseFile::UnlockRange(std::uint64_t length, std::uint64_t offset) {
  std::lock_guard guard(range_lock_);
  // Unlocking needs the exact start and length of a held range; a sub-range or a larger range is
  // refused.
  if (!HasRange(offset, length)) return false;
  RemoveRange(offset);
  return true;
}

bool TBaseFile::RangeIsFree(std::uint64_t start, std::uint64_t length) const {
  // Example: held [10,19] and [30,39], request start 20 with length 10 (end 29). The next range
  // starts at 30, after 29, and the previous one ends at 19, before 20, so the request is free.
  std::uint64_t end = start + length - 1;
  // The first range starting after `start`, and the one before it: with ranges kept
  // sorted and disjoint, only these two neighbours can overlap.
  auto next = std::upper_bound(lock_ranges_.begin(), lock_ranges_.end(), start,
                               [](std::uint64_t value, const TLockRange& range) { return value < range.start; });
  if (next != lock_ranges_.end() && next->start <= end) return false;
  if (next != lock_ranges_.begin() && std::prev(next)->end >= start) return false;
  return true;
}

void TBaseFile::AddRange(std::uint64_t start, std::uint64_t length) {
  // Capacity grows by 1,024 entries at a time rather than by the vector's own doubling.
  if (lock_ranges_.size() == lock_ranges_.capacity()) lock_ranges_.reserve(lock_ranges_.capacity() + kLockCapacityStep);
  auto at = std::upper_bound(lock_ranges_.begin(), lock_ranges_.end(), start,
                             [](std::uint64_t value, const TLockRange& range) { return value < range.start; });
  // Inserting at the upper bound of start keeps the list sorted; RangeIsFree has already ruled out
  // any overlap.
  lock_ranges_.insert(at, TLockRange{start, start + length - 1, length});
}

bool TBaseFile::HasRange(std::uint64_t start, std::uint64_t length) const {
  auto it = std::lower_bound(lock_ranges_.begin(), lock_ranges_.end(), start,
                             [](const TLockRange& range, std::uint64_t value) { return range.start < value; });
  return it != lock_ranges_.end() && it->start == start && it->length == length;
}

void TBaseFile::RemoveRange(std::uint64_t start) {
  auto it = std::lower_bound(lock_ranges_.begin(), lock_ranges_.end(), start,
                             [](const TLockRange& range, std::uint64_t value) { return range.start < value; });
  // Since ranges never overlap, a start offset identifies at most one range.
  if (it != lock_ranges_.end() && it->start == start) lock_ranges_.erase(it);
}

void TBaseFile::ClearRanges() { lock_ranges_.clear(); }

bool TBaseFile::ReadMapped(std::uint64_t, void*, std::uint32_t) { return false; }

void TBaseFile::PrefetchMapped(std::uint64_t, std::uint32_t) {}

}  // namespace kiln
