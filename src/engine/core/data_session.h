// TDataSession: an engine-level session. It holds the session settings, the open
// database directories (TDataDirectory) and the passwords it knows.
//
// Directories: OpenDirectory reuses an open directory with the same path (and,
// when asked, the same database name), counting references; CloseDirectory frees
// it at the last reference. The name "Memory" (any case) is the in-memory
// database.
//
// Passwords: an active list and a pool of removed entries; adding a text that is in
// the pool takes the pooled entry (and its cipher context) back. Texts compare with
// regard to case. When a table's password is not among the active ones, the
// password callback may supply it (FindTablePassword).
//
// A remote session forwards its operations to a server through its remote port;
// the remote settings are kept here for the remote layer. Its directories are
// matched by database name only and opened on the server as they are made.
//
// Thread-safety: every operation of a session runs under its session lock (Lock /
// Unlock, re-entrant); the operations below take it themselves. Different sessions
// run in parallel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/data_password.h"
#include "engine/base/thread_timer.h"

namespace kiln {

class TDataEngine;
class TDataDirectory;
class TRemoteSessionPort;

enum class TLockProtocol : std::uint8_t { Pessimistic = 0, Optimistic = 1 };

struct TRemoteSettings {
  bool encryption = false;
  std::string encryption_password = "quillberrow";
  std::uint8_t compression = 0;
  std::string host;
  std::string address = "127.0.0.1";
  std::uint16_t port = 12005;
  std::string service;
  std::uint16_t timeout = 300;  // seconds
  bool ping = false;
  std::uint16_t ping_interval = 60;  // seconds
  std::string user;
  std::string password;
};

class TDataSession {
 public:
  // Asked for the password of `table` when no active password opens it. It may add
  // passwords to the session; true asks for another search.
  using PasswordCallback = std::function<bool(TDataSession& session, const std::string& table)>;

  explicit TDataSession(TDataEngine& engine);
  TDataSession(const TDataSession&) = delete;
  TDataSession& operator=(const TDataSession&) = delete;
  ~TDataSession();

  TDataEngine& Engine() const { return engine_; }

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  bool Remote() const { return remote_; }
  void SetRemote(bool remote) { remote_ = remote; }
  // Where a remote session's databases and cursors come from (not owned; set while
  // connected, null otherwise). A remote session opens no directory without it.
  TRemoteSessionPort* RemotePort() const { return remote_port_; }
  void SetRemotePort(TRemoteSessionPort* port) { remote_port_ = port; }
  // Where temporary tables go; the system's temporary directory at first.
  const std::string& PrivateDirectory() const { return private_directory_; }
  void SetPrivateDirectory(std::string directory) { private_directory_ = std::move(directory); }

  std::int32_t LockRetryCount() const { return lock_retry_count_; }
  void SetLockRetryCount(std::int32_t count) { lock_retry_count_ = count; }
  std::int32_t LockWaitTime() const { return lock_wait_time_; }  // milliseconds
  void SetLockWaitTime(std::int32_t milliseconds) { lock_wait_time_ = milliseconds; }
  TLockProtocol LockProtocol() const { return lock_protocol_; }
  void SetLockProtocol(TLockProtocol protocol) { lock_protocol_ = protocol; }
  bool ForceBufferFlush() const { return force_buffer_flush_; }
  void SetForceBufferFlush(bool force) { force_buffer_flush_ = force; }
  bool StrictChangeDetection() const { return strict_change_detection_; }
  void SetStrictChangeDetection(bool strict) { strict_change_detection_ = strict; }
  std::int32_t ProgressSteps() const { return progress_steps_; }
  void SetProgressSteps(std::int32_t steps) { progress_steps_ = steps; }

  // True while a trigger or an error event of this session runs (they may nest).
  bool InEngineEvent() const { return engine_event_depth_ > 0; }
  void EnterEngineEvent() { ++engine_event_depth_; }
  void LeaveEngineEvent() { --engine_event_depth_; }

  TRemoteSettings& RemoteSettings() { return remote_settings_; }
  const TRemoteSettings& RemoteSettings() const { return remote_settings_; }

  // The session's timer (the remote layer's pings); stopped before the session
  // goes.
  TThreadTimer& Timer() { return timer_; }

  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  std::recursive_mutex& SessionLock() { return lock_; }

  // ---- Directories

  // "Memory" (any case): the in-memory database, path as given or empty. Otherwise
  // the trimmed path (the current directory when empty) with a trailing "/".
  TDataDirectory* OpenDirectory(const std::string& database_name, const std::string& path, bool match_by_name,
                                bool keep_tables_open);
  // One reference fewer; frees the directory at the last. A directory of another
  // session (or none) is ignored.
  void CloseDirectory(TDataDirectory* directory);
  std::size_t DirectoryCount() const;

  // ---- Passwords

  void AddPassword(const std::string& text);
  void RemovePassword(const std::string& text);
  void RemoveAllPasswords();
  TDataPassword* FindPasswordByCheckValue(const TPasswordCheck& check);
  TDataPassword* FindPasswordByText(const std::string& text);
  std::size_t PasswordCount() const;
  std::size_t PooledPasswordCount() const;

  void SetPasswordCallback(PasswordCallback callback) { password_callback_ = std::move(callback); }
  // The active password whose check value is `check`; when none matches, the
  // password callback is asked and the search repeated while it answers true and
  // has changed the active list. Raises 10498 with the table name when no password
  // is found.
  TDataPassword& FindTablePassword(const TPasswordCheck& check, const std::string& table);

 private:
  TDataDirectory* OpenRemoteDirectory(const std::string& database_name, bool keep_tables_open);

  TDataEngine& engine_;
  std::string name_;
  bool remote_ = false;
  TRemoteSessionPort* remote_port_ = nullptr;
  std::string private_directory_;
  std::int32_t lock_retry_count_ = 15;
  std::int32_t lock_wait_time_ = 100;
  TLockProtocol lock_protocol_ = TLockProtocol::Pessimistic;
  bool force_buffer_flush_ = false;
  bool strict_change_detection_ = false;
  std::int32_t progress_steps_ = 20;
  int engine_event_depth_ = 0;
  TRemoteSettings remote_settings_;

  mutable std::recursive_mutex lock_;
  std::vector<std::unique_ptr<TDataDirectory>> directories_;
  std::vector<std::unique_ptr<TDataPassword>> passwords_;
  std::vector<std::unique_ptr<TDataPassword>> password_pool_;
  std::uint64_t password_changes_ = 0;
  PasswordCallback password_callback_;
  TThreadTimer timer_;
};

// The system's directory for temporary files: $TMPDIR, else /tmp, with a trailing "/".
std::string SystemTempDirectory();

}  // namespace kiln
