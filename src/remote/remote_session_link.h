// TRemoteSessionLink: a remote session's databases and cursors on its server,
// reached over the session's connection: the engine session's remote port.
//
// Each open directory of the session has a database link (its server handle is
// kept in the directory too); each cursor a cursor link, which the engine cursor
// owns. Next and prior ask for `block size` records at once.
//
// Thread-safety: one thread at a time (the session's); requests hold the
// connection's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "engine/core/remote_session_port.h"
#include "remote/remote_connection.h"
#include "remote/remote_database_link.h"

namespace kiln {

class TRemoteSessionLink : public TRemoteSessionPort {
 public:
  explicit TRemoteSessionLink(TRemoteConnection& connection) : connection_(connection) {}
  TRemoteSessionLink(const TRemoteSessionLink&) = delete;
  TRemoteSessionLink& operator=(const TRemoteSessionLink&) = delete;

  void SetBlockSize(std::uint32_t size) { block_size_ = size == 0 ? 1 : size; }

  void OpenDirectory(TDataDirectory& directory) override;
  void CloseDirectory(TDataDirectory& directory) noexcept override;
  std::vector<std::string> TableNames(TDataDirectory& directory) override;
  bool TableExists(TDataDirectory& directory, const std::string& table) override;
  std::unique_ptr<TRemoteCursorPort> OpenCursor(TDataDirectory& directory, const std::string& table, bool exclusive,
                                                bool read_only) override;
  void StartTransaction(TDataDirectory& directory, const std::vector<std::string>& tables) override;
  void Commit(TDataDirectory& directory, bool end, bool flush) override;
  void Rollback(TDataDirectory& directory) override;
  // A password travels only over an enciphered connection (11277 otherwise, and
  // nothing is sent).
  void AddPassword(const std::string& text) override;
  void RemovePassword(const std::string& text) override;
  void RemoveAllPasswords() override;

 private:
  // The link of an open directory; 11308 for one this session did not open here.
  TRemoteDatabaseLink& DatabaseOf(TDataDirectory& directory);
  void PasswordRequest(std::uint16_t code, const std::string* text);

  TRemoteConnection& connection_;
  std::uint32_t block_size_ = 1;
  std::map<const TDataDirectory*, std::unique_ptr<TRemoteDatabaseLink>> databases_;
};

}  // namespace kiln
