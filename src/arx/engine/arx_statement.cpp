/*
 * Prepares and runs one SQL statement of a connection. Prepare parses the markers, recognises the
 * two system procedures and prepares the rewritten text; SetParameter stores values that BindAll
 * binds afresh on every Run. Execute tries a live run for writable queries and otherwise runs the
 * prepared statement, preparing it again once after a stale-table failure. Run steps inside a
 * RunScope and either collects rows into a TArxResultSet or counts the rows changed.
 */
#include "arx/engine/arx_statement.h"

#include <limits>

#include "arx/engine/arx_database.h"
#include "arx/engine/arx_failure.h"
#include "arx/engine/arx_live_table.h"
#include "arx/engine/arx_sql_text.h"
#include "platform/ansi_text.h"

namespace arx {
namespace {

// Ends a run on every path: resets the SQLite statement and the connection's deadline.
class RunScope {
 public:
  RunScope(TArxDatabase& database, sqlite3_stmt* statement, std::uint32_t timeout)
      : database_(database), statement_(statement) {
    database_.StartRun(timeout);
  }
  ~RunScope() {
    // Resetting here lets the same prepared statement start again from its first row on the next
    // Run, even when stepping or FailSql threw.
    sqlite3_reset(statement_);
    database_.EndRun();
  }

