// TCursorVisibility: what a cursor's filters decide about its records, seen from
// the cursor (the filters themselves live in the expression layer above).
//
// While Active(), navigation shows a live record only when Shows says so and
// RecordCount is ShownCount. The cursor reports its own changes (a record added
// or changed, a record deleted) and a table that another user changed, so that the
// filters keep up.
//
// Thread-safety: the cursor's thread.
#pragma once

#include <cstdint>
#include <span>

namespace kiln {

class TCursorVisibility {
 public:
  virtual ~TCursorVisibility() = default;
  virtual bool Active() const = 0;
  virtual bool Shows(std::int32_t number) const = 0;
  virtual std::int64_t ShownCount() const = 0;
  virtual void AfterRecordChanged(std::int32_t number, std::span<const std::uint8_t> record) = 0;
  virtual void AfterRecordDeleted(std::int32_t number) = 0;
  virtual void AfterTableChanged() = 0;
};

}  // namespace kiln
