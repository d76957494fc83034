/*
 * TArxQuery runs its SQL text through a client-engine statement handle that it keeps in statement_
 * and reuses across opens. Opening goes through OpenEngineCursor and then Execute, which checks or
 * creates the statement, sends the table options, prepares the text, takes missing parameter
 * values from the master, binds Params by position and executes. ExecSQL follows the same path and
 * closes any cursor that results. SetSQL first asks the engine to parse the new text, and only
 * then stores it and rebuilds Params. ParamsLink closes and reopens the query whenever its active
 * master reports an event.
 */
#include "arx/arx_query.h"

#include <cstdio>

#include "arx/arx_connection.h"
#include "arx/arx_param_binder.h"

namespace arx {

TArxQuery::TArxQuery(std::string name, std::string owner_name)
    : TArxExtendedDataSet(std::move(name), std::move(owner_name)) {}

// The link is removed first so that the master cannot call DataEvent on a query that is part way
// through destruction.
TArxQuery::~TArxQuery() {
  if (data_source_ != nullptr) data_source_->RemoveDataLink(params_link_);
  try {
    Close();
  } catch (const std::exception&) {
    // Nothing can be reported from a destructor.
  }
  // This runs after Close even when Close threw, so the engine statement is always released.
  CloseStatement();
}

// Closing a statement in the engine also closes every cursor made from it (CloseCursorsWhere in
// the client).
void TArxQuery::CloseStatement() {
  if (statement_ > 0) ArxCloseSQLStatement(statement_);  // 5106: the engine closed it already
  statement_ = -1;
  prepared_ = false;
}

// Unlike CloseStatement, this only drops the handle numbers and makes no engine call.
void TArxQuery::ForgetHandles() {
  TArxDataSet::ForgetHandles();
  statement_ = -1;
  prepared_ = false;
}

// ---------------------------------------------------------------- properties

void TArxQuery::SetSQL(const std::string& text) {
  // Assigning the same text does nothing, so an open query and its parameter values stay as they
  // are.
  if (text == sql_) return;
  Close();
  UnPrepare();
  // The buffer starts at 256 characters. On ARX_INSUFFICIENT_BUFFER the engine writes back the
  // size it needs, including the terminating zero, and the call is repeated with a larger buffer.
  // Only the result is used, not the names.
  std::vector<char> names(256);
  auto length = static_cast<std::uint32_t>(names.size());
  ArxResult result = ArxGetSQLStmtParams(text.c_str(), names.data(), &length);
  if (result == ARX_INSUFFICIENT_BUFFER) {
    names.resize(length + 1u);
    length = static_cast<std::uint32_t>(names.size());
    result = ArxGetSQLStmtParams(text.c_str(), names.data(), &length);
  }
  // A parse failure reaches Check before sql_ is assigned, so rejected text leaves the query's SQL
  // and Params unchanged.
  Check(result);
  sql_ = text;
  // With ParamCheck off, Params is left as the caller built it.
  if (param_check_) {
    kiln::TParams fresh;
    kiln::ParseParams(text, true, fresh);
    // Values from the old list are assigned into the freshly parsed one before it replaces
    // params_.
    fresh.AssignValues(params_);
    params_ = std::move(fresh);
  }
}

void TArxQuery::SetSQLLines(const std::vector<std::string>& lines) {
  std::string text;
  // For example, {"select *", "from t"} becomes "select *\nfrom t", with no trailing newline.
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
  SetSQL(text);
}

void TArxQuery::SetSQLTimeout(int seconds) {
  sql_timeout_ = seconds;
  // A negative value is sent as 0. When there is no statement yet, EnsureStatement sends the
  // timeout to the new statement.
  if (statement_ > 0) Check(ArxSetSQLTimeout(statement_, static_cast<std::uint32_t>(std::max(seconds, 0))));
}

void TArxQuery::SetSourceTableType(TArxTableTypes type) {
  // XBN is refused unless the connection is a data dictionary.
  if (type == ttArxXBN && (ArxConnection() == nullptr || !ArxConnection()->IsDictionary())) {
    RaiseComponentError(kNoXbnMessage);
  }
  TArxDataSet::SetSourceTableType(type);
}

std::string TArxQuery::Version() const {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  char letter = ' ';
  char description[128] = {};
  std::uint16_t length = sizeof description - 1;
  // If the engine call fails, the bare component version is returned.
  if (ArxGetVersion(&major, &minor, &letter, description, &length) != ARX_SUCCESS) return kArxQueryVersion;
  char text[64];
  std::snprintf(text, sizeof text, "%s (Arx client %u.%02u", kArxQueryVersion, major, minor);
  std::string version = text;
  // The engine's ArxGetVersion always sets the letter to ' ', so no letter is appended.
  if (letter != ' ' && letter != '\0') version += letter;
  return version + ")";
}

// ---------------------------------------------------------------- statement

void TArxQuery::Prepare() {
  // A statement cannot be prepared while the data set has an open cursor.
  if (HandleIsOpen()) RaiseComponentError(kOpenDataSetMessage);
  EnsureStatement();
  SetStatementOptions();
  prepared_ = true;
  Check(ArxPrepareSQL(statement_, sql_.c_str()));
}

void TArxQuery::UnPrepare() {
  if (HandleIsOpen()) RaiseComponentError(kOpenDataSetMessage);
  // Only the flag is cleared; the engine statement stays open for reuse.
  prepared_ = false;
}

void TArxQuery::EnsureStatement() {
  if (statement_ > 0) {
    std::uint16_t type = 0;
    // The kept number is reused only while the engine still knows it as a statement. The engine
    // hands out handles of every kind from one counter, so a stale number may now name a cursor,
    // and the type check catches that.
    if (ArxGetHandleType(statement_, &type) == ARX_SUCCESS && type == ARX_STATEMENT_HANDLE) return;
    statement_ = -1;
  }
  const ArxHandle connection = StatementConnectionHandle();
  ArxHandle statement = 0;
  Check(ArxCreateSQLStatement(connection, &statement));
  statement_ = statement;
  // A timeout of 0 is not sent, so the new statement keeps the timeout the engine gives it from
  // its connection.
  if (sql_timeout_ != 0) Check(ArxSetSQLTimeout(statement_, static_cast<std::uint32_t>(std::max(sql_timeout_, 0))));
}

std::string TArxQuery::Collation() const {
  // The table options' collation comes first, then the connection's, then the character type.
  if (!ArxTableOptions().ArxCollation.empty()) return ArxTableOptions().ArxCollation;
  if (ArxConnection() != nullptr && !ArxConnection()->ArxCollation().empty()) return ArxConnection()->ArxCollation();
  return ArxTableOptions().ArxCharType;
}

void TArxQuery::SetStatementOptions() {
  const TArxTableOptions& options = ArxTableOptions();
  const bool connection_read_only = ArxConnection() != nullptr && ArxConnection()->ReadOnly();
  std::uint16_t table_type = 1;
  switch (SourceTableType()) {
    case ttArxNTV: table_type = kArxTableNTV; break;
    case ttArxXBC: table_type = kArxTableXBC; break;
    case ttArxXBV: table_type = kArxTableXBV; break;
    // Both ttArxXBN and ttArxDefault map to the engine's XBN number.
    default: table_type = kArxTableXBN; break;
  }
  // The lock type uses 1 or 0, and the remaining flags use 1 or 2. For read-only, 2 asks for
  // writable rows, and this happens only with RequestLive on a connection that is not read-only.
  Check(ArxStmtSetTableLockType(statement_, options.ArxLockType == TArxLockType::Proprietary ? 1 : 0));
  Check(ArxStmtSetTableCollation(statement_, Collation().c_str()));
  Check(ArxStmtSetTableRights(statement_, options.ArxRightsCheck ? 1 : 2));
  Check(ArxStmtSetTableReadOnly(statement_, request_live_ && !connection_read_only ? 2 : 1));
  Check(ArxStmtSetTableType(statement_, table_type));
  Check(ArxStmtConstrainUpdates(statement_, constrained_ ? 1 : 2));
  Check(ArxStmtReadAllColumns(statement_, read_all_columns_ ? 1 : 2));
}

ArxHandle TArxQuery::Execute() {
  if (HandleIsOpen()) RaiseComponentError(kTableOpenMessage);
  EnsureStatement();
  SetStatementOptions();
  prepared_ = true;
  // Reset before the run, so it stays -1 when the engine reports no count.
  rows_affected_ = -1;
  Check(ArxPrepareSQL(statement_, sql_.c_str()));
  // Master values are filled in before binding, so they are part of this execution's parameters.
  FillParamsFromMaster();
  BindArxParams(statement_, params_, ErrorSource());
  ArxHandle cursor = 0;
  try {
    Check(ArxExecuteSQL(statement_, &cursor));
  } catch (const EARXDatabaseError& error) {
    // The code 7209 is matched in the error text. Closing the statement makes the next
    // EnsureStatement create a fresh one, and the error is rethrown.
    if (std::string(error.what()).find("7209") != std::string::npos) CloseStatement();
    throw;
  }
  try {
    if (cursor != 0) {
      std::uint16_t live = 0;
      // live_cursor_ is only updated when a cursor resulted.
      Check(ArxSqlPeekStatement(cursor, &live));
      live_cursor_ = live == 1;
    }
    std::uint32_t count = 0;
    // Asked of the statement handle, the count is the engine's number of affected rows.
    // ARX_NO_ROW_COUNT leaves rows_affected_ at -1.
    const ArxResult result = ArxGetRecordCount(statement_, ARX_IGNORE_FILTERS, &count);
    if (result != ARX_NO_ROW_COUNT) {
      Check(result);
      rows_affected_ = count;
    }
  } catch (...) {
    // Any failure after execution closes the new cursor before rethrowing, so no engine cursor is
    // left without an owner.
    if (cursor != 0) ArxCloseTable(cursor);
    throw;
  }
  return cursor;
}

ArxHandle TArxQuery::OpenEngineCursor() {
  const ArxHandle cursor = Execute();
  // A statement without a result set leaves no cursor, so the open fails with kNoCursorMessage.
  if (cursor == 0) RaiseComponentError(kNoCursorMessage);
  return cursor;
}

void TArxQuery::ExecSQL() {
  const ArxHandle cursor = Execute();
  if (cursor != 0) ArxCloseTable(cursor);
}

// ---------------------------------------------------------------- master

void TArxQuery::SetDataSource(kiln::TDataSet* master) {
  if (master == data_source_) return;
  // Raises "Circular Data Link" before anything changes when the master is this query or follows
  // it.
  CheckNoCircularLink(master);
  if (data_source_ != nullptr) data_source_->RemoveDataLink(params_link_);
  data_source_ = master;
  if (data_source_ != nullptr) data_source_->AddDataLink(params_link_);
}

void TArxQuery::FillParamsFromMaster() {
  if (data_source_ == nullptr || !data_source_->Active()) return;
  for (kiln::TParam& param : params_) {
    // Parameters given a value by the caller are kept. The others take the master field of the
    // same name on every execution.
    if (param.Bound()) continue;
    const kiln::TField& field = data_source_->FieldNamed(param.Name());
    param.SetDataType(field.DataType());
    param.SetValue(field.AsVariant());
    // The parameter is marked unassigned again after taking the value, so the next execution reads
    // the master again.
    param.SetBound(false);
  }
}

void TArxQuery::ParamsLink::DataEvent(kiln::TDataSet& master, kiln::TDataEvent event) {
  if (event == kiln::deDataSetDestroyed) {
    // A destroyed master is only forgotten; the query is not reopened.
    if (query_.data_source_ == &master) query_.data_source_ = nullptr;
    return;
  }
  // Only this query's own master, with both data sets active, triggers a close and reopen, which
  // executes the statement again.
  if (&master != query_.data_source_ || !query_.Active() || !master.Active()) return;
  query_.Close();
  query_.Open();
}

void TArxQuery::ShutCursor() {
  ReleaseHandle();
  // The statement handle is kept, but the next open prepares it again.
  prepared_ = false;
}

}  // namespace arx