 private:
  TArxDatabase& database_;
  sqlite3_stmt* statement_;
};

// The system procedure an "execute procedure" text calls; kNone for any other text.
// Throws ArxFailure (ARX_SQL_ERROR) for an unknown procedure or wrong arguments.
TArxStatement::Procedure ProcedureOf(const std::string& text, std::size_t markers) {
  using Procedure = TArxStatement::Procedure;
  const std::string upper = kiln::AnsiUpperCase(kiln::Trim(text));
  static const std::string kExecute = "EXECUTE PROCEDURE";
  // rfind with position 0 is a prefix test, so any text that does not start with the words is
  // ordinary SQL.
  if (upper.rfind(kExecute, 0) != 0) return Procedure::kNone;
  const std::size_t open = upper.find('(');
  const std::size_t close = upper.rfind(')');
  // For "execute procedure sp_get_application_id()" this yields "SP_GET_APPLICATION_ID"; open and
  // close are found, nothing follows ")", and the parentheses are empty, so kGetApplicationId is
  // returned.
  const std::string name = kiln::Trim(upper.substr(kExecute.size(), open == std::string::npos ? std::string::npos : open - kExecute.size()));
  // Only semicolons and blanks may follow the last ")".
  const bool well_formed = open != std::string::npos && close != std::string::npos && close > open &&
                           kiln::Trim(upper.substr(close + 1)).find_first_not_of(";") == std::string::npos;
  if (well_formed && name == "SP_SET_APPLICATION_ID" && markers == 1) return Procedure::kSetApplicationId;
  if (well_formed && name == "SP_GET_APPLICATION_ID" && markers == 0 &&
      kiln::Trim(upper.substr(open + 1, close - open - 1)).empty()) {
    return Procedure::kGetApplicationId;
  }
  // Any other text starting with the prefix fails here and is never passed to SQLite.
  throw ArxFailure(ARX_SQL_ERROR, "SQL statement failed.  State = 42000;   NativeError = 1;  No such procedure or wrong "
                                  "arguments: " + name);
}

bool IsStaleTableError(int result, sqlite3* db) {
  // Extended result codes keep the primary code in the low byte, so the mask lets plain and
  // extended codes be tested alike.
  const int primary = result & 0xff;
  return (primary == SQLITE_ERROR || primary == SQLITE_SCHEMA) &&
         std::string(sqlite3_errmsg(db)).rfind("no such table: ", 0) == 0;
}

}  // namespace

TArxStatement::~TArxStatement() { Finalize(); }

void TArxStatement::Finalize() {
  sqlite3_finalize(prepared_);
  prepared_ = nullptr;
}

void TArxStatement::Prepare(const std::string& ansi_sql) {
  // The text this statement already holds keeps its compiled form (a query run once
  // per record prepares the same text every time); the values start empty as after
  // a new preparation. SQLite recompiles by itself after a schema change, and a free
  // table detached since is met by Execute as a stale statement.
  if (prepared_ != nullptr && procedure_ == Procedure::kNone && ansi_sql == ansi_sql_) {
    sqlite3_reset(prepared_);
    sqlite3_clear_bindings(prepared_);
    affected_rows_.reset();
    values_.assign(parameter_names_.size(), TArxParameterValue{});
    return;
  }
  // State is cleared before parsing, so if Parse, ProcedureOf or Prepare throws, Prepared() is
  // false.
  Finalize();
  ansi_sql_.clear();
  affected_rows_.reset();
  procedure_ = Procedure::kNone;
  const TArxParsedSql parsed = TArxSqlText::Parse(ansi_sql);
  const Procedure procedure = ProcedureOf(parsed.text, parsed.parameters.size());
  // Nothing is handed to SQLite here: prepared_ stays null, and Prepared() is true through
  // procedure_ alone.
  if (procedure == Procedure::kSetApplicationId) {
    procedure_ = Procedure::kSetApplicationId;
    parameter_names_ = parsed.parameters;
    values_.assign(parameter_names_.size(), TArxParameterValue{});
    return;
  }
  const bool get_id = procedure == Procedure::kGetApplicationId;
  // The procedure runs as a fixed SELECT whose one parameter BindAll fills with the application
  // id.
  const std::string sql = get_id ? "SELECT ?1 AS ApplicationID" : kiln::AnsiToUtf8(parsed.text);
  sqlite3_stmt* prepared = database_.Prepare(sql);
  if (get_id) {
    procedure_ = Procedure::kGetApplicationId;
    prepared_ = prepared;
    sql_ = sql;
    parameter_names_.clear();
    values_.clear();
    return;
  }
  // A mismatch means SQLite found markers that Parse left alone; "select :a, @b" gives one parsed
  // parameter, but SQLite counts two. The statement is finalized before throwing.
  if (sqlite3_bind_parameter_count(prepared) != static_cast<int>(parsed.parameters.size())) {
    sqlite3_finalize(prepared);
    throw ArxFailure(ARX_SQL_ERROR,
                     "SQL statement failed.  State = 42000;   NativeError = 1;  Parameter markers other than \"?\" and "
                     "\":name\" are not supported.");
  }
  prepared_ = prepared;
  sql_ = sql;
  ansi_sql_ = ansi_sql;
  parameter_names_ = parsed.parameters;
  values_.assign(parameter_names_.size(), TArxParameterValue{});
}

void TArxStatement::SetParameter(const ArxName& parameter, TArxParameterValue value) {
  if (!Prepared()) throw ArxFailure(ARX_NOT_PREPARED, "The SQL statement has not been prepared.");
  if (parameter.ByNumber()) {
    if (parameter.Number() < 1 || parameter.Number() > values_.size()) {
      throw ArxFailure(ARX_PARAMETER_NOT_FOUND, "Parameter number " + std::to_string(parameter.Number()) +
                                                    " is not in the SQL statement.");
    }
    // Numbers are 1-based: number 1 sets values_[0].
    values_[parameter.Number() - 1] = std::move(value);
    return;
  }
  bool found = false;
  // Every marker with a matching name is set, so the value is copied rather than moved; markers
  // written "?" have empty names and never match.
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (!parameter_names_[i].empty() && kiln::SameText(parameter_names_[i], parameter.Name())) {
      values_[i] = value;
      found = true;
    }
  }
  if (!found) throw ArxFailure(ARX_PARAMETER_NOT_FOUND, "Parameter not found: " + parameter.Name());
}

void TArxStatement::BindAll(sqlite3_stmt* statement) {
  sqlite3_clear_bindings(statement);
  if (procedure_ == Procedure::kGetApplicationId) {
    const std::string& id = database_.ApplicationId();
    // SQLITE_TRANSIENT makes SQLite copy the id, so the binding does not depend on the database's
    // string staying unchanged.
    const int result = sqlite3_bind_text64(statement, 1, id.data(), id.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (result != SQLITE_OK) database_.FailSql(result);
    return;
  }
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const int result = BindParameterValue(statement, static_cast<int>(i + 1), values_[i]);
    if (result != SQLITE_OK) database_.FailSql(result);
  }
}

