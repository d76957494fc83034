// Filters of TArxQuery through the client engine: Filter and Filtered on a generated
// practice, the partial-match rule, record counts with and without the filter, the
// optimised filter kinds, faults, text that tries to be SQL, and agreement with SQL
// WHERE on random rows and conditions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>

#include "arx/arx_query_support.h"

namespace arx::test {
namespace {

// Every query here reads the whole table, so each filter and the WHERE clause it is checked
// against see the same rows in the same order.
constexpr char kAllEdiRows[] = "Select * From CXEDI_ID";

// The rows the same condition selects as SQL, in the table's order.
std::vector<std::string> SqlColumn(TArxConnection& connection, const std::string& where, const std::string& column) {
  // A separate query on the same connection; its column holds the rows the WHERE clause keeps.
  auto query = QueryOn(connection, "qrySql", std::string(kAllEdiRows) + " Where " + where);
  query->Open();
  return Column(*query, column);
}

class PracticeFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test connects to the dictionary of the first generated sample practice and prepares,
    // without opening, a query over every EDI ID row.
    connection_ = DictionaryConnection(SamplePractices::Get().Practice(0)["dictionary"].get<std::string>());
    query_ = QueryOn(*connection_, "qryEDI_ID", kAllEdiRows);
  }

  std::unique_ptr<TArxConnection> connection_;
  std::unique_ptr<TArxQuery> query_;
};

// Each filter is paired with a WHERE clause the test expects to pick the same NPI values. For
// CONTAINS the pair rests on the practice's notes rather than on a translation. The partial Code =
// 'P00001*' becomes substr(Code, 1, 6), six being the prefix length.
TEST_F(PracticeFilterTest, FilteredShowsTheRowsTheConditionSelects) {
  struct Case {
    const char* filter;
    const char* where;
  } cases[] = {
      {"[ID Type] = 2 AND Code = 'P00001*'", "\"ID Type\" = 2 And substr(Code, 1, 6) = 'P00001'"},
      {"[Provider Claim Type] = 2 OR ISNULL(NPI)", "\"Provider Claim Type\" = 2 Or NPI Is Null"},
      {"CONTAINS(Notes, 'previous conv*')", "Notes Is Not Null"},
      {"Code = 'F*' .OR. .NOT. Active", "substr(Code, 1, 1) = 'F' Or Not Active"},
      {"[Effective Date] >= {2015-01-01} AND 'Dr.' $ Description",
       "\"Effective Date\" >= '2015-01-01' And instr(Description, 'Dr.') > 0"},
  };
  query_->Open();
  // The unfiltered column is taken once; turning the filter off must restore it after every case.
  const std::vector<std::string> all = Column(*query_, "NPI");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    query_->SetFilter(c.filter);
    query_->SetFiltered(true);
    const std::vector<std::string> expected = SqlColumn(*connection_, c.where, "NPI");
    // An empty expectation would let an empty filter result pass, so each case must select
    // something.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(Column(*query_, "NPI"), expected);
    query_->SetFiltered(false);
    EXPECT_EQ(Column(*query_, "NPI"), all);
  }
  // A filter set before opening applies on opening.
  query_->Close();
  query_->SetFilter("Code = 'R*'");
  query_->SetFiltered(true);
  query_->Open();
  EXPECT_EQ(Column(*query_, "NPI"), SqlColumn(*connection_, "substr(Code, 1, 1) = 'R'", "NPI"));
}

