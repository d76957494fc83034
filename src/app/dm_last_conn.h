// TdmLastConn: the data module: the source connection and queries, the target
// tables, and the update passes over them.
//
// Construction makes the components with their stored properties: KilnSession1
// (session "snName", pessimistic locking, 15 lock retries 100 ms apart, remote values
// for port 12005 on 127.0.0.1 until the creation handler replaces them),
// KilnDatabase1 ("dbName"), the three target tables (closed), ArxConnection1 (remote
// or local Arx server, no login prompt, the dictionary user and password of the
// settings) and the four source queries with their statements and parameters. The
// session name is process-wide: one data module at a time.
//
// The passes copy identifiers from the source (Clinidex) practice into the target
// (Vantora) tables, matching records on the target's "Code":
//   UpdateProviders     Provider: NPI, TIN Number, Social Security Number, Taxonomy
//                       Code from the code's ID type 2 row; Group NPI for providers
//                       whose "Provider Claim Type" is 2
//   UpdateRefProviders  Address records "Type = 10": NPI from the ID type 4 row
//   UpdateFacilities    Address records "Type = 11": NPI from the ID type 3 row
//   UpdateInsurance     InsurancePlan: Payer ID from the carrier's PrimaryClaimsPayerID
// each by the copy rule (copy_rule.h) in fill or overwrite mode. They use nothing but
// the data-set contract, so any table or query data set serves. Records are posted
// one by one; nothing is inserted or deleted, the source is only read.
//
// Failures are not caught: the pass stops at the failing record (which stays in Edit
// when it failed after Edit), the records before it are stored, and the error reaches
// the caller.
//
// A TPassMonitor (pass_monitor.h) may watch the passes and turn them into a dry run.
//
// SetComponents replaces the data sets the passes use (tests run the passes over
// stand-ins); replaced data sets are not owned and must outlive their use. Used on
// the user-interface thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "access/data_set.h"
#include "access/kiln_database.h"
#include "access/kiln_session.h"
#include "access/kiln_table.h"
#include "app/pass_monitor.h"
#include "app/settings.h"
#include "arx/arx_connection.h"
#include "arx/arx_query.h"

namespace cxfix {

class TdmLastConn {
 public:
  // The data module's components that the passes use, by component name.
  struct Components {
    kiln::TDataSet* tblVantoraProviders = nullptr;   // table "Provider"
    kiln::TDataSet* tblVantoraAddress = nullptr;     // table "Address"
    kiln::TDataSet* tblVantoraInsurance = nullptr;   // table "InsurancePlan"
    kiln::TDataSet* qryEDI_ID = nullptr;             // parameters typ, cod
    kiln::TDataSet* qryPracID = nullptr;             // no parameters
    kiln::TDataSet* qryPracID_Prov = nullptr;        // parameter cod
    kiln::TDataSet* qryClinidexInsurance = nullptr;  // parameter cod
  };

  // ID types of the source identifier rows.
  static constexpr int kPracticeIdType = 1;
  static constexpr int kProviderIdType = 2;
  static constexpr int kFacilityIdType = 3;
  static constexpr int kReferringProviderIdType = 4;
  static constexpr int kGroupClaimType = 2;

  static constexpr char kReferringProviderFilter[] = "Type = 10";
  static constexpr char kFacilityFilter[] = "Type = 11";

  // Without settings the source credentials are the built-in defaults.
  TdmLastConn();
  explicit TdmLastConn(const TSettings& settings);
  explicit TdmLastConn(const Components& components);
  ~TdmLastConn();
  TdmLastConn(const TdmLastConn&) = delete;
  TdmLastConn& operator=(const TdmLastConn&) = delete;

  void SetComponents(const Components& components) { components_ = components; }
  const Components& GetComponents() const { return components_; }

  arx::TArxConnection& ArxConnection1() { return *arx_connection_; }
  kiln::TKilnSession& KilnSession1() { return *session_; }
  kiln::TKilnDatabase& KilnDatabase1() { return *database_; }

  // ---- The target database
  // The creation handler: points the session and database at the target the
  // registry names (local directory, or remote database) and opens them. Failures
  // propagate; the session may then be inactive or the database closed.
  void DataModuleCreate(const TSettings& settings);
  // What the command line's --target does instead: the handler's first steps, then a
  // local session on `directory`.
  void OpenLocalTarget(const TSettings& settings, const std::string& directory);
  // The private "Temp" folder beside the program, created (a failure is ignored).
  static std::string PrivateDirectory();
  bool SessionActive() const;
  // The database's RemoteDatabase when not empty, else its Directory.
  std::string TargetPath() const;
  // The local directory of the target; empty in remote mode.
  std::string TargetDirectory() const;
  // A password the session offers for encrypted tables.
  void AddTablePassword(const std::string& password);
  // The login a remote target's server is given (the session's RemoteUser and
  // RemotePassword); set before DataModuleCreate.
  void SetRemoteLogin(const std::string& user, const std::string& password);
  // Asked for user and password when a remote target's server wants a login and none
  // was set; false cancels.
  void SetRemoteLoginPrompt(std::function<bool(std::string& user, std::string& password)> prompt);
  // Runs `work` while no other session can write to the three target tables.
  void WithTablesHeld(const std::function<void()>& work);

  // Null: no monitor (the passes write).
  void SetPassMonitor(TPassMonitor* monitor) { monitor_ = monitor; }
  // Runs one pass by its enum.
  void RunPass(TPass pass, bool overwrite);

  // Each fails with "Component '<name>' is not assigned" when the data set is missing.
  kiln::TDataSet& tblVantoraProviders() const;
  kiln::TDataSet& tblVantoraAddress() const;
  kiln::TDataSet& tblVantoraInsurance() const;
  kiln::TDataSet& qryEDI_ID() const;
  kiln::TDataSet& qryPracID() const;
  kiln::TDataSet& qryPracID_Prov() const;
  kiln::TDataSet& qryClinidexInsurance() const;

  void UpdateProviders(bool Overwrite);
  void UpdateRefProviders(bool Overwrite);
  void UpdateFacilities(bool Overwrite);
  void UpdateInsurance(bool Overwrite);

 private:
  class RecordScope;

  void MakeTargetComponents();
  void MakeSourceComponents(const std::string& user, const std::string& password);
  // The creation handler's steps before the connect type is read.
  void PrepareSession(const TSettings& settings);
  void OpenLocal(const std::string& directory);
  // The referring-provider and facility passes.
  void UpdateAddresses(TPass pass, int id_type, const char* filter, bool overwrite);
  // Re-runs a query for the code (its parameter "cod").
  static void RunForCode(kiln::TDataSet& query, const std::string& code);
  // The data set that holds the group NPI of a group-billing provider, on its first
  // record (which may be none).
  kiln::TDataSet& GroupSource(const std::string& code);

  std::unique_ptr<kiln::TKilnSession> session_;
  std::unique_ptr<kiln::TKilnDatabase> database_;
  std::unique_ptr<kiln::TKilnTable> tbl_providers_;
  std::unique_ptr<kiln::TKilnTable> tbl_address_;
  std::unique_ptr<kiln::TKilnTable> tbl_insurance_;
  std::unique_ptr<arx::TArxConnection> arx_connection_;
  std::unique_ptr<arx::TArxQuery> qry_edi_id_;
  std::unique_ptr<arx::TArxQuery> qry_prac_id_;
  std::unique_ptr<arx::TArxQuery> qry_prac_id_prov_;
  std::unique_ptr<arx::TArxQuery> qry_clinidex_insurance_;
  Components components_;
  TPassMonitor* monitor_ = nullptr;
};

}  // namespace cxfix
