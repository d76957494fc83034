// TArxCursor: a position over the rows of one executed query, with its orders, its
// filter and, for a live cursor, the changes written back to its table.
//
// Rows are numbered from 1 in the order the statement delivered them (the natural
// order; a row's number is its bookmark and never changes). Rows are shown along an
// order: the natural order (nullptr) or one of the cursor's index orders. A row is
// visible along an order when it was not deleted, lies within the order's scope and
// passes the filter. Moves (GotoTop, GotoBottom, Skip) pass over rows that are not
// visible; GotoRow goes to any row that was not deleted.
//
// The cursor is before the first row (BOF), on a row, or after the last row (EOF);
// a move that finds no visible row from BOF leaves the cursor at both ends.
//
// Filters: a plain or dynamic filter is tested on every move; a key-set filter admits
// the rows that passed when it was resolved and still pass; a fixed filter admits
// exactly the rows that passed when it was resolved. Resolving happens when the filter
// is set (resolve immediately) or on the first use.
//
// Thread-safety: none; the function interface serialises every call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arx/engine/arx_expression.h"
#include "arx/engine/arx_live_table.h"
#include "arx/engine/arx_order.h"
#include "arx/engine/arx_result_set.h"

namespace arx {

enum class TArxFilterKind : std::uint8_t { kPlain, kDynamic, kKeySet, kFixed };

class TArxCursor {
 public:
  TArxCursor(std::shared_ptr<TArxResultSet> rows, std::unique_ptr<TArxLiveTable> live);

  const TArxResultSet& Rows() const { return *rows_; }
  bool Live() const { return live_ != nullptr; }
  // The live table; throws ArxFailure (ARX_NOT_LIVE) for a static cursor.
  TArxLiveTable& LiveTable() const;

  // --- orders
  std::size_t OrderCount() const { return orders_.size(); }
  TArxOrder& Order(std::size_t index) { return *orders_[index]; }
  TArxOrder* FindOrder(const std::string& name);
  // Adds an order and returns its index; its rows are sorted at once.
  std::size_t AddOrder(std::unique_ptr<TArxOrder> order);

  // --- position
  void GotoBOF();
  void GotoEOF();
  void GotoTop(const TArxOrder* order);
  void GotoBottom(const TArxOrder* order);
  void Skip(const TArxOrder* order, std::int32_t rows);
  // Row numbers run from 1; false when there is no such row or it was deleted.
  bool GotoRow(std::uint32_t number);
  bool AtEOF() const { return at_eof_; }
  bool AtBOF() const { return at_bof_; }
  bool OnRow() const { return !at_bof_ && !at_eof_ && !deleted_[row_]; }
  // The current row's number from 1, 0 when not on a row.
  std::uint32_t RowNumber() const { return OnRow() ? row_ + 1 : 0; }
  // The current record; throws ArxFailure (ARX_NO_CURRENT_RECORD) when not on a row.
  const unsigned char* Record() const;
  // Whether the current row is visible along the order (false when not on a row).
  bool CurrentVisible(const TArxOrder* order);

  // --- filter
  void SetFilter(const std::string& text, TArxFilterKind kind, bool resolve_now);
  void ClearFilter();
  bool HasFilter() const { return filter_.has_value(); }
  bool Exact() const { return exact_; }
  void SetExact(bool exact) { exact_ = exact; }

  // --- counts and key positions. Options: ARX_RESPECT_FILTERS (visible rows),
  // ARX_IGNORE_FILTERS (rows not deleted), ARX_RESPECT_SCOPES (rows within the scope).
  std::uint32_t Count(const TArxOrder* order, std::uint16_t option);
  // The current row's position from 1 among the rows the option counts, along the
  // order; nullopt when not on such a row.
  std::optional<std::uint32_t> KeyNumber(const TArxOrder* order, std::uint16_t option);

  // --- changes (live cursors). A pending change starts with the first value set (an
  // edit of the current row) or with StartAppend, and ends with Write or Cancel.
  void SetValue(const ArxName& field, TArxParameterValue value);
  void StartAppend();
  void CancelChange() { pending_.reset(); }
  // Writes the pending change and leaves the cursor on the written row (a write with
  // nothing pending re-reads the current row).
  void Write();
  // Re-reads the current row from the table.
  void Refresh();
  void DeleteCurrent();

 private:
  struct Pending {
    bool append = false;
    TArxFieldValues values;
  };
  struct Filter {
    TArxExpression expression;
    TArxFilterKind kind;
    std::optional<std::vector<bool>> resolved;  // rows that passed when resolved
  };

  std::uint32_t RowAtRank(const TArxOrder* order, std::uint32_t rank) const;
  std::uint32_t RankOfRow(const TArxOrder* order, std::uint32_t row) const;
  bool PassesFilter(std::uint32_t row);
  bool Visible(const TArxOrder* order, std::uint32_t row);
  void Resolve();
  void RowsChanged();
  void RequireRow() const;
  void CheckValues(const TArxFieldValues& values) const;

  std::shared_ptr<TArxResultSet> rows_;
  std::unique_ptr<TArxLiveTable> live_;
  std::vector<bool> deleted_;
  std::vector<std::unique_ptr<TArxOrder>> orders_;
  std::uint32_t row_ = 0;
  bool at_bof_ = true;
  bool at_eof_ = false;
  std::optional<Filter> filter_;
  bool exact_ = true;
  std::optional<Pending> pending_;
};

}  // namespace arx