// By default RecordCount ignores the filter and reports every row. Only RESPECT_WHEN_COUNTING
// makes it count the filtered rows, and turning Filtered off brings the full count back even with
// that option set.
TEST_F(PracticeFilterTest, RecordCountRespectsTheFilterOnlyWhenAskedTo) {
  const std::size_t general = SqlColumn(*connection_, "\"ID Type\" = 2", "NPI").size();
  const std::size_t all = SqlColumn(*connection_, "1 = 1", "NPI").size();
  query_->SetFilter("[ID Type] = 2");
  query_->SetFiltered(true);
  query_->Open();
  EXPECT_EQ(query_->RecordCount(), static_cast<int>(all));
  query_->ArxTableOptions().ArxFilterOptions = TArxFilterOptions::RESPECT_WHEN_COUNTING;
  EXPECT_EQ(query_->RecordCount(), static_cast<int>(general));
  query_->ArxTableOptions().ArxFreshRecordCount = true;
  // With both options set, the count option becomes the sum of the two flags.
  EXPECT_EQ(query_->RecordCountOption(), ARX_RESPECT_FILTERS + ARX_FRESH_COUNT);
  EXPECT_EQ(query_->RecordCount(), static_cast<int>(general));
  query_->SetFiltered(false);
  EXPECT_EQ(query_->RecordCount(), static_cast<int>(all));
}

// Two optimisation settings, three filter kinds and two resolve settings make twelve runs. The
// options are set while the query is closed, and each reopening must give the same codes as the
// SQL In list.
TEST_F(PracticeFilterTest, EveryFilterKindSelectsTheSameRowsOnAStaticCursor) {
  const std::vector<std::string> expected = SqlColumn(*connection_, "\"ID Type\" In (3, 4)", "Code");
  for (bool optimized : {false, true}) {
    for (TArxOptFilterType kind : {TArxOptFilterType::atDynamic, TArxOptFilterType::atKeySet, TArxOptFilterType::atFixed}) {
      for (bool immediate : {false, true}) {
        SCOPED_TRACE(testing::Message() << optimized << " " << static_cast<int>(kind) << " " << immediate);
        query_->Close();
        query_->ArxTableOptions().ArxOptimizedFilters = optimized;
        query_->ArxTableOptions().ArxOptFilterType = kind;
        query_->ArxTableOptions().ArxOptFilterResolveImmediate = immediate;
        query_->SetFilter("[ID Type] = 3 OR [ID Type] = 4");
        query_->SetFiltered(true);
        query_->Open();
        EXPECT_EQ(Column(*query_, "Code"), expected);
      }
    }
  }
}

// A bad filter set before opening makes Open throw and leaves the query closed. The message must
// start with the query's name and the engine's error; rfind at position 0 matches only such a
// prefix.
TEST_F(PracticeFilterTest, AFaultyFilterFailsWithTheQuerysNameAndTheEnginesText) {
  query_->SetFilter("[ID Type] = ");
  query_->SetFiltered(true);
  try {
    query_->Open();
    ADD_FAILURE() << "opened";
  } catch (const EARXDatabaseError& error) {
    EXPECT_EQ(error.ErrorCode(), ARX_INVALID_EXPRESSION);
    EXPECT_EQ(std::string(error.what()).rfind("qryEDI_ID: Error 5090:", 0), 0u) << error.what();
  }
  EXPECT_FALSE(query_->Active());
  query_->SetFilter("Code = 'P*'");
  query_->Open();
  const int shown = query_->RecordCount();
  ASSERT_GT(shown, 0);
  // On an open query the bad filter throws from SetFilter itself, not at a later open.
  const std::string message = MessageOf<EARXDatabaseError>([&] { query_->SetFilter("Nosuch = 1"); });
  EXPECT_NE(message.find("there is no field named Nosuch"), std::string::npos) << message;
  // The filter in force is still the earlier one, partial match included.
  EXPECT_EQ(query_->Filter(), "Code = 'P*'");
  EXPECT_EQ(query_->RecordCount(), shown);
  query_->First();
  // rfind from 0 tests that the code starts with P, as the kept partial filter requires.
  EXPECT_EQ(query_->FieldNamed("Code").AsString().rfind("P", 0), 0u);
}

// ---------------------------------------------------------------- a dictionary of our own

