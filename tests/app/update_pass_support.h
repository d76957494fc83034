// Fixtures of the update-pass tests.
//
// The tests describe a scenario as plain rows (source identifier rows and carriers,
// target providers, addresses and plans) and get the data sets from two builders:
// a SourceBuilder makes the four source queries, a TargetBuilder the three target
// tables. The tests touch the data sets only through the data-set contract, so
// other builders (real engine tables, real source queries over a generated
// practice) can run the same tests unchanged: add a builder and instantiate the
// parameterised suite with it.
//
// Conventions every builder keeps:
//  - data sets are named after the data module's components (tblVantoraProviders,
//    qryEDI_ID, ...), closed, and have the parameters of the source statements;
//  - an empty text in a row stands for no value (null);
//  - target columns are text except Address "Type" (integer).
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "access/data_set.h"
#include "app/dm_last_conn.h"

namespace cxfix::test {

// One row of CXEDI_ID. Empty texts are null; a claim type of -1 is null. Columns:
// "ID Type" and "Provider Claim Type" short integers; "Code", "Provider Code",
// "Provider Class", "Insurance Code", "Ins Category", "Facility Code", "NPI",
// "Tax ID", "SSN", "Taxonomy Code" text.
struct EdiRow {
  int id_type = 0;
  std::string code;
  std::string npi;
  std::string tax_id;
  std::string ssn;
  std::string taxonomy;
  int claim_type = -1;
  std::string provider_code;
  std::string provider_class;
  std::string insurance_code;
  std::string ins_category;
  std::string facility_code;
};

// One row of CXINS: "Code", "PrimaryClaimsPayerID", both text.
struct CarrierRow {
  std::string code;
  std::string payer_id;
};

struct ProviderRow {
  std::string code;
  std::string npi;
  std::string tin;
  std::string ssn;
  std::string taxonomy;
  std::string group_npi;
  bool operator==(const ProviderRow&) const = default;
};

struct AddressRow {
  std::string code;
  int type = 0;
  std::string npi;
  bool operator==(const AddressRow&) const = default;
};

struct PlanRow {
  std::string code;
  std::string payer_id;
  bool operator==(const PlanRow&) const = default;
};

struct SourceQueries {
  std::unique_ptr<kiln::TDataSet> edi_id;          // qryEDI_ID (typ, cod)
  std::unique_ptr<kiln::TDataSet> prac_id;         // qryPracID
  std::unique_ptr<kiln::TDataSet> prac_id_prov;    // qryPracID_Prov (cod)
  std::unique_ptr<kiln::TDataSet> insurance;       // qryClinidexInsurance (cod)
};

struct TargetTables {
  std::unique_ptr<kiln::TDataSet> providers;  // tblVantoraProviders
  std::unique_ptr<kiln::TDataSet> addresses;  // tblVantoraAddress
  std::unique_ptr<kiln::TDataSet> plans;      // tblVantoraInsurance
  // Read the stored rows by a path of their own, not through the data sets above;
  // empty: the tests read through the data sets (ReadProviders, ...).
  std::function<std::vector<ProviderRow>()> stored_providers;
  std::function<std::vector<AddressRow>()> stored_addresses;
  std::function<std::vector<PlanRow>()> stored_plans;
  // What the tables need to live (files, session, database); the tables can go
  // before or after it.
  std::shared_ptr<void> environment;
};

class SourceBuilder {
 public:
  virtual ~SourceBuilder() = default;
  virtual SourceQueries Build(const std::vector<EdiRow>& edi_rows, const std::vector<CarrierRow>& carriers) = 0;
};

class TargetBuilder {
 public:
  virtual ~TargetBuilder() = default;
  // `omitted_provider_fields`: Provider fields the table is made without (to make a
  // pass fail part-way).
  virtual TargetTables Build(const std::vector<ProviderRow>& providers, const std::vector<AddressRow>& addresses,
                             const std::vector<PlanRow>& plans,
                             const std::vector<std::string>& omitted_provider_fields = {}) = 0;
};

// Builders over the in-memory data set.
std::unique_ptr<SourceBuilder> MakeMemorySourceBuilder();
std::unique_ptr<TargetBuilder> MakeMemoryTargetBuilder();
// Target tables that behave more like engine tables: an empty text is stored as
// null, and a ring of several buffers as a grid would use.
std::unique_ptr<TargetBuilder> MakeEngineLikeMemoryTargetBuilder();
// Real Kiln tables (TKilnTable) in a temporary directory, made with the engine's
// CreateTable and reached through a session and database of their own, the way the
// data module reaches the target; stored rows are read back through an engine
// cursor of another engine object.
std::unique_ptr<TargetBuilder> MakeKilnTargetBuilder();

// A pairing of builders that the pass tests run with.
struct PassFixtureKind {
  std::string name;
  std::function<std::unique_ptr<SourceBuilder>()> make_source;
  std::function<std::unique_ptr<TargetBuilder>()> make_target;
};
inline void PrintTo(const PassFixtureKind& kind, std::ostream* out) { *out << kind.name; }

// Reads a target table back through the contract (opening it when needed, the
// address table unfiltered), in stored order.
std::vector<ProviderRow> ReadProviders(kiln::TDataSet& providers);
std::vector<AddressRow> ReadAddresses(kiln::TDataSet& addresses);
std::vector<PlanRow> ReadPlans(kiln::TDataSet& plans);

}  // namespace cxfix::test
