/*
 * Runs the session component's life against the engine. Construction registers the session with
 * the engine. Activation builds and sets up an engine session and, for a remote session, a
 * connection, a login and a session link; deactivation tears these down again. Setters store a
 * value and, while active, pass it to the engine session and the server connection. databases_
 * lists database components by raw pointer, while temporary databases made by AcquireDatabase are
 * owned in temporary_databases_. Active() is just core_ being non-null, so every teardown path
 * must clear core_.
 */
#include "access/kiln_session.h"

#include <algorithm>
#include <atomic>

#include "access/database_error.h"
#include "access/kiln_database.h"
#include "access/kiln_db_data_set.h"
#include "access/kiln_path.h"
#include "engine/core/data_session.h"
#include "platform/ansi_text.h"

namespace kiln {

namespace {

constexpr char kActiveSessionMessage[] = "Cannot perform this operation on an active session";

// Shared by all session components and atomic, so components built on different threads still get
// distinct serials, starting at 1.
std::atomic<int> next_serial{1};

// Function-local static: one dialog for the whole process, made on first use. SetPasswordDialog
// replaces it for every session.
TKilnPasswordDialog& PasswordDialog() {
  static TKilnPasswordDialog dialog;
  return dialog;
}

}  // namespace

TKilnSession::TKilnSession(std::string session_name, TKilnEngine& engine)
    : engine_(engine), serial_(next_serial++) {
  // Going through SetSessionName makes a duplicate name throw here, before the session is added to
  // the engine.
  if (!session_name.empty()) SetSessionName(session_name);
  engine_.AddSession(*this);
}

TKilnSession::~TKilnSession() {
  try {
    // Deactivation runs while the session is still registered with the engine.
    SetActive(false);
  } catch (const std::exception&) {
    // Deactivation failures have nobody to go to from a destructor.
  }
  // Database components that outlive the session fall back to the default one.
  for (TKilnDatabase* database : std::vector<TKilnDatabase*>(databases_)) database->DetachFromSession(*this);
  // Owned temporary databases are freed only after every listed database has detached; the loop
  // walks a copy because detaching may edit databases_.
  temporary_databases_.clear();
  // Gives the automatic number back so a later auto-session can reuse it; auto_number_ stays -1 if
  // none was taken.
  engine_.FreeAutoSessionNumber(auto_number_);
  engine_.RemoveSession(*this);
}

void TKilnSession::RaiseError(const std::string& message) const { throw EDatabaseError(ComponentMessage(name_, message)); }

void TKilnSession::CheckInactive() const {
  if (Active()) RaiseError(kActiveSessionMessage);
}

// Identity comparison: a session merely named like the default is not the default.
bool TKilnSession::IsDefault() const { return &engine_.DefaultSession() == this; }

// ---- Lookup

TKilnSession* TKilnSession::FindSession(const std::string& name) {
  TKilnEngine& engine = TKilnEngine::Instance();
  // The empty name resolves to the default session, so it never yields nullptr.
  if (name.empty()) return &engine.DefaultSession();
  return engine.FindSession(name);
}

TKilnSession& TKilnSession::SessionNamed(const std::string& name) {
  TKilnSession* session = FindSession(name);
  if (session == nullptr) throw EDatabaseError("Session name '" + name + "' is not valid");
  return *session;
}

// ---- Properties

void TKilnSession::SetSessionName(const std::string& name) {
  // Setting the same name does nothing, even while active.
  if (name == session_name_) return;
  // Checked before CheckInactive so an active auto-session gets the more specific message.
  if (auto_session_name_ && Active()) RaiseError("Cannot perform this operation on the active auto-session");
  CheckInactive();
  TKilnSession* other = engine_.FindSession(name);
  // The empty name may be shared; any other name found on a different session is refused.
  if (!name.empty() && other != nullptr && other != this) RaiseError("Session name '" + name + "' already exists");
  session_name_ = name;
}

void TKilnSession::SetAutoSessionName(bool on) {
  if (on == auto_session_name_) return;
  CheckInactive();
  // Only sessions with an owner are limited: an owner may have one auto-session component, active
  // or not.
  if (on && owner_ != nullptr) {
    for (TKilnSession* other : engine_.Sessions())
      if (other != this && other->owner_ == owner_ && other->auto_session_name_) RaiseError("This auto-session already exists");
  }
  auto_session_name_ = on;
}

// One active session per owner while an automatic session of that owner is active.
void TKilnSession::CheckAutoSessionAlone() const {
  if (owner_ == nullptr) return;
  for (TKilnSession* other : engine_.Sessions()) {
    if (other == this || other->owner_ != owner_ || !other->Active()) continue;
    // Fails when either this session or another active session of the same owner is automatic. Two
    // plain sessions of one owner may be active together.
    if (auto_session_name_ || other->auto_session_name_) RaiseError("The active auto-session can be the only active session");
  }
}

// The databases and data sets of the owner follow the session's new name.
void TKilnSession::NameOwnersComponents() {
  if (owner_ == nullptr) return;
  // Walks every session's databases, not only this one's; the inner copy guards against renaming
  // moving a database between lists. Connected databases and active data sets keep their old name.
  for (TKilnSession* session : engine_.Sessions())
    for (TKilnDatabase* database : std::vector<TKilnDatabase*>(session->databases_))
      if (database->Owner() == owner_ && !database->Connected()) database->SetSessionName(session_name_);
  for (TKilnDBDataSet* data_set : engine_.DataSets())
    if (data_set->Owner() == owner_ && !data_set->Active()) data_set->SetSessionName(session_name_);
}

void TKilnSession::SetPrivateDir(const std::string& directory) {
  private_dir_ = directory;
  // An empty directory is stored but not passed on, so the engine session keeps its previous
  // private directory.
  if (core_ != nullptr && !directory.empty()) core_->SetPrivateDirectory(WithTrailingSlash(directory));
}

void TKilnSession::SetForceBufferFlush(bool force) {
  force_buffer_flush_ = force;
  if (core_ != nullptr) core_->SetForceBufferFlush(force);
  // While inactive the value is only stored; SetUpCore applies it at activation.
  PassSessionParamsOn();
}

void TKilnSession::SetStrictChangeDetection(bool strict) {
  strict_change_detection_ = strict;
  if (core_ != nullptr) core_->SetStrictChangeDetection(strict);
  PassSessionParamsOn();
}

void TKilnSession::SetLockRetryCount(std::uint8_t count) {
  lock_retry_count_ = count;
  if (core_ != nullptr) core_->SetLockRetryCount(count);
  PassSessionParamsOn();
}

void TKilnSession::SetLockWaitTime(std::uint16_t milliseconds) {
  lock_wait_time_ = milliseconds;
  if (core_ != nullptr) core_->SetLockWaitTime(milliseconds);
  PassSessionParamsOn();
}

void TKilnSession::SetLockProtocol(TKilnLockProtocol protocol) {
  lock_protocol_ = protocol;
  if (core_ != nullptr)
    core_->SetLockProtocol(protocol == lpOptimistic ? TLockProtocol::Optimistic : TLockProtocol::Pessimistic);
  PassSessionParamsOn();
}

void TKilnSession::SetRemotePing(bool on) {
  if (on == remote_.ping) return;
  remote_.ping = on;
  PassPingOn();
}

void TKilnSession::SetRemotePingInterval(std::uint16_t seconds) {
  // Clamped before the comparison, so setting 10 and then 20 gives 30 both times, and the second
  // call does nothing.
  seconds = std::max<std::uint16_t>(seconds, 30);
  if (seconds == remote_.ping_interval) return;
  remote_.ping_interval = seconds;
  PassPingOn();
}

void TKilnSession::PassPingOn() {
  if (core_ != nullptr) {
    // The engine session's remote settings are written under its lock, which the connection
    // shares.
    std::lock_guard guard(core_->SessionLock());
    core_->RemoteSettings().ping = remote_.ping;
    core_->RemoteSettings().ping_interval = remote_.ping_interval;
  }
  // The live connection starts, restarts or stops pinging with the new values.
  if (remote_connection_ != nullptr) remote_connection_->SetPing(remote_.ping, remote_.ping_interval);
}

TRemoteSessionParams TKilnSession::RemoteSessionParams() const {
  // progress_steps_ is narrowed to 16 bits; SetProgressSteps keeps it within 0..100, so nothing is
  // lost.
  return {.force_buffer_flush = force_buffer_flush_,
          .strict_change_detection = strict_change_detection_,
          .lock_retry_count = lock_retry_count_,
          .lock_wait_time = lock_wait_time_,
          .lock_protocol = static_cast<std::uint8_t>(lock_protocol_),
          .progress_steps = static_cast<std::uint16_t>(progress_steps_)};
}

// The server's session works with the settings of this one: a change while connected
// goes to the server at once.
void TKilnSession::PassSessionParamsOn() {
  // Without a connection or before login nothing is sent; ConnectRemote sends the full set once
  // logged in.
  if (remote_connection_ != nullptr && remote_connection_->LoggedIn()) {
    remote_connection_->SendSessionParams(RemoteSessionParams());
  }
}

void TKilnSession::SetRemoteCompression(std::uint8_t level) {
  remote_.compression = level;
  PassConnectionSettingsOn();
}

void TKilnSession::SetRemoteTimeout(std::uint16_t seconds) {
  // For example 45 or 0 become 60; 60 and above stay as given.
  remote_.timeout = seconds < 60 ? 60 : seconds;
  PassConnectionSettingsOn();
}

void TKilnSession::PassConnectionSettingsOn() {
  if (core_ != nullptr) {
    std::lock_guard guard(core_->SessionLock());
    core_->RemoteSettings().compression = remote_.compression;
    core_->RemoteSettings().timeout = remote_.timeout;
  }
  if (remote_connection_ == nullptr) return;
  // Starts from the connection's current settings, so only compression, time-out and progress
  // steps change.
  TRemoteConnectionSettings settings = remote_connection_->Settings();
  settings.remote.compression = remote_.compression;
  settings.remote.timeout = remote_.timeout;
  settings.progress_steps = progress_steps_;
  remote_connection_->SetSettings(settings);
}

void TKilnSession::SetRemoteTrace(bool on) {
  if (on == remote_trace_) return;
  remote_trace_ = on;
  InstallRemoteHooks();
}

void TKilnSession::SetProgressSteps(int steps) {
  // Values outside 0..100 are ignored silently, keeping the previous count.
  if (steps < 0 || steps > 100) return;
  progress_steps_ = steps;
  if (core_ != nullptr) core_->SetProgressSteps(steps);
  // Progress steps live both in the connection settings and in the server's session settings, so
  // both are refreshed.
  PassConnectionSettingsOn();
  PassSessionParamsOn();
}

// ---- Activation

void TKilnSession::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    Activate();
  } else {
    Deactivate();
  }
}

