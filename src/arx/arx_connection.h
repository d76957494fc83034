// TArxConnection: one client-engine connection shared by the Arx data sets that point
// at it.
//
// The connect path is either a directory of free tables or the path of a data
// dictionary (a name ending in ".DDX", letter case ignored); an alias from the alias
// file (arx_alias_file.h) may stand for it. Only a dictionary connection sends user
// name and password; with LoginPrompt set they come from OnLogin, else from the
// process-wide login dialog (SetArxLoginDialog) when one is installed, else from the
// Username and Password properties.
//
// Connecting: BeforeConnect, checks, ArxConnectEx, SQL timeout, ApplicationID,
// AfterConnect, OnConnect. Disconnecting: BeforeDisconnect; every registered data set
// is closed (failures ignored) and forgets its handles; the statement cache is closed;
// ArxDisconnect; the component is marked disconnected and AfterDisconnect and
// OnDisconnect fire; only then does a disconnect failure surface (as ArxError). A
// failure with code 5024 (connection already gone) is not an error while the component
// is destroyed.
//
// Errors: rule violations raise ArxConnectionError with the texts below; engine
// failures of connect and of the connection's own statements raise EARXDatabaseError.
//
// Every live component is listed process-wide (LiveConnections) so that data sets can
// find a connection by name. A component and its data sets are used by one thread at
// a time; the process-wide lists are guarded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "access/params.h"
#include "arx/arx_table_options.h"
#include "arx/engine/arx_client.h"

namespace arx {

class TArxConnection;
class TArxDataSet;

enum TArxServerType : std::uint8_t { stARX_REMOTE = 1 << 0, stARX_LOCAL = 1 << 1, stARX_INET = 1 << 2 };
using TArxServerTypes = std::uint8_t;
enum class TArxCompressionTypes : std::uint8_t {
  ccArxCompressionNotSet,
  ccArxCompressInternet,
  ccArxCompressAlways,
  ccArxCompressNever
};
enum class TArxCommunicationType : std::uint8_t { ctArxDefault, ctArxUDPIP, ctArxIPX, ctArxTCPIP };

using TArxNotifyEvent = std::function<void(TArxConnection&)>;
// Receives the sender and the user name and password, which it may change.
using TArxDatabaseLoginEvent = std::function<void(TArxConnection&, std::string& user, std::string& password)>;
// The standard login dialog: shows the component's name, lets the operator edit user
// name and password, and returns false when cancelled.
using TArxLoginDialog = std::function<bool(const std::string& component_name, std::string& user, std::string& password)>;

// Installs (or, with an empty function, removes) the standard login dialog.
void SetArxLoginDialog(TArxLoginDialog dialog);

inline constexpr char kNoConnectionMessage[] = "No connection to Arx server.";
inline constexpr char kNoConnectStringMessage[] = "Must specify connection string before getting a server connection.";
inline constexpr char kInvalidAliasMessage[] = "TArxConnection.AliasName is not valid";
inline constexpr char kConnectPathChangeMessage[] =
    "The TArxConnection.ConnectPath may not be changed when IsConnected is TRUE";
inline constexpr char kAliasNameChangeMessage[] =
    "The TArxConnection.AliasName may not be changed when IsConnected is TRUE";
inline constexpr char kServerNameMessage[] = "Must be connected to get Arx server name.";

// Connection option bits of ArxConnectEx.
inline constexpr std::uint32_t kArxMiddleTierOption = 1;
inline constexpr std::uint32_t kArxStoredProcedureOption = 2;

class TArxConnection {
 public:
  explicit TArxConnection(std::string name = "", std::string owner_name = "");
  ~TArxConnection();
  TArxConnection(const TArxConnection&) = delete;
  TArxConnection& operator=(const TArxConnection&) = delete;

  // --- identity
  const std::string& Name() const { return name_; }
  // Renaming rewrites the DatabaseName of every registered data set that named this
  // component by its old name, plain or as "Owner.Name".
  void SetName(const std::string& name);
  const std::string& OwnerName() const { return owner_name_; }
  std::thread::id CreatorThread() const { return creator_thread_; }

  // --- published properties
  const std::string& AliasName() const { return alias_name_; }
  void SetAliasName(const std::string& alias);  // clears ConnectPath
  bool IsConnected() const { return handle_ != 0; }
  void SetIsConnected(bool connected);
  void Connect() { SetIsConnected(true); }
  void Disconnect() { SetIsConnected(false); }
  const std::string& ConnectPath() const { return connect_path_; }
  void SetConnectPath(const std::string& path);  // clears AliasName
  std::string ServerName() const;
  ArxHandle ConnectionHandle() const { return handle_; }
  TArxServerTypes ArxServerTypes() const { return server_types_; }
  void SetArxServerTypes(TArxServerTypes types) { server_types_ = types; }
  bool LoginPrompt() const { return login_prompt_; }
  void SetLoginPrompt(bool prompt) { login_prompt_ = prompt; }
  const std::string& Username() const { return username_; }
  void SetUsername(const std::string& user) { username_ = user; }
  const std::string& Password() const { return password_; }
  void SetPassword(const std::string& password) { password_ = password; }
  bool MiddleTierConnection() const { return middle_tier_; }
  void SetMiddleTierConnection(bool on) { middle_tier_ = on; }
  bool StoreConnected() const { return store_connected_; }
  void SetStoreConnected(bool on) { store_connected_ = on; }
  bool StoredProcedureConnection() const { return stored_procedure_; }
  void SetStoredProcedureConnection(bool on) { stored_procedure_ = on; }
  TArxCompressionTypes Compression() const { return compression_; }
  void SetCompression(TArxCompressionTypes compression) { compression_ = compression; }
  TArxCommunicationType CommunicationType() const { return communication_; }
  void SetCommunicationType(TArxCommunicationType type) { communication_ = type; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool read_only) { read_only_ = read_only; }
  bool CancelOnRollback() const { return cancel_on_rollback_; }
  void SetCancelOnRollback(bool on) { cancel_on_rollback_ = on; }
  int SQLTimeout() const { return sql_timeout_; }
  void SetSQLTimeout(int seconds);  // applied to a live connection at once
  // When connected, reading asks the server and writing sends the value.
  std::string ApplicationID();
  void SetApplicationID(const std::string& id);
  const std::string& ArxCollation() const { return collation_; }
  void SetArxCollation(const std::string& collation) { collation_ = collation; }

