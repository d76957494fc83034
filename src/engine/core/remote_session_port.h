// TRemoteSessionPort: what a remote session asks of its server for its databases.
// The remote layer implements it over the session's connection; the session opens
// and closes its directories through it and their cursors come from it.
//
// Failures are raised as EKilnEngineError.
//
// Thread-safety: one thread at a time (the session's).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/remote_cursor_port.h"

namespace kiln {

class TDataDirectory;

class TRemoteSessionPort {
 public:
  virtual ~TRemoteSessionPort() = default;

  // Opens the database the directory names on the server (the directory's database
  // name); CloseDirectory gives it back and does not raise.
  virtual void OpenDirectory(TDataDirectory& directory) = 0;
  virtual void CloseDirectory(TDataDirectory& directory) noexcept = 0;
  virtual std::vector<std::string> TableNames(TDataDirectory& directory) = 0;
  virtual bool TableExists(TDataDirectory& directory, const std::string& table) = 0;
  // An open server cursor on `table`.
  virtual std::unique_ptr<TRemoteCursorPort> OpenCursor(TDataDirectory& directory, const std::string& table,
                                                        bool exclusive, bool read_only) = 0;
  virtual void StartTransaction(TDataDirectory& directory, const std::vector<std::string>& tables) = 0;
  virtual void Commit(TDataDirectory& directory, bool end, bool flush) = 0;
  virtual void Rollback(TDataDirectory& directory) = 0;

  // The session's passwords, kept by the server's session too (encrypted tables open
  // there).
  virtual void AddPassword(const std::string& text) = 0;
  virtual void RemovePassword(const std::string& text) = 0;
  virtual void RemoveAllPasswords() = 0;
};

}  // namespace kiln
