// clinidex-fix as an operator runs it: fork/exec of the real program on a generated
// sample (a Clinidex installation and Vantora tables that match its first practice).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "app/e2e/pass_rules_support.h"
#include "app/e2e/program_support.h"
#include "platform/csv_text.h"
#include "platform/registry_test_support.h"
#include "tools/kilntool_table.h"
#include "tools/sample_clinidex.h"
#include "tools/sample_vantora.h"
#include "server/remote_server.h"

namespace cxfix::test {
namespace {

namespace fs = std::filesystem;
using kiln::testing::TempFolder;
using kiln::testing::WriteBytes;

class FixProgramTest : public ::testing::Test {
 protected:
  // The sample is built once for the whole suite and shared. Tests that run a fix work on a
  // TargetCopy; the others only read the sample or expect a failure that changes nothing in it.
  static void SetUpTestSuite() {
    sample_ = new TempFolder();
    const fs::path root = sample_->Path();
    // Two practices are generated, but the target tables match only the first, so practices[0] is
    // the one every fix names.
    manifest_ = GenerateSampleClinidex((root / "clinidex").string(), {.practices = 2, .providers = 24});
    GenerateSampleVantora((root / "vantora").string(), manifest_["practices"][0], {});
    // The sample registry names the generated target folder as the data directory and the
    // generated source root.
    WriteSampleRegistry((root / "registry").string(), (root / "vantora").string(), (root / "clinidex").string());
  }
  // Frees the shared folder object and resets the pointer, so nothing later sees a dangling one.
  static void TearDownTestSuite() {
    delete sample_;
    sample_ = nullptr;
  }
  static std::string Path(const char* part) { return (sample_->Path() / part).string(); }
  static std::string Practice() { return manifest_["practices"][0]["name"]; }

  static inline TempFolder* sample_ = nullptr;
  static inline nlohmann::json manifest_;
};

// A fresh copy of the sample's Vantora tables with a registry naming it.
class TargetCopy {
 public:
  // Copies only the regular files of the sample's target folder. The registry it writes names the
  // copy as the data directory but keeps the shared source, so a fix changes only this copy.
  explicit TargetCopy(const fs::path& sample) {
    fs::create_directories(Dir());
    for (const auto& entry : fs::directory_iterator(sample / "vantora"))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), Dir() / entry.path().filename());
    WriteSampleRegistry(Registry(), Dir().string(), (sample / "clinidex").string());
  }
  fs::path Dir() const { return temp_.Path() / "vantora"; }
  std::string Registry() const { return (temp_.Path() / "registry").string(); }
  // The copy's table as header-first CSV rows, read by the external dump program.
  Rows Table(const std::string& table) const { return Dump(Dir().string(), table); }

 private:
  TempFolder temp_;
};

// One pass as seen from outside: its command-line option, the matching pass of the rule model, and
// the table it changes. The referring and facility passes both change Address.
struct PassCase {
  const char* option;
  Pass pass;
  const char* table;
};
// One entry per pass in the Pass enum.
const PassCase kPasses[] = {{"--providers", Pass::kProviders, "Provider"},
                            {"--referring", Pass::kRefProviders, "Address"},
                            {"--facilities", Pass::kFacilities, "Address"},
                            {"--insurance", Pass::kInsurance, "InsurancePlan"}};

