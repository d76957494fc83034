/*
 * Builds the in-memory data sets for the update-pass tests and reads target tables back into plain
 * rows. The source builder turns identifier rows and carriers into four read-only TMemoryDataSet
 * queries; each query carries the parameters and conditions that pick its rows. The target builder
 * turns provider, address and plan rows into three tables. It can leave out provider fields, and
 * can make the tables behave more like engine tables. The Read functions open a target data set,
 * walk it from first to last and convert each record back into a row struct, so tests compare
 * plain values.
 */
#include "app/update_pass_support.h"

#include <algorithm>

#include "access/memory_data_set_support.h"

namespace cxfix::test {
namespace {

using kiln::TVariant;
using kiln::test::MemoryColumn;
using kiln::test::MemoryRow;
using kiln::test::TMemoryDataSet;

// An empty text becomes a null variant, following the builders' rule that an empty text means no
// value.
TVariant Text(const std::string& text) { return text.empty() ? TVariant() : TVariant(text); }

// EdiQuery puts an empty-value condition on each of these columns; in the tests, a row with any of
// them set, such as one with a provider code, is not treated as general.
const char* const kGeneralRowColumns[] = {"Provider Code", "Provider Class", "Insurance Code", "Ins Category",
                                          "Facility Code"};

// Column order must match the order in which EdiRows lays out each row's values.
std::vector<MemoryColumn> EdiColumns() {
  return {{"ID Type", kiln::ftSmallint},      {"Code", kiln::ftString, 10},
          {"Provider Code", kiln::ftString, 10}, {"Provider Class", kiln::ftString, 10},
          {"Insurance Code", kiln::ftString, 10}, {"Ins Category", kiln::ftString, 10},
          {"Facility Code", kiln::ftString, 10}, {"NPI", kiln::ftString, 10},
          {"Tax ID", kiln::ftString, 20},        {"SSN", kiln::ftString, 11},
          {"Taxonomy Code", kiln::ftString, 10}, {"Provider Claim Type", kiln::ftSmallint}};
}

std::vector<MemoryRow> EdiRows(const std::vector<EdiRow>& rows) {
  std::vector<MemoryRow> result;
  for (const EdiRow& r : rows) {
    // A claim type below zero becomes null, since the row convention uses -1 for no value.
    result.push_back({r.id_type, Text(r.code), Text(r.provider_code), Text(r.provider_class),
                      Text(r.insurance_code), Text(r.ins_category), Text(r.facility_code), Text(r.npi),
                      Text(r.tax_id), Text(r.ssn), Text(r.taxonomy),
                      r.claim_type < 0 ? TVariant() : TVariant(r.claim_type)});
  }
  return result;
}

// A stand-in for one of the source statements over CXEDI_ID.
std::unique_ptr<TMemoryDataSet> EdiQuery(const char* name, const std::vector<EdiRow>& rows) {
  auto query = std::make_unique<TMemoryDataSet>(name, EdiColumns(), EdiRows(rows));
  for (const char* column : kGeneralRowColumns) query->AddEmptyCondition(column);
  // The passes only read the source queries.
  query->SetReadOnly(true);
  return query;
}

class MemorySourceBuilder : public SourceBuilder {
 public:
  SourceQueries Build(const std::vector<EdiRow>& edi_rows, const std::vector<CarrierRow>& carriers) override {
    SourceQueries queries;

    // The four queries over the same rows differ only in their conditions: qryEDI_ID selects by
    // the typ and cod parameters, qryPracID selects the type-1 row with an empty code,
    // qryPracID_Prov selects a type-1 row with the code given in cod, and the insurance query
    // selects a carrier by code.
    auto edi = EdiQuery("qryEDI_ID", edi_rows);
    edi->AddParam("typ");
    edi->AddParam("cod");
    edi->AddParamCondition("ID Type", "typ");
    edi->AddParamCondition("Code", "cod");
    queries.edi_id = std::move(edi);

    auto practice = EdiQuery("qryPracID", edi_rows);
    practice->AddConstantCondition("ID Type", 1);
    practice->AddEmptyCondition("Code");
    queries.prac_id = std::move(practice);

    auto own_row = EdiQuery("qryPracID_Prov", edi_rows);
    own_row->AddParam("cod");
    own_row->AddConstantCondition("ID Type", 1);
    own_row->AddParamCondition("Code", "cod");
    queries.prac_id_prov = std::move(own_row);

    std::vector<MemoryRow> carrier_rows;
    for (const CarrierRow& c : carriers) carrier_rows.push_back({Text(c.code), Text(c.payer_id)});
    auto insurance = std::make_unique<TMemoryDataSet>(
        "qryClinidexInsurance",
        std::vector<MemoryColumn>{{"Code", kiln::ftString, 10}, {"PrimaryClaimsPayerID", kiln::ftString, 20}},
        std::move(carrier_rows));
    insurance->AddParam("cod");
    insurance->AddParamCondition("Code", "cod");
    insurance->SetReadOnly(true);
    queries.insurance = std::move(insurance);
    return queries;
  }
};

class MemoryTargetBuilder : public TargetBuilder {
 public:
  MemoryTargetBuilder(bool engine_like) : engine_like_(engine_like) {}

