// TArxResultSet: every row of one executed query, as raw records.
//
// Built while the statement steps (AddRow per row, then Finish); afterwards immutable
// and shared by the cursor that reads it. Declared columns are encoded as each row
// arrives; columns whose type comes from their values are kept as SQLite delivered
// them until Finish knows their type, and are laid out after the declared ones (the
// field offsets say where each field is). Memo, binary and image values live beside
// the records and are numbered from 1 in arrival order.
//
// Bounded: record bytes plus memo bytes plus pending values may not exceed
// kArxMaxResultBytes (ARX_RESULT_TOO_LARGE).
//
// Rows of a table (live results) carry the table's row id, delivered by the statement
// as an extra first column; their rows may be replaced and added to afterwards
// (ReplaceRow, AppendRow), which needs every column declared.
//
// Thread-safety: none; the function interface serialises every call.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arx/engine/arx_client.h"
#include "arx/engine/arx_field_codec.h"
#include "arx/engine/arx_value.h"

namespace arx {

class TArxResultSet {
 public:
  // Takes names and declared types of the statement's columns; with `row_ids` the
  // first column is the row id and no field.
  explicit TArxResultSet(sqlite3_stmt* statement, bool row_ids = false);

  // One column of the statement's current row.
  static TArxCell CellOf(sqlite3_stmt* statement, int column);

  void AddRow(sqlite3_stmt* statement);
  void Finish();

  const std::vector<TArxFieldDef>& Fields() const { return fields_; }
  std::uint32_t RecordLength() const { return record_length_; }
  std::uint32_t RowCount() const { return row_count_; }
  const unsigned char* Record(std::uint32_t row) const { return records_.data() + std::size_t{row} * record_length_; }
  // The memo value a slot names (empty for 0).
  std::string_view Memo(std::uint32_t value_number) const;
  // The memo, binary or image value of a field of a row (empty for other fields).
  std::string_view MemoOf(std::uint32_t row, std::size_t field) const;
  // A field of a row as a value (TArxFieldCodec::Value).
  TArxValue Value(std::uint32_t row, std::size_t field) const;
  // The row id of a row (results with row ids only).
  std::int64_t RowId(std::uint32_t row) const { return row_ids_[row]; }

  // Encodes a row from cells in field order: ReplaceRow overwrites a row, AppendRow
  // adds one and returns its index. Throws ArxFailure (ARX_VALUE_OUT_OF_RANGE) when a
  // value does not fit its field, leaving the rows as they were.
  void ReplaceRow(std::uint32_t row, const std::vector<TArxCell>& cells);
  // Fails as ReplaceRow would, changing nothing.
  void CheckRow(const std::vector<TArxCell>& cells) const;
  std::uint32_t AppendRow(const std::vector<TArxCell>& cells, std::int64_t row_id);

  // Index of the field a name or number denotes; throws ArxFailure (ARX_FIELD_NOT_FOUND).
  std::size_t FieldIndex(const ArxName& field) const;

 private:
  void Charge(std::size_t bytes);
  void EncodeCell(const TArxFieldDef& def, const TArxCell& cell, unsigned char* slot);
  TArxFieldDef InferField(std::size_t pending_column) const;
  // Encodes cells into a record image; memo values go to *memos in field order.
  std::vector<unsigned char> EncodeRecord(const std::vector<TArxCell>& cells,
                                         std::vector<std::optional<std::string>>* memos) const;
  void StoreRecord(const std::vector<unsigned char>& record, std::vector<std::optional<std::string>> memos,
                   unsigned char* target);
  void ChargeMemos(const std::vector<std::optional<std::string>>& memos);

  std::vector<TArxFieldDef> fields_;
  std::vector<std::size_t> pending_;            // field indexes typed by their values
  std::vector<TArxCell> pending_cells_;         // row-major, pending_.size() per row
  std::vector<unsigned char> records_;
  std::vector<std::string> memos_;
  std::vector<std::int64_t> row_ids_;
  int first_column_ = 0;                       // 1 when the statement delivers row ids
  std::uint32_t record_length_ = 0;            // of the declared part until Finish
  std::uint32_t row_count_ = 0;
  std::size_t charged_ = 0;
};

}  // namespace arx
