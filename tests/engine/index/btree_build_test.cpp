// Building an index from records: duplicates deleted or reported, deleted records
// skipped, the error callback deciding, progress reports.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "engine/index/btree_support.h"
#include "engine/index/index_builder.h"

namespace kiln::test {
namespace {

// Every fixture here shares this configuration; its key_length sizes the keys built from values
// and the bounds of the full scan.
constexpr BTreeConfig kConfig{1024, 20, true, IndexCompression::icNone, false};

// Records by physical number; nullopt = a deleted record slot.
class FakeSource : public TIndexBuildSource {
 public:
  // Record numbers are 1-based: record r reads values_[r - 1], and at() throws for a number
  // outside the list.
  explicit FakeSource(std::vector<std::optional<std::uint32_t>> values) : values_(std::move(values)) {}
  std::int32_t RecordCount() override { return static_cast<std::int32_t>(values_.size()); }
  bool KeyOf(std::int32_t record, KeyBytes& key) override {
    const auto& v = values_.at(static_cast<std::size_t>(record - 1));
    // A deleted slot has no key, which makes the builder skip that record.
    if (!v) return false;
    key = MakeKey(kConfig.key_length, *v);
    return true;
  }
  // The number is logged for the tests to check, and the slot is emptied so that any later KeyOf
  // skips the record.
  void DeleteRecord(std::int32_t record) override {
    deleted.push_back(record);
    values_.at(static_cast<std::size_t>(record - 1)).reset();
  }
  std::vector<std::int32_t> deleted;

 private:
  std::vector<std::optional<std::uint32_t>> values_;
};

std::vector<std::int32_t> RecordsInOrder(BTreeFixture& fx) {
  std::vector<std::int32_t> records;
  // The bounds are a key of all 0x00 bytes and a key of all 0xFF bytes, so every key of key_length
  // bytes lies within them; the callback gets record numbers in key order.
  fx.tree.MarkRange(KeyBytes(kConfig.key_length, 0), KeyBytes(kConfig.key_length, 0xFF),
                    [&records](std::int32_t r) { records.push_back(r); });
  return records;
}

TEST(BTreeBuildTest, DuplicatesAreDeletedWhenAskedAndDeletedRecordsSkipped) {
  BTreeFixture fx(kConfig);
  // Record 5 repeats record 2's value 10 and is deleted; record 3 is a deleted slot. The rest in
  // key order are 10 (2), 20 (4), 30 (1), 40 (6).
  FakeSource source({30, 10, std::nullopt, 20, 10, 40});
  TIndexBuildOptions options{.unique = true, .delete_duplicates = true, .index_name = "ByKey"};
  EXPECT_TRUE(BuildIndex(fx.tree, fx.store, source, options));
  EXPECT_EQ(source.deleted, (std::vector<std::int32_t>{5}));  // the second in physical order
  EXPECT_EQ(RecordsInOrder(fx), (std::vector<std::int32_t>{2, 4, 1, 6}));
  // Check returns an empty string when the tree is consistent.
  EXPECT_EQ(fx.Check(), "");
}

TEST(BTreeBuildTest, ADuplicateIsReportedAndTheCallbackDecides) {
  for (BuildErrorAction action : {BuildErrorAction::DeleteRecordAndContinue, BuildErrorAction::Stop}) {
    BTreeFixture fx(kConfig);
    // Record 3 repeats record 1's key 30, so the callback is called exactly once, for record 3,
    // with KILN_KEYVIOL.
    FakeSource source({30, 10, 30, 20});
    std::vector<std::string> messages;
    TIndexBuildOptions options{.unique = true, .index_name = "ByKey"};
    options.on_error = [&](std::int32_t record, const EKilnEngineError& e) {
      EXPECT_EQ(record, 3);
      EXPECT_EQ(e.EngineCode(), KILN_KEYVIOL);
      messages.push_back(e.what());
      return action;
    };
    bool built = BuildIndex(fx.tree, fx.store, source, options);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("Duplicate key found in the index 'ByKey' of the table 'Test'"), std::string::npos)
        << messages[0];
    // Stop makes BuildIndex return false with nothing deleted; the other action deletes record 3,
    // leaving 2 (10), 4 (20), 1 (30).
    if (action == BuildErrorAction::Stop) {
      EXPECT_FALSE(built);
      EXPECT_TRUE(source.deleted.empty());
    } else {
      EXPECT_TRUE(built);
      EXPECT_EQ(source.deleted, (std::vector<std::int32_t>{3}));
      EXPECT_EQ(RecordsInOrder(fx), (std::vector<std::int32_t>{2, 4, 1}));
    }
  }
}

TEST(BTreeBuildTest, WithoutACallbackTheDuplicateOfThePrimaryIndexPropagates) {
  BTreeFixture fx(kConfig, 0);
  FakeSource source({1, 1});
  // No on_error is set, so the duplicate is thrown out of BuildIndex; with no index_name set, the
  // error names the index "Primary".
  TIndexBuildOptions options{.unique = true};
  try {
    BuildIndex(fx.tree, fx.store, source, options);
    FAIL() << "no error";
  } catch (const EKilnEngineError& e) {
    EXPECT_EQ(e.EngineCode(), KILN_KEYVIOL);
    EXPECT_EQ(e.ErrIndex(), "Primary");
  }
}

TEST(BTreeBuildTest, ProgressIsReportedByIncrementAndEndsAtOneHundred) {
  struct Case {
    int steps;
    int records;
    std::vector<int> expected;
  };
  // The expected values show a report every ceil(records/steps) records: 4 steps over 10 records
  // report after records 3, 6 and 9 (30, 60, 90), then 100 at the end. With 10 steps over 3
  // records there is a report after every record, rounded (66.7 gives 67). With 0 steps or 0
  // records only the final 100 is reported, and 100 appears once in every case.
  for (const Case& c : {Case{4, 10, {30, 60, 90, 100}}, Case{0, 10, {100}}, Case{10, 3, {33, 67, 100}},
                        Case{4, 0, {100}}}) {
    BTreeFixture fx(kConfig);
    std::vector<std::optional<std::uint32_t>> values;
    // The values 0 to records-1 are distinct, so no duplicate can interrupt the build.
    for (int i = 0; i < c.records; ++i) values.emplace_back(static_cast<std::uint32_t>(i));
    FakeSource source(values);
    std::vector<int> reports;
    TIndexBuildOptions options{.unique = true};
    options.on_progress = [&reports](int percent) { reports.push_back(percent); };
    options.progress_steps = c.steps;
    EXPECT_TRUE(BuildIndex(fx.tree, fx.store, source, options));
    EXPECT_EQ(reports, c.expected) << c.steps << " steps, " << c.records << " records";
  }
}

}  // namespace
}  // namespace kiln::test
