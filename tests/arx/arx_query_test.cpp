// TArxQuery over the client engine: the statements of the fix-up against a generated
// practice, record counts, parameter binding, field decoding and the query's messages.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "access/date_time_field.h"
#include "app/source_statements.h"
#include "arx/arx_fields.h"
#include "arx/arx_query_support.h"
#include "platform/date_time.h"

namespace arx::test {
namespace {

using nlohmann::json;

// The practice-list statement, line breaks included. Both the root-directory test and the
// shared-path test open it.
constexpr char kPracticeListStatement[] = "Select *\nFrom CXDBLIST\nOrder By CXDBLIST.\"Dataset Name\"";

// Returns true when any element of the JSON array equals code. The elements must be strings,
// because get<std::string> throws on any other JSON type.
bool Contains(const json& list, const std::string& code) {
  for (const json& item : list) {
    if (item.get<std::string>() == code) return true;
  }
  return false;
}

// Runs a query for one code (and ID type when it has "typ") and returns its rows'
// values of `column`, walking from the first to the end as the passes do.
std::vector<std::string> Values(TArxQuery& query, const std::string& code, int id_type = 0,
                             const std::string& column = "NPI") {
  // Closing first lets the parameters change before the next Open. Values is called again and
  // again on one query, once per code.
  query.Close();
  // An id_type of 0 leaves typ as the previous call set it. A query with no typ parameter must be
  // called with 0, because ParamNamed throws "Parameter ... not found" for an unknown name.
  if (id_type != 0) query.ParamNamed("typ").SetAsInteger(id_type);
  // Only a statement that has a cod parameter receives the code. For any other statement FindParam
  // returns null and the code is ignored, as with the empty code passed for the practice-level
  // query.
  if (query.Params()->FindParam("cod") != nullptr) query.ParamNamed("cod").SetAsString(code);
  query.Open();
  std::vector<std::string> values;
  for (query.First(); !query.AtEnd(); query.Next()) values.push_back(query.FieldNamed(column).AsString());
  // Checks on every call that the count the engine reports matches the number of rows actually
  // walked.
  EXPECT_EQ(query.RecordCount(), static_cast<int>(values.size()));
  return values;
}

class PracticeQueryTest : public ::testing::Test {
 protected:
  // Rebuilds the connection and the four queries against one practice's dictionary. Each practice
  // test calls this first, and a test that loops over practices calls it once per practice.
  void Connect(int practice) {
    connection_ = DictionaryConnection(SamplePractices::Get().Practice(practice)["dictionary"].get<std::string>());
    edi_ = QueryOn(*connection_, "qryEDI_ID", cxfix::kQryEdiIdStatement);
    // Only edi_ counts with scopes respected. The other three queries keep their default table
    // options.
    edi_->ArxTableOptions().ArxScopeOptions = TArxScopeOptions::RESPECT_SCOPES_WHEN_COUNTING;
    prac_ = QueryOn(*connection_, "qryPracID", cxfix::kQryPracIdStatement);
    prac_prov_ = QueryOn(*connection_, "qryPracID_Prov", cxfix::kQryPracIdProvStatement);
    insurance_ = QueryOn(*connection_, "qryClinidexInsurance", cxfix::kQryClinidexInsuranceStatement);
  }
  const json& Practice(int index) const { return SamplePractices::Get().Practice(index); }

