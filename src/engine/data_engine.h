// TDataEngine: the storage engine object of a process.
//
// It owns the engine-wide error context and is the one place where engine failures
// are raised (RaiseError). Settings, the file registry, locales, sessions and hooks
// are added by the modules that need them.
//
// Thread-safety: RaiseError may be called from any thread; the error lock keeps the
// context consistent until the exception has copied it. The pending file and socket
// failure codes are single engine-wide values; the last writer wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "access/engine_error.h"
#include "engine/file_registry.h"

namespace kiln {

// Context values of one error, in RaiseError's parameter order. Use designated
// initialisers: RaiseError(KILN_KEYVIOL, {.index = "ByCode", .table = "Provider"}).
struct ErrorArgs {
  std::string server;
  std::uint32_t column = 0;
  std::uint32_t line = 0;
  std::string event, procedure, detail, index, field, table, database, user;
};

class TDataEngine {
 public:
  TDataEngine() = default;
  TDataEngine(const TDataEngine&) = delete;
  TDataEngine& operator=(const TDataEngine&) = delete;

  // Clears the context, stores the code, the pending file and socket failure codes
  // and the given values, resets the pending codes and throws EKilnEngineError.
  [[noreturn]] void RaiseError(EngineErrorCode code, const ErrorArgs& args = {});
  [[noreturn]] void RaiseError(EngineErrorCode code, const std::string& server, std::uint32_t column,
                               std::uint32_t line, const std::string& event, const std::string& procedure,
                               const std::string& detail, const std::string& index, const std::string& field,
                               const std::string& table, const std::string& database, const std::string& user);

  // The message of `code` filled from the context of the last error raised.
  std::string EngineErrorText(EngineErrorCode code);

  // Maps the calling thread's errno to an engine code, stores it as the pending
  // file failure code and returns it.
  EngineErrorCode MapOSError();
  EngineErrorCode MapOSError(int os_error);

  // The remote layer's socket failure hook: stores the socket error number as the
  // pending socket failure code and throws ESocketError.
  [[noreturn]] void SocketFailure(int socket_error);

  std::uint32_t PendingFileFailureCode() const { return pending_file_failure_; }

  // The file registry: every base file of the process, physical and in memory.
  TFileRegistry& Files() { return files_; }
  std::uint32_t PendingSocketFailureCode() const { return pending_socket_failure_; }

 private:
  std::mutex error_lock_;
  EngineErrorContext context_;
  std::atomic<std::uint32_t> pending_file_failure_{0};
  std::atomic<std::uint32_t> pending_socket_failure_{0};
  // Last member: freed first, while the rest of the engine still exists.
  TFileRegistry files_{*this};
};

// The engine code for a POSIX errno value (the mapping behind MapOSError).
EngineErrorCode EngineCodeForErrno(int os_error);

// Raises `code` for a cursor's table: table and database name, the given detail and
// nothing else. A code of 0 does nothing.
void RaiseCursorError(TDataEngine& engine, EngineErrorCode code, const std::string& table,
                      const std::string& database, const std::string& detail = {});

}  // namespace kiln
