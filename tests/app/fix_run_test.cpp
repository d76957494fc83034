// The watched run of the passes: counts, changes, the dry run, the stop request and
// a failing pass, over the in-memory stand-ins of the update-pass tests.
#include "app/fix_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/update_pass_support.h"

namespace cxfix::test {
namespace {

using ::testing::ElementsAre;

// Each test builds its own source and target tables in SetUp, so no test sees rows that another
// test has written.
class FixRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The source holds one P1 row with both NPI and tax id, two rows for P3, and one row each for
    // R1 and F1, plus one plan row for I1. P2 has no source row, which gives the "without" and
    // "several" counts checked below.
    source_ = MakeMemorySourceBuilder()->Build(
        {{.id_type = 2, .code = "P1", .npi = "1111111111", .tax_id = "11-1111111", .claim_type = 1},
         {.id_type = 2, .code = "P3", .npi = "3000000001"},
         {.id_type = 2, .code = "P3", .npi = "3000000002"},
         {.id_type = 4, .code = "R1", .npi = "4444444444"},
         {.id_type = 3, .code = "F1", .npi = "3333333333"}},
        {{"I1", "PAYER-1"}});
    // The target P1 has an empty NPI and the tin "old-tin". R1 and R2 have type 10, while F1 has
    // type 11 and already holds its source NPI. I1 has no payer id and I2 has "old".
    target_ = MakeEngineLikeMemoryTargetBuilder()->Build(
        {{"P1", "", "old-tin"}, {"P2"}, {"P3"}}, {{"R1", 10, ""}, {"R2", 10, ""}, {"F1", 11, "3333333333"}},
        {{"I1", ""}, {"I2", "old"}});
    // The order here (three target tables, then four source queries) is the order in which
    // SetComponents takes them. The other tests repeat the same order.
    dm_.SetComponents({target_.providers.get(), target_.addresses.get(), target_.plans.get(), source_.edi_id.get(),
                       source_.prac_id.get(), source_.prac_id_prov.get(), source_.insurance.get()});
  }

  // Runs every pass on a fresh TFixRun and returns the changes reported through the change
  // callback. It also keeps the run's summaries in summaries_ for the test to check.
  std::vector<TChange> Run(bool preview, bool overwrite = false) {
    // The overwrite setting reaches the run only through this callback, which returns the captured
    // flag each time it is called.
    TFixRun run(dm_, kAll, [overwrite] { return overwrite; }, preview);
    std::vector<TChange> changes;
    run.SetOnChange([&](const TChange& change) { changes.push_back(change); });
    run.Run();
    summaries_ = run.Summaries();
    return changes;
  }

  static std::string Text(const std::vector<TChange>& changes) {
    std::string text;
    // Each change is written as table/key/field:old>new followed by a space, so an empty old value
    // gives "NPI:>1111111111". The whole text ends with a trailing space.
    for (const TChange& c : changes)
      text += c.table + "/" + c.key + "/" + c.field.field + ":" + c.field.old_value + ">" + c.field.new_value + " ";
    return text;
  }

  static inline const std::vector<TPass> kAll = {TPass::kProviders, TPass::kRefProviders, TPass::kFacilities,
                                                 TPass::kInsurance};
  SourceQueries source_;
  TargetTables target_;
  TdmLastConn dm_;
  std::vector<TPassSummary> summaries_;
};

