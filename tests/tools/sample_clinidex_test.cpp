// The sample Clinidex installation, read back through the client engine with the
// statements the fix-up runs.
#include "tools/sample_clinidex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "arx/engine/arx_client.h"

namespace cxfix {
namespace {

namespace fs = std::filesystem;
using arx::ArxHandle;
using nlohmann::json;

class TempRoot {
 public:
  TempRoot() {
    // mkdtemp fills the trailing XXXXXX in place, so the string's own buffer is written and then
    // kept as the path; the directory name is unique per run.
    std::string pattern = (fs::temp_directory_path() / "cxsample-XXXXXX").string();
    // mkdtemp returns null when it cannot create the directory, so no TempRoot exists without a
    // real directory behind it.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempRoot() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing; a failed removal is silently
    // left behind.
    fs::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Reads the engine's last error text; length goes in as the buffer capacity and comes back as the
// text length used to build the string.
std::string LastError() {
  std::uint32_t code = 0;
  // One byte more than the longest error text the engine reports.
  char text[arx::kArxErrorTextLength + 1];
  std::uint16_t length = sizeof text;
  arx::ArxGetLastError(&code, text, &length);
  return std::string(text, length);
}

// The statements of the update passes and the practice chooser, as stored.
constexpr const char* kGeneralConditions =
    "\n and (([Provider Code] = '') or ([Provider Code] is null))"
    "\n and (([Provider Class] = '') or ([Provider Class] is null))"
    "\n and (([Insurance Code] = '') or ([Insurance Code] is null))"
    "\n and (([Ins Category] = '') or ([Ins Category] is null))"
    "\n and (([Facility Code] = '') or ([Facility Code] is null))";
// The first Rows parameter binds :typ and the second :cod, in that order; the general conditions
// match only rows whose five qualifier columns are all empty or null.
const std::string kEdiId = std::string("Select * From CXEDI_ID\nWhere\n [ID Type] = :typ\n and Code = :cod") + kGeneralConditions;
// Type 1 rows with no code: the practice-level row, if a practice has one.
const std::string kPracId = std::string("Select * From CXEDI_ID\nWhere\n [ID Type] = 1") + kGeneralConditions +
                            "\n and ((Code = '') or (Code is null))";
// Type 1 rows keyed by a provider code, used when there is no practice-level row.
const std::string kPracIdProv = std::string("Select * From CXEDI_ID\nWhere\n [ID Type] = 1\n and Code = :cod") + kGeneralConditions;
const std::string kInsurance = "Select\n PrimaryClaimsPayerID\nFrom CXINS\nWhere\n Code = :cod";
// Ordered by dataset name, which the practice-list test checks with is_sorted.
const std::string kPracticeList = "Select *\nFrom CXDBLIST\nOrder By CXDBLIST.\"Dataset Name\"";

// One prepared statement of a connection; Rows() runs it with text parameters.
class Query {
 public:
  // Failures are recorded with EXPECT and construction goes on, so a bad handle shows up again as
  // failures in Rows.
  Query(ArxHandle connection, const std::string& sql) {
    EXPECT_EQ(arx::ArxCreateSQLStatement(connection, &statement_), arx::ARX_SUCCESS) << LastError();
    EXPECT_EQ(arx::ArxPrepareSQL(statement_, sql.c_str()), arx::ARX_SUCCESS) << LastError();
  }
  // Closes the statement even when preparing it failed.
  ~Query() { arx::ArxCloseSQLStatement(statement_); }

  // Rows as column name -> text.
  std::vector<std::map<std::string, std::string>> Rows(const std::vector<std::string>& parameters = {}) {
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      // Parameter positions are 1-based: parameters[0] binds position 1.
      EXPECT_EQ(arx::ArxSetString(statement_, static_cast<int>(i + 1), parameters[i].c_str(),
                                  static_cast<std::uint32_t>(parameters[i].size())),
                arx::ARX_SUCCESS);
    }
    ArxHandle cursor = 0;
    EXPECT_EQ(arx::ArxExecuteSQL(statement_, &cursor), arx::ARX_SUCCESS) << LastError();
    std::vector<std::map<std::string, std::string>> rows;
    std::uint16_t fields = 0, at_eof = 0;
    arx::ArxGetNumFields(cursor, &fields);
    // Going to BOF and skipping once lands on the first record; the loop reads a record, then
    // skips to the next.
    arx::ArxGotoBOF(cursor);
    arx::ArxSkip(cursor, 1);
    // Ends at EOF, and also when the EOF check itself fails.
    while (arx::ArxAtEOF(cursor, &at_eof) == arx::ARX_SUCCESS && !at_eof) {
      std::map<std::string, std::string> row;
      // Fields are numbered from 1 to the count from ArxGetNumFields.
      for (std::uint16_t f = 1; f <= fields; ++f) {
        char name[130], value[300];
        // Each length is passed as the buffer capacity and receives the actual length written.
        std::uint16_t name_length = sizeof name;
        std::uint32_t value_length = sizeof value;
        arx::ArxGetFieldName(cursor, f, name, &name_length);
        EXPECT_EQ(arx::ArxGetField(cursor, f, value, &value_length), arx::ARX_SUCCESS) << LastError();
        // A repeated column name overwrites the earlier value in the row map.
        row[std::string(name, name_length)] = std::string(value, value_length);
      }
      rows.push_back(std::move(row));
      arx::ArxSkip(cursor, 1);
    }
    // Closes the cursor before returning; the statement stays open for the next call.
    arx::ArxCloseTable(cursor);
    return rows;
  }

 private:
  ArxHandle statement_ = 0;
};

// Opens a practice through its dictionary path from the manifest; the default password is the one
// this suite's practices are opened with.
ArxHandle ConnectPractice(const json& practice, const std::string& password = "marigold") {
  ArxHandle connection = 0;
  EXPECT_EQ(arx::ArxConnectEx(practice["dictionary"].get<std::string>().c_str(), arx::ARX_LOCAL_SERVER, "user",
                              password.c_str(), 0, &connection),
            arx::ARX_SUCCESS)
      << LastError();
  return connection;
}

// One installation is generated for the whole suite, with three practices, sixty providers and
// seed 42, and shared read-only by every SampleTest.
class SampleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempRoot;
    SampleOptions options;
    options.practices = 3;
    options.providers = 60;
    options.seed = 42;
    manifest_ = new json(GenerateSampleClinidex(root_->Path(), options));
  }
  static void TearDownTestSuite() {
    delete manifest_;
    // The manifest is deleted first; deleting the root then removes the whole generated tree.
    delete root_;
  }
  static const json& Manifest() { return *manifest_; }

