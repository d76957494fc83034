// kilntool verify and repair on damaged copies of the fixture tables: what each
// prints and exits with, what a repair keeps, and that a repair killed at any moment
// leaves the old table or the new one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "engine/index/index_header.h"
#include "kilntool_support.h"

namespace kilntool::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Overwrites count bytes at offset with the host's in-memory bytes of the value given and leaves
// the rest of the file as it was. offset plus count must lie within the file.
void PatchBytes(const fs::path& path, std::size_t offset, const void* bytes, std::size_t count) {
  std::vector<std::uint8_t> all = ReadFileBytes(path);
  std::memcpy(all.data() + offset, bytes, count);
  WriteFileBytes(path, all);
}

// The fixture's expected rows in JSON, kept beside its table files and compared with dump output.
json Rows(const std::string& table) { return ReadJsonFile(FixtureTables() / (table + ".rows.json")); }

TEST(KilntoolRepair, DataHeaderFaultsAreReportedThenFixed) {
  ToolDir dir("datafault");
  dir.CopyFixture("InsurancePlan");
  const fs::path data = dir.Path() / "InsurancePlan.dat";
  std::vector<std::uint8_t> bytes = ReadFileBytes(data);
  // Two faults at once: the header's next record number is raised by 5, and one stray byte leaves
  // the file short of a whole number of records.
  bytes[29] = static_cast<std::uint8_t>(bytes[29] + 5);  // next record number
  bytes.push_back(0);                                     // a partial record
  WriteFileBytes(data, bytes);

  // verify exits 1 when it finds faults and names each one on its own line.
  RunResult verify = RunTool({"verify", dir.Str(), "InsurancePlan"});
  EXPECT_EQ(verify.code, 1);
  EXPECT_TRUE(Contains(verify.out, "Physical records not aligned on even record size boundaries\n")) << verify.out;
  EXPECT_TRUE(Contains(verify.out, "Physical record count not correct\n")) << verify.out;
  // verify only reads; the damaged bytes are still there.
  EXPECT_EQ(ReadFileBytes(data), bytes) << "verify changed the file";

  RunResult repair = RunTool({"repair", dir.Str(), "InsurancePlan"});
  EXPECT_EQ(repair.code, 0) << repair.out << repair.err;
  EXPECT_TRUE(Contains(repair.out, "Physical record count not correct, error fixed\n")) << repair.out;
  EXPECT_TRUE(Contains(repair.out, "Table InsurancePlan repaired; the old files are kept")) << repair.out;
  // The old data file is kept as InsurancePlan.dbk, byte for byte as it was before the repair.
  EXPECT_EQ(ReadFileBytes(dir.Path() / "InsurancePlan.dbk"), bytes);

  EXPECT_EQ(RunTool({"verify", dir.Str(), "InsurancePlan"}).out, "Table InsurancePlan is sound\n");
  RunResult dump = RunTool({"dump", dir.Str(), "InsurancePlan", "--format", "json"});
  // The repaired table holds exactly the fixture's rows, so the repair dropped the stray byte but
  // no record.
  EXPECT_EQ(json::parse(dump.out), Rows("InsurancePlan"));
}