// Each pass runs twice, without and with --overwrite, each time on a fresh copy. The table it
// changes must equal the rule model's prediction, and the other two tables must still equal the
// untouched sample.
TEST_F(FixProgramTest, EachPassLeavesExactlyWhatItsRulesSay) {
  const SourceRows source = ReadSource(manifest_["practices"][0]["dictionary"]);
  for (const PassCase& pass : kPasses) {
    for (bool overwrite : {false, true}) {
      SCOPED_TRACE(std::string(pass.option) + (overwrite ? " --overwrite" : ""));
      TargetCopy copy(sample_->Path());
      const Rows before = copy.Table(pass.table);
      std::vector<std::string> args = {"fix", "--practice", Practice(), pass.option, "--no-backup"};
      if (overwrite) args.push_back("--overwrite");
      ProgramResult result = RunFix(args, copy.Registry());
      ASSERT_EQ(result.code, 0) << result.err;
      // The prediction is made from the source rows and the pre-run dump, independently of the
      // program under test.
      const Rows expected = ApplyPass(pass.pass, source, before, overwrite);
      EXPECT_EQ(copy.Table(pass.table), expected);
      // Without this check, a pass the model expects to change nothing would pass the comparison
      // above with no effect at all.
      EXPECT_FALSE(Differences(before, expected).empty());  // the sample gives every pass work
      for (const char* other : {"Provider", "Address", "InsurancePlan"}) {
        if (std::string(other) != pass.table) {
          EXPECT_EQ(copy.Table(other), Dump(Path("vantora"), other)) << other;
        }
      }
    }
  }
}

// One copy goes through four steps, and each depends on the one before: a preview, a real run with
// an audit, a second run, then a restore from the first run's backup.
TEST_F(FixProgramTest, PreviewAuditBackupRestoreAndASecondRun) {
  TargetCopy copy(sample_->Path());
  // Taken before anything runs; both the preview check and the final restore are compared with
  // these bytes.
  const auto pristine = FolderBytes(copy.Dir().string());
  std::map<std::string, Rows> before;
  for (const char* table : {"Provider", "Address", "InsurancePlan"}) before[table] = copy.Table(table);

  // The preview writes nothing and lists every field that would change.
  ProgramResult preview = RunFix({"fix", "--practice", Practice(), "--all", "--overwrite", "--preview"}, copy.Registry());
  ASSERT_EQ(preview.code, 0) << preview.err;
  // An empty list means the preview left every file byte for byte as it was; the lock file is not
  // counted.
  EXPECT_EQ(ChangedFiles(FolderBytes(copy.Dir().string()), pristine), std::vector<std::string>{});
  std::vector<std::string> listed;
  // The preview's CSV block ends at the first blank line, and nothing after it is parsed. Each
  // non-header row of five fields becomes "table,code,field,old,new", the same shape as the
  // changed lines built below.
  for (const auto& row : kiln::ParseCsv(preview.out.substr(0, preview.out.find("\n\n"))))
    if (row.size() == 5 && row[0] != "table") listed.push_back(kiln::CsvLine({row[0], row[1], row[2], row[3], row[4]}));

  // The real run changes exactly that; the audit file lists every change.
  const std::string audit = (copy.Dir().parent_path() / "audit.csv").string();
  // The audit file goes beside the copy folder, not inside it, so it does not count as a changed
  // file.
  ProgramResult run = RunFix({"fix", "--practice", Practice(), "--all", "--overwrite", "--audit", audit}, copy.Registry());
  ASSERT_EQ(run.code, 0) << run.err;
  std::vector<std::string> changed;
  for (const char* table : {"Provider", "Address", "InsurancePlan"})
    for (const std::string& line : Differences(before[table], copy.Table(table))) changed.push_back(std::string(table) + "," + line);
  std::sort(listed.begin(), listed.end());
  std::sort(changed.begin(), changed.end());
  // Both lists were sorted above, so only the set of lines is compared, not their order.
  EXPECT_EQ(listed, changed);
  std::vector<std::string> audited;
  // The header row is recognized by its first column. Columns 2 to 6 hold the same five fields as
  // the changed lines; columns 0 and 1 are not compared.
  for (const auto& row : kiln::ParseCsv(kiln::testing::ReadBytes(audit)))
    if (row[0] != "time") audited.push_back(kiln::CsvLine({row[2], row[3], row[4], row[5], row[6]}));
  std::sort(audited.begin(), audited.end());
  EXPECT_EQ(audited, changed);

  // A second run changes nothing.
  std::map<std::string, Rows> fixed;
  // The state after the first run, against which the second run must change nothing.
  for (const char* table : {"Provider", "Address", "InsurancePlan"}) fixed[table] = copy.Table(table);
  const std::string second_audit = (copy.Dir().parent_path() / "second.csv").string();
  ProgramResult second =
      RunFix({"fix", "--practice", Practice(), "--all", "--overwrite", "--no-backup", "--audit", second_audit}, copy.Registry());
  ASSERT_EQ(second.code, 0) << second.err;
  for (const char* table : {"Provider", "Address", "InsurancePlan"}) EXPECT_EQ(copy.Table(table), fixed[table]) << table;
  // A single parsed row means the audit holds no change lines.
  EXPECT_EQ(kiln::ParseCsv(kiln::testing::ReadBytes(second_audit)).size(), 1u);  // the header only

  // The first run's backup brings back the files as they were.
  const std::string marker = "Backup: ";
  // The backup path is the rest of the "Backup: " line in the first run's output. For "Backup:
  // /t/b\n", the substring starts after the marker and ends before the newline, giving "/t/b".
  const std::size_t at = run.out.find(marker);
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string backup = run.out.substr(at + marker.size(), run.out.find('\n', at) - at - marker.size());
  ProgramResult restore = RunFix({"restore", backup}, copy.Registry());
  ASSERT_EQ(restore.code, 0) << restore.err;
  // The second run changed nothing, so restoring the first run's backup must bring back the
  // pristine bytes.
  EXPECT_EQ(ChangedFiles(FolderBytes(copy.Dir().string()), pristine), std::vector<std::string>{});
}