class OwnFilterTest : public ::testing::Test {
 protected:
  // Each test builds a dictionary in its temporary directory with the sample user. setup_ is a raw
  // engine connection for creating and filling tables; connection_ is the one the queries use.
  void SetUp() override {
    const std::string path = dir_.File("CXDDF.DDX");
    setup_ = CreateDictionary(path, kSampleUser, kSamplePassword);
    connection_ = DictionaryConnection(path);
  }
  void TearDown() override { ArxDisconnect(setup_); }

  // Declared first so it is destroyed last, after the connection object, before its directory is
  // removed.
  TempDir dir_;
  ArxHandle setup_ = 0;
  std::unique_ptr<TArxConnection> connection_;
};

TEST_F(OwnFilterTest, FilterTextThatLooksLikeSqlIsMatchedAsData) {
  RunSql(setup_, "CREATE TABLE CXINS (\"Code\" CHAR(40), \"Payer\" CHAR(10))");
  // These codes are built to look like SQL. The prepared statement binds each one as a parameter,
  // so it goes in as data.
  const std::vector<std::string> codes = {"O'Brien", "' OR '1'='1", "x'); DROP TABLE CXINS; --", "plain"};
  const ArxHandle insert = [&] {
    ArxHandle statement = 0;
    ArxCreateSQLStatement(setup_, &statement);
    ArxPrepareSQL(statement, "INSERT INTO CXINS VALUES (?, 'P')");
    return statement;
  }();
  for (const std::string& code : codes) RunWith(insert, {code});
  auto query = QueryOn(*connection_, "qryIns", "Select * From CXINS");
  struct Case {
    const char* filter;
    std::vector<std::string> codes;
  } cases[] = {
      {"Code = 'O''Brien'", {"O'Brien"}},
      {"Code = ''' OR ''1''=''1'", {"' OR '1'='1"}},
      {"Code = 'x''); DROP TABLE CXINS; --'", {"x'); DROP TABLE CXINS; --"}},
      {"Code = 'x''*'", {"x'); DROP TABLE CXINS; --"}},
      {"Code = 'nothing' OR '1' = '1'", {"O'Brien", "' OR '1'='1", "x'); DROP TABLE CXINS; --", "plain"}},
  };
  // Quotes inside filter texts are doubled. Code = 'x''*' is a partial match on the prefix x'. '1'
  // = '1' is simply a true condition, so that case keeps every row.
  query->Open();
  for (const Case& c : cases) {
    query->SetFilter(c.filter);
    query->SetFiltered(true);
    EXPECT_EQ(Column(*query, "Code"), c.codes) << c.filter;
  }
  // A text whose quotes do not balance cannot compile, so SetFilter throws. The full count after
  // reopening unfiltered shows the table still holds all four rows.
  EXPECT_THROW(query->SetFilter("Code = ''); DROP TABLE CXINS; --"), EARXDatabaseError);
  query->Close();
  query->SetFiltered(false);
  query->Open();
  EXPECT_EQ(query->RecordCount(), static_cast<int>(codes.size()));
}

// In SQL the column names hold a single quote and doubled double quotes. In filters they sit in
// brackets, and the partial rule must not take the quotes inside them for the end of a text.
TEST_F(OwnFilterTest, FieldNamesHoldingQuotesSurviveThePartialMatchRule) {
  RunSql(setup_, "CREATE TABLE PEOPLE (\"Women's Name\" CHAR(20), \"Say \"\"Hi\"\"\" CHAR(20))");
  RunSql(setup_, "INSERT INTO PEOPLE VALUES ('Smith', 'Hello'), ('Smythe', 'Hi'), ('Jones', 'Hey*')");
  auto query = QueryOn(*connection_, "qryPeople", "Select * From PEOPLE");
  // Filtered is on before opening, so each SetFilter below applies at once.
  query->SetFiltered(true);
  query->Open();
  struct Case {
    const char* filter;
    std::vector<std::string> names;
  } cases[] = {
      {"[Women's Name] = 'Sm*'", {"Smith", "Smythe"}},
      {"[Women's Name] = 'Smi*' OR [Say \"Hi\"] = 'Hi'", {"Smith", "Smythe"}},
      {"[Say \"Hi\"] = 'Hey*'", {"Jones"}},  // partial: "Hey*" starts with "Hey"
      {"[Say \"Hi\"] == 'Hey*'", {}},        // the asterisk went; "==" compares whole texts
      {"[Women's Name] = 'Sm'", {}},           // no asterisk: exact matching
  };
  for (const Case& c : cases) {
    query->SetFilter(c.filter);
    EXPECT_EQ(Column(*query, "Women's Name"), c.names) << c.filter;
  }
}

