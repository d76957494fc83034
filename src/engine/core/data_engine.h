// TDataEngine: the storage engine object of a process.
//
// It holds the engine settings and the limits derived from them, the locale list,
// the engine-level sessions, the replaceable encryption and compression hooks with
// the operations that use them, and the engine-wide error context; it is the one
// place where engine failures are raised (RaiseError). Every table file of the
// process goes through its file registry (Files()).
//
// Lifecycle: created inactive; Start computes the limits and makes it active, Stop
// makes it inactive again. Settings, signature and hooks change only while it is
// inactive ("Cannot perform this operation when the engine is active"); assigning
// the value a setting already has never fails. Sessions live until freed or until
// the engine is destroyed.
//
// Thread-safety: any thread may call in. The session list has its own lock; the
// settings, signature and hooks are only read while the engine is active, so they
// need none then. RaiseError may be called from any thread; the error lock keeps the
// context consistent until the exception has copied it. The pending file and socket
// failure codes are single engine-wide values; the last writer wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/engine_error.h"
#include "engine/base/data_locale.h"
#include "engine/base/data_password.h"
#include "engine/base/engine_hooks.h"
#include "engine/base/engine_settings.h"
#include "engine/base/md5_digest.h"
#include "engine/file/file_registry.h"

namespace kiln {

// Context values of one error, in RaiseError's parameter order. Use designated
// initialisers: RaiseError(KILN_KEYVIOL, {.index = "ByCode", .table = "Provider"}).
struct ErrorArgs {
  std::string server;
  std::uint32_t column = 0;
  std::uint32_t line = 0;
  std::string event, procedure, detail, index, field, table, database, user;
};

class TDataSession;

class TDataEngine {
 public:
  TDataEngine();
  TDataEngine(const TDataEngine&) = delete;
  TDataEngine& operator=(const TDataEngine&) = delete;
  ~TDataEngine();

  // ---- Lifecycle and settings

  bool Active() const { return active_; }
  // Computes the limits from the settings and becomes active. Starting an active
  // engine does nothing.
  void Start();
  // Becomes inactive.
  void Stop();

  const TEngineSettings& Settings() const { return settings_; }
  // Raises EDatabaseError when the engine is active and `settings` differ.
  void SetSettings(const TEngineSettings& settings);
  // The limits of the current run (before the first Start: those of the settings).
  const TEngineLimits& Limits() const { return limits_; }

  // The signature text and the digest new table headers and remote messages carry:
  // MD5 of the text, or the built-in digest for the empty text.
  const std::string& Signature() const { return signature_; }
  const TMd5Digest& SignatureDigest() const { return signature_digest_; }
  void SetSignature(const std::string& text);

  // ---- Locales: "ANSI Standard" (id 0) is the only one.

  const std::vector<TDataLocale>& Locales() const { return locales_; }
  // Case-insensitive; nullptr when there is none.
  const TDataLocale* FindLocaleByName(std::string_view name) const;
  bool LocaleIdExists(std::uint32_t id) const;
  // The sort table of a locale; unknown ids get the "ANSI Standard" table.
  const TCollationTable& GetCollation(std::uint32_t id) const;

  // ---- Sessions

  TDataSession* CreateSession();
  // Frees a session of this engine; an unknown pointer is ignored.
  void FreeSession(TDataSession* session);
  void FreeAllSessions();
  std::size_t SessionCount() const;

  // ---- Encryption, passwords and compression (the hooks' steps where set)

  const TEngineHooks& Hooks() const { return hooks_; }
  // Raises EDatabaseError when the engine is active.
  void SetHooks(TEngineHooks hooks);

  // Key schedule of `key`, initial vector and chaining value zero.
  void CryptoInit(TCipherContext& context, std::span<const std::uint8_t> key);
  // One CBC step on 8 bytes in place.
  void EncryptBlock(TCipherContext& context, TCipherBlock block);
  void DecryptBlock(TCipherContext& context, TCipherBlock block);
  // Chaining value := initial vector.
  void CryptoReset(TCipherContext& context);
  // The CBC step over every whole 8-byte block from the start of `buffer`; the last
  // length mod 8 bytes stay as they are. The chaining value is reset afterwards.
  void EncryptBuffer(TCipherContext& context, std::span<std::uint8_t> buffer);
  void DecryptBuffer(TCipherContext& context, std::span<std::uint8_t> buffer);

  // A zlib stream at `level` (1..9); raises 15001 when compression fails.
  std::vector<std::uint8_t> Compress(std::span<const std::uint8_t> data, int level);
  // Raises 15002 when `data` is not a complete zlib stream.
  std::vector<std::uint8_t> Decompress(std::span<const std::uint8_t> data);

  // ---- Custom functions (the hooks where set)

  // The declaration of `name` (letter case ignored); null when there is none, and
  // always without a lookup hook.
  std::shared_ptr<const TCustomFunction> FindCustomFunction(std::string_view name) const;
  // One call: `arguments` is the argument record of `function`, `result` its result
  // record (result record size bytes), cleared to all null first. Without a function
  // hook the result stays NULL. What the hook throws passes on.
  void CallCustomFunction(const TCustomFunction& function, std::span<const std::uint8_t> arguments,
                          std::span<std::uint8_t> result) const;

  // Text (cut to 255 characters), digest = MD5 of the text, context keyed with the
  // digest. The session is left unset.
  TDataPassword MakePassword(std::string text);
  // The digest enciphered under the password's own key: what a table header keeps.
  TPasswordCheck MakeCheckValue(TDataPassword& password);
  // Whether `check` deciphers to the password's digest.
  bool MatchesCheckValue(TDataPassword& password, const TPasswordCheck& check);

  // ---- Errors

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
  void CheckInactive() const;

  std::recursive_mutex engine_lock_;
  std::atomic<bool> active_{false};
  TEngineSettings settings_;
  TEngineLimits limits_;
  std::string signature_;
  TMd5Digest signature_digest_;
  std::vector<TDataLocale> locales_;
  TEngineHooks hooks_;

  mutable std::mutex session_list_lock_;
  std::vector<std::unique_ptr<TDataSession>> sessions_;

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