// The registry of `copy` pointed at a database server on loopback instead of its
// folder, and a login file for `user`.
std::string ServeThroughRegistry(const TargetCopy& copy, std::uint16_t port, const std::string& user,
                                 const std::string& password) {
  // Edits the copy's current-user hive as text and writes the login file, one line for the user
  // and one for the password. The path of the login file is returned.
  const fs::path registry = fs::path(copy.Registry()) / "HKEY_CURRENT_USER.reg";
  std::string text = kiln::testing::ReadBytes(registry);
  // Replaces the first occurrence only; a missing text is reported as a test failure.
  auto replace = [&text](const std::string& what, const std::string& with) {
    const std::size_t at = text.find(what);
    ASSERT_NE(at, std::string::npos) << what;
    text.replace(at, what.size(), with);
  };
  // The search texts must match what the sample registry writer produced, capitals included.
  replace("\"ConnectType\"=\"Local\"", "\"ConnectType\"=\"Remote\"\r\n\"RemoteDatabase\"=\"vantora\"");
  // The port line is put right after the server section header, so it belongs to that section.
  replace("[HKEY_CURRENT_USER\\Software\\Vantora\\Server]",
          "[HKEY_CURRENT_USER\\Software\\Vantora\\Server]\r\n\"Port\"=\"" + std::to_string(port) + "\"");
  // The server address goes in a new section appended at the end of the hive.
  text += "\r\n[HKEY_CURRENT_USER\\Software\\Vantora]\r\n\"Server IP\"=\"127.0.0.1\"\r\n";
  WriteBytes(registry, text);
  const std::string login = (copy.Dir().parent_path() / "server-login").string();
  WriteBytes(login, user + "\n" + password + "\n");
  return login;
}

