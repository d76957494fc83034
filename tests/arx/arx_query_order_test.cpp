// Orders of TArxQuery on a generated practice: IndexName (the table's indexes and the
// dictionary's default), IndexFieldNames (an index of the table or one made for the
// cursor), their messages, and record numbers with and without Sequenced.
#include <gtest/gtest.h>

#include <cmath>

#include "arx/arx_query_support.h"

namespace arx::test {
namespace {

constexpr char kAllEdiRows[] = "Select * From CXEDI_ID";

// Each row's "Code|ID Type" in the order the query shows them.
std::vector<std::string> Keys(TArxQuery& query) {
  std::vector<std::string> keys;
  for (query.First(); !query.AtEnd(); query.Next()) {
    keys.push_back(query.FieldNamed("Code").AsString() + "|" + query.FieldNamed("ID Type").AsString());
  }
  return keys;
}

class PracticeOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_ = DictionaryConnection(SamplePractices::Get().Practice(0)["dictionary"].get<std::string>());
    live_ = QueryOn(*connection_, "qryEDI_ID", kAllEdiRows);
    live_->SetRequestLive(true);
  }
  std::vector<std::string> SqlKeys(const std::string& tail) {
    auto query = QueryOn(*connection_, "qrySql", std::string(kAllEdiRows) + " " + tail);
    query->Open();
    return Keys(*query);
  }

  std::unique_ptr<TArxConnection> connection_;
  std::unique_ptr<TArxQuery> live_;
};

TEST_F(PracticeOrderTest, IndexNameFollowsTheTablesIndexAndTheDictionaryDefault) {
  const std::vector<std::string> by_code = SqlKeys("Order By Code, \"ID Type\"");
  const std::vector<std::string> natural = SqlKeys("");
  ASSERT_NE(by_code, natural);
  live_->Open();
  EXPECT_TRUE(live_->LiveCursor());
  EXPECT_EQ(Keys(*live_), natural);
  live_->UpdateIndexDefs();
  ASSERT_EQ(live_->IndexDefs().Count(), 1);
  EXPECT_EQ(live_->IndexDefs()[0].name, "CXEDI_ID_CODE");
  EXPECT_EQ(live_->IndexDefs()[0].fields, "Code;ID Type");
  for (const char* name : {"CXEDI_ID_CODE", "cxedi_id_code", "ARX_DEFAULT"}) {
    live_->SetIndexName(name);  // changes the open query's order at once
    EXPECT_EQ(Keys(*live_), by_code) << name;
  }
  live_->SetIndexName("");
  EXPECT_EQ(Keys(*live_), natural);

  // A static cursor is no table: it has no indexes, and its default order is its own.
  auto query = QueryOn(*connection_, "qryStatic", kAllEdiRows);
  query->SetIndexName("ARX_DEFAULT");
  query->Open();
  EXPECT_FALSE(query->LiveCursor());
  EXPECT_EQ(Keys(*query), natural);
  query->Close();
  query->SetIndexName("CXEDI_ID_CODE");
  try {
    query->Open();
    ADD_FAILURE() << "opened";
  } catch (const EARXDatabaseError& error) {
    EXPECT_EQ(error.ErrorCode(), ARX_INDEX_NOT_FOUND);
    EXPECT_EQ(std::string(error.what()).rfind("qryStatic: ", 0), 0u);
  }
  EXPECT_FALSE(query->Active());
}

TEST_F(PracticeOrderTest, IndexFieldNamesTakeAnIndexOrMakeOneForTheCursor) {
  live_->SetIndexFieldNames("code; ID TYPE");
  live_->Open();
  EXPECT_EQ(Keys(*live_), SqlKeys("Order By Code, \"ID Type\""));
  EXPECT_EQ(live_->IndexName(), "");

  // No index has these fields: the cursor gets an order of its own, and so does a
  // static cursor.
  auto sql = QueryOn(*connection_, "qrySql", std::string(kAllEdiRows) + " Order By NPI");
  sql->Open();
  const std::vector<std::string> by_npi = Column(*sql, "NPI");
  for (bool live : {true, false}) {
    auto query = QueryOn(*connection_, "qryByNpi", kAllEdiRows);
    query->SetRequestLive(live);
    query->SetIndexFieldNames("NPI");
    query->Open();
    EXPECT_EQ(Column(*query, "NPI"), by_npi) << live;
  }

  auto query = QueryOn(*connection_, "qryEDI_ID", kAllEdiRows);
  query->SetIndexFieldNames("Code;Nosuch");
  EXPECT_EQ(MessageOf<EARXDatabaseError>([&] { query->Open(); }), "qryEDI_ID: Not a valid index field name: Nosuch");
  EXPECT_FALSE(query->Active());
  query->SetIndexFieldNames("Code");
  query->SetIndexName("CXEDI_ID_CODE");  // assigning one clears the other
  EXPECT_EQ(query->IndexFieldNames(), "");
}

TEST_F(PracticeOrderTest, RecordNumbersFollowTheOrderAndSequenced) {
  auto all = QueryOn(*connection_, "qryAll", kAllEdiRows);
  all->Open();
  const int total = all->RecordCount();
  std::vector<int> general_rows;  // physical numbers of the ID type 2 rows
  for (all->First(); !all->AtEnd(); all->Next()) {
    if (all->FieldNamed("ID Type").AsInteger() == 2) general_rows.push_back(all->RecordNumber());
  }
  ASSERT_GT(general_rows.size(), 10u);
  const int general = static_cast<int>(general_rows.size());

  live_->SetFilter("[ID Type] = 2");
  live_->SetFiltered(true);
  const auto numbers = [&] {
    std::vector<int> seen;
    for (live_->First(); !live_->AtEnd(); live_->Next()) seen.push_back(live_->RecordNumber());
    return seen;
  };
  std::vector<int> one_to_n(general);
  for (int i = 0; i < general; ++i) one_to_n[i] = i + 1;

  live_->Open();
  EXPECT_EQ(numbers(), general_rows);  // the rows' own numbers, gaps and all
  live_->SetSequenced(true);
  live_->SetSequencedLevel(TArxSequencedLevel::slExact);
  EXPECT_EQ(numbers(), one_to_n);      // counted among the visible rows

  live_->SetIndexName("CXEDI_ID_CODE");
  EXPECT_EQ(numbers(), one_to_n);
  live_->SetSequencedLevel(TArxSequencedLevel::slStandard);
  std::vector<int> estimated;
  for (int i = 0; i < general; ++i) {
    estimated.push_back(static_cast<int>(std::trunc(static_cast<double>(i) / (general - 1) * total)));
  }
  EXPECT_EQ(numbers(), estimated);  // relative key position times the unfiltered count

  live_->SetSequencedLevel(TArxSequencedLevel::slExact);
  live_->SetRecordNumber(5);
  EXPECT_EQ(live_->RecordNumber(), 5);
  const std::string fifth = live_->FieldNamed("Code").AsString();
  live_->First();
  for (int i = 1; i < 5; ++i) live_->Next();
  EXPECT_EQ(live_->FieldNamed("Code").AsString(), fifth);
}

}  // namespace
}  // namespace arx::test