// Numbers start at 0 and names at 1: number 0 on component "Worker" gives "Worker_1".
std::string TKilnSession::AutomaticName(int number) const { return name_ + "_" + std::to_string(number + 1); }

void TKilnSession::Activate() {
  // Checked before the engine starts, so this refusal changes nothing.
  if (engine_.EngineType() == etServer && session_type_ == stRemote)
    RaiseError("Cannot activate a remote session with the server engine");
  engine_.SetActive(true);
  // OnStartup runs before the name checks, while the session is still inactive, so it may still
  // set SessionName or AutoSessionName.
  if (on_startup_) on_startup_(*this);
  CheckAutoSessionAlone();
  if (auto_session_name_) {
    // A number taken once is kept across reactivations until the destructor returns it. A negative
    // result leaves the current name in place.
    if (auto_number_ < 0) auto_number_ = engine_.TakeAutoSessionNumber();
    if (auto_number_ >= 0) session_name_ = AutomaticName(auto_number_);
    NameOwnersComponents();
  }
  // With AutoSessionName the generated name fills this; otherwise an unnamed session cannot
  // activate.
  if (session_name_.empty()) RaiseError("Session name is missing");
  // The default session skips this step, since it is the one being activated.
  if (!IsDefault()) engine_.DefaultSession().SetActive(true);
  try {
    core_ = engine_.Core().CreateSession();
    SetUpCore();
    if (session_type_ == stRemote) {
      ConnectRemote();
    } else {
      core_->SetRemote(false);
    }
  } catch (...) {
    // Any failure after this point unwinds through Deactivate, which also copes with a half-built
    // remote connection, so the session ends inactive.
    Deactivate();
    throw;
  }
}