TEST(KilntoolRepair, AnIndexThatLostItsTreeIsRebuiltFromTheRecords) {
  ToolDir dir("lost_tree");
  dir.CopyFixture("Address");
  const fs::path index = dir.Path() / "Address.idx";
  std::vector<std::uint8_t> bytes = ReadFileBytes(index);
  // Decodes the index file's first 512 bytes as its header, clears one root page and writes the
  // header back in place.
  auto header = kiln::TIndexHeader::Decode(std::span<const std::uint8_t, kiln::kIndexHeaderSize>(bytes.data(), 512));
  header.root_pages[2] = 0;  // ByName
  header.Encode(std::span<std::uint8_t, kiln::kIndexHeaderSize>(bytes.data(), 512));
  WriteFileBytes(index, bytes);

  // Even the quick checks walk the trees and catch the lost root.
  RunResult verify = RunTool({"verify", dir.Str(), "Address", "--quick"});
  EXPECT_EQ(verify.code, 1);
  EXPECT_TRUE(Contains(verify.out, "Index tree fault on page ")) << verify.out;

  RunResult repair = RunTool({"repair", dir.Str(), "Address"});
  EXPECT_EQ(repair.code, 0) << repair.out << repair.err;
  EXPECT_EQ(RunTool({"verify", dir.Str(), "Address"}).code, 0);
  RunResult dump = RunTool({"dump", dir.Str(), "Address", "--index", "ByName"});
  // 401 lines are the CSV column-name line plus 400 records, so the rebuilt ByName reaches every
  // record.
  EXPECT_EQ(Lines(dump.out).size(), 401u);
}

