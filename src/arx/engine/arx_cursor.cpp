#include "arx/engine/arx_cursor.h"

#include <algorithm>

#include "arx/engine/arx_failure.h"

namespace arx {

void TArxCursor::Skip(std::int32_t rows) { position_ = std::clamp<std::int64_t>(position_ + rows, -1, Count()); }

bool TArxCursor::GotoRow(std::uint32_t number) {
  if (number < 1 || number > Count()) return false;
  position_ = static_cast<std::int64_t>(number) - 1;
  return true;
}

const unsigned char* TArxCursor::Record() const {
  if (!OnRow()) throw ArxFailure(ARX_NO_CURRENT_RECORD, "There is no current record.");
  return rows_->Record(static_cast<std::uint32_t>(position_));
}

}  // namespace arx