void TKilnSession::SetUpCore() {
  // The serial keeps engine session names distinct across components: session "Orders" with serial
  // 4 becomes "Orders_4".
  core_->SetName(session_name_ + "_" + std::to_string(serial_));
  if (!private_dir_.empty()) core_->SetPrivateDirectory(WithTrailingSlash(private_dir_));
  core_->SetStrictChangeDetection(strict_change_detection_);
  core_->SetForceBufferFlush(force_buffer_flush_);
  core_->SetLockRetryCount(lock_retry_count_);
  core_->SetLockWaitTime(lock_wait_time_);
  core_->SetLockProtocol(lock_protocol_ == lpOptimistic ? TLockProtocol::Optimistic : TLockProtocol::Pessimistic);
  core_->SetProgressSteps(progress_steps_);
  // The callback captures this; Deactivate frees the engine session before the component goes
  // away.
  core_->SetPasswordCallback([this](TDataSession&, const std::string& table) { return AskPassword(table); });
}

void TKilnSession::ConnectRemote() {
  // The engine session gets the same remote values before the connection is made.
  core_->RemoteSettings() = remote_;
  core_->SetRemote(true);
  remote_connection_ = std::make_unique<TRemoteConnection>(
      engine_.Core(), TRemoteConnectionSettings{.remote = remote_, .progress_steps = progress_steps_},
      &core_->SessionLock());
  // logging_in_ adds the login hook only around Connect and Login. It is cleared on success and on
  // failure and the hooks are reinstalled, so OnRemoteLogin is not asked afterwards.
  logging_in_ = true;
  InstallRemoteHooks();
  try {
    remote_connection_->Connect();
    remote_connection_->Login();
  } catch (...) {
    logging_in_ = false;
    InstallRemoteHooks();
    throw;
  }
  // The login hook serves activation only.
  logging_in_ = false;
  InstallRemoteHooks();
  // Sent only after login, because PassSessionParamsOn sends nothing before it.
  remote_connection_->SendSessionParams(RemoteSessionParams());
  remote_link_ = std::make_unique<TRemoteSessionLink>(*remote_connection_);
  // The link is the engine session's route to the server; DisconnectRemote clears it before
  // logging out.
  core_->SetRemotePort(remote_link_.get());
}

