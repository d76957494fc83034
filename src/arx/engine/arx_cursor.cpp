/*
 * Implements the cursor over one result set. The position is a row index plus BOF/EOF flags. Moves
 * turn rows into ranks through an optional order and pass over rows that Visible rejects: deleted
 * rows, rows outside the order's scope, or rows that fail the filter. Filters are compiled against
 * the result set's fields, and the key-set and fixed kinds cache one pass flag per row. On a live
 * cursor, edits collect in a pending record and are checked by trial encoding. They are then
 * written through the live table, the written cells replace or extend the result set, and every
 * order is rebuilt.
 */
#include "arx/engine/arx_cursor.h"

#include "arx/engine/arx_failure.h"
#include "platform/ansi_text.h"

namespace arx {
namespace {

// The values of one row of a result set.
class RowView : public TArxRowValues {
 public:
  // Holds a reference to the result set, so it is only built as a temporary for one Evaluate call.
  RowView(const TArxResultSet& rows, std::uint32_t row) : rows_(rows), row_(row) {}
  TArxValue Field(std::size_t index) const override { return rows_.Value(row_, index); }

 private:
  const TArxResultSet& rows_;
  std::uint32_t row_;
};

}  // namespace

// deleted_ keeps one flag per result row; an append must push a new flag so that indexing by row
// stays in range.
TArxCursor::TArxCursor(std::shared_ptr<TArxResultSet> rows, std::unique_ptr<TArxLiveTable> live)
    : rows_(std::move(rows)), live_(std::move(live)), deleted_(rows_->RowCount(), false) {}

TArxLiveTable& TArxCursor::LiveTable() const {
  if (!live_) throw ArxFailure(ARX_NOT_LIVE, "The cursor is read-only: its rows are not those of one table.");
  return *live_;
}

// ---------------------------------------------------------------- orders

TArxOrder* TArxCursor::FindOrder(const std::string& name) {
  for (const auto& order : orders_) {
    // The first match wins, so orders sharing a name resolve to the earliest one added.
    if (kiln::SameText(order->Name(), name)) return order.get();
  }
  return nullptr;
}

std::size_t TArxCursor::AddOrder(std::unique_ptr<TArxOrder> order) {
  // The order is rebuilt over the current rows before it is stored, so it can be used as soon as
  // the index is returned.
  order->Rebuild(*rows_);
  orders_.push_back(std::move(order));
  return orders_.size() - 1;
}

std::uint32_t TArxCursor::RowAtRank(const TArxOrder* order, std::uint32_t rank) const {
  // With no order, rank and row index are the same (natural order).
  return order ? order->RowAt(rank) : rank;
}

std::uint32_t TArxCursor::RankOfRow(const TArxOrder* order, std::uint32_t row) const {
  return order ? order->RankOf(row) : row;
}

// ---------------------------------------------------------------- position

void TArxCursor::GotoBOF() {
  at_bof_ = true;
  at_eof_ = false;
}

void TArxCursor::GotoEOF() {
  at_bof_ = false;
  at_eof_ = true;
}

void TArxCursor::GotoTop(const TArxOrder* order) {
  GotoBOF();
  Skip(order, 1);
}

void TArxCursor::GotoBottom(const TArxOrder* order) {
  GotoEOF();
  Skip(order, -1);
}

void TArxCursor::Skip(const TArxOrder* order, std::int32_t rows) {
  const auto count = static_cast<std::int64_t>(rows_->RowCount());
  const bool from_bof = at_bof_;
  const bool from_eof = at_eof_;
  // The sentinels -1 (BOF) and count (EOF) make the first step land on rank 0 or on rank count-1.
  std::int64_t rank = from_bof ? -1 : (from_eof ? count : RankOfRow(order, row_));
  const int step = rows < 0 ? -1 : 1;
  for (std::int64_t left = rows < 0 ? -std::int64_t{rows} : rows; left > 0; --left) {
    do {
      rank += step;
    } while (rank >= 0 && rank < count && !Visible(order, RowAtRank(order, static_cast<std::uint32_t>(rank))));
    if (rank < 0 || rank >= count) {
      // Past an end: a cursor that found nothing from the other end is at both ends.
      at_bof_ = rank < 0 || (from_bof && left == rows);
      at_eof_ = rank >= count || (from_eof && -left == rows);
      return;
    }
    at_bof_ = false;
    at_eof_ = false;
    // row_ is updated after each successful step, so a later failing step leaves it on the last
    // visible row reached.
    row_ = RowAtRank(order, static_cast<std::uint32_t>(rank));
  }
}

bool TArxCursor::GotoRow(std::uint32_t number) {
  // Visibility is not checked, so a filtered or out-of-scope row can be reached as long as it was
  // not deleted; number 0 is rejected.
  if (number < 1 || number > rows_->RowCount() || deleted_[number - 1]) return false;
  row_ = number - 1;
  at_bof_ = false;
  at_eof_ = false;
  return true;
}

void TArxCursor::RequireRow() const {
  if (!OnRow()) throw ArxFailure(ARX_NO_CURRENT_RECORD, "There is no current record.");
}

const unsigned char* TArxCursor::Record() const {
  RequireRow();
  return rows_->Record(row_);
}

bool TArxCursor::CurrentVisible(const TArxOrder* order) { return OnRow() && Visible(order, row_); }

bool TArxCursor::Visible(const TArxOrder* order, std::uint32_t row) {
  if (deleted_[row]) return false;
  // The filter comes last because it may evaluate the expression.
  if (order && order->HasScope() && !order->InScope(row)) return false;
  return PassesFilter(row);
}

// ---------------------------------------------------------------- filter

void TArxCursor::SetFilter(const std::string& text, TArxFilterKind kind, bool resolve_now) {
  filter_ = Filter{TArxExpression::Compile(text, rows_->Fields()), kind, std::nullopt};
  if (resolve_now) Resolve();
}

void TArxCursor::ClearFilter() { filter_.reset(); }

void TArxCursor::Resolve() {
  std::vector<bool> passed(rows_->RowCount(), false);
  for (std::uint32_t row = 0; row < rows_->RowCount(); ++row) {
    // A row whose expression gives no value counts as not passing; the exact_ setting is passed
    // through.
    passed[row] = filter_->expression.Evaluate(RowView(*rows_, row), exact_).value_or(false);
  }
  filter_->resolved = std::move(passed);
}

bool TArxCursor::PassesFilter(std::uint32_t row) {
  if (!filter_) return true;
  // A key-set filter needs both the cached pass and a fresh evaluation, a fixed filter uses only
  // the cache, and plain or dynamic filters evaluate on every call.
  const bool set_based = filter_->kind == TArxFilterKind::kKeySet || filter_->kind == TArxFilterKind::kFixed;
  if (set_based && !filter_->resolved) Resolve();
  if (set_based) {
    const std::vector<bool>& passed = *filter_->resolved;
    if (row >= passed.size() || !passed[row]) return false;
    if (filter_->kind == TArxFilterKind::kFixed) return true;
  }
  return filter_->expression.Evaluate(RowView(*rows_, row), exact_).value_or(false);
}

// ---------------------------------------------------------------- counts

std::uint32_t TArxCursor::Count(const TArxOrder* order, std::uint16_t option) {
  std::uint32_t count = 0;
  for (std::uint32_t row = 0; row < rows_->RowCount(); ++row) {
    if (deleted_[row]) continue;
    // RESPECT_FILTERS uses Visible, which includes the scope; RESPECT_SCOPES tests only the scope;
    // any other option counts every row not deleted.
    if (option == ARX_RESPECT_FILTERS && !Visible(order, row)) continue;
    if (option == ARX_RESPECT_SCOPES && order && !order->InScope(row)) continue;
    ++count;
  }
  return count;
}

std::optional<std::uint32_t> TArxCursor::KeyNumber(const TArxOrder* order, std::uint16_t option) {
  if (!OnRow()) return std::nullopt;
  const auto counted = [&](std::uint32_t row) {
    if (deleted_[row]) return false;
    if (option == ARX_RESPECT_FILTERS) return Visible(order, row);
    if (option == ARX_RESPECT_SCOPES) return !order || order->InScope(row);
    return true;
  };
  if (!counted(row_)) return std::nullopt;
  std::uint32_t number = 0;
  const std::uint32_t rank = RankOfRow(order, row_);
  // Counts ranks 0 through the current rank inclusive. Example: at rank 3 with the row at rank 1
  // deleted, the result is 3.
  for (std::uint32_t r = 0; r <= rank; ++r) {
    if (counted(RowAtRank(order, r))) ++number;
  }
  return number;
}

// ---------------------------------------------------------------- changes

void TArxCursor::SetValue(const ArxName& field, TArxParameterValue value) {
  // Called only for its throw on a read-only cursor.
  LiveTable();
  const std::size_t index = rows_->FieldIndex(field);
  const TArxFieldDef& def = rows_->Fields()[index];
  if (!TArxLiveTable::Writable(def)) {
    throw ArxFailure(ARX_INVALID_ARGUMENT, "Field \"" + def.name + "\" is kept by the engine and cannot be given a value.");
  }
  // The first value starts an edit of the current row; a pending append keeps its append flag and
  // gathers the values.
  if (!pending_) {
    RequireRow();
    pending_ = Pending{};
  }
  pending_->values[index] = std::move(value);
}

void TArxCursor::StartAppend() {
  LiveTable();
  // Discards any pending edit.
  pending_ = Pending{true, {}};
}

// Each value must fit its field before anything is written.
void TArxCursor::CheckValues(const TArxFieldValues& values) const {
  for (const auto& [index, value] : values) {
    const TArxFieldDef& def = rows_->Fields()[index];
    const TArxCell cell = CellOfParameterValue(value);
    if (cell.kind == SQLITE_NULL) continue;
    std::vector<unsigned char> slot(def.length);
    std::string memo;
    // Encodes into a scratch slot that is then dropped, so a value that does not fit throws before
    // anything is written; NULL values are skipped.
    TArxFieldCodec::Encode(def, cell, slot.data(), &memo);
  }
}

void TArxCursor::Write() {
  TArxLiveTable& table = LiveTable();
  // The pending change is cleared first, so a failed check or write drops it. With nothing
  // pending, an update with no values runs on the current row.
  const Pending pending = pending_.value_or(Pending{});
  pending_.reset();
  CheckValues(pending.values);
  // The written row is checked inside the write (a row that cannot be shown undoes
  // it) and taken into the cursor once the write is committed.
  std::vector<TArxCell> written;
  const TArxAcceptRow accept = [&](const std::vector<TArxCell>& cells) {
    rows_->CheckRow(cells);
    written = cells;
  };
  if (pending.append) {
    const std::int64_t row_id = table.Insert(pending.values, rows_->Fields(), accept);
    const std::uint32_t added = rows_->AppendRow(written, row_id);
    deleted_.push_back(false);
    // A row appended after resolving is marked as not passing, so a set-based filter hides it
    // until the filter is resolved again.
    if (filter_ && filter_->resolved) filter_->resolved->push_back(false);
    RowsChanged();
    // AppendRow returns a 0-based index and GotoRow takes a number from 1.
    GotoRow(added + 1);
    return;
  }
  RequireRow();
  const std::uint32_t row = row_;
  table.Update(rows_->RowId(row), pending.values, accept);
  rows_->ReplaceRow(row, written);
  RowsChanged();
}

void TArxCursor::Refresh() {
  RequireRow();
  try {
    rows_->ReplaceRow(row_, LiveTable().Read(rows_->RowId(row_)));
  } catch (const ArxFailure& failure) {
    // When the read reports the row deleted, it is marked deleted locally before the failure is
    // rethrown, so OnRow turns false.
    if (failure.Code() == ARX_RECORD_DELETED) deleted_[row_] = true;
    throw;
  }
  RowsChanged();
}

void TArxCursor::DeleteCurrent() {
  RequireRow();
  pending_.reset();
  LiveTable().Delete(rows_->RowId(row_));
  // Marked only after the table delete succeeds; the orders are not rebuilt, and moves skip the
  // row through deleted_ instead.
  deleted_[row_] = true;
}

void TArxCursor::RowsChanged() {
  for (const auto& order : orders_) order->Rebuild(*rows_);
}

}  // namespace arx
