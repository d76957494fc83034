// TKilnSession: a session component. While active it holds an engine session
// (TDataSession) through which its databases open their directories; it keeps the
// list of its database components and the settings the application may change.
//
// Usage: name it (SetSessionName("snName")), choose SetSessionType(stLocal), set
// PrivateDir and the lock settings, then SetActive(true). Databases and tables
// whose SessionName is that name use it; an empty SessionName means the default
// session "Default", which exists from program start. Data sets obtain their
// database with AcquireDatabase(name) and give it back with ReleaseDatabase; a name
// that no database component carries gets a temporary database (a name that is a
// path, or contains ":" or ".", names its directory).
//
// Property rules (failures are EDatabaseError, "Name: " first when the component
// has a name): SessionName, AutoSessionName, SessionType and the remote connection
// values (encryption, pass phrase, host, address, port, service, user, password)
// are refused while active ("Cannot perform this operation on an active session")
// unless the value is the same; the lock settings, flushing, change detection,
// progress steps and PrivateDir are passed on to the engine session at once (and,
// connected, the session settings to the server, compression, time-out and progress
// steps to the connection).
// RemoteTimeout below 60 becomes 60, RemotePingInterval below 30 becomes 30,
// ProgressSteps above 100 is ignored. Session names are unique without regard to
// case ("Session name '%s' already exists").
//
// Activation: the engine starts, OnStartup runs, a missing name fails ("Session
// name is missing"), the default session activates first, then the engine session
// is made and set up. A remote session (stRemote) gives the engine session its
// remote values, connects to the server, logs in and sends the session settings;
// user and password are RemoteUser and RemotePassword, else OnRemoteLogin is asked
// (only during activation). Server and login failures arrive as the engine's errors
// (11280, 11287, ...). Any failure leaves the session inactive. Deactivation closes
// every database (temporary ones are freed, last first), logs a remote session out,
// frees the engine session and runs OnShutdown.
//
// Remote events: OnRemoteTimeout, OnRemoteSendProgress, OnRemoteReceiveProgress,
// OnRemoteTrace (only while RemoteTrace is on), OnRemoteReconnect and
// OnRemoteProcedureProgress become the connection's hooks; they may run on the ping
// thread (see access/kiln_remote_events.h).
//
// Remote pings: with RemotePing on, the connection pings the server every
// RemotePingInterval seconds from its ping thread after login, under the engine
// session's lock (which the connection shares); changing either setting while
// active restarts or stops the pings at once, and logging out stops them first.
//
// Automatic names: with AutoSessionName on, activation names the session after its
// component name and the lowest free number ("Worker_1") and gives that name to the
// databases and table data sets of the same Owner. An owner has at most one such
// session ("This auto-session already exists"), and while it is active no other
// session of the owner may be ("The active auto-session can be the only active
// session"); its name cannot be changed ("Cannot perform this operation on the
// active auto-session").
//
// Passwords of encrypted tables: AddPassword / RemovePassword; when a table needs
// one the session does not know, OnPassword is asked (it may add one and ask for
// another try); without a handler a client engine shows the password dialog
// installed with SetPasswordDialog (none in programs without windows).
//
// Thread-safety: one thread at a time (the lookups through the engine are guarded
// by the engine's lock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/kiln_engine_component.h"
#include "access/kiln_remote_events.h"
#include "engine/core/data_session.h"
#include "remote/remote_connection.h"
#include "remote/remote_session_link.h"

namespace kiln {

class TKilnDatabase;
class TKilnSession;

enum TKilnSessionType : std::uint8_t { stLocal = 0, stRemote = 1 };
enum TKilnLockProtocol : std::uint8_t { lpPessimistic = 0, lpOptimistic = 1 };

using TKilnSessionNotifyEvent = std::function<void(TKilnSession&)>;
// Asked for the password of `table`; may call AddPassword and set `retry` to try
// opening again.
// Asked for the login data of a remote session, given RemoteUser and RemotePassword;
// false declines the login.
using TKilnRemoteLoginEvent = std::function<bool(TKilnSession& session, std::string& user, std::string& password)>;
using TKilnPasswordEvent = std::function<void(TKilnSession& session, const std::string& table, bool& retry)>;
// The user interface's password dialog: the text entered, nullopt when cancelled.
using TKilnPasswordDialog = std::function<std::optional<std::string>(const std::string& table)>;

class TKilnSession {
 public:
  explicit TKilnSession(std::string session_name = "", TKilnEngine& engine = TKilnEngine::Instance());
  ~TKilnSession();
  TKilnSession(const TKilnSession&) = delete;
  TKilnSession& operator=(const TKilnSession&) = delete;