  std::unique_ptr<TArxConnection> connection_;
  std::unique_ptr<TArxQuery> edi_, prac_, prac_prov_, insurance_;
};

// For each code in the manifest's expected map, the ID type 2 look-up must return exactly one row,
// and that row's fields must match the manifest. The field reads below come after Values has
// walked that single row.
TEST_F(PracticeQueryTest, ProviderLookUpsFindTheGeneralRowOfEachCode) {
  Connect(0);
  const json& providers = Practice(0)["providers"];
  int checked = 0;
  for (const auto& [code, expected] : providers["expected"].items()) {
    SCOPED_TRACE(code);
    const std::vector<std::string> npis = Values(*edi_, code, 2);
    ASSERT_EQ(npis.size(), 1u);
    EXPECT_EQ(npis[0], expected["npi"].get<std::string>());
    EXPECT_EQ(edi_->FieldNamed("Tax ID").AsString(), expected["tax_id"].get<std::string>());
    EXPECT_EQ(edi_->FieldNamed("ssn").AsString(), expected["ssn"].get<std::string>());
    EXPECT_EQ(edi_->FieldNamed("Taxonomy Code").AsString(), expected["taxonomy"].get<std::string>());
    const json& claim_type = expected["claim_type"];
    // A null claim type reads as 0 through AsInteger. IsNull is checked as well so that a stored 0
    // and a null are told apart.
    EXPECT_EQ(edi_->FieldNamed("Provider Claim Type").AsInteger(), claim_type.is_null() ? 0 : claim_type.get<int>());
    EXPECT_EQ(edi_->FieldNamed("Provider Claim Type").IsNull(), claim_type.is_null());
    ++checked;
  }
  // At least nine codes must have been checked, so a nearly empty manifest cannot pass unnoticed.
  EXPECT_GT(checked, 8);
  // Codes with no row, or with rows of other ID types only, give nothing for type 2. Codes listed
  // in two_rows give both rows.
  for (const char* list : {"no_row", "specific_rows_only"}) {
    for (const json& code : providers[list]) EXPECT_TRUE(Values(*edi_, code.get<std::string>(), 2).empty()) << code;
  }
  for (const json& code : providers["two_rows"]) EXPECT_EQ(Values(*edi_, code.get<std::string>(), 2).size(), 2u);
}

TEST_F(PracticeQueryTest, AddressLookUpsTakeTheirIdTypeAndKeepRowOrder) {
  Connect(0);
  // Referring providers are looked up with ID type 4 and facilities with ID type 3. Each group has
  // its own expected_npi, two_rows and no_row lists in the manifest.
  for (const auto& [group, id_type] : {std::pair<const char*, int>{"referring_providers", 4}, {"facilities", 3}}) {
    const json& addresses = Practice(0)[group];
    for (const auto& [code, npi] : addresses["expected_npi"].items()) {
      const std::vector<std::string> npis = Values(*edi_, code, id_type);
      ASSERT_FALSE(npis.empty()) << code;
      EXPECT_EQ(npis[0], npi.get<std::string>()) << code;  // the first row counts
      // A code listed in the group's two_rows must yield exactly 2 rows. Every other expected code
      // must yield exactly 1.
      EXPECT_EQ(npis.size(), Contains(addresses["two_rows"], code) ? 2u : 1u) << code;
    }
    for (const json& code : addresses["no_row"]) EXPECT_TRUE(Values(*edi_, code.get<std::string>(), id_type).empty());
  }
}

TEST_F(PracticeQueryTest, PracticeLevelAndOwnTypeOneRows) {
  // The manifest says for each practice whether it has a practice-level row, so going through both
  // practices can reach both branches below.
  for (int practice : {0, 1}) {
    SCOPED_TRACE(practice);
    Connect(practice);
    const json& manifest = Practice(practice);
    // The practice-level query is run with an empty code and no ID type.
    const std::vector<std::string> practice_rows = Values(*prac_, "");
    if (manifest["practice_level_row"].get<bool>()) {
      ASSERT_EQ(practice_rows.size(), 1u);
      EXPECT_EQ(practice_rows[0], manifest["practice_level_npi"].get<std::string>());
    } else {
      EXPECT_TRUE(practice_rows.empty());
    }
    const json& providers = manifest["providers"];
    // Each listed code with claim type 2 must have exactly one row of its own, and its NPI is the
    // own_type_1_npi recorded under that code.
    for (const json& code : providers["claim_type_2_with_own_type_1_row"]) {
      const std::vector<std::string> own = Values(*prac_prov_, code.get<std::string>());
      ASSERT_EQ(own.size(), 1u) << code;
      EXPECT_EQ(own[0], providers["expected"][code.get<std::string>()]["own_type_1_npi"].get<std::string>());
    }
    for (const json& code : providers["claim_type_2_without_own_type_1_row"]) {
      EXPECT_TRUE(Values(*prac_prov_, code.get<std::string>()).empty()) << code;
    }
  }
}

// Reads the insurance lists of practice 1. Passing 0 as the ID type leaves typ alone, and the
// column read is the payer ID instead of NPI.
TEST_F(PracticeQueryTest, InsuranceLookUpReadsThePayerId) {
  Connect(1);
  const json& plans = Practice(1)["insurance"];
  for (const auto& [code, payer_id] : plans["expected_payer_id"].items()) {
    const std::vector<std::string> ids = Values(*insurance_, code, 0, "PrimaryClaimsPayerID");
    ASSERT_EQ(ids.size(), 1u) << code;
    EXPECT_EQ(ids[0], payer_id.get<std::string>()) << code;
  }
  // For codes without a row, the default NPI column is never read, because the walk finds no rows.
  for (const json& code : plans["no_row"]) EXPECT_TRUE(Values(*insurance_, code.get<std::string>()).empty());
}

// Opens the practice list through a root connection whose path is the installation folder. The
// query finds that connection only by its database name.
TEST(PracticeListQuery, ListsThePracticesByNameFromTheRootDirectory) {
  const SamplePractices& sample = SamplePractices::Get();
  TArxConnection root("ArxConnectionRootDataPath", "frmChoosePractice");
  root.SetArxServerTypes(stARX_REMOTE | stARX_LOCAL);
  root.SetConnectPath(sample.Root());
  TArxQuery list("CXDBLIST", "frmChoosePractice");
  list.SetDatabaseName("ArxConnectionRootDataPath");  // found by name among the live connections
  // The connection is resolved when the name is assigned, before the query opens.
  EXPECT_EQ(list.ArxConnection(), &root);
  list.SetSQL(kPracticeListStatement);
  list.Open();
  // Opening the query connected the root connection, which the test never connects itself.
  EXPECT_TRUE(root.IsConnected());
  std::vector<std::pair<std::string, std::string>> expected;
  for (const json& practice : sample.Manifest()["practices"]) {
    expected.emplace_back(practice["name"].get<std::string>(), practice["data_path"].get<std::string>());
  }
  // Sorted by name so the list lines up with the statement's Order By on Dataset Name.
  std::sort(expected.begin(), expected.end());
  std::vector<std::pair<std::string, std::string>> rows;
  for (list.First(); !list.AtEnd(); list.Next()) {
    rows.emplace_back(list.FieldNamed("Dataset Name").AsString(), list.FieldNamed("Data Path").AsString());
  }
  EXPECT_EQ(rows, expected);
  // Disconnecting the connection also closes the query that uses it.
  root.Disconnect();
  EXPECT_FALSE(list.Active());
}

// ---------------------------------------------------------------- a dictionary of our own

class OwnDictionaryTest : public ::testing::Test {
 protected:
  // Builds a new dictionary in the test's temporary folder with two tables. CXINS serves the
  // insurance look-up. KINDS holds one row with a value of every engine type and a second row that
  // inserts only a null Name.
  void SetUp() override {
    const std::string path = dir_.File("CXDDF.DDX");
    ArxHandle setup = CreateDictionary(path, kSampleUser, kSamplePassword);
    RunSql(setup, "CREATE TABLE CXINS (\"Code\" CHAR(40), \"PrimaryClaimsPayerID\" CHAR(10))");
    RunSql(setup,
           "CREATE TABLE KINDS (\"Name\" CHAR(8), \"Flag\" LOGICAL, \"Count\" INTEGER, \"Small\" SHORT,"
           " \"Amount\" DOUBLE, \"Fee\" MONEY, \"Price\" NUMERIC(8,2), \"Day\" DATE, \"Clock\" TIME,"
           " \"Stamp\" TIMESTAMP, \"Notes\" MEMO, \"Bits\" RAW(3), \"Serial\" AUTOINC, \"Label\" CICHAR(6))");
    RunSql(setup,
           "INSERT INTO KINDS VALUES ('ABC', 1, 42, -7, 2.5, 12.3456, 123.45, '2024-02-29', '13:45:30.250',"
           " '2023-12-31 23:59:59.500', 'long text', X'010203', 5, 'Mixed')");
    RunSql(setup, "INSERT INTO KINDS (\"Name\") VALUES (NULL)");
    // The setup handle is released once the tables exist. The fixture's connection then opens the
    // same dictionary file by its path.
    ArxDisconnect(setup);
    connection_ = DictionaryConnection(path);
  }

