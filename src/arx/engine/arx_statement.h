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
#include "arx/engine/arx_result_set.h"

namespace arx {

class TArxDatabase;

struct TArxParameterValue {
  enum class Kind { kNull, kText, kInteger, kReal, kBlob } kind = Kind::kNull;
  std::string bytes;  // UTF-8 text or blob bytes
  std::int64_t integer = 0;
  double real = 0;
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

  // Runs the statement; the result set when it has result columns, else nullptr.
  std::shared_ptr<TArxResultSet> Execute();
  // Rows changed by the last execution; nullopt for a query or before any.
  std::optional<std::uint32_t> AffectedRows() const { return affected_rows_; }

  void SetTimeout(std::uint32_t seconds) { timeout_seconds_ = seconds; }
  void SetOption(int option, std::uint16_t value) { options_[option] = value; }
  void SetCollation(std::string collation) { collation_ = std::move(collation); }

  enum class Procedure { kNone, kSetApplicationId, kGetApplicationId };

 private:
  void Finalize();
  std::shared_ptr<TArxResultSet> SetApplicationId();
  void BindAll();
  std::shared_ptr<TArxResultSet> Run();

  TArxDatabase& database_;
  std::string sql_;                             // UTF-8, markers as ?1, ?2, ...
  std::vector<std::string> parameter_names_;    // Windows-1252
  std::vector<TArxParameterValue> values_;
  sqlite3_stmt* prepared_ = nullptr;
  Procedure procedure_ = Procedure::kNone;
  std::optional<std::uint32_t> affected_rows_;
  std::uint32_t timeout_seconds_ = 0;
  std::uint16_t options_[8] = {};
  std::string collation_;
};

}  // namespace arx