TEST_F(FixRunTest, CountsAndChangesPerPass) {
  const std::vector<TChange> changes = Run(false);
  EXPECT_EQ(Text(changes),
            "Provider/P1/NPI:>1111111111 Address/R1/NPI:>4444444444 InsurancePlan/I1/Payer ID:>PAYER-1 ");
  ASSERT_EQ(summaries_.size(), 4u);
  struct Expected {
    int total, visited, changed, unchanged, without, several;
  } expected[] = {{3, 3, 1, 2, 1, 1}, {2, 2, 1, 1, 1, 0}, {1, 1, 0, 1, 0, 0}, {2, 2, 1, 1, 1, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    const TPassSummary& s = summaries_[i];
    EXPECT_EQ(s.total, expected[i].total) << i;
    EXPECT_EQ(s.visited, expected[i].visited) << i;
    EXPECT_EQ(s.changed, expected[i].changed) << i;
    EXPECT_EQ(s.unchanged, expected[i].unchanged) << i;
    EXPECT_EQ(s.without_source_row, expected[i].without) << i;
    EXPECT_EQ(s.several_source_rows, expected[i].several) << i;
    EXPECT_EQ(s.failed, 0) << i;
    EXPECT_TRUE(s.finished) << i;
  }
  EXPECT_NE(FormatSummary(summaries_, false).find("Referring providers"), std::string::npos);
}

TEST_F(FixRunTest, PreviewListsWhatTheRealRunWritesAndWritesNothing) {
  const auto before = ReadProviders(*target_.providers);
  const auto plans_before = ReadPlans(*target_.plans);
  // Both settings are previewed, since overwrite decides whether a tin that is already set is
  // replaced.
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    const std::string preview = Text(Run(true, overwrite));
    EXPECT_EQ(ReadProviders(*target_.providers), before);
    EXPECT_EQ(ReadPlans(*target_.plans), plans_before);
    // After a preview, every target table must be back in browse state, so no edit is left open.
    for (kiln::TDataSet* table : {target_.providers.get(), target_.addresses.get(), target_.plans.get()})
      EXPECT_EQ(table->State(), kiln::dsBrowse);
    if (overwrite) {
      // With overwrite on, the real run must report exactly the changes that its preview listed.
      EXPECT_EQ(Text(Run(false, true)), preview);
      EXPECT_EQ(Text(Run(true, true)), "");  // a second run changes nothing
    }
  }
}

TEST_F(FixRunTest, StopRequestEndsAfterTheRecordInHandAndSkipsLaterPasses) {
  // Overwrite is on, so P1's tin is replaced before the stop takes effect.
  TFixRun run(dm_, kAll, [] { return true; }, false);
  run.SetOnProgress([&](TPass, int done, int) {
    // The stop is asked for once the first record is done. The run must finish that record, then
    // end the providers pass and open no later pass.
    if (done == 1) run.RequestStop();
  });
  run.Run();
  EXPECT_TRUE(run.Stopped());
  ASSERT_EQ(run.Summaries().size(), 1u);
  EXPECT_EQ(run.Summaries()[0].visited, 1);
  EXPECT_FALSE(run.Summaries()[0].finished);
  EXPECT_EQ(target_.providers->State(), kiln::dsBrowse);
  EXPECT_THAT(ReadProviders(*target_.providers)[0], (ProviderRow{"P1", "1111111111", "11-1111111"}));
  // The addresses table was never opened, which shows that the later passes did not start.
  EXPECT_FALSE(target_.addresses->Active());
}

TEST_F(FixRunTest, AFailingPassCountsItsRecordAndNamesIt) {
  // The providers table is built without the "TIN Number" field. P2 has no source row and passes,
  // while P1 has a tax id and fails when it is written, so 2 records are visited and 1 fails.
  target_ = MakeEngineLikeMemoryTargetBuilder()->Build({{"P2"}, {"P1"}}, {}, {}, {"TIN Number"});
  dm_.SetComponents({target_.providers.get(), target_.addresses.get(), target_.plans.get(), source_.edi_id.get(),
                     source_.prac_id.get(), source_.prac_id_prov.get(), source_.insurance.get()});
  TFixRun run(dm_, kAll, [] { return false; }, false);
  EXPECT_THROW(run.Run(), kiln::EDatabaseError);
  ASSERT_EQ(run.Summaries().size(), 1u);
  EXPECT_EQ(run.FailedPass(), TPass::kProviders);
  EXPECT_EQ(run.FailedKey(), "P1");
  EXPECT_EQ(run.Summaries()[0].visited, 2);
  EXPECT_EQ(run.Summaries()[0].failed, 1);
  EXPECT_TRUE(run.Summaries()[0].failed_here);
  // Drops any edit that the failure left open on the providers table, before the fixture tears
  // down.
  target_.providers->Cancel();
}

}  // namespace
}  // namespace cxfix::test
