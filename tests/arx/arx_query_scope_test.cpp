// Scopes and master-detail links of TArxQuery on a generated practice: ScopeBegin and
// ScopeEnd along an index with their three messages and the counting option, detail
// queries whose parameters come from a master (DataSource) and detail rows limited by
// MasterSource/MasterFields, and the circular-link check.
#include <gtest/gtest.h>

#include "arx/arx_query_support.h"

namespace arx::test {
namespace {

constexpr char kAllEdiRows[] = "Select * From CXEDI_ID";
constexpr char kByCode[] = "CXEDI_ID_CODE";

std::vector<std::string> Keys(kiln::TDataSet& data_set) {
  std::vector<std::string> keys;
  for (data_set.First(); !data_set.AtEnd(); data_set.Next()) {
    keys.push_back(data_set.FieldNamed("Code").AsString() + "|" + data_set.FieldNamed("ID Type").AsString());
  }
  return keys;
}

class PracticeLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_ = DictionaryConnection(SamplePractices::Get().Practice(0)["dictionary"].get<std::string>());
    live_ = QueryOn(*connection_, "qryEDI_ID", kAllEdiRows);
    live_->SetRequestLive(true);
  }
  // The keys the condition selects as SQL, in the index's order.
  std::vector<std::string> SqlKeys(const std::string& where) {
    auto query = QueryOn(*connection_, "qrySql", std::string(kAllEdiRows) + " Where " + where + " Order By Code, \"ID Type\"");
    query->Open();
    return Keys(*query);
  }

  std::unique_ptr<TArxConnection> connection_;
  std::unique_ptr<TArxQuery> live_;
};

TEST_F(PracticeLinkTest, ScopesLimitTheIndexToTheirKeys) {
  struct Case {
    const char* begin;
    const char* end;
    const char* where;
  } cases[] = {
      {"P00002", "P00004", "Code >= 'P00002' And substr(Code, 1, 6) <= 'P00004'"},
      {"R", "R", "substr(Code, 1, 1) = 'R'"},
      {"", "F", "substr(Code, 1, 1) <= 'F'"},
      {"P00003;2", "", "(Code > 'P00003') Or (Code = 'P00003' And \"ID Type\" >= 2)"},
  };
  const int all = static_cast<int>(SqlKeys("1 = 1").size());
  live_->SetIndexName(kByCode);
  live_->Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.begin) + " .. " + c.end);
    live_->SetScopeBegin(c.begin);
    live_->SetScopeEnd(c.end);
    live_->SetScoped(true);
    const std::vector<std::string> expected = SqlKeys(c.where);
    ASSERT_FALSE(expected.empty());
    ASSERT_LT(static_cast<int>(expected.size()), all);
    EXPECT_EQ(Keys(*live_), expected);
    // Counting ignores the scope unless the options say otherwise.
    live_->ArxTableOptions().ArxScopeOptions = TArxScopeOptions::IGNORE_SCOPES_WHEN_COUNTING;
    EXPECT_EQ(live_->RecordCount(), all);
    live_->ArxTableOptions().ArxScopeOptions = TArxScopeOptions::RESPECT_SCOPES_WHEN_COUNTING;
    EXPECT_EQ(live_->RecordCount(), static_cast<int>(expected.size()));
    live_->SetScoped(false);
    EXPECT_EQ(static_cast<int>(Keys(*live_).size()), all);
  }
  // A scope set while closed applies on opening, and survives a change of index.
  live_->Close();
  live_->SetScopeBegin("R");
  live_->SetScopeEnd("R");
  live_->SetScoped(true);
  live_->Open();
  EXPECT_EQ(Keys(*live_), SqlKeys("substr(Code, 1, 1) = 'R'"));
  live_->SetIndexFieldNames("Code;ID Type");
  EXPECT_EQ(Keys(*live_), SqlKeys("substr(Code, 1, 1) = 'R'"));
}

TEST_F(PracticeLinkTest, ScopeMessages) {
  const auto error = [&](const std::function<void()>& action) { return MessageOf<EARXDatabaseError>(action); };
  // No index: refused on opening (the query stays closed) and on an open query.
  live_->SetScopeBegin("R");
  live_->SetScoped(true);
  EXPECT_EQ(error([&] { live_->Open(); }), "qryEDI_ID: Cannot activate scope when there is no active index.");
  EXPECT_FALSE(live_->Active());
  live_->SetScoped(false);
  live_->Open();
  EXPECT_EQ(error([&] { live_->SetScoped(true); }), "qryEDI_ID: Cannot activate scope when there is no active index.");
  EXPECT_FALSE(live_->Scoped());

  live_->SetIndexName(kByCode);
  live_->SetRange({kiln::TVariant(std::string("P00002"))}, {kiln::TVariant(std::string("P00002"))});
  const std::vector<std::string> ranged = Keys(*live_);
  EXPECT_EQ(ranged, SqlKeys("Code = 'P00002'"));
  EXPECT_EQ(error([&] { live_->SetScoped(true); }), "qryEDI_ID: Cannot activate scope when there is an active range.");
  EXPECT_EQ(Keys(*live_), ranged);
  live_->CancelRange();

  const std::string too_long(live_->RawRecordLength() + 2 * live_->ArxFieldDescs().Count() + 13, 'P');
  live_->SetScoped(true);
  EXPECT_EQ(error([&] { live_->SetScopeEnd(too_long); }), "qryEDI_ID: Scope text length exceeded");
  EXPECT_EQ(live_->ScopeEnd(), "");
  EXPECT_EQ(Keys(*live_), SqlKeys("Code >= 'R'"));
}

