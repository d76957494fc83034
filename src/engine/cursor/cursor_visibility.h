// TCursorVisibility: what a cursor's filters decide about its records, seen from
// the cursor (the filters themselves live in the expression layer above).
//
// While Active(), navigation shows a live record only when Shows says so and
// RecordCount is ShownCount. The cursor reports its own changes (a record added
// or changed, a record deleted), a table that another user changed, its key range
// and its current index, so that the filters keep up: with a range and filters
// both active, ShownCount counts the records inside the range that pass the
// filters.
//
// OrderedKeys: when few records are visible the filters may keep the current
// index's keys of exactly the visible records, sorted in index order; the cursor
// then walks that list instead of the index. The list is valid until the next
// call into this interface that reports a change.
//
// Thread-safety: the cursor's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kiln {

// The cursor's active key range, as the filters need it.
struct TCursorRange {
  // Calls its argument with the physical number of every record whose key lies
  // inside the range.
  std::function<void(const std::function<void(std::int32_t)>&)> members;
  // Whether a record image's key lies inside the range.
  std::function<bool(std::span<const std::uint8_t>)> contains;
};

class TCursorVisibility {
 public:
  virtual ~TCursorVisibility() = default;
  virtual bool Active() const = 0;
  virtual bool Shows(std::int32_t number) const = 0;
  virtual std::int64_t ShownCount() const = 0;
  virtual void AfterRecordChanged(std::int32_t number, std::span<const std::uint8_t> record) = 0;
  virtual void AfterRecordDeleted(std::int32_t number) = 0;
  virtual void AfterTableChanged() = 0;
  // The cursor's range was set (a copy of it) or cancelled (nullptr).
  virtual void AfterRangeChanged(const TCursorRange* range) = 0;
  // The cursor switched to another index (or to physical order).
  virtual void AfterIndexChanged() = 0;
  // The sorted keys of the visible records in index `slot`; null when none is kept.
  virtual const std::vector<std::vector<std::uint8_t>>* OrderedKeys(int slot) const = 0;
};

}  // namespace kiln
