/*
 * TArxResultSet stores an SQLite statement's rows as fixed-length binary records, one per row,
 * laid out from each column's declared type. The constructor lays out the fields and AddRow runs
 * once per stepped row. Finish runs after the last row and gives types to columns without a known
 * declared type. After that, Value and MemoOf read values, and ReplaceRow and AppendRow write
 * them. Memo-kind values live in memos_; the record slot holds their 1-based number and length.
 * Charge keeps a running byte total and throws ARX_RESULT_TOO_LARGE once it passes
 * kArxMaxResultBytes.
 */
#include "arx/engine/arx_result_set.h"

#include <algorithm>
#include <limits>

#include "arx/engine/arx_failure.h"
#include "platform/ansi_text.h"

namespace arx {
namespace {

// The value is copied at once because SQLite's column pointers stay valid only until the statement
// moves on. A null text pointer gives empty bytes, and so does a blob with no pointer.
TArxCell ReadCell(sqlite3_stmt* statement, int column) {
  TArxCell cell;
  cell.kind = sqlite3_column_type(statement, column);
  switch (cell.kind) {
    case SQLITE_INTEGER: cell.integer = sqlite3_column_int64(statement, column); break;
    case SQLITE_FLOAT: cell.real = sqlite3_column_double(statement, column); break;
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      cell.bytes.assign(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
      break;
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
      if (bytes) cell.bytes.assign(bytes, size);
      break;
    }
    default: break;
  }
  return cell;
}

void PutSlot32(unsigned char* slot, std::uint32_t value) {
  // Writes the value little-endian; MemoOf reads it back in the same byte order.
  for (int i = 0; i < 4; ++i) slot[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

TArxCell TArxResultSet::CellOf(sqlite3_stmt* statement, int column) { return ReadCell(statement, column); }

// When row_ids is set, column 0 holds the row id and is not a field. A column with a known
// declared type gets the next offset; any other column gets no offset yet and its index goes to
// pending_.
TArxResultSet::TArxResultSet(sqlite3_stmt* statement, bool row_ids) : first_column_(row_ids ? 1 : 0) {
  const int columns = sqlite3_column_count(statement);
  for (int i = first_column_; i < columns; ++i) {
    const char* name = sqlite3_column_name(statement, i);
    const char* declared = sqlite3_column_decltype(statement, i);
    TArxFieldDef def;
    if (auto known = declared ? TArxFieldCodec::FromDeclaredType(declared) : std::nullopt) {
      def = *known;
      def.offset = record_length_;
      record_length_ += def.length;
    } else {
      def.declared = false;
      pending_.push_back(fields_.size());
    }
    def.name = kiln::Utf8ToAnsi(name ? name : "");
    fields_.push_back(std::move(def));
  }
}

void TArxResultSet::Charge(std::size_t bytes) {
  charged_ += bytes;
  // charged_ only grows, so the limit covers every row, memo and later growth together. The
  // message shifts the limit by 20 bits to state it in MiB.
  if (charged_ > kArxMaxResultBytes) {
    throw ArxFailure(ARX_RESULT_TOO_LARGE, "The result of the SQL statement exceeds " +
                                               std::to_string(kArxMaxResultBytes >> 20) + " MiB.");
  }
}

void TArxResultSet::ChargeMemos(const std::vector<std::optional<std::string>>& memos) {
  for (const auto& memo : memos) {
    if (memo) Charge(memo->size());
  }
}

void TArxResultSet::EncodeCell(const TArxFieldDef& def, const TArxCell& cell, unsigned char* slot) {
  // A null stores no memo; its slot is left as EncodeNull wrote it, so its number stays 0.
  if (cell.kind == SQLITE_NULL) {
    TArxFieldCodec::EncodeNull(def, slot);
    return;
  }
  std::string memo;
  TArxFieldCodec::Encode(def, cell, slot, &memo);
  if (TArxFieldCodec::IsMemoKind(def.type)) {
    // Both numbers must fit the slot's 32-bit fields.
    if (memo.size() > std::numeric_limits<std::uint32_t>::max() ||
        memos_.size() >= std::numeric_limits<std::uint32_t>::max()) {
      throw ArxFailure(ARX_RESULT_TOO_LARGE, "A value of column \"" + def.name + "\" is too large.");
    }
    Charge(memo.size());
    memos_.push_back(std::move(memo));
    // The slot's first 4 bytes hold the memo's 1-based number and the next 4 its length; for
    // example, a third memo of 5 bytes gives 03 00 00 00 05 00 00 00.
    PutSlot32(slot, static_cast<std::uint32_t>(memos_.size()));
    PutSlot32(slot + 4, static_cast<std::uint32_t>(memos_.back().size()));
  }
}

void TArxResultSet::AddRow(sqlite3_stmt* statement) {
  if (row_count_ == std::numeric_limits<std::uint32_t>::max()) {
    throw ArxFailure(ARX_RESULT_TOO_LARGE, "The result of the SQL statement has too many rows.");
  }
  // Each pending column is charged a TArxCell's size up front; its text or blob bytes are charged
  // separately once it is read.
  Charge(record_length_ + sizeof(TArxCell) * pending_.size());
  if (first_column_ > 0) row_ids_.push_back(sqlite3_column_int64(statement, 0));
  const std::size_t start = records_.size();
  // The record grows by the declared layout only. Pending columns stay raw in pending_cells_,
  // pending_.size() cells per row.
  records_.resize(start + record_length_);
  std::size_t pending_index = 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const int column = static_cast<int>(i) + first_column_;
    // pending_ was filled in field order, so one index walks it alongside i.
    if (pending_index < pending_.size() && pending_[pending_index] == i) {
      TArxCell cell = ReadCell(statement, column);
      Charge(cell.bytes.size());
      pending_cells_.push_back(std::move(cell));
      ++pending_index;
      continue;
    }
    const TArxFieldDef& def = fields_[i];
    EncodeCell(def, ReadCell(statement, column), records_.data() + start + def.offset);
  }
  ++row_count_;
}

TArxFieldDef TArxResultSet::InferField(std::size_t pending_column) const {
  bool text = false, real = false, blob = false, wide_integer = false;
  std::size_t longest = 0;
  // Scans every row of one pending column to choose its type and width.
  for (std::uint32_t row = 0; row < row_count_; ++row) {
    const TArxCell& cell = pending_cells_[std::size_t{row} * pending_.size() + pending_column];
    switch (cell.kind) {
      case SQLITE_TEXT:
        text = true;
        // Width is measured after Utf8ToAnsi, in bytes.
        longest = std::max(longest, kiln::Utf8ToAnsi(cell.bytes).size());
        break;
      // A float counts as 24 characters; this width matters only when the column also holds text.
      case SQLITE_FLOAT: real = true; longest = std::max<std::size_t>(longest, 24); break;
      case SQLITE_BLOB: blob = true; break;
      case SQLITE_INTEGER:
        // An integer at or below INT32_MIN, or above INT32_MAX, makes the column ARX_DOUBLE.
        if (cell.integer <= std::numeric_limits<std::int32_t>::min() || cell.integer > std::numeric_limits<std::int32_t>::max()) {
          wide_integer = true;
        }
        longest = std::max(longest, std::to_string(cell.integer).size());
        break;
      default: break;
    }
  }
  TArxFieldDef def;
  // Blob takes precedence, then text, then real or wide integer, then integer. A column of only
  // nulls has longest 0 and becomes a one-character string. Text "abc" mixed with integer 12345
  // gives ARX_STRING of length 5.
  if (blob) {
    def.type = ARX_IMAGE;
    def.length = TArxFieldCodec::kMemoSlotLength;
  } else if (text || (!real && longest == 0)) {
    def.type = longest > TArxFieldCodec::kMaxStringLength ? ARX_MEMO : ARX_STRING;
    def.length = def.type == ARX_MEMO ? TArxFieldCodec::kMemoSlotLength : static_cast<std::uint32_t>(std::max<std::size_t>(longest, 1));
  } else if (real || wide_integer) {
    def.type = ARX_DOUBLE;
    def.length = 8;
  } else {
    def.type = ARX_INTEGER;
    def.length = 4;
  }
  return def;
}

void TArxResultSet::Finish() {
  if (pending_.empty()) return;
  // Inferred fields are placed after all declared bytes, in pending_ order.
  const std::uint32_t declared_length = record_length_;
  for (std::size_t p = 0; p < pending_.size(); ++p) {
    TArxFieldDef& def = fields_[pending_[p]];
    const TArxFieldDef inferred = InferField(p);
    def.type = inferred.type;
    def.length = inferred.length;
    def.offset = record_length_;
    record_length_ += def.length;
  }
  // Charges only the bytes the inferred fields add across all rows.
  Charge(std::size_t{row_count_} * (record_length_ - declared_length));
  std::vector<unsigned char> records(std::size_t{row_count_} * record_length_);
  for (std::uint32_t row = 0; row < row_count_; ++row) {
    unsigned char* record = records.data() + std::size_t{row} * record_length_;
    // Copies each old declared record, then encodes the pending cells into the new tail. Memo
    // values found here are added to memos_ after those of the declared fields.
    std::copy_n(records_.data() + std::size_t{row} * declared_length, declared_length, record);
    for (std::size_t p = 0; p < pending_.size(); ++p) {
      const TArxFieldDef& def = fields_[pending_[p]];
      EncodeCell(def, pending_cells_[std::size_t{row} * pending_.size() + p], record + def.offset);
    }
  }
  records_ = std::move(records);
  pending_cells_.clear();
  pending_cells_.shrink_to_fit();
}

std::string_view TArxResultSet::Memo(std::uint32_t value_number) const {
  // Number 0 (a null memo) and out-of-range numbers give an empty view.
  if (value_number == 0 || value_number > memos_.size()) return {};
  return memos_[value_number - 1];
}

std::string_view TArxResultSet::MemoOf(std::uint32_t row, std::size_t field) const {
  const TArxFieldDef& def = fields_[field];
  if (!TArxFieldCodec::IsMemoKind(def.type)) return {};
  const unsigned char* slot = Record(row) + def.offset;
  const std::uint32_t number = static_cast<std::uint32_t>(slot[0]) | (static_cast<std::uint32_t>(slot[1]) << 8) |
                               (static_cast<std::uint32_t>(slot[2]) << 16) | (static_cast<std::uint32_t>(slot[3]) << 24);
  return Memo(number);
}

TArxValue TArxResultSet::Value(std::uint32_t row, std::size_t field) const {
  const TArxFieldDef& def = fields_[field];
  return TArxFieldCodec::Value(def, Record(row) + def.offset, MemoOf(row, field));
}

std::vector<unsigned char> TArxResultSet::EncodeRecord(const std::vector<TArxCell>& cells,
                                                       std::vector<std::optional<std::string>>* memos) const {
  // Builds a record without touching memos_, so an Encode failure changes nothing. The memo texts
  // come back in field order, with nullopt for nulls, and StoreRecord later fills in their slots.
  std::vector<unsigned char> record(record_length_);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const TArxFieldDef& def = fields_[i];
    unsigned char* slot = record.data() + def.offset;
    std::string memo;
    if (cells[i].kind == SQLITE_NULL) {
      TArxFieldCodec::EncodeNull(def, slot);
    } else {
      TArxFieldCodec::Encode(def, cells[i], slot, &memo);
    }
    if (TArxFieldCodec::IsMemoKind(def.type)) {
      memos->push_back(cells[i].kind == SQLITE_NULL ? std::nullopt : std::optional<std::string>(std::move(memo)));
    }
  }
  return record;
}

void TArxResultSet::StoreRecord(const std::vector<unsigned char>& record, std::vector<std::optional<std::string>> memos,
                                unsigned char* target) {
  // memos_ only grows: a replaced row's earlier memo texts remain in it.
  std::copy(record.begin(), record.end(), target);
  std::size_t next = 0;
  for (const TArxFieldDef& def : fields_) {
    if (!TArxFieldCodec::IsMemoKind(def.type)) continue;
    std::optional<std::string>& memo = memos[next++];
    if (!memo) continue;
    memos_.push_back(std::move(*memo));
    PutSlot32(target + def.offset, static_cast<std::uint32_t>(memos_.size()));
    PutSlot32(target + def.offset + 4, static_cast<std::uint32_t>(memos_.back().size()));
  }
}

void TArxResultSet::CheckRow(const std::vector<TArxCell>& cells) const {
  std::vector<std::optional<std::string>> memos;
  // Runs the encoding only so that a cell a field cannot hold throws; the result is discarded.
  EncodeRecord(cells, &memos);
}

void TArxResultSet::ReplaceRow(std::uint32_t row, const std::vector<TArxCell>& cells) {
  std::vector<std::optional<std::string>> memos;
  // Encoding, then charging, then storing means a throw in either of the first two leaves the row
  // unchanged.
  const std::vector<unsigned char> record = EncodeRecord(cells, &memos);
  ChargeMemos(memos);
  StoreRecord(record, std::move(memos), records_.data() + std::size_t{row} * record_length_);
}

std::uint32_t TArxResultSet::AppendRow(const std::vector<TArxCell>& cells, std::int64_t row_id) {
  std::vector<std::optional<std::string>> memos;
  const std::vector<unsigned char> record = EncodeRecord(cells, &memos);
  // Charges the record and its memos before growing records_. The return value is the old count,
  // so with 10 rows the new row is 10.
  Charge(record_length_);
  ChargeMemos(memos);
  records_.resize(records_.size() + record_length_);
  StoreRecord(record, std::move(memos), records_.data() + std::size_t{row_count_} * record_length_);
  row_ids_.push_back(row_id);
  return row_count_++;
}

std::size_t TArxResultSet::FieldIndex(const ArxName& field) const {
  if (field.ByNumber()) {
    // Field numbers are 1-based.
    if (field.Number() >= 1 && field.Number() <= fields_.size()) return field.Number() - 1;
    throw ArxFailure(ARX_FIELD_NOT_FOUND, "Field number " + std::to_string(field.Number()) + " is not in the cursor.");
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // With duplicate names, the first field that matches wins.
    if (kiln::SameText(fields_[i].name, field.Name())) return i;
  }
  throw ArxFailure(ARX_FIELD_NOT_FOUND, "Column not found: " + field.Name());
}

}  // namespace arx