  TargetTables Build(const std::vector<ProviderRow>& providers, const std::vector<AddressRow>& addresses,
                     const std::vector<PlanRow>& plans,
                     const std::vector<std::string>& omitted_provider_fields) override {
    TargetTables tables;
    // This is the full field order of the provider table. An omitted field is dropped from the
    // columns and, through kept, from every row's values, so rows stay aligned; for example,
    // omitting "Group NPI" gives five columns, and each row loses its sixth value.
    const std::vector<std::string> provider_fields = {"Code",          "NPI",          "TIN Number",
                                                      "Social Security Number", "Taxonomy Code", "Group NPI"};
    std::vector<MemoryColumn> columns;
    std::vector<bool> kept;
    for (const std::string& name : provider_fields) {
      bool omit = std::find(omitted_provider_fields.begin(), omitted_provider_fields.end(), name) !=
                  omitted_provider_fields.end();
      kept.push_back(!omit);
      if (!omit) columns.push_back({name, kiln::ftString, 20});
    }
    std::vector<MemoryRow> provider_rows;
    for (const ProviderRow& p : providers) {
      // Listed in the same order as provider_fields, so kept[i] refers to the right value.
      const std::string values[] = {p.code, p.npi, p.tin, p.ssn, p.taxonomy, p.group_npi};
      MemoryRow row;
      for (std::size_t i = 0; i < provider_fields.size(); ++i) {
        if (kept[i]) row.push_back(Text(values[i]));
      }
      provider_rows.push_back(std::move(row));
    }
    tables.providers = std::make_unique<TMemoryDataSet>("tblVantoraProviders", columns, std::move(provider_rows));

    std::vector<MemoryRow> address_rows;
    for (const AddressRow& a : addresses) address_rows.push_back({Text(a.code), a.type, Text(a.npi)});
    tables.addresses = std::make_unique<TMemoryDataSet>(
        "tblVantoraAddress",
        std::vector<MemoryColumn>{{"Code", kiln::ftString, 10}, {"Type", kiln::ftInteger}, {"NPI", kiln::ftString, 10}},
        std::move(address_rows));

    std::vector<MemoryRow> plan_rows;
    for (const PlanRow& p : plans) plan_rows.push_back({Text(p.code), Text(p.payer_id)});
    tables.plans = std::make_unique<TMemoryDataSet>(
        "tblVantoraInsurance",
        std::vector<MemoryColumn>{{"Code", kiln::ftString, 10}, {"Payer ID", kiln::ftString, 20}},
        std::move(plan_rows));
    // Engine-like targets store empty text as null and use a ring of four record buffers.
    if (engine_like_) {
      for (auto* table : {tables.providers.get(), tables.addresses.get(), tables.plans.get()}) {
        // The cast holds because all three tables were made as TMemoryDataSet just above.
        auto* memory = static_cast<TMemoryDataSet*>(table);
        memory->SetEmptyTextAsNull(true);
        memory->SetBufferCount(4);
      }
    }
    return tables;
  }

 private:
  bool engine_like_;
};

// Returns empty text for a field the data set lacks, so providers can be read back from a table
// built without some fields.
std::string Value(kiln::TDataSet& data_set, const char* field) {
  kiln::TField* found = data_set.FieldNamedOrNone(field);
  return found == nullptr ? "" : found->AsString();
}

}  // namespace

std::unique_ptr<SourceBuilder> MakeMemorySourceBuilder() { return std::make_unique<MemorySourceBuilder>(); }
std::unique_ptr<TargetBuilder> MakeMemoryTargetBuilder() { return std::make_unique<MemoryTargetBuilder>(false); }
std::unique_ptr<TargetBuilder> MakeEngineLikeMemoryTargetBuilder() {
  return std::make_unique<MemoryTargetBuilder>(true);
}

std::vector<ProviderRow> ReadProviders(kiln::TDataSet& providers) {
  std::vector<ProviderRow> rows;
  providers.Open();
  for (providers.First(); !providers.AtEnd(); providers.Next()) {
    rows.push_back({Value(providers, "Code"), Value(providers, "NPI"), Value(providers, "TIN Number"),
                    Value(providers, "Social Security Number"), Value(providers, "Taxonomy Code"),
                    Value(providers, "Group NPI")});
  }
  return rows;
}

std::vector<AddressRow> ReadAddresses(kiln::TDataSet& addresses) {
  std::vector<AddressRow> rows;
  addresses.Open();
  // A pass over the addresses can leave a type filter on the table, which would hide the other
  // address types from this walk.
  addresses.SetFiltered(false);
  for (addresses.First(); !addresses.AtEnd(); addresses.Next()) {
    // Type is an integer column and is read as a number, not as text.
    rows.push_back({Value(addresses, "Code"), static_cast<int>(addresses.FieldNamed("Type").AsInteger()),
                    Value(addresses, "NPI")});
  }
  return rows;
}

std::vector<PlanRow> ReadPlans(kiln::TDataSet& plans) {
  std::vector<PlanRow> rows;
  plans.Open();
  for (plans.First(); !plans.AtEnd(); plans.Next()) rows.push_back({Value(plans, "Code"), Value(plans, "Payer ID")});
  return rows;
}

}  // namespace cxfix::test
