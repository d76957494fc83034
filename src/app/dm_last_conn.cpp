/*
 * Builds the data module's target session, database and tables and its source connection and
 * queries, opens the target, and runs the four update passes that copy identifiers from source
 * query rows into target records. Each pass walks its target table from First to AtEnd, re-runs a
 * source query for each record's Code, and wraps the record in a RecordScope. The RecordScope
 * edits the record, applies the copy rule per field, and posts it or, in preview, cancels it. The
 * passes reach their data sets only through the Components pointers, so SetComponents can swap
 * them. qryEDI_ID is shared: each pass sets its typ parameter once, and then only cod changes per
 * record.
 */
#include "app/dm_last_conn.h"

#include <filesystem>

#include "app/copy_rule.h"
#include "app/source_statements.h"

namespace cxfix {
namespace {

// The source queries name their owner and connection with these two, so they must stay equal to
// what MakeSourceComponents gives ArxConnection1; the target tables and database find each other
// through kSessionName and kDatabaseName.
constexpr char kOwnerName[] = "dmLastConn";
constexpr char kConnectionName[] = "ArxConnection1";
constexpr char kSessionName[] = "snName";
constexpr char kDatabaseName[] = "dbName";

// Binds the query to the connection both by name and by pointer and gives it its statement.
std::unique_ptr<arx::TArxQuery> SourceQuery(const char* name, const char* sql, arx::TArxConnection& connection) {
  auto query = std::make_unique<arx::TArxQuery>(name, kOwnerName);
  query->SetDatabaseName(kConnectionName);
  query->SetArxConnection(&connection);
  query->SetSQL(sql);
  return query;
}

// Turns an unset component pointer into an EDatabaseError naming it, so a pass over a missing data
// set fails before touching any record.
kiln::TDataSet& Require(kiln::TDataSet* data_set, const char* name) {
  if (data_set == nullptr) throw kiln::EDatabaseError(std::string("Component '") + name + "' is not assigned");
  return *data_set;
}

}  // namespace

// kInsurance, and any value outside the enum, leaves the switch and gets the last return.
const char* PassTitle(TPass pass) {
  switch (pass) {
    case TPass::kProviders: return "Providers";
    case TPass::kRefProviders: return "Referring providers";
    case TPass::kFacilities: return "Facilities";
    case TPass::kInsurance: break;
  }
  return "Insurance plans";
}

// Both address passes share the Address table; kInsurance and any out-of-range value fall through
// to InsurancePlan.
const char* PassTable(TPass pass) {
  switch (pass) {
    case TPass::kProviders: return "Provider";
    case TPass::kRefProviders:
    case TPass::kFacilities: return "Address";
    case TPass::kInsurance: break;
  }
  return "InsurancePlan";
}

// One record of a pass: tells the monitor, applies the copy rule noting what it
// changed, and ends the edit by posting it, or in a dry run by cancelling it.
class TdmLastConn::RecordScope {
 public:
  // The key is read from Code before any edit, so the monitor and the outcome name the record as
  // it was found.
  RecordScope(TPassMonitor* monitor, TPass pass, kiln::TDataSet& table)
      : monitor_(monitor), pass_(pass), table_(table) {
    outcome_.key = table.FieldNamed("Code").AsString();
    if (monitor_ != nullptr) monitor_->RecordStarted(pass_, outcome_.key);
  }