// A scope end, index name or field list that the engine refuses leaves the query as
// it was: properties, order and scope.
TEST_F(PracticeLinkTest, RefusedScopeOrOrderChangesLeaveTheQueryAsItWas) {
  live_->SetIndexName(kByCode);
  live_->Open();
  live_->SetScopeBegin("R");
  live_->SetScopeEnd("R");
  live_->SetScoped(true);
  const std::vector<std::string> scoped = SqlKeys("substr(Code, 1, 1) = 'R'");
  ASSERT_EQ(Keys(*live_), scoped);
  const auto refused = [&](const std::function<void()>& change) {
    EXPECT_THROW(change(), EARXDatabaseError);
    EXPECT_EQ(live_->IndexName(), kByCode);
    EXPECT_EQ(live_->IndexFieldNames(), "");
    EXPECT_EQ(live_->ScopeBegin(), "R");
    EXPECT_EQ(live_->ScopeEnd(), "R");
    EXPECT_EQ(Keys(*live_), scoped);
  };
  refused([&] { live_->SetScopeBegin("P00001;not a number"); });
  refused([&] { live_->SetIndexName("NoSuchIndex"); });
  refused([&] { live_->SetIndexFieldNames("Code;Nosuch"); });
}

TEST_F(PracticeLinkTest, ADetailQueryTakesItsUnboundParametersFromTheMaster) {
  auto master = QueryOn(*connection_, "qryMaster", std::string(kAllEdiRows) + " Where \"ID Type\" = 2 Order By Code");
  auto detail = QueryOn(*connection_, "qryDetail", "Select * From CXEDI_ID Where Code = :Code Order By \"ID Type\"");
  detail->SetDataSource(master.get());
  master->Open();
  detail->Open();
  int masters = 0;
  for (master->First(); !master->AtEnd() && masters < 5; master->Next(), ++masters) {
    // Every scroll of the master closed and reopened the detail with its code.
    const std::string code = master->FieldNamed("Code").AsString();
    ASSERT_TRUE(detail->Active());
    const std::vector<std::string> expected = SqlKeys("Code = '" + code + "'");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Keys(*detail), expected) << code;
    EXPECT_FALSE(detail->ParamNamed("Code").Bound());
  }
  ASSERT_EQ(masters, 5);

  // A parameter given a value keeps it whatever the master shows.
  const std::string last_code = master->FieldNamed("Code").AsString();
  detail->Close();
  detail->ParamNamed("Code").SetAsString(last_code);
  detail->Open();
  master->First();
  const std::vector<std::string> fixed = SqlKeys("Code = '" + last_code + "'");
  ASSERT_FALSE(fixed.empty());
  EXPECT_EQ(Keys(*detail), fixed);

  // Destroying the master leaves the detail without one.
  master.reset();
  EXPECT_EQ(detail->DataSource(), nullptr);
}

TEST_F(PracticeLinkTest, MasterFieldsLimitTheDetailToTheMastersKey) {
  auto master = QueryOn(*connection_, "qryMaster", "Select Distinct Code From CXEDI_ID Order By Code");
  live_->SetIndexName(kByCode);
  live_->SetMasterSource(master.get());
  live_->SetMasterFields("Code");
  master->Open();
  live_->Open();
  for (master->First(); !master->AtEnd(); master->Next()) {
    const std::string code = master->FieldNamed("Code").AsString();
    const std::vector<std::string> expected = SqlKeys("Code = '" + code + "'");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Keys(*live_), expected) << code;
  }
  EXPECT_EQ(live_->RangeActive(), true);
  live_->SetMasterSource(nullptr);
  EXPECT_EQ(Keys(*live_), SqlKeys("1 = 1"));
}

TEST_F(PracticeLinkTest, CircularDataLinksAreRefused) {
  auto first = QueryOn(*connection_, "qryFirst", kAllEdiRows);
  auto second = QueryOn(*connection_, "qrySecond", kAllEdiRows);
  EXPECT_EQ(MessageOf<EARXDatabaseError>([&] { first->SetDataSource(first.get()); }), "qryFirst: Circular Data Link");
  second->SetDataSource(first.get());
  EXPECT_EQ(MessageOf<EARXDatabaseError>([&] { first->SetDataSource(second.get()); }), "qryFirst: Circular Data Link");
  EXPECT_EQ(MessageOf<EARXDatabaseError>([&] { first->SetMasterSource(second.get()); }), "qryFirst: Circular Data Link");
  EXPECT_EQ(first->DataSource(), nullptr);
  EXPECT_EQ(first->MasterSource(), nullptr);
  // A loop through the link that is not followed first.
  auto unrelated = QueryOn(*connection_, "qryUnrelated", kAllEdiRows);
  auto third = QueryOn(*connection_, "qryThird", kAllEdiRows);
  third->SetDataSource(unrelated.get());
  third->SetMasterSource(first.get());
  EXPECT_EQ(MessageOf<EARXDatabaseError>([&] { first->SetMasterSource(third.get()); }), "qryFirst: Circular Data Link");
  EXPECT_EQ(first->MasterSource(), nullptr);
}

}  // namespace
}  // namespace arx::test