  TempDir dir_;
  std::unique_ptr<TArxConnection> connection_;
};

// Each engine column maps to a field type and a text form. MONEY and NUMERIC both come back as
// BCD, CICHAR as a string flagged case-insensitive, and AUTOINC as its own type.
TEST_F(OwnDictionaryTest, FieldsMapTheEngineTypesAndDecodeRawRecords) {
  auto query = QueryOn(*connection_, "qryKinds", "Select * From KINDS");
  query->Open();
  struct Expected {
    const char* name;
    kiln::TFieldType type;
    const char* text;
  };
  const Expected cases[] = {
      {"Name", kiln::ftString, "ABC"},     {"Flag", kiln::ftBoolean, "True"},     {"Count", kiln::ftInteger, "42"},
      {"Small", kiln::ftSmallint, "-7"},   {"Amount", kiln::ftFloat, "2.5"},      {"Fee", kiln::ftBCD, "12.3456"},
      {"Price", kiln::ftBCD, "123.45"},    {"Notes", kiln::ftMemo, "long text"},  {"Serial", kiln::ftAutoInc, "5"},
      {"Label", kiln::ftString, "Mixed"},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.name);
    kiln::TField& field = query->FieldNamed(c.name);
    EXPECT_EQ(field.DataType(), c.type);
    EXPECT_EQ(field.AsString(), c.text);
  }
  // Size is the declared CHAR width of 8, not the 3 characters stored.
  EXPECT_EQ(query->FieldNamed("Name").Size(), 8);
  EXPECT_TRUE(dynamic_cast<TArxStringField&>(query->FieldNamed("Label")).CaseInsensitive());
  EXPECT_FALSE(dynamic_cast<TArxStringField&>(query->FieldNamed("Name")).CaseInsensitive());
  // Dates and times are compared as day numbers and milliseconds, which avoids comparing floating
  // date-time values directly.
  EXPECT_EQ(query->FieldNamed("Day").DataType(), kiln::ftDate);
  EXPECT_EQ(kiln::DateTimeToDayNumber(query->FieldNamed("Day").AsVariant().AsDateTime()),
            kiln::EncodeDayNumber(2024, 2, 29));
  EXPECT_EQ(kiln::DateTimeToTimeMSecs(query->FieldNamed("Clock").AsVariant().AsDateTime()),
            kiln::EncodeTimeMSecs(13, 45, 30, 250));
  const double stamp = query->FieldNamed("Stamp").AsVariant().AsDateTime();
  EXPECT_EQ(kiln::DateTimeToDayNumber(stamp), kiln::EncodeDayNumber(2023, 12, 31));
  EXPECT_EQ(kiln::DateTimeToTimeMSecs(stamp), kiln::EncodeTimeMSecs(23, 59, 59, 500));
  EXPECT_EQ(query->FieldNamed("Bits").AsVariant().AsBytes(), (kiln::TBytes{1, 2, 3}));