  static TempRoot* root_;
  static json* manifest_;
};

TempRoot* SampleTest::root_ = nullptr;
json* SampleTest::manifest_ = nullptr;

TEST(SampleNpi, CheckDigitIsTheLuhnDigitOverThe80840Prefix) {
  // With the 80840 prefix, digits 9,7,5,3,1 doubled give 9+5+1+6+2=23, the others give 20, plus 24
  // for the prefix makes 67, so the check digit is 3.
  EXPECT_EQ(NpiWithCheckDigit("123456789"), "1234567893");
  struct Case {
    const char* npi;
    bool valid;
  } cases[] = {{"1234567893", true}, {"1234567890", false}, {"123456789", false}, {"12345678933", false},
               {"12345A7893", false}, {"1245319599", true}, {"1245319598", false}};
  for (const Case& c : cases) EXPECT_EQ(IsValidNpi(c.npi), c.valid) << c.npi;
}

TEST_F(SampleTest, PracticeListNamesEveryPracticeInNameOrder) {
  ArxHandle connection = 0;
  // Connects to the installation root rather than to a practice dictionary, which is where the
  // practice list is read.
  ASSERT_EQ(arx::ArxConnectEx(Manifest()["root"].get<std::string>().c_str(), 3, "", "", 0, &connection),
            arx::ARX_SUCCESS)
      << LastError();
  std::vector<std::string> names, paths;
  {
    Query list(connection, kPracticeList);
    for (const auto& row : list.Rows()) {
      names.push_back(row.at("Dataset Name"));
      paths.push_back(row.at("Data Path"));
    }
  }
  arx::ArxDisconnect(connection);
  // Three, matching options.practices in the suite setup.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const json& practice : Manifest()["practices"]) {
    const auto at = std::find(names.begin(), names.end(), practice["name"].get<std::string>());
    ASSERT_NE(at, names.end());
    // The path is taken at the same index as the matched name.
    const std::string path = paths[static_cast<std::size_t>(at - names.begin())];
    EXPECT_EQ(path, practice["data_path"].get<std::string>());
    // Every listed data path must hold a dictionary file.
    EXPECT_TRUE(fs::exists(fs::path(path) / "CXDDF.DDX"));
  }
  EXPECT_TRUE(fs::exists(fs::path(Manifest()["root"].get<std::string>()) / kManifestFileName));
}

