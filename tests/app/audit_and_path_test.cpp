// The audit file's lines and the source path the main window makes of a data path.
#include <gtest/gtest.h>

#include "app/audit_file.h"
#include "app/source_path.h"
#include "platform/csv_text.h"
#include "platform/registry_test_support.h"

namespace cxfix {
namespace {

// Two runs open the same file, but the result has three rows: one header and one line per run, so
// reopening the file appends without writing the header again.
TEST(AuditFile, OneHeaderThenOneLinePerFieldAcrossRuns) {
  kiln::testing::TempFolder temp;
  const std::string path = (temp.Path() / "audit.csv").string();
  for (int run = 0; run < 2; ++run) {
    TAuditFile audit(path);
    // The new value holds a comma and a quote, so it must survive CSV quoting and come back
    // unchanged.
    audit.Write({TPass::kProviders, "Provider", "P1", {"TIN Number", "", "12-3\xe9,\"x\""}});
  }
  const auto rows = kiln::ParseCsv(kiln::testing::ReadBytes(path));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "pass", "table", "key", "field", "old", "new"}));
  EXPECT_EQ(rows[2][1], "Providers");
  EXPECT_EQ(rows[2][4], "TIN Number");
  EXPECT_EQ(rows[2][5], "");
  EXPECT_EQ(rows[2][6], "12-3\xc3\xa9,\"x\"");  // Windows-1252 e-acute as UTF-8
  // Opening a file in a folder that does not exist throws.
  EXPECT_THROW(TAuditFile((temp.Path() / "no" / "such.csv").string()), EAuditError);
}

// The path is upper-cased, a trailing separator is dropped and CXDDF.DDX is appended. A path that
// already names the dictionary is not shortened but gets a trailing separator, and an empty path
// gives just the name.
TEST(SourcePath, DataPathBecomesTheDictionaryPath) {
  const struct {
    const char* data_path;
    const char* source_path;
  } cases[] = {
      {"/data/Prac01", "/DATA/PRAC01/CXDDF.DDX"},
      {"/data/Prac01/", "/DATA/PRAC01/CXDDF.DDX"},
      {"/data/prac01/cxddf.ddx", "/DATA/PRAC01/CXDDF.DDX/"},
      {"/data/cxddf.ddx.old/x", "/DATA/CXDDF.DDX.OLD/X/"},
      {"", "CXDDF.DDX"},
      {"/d/caf\xe9", "/D/CAF\xc9/CXDDF.DDX"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormaliseSourcePath(c.data_path), c.source_path) << c.data_path;
}

}  // namespace
}  // namespace cxfix