  void SetSourceRows(int rows) { outcome_.source_rows = rows; }
  // Setting edited is what makes Finish post or cancel; a record that is never edited is left
  // untouched.
  void Edit() {
    table_.Edit();
    outcome_.edited = true;
  }
  // A change is recorded only when the string differs after the copy rule. Example: in fill mode
  // with target NPI empty and source NPI "1234", the change is {NPI, "", "1234"}; a target already
  // holding "999" keeps it and nothing is recorded.
  void Copy(kiln::TDataSet& source, const char* source_column, const char* target_field, bool overwrite) {
    kiln::TField& target = table_.FieldNamed(target_field);
    std::string before = target.AsString();
    ApplyCopyRule(source.FieldNamed(source_column), target, overwrite);
    std::string after = target.AsString();
    if (after != before) outcome_.changes.push_back({target_field, std::move(before), std::move(after)});
  }
  // Posts (or cancels) the edit; true when the pass is to stop after this record.
  bool Finish() {
    // In preview the edit is cancelled, so the changes reported to the monitor are only the ones
    // that would have been written.
    if (outcome_.edited) {
      if (monitor_ != nullptr && monitor_->Preview())
        table_.Cancel();
      else
        table_.Post();
    }
    // Without a monitor nothing can ask for a stop, so the pass runs to the end of the table.
    if (monitor_ == nullptr) return false;
    monitor_->RecordFinished(pass_, outcome_);
    // The monitor gets the outcome before its stop flag is read, so a stop takes effect after this
    // record has been reported.
    return monitor_->StopRequested();
  }

 private:
  TPassMonitor* monitor_;
  TPass pass_;
  kiln::TDataSet& table_;
  TRecordOutcome outcome_;
};

// With no settings, the built-in source credentials are used.
TdmLastConn::TdmLastConn() {
  MakeTargetComponents();
  MakeSourceComponents(kDefaultSourceUser, kDefaultSourcePassword);
}

TdmLastConn::TdmLastConn(const TSettings& settings) {
  MakeTargetComponents();
  MakeSourceComponents(settings.SourceUser(), settings.SourcePassword());
}

// Delegates to the default constructor so the owned session, database and connection still exist,
// then points the passes at the given data sets instead of the owned ones.
TdmLastConn::TdmLastConn(const Components& components) : TdmLastConn() { components_ = components; }

TdmLastConn::~TdmLastConn() {
  // Data sets before what they use: queries before their connection, tables before
  // their database and session.
  qry_edi_id_.reset();
  qry_prac_id_.reset();
  qry_prac_id_prov_.reset();
  qry_clinidex_insurance_.reset();
  arx_connection_.reset();
  tbl_providers_.reset();
  tbl_address_.reset();
  tbl_insurance_.reset();
  database_.reset();
  session_.reset();
}

// Creates the target side with stored defaults; the database directory and the remote port are
// replaced by DataModuleCreate or OpenLocalTarget before anything opens.
void TdmLastConn::MakeTargetComponents() {
  session_ = std::make_unique<kiln::TKilnSession>();
  session_->SetName("KilnSession1");
  session_->SetOwner(this);
  session_->SetSessionName(kSessionName);
  session_->SetSessionType(kiln::stLocal);
  session_->SetLockRetryCount(15);
  session_->SetLockWaitTime(100);
  session_->SetLockProtocol(kiln::lpPessimistic);
  session_->SetProgressSteps(20);
  session_->SetRemoteAddress("127.0.0.1");
  session_->SetRemotePort(kDefaultServerPort);
  session_->SetRemoteEncryption(false);
  session_->SetRemoteCompression(0);
  session_->SetRemoteTrace(false);
  session_->SetRemoteTimeout(300);
  session_->SetRemotePing(false);
  session_->SetRemotePingInterval(60);

  database_ = std::make_unique<kiln::TKilnDatabase>("KilnDatabase1");
  database_->SetDatabaseName(kDatabaseName);
  database_->SetSessionName(kSessionName);
  database_->SetDirectory("C:\\VantoraData\\Medical Sample Data (Official)");
  database_->SetKeepTablesOpen(false);

  // Each table joins the database and session by name, not by pointer.
  auto table = [](const char* name, const char* table_name) {
    auto component = std::make_unique<kiln::TKilnTable>(name);
    component->SetDatabaseName(kDatabaseName);
    component->SetSessionName(kSessionName);
    component->SetTableName(table_name);
    component->SetAutoDisplayLabels(false);
    component->SetCopyOnAppend(false);
    return component;
  };
  tbl_providers_ = table("tblVantoraProviders", "Provider");
  tbl_address_ = table("tblVantoraAddress", "Address");
  tbl_insurance_ = table("tblVantoraInsurance", "InsurancePlan");
  // The passes use the tables through these pointers, which SetComponents may later replace.
  components_.tblVantoraProviders = tbl_providers_.get();
  components_.tblVantoraAddress = tbl_address_.get();
  components_.tblVantoraInsurance = tbl_insurance_.get();
}

// Creates the source connection with the given dictionary credentials and the four queries that
// run on it.
void TdmLastConn::MakeSourceComponents(const std::string& user, const std::string& password) {
  arx_connection_ = std::make_unique<arx::TArxConnection>(kConnectionName, kOwnerName);
  arx_connection_->SetArxServerTypes(arx::stARX_REMOTE | arx::stARX_LOCAL);
  arx_connection_->SetLoginPrompt(false);
  arx_connection_->SetUsername(user);
  arx_connection_->SetPassword(password);
  qry_edi_id_ = SourceQuery("qryEDI_ID", kQryEdiIdStatement, *arx_connection_);
  // UpdateProviders edits a provider only when qryEDI_ID's RecordCount is exactly 1, and that
  // count is taken under this scope option.
  qry_edi_id_->ArxTableOptions().ArxScopeOptions = arx::TArxScopeOptions::RESPECT_SCOPES_WHEN_COUNTING;
  qry_prac_id_ = SourceQuery("qryPracID", kQryPracIdStatement, *arx_connection_);
  qry_prac_id_prov_ = SourceQuery("qryPracID_Prov", kQryPracIdProvStatement, *arx_connection_);
  qry_clinidex_insurance_ = SourceQuery("qryClinidexInsurance", kQryClinidexInsuranceStatement, *arx_connection_);
  components_.qryEDI_ID = qry_edi_id_.get();
  components_.qryPracID = qry_prac_id_.get();
  components_.qryPracID_Prov = qry_prac_id_prov_.get();
  components_.qryClinidexInsurance = qry_clinidex_insurance_.get();
}

// Resolves the program's folder through /proc/self/exe; when that link cannot be read, the working
// directory is used, which gives "./Temp".
std::string TdmLastConn::PrivateDirectory() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  std::string folder = error ? std::string("./") : program.parent_path().string() + "/";
  std::string temp = folder + "Temp";
  std::filesystem::create_directories(temp, error);  // a failure is ignored: the engine reports its own
  return temp;
}