// The whole fix through a database server leaves the tables a local run leaves; a
// user the server gives no update right changes nothing and is told why.
TEST_F(FixProgramTest, ThroughADatabaseServerTheFixLeavesWhatALocalRunLeaves) {
  // A local run on its own copy gives the tables the served run must reproduce.
  TargetCopy local(sample_->Path());
  ProgramResult local_run = RunFix({"fix", "--practice", Practice(), "--all", "--overwrite", "--no-backup"}, local.Registry());
  ASSERT_EQ(local_run.code, 0) << local_run.err;

  TargetCopy served(sample_->Path());
  kiln::TServerConfig config;
  // Port 0 lets the server take any free port; server.Port() gives the chosen one to the registry
  // below.
  config.port = 0;
  config.databases["vantora"] = served.Dir().string();
  // ann has all four rights set, while viv has only the read right.
  for (const auto& [name, rights] : {std::pair{"ann", kiln::TDatabaseRights{true, true, true, true}},
                                     std::pair{"viv", kiln::TDatabaseRights{.read = true}}}) {
    kiln::TServerUser user;
    user.name = name;
    user.password = kiln::TServerPasswordHash::Make("Secret-7t9", 1000);
    user.rights["vantora"] = rights;
    config.users.push_back(user);
  }
  std::ostringstream log;
  kiln::TRemoteServer server(config, log);
  server.Start();

  std::map<std::string, Rows> before;
  for (const char* table : {"Provider", "Address", "InsurancePlan"}) before[table] = served.Table(table);
  // The registry first names viv, who must be refused.
  std::string login = ServeThroughRegistry(served, server.Port(), "viv", "Secret-7t9");
  ProgramResult refused =
      RunFix({"fix", "--practice", Practice(), "--all", "--overwrite", "--server-login", login}, served.Registry());
  // The refusal gives a non-zero exit and a message containing "read-only", and the served tables
  // stay as they were.
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("read-only"), std::string::npos) << refused.err;
  for (const char* table : {"Provider", "Address", "InsurancePlan"}) EXPECT_EQ(served.Table(table), before[table]) << table;

  // Only the login file changes; the registry edits made above stay in place for ann's run.
  WriteBytes(login, "ann\nSecret-7t9\n");
  ProgramResult remote_run =
      RunFix({"fix", "--practice", Practice(), "--all", "--overwrite", "--server-login", login}, served.Registry());
  ASSERT_EQ(remote_run.code, 0) << remote_run.err;
  server.Stop();
  for (const char* table : {"Provider", "Address", "InsurancePlan"}) EXPECT_EQ(served.Table(table), local.Table(table)) << table;
  // The outputs are compared from the first "Pass " up to "Audit". If either output lacks "Pass ",
  // substr is given npos and throws out_of_range.
  auto summary = [](const std::string& out) { return out.substr(out.find("Pass ")); };
  EXPECT_EQ(summary(remote_run.out).substr(0, summary(remote_run.out).find("Audit")),
            summary(local_run.out).substr(0, summary(local_run.out).find("Audit")));
}

// In this table, exit code 2 goes with a malformed command line and 1 with a command that parses
// but whose inputs cannot be used. After each case the shared target must be unchanged.
TEST_F(FixProgramTest, BadInputGetsAClearMessageAndChangesNothing) {
  TempFolder scratch;
  // The empty scratch folder serves as a source with no dictionary, a target with no tables, and a
  // restore folder that is no backup.
  const std::string empty = scratch.Path().string();
  const std::string unreadable = (scratch.Path() / "unreadable").string();
  fs::create_directories(unreadable);
  // A hive that is not an export makes registry reading fail for both "fix" and "practices".
  WriteBytes(fs::path(unreadable) / "HKEY_CURRENT_USER.reg", "this is no registry export\r\n");
  const std::string no_root = (scratch.Path() / "no-root").string();
  // A registry whose source root is empty.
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
  // The arguments joined with spaces label any failure of this case.
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    ProgramResult result = RunFix(c.args, c.registry);
    EXPECT_EQ(result.code, c.code) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(ChangedFiles(FolderBytes(Path("vantora")), before), std::vector<std::string>{});
  }
}

