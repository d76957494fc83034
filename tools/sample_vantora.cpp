/*
 * Builds the sample target database for one practice of a sample source installation, and writes
 * the registry file that names both. GenerateSampleVantora refuses a directory that already holds
 * one of the tables. VantoraBuilder then creates and fills Provider, Address and InsurancePlan in
 * that order, each through a TableWriter, drawing every value from one SampleRandom seeded from
 * the options, so the order of calls fixes the contents. Record codes come from the practice's
 * manifest lists plus a few made-up codes the source lacks. If any step throws, the tables made so
 * far are deleted and the error is rethrown.
 */
#include "tools/sample_vantora.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "kilntool_schema.h"
#include "kilntool_table.h"
#include "kilntool_values.h"
#include "platform/ansi_text.h"
#include "platform/os_file.h"
#include "tools/sample_clinidex.h"
#include "tools/sample_random.h"

namespace cxfix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Value = std::optional<std::string>;  // nullopt: null

// Field sizes follow the source columns they receive (NPI 10, Tax ID 10, SSN 11,
// Taxonomy Code 10, PrimaryClaimsPayerID 10) so that no copied value is cut.
const json kProviderSchema = R"({
  "description": "Providers",
  "fields": [
    {"name": "Code", "type": "string", "size": 10, "required": true, "case": "upper"},
    {"name": "Last Name", "type": "string", "size": 30},
    {"name": "First Name", "type": "string", "size": 20},
    {"name": "Credentials", "type": "string", "size": 10},
    {"name": "Specialty", "type": "string", "size": 30},
    {"name": "NPI", "type": "string", "size": 10},
    {"name": "TIN Number", "type": "string", "size": 10},
    {"name": "Social Security Number", "type": "string", "size": 11},
    {"name": "Taxonomy Code", "type": "string", "size": 10},
    {"name": "Group NPI", "type": "string", "size": 10},
    {"name": "Active", "type": "boolean", "default": true},
    {"name": "Created", "type": "timestamp"},
    {"name": "Notes", "type": "memo", "compression": 6}
  ],
  "primary_index": {"fields": ["Code"], "compression": "duplicate"},
  "indexes": [
    {"name": "ByName", "fields": ["Last Name", "First Name"], "case_insensitive": true, "unique": false,
     "compression": "full"},
    {"name": "ByNPI", "fields": ["NPI"], "unique": false, "compression": "trailing"}
  ]
})"_json;

// The primary index is on Type then Code, so one code can appear under several address types, as
// the billing rows that reuse referring and facility codes do.
const json kAddressSchema = R"({
  "description": "Addresses",
  "fields": [
    {"name": "Code", "type": "string", "size": 10, "required": true, "case": "upper"},
    {"name": "Type", "type": "smallint", "required": true},
    {"name": "Name", "type": "string", "size": 40},
    {"name": "Street", "type": "string", "size": 40},
    {"name": "City", "type": "string", "size": 30},
    {"name": "State", "type": "string", "size": 2, "case": "upper"},
    {"name": "Zip", "type": "string", "size": 10},
    {"name": "Phone", "type": "string", "size": 14},
    {"name": "NPI", "type": "string", "size": 10}
  ],
  "primary_index": {"fields": ["Type", "Code"], "compression": "duplicate"},
  "indexes": [
    {"name": "ByCode", "fields": ["Code"], "unique": false, "compression": "duplicate"},
    {"name": "ByName", "fields": ["Name"], "case_insensitive": true, "unique": false, "compression": "full"}
  ]
})"_json;

const json kInsurancePlanSchema = R"({
  "description": "Insurance plans",
  "fields": [
    {"name": "Code", "type": "string", "size": 10, "required": true, "case": "upper"},
    {"name": "Name", "type": "string", "size": 40},
    {"name": "Payer ID", "type": "string", "size": 10},
    {"name": "Plan Type", "type": "smallint"},
    {"name": "Copay", "type": "BCD", "decimals": 2}
  ],
  "primary_index": {"fields": ["Code"], "compression": "duplicate"},
  "indexes": [
    {"name": "ByPayer", "fields": ["Payer ID"], "unique": false, "compression": "trailing"}
  ]
})"_json;

constexpr std::array<const char*, 16> kFirstNames = {"Anna",  "Ben",   "Chloe", "Daniel", "Elena", "Farid",
                                                     "Grace", "Hiro",  "Isla",  "Jonas",  "Kara",  "Liam",
                                                     "Mei",   "Nadia", "Oscar", "Paula"};
