// clinidex-fix as an operator runs it: fork/exec of the real program on a generated
// sample (a Clinidex installation and Vantora tables that match its first practice).
#include <gtest/gtest.h>

#include <filesystem>

#include "app/e2e/program_support.h"
#include "platform/registry_test_support.h"
#include "tools/sample_clinidex.h"
#include "tools/sample_vantora.h"

namespace cxfix::test {
namespace {

namespace fs = std::filesystem;
using kiln::testing::TempFolder;
using kiln::testing::WriteBytes;

class FixProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new TempFolder();
    const fs::path root = sample_->Path();
    manifest_ = GenerateSampleClinidex((root / "clinidex").string(), {.practices = 2, .providers = 24});
    GenerateSampleVantora((root / "vantora").string(), manifest_["practices"][0], {});
    WriteSampleRegistry((root / "registry").string(), (root / "vantora").string(), (root / "clinidex").string());
  }
  static void TearDownTestSuite() {
    delete sample_;
    sample_ = nullptr;
  }
  static std::string Path(const char* part) { return (sample_->Path() / part).string(); }
  static std::string Practice() { return manifest_["practices"][0]["name"]; }

  static inline TempFolder* sample_ = nullptr;
  static inline nlohmann::json manifest_;
};

TEST_F(FixProgramTest, BadInputGetsAClearMessageAndChangesNothing) {
  TempFolder scratch;
  const std::string empty = scratch.Path().string();
  const std::string unreadable = (scratch.Path() / "unreadable").string();
  fs::create_directories(unreadable);
  WriteBytes(fs::path(unreadable) / "HKEY_CURRENT_USER.reg", "this is no registry export\r\n");
  const std::string no_root = (scratch.Path() / "no-root").string();
  WriteSampleRegistry(no_root, Path("vantora"), "");
  const auto before = FolderBytes(Path("vantora"));
  const std::string registry = Path("registry");
  struct Case {
    std::vector<std::string> args;
    std::string registry;
    int code;
    const char* message;
  } cases[] = {
      {{"fix", "--practice", "No Such Practice", "--all"}, registry, 1, "No practice named \"No Such Practice\""},
      {{"fix", "--practice", Practice(), "--all"}, no_root, 1, "The Clinidex root data path is not set"},
      {{"fix", "--source", empty, "--all"}, registry, 1, "holds no CXDDF.DDX"},
      {{"fix", "--source", Path("vantora") + "/Provider.dat", "--all"}, registry, 1, "is neither a practice's data folder"},
      {{"fix", "--practice", Practice(), "--target", empty, "--all"}, registry, 1, "holds no table Provider"},
      {{"fix", "--practice", Practice(), "--target", empty + "/missing", "--all"}, registry, 1, "does not exist"},
      {{"fix", "--practice", Practice(), "--all"}, unreadable, 1, "Permission to registry denied (002)"},
      {{"practices"}, unreadable, 1, "Permission to registry denied (002)"},
      {{"fix", "--practice", Practice()}, registry, 2, "Choose at least one pass"},
      {{"fix", "--practice", Practice(), "--source", empty, "--all"}, registry, 2, "--practice excludes --source"},
      {{"fix", "--all"}, registry, 2, "fix needs --practice NAME or --source PATH"},
      {{"fix", "--practice", Practice(), "--all", "--bogus"}, registry, 2, "--bogus"},
      {{"frobnicate"}, registry, 2, "Unknown command \"frobnicate\""},
      {{"restore"}, registry, 2, "DIR is required"},
      {{"restore", empty}, registry, 1, "is not a backup of this program"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    ProgramResult result = RunFix(c.args, c.registry);
    EXPECT_EQ(result.code, c.code) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(FolderBytes(Path("vantora")), before);
  }
}

TEST_F(FixProgramTest, ListsThePracticesAndTheSettings) {
  ProgramResult practices = RunFix({"practices"}, Path("registry"));
  ASSERT_EQ(practices.code, 0) << practices.err;
  EXPECT_NE(practices.out.find(Practice() + "\t" + manifest_["practices"][0]["data_path"].get<std::string>() + "\n"),
            std::string::npos)
      << practices.out;
  ProgramResult settings = RunFix({"settings"}, Path("registry"));
  ASSERT_EQ(settings.code, 0) << settings.err;
  EXPECT_NE(settings.out.find("DataDirectory = \"" + Path("vantora") +
                              "\"  (HKEY_CURRENT_USER\\software\\Vantora\\data, \"Directory\")"),
            std::string::npos)
      << settings.out;
  EXPECT_NE(settings.out.find("ServerPort = \"12005\"  (default)"), std::string::npos) << settings.out;
  EXPECT_EQ(settings.out.find("marigold"), std::string::npos);  // never shown
  ProgramResult help = RunFix({"--help"}, Path("registry"));
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("restore"), std::string::npos);
}

}  // namespace
}  // namespace cxfix::test
