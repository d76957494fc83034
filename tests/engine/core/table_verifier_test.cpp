// Verification: damage the quick checks let pass (a changed record, an index entry
// that points at another record, BLOB chains that break or loop, a looping free
// chain, counters behind the records) is found by the full verification and
// reported in the log's one-line form.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/core/damaged_table_support.h"

namespace kiln {
namespace {

using test::TDamagedTable;

bool HasLine(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

TEST(TableVerifier, AFreshTableIsSoundBothWays) {
  TDamagedTable table;
  EXPECT_EQ(table.Verify(true), 0) << ::testing::PrintToString(table.lines);
  EXPECT_EQ(table.Verify(false), 0) << ::testing::PrintToString(table.lines);
}

struct TSilentDamage {
  const char* what;
  std::function<void(TDamagedTable&)> damage;
  const char* finding;  // the start of the full verification's line
};

class SilentDamage : public ::testing::TestWithParam<TSilentDamage> {};

TEST_P(SilentDamage, OnlyTheFullVerificationFindsIt) {
  TDamagedTable table;
  GetParam().damage(table);
  EXPECT_EQ(table.Verify(true), 0) << ::testing::PrintToString(table.lines);
  EXPECT_GT(table.Verify(false), 0);
  EXPECT_TRUE(HasLine(table.lines, GetParam().finding)) << ::testing::PrintToString(table.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentDamage,
    ::testing::Values(
        TSilentDamage{"a changed name", [](TDamagedTable& t) { t.Patch(".dat", TDamagedTable::RecordOffset(5) + 31, {'Z'}); },
                      "Invalid record hash for record 5"},
        TSilentDamage{"an index entry pointing at another record",
                      [](TDamagedTable& t) {
                        // ByCode leaves: 13-byte page header, entries of a 5-byte key and the record number.
                        auto [page, entry] = t.LeafOf(2, 10);
                        const std::uint64_t at = 25088 + static_cast<std::uint64_t>(page - 1) * 1024 + 13 +
                                                 static_cast<std::uint64_t>(entry - 1) * 9 + 5;
                        t.PatchInt32(".idx", at, 11);
                      },
                      "Index ByCode holds a key that does not match record 11"},
        TSilentDamage{"a BLOB chain that loops",
                      [](TDamagedTable& t) {
                        const std::int32_t first = t.NotesBlock(12);
                        t.PatchInt32(".blb", TDamagedTable::BlockOffset(first) + 4, first);
                      },
                      "Invalid BLOB value for field Notes in record 12"},
        TSilentDamage{"a BLOB block with another stamp",
                      [](TDamagedTable& t) {
                        const std::int32_t first = t.NotesBlock(13);
                        const std::int32_t second = t.ReadInt32(".blb", TDamagedTable::BlockOffset(first) + 4);
                        t.PatchInt32(".blb", TDamagedTable::BlockOffset(second) + 10, 999);
                      },
                      "Invalid BLOB value for field Notes in record 13 (block"},
        TSilentDamage{"a free chain that loops",
                      [](TDamagedTable& t) { t.PatchInt32(".dat", TDamagedTable::RecordOffset(20) + 1, 33); },
                      "Invalid free record chain at record"},
        TSilentDamage{"a last RecordID behind the records", [](TDamagedTable& t) { t.PatchInt32(".dat", 33, 50); },
                      "Last record ID behind the records"},
        TSilentDamage{"a BLOB change counter behind the values", [](TDamagedTable& t) { t.PatchInt32(".dat", 55, 3); },
                      "BLOB change counter behind the BLOB values"}),
    [](const auto& info) {
      std::string name = info.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST(TableVerifier, AWrongRecordCountShowsInBothAndIsNamedInFull) {
  TDamagedTable table;
  table.PatchInt32(".dat", 41, 58);
  EXPECT_GT(table.Verify(true), 0);
  EXPECT_TRUE(HasLine(table.lines, "Index Primary holds 57 keys for 58 records")) << ::testing::PrintToString(table.lines);
  table.Verify(false);
  EXPECT_TRUE(HasLine(table.lines, "Record count not correct")) << ::testing::PrintToString(table.lines);
}

// The header of a repair killed half-way counted pages it never wrote: one finding,
// and no tree is walked into the missing pages.
TEST(TableVerifier, AnIndexHeaderCountingMissingPagesIsOneFinding) {
  TDamagedTable table;
  table.PatchInt32(".idx", 29, 688);  // next page number
  EXPECT_EQ(table.Verify(false), 1);
  EXPECT_EQ(table.lines, std::vector<std::string>{"Physical index page count not correct"});
}

TEST(TableVerifier, ARepeatingKindIsWrittenOutTenTimes) {
  TDamagedTable table;
  for (int record = 1; record <= 15; ++record)
    if (record != 7) table.Patch(".dat", TDamagedTable::RecordOffset(record) + 53, {1});  // the padding
  EXPECT_EQ(table.Verify(false), 14);
  EXPECT_EQ(table.lines.size(), 11u);
  EXPECT_EQ(table.lines.back(), "... and 4 more: records whose RecordHash does not match");
}

}  // namespace
}  // namespace kiln