// Random rows and random conditions, each written in the filter language and in SQL.
class RandomConditions {
 public:
  explicit RandomConditions(std::uint32_t seed) : random_(seed) {}

  // Returns a condition as filter text and as SQL. Draws 10 to 13 combine subconditions: 10 gives
  // AND, 11 gives .OR., and 12 or 13 give NOT of the left side only. From depth 3 the bound drops
  // to 10, so only leaves are drawn and nesting stops.
  std::pair<std::string, std::string> Next(int depth = 0) {
    const int draw = Below(depth >= 3 ? 10 : 14);
    if (draw >= 10) {
      auto [left_filter, left_sql] = Next(depth + 1);
      auto [right_filter, right_sql] = Next(depth + 1);
      if (draw == 10) return {"(" + left_filter + ") AND (" + right_filter + ")", "(" + left_sql + ") AND (" + right_sql + ")"};
      if (draw == 11) return {"(" + left_filter + ") .OR. (" + right_filter + ")", "(" + left_sql + ") OR (" + right_sql + ")"};
      return {"NOT (" + left_filter + ")", "NOT (" + left_sql + ")"};
    }
    const std::string op = Pick({"=", "<>", "<", "<=", ">", ">="});
    switch (draw) {
      // Text() fills last_text_ before the SQL side reads it, because the elements of a braced
      // list are evaluated in order. The same holds for last_pick_ in case 5.
      case 0: return {"Name " + op + " '" + Text() + "'", "Name " + op + " '" + last_text_ + "'"};
      case 1: {
        // Below(21) - 10 gives -10 to 10, the same range as the rows' Qty.
        const std::string n = std::to_string(Below(21) - 10);
        return {"Qty " + op + " " + n, "Qty " + op + " " + n};
      }
      case 2: {
        const std::string x = std::to_string(Below(200) - 100) + "." + std::to_string(Below(10));
        return {"Amount " + op + " " + x, "Amount " + op + " " + x};
      }
      case 3: return Below(2) ? std::pair<std::string, std::string>{"Flag", "Flag"}
                               : std::pair<std::string, std::string>{"Flag = .F.", "Flag = 0"};
      case 4: {
        const std::string day = Date();
        return {"Day " + op + " {" + day + "}", "Day " + op + " '" + day + "'"};
      }
      case 5: return {"ISNULL(" + Pick({"Name", "Qty", "Day"}) + ")", last_pick_ + " IS NULL"};
      case 6: {
        const std::string n = std::to_string(Below(7) - 3);
        return {"Qty * 2 + Amount " + op + " " + n, "Qty * 2 + Amount " + op + " " + n};
      }
      case 7: {
        // The first one or two letters of a random text. An empty draw gives an empty piece on
        // both sides.
        const std::string piece = Text().substr(0, 1 + Below(2));
        return {"'" + piece + "' $ Name", "instr(Name, '" + piece + "') > 0"};
      }
      case 8: return {"UPPER(Name) " + op + " '" + Text() + "'", "upper(Name) " + op + " '" + last_text_ + "'"};
      default: {
        const std::string n = std::to_string(Below(5));
        return {"LEN(Name) " + op + " " + n, "length(Name) " + op + " " + n};
      }
    }
  }