  // --- derived state
  bool IsDictionary() const { return is_dictionary_; }
  TArxAliasType AliasType() const { return alias_type_; }
  // The server mask and the option bits ArxConnectEx receives.
  std::uint16_t ServerMask() const;
  std::uint32_t ConnectOptions() const;

  // --- events
  void SetBeforeConnect(TArxNotifyEvent e) { before_connect_ = std::move(e); }
  void SetAfterConnect(TArxNotifyEvent e) { after_connect_ = std::move(e); }
  void SetOnConnect(TArxNotifyEvent e) { on_connect_ = std::move(e); }
  void SetBeforeDisconnect(TArxNotifyEvent e) { before_disconnect_ = std::move(e); }
  void SetAfterDisconnect(TArxNotifyEvent e) { after_disconnect_ = std::move(e); }
  void SetOnDisconnect(TArxNotifyEvent e) { on_disconnect_ = std::move(e); }
  void SetBeforeCommit(TArxNotifyEvent e) { before_commit_ = std::move(e); }
  void SetAfterCommit(TArxNotifyEvent e) { after_commit_ = std::move(e); }
  void SetBeforeRollback(TArxNotifyEvent e) { before_rollback_ = std::move(e); }
  void SetAfterRollback(TArxNotifyEvent e) { after_rollback_ = std::move(e); }
  void SetOnLogin(TArxDatabaseLoginEvent e) { on_login_ = std::move(e); }

  // --- registered data sets (called by the data sets themselves)
  void RegisterDataSet(TArxDataSet* data_set);
  void UnregisterDataSet(TArxDataSet* data_set);
  int DataSetCount() const { return static_cast<int>(data_sets_.size()); }
  TArxDataSet* DataSets(int index) const { return data_sets_.at(static_cast<std::size_t>(index)); }

  // --- transactions; each raises "No connection to Arx server." when not connected
  void BeginTransaction();
  void Commit();
  void Rollback();
  bool InTransaction();

  // --- other services
  // "Local", "Remote", "Internet", or empty when not connected or unknown.
  std::string ConnectionType() const;
  bool IsAlive() const;
  // The user's groups (dictionary connections only, else empty).
  std::vector<std::string> UserGroups();
  void CloseCachedTables();
  // Names of the table files of a directory connection matching `mask` ("*.ntv" for
  // an NTV alias, "*.dbf" for the other alias types); empty for a dictionary.
  std::vector<std::string> TableNames(const std::string& mask = "*.ntv");

  // Runs `sql` through the statement cache with `params` bound by position. With
  // `want_cursor` the result cursor is returned (0 when none; the caller closes it);
  // otherwise the cursor is closed and the affected-row count returned (-1 when none).
  std::int64_t Execute(const std::string& sql, const kiln::TParams& params, bool want_cursor,
                       ArxHandle* cursor = nullptr);
  int CachedStatementCount() const { return static_cast<int>(statement_cache_.size()); }

  // Snapshot of the live components, in order of creation.
  static std::vector<TArxConnection*> LiveConnections();

 private:
  struct TStmtInfo {
    std::size_t hash;
    std::string sql;
    ArxHandle statement;
  };

  void DoConnect();
  void DoDisconnect(bool destroying);
  void ApplyAlias();
  std::string ResolvedPath() const;
  void ObtainCredentials(std::string& user, std::string& password);
  void CheckConnected() const;
  void CloseStatementCache();
  ArxHandle CachedStatement(const std::string& sql);
  static void Fire(const TArxNotifyEvent& event, TArxConnection& sender) {
    if (event) event(sender);
  }

  std::string name_;
  std::string owner_name_;
  std::thread::id creator_thread_;

  std::string alias_name_;
  std::string alias_path_;
  TArxAliasType alias_type_ = TArxAliasType::Unspecified;
  bool alias_invalid_ = false;
  std::string connect_path_;
  bool is_dictionary_ = false;
  ArxHandle handle_ = 0;
  TArxServerTypes server_types_ = 0;
  bool login_prompt_ = true;
  std::string username_;
  std::string password_;
  bool middle_tier_ = false;
  bool store_connected_ = true;
  bool stored_procedure_ = false;
  TArxCompressionTypes compression_ = TArxCompressionTypes::ccArxCompressionNotSet;
  TArxCommunicationType communication_ = TArxCommunicationType::ctArxDefault;
  bool read_only_ = false;
  bool cancel_on_rollback_ = true;
  int sql_timeout_ = 0;
  std::string application_id_;
  std::string collation_;

  std::vector<TArxDataSet*> data_sets_;
  std::vector<TStmtInfo> statement_cache_;

  TArxNotifyEvent before_connect_, after_connect_, on_connect_;
  TArxNotifyEvent before_disconnect_, after_disconnect_, on_disconnect_;
  TArxNotifyEvent before_commit_, after_commit_, before_rollback_, after_rollback_;
  TArxDatabaseLoginEvent on_login_;
};

}  // namespace arx