  query->Next();  // the row of nulls
  ASSERT_FALSE(query->AtEnd());
  for (const char* name : {"Name", "Flag", "Count", "Small", "Amount", "Fee", "Price", "Day", "Clock", "Stamp", "Notes",
                           "Bits", "Label"}) {
    EXPECT_TRUE(query->FieldNamed(name).IsNull()) << name;
  }
  // A null string reads as empty and a null integer as 0, so IsNull is the only way to tell a null
  // apart.
  EXPECT_EQ(query->FieldNamed("Name").AsString(), "");
  EXPECT_EQ(query->FieldNamed("Count").AsInteger(), 0);
  // The table has two rows, so one more step reaches the end.
  query->Next();
  EXPECT_TRUE(query->AtEnd());
}

// Codes containing quotes, semicolons, comment marks, a colon-prefixed name and brackets are
// written through parameters and read back through the fix-up's insurance look-up.
TEST_F(OwnDictionaryTest, ParameterValuesAreMatchedAsDataNeverAsSql) {
  const std::vector<std::string> codes = {"O'Brien", "A\"B", "X; DROP TABLE CXINS; --", "' OR '1'='1", ":cod", "[ID]"};
  auto insert = QueryOn(*connection_, "qryInsert", "Insert Into CXINS Values (:cod, :payer)");
  for (std::size_t i = 0; i < codes.size(); ++i) {
    insert->ParamNamed("cod").SetAsString(codes[i]);
    insert->ParamNamed("payer").SetAsString("PAY" + std::to_string(i));
    insert->ExecSQL();
    EXPECT_EQ(insert->RowsAffected(), 1);
  }
  auto lookup = QueryOn(*connection_, "qryClinidexInsurance", cxfix::kQryClinidexInsuranceStatement);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // Each look-up must return exactly the payer inserted at the same index, so no code matched
    // any other row.
    EXPECT_EQ(Values(*lookup, codes[i], 0, "PrimaryClaimsPayerID"), std::vector<std::string>{"PAY" + std::to_string(i)})
        << codes[i];
  }
  // A condition built from quotes finds nothing. A lowercase spelling of a stored code also finds
  // nothing, so the match is exact and case-sensitive on this CHAR column.
  EXPECT_TRUE(Values(*lookup, "' OR ''='", 0, "PrimaryClaimsPayerID").empty());
  EXPECT_TRUE(Values(*lookup, "o'brien", 0, "PrimaryClaimsPayerID").empty());
  auto all = QueryOn(*connection_, "qryAll", "Select * From CXINS");
  all->Open();
  // Exactly six rows exist: each insert added one and nothing else changed the table.
  EXPECT_EQ(all->RecordCount(), static_cast<int>(codes.size()));
}