// Deactivates the session before its port and private directory change, and leaves it inactive for
// the caller to open in local or remote mode.
void TdmLastConn::PrepareSession(const TSettings& settings) {
  session_->SetActive(false);
  session_->SetRemotePort(static_cast<std::uint16_t>(settings.ServerPort()));
  session_->SetPrivateDir(PrivateDirectory());
}

// Forces local mode, even when an earlier call left the session remote.
void TdmLastConn::OpenLocal(const std::string& directory) {
  session_->SetSessionType(kiln::stLocal);
  session_->SetActive(true);
  database_->SetDirectory(directory);
  database_->SetConnected(true);
}

// Only the exact connect type "Remote" selects a remote target; any other value, including an
// empty one, opens the local data directory.
void TdmLastConn::DataModuleCreate(const TSettings& settings) {
  PrepareSession(settings);
  if (settings.ConnectType() == "Remote") {
    // Remote mode replaces the stored address and connects the named remote database instead of a
    // directory.
    session_->SetRemoteAddress(settings.ServerAddress());
    session_->SetSessionType(kiln::stRemote);
    session_->SetActive(true);
    database_->SetRemoteDatabase(settings.RemoteDatabaseName());
    database_->SetConnected(true);
  } else {
    OpenLocal(settings.DataDirectory());
  }
}

void TdmLastConn::OpenLocalTarget(const TSettings& settings, const std::string& directory) {
  PrepareSession(settings);
  OpenLocal(directory);
}

bool TdmLastConn::SessionActive() const { return session_->Active(); }

std::string TdmLastConn::TargetPath() const {
  // A non-empty remote database name wins; otherwise the local directory is returned.
  return database_->RemoteDatabase().empty() ? database_->Directory() : database_->RemoteDatabase();
}