constexpr std::array<const char*, 16> kLastNames = {"Alvarez", "Becker", "Chen",   "Dubois",  "Evans",  "Fischer",
                                                    "Gupta",   "Hansen", "Ivanov", "Jensen",  "Kowalski", "Larsen",
                                                    "Moreau",  "Novak",  "Okafor", "Petrov"};
constexpr std::array<const char*, 8> kCredentials = {"MD", "DO", "NP", "PA-C", "DPM", "DC", "PhD", "LCSW"};
constexpr std::array<const char*, 8> kSpecialties = {"Family Medicine", "Internal Medicine", "Pediatrics",
                                                     "Cardiology",      "Orthopedics",       "Dermatology",
                                                     "Psychiatry",      "Obstetrics"};
constexpr std::array<const char*, 6> kTaxonomies = {"207Q00000X", "207R00000X", "208000000X",
                                                    "207RC0000X", "207X00000X", "2084P0800X"};
constexpr std::array<const char*, 8> kStreets = {"Main Street", "Oak Avenue",  "Maple Drive", "Elm Street",
                                                 "Park Road",   "Cedar Lane",  "Lake Shore",  "Hill Street"};
constexpr std::array<const char*, 6> kCities = {"Springfield", "Riverton", "Fairview", "Franklin", "Greenville",
                                                "Madison"};
constexpr std::array<const char*, 6> kStates = {"TX", "OH", "CA", "NY", "FL", "IL"};
constexpr std::array<const char*, 6> kPlans = {"PPO Select", "HMO Standard", "Medicare Advantage",
                                               "Medicaid Managed", "EPO Plus", "Workers Comp"};

// Address types besides the referring providers (10) and facilities (11).
constexpr int kOfficeAddressType = 1;
constexpr int kBillingAddressType = 12;
constexpr int kCarrierAddressType = 30;

// Pads the number to five digits after the prefix, e.g. Code("PX", 1) gives "PX00001" and
// Code("RX", 12) gives "RX00012".
std::string Code(const char* prefix, int number) {
  char code[16];
  std::snprintf(code, sizeof code, "%s%05d", prefix, number);
  return code;
}

// One table being filled: its engine objects and a record buffer.
class TableWriter {
 public:
  // The cursor is built from the table's handle and index, which works because table_ is declared,
  // and so constructed, before cursor_.
  TableWriter(const std::string& directory, const std::string& name, const std::string& password)
      : table_(directory, name, password, true), cursor_(table_.Handle(), table_.Index()) {
    cursor_.Open();
  }
  // Flushes a writer that Finish() did not reach. A writer that did finish is flushed a second
  // time here.
  ~TableWriter() {
    try {
      table_.Flush();
    } catch (...) {
      // Finish() reports the failure; a writer abandoned after another failure
      // leaves files that the caller removes.
    }
  }

  // Each record starts from a zeroed buffer of the cursor's record size, which InitRecord then
  // prepares, so no field carries over from the previous record.
  void Begin() {
    buffer_.assign(cursor_.RecordSize(), 0);
    cursor_.InitRecord(buffer_);
  }
  // Fields are looked up by name on every call, so a misspelt name fails at once with logic_error
  // instead of writing nothing.
  void Set(const char* field, const Value& text) {
    const kiln::TFieldDefinition* definition = table_.Data().FieldNamed(field);
    if (definition == nullptr) throw std::logic_error(std::string("sample schema has no field ") + field);
    kiln::TRecordView record(buffer_);
    // For plain fields a null value is stored as empty text, so null and "" look the same in the
    // table. Blob fields are written only when text is present, which leaves a null memo as
    // Begin() set it.
    if (!definition->IsBlob()) {
      kilntool::StoreText(record, *definition, text.value_or(""));
    } else if (text) {
      const std::vector<std::uint8_t> bytes = kilntool::BlobBytes(*definition, *text);
      // The blob is opened for writing and cut to zero length before the bytes go in at offset 0,
      // so the stored memo is exactly the given text.
      cursor_.OpenBlob(definition->number, buffer_, kiln::TBlobOpenMode::ReadWrite, true);
      cursor_.TruncateBlob(definition->number, buffer_, 0);
      cursor_.WriteBlob(definition->number, buffer_, 0, bytes);
    }
  }
  void Insert() {
    cursor_.InsertRecord(buffer_, false);
    ++count_;
  }
  int Count() const { return count_; }
  void Finish() { table_.Flush(); }

 private:
  kilntool::TToolTable table_;
  kiln::TDataCursor cursor_;
  std::vector<std::uint8_t> buffer_;
  int count_ = 0;
};

