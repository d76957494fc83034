// The Kiln target builder of the update-pass tests (declared in
// update_pass_support.h).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "access/kiln_database.h"
#include "access/kiln_session.h"
#include "access/kiln_table.h"
#include "access/kiln_table_support.h"
#include "app/update_pass_support.h"

namespace cxfix::test {
namespace {

using kiln::FieldType;
using kiln::test::Cell;
using kiln::test::KilnField;
using kiln::test::KilnIndex;
using kiln::test::Row;

// The order here must match the values array in WriteTables and the field order in
// StoredProviders.
const std::vector<std::string> kProviderFields = {"Code",          "NPI",          "TIN Number", "Social Security Number",
                                                  "Taxonomy Code", "Group NPI"};

// An empty string is stored as a null cell, and TextOf turns a null back into "". So an empty
// field and a missing value read the same.
Cell CellOf(const std::string& text) { return text.empty() ? Cell() : Cell(text); }
std::string TextOf(const Cell& cell) { return cell.value_or(""); }

// The folder with the tables, and the session and database the tables use; names
// are unique per environment, so that two can live at once.
struct KilnTargetEnvironment {
  KilnTargetEnvironment() {
    // The counter gives each environment its own session and database names. mkdtemp gives each
    // one its own folder.
    static std::atomic<int> serial{0};
    const std::string suffix = std::to_string(++serial);
    std::string pattern = (std::filesystem::temp_directory_path() / "kiln_pass_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
    session = std::make_unique<kiln::TKilnSession>("snPass" + suffix);
    database = std::make_unique<kiln::TKilnDatabase>("KilnDatabase1");
    database->SetDatabaseName("dbPass" + suffix);
    database->SetSessionName(session->SessionName());
    database->SetDirectory(path);
  }
  ~KilnTargetEnvironment() {
    // The database is released before its session, and the folder is removed last. Errors from the
    // removal are ignored.
    database.reset();
    session.reset();
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }

  // Each table is bound by name to this environment's session and database, and gets the given
  // component name.
  std::unique_ptr<kiln::TKilnTable> Table(const char* component, const char* table_name) const {
    auto table = std::make_unique<kiln::TKilnTable>(component);
    table->SetSessionName(session->SessionName());
    table->SetDatabaseName(database->DatabaseName());
    table->SetTableName(table_name);
    return table;
  }

  std::string path;
  std::unique_ptr<kiln::TKilnSession> session;
  std::unique_ptr<kiln::TKilnDatabase> database;
};

class KilnTargetBuilder : public TargetBuilder {
 public:
  TargetTables Build(const std::vector<ProviderRow>& providers, const std::vector<AddressRow>& addresses,
                     const std::vector<PlanRow>& plans,
                     const std::vector<std::string>& omitted_provider_fields) override {
    auto environment = std::make_shared<KilnTargetEnvironment>();
    std::vector<std::string> kept;
    // The kept fields stay in kProviderFields order, so the created columns and the cells written
    // for each row line up.
    for (const std::string& name : kProviderFields)
      if (std::find(omitted_provider_fields.begin(), omitted_provider_fields.end(), name) ==
          omitted_provider_fields.end())
        kept.push_back(name);
    WriteTables(environment->path, kept, providers, addresses, plans);

    TargetTables tables;
    tables.providers = environment->Table("tblVantoraProviders", "Provider");
    tables.addresses = environment->Table("tblVantoraAddress", "Address");
    tables.plans = environment->Table("tblVantoraInsurance", "InsurancePlan");
    const std::string path = environment->path;
    // These readers open the files with the engine directly, without going through the tables
    // under test. The path and kept fields are copied into the lambdas.
    tables.stored_providers = [path, kept] { return StoredProviders(path, kept); };
    tables.stored_addresses = [path] { return StoredAddresses(path); };
    tables.stored_plans = [path] { return StoredPlans(path); };
    // The shared environment lives as long as the returned tables, so the folder and session
    // outlive every table built on them.
    tables.environment = std::move(environment);
    return tables;
  }

 private:
  static void WriteTables(const std::string& path, const std::vector<std::string>& provider_fields,
                          const std::vector<ProviderRow>& providers, const std::vector<AddressRow>& addresses,
                          const std::vector<PlanRow>& plans) {
    kiln::test::TOwnEngine own(path);
    std::vector<kiln::TFieldDefinition> fields;
    for (const std::string& name : provider_fields) fields.push_back(KilnField(name, FieldType::String, 20));
    // Only the providers and addresses tables get an index; the insurance plans table gets none.
    own.CreateTable("Provider", fields, {KilnIndex("ByCode", {1})});
    std::vector<Row> rows;
    for (const ProviderRow& p : providers) {
      const std::string values[] = {p.code, p.npi, p.tin, p.ssn, p.taxonomy, p.group_npi};
      Row row;
      for (std::size_t i = 0; i < kProviderFields.size(); ++i)
        if (std::find(provider_fields.begin(), provider_fields.end(), kProviderFields[i]) != provider_fields.end())
          row.push_back(CellOf(values[i]));
      rows.push_back(row);
    }
    own.InsertRows("Provider", rows);

    own.CreateTable("Address",
                    {KilnField("Code", FieldType::String, 10), KilnField("Type", FieldType::Integer),
                     KilnField("NPI", FieldType::String, 10)},
                    {KilnIndex("ByType", {2})});
    rows.clear();
    // Type is always written as decimal text, so StoredAddresses can read it back with stoi.
    for (const AddressRow& a : addresses) rows.push_back({CellOf(a.code), std::to_string(a.type), CellOf(a.npi)});
    own.InsertRows("Address", rows);

    own.CreateTable("InsurancePlan",
                    {KilnField("Code", FieldType::String, 10), KilnField("Payer ID", FieldType::String, 20)});
    rows.clear();
    for (const PlanRow& p : plans) rows.push_back({CellOf(p.code), CellOf(p.payer_id)});
    own.InsertRows("InsurancePlan", rows);
  }

  static std::vector<ProviderRow> StoredProviders(const std::string& path, const std::vector<std::string>& fields) {
    std::vector<ProviderRow> result;
    for (const Row& row : kiln::test::TOwnEngine(path).ReadRows("Provider")) {
      auto value = [&](const char* name) {
        auto at = std::find(fields.begin(), fields.end(), name);
        // A field that was omitted has no column, and reads as an empty string.
        return at == fields.end() ? std::string() : TextOf(row[static_cast<std::size_t>(at - fields.begin())]);
      };
      result.push_back({value("Code"), value("NPI"), value("TIN Number"), value("Social Security Number"),
                        value("Taxonomy Code"), value("Group NPI")});
    }
    return result;
  }

  static std::vector<AddressRow> StoredAddresses(const std::string& path) {
    std::vector<AddressRow> result;
    for (const Row& row : kiln::test::TOwnEngine(path).ReadRows("Address"))
      result.push_back({TextOf(row[0]), std::stoi(TextOf(row[1])), TextOf(row[2])});
    return result;
  }

  static std::vector<PlanRow> StoredPlans(const std::string& path) {
    std::vector<PlanRow> result;
    for (const Row& row : kiln::test::TOwnEngine(path).ReadRows("InsurancePlan"))
      result.push_back({TextOf(row[0]), TextOf(row[1])});
    return result;
  }
};

}  // namespace

std::unique_ptr<TargetBuilder> MakeKilnTargetBuilder() { return std::make_unique<KilnTargetBuilder>(); }

}  // namespace cxfix::test
