// TdmLastConn: the data module's update passes and the data sets they work on.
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
// The data sets are not owned here; they must outlive the data module. Used on the
// user-interface thread only.
#pragma once

#include <string>

#include "access/data_set.h"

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

  TdmLastConn() = default;
  explicit TdmLastConn(const Components& components) : components_(components) {}
  void SetComponents(const Components& components) { components_ = components; }
  const Components& GetComponents() const { return components_; }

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
  // The referring-provider and facility passes.
  void UpdateAddresses(int id_type, const char* filter, bool overwrite);
  // Re-runs a query for the code (its parameter "cod").
  static void RunForCode(kiln::TDataSet& query, const std::string& code);
  // The data set that holds the group NPI of a group-billing provider, on its first
  // record (which may be none).
  kiln::TDataSet& GroupSource(const std::string& code);

  Components components_;
};

}  // namespace cxfix