// Each parameter is bound by its DataType: an integer, a boolean, and a date given as a date-time
// value whose type is then set to ftDate.
TEST_F(OwnDictionaryTest, ParametersBindByTheirDataType) {
  auto query = QueryOn(*connection_, "qryKinds",
                       "Select \"Name\" From KINDS Where \"Count\" = :count and \"Flag\" = :flag and \"Day\" = :day");
  query->ParamNamed("count").SetAsInteger(42);  // an integer goes as the text "42"
  EXPECT_EQ(query->ParamNamed("count").DataType(), kiln::ftInteger);
  query->ParamNamed("flag").SetValue(kiln::TVariant(true));
  query->ParamNamed("day").SetValue(kiln::TVariant::FromDateTime(
      kiln::DayNumberToDateTime(kiln::EncodeDayNumber(2024, 2, 29))));
  // The type is set after the value. The one-row result below shows that the day matched the Day
  // column.
  query->ParamNamed("day").SetDataType(kiln::ftDate);
  query->Open();
  EXPECT_EQ(query->RecordCount(), 1);
  EXPECT_EQ(query->FieldNamed("Name").AsString(), "ABC");
  query->Close();

  query->ParamNamed("count").Clear();  // a null parameter matches nothing
  query->Open();
  EXPECT_EQ(query->RecordCount(), 0);
  query->Close();

  query->ParamNamed("count").SetAsInteger(42);
  // ftUnknown and ftADT are both refused at Open, each with its own message. The query stays
  // closed.
  query->ParamNamed("count").SetDataType(kiln::ftUnknown);
  EXPECT_EQ(MessageOf<EARXDatabaseError>([&] { query->Open(); }),
            "qryKinds: The field named: 'count' has the DataType of ftUnknown, which is invalid.");
  EXPECT_FALSE(query->Active());
  query->ParamNamed("count").SetDataType(kiln::ftADT);
  try {
    query->Open();
    FAIL();
  } catch (const EARXDatabaseError& error) {
    // The unsupported-type refusal carries the component's own error code instead of an engine
    // code.
    EXPECT_EQ(error.ErrorCode(), kArxComponentErrorCode);
    EXPECT_STREQ(error.what(), "qryKinds: The field named: 'count' has a DataType that is not supported.");
  }
}

