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
// Thread-safety: none while being built; read-only and safe to share afterwards.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arx/engine/arx_client.h"
#include "arx/engine/arx_field_codec.h"

namespace arx {

class TArxResultSet {
 public:
  // Takes names and declared types of the statement's columns.
  explicit TArxResultSet(sqlite3_stmt* statement);

  void AddRow(sqlite3_stmt* statement);
  void Finish();

  const std::vector<TArxFieldDef>& Fields() const { return fields_; }
  std::uint32_t RecordLength() const { return record_length_; }
  std::uint32_t RowCount() const { return row_count_; }
  const unsigned char* Record(std::uint32_t row) const { return records_.data() + std::size_t{row} * record_length_; }
  // The memo value a slot names (empty for 0).
  std::string_view Memo(std::uint32_t value_number) const;

  // Index of the field a name or number denotes; throws ArxFailure (ARX_FIELD_NOT_FOUND).
  std::size_t FieldIndex(const ArxName& field) const;

 private:
  void Charge(std::size_t bytes);
  void EncodeCell(const TArxFieldDef& def, const TArxCell& cell, unsigned char* slot);
  TArxFieldDef InferField(std::size_t pending_column) const;

  std::vector<TArxFieldDef> fields_;
  std::vector<std::size_t> pending_;            // field indexes typed by their values
  std::vector<TArxCell> pending_cells_;         // row-major, pending_.size() per row
  std::vector<unsigned char> records_;
  std::vector<std::string> memos_;
  std::uint32_t record_length_ = 0;            // of the declared part until Finish
  std::uint32_t row_count_ = 0;
  std::size_t charged_ = 0;
};

}  // namespace arx
