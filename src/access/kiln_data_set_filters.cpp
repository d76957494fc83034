// TKilnDataSet: the expression filter and the record-event filter in the cursor.
#include <algorithm>
#include <cstring>

#include "access/kiln_data_set.h"
#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "expr/cursor_filter_source.h"
#include "expr/filter_list.h"

namespace kiln {

// Made with the first filter; the cursor consults it from then on (an inactive
// list costs navigation nothing).
TFilterList& TKilnDataSet::Filters() {
  if (!filter_list_) {
    filter_source_ = std::make_unique<TCursorFilterSource>(*cursor_, cursor_->Table().IndexFile());
    filter_list_ = std::make_unique<TFilterList>(filter_source_->FilterCursor(cursor_->Table().Engine()));
    cursor_->SetVisibility(filter_list_.get());
  }
  return *filter_list_;
}

bool TKilnDataSet::FiltersActive() const { return filter_list_ && filter_list_->FiltersActive(); }

void TKilnDataSet::InstallFilters() {
  InstallExpressionFilter();
  InstallEventFilter();
}

void TKilnDataSet::RemoveFilters() {
  RemoveFilter(expression_filter_);
  RemoveFilter(event_filter_);
}

void TKilnDataSet::RemoveFilter(TFilter*& filter) {
  if (filter == nullptr) return;
  TFilter* removed = filter;
  filter = nullptr;
  filter_list_->Remove(removed);
}

// Bitmaps are built from the table as it is now: the cursor catches up first.
void TKilnDataSet::InstallExpressionFilter() {
  RemoveFilter(expression_filter_);
  if (Filter().empty()) return;
  TFilterAddOptions options;
  options.case_insensitive = (FilterOptions() & foCaseInsensitive) != 0;
  options.no_partial_compare = (FilterOptions() & foNoPartialCompare) != 0;
  options.estimate_costs = true;
  options.after_expressions = false;
  cursor_->Resync();
  TFilter* filter = Filters().AddExpressionFilter(Filter(), options);
  expression_filter_ = filter;
  filter_list_->Activate(filter);
}

void TKilnDataSet::InstallEventFilter() {
  RemoveFilter(event_filter_);
  if (!OnFilterRecord()) return;
  cursor_->Resync();
  TFilter* filter = Filters().AddCallbackFilter(
      [this](std::uint32_t, std::span<const std::uint8_t> record) { return OfferToFilterEvent(record); });
  event_filter_ = filter;
  filter_list_->Activate(filter);
}

bool TKilnDataSet::OfferToFilterEvent(std::span<const std::uint8_t> record) {
  std::memset(filter_buffer_.data(), 0, filter_buffer_.size());
  std::memcpy(filter_buffer_.data(), record.data(), std::min(record.size(), RecordSize()));
  WriteBookmarkFlag(filter_buffer_.data(), bfCurrent);
  return PassesFilterEvent(filter_buffer_.data());
}

void TKilnDataSet::ApplyFiltered(bool filtered) {
  if (filtered) {
    InstallFilters();
  } else {
    RemoveFilters();
  }
}

void TKilnDataSet::ApplyFilterText(const std::string& /*text*/) {
  if (Filtered()) InstallExpressionFilter();
}

void TKilnDataSet::ApplyFilterOptions(TFilterOptions /*options*/) {
  if (Filtered()) InstallExpressionFilter();
}

void TKilnDataSet::ApplyFilterEvent(const TFilterRecordEvent& /*handler*/) {
  if (Filtered()) InstallEventFilter();
}

}  // namespace kiln