// A query keeps its statement handle across Close and reopen. The value -1 means no handle has
// been made yet.
TEST_F(OwnDictionaryTest, ClosingAndReopeningReusesTheStatement) {
  auto query = QueryOn(*connection_, "qryClinidexInsurance", cxfix::kQryClinidexInsuranceStatement);
  EXPECT_EQ(query->StatementHandle(), -1);
  Values(*query, "A");
  const ArxHandle statement = query->StatementHandle();
  EXPECT_GT(statement, 0);
  EXPECT_TRUE(query->Prepared());
  query->Close();
  // Close unprepares the query but keeps the handle for the next Open.
  EXPECT_FALSE(query->Prepared());
  EXPECT_EQ(query->StatementHandle(), statement);
  Values(*query, "B");
  EXPECT_EQ(query->StatementHandle(), statement);

  query->Close();
  ArxCloseSQLStatement(statement);  // the engine forgets it: a new one is made
  Values(*query, "C");
  // The query notices its handle is gone and allocates a new, positive one.
  EXPECT_NE(query->StatementHandle(), statement);
  EXPECT_GT(query->StatementHandle(), 0);

  query->Close();
  const ArxHandle last = query->StatementHandle();
  query->SetDatabaseName(dir_.File("CXDDF.DDX"));  // another name: the statement goes
  EXPECT_EQ(query->StatementHandle(), -1);
  std::uint16_t type = 0;
  // The old handle no longer has a type in the engine, so changing the name closed it rather than
  // just dropping it.
  EXPECT_NE(ArxGetHandleType(last, &type), ARX_SUCCESS);
}

// For each mix of filter, scope and fresh-count options, RecordCountOption must give the listed
// engine option. The count itself stays 2 because no filter or scope is active.
TEST_F(OwnDictionaryTest, RecordCountAsksWithTheOptionsOfTheTableOptions) {
  auto query = QueryOn(*connection_, "qryKinds", "Select * From KINDS");
  struct Case {
    TArxFilterOptions filter;
    TArxScopeOptions scope;
    bool fresh;
    std::uint16_t option;
  };
  const Case cases[] = {
      {TArxFilterOptions::IGNORE_WHEN_COUNTING, TArxScopeOptions::IGNORE_SCOPES_WHEN_COUNTING, false, 2},
      {TArxFilterOptions::IGNORE_WHEN_COUNTING, TArxScopeOptions::RESPECT_SCOPES_WHEN_COUNTING, false, 3},
      {TArxFilterOptions::RESPECT_WHEN_COUNTING, TArxScopeOptions::RESPECT_SCOPES_WHEN_COUNTING, false, 1},
      {TArxFilterOptions::RESPECT_WHEN_COUNTING, TArxScopeOptions::IGNORE_SCOPES_WHEN_COUNTING, true, 5},
      {TArxFilterOptions::IGNORE_WHEN_COUNTING, TArxScopeOptions::IGNORE_SCOPES_WHEN_COUNTING, true, 6},
  };
  for (const Case& c : cases) {
    query->ArxTableOptions().ArxFilterOptions = c.filter;
    query->ArxTableOptions().ArxScopeOptions = c.scope;
    query->ArxTableOptions().ArxFreshRecordCount = c.fresh;
    EXPECT_EQ(query->RecordCountOption(), c.option);
    query->Open();
    EXPECT_EQ(query->RecordCount(), 2);
    query->Close();
  }
  // Asking for a count on the closed query raises the dataset's closed-state message.
  EXPECT_EQ(MessageOf<kiln::EDatabaseError>([&] { query->RecordCount(); }),
            "qryKinds: Cannot perform this operation on a closed dataset");
}