TEST_F(SampleTest, ProviderLookUpsShowEveryEdgeCase) {
  for (const json& practice : Manifest()["practices"]) {
    const json& providers = practice["providers"];
    const ArxHandle connection = ConnectPractice(practice);
    Query edi(connection, kEdiId);
    // Both kinds must return nothing under the general conditions: one has no row at all, the
    // other only rows with a qualifier set.
    for (const char* list : {"no_row", "specific_rows_only"}) {
      ASSERT_FALSE(providers[list].empty()) << list;
      // "2" binds :typ, the provider ID type.
      for (const json& code : providers[list]) EXPECT_EQ(edi.Rows({"2", code}).size(), 0u) << code;
    }
    ASSERT_FALSE(providers["two_rows"].empty());
    for (const json& code : providers["two_rows"]) EXPECT_EQ(edi.Rows({"2", code}).size(), 2u) << code;
    ASSERT_FALSE(providers["empty_npi"].empty());
    for (const json& code : providers["empty_npi"]) {
      const auto rows = edi.Rows({"2", code});
      ASSERT_EQ(rows.size(), 1u);
      // The row exists but its NPI is empty text.
      EXPECT_EQ(rows[0].at("NPI"), "");
    }
    for (const auto& [code, expected] : providers["expected"].items()) {
      const auto rows = edi.Rows({"2", code});
      ASSERT_EQ(rows.size(), 1u) << code;
      EXPECT_EQ(rows[0].at("NPI"), expected["npi"].get<std::string>()) << code;
      EXPECT_EQ(rows[0].at("Tax ID"), expected["tax_id"].get<std::string>());
      EXPECT_EQ(rows[0].at("SSN"), expected["ssn"].get<std::string>());
      EXPECT_EQ(rows[0].at("Taxonomy Code"), expected["taxonomy"].get<std::string>());
      // A null claim type reads back as empty text, otherwise as its decimal text, e.g. 2 reads as
      // "2".
      const std::string claim_type = expected["claim_type"].is_null() ? "" : std::to_string(expected["claim_type"].get<int>());
      EXPECT_EQ(rows[0].at("Provider Claim Type"), claim_type) << code;
      // Only non-empty NPIs are checked for a valid check digit; empty text would fail IsValidNpi.
      if (!expected["npi"].get<std::string>().empty()) {
        EXPECT_TRUE(IsValidNpi(rows[0].at("NPI"))) << code;
      }
      EXPECT_EQ(rows[0].at("Tax ID").size(), 9u);
    }
    arx::ArxDisconnect(connection);
  }
}

