// Replacing a table's files in one commit: a commit a crash interrupted is finished
// by the next handle that opens the table, a staging folder that never got
// committed changes nothing, and nothing is moved while someone holds the table.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/handle/data_table.h"
#include "engine/handle/table_file_swap.h"
#include "engine/lock/lock_test_support.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

namespace fs = std::filesystem;
using testing::TTempDir;

// The three files that make up one table, handed to TTableFileSwap so that all of them are moved
// together.
const std::vector<std::string> kExtensions = {".dat", ".idx", ".blb"};

// Each user starts its own engine and opens the temp folder as a directory, so two TUser objects
// act as separate users of the same files.
struct TUser {
  explicit TUser(const std::string& path) {
    engine.Start();
    directory = engine.CreateSession()->OpenDirectory("Practice", path, false, false);
  }
  // The description in the header of the table as a fresh handle opens it.
  std::string Description() {
    // A new handle is opened on every call, so each call goes through the opening path that
    // finishes an interrupted commit, and the handle is closed again before returning.
    TDataTable* table = directory->OpenTable("People", "People", false, false, false, false);
    std::string description = table->DataFile().Header().description;
    directory->CloseTable(table, false, true);
    return description;
  }
  TDataEngine engine;
  TDataDirectory* directory = nullptr;
};

// The TUser is destroyed when the function returns, so nothing holds the table once it is created.
void CreatePeople(const std::string& folder, const std::string& description) {
  TUser user(folder);
  TTableProperties properties;
  properties.description = description;
  user.directory->CreateTable("People", false, properties, {test::Field("Name", FieldType::String, 10)});
}

class TableFileSwapTest : public ::testing::Test {
 protected:
  // The folder People.replace holds a complete table described "new" beside the real one described
  // "old"; the tests treat that folder as a commit that was begun but not finished.
  TableFileSwapTest() {
    CreatePeople(dir_.Path(), "old");
    fs::create_directory(Folder(".replace"));
    CreatePeople(Folder(".replace"), "new");
  }
  // For example, ".replace" gives <temp dir>/People.replace.
  std::string Folder(const std::string& suffix) const { return dir_.File("People" + suffix); }

  TTempDir dir_;
};

TEST_F(TableFileSwapTest, AnInterruptedCommitIsFinishedByTheNextOpening) {
  TUser user(dir_.Path());
  EXPECT_EQ(user.Description(), "new");
  EXPECT_FALSE(fs::exists(Folder(".replace")));
  // The second opening still sees "new", so the completed swap stayed on disk.
  EXPECT_EQ(user.Description(), "new");
}

TEST_F(TableFileSwapTest, ACommitCutShortAfterTheIndexFileMovedIsFinishedToo) {
  // This is the state left when a crash comes after People.idx has moved but the other files are
  // still in staging; the opening must finish with the remaining files.
  fs::rename(Folder(".replace") + "/People.idx", dir_.File("People.idx"));
  TUser user(dir_.Path());
  EXPECT_EQ(user.Description(), "new");
  EXPECT_FALSE(fs::exists(Folder(".replace")));
}

TEST_F(TableFileSwapTest, NothingMovesWhileAnotherUserHoldsTheTable) {
  // The staging folder is hidden while the holder opens the table, so that opening finds nothing
  // to complete; it is put back only once the table is held.
  fs::rename(Folder(".replace"), Folder(".aside"));
  TUser holder(dir_.Path());
  TDataTable* held = holder.directory->OpenTable("People", "People", false, false, false, false);
  fs::rename(Folder(".aside"), Folder(".replace"));
  TDataEngine engine;
  engine.Start();
  // A second engine tries to complete the swap; it must refuse and leave both the staging folder
  // and the held table's "old" header as they were.
  EXPECT_FALSE(TTableFileSwap::CompleteInterrupted(engine, dir_.Path() + "/", "People", kExtensions));
  EXPECT_TRUE(fs::exists(Folder(".replace")));
  EXPECT_EQ(held->DataFile().Header().description, "old");
  holder.directory->CloseTable(held, false, true);
}

TEST_F(TableFileSwapTest, AStagingFolderNeverCommittedChangesNothing) {
  // Under the name .rebuild the staging folder was never committed, so opening must ignore it and
  // keep "old".
  fs::rename(Folder(".replace"), Folder(".rebuild"));
  TUser user(dir_.Path());
  EXPECT_EQ(user.Description(), "old");
  TTableFileSwap swap(user.engine, dir_.Path() + "/", "People", kExtensions);
  swap.PrepareStaging();
  // The folder still held the "new" table's files; PrepareStaging is expected to empty it, and
  // Abandon then to remove it.
  EXPECT_TRUE(fs::is_empty(Folder(".rebuild")));
  swap.Abandon();
  EXPECT_FALSE(fs::exists(Folder(".rebuild")));
}

}  // namespace
}  // namespace kiln
