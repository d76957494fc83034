/*
 * Keeps a cursor's filters in order, with one records bitmap per filter. From these it derives the
 * cursor's visible set, its count and, when few records pass, a sorted key list of the current
 * index. Filters marked after_expressions_ start from the bitmaps of the active filters before
 * them. Each change to the list or to activation runs UpdateFlags, then builds the affected
 * bitmaps in list order, then RebuildVisibility, then RebuildKeyList, because each step reads what
 * the one before it produced. RecordChanged and RecordDeleted instead adjust the bits of a single
 * record and drop the key list.
 */
#include "expr/filter_list.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "engine/core/data_engine.h"
#include "engine/table/record_view.h"
#include "expr/expression_context.h"
#include "expr/expression_preparer.h"
#include "expr/filter_bitmap_builder.h"
#include "expr/filter_expression.h"
#include "expr/filter_optimiser.h"

namespace kiln {
namespace {

// Every error raised through this context carries KILN_INVALIDFILTER and the table's name.
TExpressionContext FilterContext(const TFilterCursor& cursor) {
  TExpressionContext context;
  context.engine = cursor.engine;
  context.error_code = KILN_INVALIDFILTER;
  context.table_name = cursor.table_name;
  return context;
}

}  // namespace

TFilterList::TFilterList(TFilterCursor cursor)
    : cursor_(std::move(cursor)), evaluator_(FilterContext(cursor_)), reader_(cursor_.fields, cursor_.blobs) {
  if (cursor_.engine == nullptr || cursor_.records == nullptr)
    throw std::invalid_argument("a filter list needs an engine and a record source");
  functions_ = EngineFunctionLookup(*cursor_.engine);
  evaluator_.SetFunctionLookup(functions_);
}

TFilterList::~TFilterList() = default;

void TFilterList::CheckRoom() const {
  if (filters_.size() >= kMaxFilters) cursor_.engine->RaiseError(KILN_INTERNALLIMIT, {.table = cursor_.table_name});
}

std::size_t TFilterList::IndexOf(const TFilter* handle) const {
  for (std::size_t i = 0; i < filters_.size(); ++i)
    if (filters_[i].get() == handle) return i;
  // A handle that is not in this list, including one already removed, raises KILN_NOSUCHFILTER.
  cursor_.engine->RaiseError(KILN_NOSUCHFILTER, {.table = cursor_.table_name});
}

TFilter* TFilterList::AddExpressionFilter(std::string_view text, const TFilterAddOptions& options) {
  CheckRoom();
  if (text.empty()) cursor_.engine->RaiseError(KILN_INVALIDFILTER, {.table = cursor_.table_name});
  return AddExpressionFilter(ParseAndVerifyFilter(text, FilterContext(cursor_), cursor_.fields, functions_), options);
}

TFilter* TFilterList::AddExpressionFilter(std::unique_ptr<TExpToken> verified, const TFilterAddOptions& options) {
  CheckRoom();
  if (!verified) cursor_.engine->RaiseError(KILN_INVALIDFILTER, {.table = cursor_.table_name});
  // The tree is prepared and optimised here, but the new filter starts inactive, so no bitmap is
  // built until it is activated.
  TurnRootComparison(*verified);
  TExpressionPreparer preparer(FilterContext(cursor_), evaluator_);
  auto filter = std::unique_ptr<TFilter>(new TFilter());
  filter->expression_ = preparer.Prepare(*verified, {options.no_partial_compare, options.case_insensitive});
  filter->after_expressions_ = options.after_expressions;
  filter->estimate_costs_ = options.estimate_costs;
  // Optimise reports whether it reordered AND operands, and it leaves on the root the level that
  // becomes the filter's level.
  filter->reordered_ = TFilterOptimiser(cursor_).Optimise(filter->expression_, options.estimate_costs);
  filter->level_ = filter->expression_->optimisation_level;
  return Insert(std::move(filter));
}

TFilter* TFilterList::AddCallbackFilter(TFilterCallback callback) {
  CheckRoom();
  if (!callback) cursor_.engine->RaiseError(KILN_INVALIDFILTER, {.table = cursor_.table_name});
  auto filter = std::unique_ptr<TFilter>(new TFilter());
  filter->callback_ = std::move(callback);
  // A callback filter is appended at the end and marked after_expressions_, so it sees only the
  // records that earlier active filters kept. Its level stays none.
  filter->after_expressions_ = true;
  filters_.push_back(std::move(filter));
  return filters_.back().get();
}

TFilter* TFilterList::Insert(std::unique_ptr<TFilter> filter) {
  // A new filter goes in front of the first after_expressions_ filter. Example: for [E1, C1],
  // where C1 is a callback, adding E2 gives [E1, E2, C1].
  auto at = std::find_if(filters_.begin(), filters_.end(), [](const auto& f) { return f->after_expressions_; });
  return filters_.insert(at, std::move(filter))->get();
}

void TFilterList::Activate(TFilter* handle) {
  ActivateOne(*filters_[IndexOf(handle)]);
}

void TFilterList::ActivateAll() {
  auto started = std::chrono::steady_clock::now();
  // Every filter is marked active before any build so that SyncCursorRange sees them. The builds
  // then run in list order, so each later filter ANDs bitmaps that are already built.
  for (auto& filter : filters_) filter->active_ = true;
  UpdateFlags();
  for (auto& filter : filters_) BuildBitmap(*filter);
  RebuildVisibility();
  RebuildKeyList();
  last_activation_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void TFilterList::ActivateOne(TFilter& filter) {
  auto started = std::chrono::steady_clock::now();
  filter.active_ = true;
  UpdateFlags();
  BuildBitmap(filter);
  RebuildVisibility();
  RebuildKeyList();
  last_activation_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void TFilterList::Deactivate(TFilter* handle) {
  std::size_t at = IndexOf(handle);
  filters_[at]->active_ = false;
  UpdateFlags();
  // Later active filters that started from this filter's result are built again. Full-level
  // filters and plain expression filters did not use that result.
  RebuildDependents(at);
  RebuildVisibility();
  RebuildKeyList();
}

void TFilterList::RebuildDependents(std::size_t from) {
  for (std::size_t i = from; i < filters_.size(); ++i) {
    TFilter& filter = *filters_[i];
    if (filter.active_ && filter.after_expressions_ && filter.level_ != kOptimisationFull) BuildBitmap(filter);
  }
}

void TFilterList::DeactivateAll() {
  for (auto& filter : filters_) filter->active_ = false;
  UpdateFlags();
  RebuildVisibility();
  RebuildKeyList();
}

void TFilterList::Remove(TFilter* handle) {
  std::size_t at = IndexOf(handle);
  bool was_active = filters_[at]->active_;
  filters_.erase(filters_.begin() + static_cast<std::ptrdiff_t>(at));
  UpdateFlags();
  if (was_active) RebuildDependents(at);
  RebuildVisibility();
  RebuildKeyList();
}

void TFilterList::RemoveAll() {
  filters_.clear();
  UpdateFlags();
  RebuildVisibility();
  RebuildKeyList();
}

void TFilterList::Refresh(TFilter* handle) {
  TFilter& filter = *filters_[IndexOf(handle)];
  // Refreshing an inactive filter does nothing; its bitmap is built when it is activated.
  if (!filter.active_) return;
  BuildBitmap(filter);
  RebuildVisibility();
  RebuildKeyList();
}

void TFilterList::RebuildAll() {
  for (auto& filter : filters_)
    if (filter->active_) BuildBitmap(*filter);
  RebuildVisibility();
  RebuildKeyList();
}

void TFilterList::SetRange(const TRecordsBitmap* range) {
  cursor_range_.reset();
  // Only the pointer is kept, so that bitmap must stay alive while it is the range. All active
  // filters are then built again over it.
  range_ = range;
  RebuildAll();
}

void TFilterList::AfterRangeChanged(const TCursorRange* range) {
  // With no range given and none held, there is nothing to undo. When no filter is active, only
  // the key list is dropped.
  if (range == nullptr && !cursor_range_) return;
  if (UsesCursorRange() || cursor_range_) range_ = nullptr;
  cursor_range_.reset();
  if (range != nullptr) cursor_range_ = *range;
  SyncCursorRange();
  if (filters_active_) {
    RebuildAll();
  } else {
    key_list_.clear();
    key_list_slot_ = -1;
  }
}

void TFilterList::AfterTableChanged() {
  if (UsesCursorRange()) BuildCursorRange();
  RebuildAll();
}

void TFilterList::UpdateFlags() {
  filters_active_ = std::any_of(filters_.begin(), filters_.end(), [](const auto& f) { return f->active_; });
  SyncCursorRange();
}

void TFilterList::SyncCursorRange() {
  // The cursor range plays a part only while filters are active. Without them range_ is cleared,
  // and the bitmap is built again when filters become active.
  if (!cursor_range_) return;
  if (!filters_active_) {
    range_ = nullptr;
  } else if (range_ == nullptr) {
    BuildCursorRange();
  }
}

void TFilterList::BuildCursorRange() {
  std::uint32_t slots = cursor_.records->PhysicalRecordCount();
  cursor_range_bitmap_.Resize(slots);
  cursor_range_bitmap_.ClearAll();
  cursor_range_->members([&](std::int32_t number) {
    if (number > 0 && static_cast<std::uint32_t>(number) <= slots)
      cursor_range_bitmap_.Set(static_cast<std::uint32_t>(number));
  });
  range_ = &cursor_range_bitmap_;
}

void TFilterList::BuildBitmap(TFilter& filter) {
  std::uint32_t slots = cursor_.records->PhysicalRecordCount();
  TRecordsBitmap& bitmap = filter.bitmap_;
  bitmap.Resize(slots);
  // With no slots the bitmap stays empty and no record is read.
  if (slots == 0) return;
  if (range_ != nullptr) {
    bitmap.CopyFrom(*range_);
    // The bitmap is resized again so that a range bitmap of another size still fits the current
    // slot count.
    bitmap.Resize(slots);
  } else {
    bitmap.SetAll();
  }
  // Only after-expression filters below full level start from the bitmaps of earlier active
  // filters. Visibility ANDs every active bitmap in any case.
  if (filter.after_expressions_ && filter.level_ != kOptimisationFull) {
    for (auto& before : filters_) {
      if (before.get() == &filter) break;
      if (before->active_) bitmap.And(before->bitmap_);
    }
  }
  TFilterBitmapBuilder builder(cursor_, evaluator_, reader_);
  if (filter.callback_) builder.Scan(bitmap, filter.callback_);
  else builder.Apply(*filter.expression_, bitmap);
  records_read_ += builder.RecordsRead();
}

void TFilterList::RebuildVisibility() {
  std::uint32_t slots = cursor_.records->PhysicalRecordCount();
  if (range_ != nullptr) {
    visibility_.CopyFrom(*range_);
    visibility_.Resize(slots);
  } else {
    visibility_.Resize(slots);
    visibility_.SetAll();
  }
  for (auto& filter : filters_)
    if (filter->active_) visibility_.And(filter->bitmap_);
  // Without active filters, the free and deleted slots of the range, or of all slots, are cleared
  // here.
  if (!filters_active_) cursor_.records->RemoveDeleted(visibility_);
  visible_count_ = visibility_.Count();
  if (range_ != nullptr) visible_count_ = std::min(visible_count_, range_->Count());
}

void TFilterList::RebuildKeyList() {
  key_list_.clear();
  key_list_slot_ = -1;
  if (!filters_active_ || range_ != nullptr || cursor_.indexes == nullptr || visible_count_ == 0) return;
  std::int64_t threshold = cursor_.filter_index_threshold;
  if (threshold < 0 || threshold > 100) threshold = 1;
  std::int64_t slots = cursor_.records->PhysicalRecordCount();
  // Example: a threshold of 1 with 10,000 slots allows a key list only for at most 100 visible
  // records. A threshold below 0 or above 100 counts as 1.
  if (std::int64_t{visible_count_} * 100 > threshold * slots) return;
  int slot = cursor_.indexes->CurrentSlot();
  if (slot < 0) return;
  const TKeyLayout& layout = cursor_.indexes->Layout(slot);
  std::vector<std::uint8_t> image;
  std::vector<KeyBytes> keys;
  keys.reserve(visible_count_);
  for (std::uint32_t n = visibility_.FindNext(0); n != 0; n = visibility_.FindNext(n)) {
    ++records_read_;
    if (cursor_.records->ReadRecord(n, image)) keys.push_back(layout.BuildKey(TConstRecordView(image)));
  }
  // Keys are built from each visible record with the current index's layout and sorted by that
  // layout's comparison, not by byte order.
  std::sort(keys.begin(), keys.end(), [&](const KeyBytes& a, const KeyBytes& b) { return layout.Compare(a, b) < 0; });
  key_list_ = std::move(keys);
  key_list_slot_ = slot;
}

bool TFilterList::Passes(TFilter& filter, std::uint32_t number, std::span<const std::uint8_t> record) {
  if (filter.callback_) return filter.callback_(number, record);
  reader_.SetRecord(record);
  return evaluator_.Matches(*filter.expression_, &reader_);
}

void TFilterList::RecordChanged(std::uint32_t number, std::span<const std::uint8_t> record) {
  // The record number may lie past the current slot count, so every bitmap is grown to cover it.
  std::uint32_t slots = std::max(cursor_.records->PhysicalRecordCount(), number);
  if (UsesCursorRange()) {
    cursor_range_bitmap_.Resize(slots);
    // Membership in the cursor range is decided again from the changed record image.
    if (cursor_range_->contains(record)) cursor_range_bitmap_.Set(number);
    else cursor_range_bitmap_.Clear(number);
  }
  // A deleted record, or one outside the range, is cleared from every active filter's bitmap.
  const bool candidate = (range_ == nullptr || range_->Test(number)) && !TConstRecordView(record).IsDeleted();
  bool visible = candidate;
  for (auto& filter : filters_) {
    if (!filter->active_) continue;
    filter->bitmap_.Resize(slots);
    // Filters that see only what the filters before them kept are not asked about
    // a record those rejected; the others judge every record on their own.
    bool asked = candidate && (visible || !filter->after_expressions_);
    bool keep = asked && Passes(*filter, number, record);
    if (keep) filter->bitmap_.Set(number);
    else filter->bitmap_.Clear(number);
    // Example: with active filters [E1, C1], where C1 is after_expressions_, a record that E1
    // rejects is cleared from C1 without calling C1.
    visible = visible && keep;
  }
  bool was_visible = visibility_.Test(number);
  visibility_.Resize(slots);
  if (visible) visibility_.Set(number);
  else visibility_.Clear(number);
  // The count moves only when visibility actually changed, which keeps it in step with the bitmap.
  if (visible != was_visible) visible_count_ = visible ? visible_count_ + 1 : visible_count_ - 1;
  // A changed record may have a new key, so the key list is dropped rather than patched.
  key_list_.clear();
  key_list_slot_ = -1;
}

void TFilterList::RecordDeleted(std::uint32_t number) {
  if (UsesCursorRange() && cursor_range_bitmap_.Test(number)) cursor_range_bitmap_.Clear(number);
  for (auto& filter : filters_)
    if (filter->bitmap_.Test(number)) filter->bitmap_.Clear(number);
  // The count drops only for a record that was visible, so deleting the same number again leaves
  // it unchanged.
  if (visibility_.Test(number)) {
    visibility_.Clear(number);
    --visible_count_;
  }
  key_list_.clear();
  key_list_slot_ = -1;
}

}  // namespace kiln
