// TArxCursor: a position over the rows of one executed query.
//
// Row positions run from 0; -1 is before the first row (BOF) and RowCount() after the
// last (EOF). Moves stop at either end. The rows are shared with nobody else and never
// change while the cursor lives.
//
// Thread-safety: none; the function interface serialises every call.
#pragma once

#include <cstdint>
#include <memory>

#include "arx/engine/arx_result_set.h"

namespace arx {

class TArxCursor {
 public:
  explicit TArxCursor(std::shared_ptr<const TArxResultSet> rows) : rows_(std::move(rows)) {}

  const TArxResultSet& Rows() const { return *rows_; }

  void GotoBOF() { position_ = -1; }
  void GotoTop() { position_ = Count() == 0 ? Count() : 0; }
  void GotoBottom() { position_ = Count() == 0 ? -1 : Count() - 1; }
  void GotoEOF() { position_ = Count(); }
  void Skip(std::int32_t rows);
  // Row numbers run from 1; false when there is no such row.
  bool GotoRow(std::uint32_t number);

  bool AtEOF() const { return position_ >= Count(); }
  bool AtBOF() const { return position_ < 0 || Count() == 0; }
  bool OnRow() const { return position_ >= 0 && position_ < Count(); }
  // The current row's number from 1, 0 at either end.
  std::uint32_t RowNumber() const { return OnRow() ? static_cast<std::uint32_t>(position_ + 1) : 0; }
  // The current record; throws ArxFailure (ARX_NO_CURRENT_RECORD) at either end.
  const unsigned char* Record() const;

 private:
  std::int64_t Count() const { return rows_->RowCount(); }

  std::shared_ptr<const TArxResultSet> rows_;
  std::int64_t position_ = -1;
};

}  // namespace arx