std::string TdmLastConn::TargetDirectory() const {
  // A remote session or an unconnected database gives an empty string, which TFixJob reads as no
  // local files to back up; an empty directory stands for the working directory, ".".
  if (session_->SessionType() != kiln::stLocal || !database_->Connected()) return "";
  return database_->Directory().empty() ? std::string(".") : database_->Directory();
}

void TdmLastConn::SetRemoteLogin(const std::string& user, const std::string& password) {
  // The session is made inactive so the login is set while it is closed; DataModuleCreate
  // activates it again.
  session_->SetActive(false);
  session_->SetRemoteUser(user);
  session_->SetRemotePassword(password);
}

void TdmLastConn::SetRemoteLoginPrompt(std::function<bool(std::string& user, std::string& password)> prompt) {
  session_->SetActive(false);
  // An unset prompt returns false, which cancels the login the same way a refusal does.
  session_->SetOnRemoteLogin([prompt = std::move(prompt)](kiln::TKilnSession&, std::string& user, std::string& password) {
    return prompt && prompt(user, password);
  });
}

void TdmLastConn::AddTablePassword(const std::string& password) { session_->AddPassword(password); }

// The tables are held by a transaction that is ended by rollback on both success and failure, so
// it only holds them and commits nothing; an exception from `work` is rethrown after the release.
void TdmLastConn::WithTablesHeld(const std::function<void()>& work) {
  database_->BeginTransaction({"Provider", "Address", "InsurancePlan"});
  try {
    work();
  } catch (...) {
    database_->RollbackTransaction();
    throw;
  }
  database_->RollbackTransaction();
}

void TdmLastConn::RunPass(TPass pass, bool overwrite) {
  // There is no default case: a value outside the enum runs nothing.
  switch (pass) {
    case TPass::kProviders: return UpdateProviders(overwrite);
    case TPass::kRefProviders: return UpdateRefProviders(overwrite);
    case TPass::kFacilities: return UpdateFacilities(overwrite);
    case TPass::kInsurance: return UpdateInsurance(overwrite);
  }
}

kiln::TDataSet& TdmLastConn::tblVantoraProviders() const {
  return Require(components_.tblVantoraProviders, "tblVantoraProviders");
}
kiln::TDataSet& TdmLastConn::tblVantoraAddress() const {
  return Require(components_.tblVantoraAddress, "tblVantoraAddress");
}
kiln::TDataSet& TdmLastConn::tblVantoraInsurance() const {
  return Require(components_.tblVantoraInsurance, "tblVantoraInsurance");
}
kiln::TDataSet& TdmLastConn::qryEDI_ID() const { return Require(components_.qryEDI_ID, "qryEDI_ID"); }
kiln::TDataSet& TdmLastConn::qryPracID() const { return Require(components_.qryPracID, "qryPracID"); }
kiln::TDataSet& TdmLastConn::qryPracID_Prov() const {
  return Require(components_.qryPracID_Prov, "qryPracID_Prov");
}
kiln::TDataSet& TdmLastConn::qryClinidexInsurance() const {
  return Require(components_.qryClinidexInsurance, "qryClinidexInsurance");
}

void TdmLastConn::RunForCode(kiln::TDataSet& query, const std::string& code) {
  // Closing first makes Open re-run the query with the new cod rather than keep the earlier
  // result.
  query.Close();
  query.ParamNamed("cod").SetAsString(code);
  query.Open();
}

kiln::TDataSet& TdmLastConn::GroupSource(const std::string& code) {
  // qryPracID has no parameters, so its first row serves every group provider; only when it is
  // empty is the provider's own row fetched by code, and that row may also be empty, in which case
  // an empty value is copied.
  kiln::TDataSet& practice = qryPracID();
  if (practice.RecordCount() > 0) {
    practice.First();
    return practice;
  }
  kiln::TDataSet& own_row = qryPracID_Prov();
  RunForCode(own_row, code);
  return own_row;
}

