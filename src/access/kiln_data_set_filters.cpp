// TKilnDataSet: the expression filter and the record-event filter in the cursor.
#include <algorithm>
#include <cstring>

#include "access/kiln_data_set.h"
#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "expr/cursor_filter_source.h"
#include "expr/engine_function.h"
#include "expr/filter_expression.h"
#include "expr/filter_list.h"
#include "expr/token_stream.h"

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

bool TKilnDataSet::FiltersActive() const {
  return remote_filter_ != 0 || (filter_list_ && filter_list_->FiltersActive());
}

void TKilnDataSet::InstallFilters() {
  InstallExpressionFilter();
  InstallEventFilter();
}

void TKilnDataSet::RemoveFilters() {
  DropRemoteFilter();
  RemoveFilter(expression_filter_);
  RemoveFilter(event_filter_);
}

void TKilnDataSet::RemoveFilter(TFilter*& filter) {
  if (filter == nullptr) return;
  TFilter* removed = filter;
  filter = nullptr;
  filter_list_->Remove(removed);
}

// Bitmaps are built from the table as it is now: the cursor catches up first. A
// text that does not compile leaves the filter installed before.
void TKilnDataSet::InstallExpressionFilter() {
  if (Filter().empty()) {
    RemoveFilter(expression_filter_);
    DropRemoteFilter();
    return;
  }
  if (cursor_->Remote()) return InstallRemoteExpressionFilter();
  TFilterAddOptions options;
  options.case_insensitive = (FilterOptions() & foCaseInsensitive) != 0;
  options.no_partial_compare = (FilterOptions() & foNoPartialCompare) != 0;
  options.estimate_costs = true;
  options.after_expressions = false;
  cursor_->Resync();
  TFilter* filter = Filters().AddExpressionFilter(Filter(), options);
  RemoveFilter(expression_filter_);
  expression_filter_ = filter;
  filter_list_->Activate(filter);
}

void TKilnDataSet::InstallEventFilter() {
  RemoveFilter(event_filter_);
  if (!OnFilterRecord()) return;
  if (cursor_->Remote()) RaiseEngineCode(KILN_REMOTEINVREQUEST, "a record filter event in a remote session");
  cursor_->Resync();
  TFilter* filter = Filters().AddCallbackFilter(
      [this](std::uint32_t, std::span<const std::uint8_t> record) { return OfferToFilterEvent(record); });
  event_filter_ = filter;
  filter_list_->Activate(filter);
}

// The server's twin of the cursor keeps the filter: the text is parsed and checked
// here (the same messages as a local filter), then travels as a token stream. A text
// that does not compile leaves the filter installed before.
void TKilnDataSet::InstallRemoteExpressionFilter() {
  const std::vector<TFieldDefinition>& fields = cursor_->Table().DataFile().Fields();
  TExpressionContext context;
  context.engine = &cursor_->Table().Engine();
  context.error_code = KILN_INVALIDFILTER;
  context.table_name = cursor_->TableName();
  std::unique_ptr<TExpToken> tree =
      ParseAndVerifyFilter(Filter(), context, fields, EngineFunctionLookup(cursor_->Table().Engine()));
  // The request has no items for the compare options: they would be lost on the way.
  if (FilterOptions() != TFilterOptions{}) {
    RaiseEngineCode(KILN_REMOTEINVREQUEST, "filter options in a remote session");
  }
  TRemoteCursorPort& port = *cursor_->RemotePort();
  std::int32_t filter = port.AddExpressionFilter(
      WriteTokenStream(*tree, static_cast<std::int32_t>(port.ServerVersion())), TRemoteFilterOptions{});
  DropRemoteFilter();
  remote_filter_ = filter;
  port.ActivateFilter(filter);
  cursor_->RemoteStateChanged();
}

void TKilnDataSet::DropRemoteFilter() {
  if (remote_filter_ == 0) return;
  std::int32_t filter = remote_filter_;
  remote_filter_ = 0;
  cursor_->RemotePort()->DropFilter(filter);
  cursor_->RemoteStateChanged();
}

bool TKilnDataSet::OfferToFilterEvent(std::span<const std::uint8_t> record) {
  std::memset(filter_buffer_.data(), 0, filter_buffer_.size());
  std::memcpy(filter_buffer_.data(), record.data(), std::min(record.size(), RecordSize()));
  WriteBookmarkFlag(filter_buffer_.data(), bfCurrent);
  return PassesFilterEvent(filter_buffer_.data());
}

void TKilnDataSet::ApplyFiltered(bool filtered) {
  if (!filtered) {
    RemoveFilters();
    return;
  }
  try {
    InstallFilters();
  } catch (...) {
    RemoveFilters();
    throw;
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
