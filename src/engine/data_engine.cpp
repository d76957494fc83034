/*
 * Builds and throws the engine's error: RaiseError fills the shared error context under
 * error_lock_, attaches any pending file or socket failure code and throws EKilnEngineError.
 * MapOSError and SocketFailure only record a pending code, which the next RaiseError picks up and
 * clears. EngineErrorText formats a message from that same context.
 */
#include "engine/data_engine.h"

#include <cerrno>

namespace kiln {

void TDataEngine::RaiseError(EngineErrorCode code, const ErrorArgs& args) {
  // The error object is built inside the lambda so that error_lock_ is released when the lambda
  // returns, before the throw unwinds the stack.
  EKilnEngineError error = [&] {
    std::lock_guard lock(error_lock_);
    context_ = EngineErrorContext{};
    context_.code = code;
    // exchange(0) reads and clears each pending code in one step, so a recorded OS or socket
    // failure is attached to exactly one raised error.
    context_.file_failure_code = pending_file_failure_.exchange(0);
    context_.socket_failure_code = pending_socket_failure_.exchange(0);
    context_.server = args.server;
    context_.column = args.column;
    context_.line = args.line;
    context_.event = args.event;
    context_.procedure = args.procedure;
    context_.detail = args.detail;
    context_.index = args.index;
    context_.field = args.field;
    context_.table = args.table;
    context_.database = args.database;
    context_.user = args.user;
    return EKilnEngineError(context_);
  }();
  throw error;
}

void TDataEngine::RaiseError(EngineErrorCode code, const std::string& server, std::uint32_t column,
                             std::uint32_t line, const std::string& event, const std::string& procedure,
                             const std::string& detail, const std::string& index, const std::string& field,
                             const std::string& table, const std::string& database, const std::string& user) {
  RaiseError(code, ErrorArgs{server, column, line, event, procedure, detail, index, field, table, database, user});
}

std::string TDataEngine::EngineErrorText(EngineErrorCode code) {
  std::lock_guard lock(error_lock_);
  return kiln::EngineErrorText(code, context_);
}

EngineErrorCode EngineCodeForErrno(int os_error) {
  // Several errno values share one engine code: for example EEXIST and EBUSY are reported as
  // access denied, and any value not listed becomes KILN_OSUNKNOWN.
  switch (os_error) {
    case ENOENT:
    case ENOTDIR:
      return KILN_OSENOENT;
    case EMFILE:
    case ENFILE:
      return KILN_OSEMFILE;
    case EACCES:
    case EPERM:
    case EEXIST:
    case EBUSY:
    case ETXTBSY:
      return KILN_OSEACCES;
    case EBADF:
      return KILN_OSEBADF;
    case ENOMEM:
      return KILN_OSENOMEM;
    case ENODEV:
    case ENXIO:
      return KILN_OSENODEV;
    case EXDEV:
      return KILN_OSENOTSAM;
    default:
      return KILN_OSUNKNOWN;
  }
}

// Reads errno at the call, so it must run before anything else can change the calling thread's
// errno.
EngineErrorCode TDataEngine::MapOSError() { return MapOSError(errno); }

EngineErrorCode TDataEngine::MapOSError(int os_error) {
  EngineErrorCode code = EngineCodeForErrno(os_error);
  pending_file_failure_ = code;
  return code;
}

void TDataEngine::SocketFailure(int socket_error) {
  // Only recorded here; it reaches an error context when a later RaiseError takes it.
  pending_socket_failure_ = static_cast<std::uint32_t>(socket_error);
  throw ESocketError();
}

void RaiseCursorError(TDataEngine& engine, EngineErrorCode code, const std::string& table,
                      const std::string& database, const std::string& detail) {
  if (code == 0) return;
  engine.RaiseError(code, {.detail = detail, .table = table, .database = database});
}

}  // namespace kiln