void TdmLastConn::UpdateProviders(bool Overwrite) {
  kiln::TDataSet& providers = tblVantoraProviders();
  kiln::TDataSet& edi = qryEDI_ID();
  // The ID type is set once before the loop; only cod changes per provider.
  edi.Close();
  edi.ParamNamed("typ").SetValue(kiln::TVariant(kProviderIdType));
  qryPracID().Open();  // an open query keeps its earlier result
  providers.Open();
  providers.First();
  if (monitor_ != nullptr) monitor_->PassStarted(TPass::kProviders, providers);
  while (!providers.AtEnd()) {
    RecordScope record(monitor_, TPass::kProviders, providers);
    std::string code = providers.FieldNamed("Code").AsString();
    RunForCode(edi, code);
    const int rows = edi.RecordCount();
    record.SetSourceRows(rows);
    // With zero or several identifier rows the provider is not edited; Finish then posts nothing
    // but still reports the row count.
    if (rows == 1) {
      record.Edit();
      record.Copy(edi, "NPI", "NPI", Overwrite);
      record.Copy(edi, "Tax ID", "TIN Number", Overwrite);
      record.Copy(edi, "SSN", "Social Security Number", Overwrite);
      record.Copy(edi, "Taxonomy Code", "Taxonomy Code", Overwrite);
      // Group NPI is copied only for group-claim providers, and only after the provider's own
      // fields.
      if (edi.FieldNamed("Provider Claim Type").AsInteger() == kGroupClaimType) {
        record.Copy(GroupSource(code), "NPI", "Group NPI", Overwrite);
      }
    }
    if (record.Finish()) return;
    providers.Next();
  }
}

void TdmLastConn::UpdateRefProviders(bool Overwrite) {
  UpdateAddresses(TPass::kRefProviders, kReferringProviderIdType, kReferringProviderFilter, Overwrite);
}

void TdmLastConn::UpdateFacilities(bool Overwrite) {
  UpdateAddresses(TPass::kFacilities, kFacilityIdType, kFacilityFilter, Overwrite);
}

void TdmLastConn::UpdateAddresses(TPass pass, int id_type, const char* filter, bool overwrite) {
  kiln::TDataSet& addresses = tblVantoraAddress();
  kiln::TDataSet& edi = qryEDI_ID();
  edi.Close();
  edi.ParamNamed("typ").SetValue(kiln::TVariant(id_type));
  // Closing qryPracID here makes the next provider pass re-run it instead of reusing the earlier
  // result.
  qryPracID().Close();
  addresses.Close();
  // The filter picks the Type of this pass and stays on the shared Address table afterwards; the
  // next address pass sets its own.
  addresses.SetFilter(filter);
  addresses.SetFiltered(true);
  addresses.Open();
  addresses.First();
  if (monitor_ != nullptr) monitor_->PassStarted(pass, addresses);
  while (!addresses.AtEnd()) {
    RecordScope record(monitor_, pass, addresses);
    RunForCode(edi, addresses.FieldNamed("Code").AsString());
    record.SetSourceRows(edi.RecordCount());
    // With no source row the source value reads as empty; with several, the first counts.
    record.Edit();
    record.Copy(edi, "NPI", "NPI", overwrite);
    if (record.Finish()) return;
    addresses.Next();
  }
}

// qryClinidexInsurance takes only cod; every plan is edited, and when there is no carrier row the
// copy rule sees an empty Payer ID source.
void TdmLastConn::UpdateInsurance(bool Overwrite) {
  kiln::TDataSet& plans = tblVantoraInsurance();
  kiln::TDataSet& carrier = qryClinidexInsurance();
  plans.Open();
  plans.First();
  if (monitor_ != nullptr) monitor_->PassStarted(TPass::kInsurance, plans);
  while (!plans.AtEnd()) {
    RecordScope record(monitor_, TPass::kInsurance, plans);
    RunForCode(carrier, plans.FieldNamed("Code").AsString());
    record.SetSourceRows(carrier.RecordCount());
    record.Edit();
    record.Copy(carrier, "PrimaryClaimsPayerID", "Payer ID", Overwrite);
    if (record.Finish()) return;
    plans.Next();
  }
}

}  // namespace cxfix