  // Component name (prefixes messages; the base of automatic session names) and
  // the owner it shares with its databases and data sets (automatic names).
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  const void* Owner() const { return owner_; }
  void SetOwner(const void* owner) { owner_ = owner; }

  TKilnEngine& Engine() const { return engine_; }
  // The engine session while active, else nullptr.
  TDataSession* Core() const { return core_; }
  bool IsDefault() const;

  // ---- Lookup (process-wide engine)
  // The first session with that name (any case); the empty name: the default one.
  static TKilnSession* FindSession(const std::string& name);
  // As FindSession; none fails with "Session name '%s' is not valid".
  static TKilnSession& SessionNamed(const std::string& name);

  // ---- Published properties
  bool Active() const { return core_ != nullptr; }
  void SetActive(bool active);
  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(const std::string& name);
  bool AutoSessionName() const { return auto_session_name_; }
  void SetAutoSessionName(bool on);
  TKilnSessionType SessionType() const { return session_type_; }
  void SetSessionType(TKilnSessionType type) { Refuse(session_type_, type); }
  const std::string& PrivateDir() const { return private_dir_; }
  void SetPrivateDir(const std::string& directory);
  bool KeepConnections() const { return keep_connections_; }
  void SetKeepConnections(bool keep) { keep_connections_ = keep; }
  bool ForceBufferFlush() const { return force_buffer_flush_; }
  void SetForceBufferFlush(bool force);
  bool StrictChangeDetection() const { return strict_change_detection_; }
  void SetStrictChangeDetection(bool strict);
  std::uint8_t LockRetryCount() const { return lock_retry_count_; }
  void SetLockRetryCount(std::uint8_t count);
  std::uint16_t LockWaitTime() const { return lock_wait_time_; }
  void SetLockWaitTime(std::uint16_t milliseconds);
  TKilnLockProtocol LockProtocol() const { return lock_protocol_; }
  void SetLockProtocol(TKilnLockProtocol protocol);
  int ProgressSteps() const { return progress_steps_; }
  void SetProgressSteps(int steps);

  bool RemoteEncryption() const { return remote_.encryption; }
  void SetRemoteEncryption(bool on) { Refuse(remote_.encryption, on); }
  const std::string& RemoteEncryptionPassword() const { return remote_.encryption_password; }
  void SetRemoteEncryptionPassword(const std::string& text) { Refuse(remote_.encryption_password, text); }
  std::uint8_t RemoteCompression() const { return remote_.compression; }
  void SetRemoteCompression(std::uint8_t level);
  const std::string& RemoteHost() const { return remote_.host; }
  void SetRemoteHost(const std::string& host) { Refuse(remote_.host, host); }
  const std::string& RemoteAddress() const { return remote_.address; }
  void SetRemoteAddress(const std::string& address) { Refuse(remote_.address, address); }
  std::uint16_t RemotePort() const { return remote_.port; }
  void SetRemotePort(std::uint16_t port) { Refuse(remote_.port, port); }
  const std::string& RemoteService() const { return remote_.service; }
  void SetRemoteService(const std::string& service) { Refuse(remote_.service, service); }
  const std::string& RemoteUser() const { return remote_.user; }
  void SetRemoteUser(const std::string& user) { Refuse(remote_.user, user); }
  const std::string& RemotePassword() const { return remote_.password; }
  void SetRemotePassword(const std::string& password) { Refuse(remote_.password, password); }
  bool RemoteTrace() const { return remote_trace_; }
  void SetRemoteTrace(bool on);
  std::uint16_t RemoteTimeout() const { return remote_.timeout; }
  void SetRemoteTimeout(std::uint16_t seconds);
  bool RemotePing() const { return remote_.ping; }
  void SetRemotePing(bool on);
  std::uint16_t RemotePingInterval() const { return remote_.ping_interval; }
  void SetRemotePingInterval(std::uint16_t seconds);
  std::string EngineVersion() const { return kKilnEngineVersion; }
  void SetEngineVersion(const std::string&) {}

  // ---- Databases
  // The session's database components, in the order they joined.
  const std::vector<TKilnDatabase*>& Databases() const { return databases_; }
  // The database component of that name (any case; paths compared as paths).
  TKilnDatabase* FindDatabase(const std::string& name) const;
  // Activates the session and returns the connected database of that name (a
  // temporary one when none exists), counting one more user.
  TKilnDatabase& AcquireDatabase(const std::string& name);
  // One user fewer; at none, a database without KeepConnection is disconnected (a
  // temporary one freed).
  void ReleaseDatabase(TKilnDatabase& database);
  // Used by TKilnDatabase when it joins or leaves the session's list.
  void AddDatabase(TKilnDatabase& database);
  void RemoveDatabase(TKilnDatabase& database);