// The group NPI is the practice-level row's NPI when that row exists; otherwise the provider's own
// type 1 row, or empty text if there is neither.
TEST_F(SampleTest, GroupNpiComesFromThePracticeRowOrTheProvidersOwnTypeOneRow) {
  bool seen_with = false, seen_without = false;
  for (const json& practice : Manifest()["practices"]) {
    const ArxHandle connection = ConnectPractice(practice);
    Query prac(connection, kPracId);
    Query prac_prov(connection, kPracIdProv);
    const auto practice_rows = prac.Rows();
    // The flags prove the seed gives both a practice with the practice-level row and one without.
    if (practice["practice_level_row"].get<bool>()) {
      seen_with = true;
      ASSERT_EQ(practice_rows.size(), 1u);
      EXPECT_EQ(practice_rows[0].at("NPI"), practice["practice_level_npi"].get<std::string>());
    } else {
      seen_without = true;
      EXPECT_EQ(practice_rows.size(), 0u);
    }
    const json& providers = practice["providers"];
    ASSERT_FALSE(providers["claim_type_2_with_own_type_1_row"].empty());
    ASSERT_FALSE(providers["claim_type_2_without_own_type_1_row"].empty());
    for (const json& code : providers["claim_type_2"]) {
      const json& expected = providers["expected"][code.get<std::string>()];
      // E.g. with a practice row whose NPI is 1234567893, every claim type 2 provider expects that
      // NPI, whatever its own rows say.
      std::string group = practice_rows.empty() ? "" : practice_rows[0].at("NPI");
      if (practice_rows.empty()) {
        const auto own = prac_prov.Rows({code});
        // A provider has at most one type 1 row of its own.
        EXPECT_LE(own.size(), 1u);
        if (!own.empty()) group = own[0].at("NPI");
      }
      EXPECT_EQ(group, expected["group_npi"].get<std::string>()) << code;
    }
    arx::ArxDisconnect(connection);
  }
  EXPECT_TRUE(seen_with);
  EXPECT_TRUE(seen_without);
}

TEST_F(SampleTest, AddressAndInsuranceLookUps) {
  for (const json& practice : Manifest()["practices"]) {
    const ArxHandle connection = ConnectPractice(practice);
    Query edi(connection, kEdiId);
    // Each kind is paired with the ID type bound to :typ: 4 for referring providers, 3 for
    // facilities.
    for (const auto& [kind, id_type] : {std::pair<const char*, const char*>{"referring_providers", "4"}, {"facilities", "3"}}) {
      const json& group = practice[kind];
      ASSERT_FALSE(group["no_row"].empty()) << kind;
      ASSERT_FALSE(group["two_rows"].empty()) << kind;
      for (const json& code : group["no_row"]) EXPECT_EQ(edi.Rows({id_type, code}).size(), 0u);
      for (const auto& [code, npi] : group["expected_npi"].items()) {
        const auto rows = edi.Rows({id_type, code});
        ASSERT_FALSE(rows.empty()) << code;
        // Only the first row is compared; a code may return more than one row.
        EXPECT_EQ(rows[0].at("NPI"), npi.get<std::string>()) << code;
        EXPECT_TRUE(IsValidNpi(rows[0].at("NPI")));
      }
    }
    Query insurance(connection, kInsurance);
    const json& plans = practice["insurance"];
    ASSERT_FALSE(plans["empty_payer_id"].empty());
    // no_row may be empty here; only empty_payer_id is required to have entries.
    for (const json& code : plans["no_row"]) EXPECT_EQ(insurance.Rows({code}).size(), 0u);
    for (const auto& [code, payer] : plans["expected_payer_id"].items()) {
      const auto rows = insurance.Rows({code});
      ASSERT_EQ(rows.size(), 1u) << code;
      EXPECT_EQ(rows[0].at("PrimaryClaimsPayerID"), payer.get<std::string>()) << code;
    }
    arx::ArxDisconnect(connection);
  }
}

