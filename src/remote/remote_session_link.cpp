/*
 * Maps each open TDataDirectory to a TRemoteDatabaseLink held in databases_, keyed by the
 * directory's address. Every directory-level call (table names, existence checks, cursors,
 * transactions) goes through DatabaseOf to that link, so OpenDirectory must come before any of
 * them for a directory, and CloseDirectory ends that. Password requests need no directory and go
 * straight over the shared connection.
 */
#include "remote/remote_session_link.h"

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "remote/remote_cursor_link.h"
#include "remote/remote_request_names.h"

namespace kiln {

// The server handle is stored in the directory (narrowed to 32 bits) and the link recorded only
// after Open returns. Opening the same directory again replaces the earlier link in the map, which
// destroys it.
void TRemoteSessionLink::OpenDirectory(TDataDirectory& directory) {
  auto database = std::make_unique<TRemoteDatabaseLink>(connection_, directory.DatabaseName(),
                                                        directory.KeepTablesOpen());
  database->Open();
  directory.SetRemoteHandle(static_cast<std::uint32_t>(database->Handle()));
  databases_[&directory] = std::move(database);
}

// Erasing a directory that has no link does nothing, but its handle is still reset to 0.
void TRemoteSessionLink::CloseDirectory(TDataDirectory& directory) noexcept {
  // The database link closes the server's database as it goes.
  databases_.erase(&directory);
  directory.SetRemoteHandle(0);
}

// Looks the link up by the directory's address. A directory not opened through this session raises
// KILN_REMOTEINVREQUEST naming its database.
TRemoteDatabaseLink& TRemoteSessionLink::DatabaseOf(TDataDirectory& directory) {
  auto found = databases_.find(&directory);
  if (found == databases_.end()) {
    directory.Engine().RaiseError(KILN_REMOTEINVREQUEST, {.database = directory.DatabaseName()});
  }
  return *found->second;
}

std::vector<std::string> TRemoteSessionLink::TableNames(TDataDirectory& directory) {
  return DatabaseOf(directory).TableNames();
}

bool TRemoteSessionLink::TableExists(TDataDirectory& directory, const std::string& table) {
  return DatabaseOf(directory).TableExists(table);
}

std::unique_ptr<TRemoteCursorPort> TRemoteSessionLink::OpenCursor(TDataDirectory& directory, const std::string& table,
                                                                  bool exclusive, bool read_only) {
  // Each cursor gets the current block size, which SetBlockSize keeps at 1 or more, and the caller
  // owns the cursor once it is returned. The lock protocol is set before Open.
  auto cursor = std::make_unique<TRemoteCursorLink>(DatabaseOf(directory), block_size_);
  cursor->SetPessimistic(directory.Session().LockProtocol() == TLockProtocol::Pessimistic);
  cursor->Open(table, exclusive, read_only);
  return cursor;
}

void TRemoteSessionLink::StartTransaction(TDataDirectory& directory, const std::vector<std::string>& tables) {
  DatabaseOf(directory).StartTransaction(tables);
}

void TRemoteSessionLink::Commit(TDataDirectory& directory, bool end, bool flush) {
  DatabaseOf(directory).Commit(end, flush);
}

void TRemoteSessionLink::Rollback(TDataDirectory& directory) { DatabaseOf(directory).Rollback(); }

// A null text (remove all) skips the encryption check. Otherwise the refusal comes before the
// exchange is built, so nothing is sent.
void TRemoteSessionLink::PasswordRequest(std::uint16_t code, const std::string* text) {
  if (text != nullptr && !connection_.Settings().remote.encryption) {
    connection_.Engine().RaiseError(KILN_REMOTEENCRYPTREQ,
                                    {.detail = "a table password is sent only over an encrypted connection"});
  }
  TRemoteExchange exchange(connection_, code);
  if (text != nullptr) exchange.Request().AddValue(*text);
  exchange.Run();
}

void TRemoteSessionLink::AddPassword(const std::string& text) { PasswordRequest(REQUEST_ADDPASSWORD, &text); }

void TRemoteSessionLink::RemovePassword(const std::string& text) { PasswordRequest(REQUEST_DELPASSWORD, &text); }

void TRemoteSessionLink::RemoveAllPasswords() { PasswordRequest(REQUEST_DELALLPASSWORDS, nullptr); }

}  // namespace kiln