TEST_F(OwnDictionaryTest, RecordNumbersBookmarksAndFilterEvents) {
  auto query = QueryOn(*connection_, "qryKinds", "Select * From KINDS");
  query->Open();
  // Record numbers start at 1 on the first row.
  EXPECT_EQ(query->RecordNumber(), 1);
  const kiln::TBookmark first = query->GetBookmark();
  query->Next();
  EXPECT_EQ(query->RecordNumber(), 2);
  // A bookmark taken later in the order compares greater than an earlier one.
  EXPECT_GT(query->CompareBookmarks(query->GetBookmark(), first), 0);
  query->GotoBookmark(first);
  EXPECT_EQ(query->FieldNamed("Name").AsString(), "ABC");
  // Last lands on the null row, and Prior steps back to the first row.
  query->Last();
  EXPECT_TRUE(query->FieldNamed("Name").IsNull());
  query->Prior();
  EXPECT_EQ(query->FieldNamed("Name").AsString(), "ABC");

  // The filter event hides the row with a null Name, leaving one visible row. The query stays
  // read-only, so Edit fails with the read-only message.
  query->SetOnFilterRecord([](kiln::TDataSet& data_set, bool& accept) { accept = !data_set.FieldNamed("Name").IsNull(); });
  query->SetFiltered(true);
  int visible = 0;
  for (query->First(); !query->AtEnd(); query->Next()) ++visible;
  EXPECT_EQ(visible, 1);
  EXPECT_EQ(MessageOf<kiln::EDatabaseError>([&] { query->Edit(); }), "qryKinds: Cannot modify a read-only dataset");
}

TEST_F(OwnDictionaryTest, MessagesOfTheQuery) {
  // Open needs a statement that yields a cursor. An insert is refused and leaves the query closed.
  auto no_cursor = QueryOn(*connection_, "qryInsert", "Insert Into CXINS Values ('Z', 'Z')");
  EXPECT_EQ(MessageOf<EARXDatabaseError>([&] { no_cursor->Open(); }),
            "qryInsert: The SQL statement did not generate a cursor handle.  Use TArxQuery.ExecSQL to execute SQL "
            "statements that are not SELECT statements");
  EXPECT_FALSE(no_cursor->Active());

  auto edi = QueryOn(*connection_, "qryEDI_ID", cxfix::kQryEdiIdStatement);
  EXPECT_EQ(MessageOf<kiln::EDatabaseError>([&] { edi->ParamNamed("x"); }), "qryEDI_ID: Parameter 'x' not found");
  // The EDI statement has two parameters. Names are matched without regard to case, so TYP finds
  // the first one.
  EXPECT_EQ(edi->Params()->Count(), 2);
  EXPECT_EQ(&edi->ParamNamed("TYP"), &(*edi->Params())[0]);

  auto missing = QueryOn(*connection_, "qryMissing", "Select * From NOPE");
  try {
    missing->Open();
    FAIL();
  } catch (const EARXDatabaseError& error) {
    // Engine errors start with the query name and the engine's error number, and they carry the
    // names of the data set, its owner and its connection.
    EXPECT_EQ(std::string(error.what()).rfind("qryMissing: Error 7200:", 0), 0u) << error.what();
    EXPECT_NE(std::string(error.what()).find("NOPE"), std::string::npos) << error.what();
    EXPECT_EQ(error.ErrorCode(), ARX_SQL_ERROR);
    EXPECT_EQ(error.DataSetName(), "qryMissing");
    EXPECT_EQ(error.OwnerName(), "dmLastConn");
    EXPECT_EQ(error.DatabaseName(), "ArxConnection1");
    EXPECT_NE(error.SQLErrorCode(), 0);
  }
  EXPECT_FALSE(missing->Active());

  TArxQuery unnamed("qryLost");
  unnamed.SetSQL("Select * From CXINS");
  // A query created with only a name has no database name, and Open reports that.
  EXPECT_EQ(MessageOf<EARXDatabaseError>([&] { unnamed.Open(); }),
            "qryLost: The DatabaseName property has not been assigned a value.");

  auto open = QueryOn(*connection_, "qryOpen", "Select * From CXINS");
  open->Open();
  // On an open query, neither the database name nor the connection can be changed, and each
  // refusal has its own message.
  EXPECT_EQ(MessageOf<EARXDatabaseError>([&] { open->SetDatabaseName("Other"); }),
            "qryOpen: Cannot perform this operation on an open dataset");
  EXPECT_EQ(MessageOf<EARXDatabaseError>([&] { open->SetArxConnection(nullptr); }), "qryOpen: Table must not be Active.");
  open->Close();
  open->SetSourceTableType(ttArxXBN);  // a dictionary connection serves XBN tables
  // The same table type is refused on the query that has no connection.
  EXPECT_EQ(MessageOf<EARXDatabaseError>([&] { unnamed.SetSourceTableType(ttArxXBN); }),
            "qryLost: The TArxQuery component does not support the XBN table type");
}