// Without the index file its definitions are gone: repair says so and waits for
// them, then restores every index from the schema.
TEST(KilntoolRepair, AMissingIndexFileIsRestoredFromTheSchemaOnly) {
  ToolDir dir("no_index");
  dir.CopyFixture("Address");
  // With no .idx file, the index definitions exist nowhere in the table's files.
  fs::remove(dir.Path() / "Address.idx");
  RunResult verify = RunTool({"verify", dir.Str(), "Address"});
  EXPECT_EQ(verify.code, 1);
  EXPECT_TRUE(Contains(verify.out, "Index file missing or unreadable")) << verify.out;

  RunResult refused = RunTool({"repair", dir.Str(), "Address"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Contains(refused.out, "its index definitions are lost; give them with the table's definitions (--schema)"))
      << refused.out;
  // The refused repair did not create an index file.
  EXPECT_FALSE(fs::exists(dir.Path() / "Address.idx"));

  const std::string schema = (FixtureTables() / "Address.schema.json").string();
  // The schema supplies the index definitions the lost file held.
  RunResult repair = RunTool({"repair", dir.Str(), "Address", "--schema", schema});
  ASSERT_EQ(repair.code, 0) << repair.out << repair.err;
  EXPECT_TRUE(Contains(repair.out, "Index definitions taken from the definitions given")) << repair.out;
  // A fresh copy of the untouched fixture, used to compare each index's dump.
  ToolDir fixture("no_index_fixture");
  fixture.CopyFixture("Address");
  // Each restored index must list the records exactly as the fixture's own index does.
  for (const char* index : {"Primary", "ByName"})
    EXPECT_EQ(RunTool({"dump", dir.Str(), "Address", "--index", index}).out,
              RunTool({"dump", fixture.Str(), "Address", "--index", index}).out)
        << index;
}

TEST(KilntoolRepair, BlobFileFaultsAreReportedThenFixed) {
  ToolDir dir("blobfault");
  dir.CopyFixture("Provider");
  const fs::path blob = dir.Path() / "Provider.blb";
  std::vector<std::uint8_t> bytes = ReadFileBytes(blob);
  // Seven extra bytes leave the BLOB file short of a whole number of blocks; Provider's blocks are
  // 256 bytes, as its info shows.
  bytes.resize(bytes.size() + 7);
  WriteFileBytes(blob, bytes);
  RunResult verify = RunTool({"verify", dir.Str(), "Provider"});
  EXPECT_EQ(verify.code, 1);
  EXPECT_TRUE(Contains(verify.out, "BLOB blocks not aligned on even block size boundaries\n")) << verify.out;
  RunResult repair = RunTool({"repair", dir.Str(), "Provider"});
  EXPECT_EQ(repair.code, 0) << repair.out << repair.err;
  EXPECT_TRUE(Contains(repair.out, "BLOB blocks not aligned on even block size boundaries, error fixed\n"))
      << repair.out;
  // After the repair the table verifies, and its rows, BLOB values included, dump unchanged.
  EXPECT_EQ(RunTool({"verify", dir.Str(), "Provider"}).code, 0);
  EXPECT_EQ(json::parse(RunTool({"dump", dir.Str(), "Provider", "--format", "json"}).out), Rows("Provider"));
}

// A changed record keeps the quick checks happy; the full verification finds it.
TEST(KilntoolRepair, QuickVerifyKeepsTheHeaderAndTreeChecksOnly) {
  ToolDir dir("quick");
  dir.CopyFixture("InsurancePlan");
  // The sum skips 512 bytes, five 768-byte definitions and record 1 of 136 bytes: 512 + 3840 + 136
  // = 4488, where record 2 starts.
  const std::size_t record2 = 512 + 768 * 5 + 136;  // 136-byte records after 5 definitions
  // One byte, 37 bytes into that record and inside Name, is changed; nothing in the header or the
  // trees moves.
  PatchBytes(dir.Path() / "InsurancePlan.dat", record2 + 37, "X", 1);  // inside Name
  EXPECT_EQ(RunTool({"verify", dir.Str(), "InsurancePlan", "--quick"}).code, 0);
  RunResult full = RunTool({"verify", dir.Str(), "InsurancePlan"});
  EXPECT_EQ(full.code, 1);
  // Only the full check reports the changed record, by number, through its hash.
  EXPECT_TRUE(Contains(full.out, "Invalid record hash for record 2\n")) << full.out;
}

// Hostile header values end in the corrupt-file codes or a finding, never in
// undefined behaviour (the sanitizer build runs these too).
TEST(KilntoolRepair, HostileHeadersGiveCorruptFileCodes) {
  ToolDir dir("hostile");
  dir.CopyFixture("InsurancePlan");
  const fs::path data = dir.Path() / "InsurancePlan.dat";
  // Kept so each hostile value below is tested alone on an otherwise sound file.
  const std::vector<std::uint8_t> pristine = ReadFileBytes(data);

  const std::uint16_t far_offset = 65535;  // Name's null-flag offset
  // Writes 65535 into a field definition at 512 + 768 + 172, far past the end of any 136-byte
  // record.
  PatchBytes(data, 512 + 768 + 172, &far_offset, 2);
  RunResult dump = RunTool({"dump", dir.Str(), "InsurancePlan"});
  EXPECT_EQ(dump.code, 1);
  // dump stops with the engine's error code on stderr before printing anything, not even the
  // column-name line.
  EXPECT_TRUE(Contains(dump.err, "Kiln Engine Error # 8961")) << dump.err;
  EXPECT_EQ(dump.out, "");
  // info still succeeds, while verify reports the damaged file.
  EXPECT_EQ(RunTool({"info", dir.Str(), "InsurancePlan"}).code, 0);
  EXPECT_EQ(RunTool({"verify", dir.Str(), "InsurancePlan"}).code, 1);

  WriteFileBytes(data, pristine);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN timestamp, from which no date can be made.
  PatchBytes(data, 63, &nan, 8);  // last updated
  RunResult info = RunTool({"info", dir.Str(), "InsurancePlan"});
  EXPECT_EQ(info.code, 0) << info.err;
  // info prints the field as invalid rather than failing.
  EXPECT_TRUE(Contains(info.out, "Last updated: (invalid)\n")) << info.out;
  EXPECT_TRUE(Contains(RunTool({"verify", dir.Str(), "InsurancePlan"}).out, "Invalid last updated date in table header\n"));
  // repair fixes the date, after which verify finds nothing.
  EXPECT_EQ(RunTool({"repair", dir.Str(), "InsurancePlan"}).code, 0);
  EXPECT_EQ(RunTool({"verify", dir.Str(), "InsurancePlan"}).code, 0);

  WriteFileBytes(data, pristine);
  const std::int32_t far_record = std::numeric_limits<std::int32_t>::min();  // next record number 2^31
  // The stored value is INT32_MIN.
  PatchBytes(data, 29, &far_record, 4);
  RunResult far = RunTool({"info", dir.Str(), "InsurancePlan"});
  EXPECT_EQ(far.code, 0) << far.err;
  // The printed count, -2147483649, is the stored number minus one, so info computes it without
  // 32-bit wraparound.
  EXPECT_TRUE(Contains(far.out, "Physical records: -2147483649\n")) << far.out;
  EXPECT_EQ(RunTool({"repair", dir.Str(), "InsurancePlan"}).code, 0);
  // repair copes with the huge number, and the table still holds exactly the fixture's rows.
  EXPECT_EQ(json::parse(RunTool({"dump", dir.Str(), "InsurancePlan", "--format", "json"}).out), Rows("InsurancePlan"));
}

// Killed at any moment, a repair leaves either the old files untouched or the new
// table whole; the next opening finishes a commit the kill interrupted.
TEST(KilntoolRepair, ARepairKilledAtAnyMomentLeavesTheOldOrTheNewTable) {
  const char* env = std::getenv("KILN_REPAIR_KILLS");
  // KILN_REPAIR_KILLS sets the number of kills, at least 1; there are 12 when it is unset.
  const int kills = env != nullptr ? std::max(1, std::atoi(env)) : 12;
  ToolDir dir("killed");
  const fs::path data = dir.Path() / "Provider.dat";
  // Rebuilds the folder from the fixture each time, since a kill may leave either table. Returns
  // the damaged data file's bytes for comparing later.
  auto damage = [&] {
    fs::remove_all(dir.Path());
    fs::create_directories(dir.Path());
    dir.CopyFixture("Provider");
    const std::int32_t wrong_count = 7;
    // Writes 7 into the header's record count, a fault verify then reports.
    PatchBytes(data, 41, &wrong_count, 4);  // record count
    return ReadFileBytes(data);
  };
  // The kills fall anywhere in the time a whole repair takes.
  damage();
  const auto start = std::chrono::steady_clock::now();
  // One uninterrupted, timed repair, which also shows that this damage can be repaired at all.
  ASSERT_EQ(RunTool({"repair", dir.Str(), "Provider"}).code, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  // A fixed seed makes the delays, and so the kill moments, the same on every run.
  std::mt19937 random(7);
  // Delays run up to 125% of the measured time, so some kills come after the repair has ended and
  // find the new table.
  std::uniform_int_distribution<long> delay(0, whole.count() * 5 / 4);
  int old_kept = 0, new_found = 0;
  for (int k = 0; k < kills; ++k) {
    const std::vector<std::uint8_t> damaged = damage();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child runs the tool in-process and leaves through _exit with its code, skipping the
    // destructors and exit handlers it shares with the test process.
    if (pid == 0) {
      RunResult repair = RunTool({"repair", dir.Str(), "Provider"});
      _exit(repair.code);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    // SIGKILL cannot be caught, so the repair gets no chance to clean up.
    kill(pid, SIGKILL);
    int status = 0;
    // The child is reaped before the folder is examined.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    RunResult verify = RunTool({"verify", dir.Str(), "Provider"});  // finishes an interrupted commit
    // A sound table means the repair, or the commit this verify finished, produced the new table,
    // which must hold the fixture's rows.
    if (verify.code == 0) {
      ++new_found;
      EXPECT_EQ(json::parse(RunTool({"dump", dir.Str(), "Provider", "--format", "json"}).out), Rows("Provider"));
    } else {
      // Otherwise the old data file must be byte for byte the damaged one, still showing the wrong
      // count.
      ++old_kept;
      EXPECT_EQ(ReadFileBytes(data), damaged) << verify.out;
      EXPECT_TRUE(Contains(verify.out, "Record count not correct")) << verify.out;
    }
    // No Provider.replace file may be left behind in either case.
    EXPECT_FALSE(fs::exists(dir.Path() / "Provider.replace"));
  }
  // The two counts go into the test's XML report as properties, showing where the kills fell.
  RecordProperty("old_kept", old_kept);
  RecordProperty("new_found", new_found);
}

}  // namespace
}  // namespace kilntool::test
