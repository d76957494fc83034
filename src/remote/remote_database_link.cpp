/*
 * Carries out the database-level requests of a remote session, each through one TRemoteExchange.
 * The exchange locks the connection and begins the request; its destructor gives the buffers back.
 * So each method fills the request, calls Run and reads the reply while the lock is held. Every
 * reply value goes through Take, which turns a missing or malformed item into the connection's
 * malformed-reply error. Per-table opening counts and kept descriptions live in two maps keyed
 * through TNameLess, and Close empties both.
 */
#include "remote/remote_database_link.h"

#include "platform/ansi_text.h"
#include "remote/remote_request_names.h"

namespace kiln {

TRemoteExchange::TRemoteExchange(TRemoteConnection& connection, std::uint16_t code)
    : guard_(connection.Lock()), connection_(connection) {
  // The lock is already held here, because guard_ is declared before connection_ and so is built
  // first. No other thread can add items between this begin and the end of the reply.
  connection_.BeginRequest(code);
}

// This runs however the exchange ends, also when Run or Take raises. guard_ is destroyed only
// after this body, so the buffers are given back before the lock is released.
TRemoteExchange::~TRemoteExchange() { connection_.ReleaseBuffers(); }

TRemoteMessageReader& TRemoteExchange::Run() {
  connection_.FinishRequest();
  // The returned reader belongs to the connection and is read while this exchange still holds the
  // lock.
  connection_.Exchange();
  return connection_.Reply();
}

TRemoteDatabaseLink::TRemoteDatabaseLink(TRemoteConnection& connection, std::string name, bool keep_tables_open)
    : connection_(connection), name_(std::move(name)), keep_tables_open_(keep_tables_open) {}

TRemoteDatabaseLink::~TRemoteDatabaseLink() {
  // Close can raise through the connection, and letting that escape a destructor during unwinding
  // would end the program.
  try {
    Close();
  } catch (...) {
    // The server frees the database with the session.
  }
}

void TRemoteDatabaseLink::Open() {
  // A handle of 0 means closed, so a second Open sends nothing.
  if (IsOpen()) return;
  TRemoteExchange exchange(connection_, REQUEST_OPENDATADIR);
  exchange.Request().AddValue(name_);
  // Servers below 41700, say 41100, receive only the name, so keep_tables_open_ has no effect for
  // them.
  if (connection_.ServerVersion() >= kRemoteKeepTablesOpenVersion) {
    exchange.Request().AddNumber<std::uint8_t>(keep_tables_open_);
  }
  TRemoteMessageReader& reply = exchange.Run();
  std::int32_t handle = exchange.Take(reply.ReadNumber<std::int32_t>());
  locking_disabled_ = exchange.Take(ReadFlag(reply));
  // The handle is stored only after both reply items were read. A malformed reply raises in Take
  // and leaves the link closed.
  handle_ = handle;
}

void TRemoteDatabaseLink::Close() {
  if (!IsOpen()) return;
  std::int32_t handle = handle_;
  // Clearing the handle before the request means a close that raises still leaves the link closed,
  // and the destructor will not try again.
  handle_ = 0;
  table_uses_.clear();
  descriptions_.clear();
  TRemoteExchange exchange(connection_, REQUEST_CLOSEDATADIR);
  exchange.Request().AddNumber(handle);
  exchange.Run();
}

std::vector<std::string> TRemoteDatabaseLink::TableNames() {
  TRemoteExchange exchange(connection_, REQUEST_GETTABLENAMES);
  exchange.Request().AddNumber(handle_);
  TRemoteMessageReader& reply = exchange.Run();
  std::int32_t count = exchange.Take(reply.ReadNumber<std::int32_t>());
  // Every name takes at least one item header: a count the payload cannot hold is refused.
  if (count < 0 || static_cast<std::size_t>(count) > reply.Payload().size() / 4) connection_.RaiseMalformed();
  std::vector<std::string> names;
  // The check above caps count at a quarter of the payload size. A 40-byte payload can never
  // reserve more than 10 entries, whatever count the server claims.
  names.reserve(count);
  for (std::int32_t i = 0; i < count; ++i) names.push_back(exchange.Take(ReadShortText(reply)));
  return names;
}

bool TRemoteDatabaseLink::TableExists(const std::string& table) {
  TRemoteExchange exchange(connection_, REQUEST_TABLEEXISTS);
  exchange.Request().AddNumber(handle_);
  exchange.Request().AddValue(table);
  return exchange.Take(ReadFlag(exchange.Run()));
}

void TRemoteDatabaseLink::StartTransaction(const std::vector<std::string>& tables) {
  TRemoteExchange exchange(connection_, REQUEST_STARTTRANS);
  exchange.Request().AddNumber(handle_);
  // Below 40600 only the handle is sent, whatever `tables` holds.
  if (connection_.ServerVersion() >= kRemoteTransactionTablesVersion) {
    exchange.Request().AddNumber(static_cast<std::int32_t>(tables.size()));
    for (const std::string& table : tables) exchange.Request().AddValue(table);
  }
  exchange.Run();
}

void TRemoteDatabaseLink::Commit(bool end_transaction, bool flush) {
  TRemoteExchange exchange(connection_, REQUEST_COMMITTRANS);
  exchange.Request().AddNumber(handle_);
  // Each bool goes out as a one-byte value, 0 or 1.
  exchange.Request().AddNumber<std::uint8_t>(end_transaction);
  exchange.Request().AddNumber<std::uint8_t>(flush);
  exchange.Run();
}

void TRemoteDatabaseLink::Rollback() {
  TRemoteExchange exchange(connection_, REQUEST_ROLLBACKTRANS);
  exchange.Request().AddNumber(handle_);
  exchange.Run();
}

bool TRemoteDatabaseLink::TNameLess::operator()(const std::string& a, const std::string& b) const {
  // Both names are trimmed before AnsiCompareText, so names that differ only in what Trim removes
  // share one map entry.
  return AnsiCompareText(Trim(a), Trim(b)) < 0;
}

// operator[] inserts a count of 0 for a new name. The first opening therefore makes it 1 and
// returns true, and a second opening makes it 2 and returns false.
bool TRemoteDatabaseLink::TableOpened(const std::string& table) { return ++table_uses_[table] == 1; }

void TRemoteDatabaseLink::TableClosed(const std::string& table) {
  auto use = table_uses_.find(table);
  // Closing a table that has no count is ignored.
  if (use == table_uses_.end()) return;
  // The description goes with the last use. The next opening brings the count back to 1 and so
  // fetches the description again.
  if (--use->second == 0) {
    table_uses_.erase(use);
    descriptions_.erase(table);
  }
}

void TRemoteDatabaseLink::KeepDescription(const std::string& table, TRemoteTableDescription description) {
  // A description already kept for the name is replaced.
  descriptions_[table] = std::move(description);
}

const TRemoteTableDescription* TRemoteDatabaseLink::DescriptionOf(const std::string& table) const {
  auto found = descriptions_.find(table);
  // The pointer stays valid until TableClosed or Close erases the entry.
  return found == descriptions_.end() ? nullptr : &found->second;
}

}  // namespace kiln