// A wrong password makes the open fail with the login error code and the engine's text. Both the
// connection and the query stay closed.
TEST_F(OwnDictionaryTest, WrongLoginOnADictionaryFailsWithTheEngineText) {
  connection_->SetPassword("wrong");
  auto query = QueryOn(*connection_, "qryKinds", "Select * From KINDS");
  try {
    query->Open();
    FAIL();
  } catch (const EARXDatabaseError& error) {
    EXPECT_EQ(error.ErrorCode(), ARX_LOGIN_FAILED);
    EXPECT_NE(std::string(error.what()).find("user name or password"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(connection_->IsConnected());
  EXPECT_FALSE(query->Active());
}

// A folder path given as DatabaseName resolves to itself and reaches the free tables in that
// folder. A second query on the same path sees the same table.
TEST_F(OwnDictionaryTest, APathAsDatabaseNameSharesOneProcessWideConnection) {
  TempDir tables;
  ArxHandle setup = 0;
  ASSERT_EQ(ArxConnect(tables.Path().c_str(), &setup), ARX_SUCCESS);
  // CXDBLIST is created as a free table in the folder, not inside a dictionary, and is given one
  // row.
  ASSERT_EQ(ArxCreateFreeTable(setup, "CXDBLIST", "\"Dataset Name\" CHAR(60), \"Data Path\" CHAR(254)"), ARX_SUCCESS);
  RunSql(setup, "INSERT INTO CXDBLIST VALUES ('One', '/p/one')");
  ArxDisconnect(setup);

  TArxQuery first("qryFirst");
  first.SetDatabaseName(tables.Path());
  EXPECT_EQ(first.ResolvedPath(), tables.Path());
  first.SetSQL(kPracticeListStatement);
  first.Open();
  EXPECT_EQ(first.FieldNamed("Data Path").AsString(), "/p/one");
  TArxQuery second("qrySecond");
  second.SetDatabaseName(tables.Path());
  second.SetSQL("Select Count(*) As N From CXDBLIST");
  second.Open();
  EXPECT_EQ(second.FieldNamed("N").AsInteger(), 1);
}

TEST(ArxQueryVersion, NamesTheClientEngineVersion) {
  TArxQuery query;
  const std::string version = query.Version();
  // The version string starts with the component version and ends with the client engine's name in
  // parentheses.
  EXPECT_EQ(version.rfind("3.1.0.0 (Arx client ", 0), 0u) << version;
  EXPECT_EQ(version.back(), ')');
}

}  // namespace
}  // namespace arx::test
