// Backups of table files and their restore, on plain files: what is copied, what a
// damaged backup or an open table refuses, and that a refusal changes nothing.
#include "app/target_backup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/os_file.h"
#include "platform/registry_test_support.h"

namespace cxfix {
namespace {

namespace fs = std::filesystem;
using kiln::testing::ReadBytes;
using kiln::testing::TempFolder;
using kiln::testing::WriteBytes;

class BackupTest : public ::testing::Test {
 protected:
  // Two tables share one directory: Provider has data, index and blob files, and Address has a
  // data file whose name differs in letter case from its index file, so the backup must find a
  // table's files however they are cased.
  void SetUp() override {
    WriteBytes(Dir() / "Provider.dat", "provider data");
    WriteBytes(Dir() / "Provider.idx", "provider index");
    WriteBytes(Dir() / "Provider.blb", "provider blobs");
    WriteBytes(Dir() / "address.DAT", "address data");  // another case, as copied from Windows
    WriteBytes(Dir() / "Address.idx", "address index");
  }
  fs::path Dir() const { return temp_.Path(); }

  TempFolder temp_;
};

TEST_F(BackupTest, RestoreBringsBackTheFilesAsTheyWere) {
  const TBackup backup = BackupTables(Dir().string(), {"Provider", "Address"});
  // The backup folder is created inside the table directory itself.
  EXPECT_EQ(fs::path(backup.folder).parent_path(), Dir());
  ASSERT_EQ(backup.files.size(), 5u);
  // Entries follow the order of the table list, with the three Provider files before the Address
  // ones, and each keeps its name as spelled on disk.
  EXPECT_EQ(backup.files[3].name, "address.DAT");
  WriteBytes(Dir() / "Provider.dat", "changed by the fix, longer than before");
  WriteBytes(Dir() / "address.DAT", "");

  const TBackup restored = RestoreBackup(backup.folder);
  EXPECT_EQ(restored.directory, Dir().string());
  EXPECT_EQ(ReadBytes(Dir() / "Provider.dat"), "provider data");
  EXPECT_EQ(ReadBytes(Dir() / "address.DAT"), "address data");
  EXPECT_EQ(ReadBytes(Dir() / "Provider.blb"), "provider blobs");
  // The restore leaves no temporary entry with the .cxfix-restore marker in the directory.
  for (const auto& entry : fs::directory_iterator(Dir()))
    EXPECT_EQ(entry.path().string().find(".cxfix-restore"), std::string::npos) << entry.path();
  // The backup stays as it was and can be restored again.
  EXPECT_NO_THROW(ReadBackup(backup.folder));
}

TEST_F(BackupTest, TwoBackupsInOneSecondGetTwoFolders) {
  const TBackup first = BackupTables(Dir().string(), {"Provider"});
  const TBackup second = BackupTables(Dir().string(), {"Provider"});
  EXPECT_NE(first.folder, second.folder);
}

TEST_F(BackupTest, ATableWithoutDataFileLeavesNoFolder) {
  // A listed table with no data file makes the whole backup fail, and the loop below shows no
  // backup subfolder is left in the directory.
  EXPECT_THROW(BackupTables(Dir().string(), {"Provider", "InsurancePlan"}), EBackupError);
  for (const auto& entry : fs::directory_iterator(Dir())) EXPECT_FALSE(entry.is_directory()) << entry.path();
}

TEST_F(BackupTest, RefusedRestoresChangeNothing) {
  const TBackup backup = BackupTables(Dir().string(), {"Provider"});
  WriteBytes(Dir() / "Provider.dat", "after the fix");
  struct Case {
    const char* what;
    std::function<void()> spoil;   // makes the restore fail
    std::function<void()> repair;  // undoes it
    const char* message;
  };
  // Holding the index file open, even read-only, is enough for the restore to treat the table as
  // open elsewhere; the repair step closes it again.
  kiln::TOSFile open_elsewhere;
  const Case cases[] = {
      {"damaged backup file", [&] { WriteBytes(fs::path(backup.folder) / "Provider.idx", "x"); },
       [&] { WriteBytes(fs::path(backup.folder) / "Provider.idx", "provider index"); }, "differs from what was backed up"},
      {"missing manifest", [&] { fs::rename(fs::path(backup.folder) / kBackupManifestName, Dir() / "m.json"); },
       [&] { fs::rename(Dir() / "m.json", fs::path(backup.folder) / kBackupManifestName); }, "is not a backup"},
      {"table open elsewhere",
       [&] { ASSERT_EQ(open_elsewhere.Open((Dir() / "Provider.idx").string(), {.read_only = true}), 0); },
       [&] { open_elsewhere.Close(); }, "Table Provider is open in another program"},
  };
  // Each case spoils one thing and expects the restore to be refused with its message. It then
  // checks that the changed data file was not touched and repairs the damage, so every case starts
  // from the same good backup and the final restore succeeds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    try {
      RestoreBackup(backup.folder);
      ADD_FAILURE() << "restored";
    } catch (const EBackupError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    EXPECT_EQ(ReadBytes(Dir() / "Provider.dat"), "after the fix");
    c.repair();
  }
  RestoreBackup(backup.folder);
  EXPECT_EQ(ReadBytes(Dir() / "Provider.dat"), "provider data");
}

}  // namespace
}  // namespace cxfix
