#include "app/dm_last_conn.h"

#include "app/copy_rule.h"

namespace cxfix {
namespace {

kiln::TDataSet& Require(kiln::TDataSet* data_set, const char* name) {
  if (data_set == nullptr) throw kiln::EDatabaseError(std::string("Component '") + name + "' is not assigned");
  return *data_set;
}

void Copy(kiln::TDataSet& source, const char* source_column, kiln::TDataSet& target, const char* target_field,
          bool overwrite) {
  ApplyCopyRule(source.FieldNamed(source_column), target.FieldNamed(target_field), overwrite);
}

}  // namespace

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
  query.Close();
  query.ParamNamed("cod").SetAsString(code);
  query.Open();
}

kiln::TDataSet& TdmLastConn::GroupSource(const std::string& code) {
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
  edi.Close();
  edi.ParamNamed("typ").SetValue(kiln::TVariant(kProviderIdType));
  qryPracID().Open();  // an open query keeps its earlier result
  providers.Open();
  providers.First();
  while (!providers.AtEnd()) {
    std::string code = providers.FieldNamed("Code").AsString();
    RunForCode(edi, code);
    if (edi.RecordCount() == 1) {
      providers.Edit();
      Copy(edi, "NPI", providers, "NPI", Overwrite);
      Copy(edi, "Tax ID", providers, "TIN Number", Overwrite);
      Copy(edi, "SSN", providers, "Social Security Number", Overwrite);
      Copy(edi, "Taxonomy Code", providers, "Taxonomy Code", Overwrite);
      if (edi.FieldNamed("Provider Claim Type").AsInteger() == kGroupClaimType) {
        Copy(GroupSource(code), "NPI", providers, "Group NPI", Overwrite);
      }
      providers.Post();
    }
    providers.Next();
  }
}

void TdmLastConn::UpdateRefProviders(bool Overwrite) {
  UpdateAddresses(kReferringProviderIdType, kReferringProviderFilter, Overwrite);
}

void TdmLastConn::UpdateFacilities(bool Overwrite) { UpdateAddresses(kFacilityIdType, kFacilityFilter, Overwrite); }

void TdmLastConn::UpdateAddresses(int id_type, const char* filter, bool overwrite) {
  kiln::TDataSet& addresses = tblVantoraAddress();
  kiln::TDataSet& edi = qryEDI_ID();
  edi.Close();
  edi.ParamNamed("typ").SetValue(kiln::TVariant(id_type));
  qryPracID().Close();
  addresses.Close();
  addresses.SetFilter(filter);
  addresses.SetFiltered(true);
  addresses.Open();
  addresses.First();
  while (!addresses.AtEnd()) {
    RunForCode(edi, addresses.FieldNamed("Code").AsString());
    // With no source row the source value reads as empty; with several, the first counts.
    addresses.Edit();
    Copy(edi, "NPI", addresses, "NPI", overwrite);
    addresses.Post();
    addresses.Next();
  }
}

void TdmLastConn::UpdateInsurance(bool Overwrite) {
  kiln::TDataSet& plans = tblVantoraInsurance();
  kiln::TDataSet& carrier = qryClinidexInsurance();
  plans.Open();
  plans.First();
  while (!plans.AtEnd()) {
    RunForCode(carrier, plans.FieldNamed("Code").AsString());
    plans.Edit();
    Copy(carrier, "PrimaryClaimsPayerID", plans, "Payer ID", Overwrite);
    plans.Post();
    plans.Next();
  }
}

}  // namespace cxfix
