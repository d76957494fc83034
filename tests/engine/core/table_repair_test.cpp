// Repair: what can be rebuilt is rebuilt from the records beside the old table and
// put in place in one commit; a fix that would lose records or definitions is
// refused with the table left byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "engine/core/damaged_table_support.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

using test::TDamagedTable;
using test::TPerson;

// True when any line begins with start; rfind at position 0 can match only a prefix.
bool HasLine(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

// Prints every log line, for use in failure messages.
std::string Lines(const std::vector<std::string>& lines) { return ::testing::PrintToString(lines); }

// The files of the table as they are now.
std::vector<std::vector<std::uint8_t>> Files(const TDamagedTable& table) {
  // The order is data, index, BLOB, and the backup checks below index into it in that order.
  return {table.Bytes(".dat"), table.Bytes(".idx"), table.Bytes(".blb")};
}

// A repair that finds nothing to fix must write nothing, not even the .dbk backup of the data
// file.
TEST(TableRepair, ASoundTableIsLeftAlone) {
  TDamagedTable table;
  const auto before = Files(table);
  EXPECT_EQ(table.Repair(), TRepairOutcome::Sound);
  EXPECT_EQ(Files(table), before);
  EXPECT_FALSE(std::filesystem::exists(table.Path(".dbk")));
}

// One refused repair: a readable name, the damage done to a fresh table, and the text the last log
// line must contain.
struct TRefusal {
  const char* what;
  std::function<void(TDamagedTable&)> damage;
  const char* reason;  // part of the refusal line
};

class RefusedRepair : public ::testing::TestWithParam<TRefusal> {};

// Whatever the damage, a refused repair must end with a log line that names the reason and says
// the table was left alone. It must keep all three files byte for byte and leave no backup (.dbk,
// .ibk, .bbk) and no .rebuild or .replace file behind.
TEST_P(RefusedRepair, LeavesEveryFileAsItWas) {
  TDamagedTable table;
  GetParam().damage(table);
  const auto before = Files(table);
  EXPECT_EQ(table.Repair(), TRepairOutcome::Refused);
  ASSERT_FALSE(table.lines.empty());
  EXPECT_NE(table.lines.back().find(GetParam().reason), std::string::npos) << Lines(table.lines);
  EXPECT_NE(table.lines.back().find("the table was left as it was"), std::string::npos);
  EXPECT_EQ(Files(table), before);
  for (const char* left : {".dbk", ".ibk", ".bbk", ".rebuild", ".replace"})
    EXPECT_FALSE(std::filesystem::exists(table.Path(left))) << left;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRepair,
    ::testing::Values(
        // Name's size 10 -> 26: the records would be read with Notes 16 bytes later.
        TRefusal{"a flipped bit in a size", [](TDamagedTable& t) { t.Patch(".dat", 512 + 768 + 166, {26}); },
                 "field Name would move or change its width"},
        TRefusal{"a field count one too low", [](TDamagedTable& t) { t.Patch(".dat", 47, {2}); },
                 "the record size would change"},
        TRefusal{"an unknown type", [](TDamagedTable& t) { t.Patch(".dat", 512 + 164, {0}); }, "has no known type"},
        TRefusal{"a missing index file", [](TDamagedTable& t) { std::filesystem::remove(t.Path(".idx")); },
                 "its index definitions are lost"},
        TRefusal{"a key field that names no field",
                 [](TDamagedTable& t) { t.Patch(".idx", 512 + 768 + 259, {9}); }, "an index definition would be dropped"}),
    [](const auto& info) {
      // Test names reuse the case's description with spaces turned into underscores, since gtest
      // allows only letters, digits and underscores in them.
      std::string name = info.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// Without the index file the index definitions are lost. Given the definitions from
// TDamagedTable::Indexes, the repair rebuilds the indexes and logs where the definitions came
// from. Index 2 then lists every record, in sorted order.
TEST(TableRepair, GivenDefinitionsRestoreWhatTheFilesLost) {
  TDamagedTable table;
  std::filesystem::remove(table.Path(".idx"));
  TRepairDefinitions definitions;
  definitions.indexes = TDamagedTable::Indexes();
  ASSERT_EQ(table.Repair(definitions), TRepairOutcome::Repaired) << Lines(table.lines);
  EXPECT_TRUE(HasLine(table.lines, "Index definitions taken from the definitions given"));
  EXPECT_EQ(table.People(), table.original);
  EXPECT_EQ(table.Verify(), 0) << Lines(table.lines);
  std::vector<std::int32_t> by_code = table.IndexOrder(2);
  EXPECT_EQ(by_code.size(), table.original.size());
  EXPECT_TRUE(std::is_sorted(by_code.begin(), by_code.end()));
}

// Given field definitions replace the damaged Name size only when they fit the records. The same
// definitions with one extra Integer field no longer fit, so that repair is refused.
TEST(TableRepair, FieldDefinitionsThatFitTheRecordsAreTakenForDamagedOnes) {
  TDamagedTable table;
  table.Patch(".dat", 512 + 768 + 166, {26});
  TRepairDefinitions definitions;
  definitions.fields = TDamagedTable::Fields();
  ASSERT_EQ(table.Repair(definitions), TRepairOutcome::Repaired) << Lines(table.lines);
  EXPECT_EQ(table.People(), table.original);
  definitions.fields->push_back(test::Field("More", FieldType::Integer));
  // The first repair fixed the size, so it is damaged again before the second try.
  table.Patch(".dat", 512 + 768 + 166, {26});
  EXPECT_EQ(table.Repair(definitions), TRepairOutcome::Refused);
}

TEST(TableRepair, IndexPagesAreRebuiltFromTheRecords) {
  TDamagedTable table;
  std::vector<std::uint8_t> index = table.Bytes(".idx");
  // Three consecutive 1024-byte index pages are overwritten with 0xA5. The repair rebuilds them
  // from the records, and index 1 again lists every record.
  std::fill(index.begin() + 25088, index.begin() + 25088 + 3 * 1024, 0xA5);
  table.SetBytes(".idx", index);
  ASSERT_EQ(table.Repair(), TRepairOutcome::Repaired) << Lines(table.lines);
  EXPECT_EQ(table.People(), table.original);
  EXPECT_EQ(table.Verify(), 0) << Lines(table.lines);
  EXPECT_EQ(table.IndexOrder(1).size(), table.original.size());
}

// The header of a repair killed half-way counted pages it never wrote: every index is
// rebuilt with its definitions.
TEST(TableRepair, AnIndexHeaderCountingMissingPagesIsRebuiltWithItsDefinitions) {
  TDamagedTable table;
  // The index header's next page number is set to 688. After the repair, index 2 again lists every
  // record.
  table.PatchInt32(".idx", 29, 688);
  ASSERT_EQ(table.Repair(), TRepairOutcome::Repaired) << Lines(table.lines);
  EXPECT_EQ(table.People(), table.original);
  EXPECT_EQ(table.Verify(), 0) << Lines(table.lines);
  EXPECT_EQ(table.IndexOrder(2).size(), table.original.size());
}

TEST(TableRepair, AnUnreadableBlobValueBecomesNullAndIsNamed) {
  TDamagedTable table;
  const std::int32_t first = table.NotesBlock(12);
  // The link read as the next block of record 12's first Notes block is pointed back at that
  // block, so the chain loops. The repair keeps record 12 with a null Notes value and names it in
  // the log.
  table.PatchInt32(".blb", TDamagedTable::BlockOffset(first) + 4, first);
  ASSERT_EQ(table.Repair(), TRepairOutcome::Repaired) << Lines(table.lines);
  EXPECT_TRUE(HasLine(table.lines, "Record 12 (RecordID 12): the value of field Notes cannot be read")) << Lines(table.lines);
  std::vector<TPerson> expected = table.original;
  for (TPerson& person : expected)
    if (person.record_id == 12) person.notes.reset();
  EXPECT_EQ(table.People(), expected);
  EXPECT_EQ(table.Verify(), 0) << Lines(table.lines);
}

// A record whose BLOB reference was damaged to point into another record's value:
// only the damaged record loses its value; the other keeps its blocks.
TEST(TableRepair, AReferenceIntoAnotherValueCostsOnlyTheDamagedRecord) {
  // Both directions are tried so the result cannot depend on which record the repair reads first.
  // The damaged record's Notes reference is set to the owner's first block; only the damaged
  // record's Notes becomes null.
  for (const auto& [damaged, owner] : {std::pair{12, 13}, std::pair{13, 12}}) {
    SCOPED_TRACE(damaged);
    TDamagedTable table;
    table.PatchInt32(".dat", TDamagedTable::RecordOffset(damaged) + 43, table.NotesBlock(owner));
    ASSERT_EQ(table.Repair(), TRepairOutcome::Repaired) << Lines(table.lines);
    std::vector<TPerson> expected = table.original;
    for (TPerson& person : expected)
      if (person.record_id == damaged) person.notes.reset();
    EXPECT_EQ(table.People(), expected) << Lines(table.lines);
    EXPECT_EQ(table.Verify(), 0) << Lines(table.lines);
  }
}

// A damaged BLOB block size in the data header, valid or not: the size the BLOB
// file was written with is found again and no value is lost.
class DamagedBlobBlockSize : public ::testing::TestWithParam<std::int32_t> {};

// Whatever the header's BLOB block size is set to, valid (128, 512) or not (100, 0), the repair
// writes back 64. That is the size the values read with, and no record or value is lost.
TEST_P(DamagedBlobBlockSize, IsReplacedByTheSizeTheValuesReadWith) {
  TDamagedTable table;
  table.PatchInt32(".dat", 51, GetParam());
  ASSERT_EQ(table.Repair(), TRepairOutcome::Repaired) << Lines(table.lines);
  EXPECT_EQ(table.ReadInt32(".dat", 51), 64);
  EXPECT_EQ(table.People(), table.original);
  EXPECT_EQ(table.Verify(), 0) << Lines(table.lines);
}

INSTANTIATE_TEST_SUITE_P(TableRepair, DamagedBlobBlockSize, ::testing::Values(128, 512, 100, 0));

TEST(TableRepair, CountersComeFromTheRecordsAndNoRecordIdIsHandedOutTwice) {
  TDamagedTable table;
  // Three header counters are set behind the records. Each gets its own log line and is recomputed
  // from the records.
  table.PatchInt32(".dat", 41, 3);   // record count
  table.PatchInt32(".dat", 33, 10);  // last RecordID
  table.PatchInt32(".dat", 55, 1);   // BLOB change counter
  ASSERT_EQ(table.Repair(), TRepairOutcome::Repaired) << Lines(table.lines);
  for (const char* line : {"Record count not correct, error fixed", "Last record ID behind the records, error fixed",
                           "BLOB change counter behind the BLOB values, error fixed"})
    EXPECT_TRUE(HasLine(table.lines, line)) << line << Lines(table.lines);
  // The record count returns to kPeopleRecords - 3 and the last RecordID to kPeopleRecords,
  // whatever values were patched in.
  EXPECT_EQ(table.ReadInt32(".dat", 41), test::kPeopleRecords - 3);
  EXPECT_EQ(table.ReadInt32(".dat", 33), test::kPeopleRecords);
  EXPECT_EQ(table.People(), table.original);
}

TEST(TableRepair, DeletedRecordsStayOnAFreeChain) {
  TDamagedTable table;
  // With the head of the free chain zeroed, the deleted records cannot be reached. The repair
  // links them again, so the head is nonzero and verification finds nothing.
  table.PatchInt32(".dat", 25, 0);  // the head of the free chain lost
  ASSERT_EQ(table.Repair(), TRepairOutcome::Repaired) << Lines(table.lines);
  EXPECT_NE(table.ReadInt32(".dat", 25), 0);
  EXPECT_EQ(table.Verify(), 0) << Lines(table.lines);
  EXPECT_EQ(table.People(), table.original);
}

TEST(TableRepair, ARepeatedRecordIdStaysWithTheRecordTheIndexesKnow) {
  TDamagedTable table;
  // Record 25's RecordID is overwritten with 29, repeating record 29's. The log names record 25,
  // and the record left with RecordID 29 has code 290, the one the indexes point at.
  table.PatchInt32(".dat", TDamagedTable::RecordOffset(25) + 5, 29);
  ASSERT_EQ(table.Repair(), TRepairOutcome::Repaired) << Lines(table.lines);
  EXPECT_TRUE(HasLine(table.lines, "Record 25 (RecordID 29): RecordID repeats")) << Lines(table.lines);
  const std::vector<TPerson> people = table.People();
  const auto record29 = std::find_if(people.begin(), people.end(), [](const TPerson& p) { return p.record_id == 29; });
  ASSERT_NE(record29, people.end());
  EXPECT_EQ(record29->code, 290);
  EXPECT_EQ(table.Verify(), 0) << Lines(table.lines);
}

TEST(TableRepair, OneDamagedOffsetIsFixedWhereTheNeighboursAgree) {
  TDamagedTable table;
  // Name's offset is moved by one byte. The repair sets it back, which the log reports and the
  // unchanged people confirm.
  table.Patch(".dat", 512 + 768 + 172, {31});  // Name's offset 30 -> 31
  ASSERT_EQ(table.Repair(), TRepairOutcome::Repaired) << Lines(table.lines);
  EXPECT_TRUE(HasLine(table.lines, "Invalid field offset for field Name in table header, error fixed"));
  EXPECT_EQ(table.People(), table.original);
}

TEST(TableRepair, TheOldFilesAreKeptAndNothingIsLeftBeside) {
  TDamagedTable table;
  table.PatchInt32(".dat", 41, 3);
  const auto before = Files(table);
  ASSERT_EQ(table.Repair(), TRepairOutcome::Repaired) << Lines(table.lines);
  // After a successful repair the .dbk, .ibk and .bbk backups hold the exact old data, index and
  // BLOB bytes, and the .rebuild and .replace files are gone.
  EXPECT_EQ(table.Bytes(".dbk"), before[0]);
  EXPECT_EQ(table.Bytes(".ibk"), before[1]);
  EXPECT_EQ(table.Bytes(".bbk"), before[2]);
  for (const char* left : {".rebuild", ".replace"}) EXPECT_FALSE(std::filesystem::exists(table.Path(left))) << left;
}

TEST(TableRepair, ATableInUseIsNotTouched) {
  TDamagedTable table;
  table.PatchInt32(".dat", 41, 3);
  const auto before = Files(table);
  TDataEngine engine;
  engine.Start();
  // Another session on a started engine holds the table open, so Repair raises KILN_OSEACCES. The
  // table is closed before the files are compared, and they are unchanged.
  TDataDirectory* user = engine.CreateSession()->OpenDirectory("Other", table.dir.Path(), false, false);
  TDataTable* held = user->OpenTable("People", "People", false, false, false, false);
  EXPECT_EQ(test::EngineCodeOf([&] { table.Repair(); }), KILN_OSEACCES);
  user->CloseTable(held, false, true);
  EXPECT_EQ(Files(table), before);
}

}  // namespace
}  // namespace kiln