// Fills the three tables of one practice. Every random draw comes from the shared random_, so for
// a given seed the values depend on the order of the calls in Build() and inside each table
// method.
class VantoraBuilder {
 public:
  VantoraBuilder(std::string directory, const json& practice, const VantoraSampleOptions& options)
      : directory_(std::move(directory)), practice_(practice), options_(options), random_(options.seed) {}

  // Tables are made in the order of kVantoraTables. Reordering these calls changes every generated
  // value for the same seed.
  json Build() {
    json counts;
    counts["Provider"] = Providers();
    counts["Address"] = Addresses();
    counts["InsurancePlan"] = Plans();
    return counts;
  }

 private:
  // json::at throws when the practice entry lacks the group or its "codes" list, which aborts the
  // build and triggers the clean-up.
  std::vector<std::string> Codes(const char* group) const {
    return practice_.at(group).at("codes").get<std::vector<std::string>>();
  }

  // An identifier the target may hold: mostly none, otherwise a value the source
  // does not have (the fix fills the first kind and, overwriting, replaces the second).
  // The first record of each table has none and the second all, so that every pass
  // has work in both modes whatever the seed.
  Value Identifier(std::string (VantoraBuilder::*make)()) {
    // Record 0 draws 0 (null) and record 1 draws 99 (a generated value) without consuming
    // randomness. Later records draw 0 to 99: below 30 gives null, 30 to 54 an empty string, and
    // 55 and above call make. For example, a draw of 42 stores an empty value.
    const int draw = record_ == 0 ? 0 : record_ == 1 ? 99 : random_.Below(100);
    if (draw < 30) return std::nullopt;
    if (draw < 55) return std::string();
    return (this->*make)();
  }
  // A leading 1 or 2 plus eight random digits gives the nine-digit base, and NpiWithCheckDigit
  // appends the tenth digit.
  std::string Npi() { return NpiWithCheckDigit(std::to_string(1 + random_.Below(2)) + random_.Digits(8)); }
  // Two digits from 10 to 98 plus seven random digits make nine digits.
  std::string TaxId() { return std::to_string(10 + random_.Below(89)) + random_.Digits(7); }
  // A prefix from 100 to 664 plus six random digits makes nine digits with no dashes.
  std::string Ssn() { return std::to_string(100 + random_.Below(565)) + random_.Digits(6); }
  std::string Taxonomy() { return random_.Pick(kTaxonomies); }
  // Always five digits, 10000 to 99999.
  std::string PayerId() { return std::to_string(10000 + random_.Below(90000)); }
  std::string Phone() {
    char phone[20];
    // Area codes run from 200 to 899, so the result is always 14 characters, e.g. "(212)
    // 555-0042", which matches the Phone field size.
    std::snprintf(phone, sizeof phone, "(%03d) 555-%04d", 200 + random_.Below(700), random_.Below(10000));
    return phone;
  }
  std::string Date() {
    char date[32];
    // Days stop at 28, so every month and day pair is valid. The time is always 09:mm:00.000.
    std::snprintf(date, sizeof date, "%04d-%02d-%02dT09:%02d:00.000", 2008 + random_.Below(16), 1 + random_.Below(12),
                  1 + random_.Below(28), random_.Below(60));
    return date;
  }

  // Each table gets its own engine and session only for its creation. The table is then reopened
  // for writing through TableWriter with the same password.
  TableWriter Create(const char* name, const json& schema) {
    kilntool::TToolSchema parsed = kilntool::ParseSchema(schema);
    // A non-empty password turns on encryption for the table; an empty one leaves it plain.
    if (!options_.password.empty()) {
      parsed.properties.password = options_.password;
      parsed.properties.encrypted = true;
    }
    kiln::TDataEngine engine;
    engine.Start();
    kiln::TDataSession* session = engine.CreateSession();
    kiln::TDataDirectory* directory = session->OpenDirectory("sample", directory_, false, false);
    // The name is recorded before CreateTable, so a table that fails partway through creation
    // still has its files removed by the clean-up.
    created_.push_back(name);
    directory->CreateTable(name, false, parsed.properties, parsed.fields, {parsed.primary, parsed.indexes});
    session->CloseDirectory(directory);
    return TableWriter(directory_, name, options_.password);
  }