void TKilnSession::InstallRemoteHooks() {
  if (remote_connection_ == nullptr) return;
  TRemoteHooks hooks = RemoteHooksFor(*this, remote_events_, remote_trace_);
  if (logging_in_) hooks.login = [this] { return AskRemoteLogin(); };
  remote_connection_->SetHooks(std::move(hooks));
}

std::optional<TRemoteLogin> TKilnSession::AskRemoteLogin() {
  if (!on_remote_login_) return std::nullopt;
  // The handler starts from RemoteUser and RemotePassword and may change them; no handler, or a
  // false answer, gives nullopt.
  TRemoteLogin login{remote_.user, remote_.password};
  if (!on_remote_login_(*this, login.user, login.password)) return std::nullopt;
  return login;
}

// Logging out ends the server session; a server that is already gone does not keep
// the session active.
void TKilnSession::DisconnectRemote() {
  if (remote_connection_ == nullptr) return;
  // The engine session's port is detached before the link it points to is destroyed.
  if (core_ != nullptr) core_->SetRemotePort(nullptr);
  remote_link_.reset();
  try {
    // Engine errors and remote aborts from a server that is already gone are ignored, so
    // deactivation can go on.
    remote_connection_->Logout();
  } catch (const EKilnEngineError&) {
  } catch (const ERemoteAbort&) {
  }
  remote_connection_.reset();
}

void TKilnSession::Deactivate() {
  // Databases close before logout and before the engine session is freed, since they open through
  // it.
  CloseDatabases();
  DisconnectRemote();
  if (core_ != nullptr) engine_.Core().FreeSession(core_);
  core_ = nullptr;
  // OnShutdown runs after core_ is cleared, so the handler sees an inactive session.
  if (on_shutdown_) on_shutdown_(*this);
}