// Holds a table of `directory` open exclusively in a child process until destroyed.
class ExclusiveHolder {
 public:
  // Two pipes keep parent and child in step. The child writes one byte on ready once the table is
  // open, and the parent blocks reading it, so the constructor returns only while the table is
  // held.
  ExclusiveHolder(const std::string& directory, const std::string& table) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    // The child closes the ends it does not use. If it kept release[1] open, its read below would
    // never see end of file.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      try {
        // The last argument true opens the table for exclusive use; the table stays held while
        // this object lives.
        kilntool::TToolTable held(directory, table, "", true);
        char byte = 1;
        // _exit skips the parent's atexit handlers and stdio buffers, which the forked child
        // inherited. Exit 1 means the write failed and exit 2 means the open threw.
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        ::read(release[0], &byte, 1);  // until the parent closes its end
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    // ready[1] is closed in the parent, so if the child exits without writing, this read returns 0
    // and throws instead of blocking.
    if (::read(ready[0], &byte, 1) != 1) throw std::runtime_error("the holder did not open the table");
    ::close(ready[0]);
  }
  // Closing release_ gives the child end of file, and waitpid waits until it has exited, which
  // releases the table.
  ~ExclusiveHolder() {
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST_F(FixProgramTest, ATableAnotherProcessHoldsExclusivelyStopsTheRunBeforeAnyWrite) {
  TargetCopy copy(sample_->Path());
  const auto before = FolderBytes(copy.Dir().string());
  {
    // The inner block destroys the holder, and so releases the table, before the folder's bytes
    // are checked.
    ExclusiveHolder holder(copy.Dir().string(), "Address");
    ProgramResult result = RunFix({"fix", "--practice", Practice(), "--all"}, copy.Registry());
    EXPECT_EQ(result.code, 1);
    // The run must fail with this error code in its message and name the held table.
    EXPECT_NE(result.err.find("11013"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Address"), std::string::npos) << result.err;
  }
  EXPECT_EQ(ChangedFiles(FolderBytes(copy.Dir().string()), before), std::vector<std::string>{});
  // No folder, such as a backup folder, may appear inside the target.
  for (const auto& entry : fs::directory_iterator(copy.Dir())) EXPECT_FALSE(entry.is_directory()) << entry.path();
}

// Only the target tables are encrypted; the registry still names the shared source.
TEST_F(FixProgramTest, EncryptedTablesNeedTheirPassword) {
  TempFolder encrypted;
  const fs::path target = encrypted.Path() / "vantora";
  GenerateSampleVantora(target.string(), manifest_["practices"][0], {.password = "s3cret"});
  const std::string registry = (encrypted.Path() / "registry").string();
  WriteSampleRegistry(registry, target.string(), Path("clinidex"));
  const std::string wrong = (encrypted.Path() / "wrong.txt").string();
  const std::string right = (encrypted.Path() / "right.txt").string();
  WriteBytes(wrong, "guess\n");
  WriteBytes(right, "s3cret\n");
  const auto before = FolderBytes(target.string());
  // The first run has no password option and the second names a file with the wrong password; both
  // must fail the same way.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--password-file", wrong}}) {
    std::vector<std::string> args = {"fix", "--practice", Practice(), "--providers"};
    args.insert(args.end(), extra.begin(), extra.end());
    ProgramResult result = RunFix(args, registry);
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("10498"), std::string::npos) << result.err;
    // Only the number of files is compared, not their bytes.
    EXPECT_EQ(FolderBytes(target.string()).size(), before.size());  // no backup folder
  }
  ProgramResult result = RunFix({"fix", "--practice", Practice(), "--providers", "--password-file", right}, registry);
  EXPECT_EQ(result.code, 0) << result.err;
  // The dump program opens the tables with no password, so its failure shows the fix left them
  // encrypted.
  EXPECT_EQ(RunProgram(KILNTOOL_PROGRAM, {"dump", target.string(), "Provider"}).code, 1);  // still encrypted
}

// "practices" prints the name, a tab and the data path on each line. "settings" prints each value
// with the key and value name it came from, or "(default)".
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
  // The password the source connection uses must not appear in the settings output.
  EXPECT_EQ(settings.out.find("marigold"), std::string::npos);  // never shown
  ProgramResult help = RunFix({"--help"}, Path("registry"));
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("restore"), std::string::npos);
}

}  // namespace
}  // namespace cxfix::test
