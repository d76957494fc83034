/*
 * Keeps the engine's global state: settings and the limits derived from them, the signature
 * digest, hooks for custom functions, locales, the session list and the last error's context.
 * Settings, signature and hooks can change only while the engine is inactive; Start derives the
 * limits and the file registry's share-lock offset, and Stop frees the registry's files only when
 * no session is left. Sessions are owned by a list under its own lock and destroyed after leaving
 * it. Errors fill a shared context under the error lock, folding in an OS or socket failure code
 * recorded earlier, then throw.
 */
#include "engine/core/data_engine.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "engine/core/data_session.h"
#include "engine/table/custom_function.h"
#include "engine/table/table_header.h"
#include "platform/ansi_text.h"
#include "platform/os_file.h"

namespace kiln {

namespace {

constexpr const char* kEngineActive = "Cannot perform this operation when the engine is active";

}  // namespace

// Limits start from the default settings, and the locale list starts with the ANSI standard locale
// that GetCollation falls back on.
TDataEngine::TDataEngine()
    : limits_(TEngineLimits::For(settings_.large_file_support)),
      signature_digest_(kBuiltInSignatureDigest),
      locales_{TDataLocale::AnsiStandard()} {}

TDataEngine::~TDataEngine() { FreeAllSessions(); }

void TDataEngine::CheckInactive() const {
  if (active_) throw EDatabaseError(kEngineActive);
}

void TDataEngine::Start() {
  std::lock_guard guard(engine_lock_);
  if (active_) return;
  // Limits are derived again at each start, so settings changed while inactive take effect here.
  limits_ = TEngineLimits::For(settings_.large_file_support);
  files_.SetShareLockOffset(ShareLockOffset(limits_.lock_base, static_cast<std::uint64_t>(limits_.max_record_count)));
  active_ = true;
}

void TDataEngine::Stop() {
  std::lock_guard guard(engine_lock_);
  if (!active_) return;
  // Base files are released with the engine's run, but never under a session that
  // may still hold them open: a live session keeps the registry (and the in-memory
  // tables) until it is freed.
  if (SessionCount() == 0) files_.FreeAll();
  active_ = false;
}

void TDataEngine::SetSettings(const TEngineSettings& settings) {
  std::lock_guard guard(engine_lock_);
  // Setting equal values is accepted even while active; only a real change is refused.
  if (settings == settings_) return;
  CheckInactive();
  settings_ = settings;
  limits_ = TEngineLimits::For(settings_.large_file_support);
}

void TDataEngine::SetSignature(const std::string& text) {
  std::lock_guard guard(engine_lock_);
  if (text == signature_) return;
  CheckInactive();
  signature_ = text;
  // An empty signature restores the built-in digest; any other text is replaced by its MD5 digest.
  signature_digest_ = text.empty() ? kBuiltInSignatureDigest : Md5Of(text);
}

void TDataEngine::SetHooks(TEngineHooks hooks) {
  std::lock_guard guard(engine_lock_);
  CheckInactive();
  hooks_ = std::move(hooks);
}

std::shared_ptr<const TCustomFunction> TDataEngine::FindCustomFunction(std::string_view name) const {
  return hooks_.find_custom_function ? hooks_.find_custom_function(name) : nullptr;
}

void TDataEngine::CallCustomFunction(const TCustomFunction& function, std::span<const std::uint8_t> arguments,
                                     std::span<std::uint8_t> result) const {
  if (result.size() < function.result_record_size) throw std::invalid_argument("result record too small");
  // The whole result span is zeroed, not only result_record_size bytes, so without a hook the
  // caller gets zeros.
  std::fill(result.begin(), result.end(), 0);
  if (hooks_.custom_function) hooks_.custom_function(function, arguments, result);
}

const TDataLocale* TDataEngine::FindLocaleByName(std::string_view name) const {
  for (const TDataLocale& locale : locales_) {
    if (SameText(locale.name, name)) return &locale;
  }
  return nullptr;
}

bool TDataEngine::LocaleIdExists(std::uint32_t id) const {
  return std::any_of(locales_.begin(), locales_.end(), [id](const TDataLocale& locale) { return locale.id == id; });
}

const TCollationTable& TDataEngine::GetCollation(std::uint32_t id) const {
  for (const TDataLocale& locale : locales_) {
    if (locale.id == id) return locale.collation;
  }
  // An unknown id falls back to the first locale's collation.
  return locales_.front().collation;
}

TDataSession* TDataEngine::CreateSession() {
  auto session = std::make_unique<TDataSession>(*this);
  std::lock_guard guard(session_list_lock_);
  sessions_.push_back(std::move(session));
  return sessions_.back().get();
}

void TDataEngine::FreeSession(TDataSession* session) {
  std::unique_ptr<TDataSession> freed;
  {
    std::lock_guard guard(session_list_lock_);
    auto found = std::find_if(sessions_.begin(), sessions_.end(),
                              [session](const auto& entry) { return entry.get() == session; });
    // A pointer that is not in the list is ignored, so freeing twice does nothing.
    if (found == sessions_.end()) return;
    freed = std::move(*found);
    sessions_.erase(found);
  }
  // Freed outside the list lock: closing a session's tables may take other locks.
}

void TDataEngine::FreeAllSessions() {
  std::vector<std::unique_ptr<TDataSession>> freed;
  {
    std::lock_guard guard(session_list_lock_);
    // Swapping empties the list at once; sessions are then destroyed newest first, outside the
    // lock.
    freed.swap(sessions_);
  }
  while (!freed.empty()) freed.pop_back();
}

std::size_t TDataEngine::SessionCount() const {
  std::lock_guard guard(session_list_lock_);
  return sessions_.size();
}

void TDataEngine::RaiseError(EngineErrorCode code, const ErrorArgs& args) {
  EKilnEngineError error = [&] {
    std::lock_guard lock(error_lock_);
    // The context is reset on each raise so no field of an earlier error lingers; exchange(0)
    // consumes the pending failure codes, attaching them to this error only.
    context_ = EngineErrorContext{};
    context_.code = code;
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
  // The exception is built under the lock but thrown after it is released.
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
  switch (os_error) {
    case ENOENT:
    case ENOTDIR:
      // Several errno values share one engine code; for example EEXIST and EBUSY both report an
      // access failure.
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

EngineErrorCode TDataEngine::MapOSError() { return MapOSError(errno); }

EngineErrorCode TDataEngine::MapOSError(int os_error) {
  EngineErrorCode code = EngineCodeForErrno(os_error);
  // The code is also kept as the pending file failure, attached to the next raised error.
  pending_file_failure_ = code;
  return code;
}

void TDataEngine::SocketFailure(int socket_error) {
  // The socket code is recorded for the next raised error, then ESocketError is thrown.
  pending_socket_failure_ = static_cast<std::uint32_t>(socket_error);
  throw ESocketError();
}

void RaiseCursorError(TDataEngine& engine, EngineErrorCode code, const std::string& table,
                      const std::string& database, const std::string& detail) {
  // Code 0 means success, so nothing is raised.
  if (code == 0) return;
  engine.RaiseError(code, {.detail = detail, .table = table, .database = database});
}

}  // namespace kiln