void TKilnSession::CloseDatabases() {
  const std::vector<TKilnDatabase*> databases = databases_;
  // Walked last first, over a copy, so databases close in the reverse of the order they joined.
  for (auto it = databases.rbegin(); it != databases.rend(); ++it) {
    // Closing one may have freed another (a data set's temporary database).
    if (std::find(databases_.begin(), databases_.end(), *it) == databases_.end()) continue;
    (*it)->SetConnected(false);
    if ((*it)->Temporary()) RemoveTemporary(**it);
  }
}

// ---- Databases

TKilnDatabase* TKilnSession::FindDatabase(const std::string& name) const {
  // A name holding ":", "/", "\" or "." is compared as a directory: "C:\data\" matches "c:/DATA".
  const bool as_path = IsPathName(name);
  for (TKilnDatabase* database : databases_) {
    const std::string& other = database->DatabaseName();
    if (as_path ? SamePath(other, name) : SameText(other, name)) return database;
  }
  return nullptr;
}

TKilnDatabase& TKilnSession::AcquireDatabase(const std::string& name) {
  // Acquiring activates the session, with the engine start-up and default-session activation that
  // come with it.
  SetActive(true);
  TKilnDatabase* database = FindDatabase(name);
  TKilnDatabase* created = nullptr;
  if (database == nullptr) {
    auto temporary = std::make_unique<TKilnDatabase>();
    temporary->MakeTemporary(*this, name);
    // The new database inherits KeepConnections, so with the default of true it stays connected
    // after its last release.
    temporary->SetKeepConnection(keep_connections_);
    created = database = temporary.get();
    temporary_databases_.push_back(std::move(temporary));
  }
  try {
    database->SetConnected(true);
  } catch (...) {
    // Only a database made here is freed on failure; an existing component stays as it was.
    if (created != nullptr) RemoveTemporary(*created);
    throw;
  }
  // Users are counted only after a successful connect, so a failed acquire needs no release.
  database->AddUser();
  return *database;
}

void TKilnSession::ReleaseDatabase(TKilnDatabase& database) {
  // Returns early while users remain, when connections are kept, or when a disconnect is already
  // under way.
  if (database.ReleaseUser() > 0 || database.KeepConnection() || database.Disconnecting()) return;
  if (database.Temporary()) {
    RemoveTemporary(database);
  } else {
    database.SetConnected(false);
  }
}

void TKilnSession::RemoveTemporary(TKilnDatabase& database) {
  auto it = std::find_if(temporary_databases_.begin(), temporary_databases_.end(),
                         [&](const auto& held) { return held.get() == &database; });
  if (it == temporary_databases_.end()) return;
  // Moved out and erased before destruction, so the vector is already consistent if the database's
  // destructor reaches back into the session.
  std::unique_ptr<TKilnDatabase> freed = std::move(*it);
  temporary_databases_.erase(it);
  freed.reset();
}

void TKilnSession::AddDatabase(TKilnDatabase& database) {
  // Adding the same database twice keeps one entry.
  if (std::find(databases_.begin(), databases_.end(), &database) == databases_.end()) databases_.push_back(&database);
}

void TKilnSession::RemoveDatabase(TKilnDatabase& database) { std::erase(databases_, &database); }

// ---- Passwords

void TKilnSession::AddPassword(const std::string& password) {
  // Activates the session so that the engine session exists to take the password.
  SetActive(true);
  core_->AddPassword(password);
}

void TKilnSession::RemovePassword(const std::string& password) {
  // While inactive there is no engine session and nothing to remove.
  if (core_ != nullptr) core_->RemovePassword(password);
}

void TKilnSession::RemoveAllPasswords() {
  if (core_ != nullptr) core_->RemoveAllPasswords();
}

void TKilnSession::SetPasswordDialog(TKilnPasswordDialog dialog) { PasswordDialog() = std::move(dialog); }

bool TKilnSession::AskPassword(const std::string& table) {
  // A handler always takes precedence over the dialog, and its retry flag is the answer.
  if (on_password_) {
    bool retry = false;
    on_password_(*this, table, retry);
    return retry;
  }
  // The server engine, or a process without a dialog, never prompts: false means no retry.
  if (engine_.EngineType() == etServer || !PasswordDialog()) return false;
  std::optional<std::string> password = PasswordDialog()(table);
  if (!password) return false;
  // The entered password is added before answering true, so the engine's retry can use it.
  core_->AddPassword(*password);
  return true;
}

}  // namespace kiln
