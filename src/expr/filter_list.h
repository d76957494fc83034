// TFilterList: the filters of one local cursor, the visibility bitmap they give
// together with an active range, the visible-record count, and the sorted key list
// kept when few records are visible.
//
// Adding an expression filter parses it (context "filter expression", line 1,
// column 1; the engine's custom functions may be called), verifies it against the
// table's fields (the root must be Boolean), turns a root comparison whose column
// stands on the right around, prepares it with the two compare options and
// computes its optimisation levels (with cost estimates and AND reordering when
// asked). Parse, verification and type failures
// raise 10051 and add nothing. The new filter goes before the first filter with
// the after-expressions flag, else at the end. A callback filter is appended with
// that flag set and level 0. At most 64 filters: the 65th raises 9482. A handle
// not in the list raises 10050.
//
// Activation builds the filter's bitmap over the table's record slots (from the
// range's bitmap when a range is active, else from every slot; an after-expressions
// filter that is not fully optimised starts from what the active filters before it
// kept) and rebuilds the visibility bitmap: the range bitmap (or every slot)
// intersected with each active filter's bitmap. Then, when filters and no range are
// active and the visible count is above 0 and at most the threshold percentage of
// all slots, the current index's keys of the visible records are kept sorted in
// index order. An empty table builds empty bitmaps.
//
// Record maintenance: after an insert or modification each active filter tests
// the record again (a record outside an active range fails at once); after a
// delete its bit is cleared everywhere.
//
// A filter with the after-expressions flag sees only what the active filters
// before it kept; when one of those is deactivated or removed, it is built again,
// so that it does not go on hiding records it was never asked about. The visibility bitmap and count follow;
// the key list is dropped (navigation then walks the index).
//
// A cursor's key range (AfterRangeChanged) becomes the range bitmap of the records
// inside it, built from the index while some filter is active (a range alone is
// counted and walked by the cursor itself) and kept current by record maintenance.
// The key list is rebuilt when the cursor switches index.
//
// Thread-safety: none; the cursor's lock serialises every call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/cursor/cursor_visibility.h"
#include "expr/expression_evaluator.h"
#include "expr/filter.h"
#include "expr/filter_host.h"
#include "expr/record_image_reader.h"
#include "expr/records_bitmap.h"

namespace kiln {

struct TFilterAddOptions {
  bool no_partial_compare = false;
  bool case_insensitive = false;
  bool estimate_costs = true;
  bool after_expressions = false;
};

class TFilterList : public TCursorVisibility {
 public:
  static constexpr std::size_t kMaxFilters = 64;

  explicit TFilterList(TFilterCursor cursor);
  ~TFilterList() override;
  TFilterList(const TFilterList&) = delete;
  TFilterList& operator=(const TFilterList&) = delete;

  TFilter* AddExpressionFilter(std::string_view text, const TFilterAddOptions& options);
  // A tree already verified against the table (Boolean root).
  TFilter* AddExpressionFilter(std::unique_ptr<TExpToken> verified, const TFilterAddOptions& options);
  TFilter* AddCallbackFilter(TFilterCallback callback);

  void Activate(TFilter* handle);
  void ActivateAll();
  void Deactivate(TFilter* handle);
  void DeactivateAll();
  void Remove(TFilter* handle);
  void RemoveAll();
  // Rebuilds the filter's bitmap (when active) and the visibility.
  void Refresh(TFilter* handle);
  // Rebuilds every active filter, e.g. after another process changed the table.
  void RebuildAll();

  // The cursor's range bitmap (null: no range); visibility is rebuilt.
  void SetRange(const TRecordsBitmap* range);
  // The bitmap of the records inside the range, null when no range takes part.
  const TRecordsBitmap* RangeBitmap() const { return range_; }

  std::size_t Count() const { return filters_.size(); }
  TFilter* At(std::size_t i) const { return filters_.at(i).get(); }
  // Some filter is active.
  bool FiltersActive() const { return filters_active_; }
  // Filters or a range are active: navigation consults the visibility bitmap.
  bool Active() const override { return filters_active_ || range_ != nullptr; }
  const TRecordsBitmap& Visibility() const { return visibility_; }
  std::uint32_t VisibleCount() const { return visible_count_; }
  bool IsVisible(std::uint32_t number) const { return visibility_.Test(number); }

  // The sorted keys of the visible records in index KeyListSlot(); empty when none
  // is kept.
  const std::vector<KeyBytes>& KeyList() const { return key_list_; }
  int KeyListSlot() const { return key_list_slot_; }
  // Rebuilds the key list for the cursor's current index (after an index change).
  void RebuildKeyList();

  double LastActivationSeconds() const { return last_activation_seconds_; }
  // Records read by filter builds, for statistics.
  std::uint64_t RecordsRead() const { return records_read_; }

  void RecordChanged(std::uint32_t number, std::span<const std::uint8_t> record);
  void RecordDeleted(std::uint32_t number);

  // TCursorVisibility: the cursor's navigation, RecordCount and its change reports.
  bool Shows(std::int32_t number) const override { return number > 0 && IsVisible(static_cast<std::uint32_t>(number)); }
  std::int64_t ShownCount() const override { return visible_count_; }
  void AfterRecordChanged(std::int32_t number, std::span<const std::uint8_t> record) override {
    if (number > 0) RecordChanged(static_cast<std::uint32_t>(number), record);
  }
  void AfterRecordDeleted(std::int32_t number) override {
    if (number > 0) RecordDeleted(static_cast<std::uint32_t>(number));
  }
  // Another user changed the table: the range and every active filter are built again.
  void AfterTableChanged() override;
  void AfterRangeChanged(const TCursorRange* range) override;
  void AfterIndexChanged() override { RebuildKeyList(); }
  const std::vector<KeyBytes>* OrderedKeys(int slot) const override {
    return !key_list_.empty() && key_list_slot_ == slot ? &key_list_ : nullptr;
  }

 private:
  std::size_t IndexOf(const TFilter* handle) const;
  TFilter* Insert(std::unique_ptr<TFilter> filter);
  void CheckRoom() const;
  void BuildBitmap(TFilter& filter);
  bool Passes(TFilter& filter, std::uint32_t number, std::span<const std::uint8_t> record);
  void UpdateFlags();
  // Builds the cursor range's bitmap while filters are active, drops it otherwise.
  void SyncCursorRange();
  void BuildCursorRange();
  bool UsesCursorRange() const { return cursor_range_.has_value() && range_ == &cursor_range_bitmap_; }
  // Filters from position `from` on that saw only what the filters before them
  // kept are built again once one of those no longer takes part.
  void RebuildDependents(std::size_t from);
  void RebuildVisibility();
  void ActivateOne(TFilter& filter);

  TFilterCursor cursor_;
  TFunctionLookup functions_;  // the engine's custom functions
  TExpressionEvaluator evaluator_;
  TRecordImageReader reader_;
  std::vector<std::unique_ptr<TFilter>> filters_;
  const TRecordsBitmap* range_ = nullptr;
  std::optional<TCursorRange> cursor_range_;
  TRecordsBitmap cursor_range_bitmap_;
  bool filters_active_ = false;
  TRecordsBitmap visibility_;
  std::uint32_t visible_count_ = 0;
  std::vector<KeyBytes> key_list_;
  int key_list_slot_ = -1;
  double last_activation_seconds_ = 0;
  std::uint64_t records_read_ = 0;
};

}  // namespace kiln
