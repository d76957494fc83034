/*
 * Tests locking through the engine. Opening a directory in a session creates or reads the lock
 * file from the data files present. Sessions of one process and separate processes exclude one
 * another, and a read-only lock file, a missing directory and an in-memory database each change
 * how locking behaves. The fixture writes Provider.dat and Address.dat and sets two retries with
 * no wait for every table lock.
 */
#include "engine/lock/engine_lock_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/lock/lock_file_image.h"
#include "engine/lock/lock_test_support.h"

namespace kiln {
namespace {

using testing::Fork;
using testing::TTempDir;
using testing::Wait;

EngineErrorCode CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EKilnEngineError& error) {
    return error.EngineCode();
  }
  return 0;
}

// Zero wait and two retries for read, write and transaction locks, so a refused lock returns
// without waiting.
TEngineSettings QuickLockSettings() {
  TEngineSettings settings;
  settings.table_read_lock_retry_count = settings.table_write_lock_retry_count = 2;
  settings.table_trans_lock_retry_count = 2;
  settings.table_read_lock_wait_time = settings.table_write_lock_wait_time = 0;
  settings.table_trans_lock_wait_time = 0;
  return settings;
}

std::vector<std::string> SlotNamesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  auto image = TLockFileImage::Decode(content.str());
  return image ? image->names : std::vector<std::string>{"<corrupt>"};
}

class EngineLockFileTest : public ::testing::Test {
 protected:
  EngineLockFileTest() {
    engine_.SetSettings(QuickLockSettings());
    // Each table gets a one-byte data file so the directory open finds both tables.
    for (const char* table : {"Provider", "Address"}) std::ofstream(dir_.File(std::string(table) + ".dat")) << "x";
  }
  TDataDirectory* OpenIn(TDataSession& session) { return session.OpenDirectory("Practice", dir_.Path(), false, false); }

  TTempDir dir_;
  TDataEngine engine_;
};

TEST_F(EngineLockFileTest, DirectoryOpenCreatesTheLockFileFromTheTablesPresent) {
  TDataSession* session = engine_.CreateSession();
  TDataDirectory* directory = OpenIn(*session);
  EXPECT_FALSE(directory->LockFileUnavailable());
  // The lock file lists Address before Provider, the reverse of creation order, so Provider
  // resolves to slot 2.
  EXPECT_EQ(SlotNamesOf(dir_.File("kiln.lck")), (std::vector<std::string>{"Address", "Provider"}));
  EXPECT_EQ(directory->Locks().GetTableLocks("provider").Slot(), 2u);
}

TEST_F(EngineLockFileTest, TwoSessionsOfOneProcessExcludeEachOther) {
  TDataSession* first = engine_.CreateSession();
  TDataSession* second = engine_.CreateSession();
  TDataDirectoryLocks& a = OpenIn(*first)->Locks();
  TDataDirectoryLocks& b = OpenIn(*second)->Locks();
  // Each session gets its own lock object, so the two exclude each other within one process as
  // separate processes would.
  ASSERT_NE(&a, &b);
  auto& reader = a.GetTableLocks("Provider");
  auto& writer = b.GetTableLocks("Provider");
  ASSERT_TRUE(reader.ReadLock());
  EXPECT_EQ(CodeOf([&] { writer.WriteLock(true); }), KILN_WRITELOCK);
  EXPECT_TRUE(writer.ReadLock());
  writer.ReadUnlock();
  reader.ReadUnlock();
  writer.WriteLock(true);
  EXPECT_EQ(CodeOf([&] { reader.ReadLock(); }), KILN_READLOCK);
  // The other session's held write range also blocks this session's database transaction lock
  // until it is released.
  EXPECT_EQ(CodeOf([&] { a.LockDatabaseForTransaction(); }), KILN_TRANSLOCK);
  writer.WriteUnlock(true);
  a.LockDatabaseForTransaction();
  a.UnlockDatabaseForTransaction();
}

TEST_F(EngineLockFileTest, AnotherProcessSeesTheSameSlotsAndLocks) {
  TDataSession* session = engine_.CreateSession();
  TDataDirectoryLocks& locks = OpenIn(*session)->Locks();
  locks.GetTableLocks("Provider").WriteLock(true);
  // The child opens the directory with its own engine and returns 1, 2 or 3 for the first failed
  // check; its appended NewTable becomes slot 3, which the parent then reads from the file.
  const pid_t child = Fork([&] {
    TDataEngine engine;
    engine.SetSettings(QuickLockSettings());
    TDataDirectory* directory = engine.CreateSession()->OpenDirectory("Child", dir_.Path(), false, false);
    auto& slot = directory->Locks().GetTableLocks("PROVIDER");
    if (slot.Slot() != 2) return 1;
    if (CodeOf([&] { slot.ReadLock(); }) != KILN_READLOCK) return 2;
    return directory->Locks().GetTableLocks("NewTable").Slot() == 3 ? 0 : 3;
  });
  EXPECT_EQ(Wait(child), 0);
  EXPECT_EQ(locks.GetTableLocks("newtable").Slot(), 3u);
}

TEST_F(EngineLockFileTest, ReadOnlyLockFileLeavesLockingDisabled) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file: no read-only attribute to test";
  {
    // The first session creates the lock file and is freed before the mode change.
    TDataSession* session = engine_.CreateSession();
    OpenIn(*session);
    engine_.FreeSession(session);
  }
  ASSERT_EQ(chmod(dir_.File("kiln.lck").c_str(), 0444), 0);
  TDataDirectory* one = OpenIn(*engine_.CreateSession());
  TDataDirectory* two = OpenIn(*engine_.CreateSession());
  // With the file read-only, both sessions run with locking disabled. Both write locks on Provider
  // succeed, and Visit gets slot 3 only in memory while the file keeps its two names.
  EXPECT_TRUE(one->LockFileUnavailable());
  one->Locks().GetTableLocks("Provider").WriteLock(true);
  two->Locks().GetTableLocks("Provider").WriteLock(true);
  EXPECT_EQ(two->Locks().GetTableLocks("Visit").Slot(), 3u);
  EXPECT_EQ(SlotNamesOf(dir_.File("kiln.lck")).size(), 2u);
}

TEST_F(EngineLockFileTest, MissingDirectoryLeavesLockingDisabled) {
  TDataDirectory* directory =
      engine_.CreateSession()->OpenDirectory("Gone", dir_.File("no/such/folder"), false, false);
  EXPECT_TRUE(directory->LockFileUnavailable());
  // The ReadLock result is not checked; the call only has to return without throwing.
  directory->Locks().GetTableLocks("Provider").ReadLock();
}

TEST_F(EngineLockFileTest, MemoryDatabaseLocksInMemory) {
  // An empty path opens an in-memory database. The two names differ only in case yet share slots
  // and locks, so b's read is refused while a writes.
  TDataDirectory* one = engine_.CreateSession()->OpenDirectory("Memory", "", false, false);
  TDataDirectory* two = engine_.CreateSession()->OpenDirectory("memory", "", false, false);
  EXPECT_FALSE(one->LockFileUnavailable());
  auto& a = one->Locks().GetTableLocks("Scratch");
  auto& b = two->Locks().GetTableLocks("scratch");
  EXPECT_EQ(a.Slot(), b.Slot());
  a.WriteLock(true);
  EXPECT_EQ(CodeOf([&] { b.ReadLock(); }), KILN_READLOCK);
  a.WriteUnlock(true);
  EXPECT_TRUE(b.ReadLock());
}

}  // namespace
}  // namespace kiln
