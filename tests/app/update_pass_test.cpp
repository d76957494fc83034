/*
 * Tests ApplyCopyRule and the four update passes of TdmLastConn. The pass tests are parameterised
 * over pairs of source and target builders, so the same scenarios run on memory data sets,
 * engine-like memory targets, real source queries and real engine tables. Each test builds its
 * data sets from plain rows and hands their pointers to the data module. It hooks before-edit and
 * before-post on every target table to count edits and posts per code. It then runs passes and
 * compares the stored rows, through the builder's own reader when it has one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "access/memory_data_set_support.h"
#include "app/arx_source_support.h"
#include "app/copy_rule.h"
#include "app/dm_last_conn.h"
#include "app/update_pass_support.h"

namespace cxfix::test {
namespace {

using ::testing::ElementsAre;

// ------------------------------------------------------------------ copy rule

TEST(CopyRule, FillsEmptyTargetsOrOverwritesWithNonEmptySources) {
  // Eight cases cover every mix of empty and filled source and target in both modes. Without
  // overwrite, only an empty target takes the source. With overwrite, a filled source also
  // replaces a filled target. An empty source never replaces anything.
  struct Case {
    const char* source;
    const char* target;
    bool overwrite;
    const char* expected;
  };
  const Case cases[] = {
      {"new", "", false, "new"},   {"new", "old", false, "old"}, {"", "", false, ""},
      {"", "old", false, "old"},   {"new", "", true, "new"},     {"new", "old", true, "new"},
      {"", "old", true, "old"},    {"", "", true, ""},
  };
  for (const Case& c : cases) {
    // Empty literals become null, so "empty" means no value, as in the tables.
    kiln::test::TMemoryDataSet source("src", {{"V", kiln::ftString, 10}},
                                      {{*c.source ? kiln::TVariant(c.source) : kiln::TVariant()}});
    kiln::test::TMemoryDataSet target("dst", {{"V", kiln::ftString, 10}},
                                      {{*c.target ? kiln::TVariant(c.target) : kiln::TVariant()}});
    source.Open();
    target.Open();
    // The target must be in edit state before the rule assigns, and Post stores the result that is
    // read back below.
    target.Edit();
    ApplyCopyRule(source.FieldNamed("V"), target.FieldNamed("V"), c.overwrite);
    target.Post();
    EXPECT_EQ(target.FieldNamed("V").AsString(), c.expected)
        << "source '" << c.source << "' target '" << c.target << "' overwrite " << c.overwrite;
  }
}

// ------------------------------------------------------------------ passes

// The scenario most tests use; each row notes what it is there for.
std::vector<EdiRow> StandardSource() {
  // P1 is complete and has claim type 2, so it also gets the practice-level NPI 9999999999 as its
  // group NPI. P2 has no NPI, so its target NPI stays. P3 has no row, P4 has two and P5 only a
  // non-general one, so none of these is edited. For addresses, type 10 takes the type-4 row (R1
  // gets 4444444444) and type 11 takes the type-3 row (F1 gets 3030303030).
  return {
      {.id_type = 2, .code = "P1", .npi = "1111111111", .tax_id = "11-1111111", .ssn = "111-11-1111",
       .taxonomy = "207Q00000X", .claim_type = 2},
      {.id_type = 2, .code = "P2", .npi = "", .tax_id = "22-2222222", .claim_type = 1},
      {.id_type = 2, .code = "P4", .npi = "4000000001", .claim_type = 1},  // P4 has two rows
      {.id_type = 2, .code = "P4", .npi = "4000000002", .claim_type = 1},
      {.id_type = 2, .code = "P5", .npi = "5555555555", .provider_code = "X"},  // not a general row
      {.id_type = 2, .code = "P6", .npi = "6666666666"},                        // claim type null
      {.id_type = 1, .code = "", .npi = "9999999999"},                          // practice level
      {.id_type = 1, .code = "P1", .npi = "1010101010"},                        // P1's own type-1 row
      {.id_type = 4, .code = "R1", .npi = "4444444444"},
      {.id_type = 3, .code = "R1", .npi = "3333333333"},
      {.id_type = 4, .code = "R3", .npi = "4000000031"},  // R3 has two rows: the first counts
      {.id_type = 4, .code = "R3", .npi = "4000000032"},
      {.id_type = 3, .code = "F1", .npi = "3030303030"},
      {.id_type = 4, .code = "F1", .npi = "4040404040"},
      {.id_type = 4, .code = "X1", .npi = "4141414141"},  // X1 is an address of type 12
      {.id_type = 3, .code = "X1", .npi = "3131313131"},
  };
}

// I1's payer fills its empty plan, I3's empty payer leaves old-3 even in overwrite mode, and I2
// has no carrier at all.
std::vector<CarrierRow> StandardCarriers() { return {{"I1", "PAYER-1"}, {"I3", ""}}; }

std::vector<ProviderRow> StandardProviders() {
  return {
      {"P1", "", "", "", "", ""},
      {"P2", "2000000000", "22-old", "", "", "2121212121"},
      {"P3", "", "keep-3", "", "", ""},  // no source row
      {"P4", "", "", "", "", ""},
      {"P5", "", "", "", "", ""},
      {"P6", "", "", "", "", "6060606060"},
  };
}

std::vector<AddressRow> StandardAddresses() {
  return {{"R1", 10, ""}, {"R2", 10, "2020202020"}, {"R3", 10, ""}, {"F1", 11, ""}, {"X1", 12, ""}};
}

std::vector<PlanRow> StandardPlans() { return {{"I1", ""}, {"I2", "old-2"}, {"I3", "old-3"}}; }

class UpdatePassTest : public ::testing::TestWithParam<PassFixtureKind> {
 protected:
  void Build(const std::vector<EdiRow>& source_rows, const std::vector<CarrierRow>& carriers,
             const std::vector<ProviderRow>& providers, const std::vector<AddressRow>& addresses,
             const std::vector<PlanRow>& plans, const std::vector<std::string>& omitted_provider_fields = {}) {
    // The builders are temporaries; the data sets they return stay owned by source_ and target_
    // for the rest of the test, and the data module is handed only raw pointers to them.
    source_ = GetParam().make_source()->Build(source_rows, carriers);
    target_ = GetParam().make_target()->Build(providers, addresses, plans, omitted_provider_fields);
    dm_.SetComponents({target_.providers.get(), target_.addresses.get(), target_.plans.get(),
                       source_.edi_id.get(), source_.prac_id.get(), source_.prac_id_prov.get(),
                       source_.insurance.get()});
    for (kiln::TDataSet* table : {target_.providers.get(), target_.addresses.get(), target_.plans.get()}) {
      // Counts are keyed by the Code field at the moment of each edit and post, across all three
      // target tables, which works because no code repeats between tables in these scenarios.
      table->SetBeforeEdit([this](kiln::TDataSet& d) { ++edits_[d.FieldNamed("Code").AsString()]; });
      table->SetBeforePost([this](kiln::TDataSet& d) { ++posts_[d.FieldNamed("Code").AsString()]; });
    }
  }

  void BuildStandard() {
    Build(StandardSource(), StandardCarriers(), StandardProviders(), StandardAddresses(), StandardPlans());
  }

  // What the main window does: the passes in order, a failure ends the run.
  void RunAll(bool overwrite) {
    // An exception from one pass propagates out of RunAll, so the passes after it never run.
    dm_.UpdateProviders(overwrite);
    dm_.UpdateRefProviders(overwrite);
    dm_.UpdateFacilities(overwrite);
    dm_.UpdateInsurance(overwrite);
  }

  // The stored rows: through the builder's own reader when it has one, else through
  // the data sets.
  std::vector<ProviderRow> StoredProviders() {
    return target_.stored_providers ? target_.stored_providers() : ReadProviders(*target_.providers);
  }
  std::vector<AddressRow> StoredAddresses() {
    return target_.stored_addresses ? target_.stored_addresses() : ReadAddresses(*target_.addresses);
  }
  std::vector<PlanRow> StoredPlans() {
    return target_.stored_plans ? target_.stored_plans() : ReadPlans(*target_.plans);
  }

  // operator[] inserts a zero count for a code never seen, so an untouched record reads as 0.
  int Edits(const std::string& code) { return edits_[code]; }
  int Posts(const std::string& code) { return posts_[code]; }

  SourceQueries source_;
  TargetTables target_;
  TdmLastConn dm_;
  std::map<std::string, int> edits_;
  std::map<std::string, int> posts_;
};

// Fill mode writes only into empty target fields; overwrite mode also replaces
// filled ones with non-empty source values. In the standard data only P2's tax id
// tells the two apart; empty source values never overwrite in either mode.
TEST_P(UpdatePassTest, FillAndOverwriteModes) {
  struct Case {
    bool overwrite;
    const char* p2_tax_id;
  };
  // P2's target tax id is already filled, so fill mode keeps 22-old and only overwrite takes
  // 22-2222222; its empty source NPI leaves 2000000000 in both modes.
  for (const Case& c : {Case{false, "22-old"}, Case{true, "22-2222222"}}) {
    SCOPED_TRACE(c.overwrite ? "overwrite" : "fill");
    BuildStandard();
    RunAll(c.overwrite);
    // P6's null claim type lets its NPI be filled but leaves its group NPI at 6060606060.
    EXPECT_THAT(StoredProviders(),
                ElementsAre(ProviderRow{"P1", "1111111111", "11-1111111", "111-11-1111", "207Q00000X", "9999999999"},
                            ProviderRow{"P2", "2000000000", c.p2_tax_id, "", "", "2121212121"},
                            ProviderRow{"P3", "", "keep-3", "", "", ""},  //
                            ProviderRow{"P4", "", "", "", "", ""},        //
                            ProviderRow{"P5", "", "", "", "", ""},
                            ProviderRow{"P6", "6666666666", "", "", "", "6060606060"}));
    // R3 gets 4000000031, the first of its two type-4 rows, R2 has no source row and keeps its
    // NPI, and X1 of type 12 is left empty.
    EXPECT_THAT(StoredAddresses(),
                ElementsAre(AddressRow{"R1", 10, "4444444444"}, AddressRow{"R2", 10, "2020202020"},
                            AddressRow{"R3", 10, "4000000031"}, AddressRow{"F1", 11, "3030303030"},
                            AddressRow{"X1", 12, ""}));
    EXPECT_THAT(StoredPlans(),
                ElementsAre(PlanRow{"I1", "PAYER-1"}, PlanRow{"I2", "old-2"}, PlanRow{"I3", "old-3"}));
  }
}

// A provider is edited and posted only when exactly one general row matches its code: P3 has none,
// P4 has two and P5 has only a row with a provider code.
TEST_P(UpdatePassTest, ProvidersWithoutExactlyOneGeneralRowAreNeitherEditedNorPosted) {
  BuildStandard();
  dm_.UpdateProviders(false);
  for (const char* code : {"P1", "P2", "P6"}) {
    EXPECT_EQ(Edits(code), 1) << code;
    EXPECT_EQ(Posts(code), 1) << code;
  }
  for (const char* code : {"P3", "P4", "P5"}) {  // none, two, only a provider-specific row
    EXPECT_EQ(Edits(code), 0) << code;
    EXPECT_EQ(Posts(code), 0) << code;
  }
}

TEST_P(UpdatePassTest, AddressAndPlanRecordsAreAllPostedButOtherAddressTypesNeverVisited) {
  BuildStandard();
  std::vector<std::string> visited;
  // Recording every record scrolled to shows that the type filter keeps X1 from ever becoming
  // current.
  target_.addresses->SetAfterScroll([&](kiln::TDataSet& d) {
    if (!d.IsEmpty()) visited.push_back(d.FieldNamed("Code").AsString());
  });
  dm_.UpdateRefProviders(true);
  dm_.UpdateFacilities(true);
  dm_.UpdateInsurance(true);
  // Every reference, facility and plan record is edited and posted once, even when nothing
  // changes, as with R2 and I2.
  for (const char* code : {"R1", "R2", "R3", "F1", "I1", "I2", "I3"}) {
    EXPECT_EQ(Edits(code), 1) << code;
    EXPECT_EQ(Posts(code), 1) << code;
  }
  EXPECT_EQ(Edits("X1"), 0);
  EXPECT_EQ(std::count(visited.begin(), visited.end(), "X1"), 0);
  // The address table is left open with the last pass's filter.
  EXPECT_TRUE(target_.addresses->Active());
  EXPECT_TRUE(target_.addresses->Filtered());
  // The facility pass ran last, so its filter still selects type 11, and only F1 is visible.
  EXPECT_EQ(target_.addresses->Filter(), "Type = 11");
  EXPECT_EQ(target_.addresses->RecordCount(), 1);
}

// The practice-level row with an empty code wins over each provider's own type-1 row, even though
// P1 and P7 both have one.
TEST_P(UpdatePassTest, GroupNpiComesFromThePracticeRowWhateverTheCode) {
  std::vector<EdiRow> source = {
      {.id_type = 2, .code = "P1", .npi = "1111111111", .claim_type = 2},
      {.id_type = 2, .code = "P7", .npi = "7777777777", .claim_type = 2},
      {.id_type = 1, .code = "P1", .npi = "1010101010"},
      {.id_type = 1, .code = "P7", .npi = "7070707070"},
      {.id_type = 1, .code = "", .npi = "9999999999"},
  };
  Build(source, {}, {{"P1"}, {"P7"}}, {}, {});
  dm_.UpdateProviders(false);
  EXPECT_THAT(StoredProviders(),
              ElementsAre(ProviderRow{"P1", "1111111111", "", "", "", "9999999999"},
                          ProviderRow{"P7", "7777777777", "", "", "", "9999999999"}));
}

TEST_P(UpdatePassTest, WithoutPracticeRowGroupNpiComesFromTheProvidersOwnTypeOneRow) {
  // With no practice-level row, each provider falls back to its own type-1 row. P8 has none and
  // keeps 8080808080 even in overwrite mode, and P9's type-1 row carries a facility code, so it is
  // not general.
  std::vector<EdiRow> source = {
      {.id_type = 2, .code = "P1", .npi = "1111111111", .claim_type = 2},
      {.id_type = 2, .code = "P7", .npi = "7777777777", .claim_type = 2},
      {.id_type = 2, .code = "P8", .npi = "8888888888", .claim_type = 2},
      {.id_type = 1, .code = "P1", .npi = "1010101010"},
      {.id_type = 1, .code = "P7", .npi = "7070707070"},
      {.id_type = 1, .code = "P9", .npi = "9090909090", .facility_code = "F"},  // not general
  };
  Build(source, {}, {{"P1"}, {"P7"}, {"P8", "", "", "", "", "8080808080"}}, {}, {});
  dm_.UpdateProviders(true);
  EXPECT_THAT(StoredProviders(),
              ElementsAre(ProviderRow{"P1", "1111111111", "", "", "", "1010101010"},
                          ProviderRow{"P7", "7777777777", "", "", "", "7070707070"},
                          ProviderRow{"P8", "8888888888", "", "", "", "8080808080"}));
}

// Only claim type 2 sets the group NPI; types 1, 0 and 3 and a null claim type leave it alone even
// in overwrite mode, while the NPI itself is still copied.
TEST_P(UpdatePassTest, ClaimTypesOtherThanTwoLeaveGroupNpiAlone) {
  std::vector<EdiRow> source = {
      {.id_type = 2, .code = "P1", .npi = "1111111111", .claim_type = 1},
      {.id_type = 2, .code = "P2", .npi = "2222222222", .claim_type = 0},
      {.id_type = 2, .code = "P3", .npi = "3333333333"},  // null reads as 0
      {.id_type = 2, .code = "P4", .npi = "4444444444", .claim_type = 3},
      {.id_type = 1, .code = "", .npi = "9999999999"},
  };
  Build(source, {}, {{"P1"}, {"P2", "", "", "", "", "2121212121"}, {"P3"}, {"P4"}}, {}, {});
  dm_.UpdateProviders(true);
  EXPECT_THAT(StoredProviders(),
              ElementsAre(ProviderRow{"P1", "1111111111", "", "", "", ""},
                          ProviderRow{"P2", "2222222222", "", "", "", "2121212121"},
                          ProviderRow{"P3", "3333333333", "", "", "", ""},
                          ProviderRow{"P4", "4444444444", "", "", "", ""}));
}

// Each mode runs on a fresh build, and a second run of all passes must leave every stored row as
// the first run left it.
TEST_P(UpdatePassTest, ASecondRunChangesNothing) {
  for (bool overwrite : {false, true}) {
    BuildStandard();
    RunAll(overwrite);
    auto providers = StoredProviders();
    auto addresses = StoredAddresses();
    auto plans = StoredPlans();
    RunAll(overwrite);
    EXPECT_EQ(StoredProviders(), providers) << overwrite;
    EXPECT_EQ(StoredAddresses(), addresses) << overwrite;
    EXPECT_EQ(StoredPlans(), plans) << overwrite;
  }
}

// The first providers pass opens the practice query and leaves it open, so a second pass reuses
// its result; an address pass closes it, and the next providers pass opens it again.
TEST_P(UpdatePassTest, PracticeQueryRunsOncePerProvidersPassAndAgainAfterAnAddressPass) {
  BuildStandard();
  int practice_runs = 0;
  source_.prac_id->SetAfterOpen([&](kiln::TDataSet&) { ++practice_runs; });
  dm_.UpdateProviders(false);
  EXPECT_EQ(practice_runs, 1);
  dm_.UpdateProviders(false);
  EXPECT_EQ(practice_runs, 1);  // still open: its earlier result is used
  dm_.UpdateRefProviders(false);
  EXPECT_FALSE(source_.prac_id->Active());
  dm_.UpdateProviders(false);
  EXPECT_EQ(practice_runs, 2);
}

TEST_P(UpdatePassTest, AnErrorLeavesTheRecordInEditAndStopsTheLaterPasses) {
  std::vector<ProviderRow> providers = {{"P6"}, {"P1"}, {"P2"}};
  // Without a Group NPI field the providers pass fails at P1. P6 comes first with a null claim
  // type, never touches the group NPI, and is stored with its NPI. P1 has claim type 2, gets its
  // NPI assigned and then fails. P2 is never reached.
  Build(StandardSource(), StandardCarriers(), providers, StandardAddresses(), StandardPlans(), {"Group NPI"});
  try {
    RunAll(false);
    FAIL() << "the providers pass did not fail";
  } catch (const kiln::EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "tblVantoraProviders: Field 'Group NPI' not found");
  }
  kiln::TDataSet& table = *target_.providers;
  EXPECT_EQ(table.State(), kiln::dsEdit);
  EXPECT_EQ(table.FieldNamed("Code").AsString(), "P1");
  EXPECT_EQ(table.FieldNamed("NPI").AsString(), "1111111111");  // assigned, not stored
  // Cancel drops the NPI that was assigned but not posted, so P1 stays stored as it was.
  table.Cancel();
  EXPECT_THAT(StoredProviders(), ElementsAre(ProviderRow{"P6", "6666666666", "", "", "", ""},
                                                ProviderRow{"P1", "", "", "", "", ""},
                                                ProviderRow{"P2", "", "", "", "", ""}));
  // The exception stopped RunAll before the later passes, so the address and plan tables were
  // never opened or edited.
  EXPECT_FALSE(target_.addresses->Active());
  EXPECT_FALSE(target_.plans->Active());
  EXPECT_EQ(Edits("R1"), 0);
  EXPECT_EQ(Edits("I1"), 0);
  EXPECT_THAT(StoredPlans(),
              ElementsAre(PlanRow{"I1", ""}, PlanRow{"I2", "old-2"}, PlanRow{"I3", "old-3"}));
}

TEST_P(UpdatePassTest, EmptyTargetTablesAreWalkedWithoutChanges) {
  Build(StandardSource(), StandardCarriers(), {}, {}, {});
  RunAll(true);
  EXPECT_TRUE(StoredProviders().empty());
  EXPECT_TRUE(StoredAddresses().empty());
  EXPECT_TRUE(StoredPlans().empty());
  // No edit hook ever ran, so no code was ever counted and the map stays empty.
  EXPECT_TRUE(edits_.empty());
}

// Each instantiation names its tests by the fixture kind's name, the same name PrintTo prints.
INSTANTIATE_TEST_SUITE_P(Memory, UpdatePassTest,
                         ::testing::Values(PassFixtureKind{"Memory", MakeMemorySourceBuilder, MakeMemoryTargetBuilder},
                                           PassFixtureKind{"EngineLikeTarget", MakeMemorySourceBuilder,
                                                           MakeEngineLikeMemoryTargetBuilder}),
                         [](const ::testing::TestParamInfo<PassFixtureKind>& info) { return info.param.name; });
// Real source rows: TArxQuery objects over a practice dictionary; targets in memory.
INSTANTIATE_TEST_SUITE_P(ArxSource, UpdatePassTest,
                         ::testing::Values(PassFixtureKind{"ArxSource", MakeArxSourceBuilder, MakeMemoryTargetBuilder}),
                         [](const ::testing::TestParamInfo<PassFixtureKind>& info) { return info.param.name; });
// Real target tables: TKilnTable objects over table files, read back through an
// engine cursor of their own; with the in-memory source and with real source rows.
INSTANTIATE_TEST_SUITE_P(KilnTarget, UpdatePassTest,
                         ::testing::Values(PassFixtureKind{"KilnTarget", MakeMemorySourceBuilder, MakeKilnTargetBuilder},
                                           PassFixtureKind{"ArxSourceKilnTarget", MakeArxSourceBuilder,
                                                           MakeKilnTargetBuilder}),
                         [](const ::testing::TestParamInfo<PassFixtureKind>& info) { return info.param.name; });

TEST(DataModule, MissingComponentIsNamed) {
  // With no components assigned, a pass fails with an error that names the component it lacks,
  // here the plan table used by the insurance pass.
  TdmLastConn dm(TdmLastConn::Components{});
  try {
    dm.UpdateInsurance(false);
    FAIL();
  } catch (const kiln::EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Component 'tblVantoraInsurance' is not assigned");
  }
}

}  // namespace
}  // namespace cxfix::test