  int Providers() {
    TableWriter table = Create("Provider", kProviderSchema);
    std::vector<std::string> codes = Codes("providers");
    // Three PX codes are appended after the source's codes, so they are always the last three
    // records.
    for (int i = 1; i <= 3; ++i) codes.push_back(Code("PX", i));  // unknown to the source
    // record_ restarts at 0 for each table, so each table's first two records get the fixed null
    // and generated cases in Identifier.
    record_ = 0;
    for (const std::string& code : codes) {
      table.Begin();
      table.Set("Code", code);
      table.Set("Last Name", random_.Pick(kLastNames));
      table.Set("First Name", random_.Pick(kFirstNames));
      table.Set("Credentials", random_.Pick(kCredentials));
      table.Set("Specialty", random_.Pick(kSpecialties));
      table.Set("NPI", Identifier(&VantoraBuilder::Npi));
      table.Set("TIN Number", Identifier(&VantoraBuilder::TaxId));
      table.Set("Social Security Number", Identifier(&VantoraBuilder::Ssn));
      table.Set("Taxonomy Code", Identifier(&VantoraBuilder::Taxonomy));
      table.Set("Group NPI", Identifier(&VantoraBuilder::Npi));
      // Roughly 92 in 100 providers are active. The value is passed as the text "TRUE" or "FALSE"
      // for StoreText to convert.
      table.Set("Active", random_.Chance(92) ? "TRUE" : "FALSE");
      table.Set("Created", Date());
      if (random_.Chance(15)) table.Set("Notes", "Converted from Clinidex; check the billing setup.");
      table.Insert();
      ++record_;
    }
    table.Finish();
    return table.Count();
  }

  // With with_npi, the NPI goes through Identifier like the other target identifiers. Without it,
  // the row always gets a freshly generated NPI, and record_ still advances but is not used for
  // it.
  void Address(TableWriter& table, const std::string& code, int type, const std::string& name, bool with_npi) {
    table.Begin();
    table.Set("Code", code);
    table.Set("Type", std::to_string(type));
    table.Set("Name", name);
    table.Set("Street", std::to_string(10 + random_.Below(9000)) + " " + random_.Pick(kStreets));
    table.Set("City", random_.Pick(kCities));
    table.Set("State", random_.Pick(kStates));
    table.Set("Zip", random_.Digits(5));
    table.Set("Phone", Phone());
    table.Set("NPI", with_npi ? Identifier(&VantoraBuilder::Npi) : Value(Npi()));
    table.Insert();
    ++record_;
  }

  json Addresses() {
    TableWriter table = Create("Address", kAddressSchema);
    std::vector<std::string> referring = Codes("referring_providers");
    std::vector<std::string> facilities = Codes("facilities");
    referring.push_back(Code("RX", 1));
    facilities.push_back(Code("FX", 1));
    // Counts are keyed by address type as text ("10", "11") plus "other" for the types that no
    // pass should change.
    json counts = {{"10", 0}, {"11", 0}, {"other", 0}};
    record_ = 0;
    for (const std::string& code : referring) {
      Address(table, code, 10, std::string("Dr. ") + random_.Pick(kFirstNames) + " " + random_.Pick(kLastNames), true);
      counts["10"] = counts["10"].get<int>() + 1;
    }
    // Facilities restart at record 0, so they get their own forced null and generated first two
    // rows, like the referring providers.
    record_ = 0;
    for (const std::string& code : facilities) {
      Address(table, code, 11, std::string(random_.Pick(kCities)) + " Medical Center", true);
      counts["11"] = counts["11"].get<int>() + 1;
    }
    // Other types, each with an NPI of its own that no pass may touch; some reuse the
    // codes of referring providers and facilities.
    int other = 0;
    // Every 4th provider, every 5th referring code (including RX00001) and every 3rd facility code
    // (including FX00001) get an extra row. With 10 providers that is indexes 0, 4 and 8, so 3
    // office rows.
    const std::vector<std::string> providers = Codes("providers");
    for (std::size_t i = 0; i < providers.size(); i += 4, ++other)
      Address(table, providers[i], kOfficeAddressType, "Office", false);
    for (std::size_t i = 0; i < referring.size(); i += 5, ++other)
      Address(table, referring[i], kBillingAddressType, "Billing", false);
    for (std::size_t i = 0; i < facilities.size(); i += 3, ++other)
      Address(table, facilities[i], kBillingAddressType, "Billing", false);
    // Each carrier code gets one claims-office row of type 30. The IX code added in Plans() gets
    // none.
    for (const std::string& code : Codes("insurance")) {
      Address(table, code, kCarrierAddressType, "Claims Office", false);
      ++other;
    }
    counts["other"] = other;
    table.Finish();
    return counts;
  }

