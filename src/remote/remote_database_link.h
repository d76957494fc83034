// TRemoteDatabaseLink: the client's hold on a database that a server opened for it
// (its handle), and the database-level requests: table names, whether a table exists,
// transactions.
//
// The link also keeps, by table name, how many cursors have the table open through
// it and the table's description as the first opening brought it: the server sends
// the description only when an opening makes that count 1, and later openings take
// it from here.
//
// Every request holds the connection's lock from its first item to the end of its
// reply (TRemoteExchange). Failures are raised by the connection (EKilnEngineError).
//
// Thread-safety: one thread at a time (the session's).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote/remote_connection.h"
#include "remote/remote_cursor_blocks.h"

namespace kiln {

// Servers from this version take the keep-tables-open item of request 60.
inline constexpr std::int64_t kRemoteKeepTablesOpenVersion = 41700;
// Servers from this version take the table list of request 110.
inline constexpr std::int64_t kRemoteTransactionTablesVersion = 40600;

// One request and its reply: holds the connection's lock, begins the request, and
// gives the buffers back however the exchange ends.
class TRemoteExchange {
 public:
  TRemoteExchange(TRemoteConnection& connection, std::uint16_t code);
  TRemoteExchange(const TRemoteExchange&) = delete;
  TRemoteExchange& operator=(const TRemoteExchange&) = delete;
  ~TRemoteExchange();

  TRemoteMessageBuilder& Request() { return connection_.Request(); }
  // Finishes, sends and receives; a non-zero result is raised.
  TRemoteMessageReader& Run();
  TRemoteMessageReader& Reply() { return connection_.Reply(); }
  // The reply's value, or 15002 when it is missing or malformed.
  template <typename T>
  T Take(std::optional<T> value) {
    if (!value) connection_.RaiseMalformed();
    return std::move(*value);
  }

 private:
  std::lock_guard<std::recursive_mutex> guard_;
  TRemoteConnection& connection_;
};

class TRemoteDatabaseLink {
 public:
  TRemoteDatabaseLink(TRemoteConnection& connection, std::string name, bool keep_tables_open = false);
  TRemoteDatabaseLink(const TRemoteDatabaseLink&) = delete;
  TRemoteDatabaseLink& operator=(const TRemoteDatabaseLink&) = delete;
  // Closes the database on the server when it is open; failures are not raised.
  ~TRemoteDatabaseLink();

  void Open();
  void Close();
  bool IsOpen() const { return handle_ != 0; }
  std::int32_t Handle() const { return handle_; }
  const std::string& Name() const { return name_; }
  // The server opened the database without locking: it acts as read only.
  bool LockingDisabled() const { return locking_disabled_; }
  TRemoteConnection& Connection() const { return connection_; }

  std::vector<std::string> TableNames();
  bool TableExists(const std::string& table);
  // `tables` empty: a transaction over every table.
  void StartTransaction(const std::vector<std::string>& tables = {});
  void Commit(bool end_transaction = true, bool flush = true);
  void Rollback();

  // Bookkeeping of the cursors' openings (see above). TableOpened returns whether the
  // reply to that opening carries the description.
  bool TableOpened(const std::string& table);
  void TableClosed(const std::string& table);
  void KeepDescription(const std::string& table, TRemoteTableDescription description);
  const TRemoteTableDescription* DescriptionOf(const std::string& table) const;

 private:
  TRemoteConnection& connection_;
  std::string name_;
  bool keep_tables_open_;
  std::int32_t handle_ = 0;
  bool locking_disabled_ = false;
  // Table names compare as the engine's directories compare them.
  struct TNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  std::map<std::string, int, TNameLess> table_uses_;
  std::map<std::string, TRemoteTableDescription, TNameLess> descriptions_;
};

}  // namespace kiln
