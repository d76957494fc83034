// Two processes run the providers pass on the same Kiln table at once, each with a
// source of its own: one fills the NPIs, the other the tax ids. No update may be
// lost, neither may wait for the other forever, and the table must verify clean.
// A process may stop on a record the other holds (10258) or changed under it
// (8708); then the other one completes.
//
// KILN_PASS_PROCESS_RECORDS sets the number of providers (default 150) for longer
// runs by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "access/engine_error.h"
#include "access/kiln_database.h"
#include "access/kiln_session.h"
#include "access/kiln_table.h"
#include "access/kiln_table_support.h"
#include "app/dm_last_conn.h"
#include "app/update_pass_support.h"
#include "engine/lock/lock_test_support.h"
#include "kilntool_commands.h"

namespace cxfix::test {
namespace {

using kiln::FieldType;
using kiln::test::KilnField;
using kiln::test::Row;

// Exit codes of a worker.
constexpr int kCompleted = 0;
constexpr int kStoppedOnLock = 10;
constexpr int kStoppedOnChange = 11;
constexpr int kFailed = 12;

int ProviderCount() {
  const char* text = std::getenv("KILN_PASS_PROCESS_RECORDS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 150;
}

std::string Code(int i) {
  std::ostringstream out;
  out << "P" << 10000 + i;
  return out.str();
}

std::string Npi(int i) { return std::to_string(1000000000 + i); }
std::string TaxId(int i) { return "TX-" + std::to_string(i); }

// One worker: its own session, database and table, the in-memory source of its
// kind, the providers pass in fill mode. Each posted code goes to `posted_file`.
int RunWorker(const std::string& directory, bool fills_npi, int count, const std::string& posted_file,
              kiln::testing::TSignal& ready, kiln::testing::TSignal& go) {
  alarm(120);  // a worker that waits forever fails the test
  std::vector<EdiRow> rows;
  for (int i = 0; i < count; ++i) {
    EdiRow row{.id_type = 2, .code = Code(i)};
    (fills_npi ? row.npi : row.tax_id) = fills_npi ? Npi(i) : TaxId(i);
    rows.push_back(row);
  }
  SourceQueries source = MakeMemorySourceBuilder()->Build(rows, {});
  // The data module's own session, database and provider table; the source is in memory.
  TdmLastConn dm;
  kiln::TDataSet& providers = *dm.GetComponents().tblVantoraProviders;
  dm.KilnDatabase1().SetDirectory(directory);
  std::ofstream posted(posted_file);
  providers.SetAfterPost([&](kiln::TDataSet& table) { posted << table.FieldNamed("Code").AsString() << "\n" << std::flush; });
  dm.SetComponents({&providers, nullptr, nullptr, source.edi_id.get(), source.prac_id.get(), source.prac_id_prov.get(),
                    source.insurance.get()});
  dm.KilnDatabase1().Open();
  ready.Send();
  go.Receive();
  try {
    dm.UpdateProviders(false);
  } catch (const kiln::EKilnEngineError& error) {
    if (error.EngineCode() == kiln::KILN_RECLOCKFAILED) return kStoppedOnLock;
    if (error.EngineCode() == kiln::KILN_KEYORRECDELETED) return kStoppedOnChange;
    return kFailed;
  }
  return kCompleted;
}

std::set<std::string> PostedCodes(const std::string& file) {
  std::set<std::string> codes;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) codes.insert(line);
  return codes;
}

TEST(ProviderPassProcesses, TwoProcessesLoseNoUpdateAndLeaveTheTableSound) {
  kiln::testing::TTempDir dir;
  const int count = ProviderCount();
  {
    kiln::test::TOwnEngine own(dir.Path());
    std::vector<kiln::TFieldDefinition> fields;
    for (const char* name : {"Code", "NPI", "TIN Number", "Social Security Number", "Taxonomy Code", "Group NPI"})
      fields.push_back(KilnField(name, FieldType::String, 20));
    own.CreateTable("Provider", fields);
    std::vector<Row> rows;
    for (int i = 0; i < count; ++i) rows.push_back({Code(i)});
    own.InsertRows("Provider", rows);
  }
  kiln::testing::TSignal ready_a, ready_b, go_a, go_b;
  const std::string posted_a = dir.File("posted_a"), posted_b = dir.File("posted_b");
  const pid_t a = kiln::testing::Fork([&] { return RunWorker(dir.Path(), true, count, posted_a, ready_a, go_a); });
  const pid_t b = kiln::testing::Fork([&] { return RunWorker(dir.Path(), false, count, posted_b, ready_b, go_b); });
  ready_a.Receive();
  ready_b.Receive();
  go_a.Send();
  go_b.Send();
  const int result_a = kiln::testing::Wait(a);
  const int result_b = kiln::testing::Wait(b);
  for (int result : {result_a, result_b})
    EXPECT_TRUE(result == kCompleted || result == kStoppedOnLock || result == kStoppedOnChange) << result;
  EXPECT_TRUE(result_a == kCompleted || result_b == kCompleted) << result_a << " " << result_b;

  const std::set<std::string> by_a = PostedCodes(posted_a), by_b = PostedCodes(posted_b);
  if (result_a == kCompleted) {
    EXPECT_EQ(by_a.size(), static_cast<std::size_t>(count));
  }
  if (result_b == kCompleted) {
    EXPECT_EQ(by_b.size(), static_cast<std::size_t>(count));
  }
  std::vector<Row> stored = kiln::test::TOwnEngine(dir.Path()).ReadRows("Provider");
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const Row& row = stored[static_cast<std::size_t>(i)];
    ASSERT_EQ(row[0], Code(i));
    if (by_a.count(Code(i))) {
      EXPECT_EQ(row[1], Npi(i)) << Code(i);
    }
    if (by_b.count(Code(i))) {
      EXPECT_EQ(row[2], TaxId(i)) << Code(i);
    }
  }
  std::ostringstream out, err;
  EXPECT_EQ(kilntool::RunKilnTool({"verify", dir.Path(), "Provider"}, out, err), kilntool::kExitOk)
      << out.str() << err.str();
}

}  // namespace
}  // namespace cxfix::test
