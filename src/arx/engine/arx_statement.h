// TArxStatement: one SQL statement of a connection: its text, parameter values and
// prepared SQLite statement.
//
// Prepare parses the markers (TArxSqlText) and prepares the text; parameter values are
// kept here and bound afresh on every execution (an unset parameter is null). Execute
// runs the statement to its end: a statement with result columns gives a
// TArxResultSet, any other the number of rows it changed. When the prepared form no
// longer matches the database (a free table was detached meanwhile) it is prepared
// again once; when that fails the statement is stale (ARX_STATEMENT_STALE).
//
// Two system procedures are understood besides SQL: "execute procedure
// sp_set_application_id(:id)" keeps the text of its one parameter as the connection's
// application id, "execute procedure sp_get_application_id()" returns it as the one
// row of column "ApplicationID". Any other "execute procedure" fails with ARX_SQL_ERROR.
//
// Thread-safety: none; the function interface serialises every call.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arx/engine/arx_client.h"
#include "arx/engine/arx_parameter_value.h"
#include "arx/engine/arx_result_set.h"

namespace arx {

class TArxDatabase;
class TArxLiveTable;

// What an execution gives: the rows of a query (nullptr for other statements) and,
// for a live cursor, its table.
struct TArxExecution {
  std::shared_ptr<TArxResultSet> rows;
  std::unique_ptr<TArxLiveTable> live;
};

class TArxStatement {
 public:
  explicit TArxStatement(TArxDatabase& database) : database_(database) {}
  ~TArxStatement();
  TArxStatement(const TArxStatement&) = delete;
  TArxStatement& operator=(const TArxStatement&) = delete;

  // Throws ArxFailure (ARX_SQL_ERROR ...); the statement is unprepared after a failure.
  void Prepare(const std::string& ansi_sql);
  bool Prepared() const { return prepared_ != nullptr || procedure_ == Procedure::kSetApplicationId; }

  // Sets every parameter the name denotes (by number: that one; by name: each marker of
  // that name, letter case ignored). ARX_PARAMETER_NOT_FOUND when none.
  void SetParameter(const ArxName& parameter, TArxParameterValue value);

  // Runs the statement. A query asked for as live (read-only option 2) gives a live
  // cursor when its text allows one (arx_live_table.h), a static one otherwise.
  TArxExecution Execute();
  // Rows changed by the last execution; nullopt for a query or before any.
  std::optional<std::uint32_t> AffectedRows() const { return affected_rows_; }

  void SetTimeout(std::uint32_t seconds) { timeout_seconds_ = seconds; }
  // Options by the ArxStmt* function that sets them.
  enum Option { kLockType, kRights, kReadOnly, kTableType, kConstrain, kReadAllColumns, kOptionCount };
  static constexpr std::uint16_t kReadWrite = 2;  // kReadOnly: a live cursor is wanted
  void SetOption(Option option, std::uint16_t value) { options_[option] = value; }
  void SetCollation(std::string collation) { collation_ = std::move(collation); }

  enum class Procedure { kNone, kSetApplicationId, kGetApplicationId };

 private:
  void Finalize();
  std::shared_ptr<TArxResultSet> SetApplicationId();
  void BindAll(sqlite3_stmt* statement);
  std::shared_ptr<TArxResultSet> Run(sqlite3_stmt* statement, bool row_ids);
  std::optional<TArxExecution> RunLive();

  TArxDatabase& database_;
  std::string ansi_sql_;                        // the text as prepared, when compiled from it
  std::string sql_;                             // UTF-8, markers as ?1, ?2, ...
  std::vector<std::string> parameter_names_;    // Windows-1252
  std::vector<TArxParameterValue> values_;
  sqlite3_stmt* prepared_ = nullptr;
  Procedure procedure_ = Procedure::kNone;
  std::optional<std::uint32_t> affected_rows_;
  std::uint32_t timeout_seconds_ = 0;
  std::uint16_t options_[kOptionCount] = {};
  std::string collation_;
};

}  // namespace arx