  // ---- Passwords
  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  void RemoveAllPasswords();

  // ---- Events
  void SetOnStartup(TKilnSessionNotifyEvent e) { on_startup_ = std::move(e); }
  void SetOnShutdown(TKilnSessionNotifyEvent e) { on_shutdown_ = std::move(e); }
  void SetOnPassword(TKilnPasswordEvent e) { on_password_ = std::move(e); }
  void SetOnRemoteLogin(TKilnRemoteLoginEvent e) { on_remote_login_ = std::move(e); }
  // The remote events (see access/kiln_remote_events.h); assigned while active they
  // take effect at once.
  void SetOnRemoteTimeout(TKilnRemoteTimeoutEvent e) { SetRemoteEvent(remote_events_.timeout, std::move(e)); }
  void SetOnRemoteSendProgress(TKilnRemoteProgressEvent e) {
    SetRemoteEvent(remote_events_.send_progress, std::move(e));
  }
  void SetOnRemoteReceiveProgress(TKilnRemoteProgressEvent e) {
    SetRemoteEvent(remote_events_.receive_progress, std::move(e));
  }
  void SetOnRemoteTrace(TKilnRemoteTraceEvent e) { SetRemoteEvent(remote_events_.trace, std::move(e)); }
  void SetOnRemoteReconnect(TKilnRemoteReconnectEvent e) { SetRemoteEvent(remote_events_.reconnect, std::move(e)); }
  void SetOnRemoteProcedureProgress(TKilnRemoteProcedureProgressEvent e) {
    SetRemoteEvent(remote_events_.procedure_progress, std::move(e));
  }
  // The connection of an active remote session; nullptr otherwise.
  TRemoteConnection* RemoteConnection() const { return remote_connection_.get(); }
  // The dialog a client engine shows when OnPassword is not assigned.
  static void SetPasswordDialog(TKilnPasswordDialog dialog);

  // "Name: message" (or the bare message) as EDatabaseError.
  [[noreturn]] void RaiseError(const std::string& message) const;

 private:
  template <typename T>
  void Refuse(T& setting, const T& value) {
    if (setting == value) return;
    CheckInactive();
    setting = value;
  }
  void CheckInactive() const;
  void Activate();
  void Deactivate();
  void CloseDatabases();
  void CheckAutoSessionAlone() const;
  void NameOwnersComponents();
  void RemoveTemporary(TKilnDatabase& database);
  void SetUpCore();
  void ConnectRemote();
  void DisconnectRemote();
  void PassPingOn();
  TRemoteSessionParams RemoteSessionParams() const;
  void PassSessionParamsOn();
  void PassConnectionSettingsOn();
  // Gives the connection hooks for the current events (and, while logging in, the
  // login hook).
  void InstallRemoteHooks();
  // Stores an event and gives a live connection hooks that call it.
  template <typename Event>
  void SetRemoteEvent(Event& slot, Event e) {
    slot = std::move(e);
    InstallRemoteHooks();
  }
  std::optional<TRemoteLogin> AskRemoteLogin();
  bool AskPassword(const std::string& table);
  std::string AutomaticName(int number) const;

  TKilnEngine& engine_;
  std::string name_;
  const void* owner_ = nullptr;
  int serial_;  // unique per component: the engine session is named after it
  TDataSession* core_ = nullptr;

  std::string session_name_;
  bool auto_session_name_ = false;
  int auto_number_ = -1;
  TKilnSessionType session_type_ = stLocal;
  std::string private_dir_;
  bool keep_connections_ = true;
  bool force_buffer_flush_ = false;
  bool strict_change_detection_ = false;
  std::uint8_t lock_retry_count_ = 15;
  std::uint16_t lock_wait_time_ = 100;
  TKilnLockProtocol lock_protocol_ = lpPessimistic;
  int progress_steps_ = 20;
  bool remote_trace_ = false;
  TRemoteSettings remote_;

  std::vector<TKilnDatabase*> databases_;
  std::vector<std::unique_ptr<TKilnDatabase>> temporary_databases_;
  TKilnSessionNotifyEvent on_startup_, on_shutdown_;
  TKilnPasswordEvent on_password_;
  TKilnRemoteLoginEvent on_remote_login_;
  TKilnRemoteEvents remote_events_;
  bool logging_in_ = false;
  std::unique_ptr<TRemoteConnection> remote_connection_;
  std::unique_ptr<TRemoteSessionLink> remote_link_;  // the engine session's remote port
};

}  // namespace kiln