  int Plans() {
    TableWriter table = Create("InsurancePlan", kInsurancePlanSchema);
    std::vector<std::string> codes = Codes("insurance");
    // IX00001 is a plan code that the source lacks.
    codes.push_back(Code("IX", 1));
    record_ = 0;
    for (const std::string& code : codes) {
      table.Begin();
      table.Set("Code", code);
      table.Set("Name", random_.Pick(kPlans));
      table.Set("Payer ID", Identifier(&VantoraBuilder::PayerId));
      table.Set("Plan Type", std::to_string(1 + random_.Below(4)));
      // Copays are multiples of 5 from 10.00 to 45.00, written as decimal text for the BCD field.
      table.Set("Copay", std::to_string(10 + 5 * random_.Below(8)) + ".00");
      table.Insert();
      ++record_;
    }
    table.Finish();
    return table.Count();
  }

 public:
  // The tables made so far, for the clean-up after a failure.
  const std::vector<std::string>& Created() const { return created_; }

 private:
  std::string directory_;
  // A reference: the caller's manifest entry must outlive the builder, as it does inside
  // GenerateSampleVantora.
  const json& practice_;
  VantoraSampleOptions options_;
  SampleRandom random_;
  std::vector<std::string> created_;
  // Read by Identifier to force the first two records of each table.
  int record_ = 0;  // number of the record being made in its table
};

// Deletes the data, index and blob files of a table and ignores errors, so files that were never
// made cause no failure.
void RemoveTable(const std::string& directory, const std::string& table) {
  std::error_code ignored;
  for (const char* extension : {".dat", ".idx", ".blb"}) fs::remove(fs::path(directory) / (table + extension), ignored);
}

}  // namespace

json GenerateSampleVantora(const std::string& directory, const json& practice, const VantoraSampleOptions& options) {
  if (directory.empty()) throw std::runtime_error("No target directory was given.");
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) throw std::runtime_error("Cannot create " + directory + ": " + error.message());
  // Any one existing .dat of the three names stops generation before anything is created, so
  // existing tables are never overwritten.
  for (const char* table : kVantoraTables) {
    if (kiln::IsExistingFile((fs::path(directory) / (std::string(table) + ".dat")).string()))
      throw std::runtime_error(directory + " holds a table " + table + " already.");
  }
  VantoraBuilder builder(directory, practice, options);
  try {
    return builder.Build();
  } catch (...) {
    for (const std::string& table : builder.Created()) RemoveTable(directory, table);
    throw;
  }
}

// Backslashes and double quotes get a backslash in front, e.g. C:\Data becomes "C:\\Data" with the
// surrounding quotes.
std::string RegistryQuoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

void WriteSampleRegistry(const std::string& folder, const std::string& target_directory,
                         const std::string& clinidex_root) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw std::runtime_error("Cannot create " + folder + ": " + error.message());
  const fs::path file = fs::path(folder) / "HKEY_CURRENT_USER.reg";
  // The text is written to a .new file first and renamed over the target only after a complete
  // write, so a failed write leaves any previous file in place.
  const fs::path temporary = fs::path(folder) / "HKEY_CURRENT_USER.reg.new";
  {
    // REGEDIT4 files are Windows-1252; the registry layer reads both export forms.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    // The lines end in CR LF. The paths are converted from UTF-8 to the ANSI code page before
    // quoting, and the Server key is written with no values.
    out << "REGEDIT4\r\n\r\n"
        << "[HKEY_CURRENT_USER\\Software\\Vantora\\Data]\r\n"
        << "\"ConnectType\"=\"Local\"\r\n"
        << "\"Directory\"=" << RegistryQuoted(kiln::Utf8ToAnsi(target_directory)) << "\r\n\r\n"
        << "[HKEY_CURRENT_USER\\Software\\Vantora\\Server]\r\n\r\n"
        << "[HKEY_CURRENT_USER\\Software\\Clinidex]\r\n"
        << "\"Root Data Path\"=" << RegistryQuoted(kiln::Utf8ToAnsi(clinidex_root)) << "\r\n";
    // The stream state is checked after the flush, so a write error surfaces here before the block
    // closes the file.
    out.flush();
    if (!out) throw std::runtime_error("Cannot write " + temporary.string());
  }
  // The rename happens after the stream has closed at the end of the block above, so the finished
  // file is what replaces the target.
  fs::rename(temporary, file, error);
  if (error) throw std::runtime_error("Cannot replace " + file.string() + ": " + error.message());
}

}  // namespace cxfix