  std::string Text() {
    last_text_.clear();
    // Zero to three letters from a, b, A and B, so upper and lower case both occur.
    for (int i = Below(4); i > 0; --i) last_text_.push_back("abAB"[Below(4)]);
    return last_text_;
  }
  std::string Date() {
    char text[16];
    // Months 1 to 3 and days 1 to 28 always make a valid date.
    std::snprintf(text, sizeof text, "2020-%02d-%02d", 1 + Below(3), 1 + Below(28));
    return text;
  }
  int Below(int bound) { return static_cast<int>(random_() % static_cast<std::uint32_t>(bound)); }

 private:
  std::string Pick(std::initializer_list<const char*> items) {
    last_pick_ = *(items.begin() + Below(static_cast<int>(items.size())));
    return last_pick_;
  }

  std::mt19937 random_;
  std::string last_text_;
  std::string last_pick_;
};

// KILN_ARX_FILTER_CASES sets the number of random conditions (default 1,000).
TEST_F(OwnFilterTest, FiltersAgreeWithSqlWhereOnRandomRowsAndConditions) {
  RunSql(setup_, "CREATE TABLE R (Id INTEGER, Name CHAR(6), Qty INTEGER, Amount DOUBLE, Flag LOGICAL, Day DATE)");
  // One generator serves the rows and then the conditions, so the seed fixes both.
  RandomConditions random(20240229);
  ASSERT_EQ(ArxBeginTransaction(setup_), ARX_SUCCESS);
  ArxHandle insert = 0;
  ArxCreateSQLStatement(setup_, &insert);
  ArxPrepareSQL(insert, "INSERT INTO R VALUES (?, ?, ?, ?, ?, ?)");
  for (int id = 1; id <= 1000; ++id) {
    // One value in eight is marked with the byte \x01 and bound with ArxSetEmpty instead of as
    // text. Id is never marked.
    const auto maybe = [&](const std::string& value) { return random.Below(8) == 0 ? std::string("\x01") : value; };
    const std::vector<std::string> values = {std::to_string(id), maybe(random.Text()), maybe(std::to_string(random.Below(21) - 10)),
                                             maybe(std::to_string(random.Below(200) - 100) + ".5"),
                                             maybe(std::to_string(random.Below(2))), maybe(random.Date())};
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] == "\x01") {
        ArxSetEmpty(insert, static_cast<int>(i + 1));
      } else {
        ArxSetString(insert, static_cast<int>(i + 1), values[i].c_str(), static_cast<std::uint32_t>(values[i].size()));
      }
    }
    ArxHandle cursor = 0;
    ASSERT_EQ(ArxExecuteSQL(insert, &cursor), ARX_SUCCESS) << LastErrorText();
  }
  ASSERT_EQ(ArxCommitTransaction(setup_), ARX_SUCCESS);

  auto filtered = QueryOn(*connection_, "qryFiltered", "Select * From R");
  filtered->SetFiltered(true);
  filtered->Open();
  const char* env = std::getenv("KILN_ARX_FILTER_CASES");
  // An unset variable gives 1,000 cases; a value that atoi reads as zero or less gives 1.
  const int cases = env ? std::max(1, std::atoi(env)) : 1000;
  int non_trivial = 0;
  for (int i = 0; i < cases; ++i) {
    const auto [filter, where] = random.Next();
    SCOPED_TRACE(filter + "  <=>  " + where);
    filtered->SetFilter(filter);
    // A new SQL query per condition, reading its rows in table order like the filtered query.
    auto sql = QueryOn(*connection_, "qrySql", "Select * From R Where " + where);
    sql->Open();
    const std::vector<std::string> expected = Column(*sql, "Id");
    // ASSERT stops at the first condition on which the two disagree, with both texts in the trace.
    ASSERT_EQ(Column(*filtered, "Id"), expected);
    // A condition counts as non-trivial when it keeps some but not all of the 1,000 rows. More
    // than a third must do so, so the test cannot pass on conditions that are always true or
    // always false.
    if (!expected.empty() && expected.size() < 1000) ++non_trivial;
  }
  EXPECT_GT(non_trivial, cases / 3);
}

}  // namespace
}  // namespace arx::test
