// The database-level requests: 50, 60, 70, 110, 120, 130 and 450.
#include <algorithm>
#include <vector>

#include "engine/core/data_directory.h"
#include "remote/remote_request_names.h"
#include "server/server_request_items.h"
#include "server/server_table_requests.h"

namespace kiln {

namespace {

// More tables than a transaction could name is a request that does not fit.
constexpr std::int32_t kMaxTransactionTables = 4096;

// Reads the handle as the next item and refuses one the session does not hold.
TDatabaseTwin& NeedDatabase(TTableRequestContext& context, TRemoteMessageReader& request) {
  std::uint32_t handle = Need<std::uint32_t>(request);
  TDatabaseTwin* database = context.twins.Database(handle);
  if (database == nullptr) {
    throw TRequestRefusal{KILN_REMOTEINVREQUEST,
                          {.user = context.user, .detail = "unknown database handle " + std::to_string(handle)}};
  }
  return *database;
}

// Logs the peer, user and database in printable form with the reason, then throws a refusal that
// carries the user and database but not the reason.
[[noreturn]] void RefuseOpen(TTableRequestContext& context, EngineErrorCode code, const std::string& database,
                             const std::string& why) {
  context.log.Write("database refused " + context.peer + " user '" + TServerLog::Printable(context.user) + "' database '" +
                    TServerLog::Printable(database) + "': " + why);
  throw TRequestRefusal{code, {.user = context.user, .database = database}};
}

// The user's rights on the database; none when the configuration names none.
TDatabaseRights RightsOf(const TServerConfig& config, const std::string& user_name, const std::string& database) {
  // A user missing from the configuration and a user with no entry for this database both get
  // value-initialized rights.
  const TServerUser* user = config.FindUser(user_name);
  if (user == nullptr) return {};
  auto rights = user->rights.find(database);
  return rights == user->rights.end() ? TDatabaseRights{} : rights->second;
}

// The database is named as configured; its path never comes from the wire.
void OpenDatabase(TTableRequestContext& context, TRemoteMessageReader& request, TRemoteMessageBuilder& reply) {
  std::string name = NeedText(request);
  // The keep-tables-open flag is optional: a request that ends after the name leaves it false.
  bool keep_tables_open = request.AtEnd() ? false : NeedFlag(request);
  auto path = context.config.databases.find(name);
  // The name must be one the configuration serves, and a served name still needs this user's read
  // right.
  if (path == context.config.databases.end()) RefuseOpen(context, KILN_REMOTENODB, name, "not served");
  TDatabaseRights rights = RightsOf(context.config, context.user, name);
  if (!rights.read) RefuseOpen(context, KILN_REMOTENOTAUTH, name, "no read right");
  auto database = std::make_unique<TDatabaseTwin>();
  database->name = name;
  database->rights = rights;
  database->directory = context.twins.Session().OpenDirectory(name, path->second, true, keep_tables_open);
  // Read before the twin is moved into the session's twins, after which the unique_ptr is empty.
  bool locking_disabled = database->directory->LockFileUnavailable();
  std::uint32_t handle = context.twins.AddDatabase(std::move(database));
  // The reply is the new handle, then one byte telling whether the lock file was unavailable.
  reply.AddNumber<std::uint32_t>(handle);
  reply.AddNumber<std::uint8_t>(locking_disabled);
}

void TableNames(TTableRequestContext& context, TRemoteMessageReader& request, TRemoteMessageBuilder& reply) {
  TDatabaseTwin& database = NeedDatabase(context, request);
  std::vector<std::string> names = database.directory->GetTableFileNames();
  reply.AddNumber<std::int32_t>(static_cast<std::int32_t>(names.size()));
  // The count covers every name, while each name is cut to its first 255 bytes.
  for (const std::string& name : names) reply.AddValue(std::string_view(name).substr(0, 255));
}

void TableExists(TTableRequestContext& context, TRemoteMessageReader& request, TRemoteMessageBuilder& reply) {
  TDatabaseTwin& database = NeedDatabase(context, request);
  std::string key = TableKey(NeedTableName(request));
  std::vector<std::string> names = database.directory->GetTableFileNames();
  // Both the asked name and each file name go through TableKey, so they are compared in the same
  // form.
  bool exists = std::any_of(names.begin(), names.end(), [&](const std::string& name) { return TableKey(name) == key; });
  reply.AddNumber<std::uint8_t>(exists);
}

void StartTransaction(TTableRequestContext& context, TRemoteMessageReader& request) {
  TDatabaseTwin& database = NeedDatabase(context, request);
  // An absent count is taken as 0, and 0 passes nullptr instead of a list of names.
  std::int32_t count = request.AtEnd() ? 0 : Need<std::int32_t>(request);
  // The count is bounded before the loop, so a negative or huge count never drives the reads.
  if (count < 0 || count > kMaxTransactionTables) RefuseRequest(request.Code(), "the table count does not fit");
  std::vector<std::string> tables;
  for (std::int32_t at = 0; at < count; ++at) tables.push_back(NeedTableName(request));
  database.directory->StartTransaction(count == 0 ? nullptr : &tables);
}

void Commit(TTableRequestContext& context, TRemoteMessageReader& request) {
  TDatabaseTwin& database = NeedDatabase(context, request);
  // End is read before flush on the wire but passed after it.
  bool end = NeedFlag(request);
  bool flush = NeedFlag(request);
  database.directory->Commit(flush, end);
}

}  // namespace

// Returns false for codes outside this group. Closing checks the handle before CloseDatabase, and
// the password requests act on the session with no database handle.
bool ServeDatabaseRequest(TTableRequestContext& context, TRemoteMessageReader& request, TRemoteMessageBuilder& reply) {
  switch (request.Code()) {
    case REQUEST_GETTABLENAMES:
      TableNames(context, request, reply);
      return true;
    case REQUEST_OPENDATADIR:
      OpenDatabase(context, request, reply);
      return true;
    case REQUEST_CLOSEDATADIR: {
      std::uint32_t handle = Need<std::uint32_t>(request);
      if (context.twins.Database(handle) == nullptr) RefuseRequest(request.Code(), "unknown database handle");
      context.twins.CloseDatabase(handle);
      return true;
    }
    case REQUEST_STARTTRANS:
      StartTransaction(context, request);
      return true;
    case REQUEST_COMMITTRANS:
      Commit(context, request);
      return true;
    case REQUEST_ROLLBACKTRANS:
      NeedDatabase(context, request).directory->Rollback();
      return true;
    case REQUEST_TABLEEXISTS:
      TableExists(context, request, reply);
      return true;
    case REQUEST_ADDPASSWORD:
      context.twins.Session().AddPassword(NeedText(request));
      return true;
    case REQUEST_DELPASSWORD:
      context.twins.Session().RemovePassword(NeedText(request));
      return true;
    case REQUEST_DELALLPASSWORDS:
      context.twins.Session().RemoveAllPasswords();
      return true;
    default:
      return false;
  }
}

}  // namespace kiln
