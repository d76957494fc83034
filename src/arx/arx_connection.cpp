/*
 * Manages one engine connection handle and the data sets registered with it. Setting ConnectPath
 * or AliasName fixes the path, alias type and dictionary flag ahead of connecting. DoConnect turns
 * them, the server and option bits and, for dictionaries, credentials into a handle. DoDisconnect
 * closes every registered data set and the statement cache before releasing it. Execute reuses
 * prepared statements kept until commit, rollback or disconnect. A process-wide list of live
 * components and a process-wide login dialog sit behind their own mutexes.
 */
#include "arx/arx_connection.h"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include "arx/arx_alias_file.h"
#include "arx/arx_data_set.h"
#include "arx/arx_errors.h"
#include "arx/arx_param_binder.h"
#include "platform/ansi_text.h"

namespace arx {
namespace {

// The connect path is cut to 254 characters and the user name and password to 260 each before they
// reach the engine; the server-name and application-id buffers get one extra byte.
constexpr std::size_t kMaxPathLength = 254;
constexpr std::size_t kMaxCredentialLength = 260;
constexpr std::uint16_t kServerNameBufferLength = 255;
constexpr std::uint32_t kApplicationIdLength = 300;

// Every constructed, not yet destroyed component; the mutex guards the vector, which
// LiveConnections copies.
struct LiveList {
  std::mutex mutex;
  std::vector<TArxConnection*> connections;
};

LiveList& Live() {
  static LiveList* list = new LiveList;  // outlives every static component
  return *list;
}

std::mutex& LoginDialogMutex() {
  static std::mutex mutex;
  return mutex;
}

TArxLoginDialog& LoginDialog() {
  static TArxLoginDialog dialog;
  return dialog;
}

bool EndsWithDictionaryExtension(const std::string& path) {
  // Compares only the last four characters, ignoring case: "Data.ddx" counts as a dictionary, and
  // a three-character path never does.
  return path.size() >= 4 && kiln::SameText(path.substr(path.size() - 4), ".DDX");
}

std::string Cut(const std::string& text, std::size_t length) { return text.substr(0, std::min(length, text.size())); }

}  // namespace

void SetArxLoginDialog(TArxLoginDialog dialog) {
  std::lock_guard lock(LoginDialogMutex());
  LoginDialog() = std::move(dialog);
}

// Joins the live list at once, so a data set can find it by name before it connects.
TArxConnection::TArxConnection(std::string name, std::string owner_name)
    : name_(std::move(name)), owner_name_(std::move(owner_name)), creator_thread_(std::this_thread::get_id()) {
  std::lock_guard lock(Live().mutex);
  Live().connections.push_back(this);
}

TArxConnection::~TArxConnection() {
  // Disconnects with destroying set, which lets ARX_INVALID_CONNECTION pass; other failures are
  // swallowed because a destructor must not throw.
  if (IsConnected()) {
    try {
      DoDisconnect(true);
    } catch (const std::exception&) {
      // A destructor cannot report it; the handle is released all the same.
    }
  }
  for (TArxDataSet* data_set : data_sets_) data_set->DetachConnection();
  data_sets_.clear();
  std::lock_guard lock(Live().mutex);
  auto& list = Live().connections;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

std::vector<TArxConnection*> TArxConnection::LiveConnections() {
  std::lock_guard lock(Live().mutex);
  return Live().connections;
}

// ---------------------------------------------------------------- properties

void TArxConnection::SetName(const std::string& name) {
  // Example: owner "Form1", old name "Main", new name "Orders": a data set naming "main" becomes
  // "Orders", one naming "Form1.Main" becomes "Form1.Orders", and the others are untouched.
  if (name == name_) return;
  const std::string old_name = name_;
  name_ = name;
  for (TArxDataSet* data_set : data_sets_) {
    const std::string& database = data_set->DatabaseName();
    if (kiln::SameText(database, old_name)) {
      data_set->RenameDatabase(name);
    } else if (!owner_name_.empty() && kiln::SameText(database, owner_name_ + "." + old_name)) {
      data_set->RenameDatabase(owner_name_ + "." + name);
    }
  }
}

void TArxConnection::SetConnectPath(const std::string& path) {
  if (path == connect_path_) return;
  // A path choice drops every alias-derived value and takes the dictionary flag from the path
  // itself.
  if (IsConnected()) throw ArxConnectionError(kConnectPathChangeMessage);
  connect_path_ = path;
  alias_name_.clear();
  alias_path_.clear();
  alias_type_ = TArxAliasType::Unspecified;
  alias_invalid_ = false;
  is_dictionary_ = EndsWithDictionaryExtension(path);
}

void TArxConnection::SetAliasName(const std::string& alias) {
  if (alias == alias_name_) return;
  if (IsConnected()) throw ArxConnectionError(kAliasNameChangeMessage);
  alias_name_ = alias;
  connect_path_.clear();
  ApplyAlias();
}

void TArxConnection::ApplyAlias() {
  // Derived state is reset before the look-up so a missing or empty entry leaves nothing from an
  // earlier alias; alias_invalid_ then makes DoConnect try the file again.
  alias_path_.clear();
  alias_type_ = TArxAliasType::Unspecified;
  alias_invalid_ = false;
  is_dictionary_ = false;
  if (alias_name_.empty()) return;
  const std::optional<TArxAlias> alias = ReadArxAlias(alias_name_);
  if (!alias || alias->path.empty()) {
    alias_invalid_ = true;
    return;
  }
  alias_path_ = alias->path;
  alias_type_ = ConnectionAliasType(alias->type_letter);
  is_dictionary_ = EndsWithDictionaryExtension(alias_path_);
  // Only data sets with the same owner that name this component, or no database at all, take the
  // new alias type.
  for (TArxDataSet* data_set : data_sets_) {
    if (data_set->OwnerName() != owner_name_) continue;
    if (data_set->DatabaseName().empty() || kiln::SameText(data_set->DatabaseName(), name_)) {
      data_set->ApplyAliasType(alias_type_);
    }
  }
}

// Each setter clears the other's path, so at most one of the two is set.
std::string TArxConnection::ResolvedPath() const { return connect_path_.empty() ? alias_path_ : connect_path_; }

void TArxConnection::SetSQLTimeout(int seconds) {
  sql_timeout_ = seconds;
  // A negative timeout reaches the engine as 0; the stored value keeps its sign.
  if (IsConnected()) CheckArxResult(ArxSetSQLTimeout(handle_, static_cast<std::uint32_t>(std::max(seconds, 0))));
}

std::string TArxConnection::ServerName() const {
  if (!IsConnected()) throw ArxConnectionError(kServerNameMessage);
  char buffer[kServerNameBufferLength + 1] = {};
  std::uint16_t length = kServerNameBufferLength;
  CheckArxResult(ArxGetServerName(handle_, buffer, &length));
  return std::string(buffer, std::min<std::uint16_t>(length, kServerNameBufferLength));
}

std::string TArxConnection::ApplicationID() {
  // Disconnected, it returns the value waiting to be sent at connect; connected, it asks the
  // server and returns empty when no cursor comes back.
  if (!IsConnected()) return application_id_;
  ArxHandle cursor = 0;
  Execute("execute procedure sp_get_application_id( )", kiln::TParams{}, true, &cursor);
  if (cursor == 0) return "";
  std::string id(kApplicationIdLength + 1, '\0');
  std::uint32_t length = kApplicationIdLength;
  ArxResult result = ArxGotoTop(cursor);
  if (result == ARX_SUCCESS) result = ArxGetField(cursor, "ApplicationID", id.data(), &length);
  // The cursor is closed before the result is checked, so a failed GotoTop or GetField does not
  // leave it open.
  ArxCloseTable(cursor);
  CheckArxResult(result);
  id.resize(std::min(length, kApplicationIdLength));
  return id;
}

void TArxConnection::SetApplicationID(const std::string& id) {
  application_id_ = id;
  if (!IsConnected()) return;
  kiln::TParams params;
  params.Add("FAppID").SetAsString(id);
  Execute("execute procedure sp_set_application_id(:FAppID)", params, false);
}

std::uint16_t TArxConnection::ServerMask() const {
  std::uint16_t mask = 0;
  if (server_types_ & stARX_REMOTE) mask |= ARX_REMOTE_SERVER;
  if (server_types_ & stARX_LOCAL) mask |= ARX_LOCAL_SERVER;
  if (server_types_ & stARX_INET) mask |= ARX_INTERNET_SERVER;
  return mask;
}

// Bits are ORed: middle tier with ccArxCompressAlways and ctArxTCPIP gives 1 | 4 | 128 = 133;
// NotSet and Default add nothing.
std::uint32_t TArxConnection::ConnectOptions() const {
  std::uint32_t options = 0;
  if (middle_tier_) options |= kArxMiddleTierOption;
  if (stored_procedure_) options |= kArxStoredProcedureOption;
  switch (compression_) {
    case TArxCompressionTypes::ccArxCompressInternet: options |= 12; break;
    case TArxCompressionTypes::ccArxCompressAlways: options |= 4; break;
    case TArxCompressionTypes::ccArxCompressNever: options |= 8; break;
    case TArxCompressionTypes::ccArxCompressionNotSet: break;
  }
  switch (communication_) {
    case TArxCommunicationType::ctArxUDPIP: options |= 32; break;
    case TArxCommunicationType::ctArxIPX: options |= 64; break;
    case TArxCommunicationType::ctArxTCPIP: options |= 128; break;
    case TArxCommunicationType::ctArxDefault: break;
  }
  return options;
}

// ---------------------------------------------------------------- connect and disconnect

void TArxConnection::SetIsConnected(bool connected) {
  if (connected == IsConnected()) return;
  if (connected) {
    DoConnect();
  } else {
    DoDisconnect(false);
  }
}

// Starts from the stored user name and password. OnLogin takes precedence; the dialog gets an
// empty password, and a cancel raises an error; with neither, the stored values go through
// unchanged. The result is stored back for the next connect.
void TArxConnection::ObtainCredentials(std::string& user, std::string& password) {
  user = username_;
  password = password_;
  TArxLoginDialog dialog;
  {
    std::lock_guard lock(LoginDialogMutex());
    // The dialog is copied under the lock and called without it, so the lock is not held while the
    // operator edits.
    dialog = LoginDialog();
  }
  if (on_login_) {
    on_login_(*this, user, password);
  } else if (dialog) {
    password.clear();
    if (!dialog(name_, user, password)) throw kiln::EDatabaseError("Cannot connect to database '" + name_ + "'");
  }
  username_ = user;
  password_ = password;
}

void TArxConnection::DoConnect() {
  Fire(before_connect_, *this);
  // A failed alias look-up is retried here, so an alias file corrected after AliasName was set
  // still lets the connect succeed.
  if (alias_invalid_) {
    ApplyAlias();
    if (alias_invalid_) throw ArxConnectionError(kInvalidAliasMessage);
  }
  const std::string path = Cut(ResolvedPath(), kMaxPathLength);
  if (path.empty()) throw ArxConnectionError(kNoConnectStringMessage);

  std::string user;
  std::string password;
  // Only dictionary connections send credentials; a free-table connection passes empty strings.
  if (is_dictionary_) {
    if (login_prompt_) {
      ObtainCredentials(user, password);
    } else {
      user = username_;
      password = password_;
    }
    user = Cut(user, kMaxCredentialLength);
    password = Cut(password, kMaxCredentialLength);
  }

  ArxHandle handle = 0;
  CheckArxResult(ArxConnectEx(path.c_str(), ServerMask(), user.c_str(), password.c_str(), ConnectOptions(), &handle));
  // If the timeout cannot be set, the new handle is released before the error is raised, and
  // handle_ is still 0, so the component stays disconnected.
  if (sql_timeout_ != 0) {
    const ArxResult result = ArxSetSQLTimeout(handle, static_cast<std::uint32_t>(std::max(sql_timeout_, 0)));
    if (result != ARX_SUCCESS) {
      std::optional<EARXDatabaseError> error;
      try {
        CheckArxResult(result);
      } catch (const EARXDatabaseError& e) {
        error = e;
      }
      ArxDisconnect(handle);
      throw *error;
    }
  }
  // handle_ is set only after every step that can fail; SetApplicationID needs it, since it checks
  // IsConnected.
  handle_ = handle;
  if (!application_id_.empty()) SetApplicationID(application_id_);
  Fire(after_connect_, *this);
  Fire(on_connect_, *this);
}

void TArxConnection::DoDisconnect(bool destroying) {
  Fire(before_disconnect_, *this);
  // Iterates a copy so the loop is unaffected if closing a data set changes the registered list.
  const std::vector<TArxDataSet*> data_sets = data_sets_;
  for (TArxDataSet* data_set : data_sets) {
    try {
      data_set->Close();
    } catch (const std::exception&) {
      // The connection goes away whatever the data set's state.
    }
    data_set->ForgetHandles();
  }
  CloseStatementCache();
  const ArxResult result = ArxDisconnect(handle_);
  std::optional<ArxError> error;
  // The failure is held back until the handle is cleared and the after-events have fired.
  if (result != ARX_SUCCESS && !(destroying && result == ARX_INVALID_CONNECTION)) error.emplace(result);
  handle_ = 0;
  Fire(after_disconnect_, *this);
  Fire(on_disconnect_, *this);
  if (error) throw *error;
}

// ---------------------------------------------------------------- data sets

void TArxConnection::RegisterDataSet(TArxDataSet* data_set) {
  if (std::find(data_sets_.begin(), data_sets_.end(), data_set) == data_sets_.end()) data_sets_.push_back(data_set);
}

void TArxConnection::UnregisterDataSet(TArxDataSet* data_set) {
  data_sets_.erase(std::remove(data_sets_.begin(), data_sets_.end(), data_set), data_sets_.end());
}

// ---------------------------------------------------------------- transactions

void TArxConnection::CheckConnected() const {
  if (!IsConnected()) throw ArxConnectionError(kNoConnectionMessage);
}

void TArxConnection::BeginTransaction() {
  CheckConnected();
  CheckArxResult(ArxBeginTransaction(handle_));
}

void TArxConnection::Commit() {
  CheckConnected();
  Fire(before_commit_, *this);
  // Cached statements are closed before the commit and prepared again on their next use.
  CloseStatementCache();
  CheckArxResult(ArxCommitTransaction(handle_));
  Fire(after_commit_, *this);
}

void TArxConnection::Rollback() {
  CheckConnected();
  Fire(before_rollback_, *this);
  CloseStatementCache();
  const std::vector<TArxDataSet*> data_sets = data_sets_;
  // With CancelOnRollback, pending edits and inserts are cancelled before the engine rolls back;
  // afterwards each browsing data set is refreshed to show the rolled-back rows.
  if (cancel_on_rollback_) {
    for (TArxDataSet* data_set : data_sets) {
      if (data_set->State() == kiln::dsEdit || data_set->State() == kiln::dsInsert) data_set->Cancel();
    }
  }
  CheckArxResult(ArxRollbackTransaction(handle_));
  for (TArxDataSet* data_set : data_sets) {
    if (data_set->State() == kiln::dsBrowse) data_set->Refresh();
  }
  Fire(after_rollback_, *this);
}

bool TArxConnection::InTransaction() {
  CheckConnected();
  std::uint16_t in_transaction = 0;
  CheckArxResult(ArxInTransaction(handle_, &in_transaction));
  return in_transaction != 0;
}

// ---------------------------------------------------------------- other services

std::string TArxConnection::ConnectionType() const {
  if (!IsConnected()) return "";
  std::uint16_t type = 0;
  if (ArxGetConnectionType(handle_, &type) != ARX_SUCCESS) return "";
  switch (type) {
    case ARX_LOCAL_SERVER: return "Local";
    case ARX_REMOTE_SERVER: return "Remote";
    case ARX_INTERNET_SERVER: return "Internet";
    default: return "";
  }
}

bool TArxConnection::IsAlive() const {
  if (!IsConnected()) return false;
  std::uint16_t alive = 0;
  return ArxIsConnectionAlive(handle_, &alive) == ARX_SUCCESS && alive != 0;
}

std::vector<std::string> TArxConnection::UserGroups() {
  std::vector<std::string> groups;
  if (!IsConnected() || !is_dictionary_) return groups;
  char buffer[1024] = {};
  std::uint16_t length = sizeof buffer - 1;
  CheckArxResult(ArxDDGetUserProperty(handle_, username_.c_str(), ARX_USER_GROUP_MEMBERSHIP, buffer, &length));
  const std::string raw(buffer, std::min<std::size_t>(length, sizeof buffer - 1));
  // The engine gives one ';'-separated string: "Admin;;Users;" yields "Admin" and "Users",
  // skipping empty items.
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find(';', start);
    if (end == std::string::npos) end = raw.size();
    if (end > start) groups.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return groups;
}

void TArxConnection::CloseCachedTables() {
  if (IsConnected()) CheckArxResult(ArxCloseCachedTables(handle_));
}

std::vector<std::string> TArxConnection::TableNames(const std::string& mask) {
  // Raises when disconnected; a dictionary has no table files and gives an empty list. An alias
  // type replaces `mask`, an unreadable directory yields an empty list through the error code, and
  // names match regardless of case and come back sorted.
  CheckConnected();
  std::vector<std::string> names;
  if (is_dictionary_) return names;
  std::string pattern = mask;
  if (alias_type_ == TArxAliasType::NTV) {
    pattern = "*.ntv";
  } else if (alias_type_ != TArxAliasType::Unspecified) {
    pattern = "*.dbf";
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(ResolvedPath(), error)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file(error) && fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- statement cache

void TArxConnection::CloseStatementCache() {
  for (const TStmtInfo& info : statement_cache_) ArxCloseSQLStatement(info.statement);
  statement_cache_.clear();
}

ArxHandle TArxConnection::CachedStatement(const std::string& sql) {
  // The key hashes the upper-cased text, so SQL differing only in letter case shares one prepared
  // statement; SameText confirms the match when hashes collide.
  const std::size_t hash = std::hash<std::string>{}(kiln::AnsiUpperCase(sql));
  for (const TStmtInfo& info : statement_cache_) {
    if (info.hash == hash && kiln::SameText(info.sql, sql)) return info.statement;
  }
  ArxHandle statement = 0;
  CheckArxResult(ArxCreateSQLStatement(handle_, &statement));
  // A statement that fails to configure or prepare is closed and never cached.
  try {
    CheckArxResult(ArxStmtSetTableLockType(statement, 1));
    if (!collation_.empty()) CheckArxResult(ArxStmtSetTableCollation(statement, collation_.c_str()));
    CheckArxResult(ArxStmtSetTableRights(statement, 1));
    CheckArxResult(ArxStmtSetTableReadOnly(statement, read_only_ ? 1 : 2));
    CheckArxResult(ArxStmtSetTableType(statement, kArxTableNTV));
    CheckArxResult(ArxPrepareSQL(statement, sql.c_str()));
  } catch (...) {
    ArxCloseSQLStatement(statement);
    throw;
  }
  statement_cache_.push_back(TStmtInfo{hash, sql, statement});
  return statement;
}

std::int64_t TArxConnection::Execute(const std::string& sql, const kiln::TParams& params, bool want_cursor,
                                     ArxHandle* cursor) {
  CheckConnected();
  const ArxHandle statement = CachedStatement(sql);
  BindArxParams(statement, params, {});
  ArxHandle result_cursor = 0;
  CheckArxResult(ArxExecuteSQL(statement, &result_cursor));
  // With `want_cursor` set but a null `cursor`, the cursor is closed and the count returned
  // instead.
  if (want_cursor && cursor != nullptr) {
    *cursor = result_cursor;
    return -1;
  }
  if (result_cursor != 0) ArxCloseTable(result_cursor);
  std::uint32_t count = 0;
  const ArxResult result = ArxGetRecordCount(statement, ARX_IGNORE_FILTERS, &count);
  if (result == ARX_NO_ROW_COUNT) return -1;
  CheckArxResult(result);
  return count;
}

}  // namespace arx
