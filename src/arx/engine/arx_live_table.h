// TArxLiveTable: the table behind a live cursor, and how the cursor's changes are
// written back to it.
//
// A statement that asks for a live cursor (ArxStmtSetTableReadOnly 2) gets one when
// its text is one plain SELECT from one table: no DISTINCT, GROUP BY, HAVING, joins,
// compound selects, window functions or a subquery as its source (subqueries in the
// WHERE clause are fine), and every result column is a column of that table whose
// declared type the engine knows. The cursor then holds the table's row id of each row
// (the statement runs as "SELECT _rowid_, ..."). The rows are the ones the statement
// found (a key set): a row changed so that it no longer meets the WHERE clause stays,
// rows added by others do not appear.
//
// Writes name the table and its columns as SQLite reports them (quoted) and carry
// every value as a bound parameter. Each write and the reading back of the written row
// run in one savepoint, so a row that cannot be read back leaves the table unchanged.
// A new row's AUTOINC columns that were given no value take the column's highest value
// plus one, within the same statement.
//
// Thread-safety: none; the function interface serialises every call.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arx/engine/arx_order.h"
#include "arx/engine/arx_parameter_value.h"
#include "arx/engine/arx_result_set.h"

namespace arx {

class TArxDatabase;

// Pending field values by field index.
using TArxFieldValues = std::map<std::size_t, TArxParameterValue>;
// Receives the cells of a written row (field order); may throw to undo the write.
using TArxAcceptRow = std::function<void(const std::vector<TArxCell>&)>;

class TArxLiveTable {
 public:
  // The text with the row id as first result column, or nullopt when the text is not
  // a plain SELECT of one table (UTF-8, markers already numbered).
  static std::optional<std::string> WithRowIds(std::string_view sql);
  // The table that a statement made by WithRowIds reads, or nullptr when its result
  // columns are not all plain columns of one table with known declared types.
  static std::unique_ptr<TArxLiveTable> Of(TArxDatabase& database, sqlite3_stmt* statement);

  // The table's name as the engine's users spell it (Windows-1252).
  std::string TableName() const;
  // The table's indexes over the cursor's fields, sorted. Partial indexes and indexes
  // on expressions or on columns the cursor lacks are left out.
  std::vector<std::unique_ptr<TArxOrder>> Indexes(const TArxResultSet& rows) const;
  // Whether a field can be given a value (AUTOINC, ROWVERSION and MODTIME columns are
  // kept by the engine).
  static bool Writable(const TArxFieldDef& field);

  // Throw ArxFailure: ARX_RECORD_DELETED when the row no longer exists, ARX_SQL_ERROR
  // (constraint failures among them), ARX_IO_ERROR.
  std::vector<TArxCell> Read(std::int64_t row_id) const;
  void Update(std::int64_t row_id, const TArxFieldValues& values, const TArxAcceptRow& accept);
  // Returns the new row's id.
  std::int64_t Insert(const TArxFieldValues& values, const std::vector<TArxFieldDef>& fields,
                      const TArxAcceptRow& accept);
  void Delete(std::int64_t row_id);

 private:
  TArxLiveTable(TArxDatabase& database, std::string table, std::string schema, std::vector<std::string> columns)
      : database_(database), table_(std::move(table)), schema_(std::move(schema)), columns_(std::move(columns)) {}

  std::string SelectByRowId() const;

  TArxDatabase& database_;
  std::string table_;                 // UTF-8
  std::string schema_;                // UTF-8, the database holding the table
  std::vector<std::string> columns_;  // UTF-8, by field index
};

}  // namespace arx