std::shared_ptr<TArxResultSet> TArxStatement::Run(sqlite3_stmt* statement, bool row_ids) {
  BindAll(statement);
  // The scope starts after binding, so a bind failure throws before a deadline is started.
  RunScope scope(database_, statement, timeout_seconds_);
  sqlite3* db = database_.Handle();
  const sqlite3_int64 changes_before = sqlite3_total_changes64(db);
  std::shared_ptr<TArxResultSet> results;
  // A statement with result columns counts as a query even if it changes rows, so its affected
  // count stays unset.
  if (sqlite3_column_count(statement) > 0) results = std::make_shared<TArxResultSet>(statement, row_ids);
  int result;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
    if (results) results->AddRow(statement);
  }
  if (result != SQLITE_DONE) {
    if (IsStaleTableError(result, db)) throw ArxFailure(ARX_STATEMENT_STALE, "The SQL statement no longer matches the database; create it again.");
    database_.FailSql(sqlite3_extended_errcode(db));
  }
  if (results) {
    results->Finish();
    affected_rows_.reset();
  } else {
    const sqlite3_int64 changed = sqlite3_total_changes64(db) - changes_before;
    // The count is clamped to 32 bits: 5,000,000,000 changes report 4294967295.
    affected_rows_ = static_cast<std::uint32_t>(std::min<sqlite3_int64>(changed, std::numeric_limits<std::uint32_t>::max()));
  }
  return results;
}

std::shared_ptr<TArxResultSet> TArxStatement::SetApplicationId() {
  // ProcedureOf accepts this procedure only with exactly one marker, so values_ has one element.
  const TArxParameterValue& value = values_.front();
  std::string id;
  switch (value.kind) {
    case TArxParameterValue::Kind::kNull: break;
    case TArxParameterValue::Kind::kInteger: id = std::to_string(value.integer); break;
    // std::to_string prints six decimals, so 1.5 becomes "1.500000".
    case TArxParameterValue::Kind::kReal: id = std::to_string(value.real); break;
    default: id = value.bytes; break;
  }
  database_.SetApplicationId(std::move(id));
  affected_rows_ = 0;
  return nullptr;
}

std::optional<TArxExecution> TArxStatement::RunLive() {
  const std::optional<std::string> text = TArxLiveTable::WithRowIds(sql_);
  // nullopt here or below makes Execute fall back to a static cursor over the prepared statement.
  if (!text) return std::nullopt;
  sqlite3_stmt* statement = nullptr;
  try {
    statement = database_.Prepare(*text);
  } catch (const ArxFailure&) {
    return std::nullopt;  // not a table with row ids: the rows come as a static cursor
  }
  // The temporary statement is finalized on every path out, including throws from Of or Run.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(statement, &sqlite3_finalize);
  std::unique_ptr<TArxLiveTable> live = TArxLiveTable::Of(database_, statement);
  if (!live) return std::nullopt;
  return TArxExecution{Run(statement, true), std::move(live)};
}

TArxExecution TArxStatement::Execute() {
  if (!Prepared()) throw ArxFailure(ARX_NOT_PREPARED, "The SQL statement has not been prepared.");
  affected_rows_.reset();
  if (procedure_ == Procedure::kSetApplicationId) return {SetApplicationId(), nullptr};
  // Only plain SQL queries asked for as read-write try a live cursor.
  if (procedure_ == Procedure::kNone && options_[kReadOnly] == kReadWrite && sqlite3_column_count(prepared_) > 0) {
    if (std::optional<TArxExecution> live = RunLive()) return std::move(*live);
  }
  try {
    return {Run(prepared_, false), nullptr};
  } catch (const ArxFailure& failure) {
    // Only a stale-table failure is retried; every other failure propagates unchanged.
    if (failure.Code() != ARX_STATEMENT_STALE) throw;
  }
  // A free table the statement uses was detached since it was prepared: attach it
  // again by preparing anew, keeping the parameter values.
  Finalize();
  try {
    prepared_ = database_.Prepare(sql_);
  } catch (const ArxFailure& failure) {
    throw ArxFailure(ARX_STATEMENT_STALE, "The SQL statement no longer matches the database; create it again. " +
                                              std::string(failure.what()));
  }
  // A second stale failure here propagates as ARX_STATEMENT_STALE and is not retried again.
  return {Run(prepared_, false), nullptr};
}

}  // namespace arx