TEST_F(SampleTest, DictionaryIsReachedAsTheMainWindowNamesItWithTheSamplePassword) {
  const json& practice = Manifest()["practices"][0];
  // The chosen data path gets a backslash, is upper-cased and gets the file name.
  std::string path = practice["data_path"].get<std::string>() + "\\";
  for (char& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  path += "CXDDF.DDX";
  ArxHandle connection = 0;
  // A wrong password must be refused as a login failure, not as a missing file.
  EXPECT_EQ(arx::ArxConnectEx(path.c_str(), 3, "user", "wrong", 0, &connection), arx::ARX_LOGIN_FAILED);
  ASSERT_EQ(arx::ArxConnectEx(path.c_str(), 3, "user", "marigold", 0, &connection), arx::ARX_SUCCESS) << LastError();
  {
    Query edi(connection, kEdiId);
    const std::string code = practice["providers"]["codes"][0];
    // Exactly one row means the first provider code has a general row.
    EXPECT_EQ(edi.Rows({"2", code}).size(), 1u);
  }
  arx::ArxDisconnect(connection);
}

TEST(SampleGeneration, SameSeedSameDataOtherSeedOtherData) {
  // Drops the keys that hold paths, because each run writes under a different temp root; what is
  // left depends only on the seed.
  auto generate = [](std::uint64_t seed, TempRoot& root) {
    SampleOptions options;
    options.practices = 2;
    options.providers = 12;
    options.seed = seed;
    json manifest = GenerateSampleClinidex(root.Path(), options);
    manifest.erase("root");
    manifest.erase("practice_list");
    for (json& practice : manifest["practices"]) {
      practice.erase("data_path");
      practice.erase("dictionary");
    }
    return manifest;
  };
  TempRoot a, b, c;
  const json first = generate(5, a);
  EXPECT_EQ(generate(5, b), first);
  // A different seed must change the generated content.
  EXPECT_NE(generate(6, c), first);
}

TEST(SampleGeneration, OptionsAreCheckedAndAnExistingListIsKept) {
  TempRoot root;
  struct Case {
    int practices, providers;
  } bad[] = {{0, 10}, {kMaxPractices + 1, 10}, {1, 0}, {1, kMaxProviders + 1}};
  for (const Case& c : bad) {
    SampleOptions options;
    options.practices = c.practices;
    options.providers = c.providers;
    EXPECT_THROW(GenerateSampleClinidex(root.Path(), options), ESampleError);
  }
  SampleOptions options;
  options.practices = 1;
  options.providers = 8;
  options.password = "s3cret pass";
  const json manifest = GenerateSampleClinidex(root.Path(), options);
  // Generating again into a root that already holds a practice list throws and leaves the existing
  // installation in place.
  EXPECT_THROW(GenerateSampleClinidex(root.Path(), options), ESampleError);
  // The custom password, spaces included, must open the dictionary.
  ArxHandle connection = ConnectPractice(manifest["practices"][0], "s3cret pass");
  arx::ArxDisconnect(connection);
}

TEST(SampleGeneration, FullSizePracticeAnswersLookUps) {
  TempRoot root;
  SampleOptions options;
  options.practices = 1;
  options.providers = kMaxProviders;
  const json manifest = GenerateSampleClinidex(root.Path(), options);
  const json& practice = manifest["practices"][0];
  EXPECT_EQ(practice["providers"]["codes"].size(), static_cast<std::size_t>(kMaxProviders));
  const ArxHandle connection = ConnectPractice(practice);
  {
    // Counts all provider rows and the distinct codes among them in one row.
    Query count(connection, "Select count(*) As n, count(distinct Code) As codes From CXEDI_ID Where [ID Type] = 2");
    const auto rows = count.Rows();
    ASSERT_EQ(rows.size(), 1u);
    // Integer division: if kMaxProviders were 1000, more than 900 distinct codes must have rows.
    EXPECT_GT(std::stoi(rows[0].at("codes")), kMaxProviders * 9 / 10);
    Query edi(connection, kEdiId);
    const std::string last = practice["providers"]["codes"].back();
    // The last code lacks a general row exactly when it is listed under no_row or
    // specific_rows_only; a nonzero count converts to true.
    const bool no_general_row = std::count(practice["providers"]["no_row"].begin(), practice["providers"]["no_row"].end(), last) ||
                                std::count(practice["providers"]["specific_rows_only"].begin(),
                                           practice["providers"]["specific_rows_only"].end(), last);
    EXPECT_EQ(edi.Rows({"2", last}).empty(), no_general_row);
  }
  arx::ArxDisconnect(connection);
}

}  // namespace
}  // namespace cxfix
