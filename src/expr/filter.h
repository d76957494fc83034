// TFilter: one filter of a cursor: a prepared expression or a record callback, its
// optimisation level and its records bitmap.
//
// Filters are created, built and destroyed by their cursor's TFilterList, which
// also hands them out as handles; callers only read them.
//
// Thread-safety: as its filter list (the cursor's thread).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/base/safe_object.h"
#include "expr/exp_token.h"
#include "expr/filter_host.h"
#include "expr/records_bitmap.h"

namespace kiln {

class TFilter : public TSafeObject {
 public:
  bool Active() const { return active_; }
  bool IsCallback() const { return static_cast<bool>(callback_); }
  // 0 none, 1 partial, 2 full (callback filters 0).
  std::uint8_t Level() const { return level_; }
  // The filter sees only records the active filters before it kept.
  bool AfterExpressions() const { return after_expressions_; }
  // The optimiser moved an AND operand to the front.
  bool Reordered() const { return reordered_; }
  const TRecordsBitmap& Bitmap() const { return bitmap_; }
  // The prepared tree; null for callback filters.
  const TExpToken* Expression() const { return expression_.get(); }

 private:
  friend class TFilterList;
  TFilter() = default;

  std::unique_ptr<TExpToken> expression_;
  TFilterCallback callback_;
  TRecordsBitmap bitmap_;
  bool active_ = false;
  std::uint8_t level_ = kOptimisationNone;
  bool after_expressions_ = false;
  bool estimate_costs_ = false;
  bool reordered_ = false;
};

}  // namespace kiln
