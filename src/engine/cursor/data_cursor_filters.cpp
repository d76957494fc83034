// TDataCursor and its filters: what the cursor reports to them (range, index) and
// navigation over their sorted key list.
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/data_cursor_sections.h"

#include <algorithm>

#include "engine/index/index_tree.h"
#include "engine/table/record_view.h"

namespace kiln {

// Installing visibility resets the list position. On an open cursor it reports the current range
// and index at once, so the visibility starts in step with the cursor. A remote cursor refuses a
// non-null visibility but may still clear it.
void TDataCursor::SetVisibility(TCursorVisibility* visibility) {
  if (remote_ && visibility != nullptr) RaiseNotRemote("filtering");
  visibility_ = visibility;
  list_position_ = 0;
  if (visibility_ == nullptr || !open_) return;
  ReportRange();
  ReportIndex();
}

void TDataCursor::ReportRange() {
  if (visibility_ == nullptr) return;
  // With no active range, or in physical order, the visibility is told there is no range.
  if (!range_active_ || Physical()) return visibility_->AfterRangeChanged(nullptr);
  // Slot, page store, layout and keys are copied into locals so the lambdas capture values, not
  // this; later changes to range_start_ or range_end_ do not alter a reported range.
  int slot = slot_;
  TIndexPageStore* indexes = indexes_;
  const TKeyLayout* layout = &KeyLayoutOf(slot);
  KeyBytes start = range_start_, end = range_end_;
  TCursorRange range;
  // members builds a fresh tree over the captured slot on each call and lets it mark the entries
  // between start and end.
  range.members = [indexes, slot, layout, start, end](const std::function<void(std::int32_t)>& mark) {
    TIndexTree tree(*indexes, slot, [layout](KeyView a, KeyView b) { return layout->Compare(a, b); });
    tree.MarkRange(start, end, mark);
  };
  // Both bounds are inclusive: a record whose key equals end counts as inside.
  range.contains = [layout, start, end](std::span<const std::uint8_t> record) {
    KeyBytes key = layout->BuildKey(TConstRecordView(record));
    return layout->Compare(key, start) >= 0 && layout->Compare(key, end) <= 0;
  };
  visibility_->AfterRangeChanged(&range);
}

void TDataCursor::ReportIndex() {
  // A changed index makes the remembered list position meaningless, so it is reset.
  list_position_ = 0;
  if (visibility_ != nullptr) visibility_->AfterIndexChanged();
}

const std::vector<KeyBytes>* TDataCursor::OrderedList() const {
  // The list is used only when the cursor is open, in index order, without a range, with a walker,
  // and filtered. A null or empty list also yields nullptr, which sends callers to the index walk.
  if (!open_ || Physical() || range_active_ || !walker_ || !Filtered()) return nullptr;
  const std::vector<KeyBytes>* list = visibility_->OrderedKeys(slot_);
  return list != nullptr && !list->empty() ? list : nullptr;
}

bool TDataCursor::ToListElement(const std::vector<KeyBytes>& list, std::size_t position) {
  const KeyBytes& key = list[position];
  // Accepts only an exact key match. list_position_ changes only on success.
  if (!walker_->SeekFirstAtLeast(key) || KeyLayoutOf(slot_).Compare(walker_->Key(), key) != 0) return false;
  list_position_ = position;
  return true;
}

std::size_t TDataCursor::ListPositionOf(const std::vector<KeyBytes>& list) const {
  const TKeyLayout& layout = KeyLayoutOf(slot_);
  KeyView key = walker_->Key();
  // Fast path: the cached position still names the walker's key. Otherwise lower_bound finds the
  // first element not below the key, which can equal list.size().
  if (list_position_ < list.size() && layout.Compare(list[list_position_], key) == 0) return list_position_;
  auto at = std::lower_bound(list.begin(), list.end(), key,
                             [&layout](const KeyBytes& a, KeyView b) { return layout.Compare(a, b) < 0; });
  return static_cast<std::size_t>(at - list.begin());
}

// Each list primitive falls back to the index walk (nullopt) when the list does not
// name an entry of the index: the list is rebuilt with every change, so that means
// only that it is not to be trusted.

std::optional<bool> TDataCursor::ListToFirst() {
  const std::vector<KeyBytes>* list = OrderedList();
  if (list == nullptr || !ToListElement(*list, 0)) return std::nullopt;
  return true;
}

std::optional<bool> TDataCursor::ListToLast() {
  const std::vector<KeyBytes>* list = OrderedList();
  // OrderedList never returns an empty list, so size() - 1 cannot wrap.
  if (list == nullptr || !ToListElement(*list, list->size() - 1)) return std::nullopt;
  return true;
}

std::optional<bool> TDataCursor::ListToAtLeast(std::span<const std::uint8_t> key) {
  const std::vector<KeyBytes>* list = OrderedList();
  if (list == nullptr) return std::nullopt;
  const TKeyLayout& layout = KeyLayoutOf(slot_);
  auto at = std::lower_bound(list->begin(), list->end(), key,
                             [&layout](const KeyBytes& a, KeyView b) { return layout.Compare(a, b) < 0; });
  // A key above every element is a definite "no record" (false), not a fallback.
  if (at == list->end()) return false;
  if (!ToListElement(*list, static_cast<std::size_t>(at - list->begin()))) return std::nullopt;
  return true;
}

std::optional<bool> TDataCursor::ListStep(int direction) {
  const std::vector<KeyBytes>* list = OrderedList();
  if (list == nullptr || !walker_->Positioned()) return std::nullopt;
  const TKeyLayout& layout = KeyLayoutOf(slot_);
  // The key is copied because seeking moves the walker and changes what Key() refers to.
  KeyBytes from(walker_->Key().begin(), walker_->Key().end());
  std::size_t at = ListPositionOf(*list);
  // `at` is the current element, or the first one after the current entry when
  // that entry is not visible.
  bool on_element = at < list->size() && layout.Compare((*list)[at], from) == 0;
  std::size_t target;
  if (direction > 0) {
    target = on_element ? at + 1 : at;
    if (target >= list->size()) return false;
  } else {
    if (at == 0) return false;
    target = at - 1;
  }
  // When the target is not found, the walker returns to the first entry at or after the starting
  // key before falling back.
  if (ToListElement(*list, target)) return true;
  walker_->SeekFirstAtLeast(from);
  return std::nullopt;
}

std::optional<std::int64_t> TDataCursor::ListRecNo() {
  const std::vector<KeyBytes>* list = OrderedList();
  if (list == nullptr || !walker_->Positioned()) return std::nullopt;
  // Record numbers are 1-based: position 0 is record 1.
  return static_cast<std::int64_t>(ListPositionOf(*list)) + 1;
}

bool TDataCursor::ListSetRecNo(std::int64_t n) {
  const std::vector<KeyBytes>* list = OrderedList();
  if (list == nullptr) return false;
  auto size = static_cast<std::int64_t>(list->size());
  // With 3 elements, n = 0 lands on element 0 and sets bof_; n = 5 lands on element 2 and sets
  // eof_; n = 2 lands on element 1 with neither flag set.
  std::int64_t element = std::clamp<std::int64_t>(n, 1, size) - 1;
  if (!ToListElement(*list, static_cast<std::size_t>(element))) return false;
  on_crack_ = false;
  bof_ = n < 1;
  eof_ = n > size;
  LoadCurrent();
  return true;
}

}  // namespace kiln
