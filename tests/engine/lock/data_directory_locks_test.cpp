/*
 * Tests the per-directory lock object against a real lock file in a temporary directory. It covers
 * slot assignment from the file's name list, the change counter, the slot limit, corrupt and
 * unwritable files, and the table, transaction, database and lock-file locks between objects. Each
 * fixture Open builds a separate TDataDirectoryLocks with its own descriptor, so two objects in
 * one process conflict the way two processes do. Forked children repeat the checks across
 * processes. Name lookups ignore case and slots are numbered from 1.
 */
#include "engine/lock/data_directory_locks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "engine/core/data_engine.h"
#include "engine/lock/lock_file_image.h"
#include "engine/lock/lock_test_support.h"

namespace kiln {
namespace {

using testing::Fork;
using testing::QuickSettings;
using testing::TDiskLockFile;
using testing::TDiskLockFileOpener;
using testing::TSignal;
using testing::TTempDir;
using testing::Wait;

// Runs the action and returns the engine error code it threw, or 0 when it returned normally;
// exceptions of other types pass through to the test.
EngineErrorCode CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EKilnEngineError& error) {
    return error.EngineCode();
  }
  return 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class DirectoryLocksTest : public ::testing::Test {
 protected:
  std::string LockPath() const { return dir_.File("kiln.lck"); }

  // A directory object with its own descriptor on the lock file.
  std::unique_ptr<TDataDirectoryLocks> Open(std::vector<std::string> listing = {},
                                            TDirectoryLockSettings settings = QuickSettings()) {
    // The listing only seeds a lock file that does not exist yet; when the file is already there,
    // the stored names win.
    auto locks = std::make_unique<TDataDirectoryLocks>(engine_, dir_.Path() + "/", settings);
    TDiskLockFileOpener opener(LockPath(), std::move(listing));
    locks->OpenLockFile(opener);
    return locks;
  }

  // A lock file that does not decode yields the one-element list "<corrupt>", so any name
  // comparison fails visibly instead of dereferencing an empty optional.
  std::vector<std::string> SlotNames() const {
    auto image = TLockFileImage::Decode(ReadFile(LockPath()));
    return image ? image->names : std::vector<std::string>{"<corrupt>"};
  }

  TDataEngine engine_;
  TTempDir dir_;
};

TEST_F(DirectoryLocksTest, NewLockFileTakesTheTablesPresentInListingOrder) {
  // Names take slots 1, 2 and 3 in listing order, so "ADDRESS" resolves to slot 2 and returns the
  // stored spelling "Address"; creating the file sets the counter to 1.
  auto locks = Open({"Provider", "Address", "InsurancePlan"});
  ASSERT_FALSE(locks->LockingDisabled());
  EXPECT_EQ(SlotNames(), (std::vector<std::string>{"Provider", "Address", "InsurancePlan"}));
  EXPECT_EQ(TLockFileImage::Decode(ReadFile(LockPath()))->change_counter, 1);
  EXPECT_EQ(locks->GetTableLocks("ADDRESS").Slot(), 2u);
  EXPECT_EQ(locks->GetTableLocks("address").TableName(), "Address");
}

TEST_F(DirectoryLocksTest, NewTableAppendsASlotAndMovesTheCounter) {
  auto first = Open({"Provider"});
  // The file already exists, so this listing is never used and the object starts from the one
  // stored name.
  auto second = Open({"ignored: the file exists"});
  EXPECT_EQ(second->SlotCount(), 1u);
  // An unknown name is appended as slot 2 and the counter moves from 1 to 2.
  EXPECT_EQ(second->GetTableLocks("Visit").Slot(), 2u);
  EXPECT_EQ(SlotNames(), (std::vector<std::string>{"Provider", "Visit"}));
  EXPECT_EQ(TLockFileImage::Decode(ReadFile(LockPath()))->change_counter, 2);
  // The first object learns the new slot from the changed counter.
  EXPECT_EQ(first->GetTableLocks("visit").Slot(), 2u);
  // Looking up a name the file already holds writes nothing, so the counter stays at 2.
  EXPECT_EQ(first->GetTableLocks("Provider").Slot(), 1u);
  EXPECT_EQ(TLockFileImage::Decode(ReadFile(LockPath()))->change_counter, 2);
}

TEST_F(DirectoryLocksTest, SecondProcessGetsTheSameSlots) {
  auto locks = Open({"Provider", "Address"});
  EXPECT_EQ(locks->GetTableLocks("Fresh").Slot(), 3u);
  // The child builds its own engine and lock object and reports the first failed check as exit
  // code 1, 2 or 3. It must see "Fresh" at 3, which the parent appended before forking, and its
  // own append lands at 4, which the parent then finds.
  const pid_t child = Fork([&] {
    TDataEngine engine;
    TDataDirectoryLocks other(engine, "child", QuickSettings());
    TDiskLockFileOpener opener(LockPath(), {});
    other.OpenLockFile(opener);
    if (other.GetTableLocks("fresh").Slot() != 3) return 1;
    if (other.GetTableLocks("ADDRESS").Slot() != 2) return 2;
    return other.GetTableLocks("ChildTable").Slot() == 4 ? 0 : 3;
  });
  ASSERT_EQ(Wait(child), 0);
  EXPECT_EQ(locks->GetTableLocks("childtable").Slot(), 4u);
}

TEST_F(DirectoryLocksTest, SlotLimitIs4096) {
  // 4095 names leave exactly one free slot under the 4096 limit; Open with an empty listing reads
  // them instead of creating the file.
  TLockFileImage full{.change_counter = 5};
  for (int i = 1; i <= 4095; ++i) full.names.push_back("T" + std::to_string(i));
  WriteFile(LockPath(), full.Encode());
  auto locks = Open();
  EXPECT_EQ(locks->SlotCount(), 4095u);
  EXPECT_EQ(locks->GetTableLocks("Last").Slot(), 4096u);
  // The 4097th name is refused with KILN_DATABASEFULL and not appended: the count stays 4096 in
  // memory and in the file, and existing names still resolve, "t17" to T17 at slot 17.
  EXPECT_EQ(CodeOf([&] { locks->GetTableLocks("OneTooMany"); }), KILN_DATABASEFULL);
  EXPECT_EQ(locks->SlotCount(), 4096u);
  EXPECT_EQ(SlotNames().size(), 4096u);
  EXPECT_EQ(locks->GetTableLocks("t17").Slot(), 17u);
}

TEST_F(DirectoryLocksTest, CorruptLockFileRaisesHeaderCorrupt) {
  // The explicit length keeps the embedded zero bytes. Decode refuses this image, so OpenLockFile
  // throws KILN_HEADERCORRUPT.
  WriteFile(LockPath(), std::string("\x01\x00\x00\x00\x40\x00\x00\x00\x03" "abc", 12));
  auto locks = std::make_unique<TDataDirectoryLocks>(engine_, "db", QuickSettings());
  TDiskLockFileOpener opener(LockPath(), {});
  EXPECT_EQ(CodeOf([&] { locks->OpenLockFile(opener); }), KILN_HEADERCORRUPT);
  // Nothing stays locked: a healthy file written now is readable by another object.
  WriteFile(LockPath(), TLockFileImage{.change_counter = 1, .names = {"A"}}.Encode());
  EXPECT_EQ(Open()->GetTableLocks("B").Slot(), 2u);
}

TEST_F(DirectoryLocksTest, UncreatableLockFileDisablesLocking) {
  TDataDirectoryLocks locks(engine_, "db", QuickSettings());
  // The parent directory does not exist, so the file can be neither opened nor created. The object
  // falls back to disabled locking and hands out slots in memory in lookup order: 1 for X, 2 for
  // Y.
  TDiskLockFileOpener opener(dir_.File("missing/kiln.lck"), {"A"});
  locks.OpenLockFile(opener);
  EXPECT_TRUE(locks.LockingDisabled());
  EXPECT_EQ(locks.GetTableLocks("X").Slot(), 1u);
  EXPECT_EQ(locks.GetTableLocks("Y").Slot(), 2u);
  EXPECT_EQ(locks.GetTableLocks("x").Slot(), 1u);
}

TEST_F(DirectoryLocksTest, ReadOnlyLockFileDisablesLockingAndEveryLockSucceeds) {
  // Creates the file holding Provider and drops the object at once, closing its descriptor before
  // the mode change.
  Open({"Provider"});
  // TDiskLockFile::Open checks the mode bits as well as access(), so mode 0444 makes the file
  // read-only even for root, and both later objects run with locking disabled.
  ASSERT_EQ(chmod(LockPath().c_str(), 0444), 0);
  auto first = Open();
  auto second = Open();
  ASSERT_TRUE(first->LockingDisabled());
  auto& a = first->GetTableLocks("Provider");
  auto& b = second->GetTableLocks("Provider");
  // Every conflicting lock below succeeds because no range is actually taken; the final comparison
  // shows the file was never rewritten.
  a.WriteLock(true);
  EXPECT_TRUE(b.ReadLock());
  b.WriteLock(true);
  first->LockDatabaseForTransaction();
  second->LockDatabaseForTransaction();
  first->WriteLockDatabase();
  second->WriteLockDatabase();
  a.WriteUnlock(true);
  b.WriteUnlock(true);
  first->WriteUnlockDatabase();
  const TLockFileImage unchanged{.change_counter = 1, .names = {"Provider"}};
  EXPECT_EQ(ReadFile(LockPath()), unchanged.Encode());
}

class TableLocksTest : public DirectoryLocksTest {};

// Two objects on the same slot in one process: read locks are shared, a second ReadLock on the
// same object returns false, and a write lock is refused while any reader holds the slot.
TEST_F(TableLocksTest, ReadersShareAndExcludeWritersInOneProcess) {
  auto one = Open({"Provider", "Address"});
  auto two = Open();
  auto& reader = one->GetTableLocks("Provider");
  auto& other = two->GetTableLocks("Provider");
  EXPECT_TRUE(reader.ReadLock());
  EXPECT_FALSE(reader.ReadLock());  // already held
  EXPECT_TRUE(other.ReadLock());
  other.ReadUnlock();
  // The failed write attempt leaves no flags set and releases the transaction byte it took, which
  // the next TransLock proves.
  EXPECT_EQ(CodeOf([&] { other.WriteLock(true); }), KILN_WRITELOCK);
  EXPECT_EQ(other.HeldFlags(), 0);
  // The transaction byte the failed call took is free again.
  EXPECT_TRUE(two->GetTableLocks("Provider").TransLock());
  other.TransUnlock();
  // Another slot is not affected.
  two->GetTableLocks("Address").WriteLock(true);
  two->GetTableLocks("Address").WriteUnlock(true);
  reader.ReadUnlock();
  // WriteLock(true) also holds the transaction byte. In the cross-process test, WriteLock(false)
  // leaves only kWriteHeld.
  other.WriteLock(true);
  EXPECT_EQ(other.HeldFlags(), TDataTableLocks::kWriteHeld | TDataTableLocks::kTransHeld);
  EXPECT_EQ(CodeOf([&] { reader.ReadLock(); }), KILN_READLOCK);
  EXPECT_EQ(CodeOf([&] { reader.TransLock(); }), KILN_TRANSLOCK);
  other.WriteUnlock(true);
  EXPECT_TRUE(reader.ReadLock());
}

TEST_F(TableLocksTest, ReadLockBlocksAnotherProcessesWriteLockUntilReleased) {
  auto locks = Open({"Provider"});
  auto& slot = locks->GetTableLocks("Provider");
  ASSERT_TRUE(slot.ReadLock());
  // Two pipes order the processes: the child tries its write only while the parent still reads,
  // and takes it only after the parent has released.
  TSignal child_tried, parent_released;
  const pid_t child = Fork([&] {
    TDataEngine engine;
    // Four retries with no wait, so the refused attempt returns quickly.
    TDataDirectoryLocks other(engine, "child", QuickSettings(false, 4));
    TDiskLockFileOpener opener(LockPath(), {});
    other.OpenLockFile(opener);
    auto& mine = other.GetTableLocks("Provider");
    EngineErrorCode refused = CodeOf([&] { mine.WriteLock(false); });
    child_tried.Send();
    if (refused != KILN_WRITELOCK) return 1;
    if (!mine.ReadLock()) return 2;  // readers share
    mine.ReadUnlock();
    parent_released.Receive();
    mine.WriteLock(false);
    return mine.HeldFlags() == TDataTableLocks::kWriteHeld ? 0 : 3;
  });
  child_tried.Receive();
  slot.ReadUnlock();
  parent_released.Send();
  EXPECT_EQ(Wait(child), 0);
}

// A counting lock file shows the attempt loop: retry count + 1 attempts.
TEST_F(TableLocksTest, FailedLockMakesRetryCountPlusOneAttempts) {
  auto holder = Open({"Provider"});
  holder->GetTableLocks("Provider").WriteLock(true);
  // Opening the file directly keeps a raw pointer to its attempt counter. Ownership passes to the
  // lock object, which outlives every use of the pointer.
  auto file = TDiskLockFile::Open(LockPath());
  TDiskLockFile* counter = file.get();
  TDataDirectoryLocks locks(engine_, "db", QuickSettings(false, 6));
  locks.AttachLockFile(std::move(file));
  auto& slot = locks.GetTableLocks("Provider");
  // The baseline is taken after the lookup, so attempts made by the lookup itself are not counted;
  // six retries give 6 + 1 = 7 attempts.
  const int before = counter->LockAttempts();
  EXPECT_EQ(CodeOf([&] { slot.ReadLock(); }), KILN_READLOCK);
  EXPECT_EQ(counter->LockAttempts() - before, 7);
}

TEST_F(TableLocksTest, WriteLockTakesOverOwnReadLock) {
  auto locks = Open({"Provider"});
  auto& slot = locks->GetTableLocks("Provider");
  ASSERT_TRUE(slot.ReadLock());
  slot.WriteLock(true);
  EXPECT_EQ(slot.HeldFlags(), TDataTableLocks::kWriteHeld | TDataTableLocks::kTransHeld);
  slot.ReadUnlock();  // nothing: the read byte went with the upgrade
  slot.WriteUnlock(true);
  EXPECT_EQ(slot.HeldFlags(), 0);
  // A second object taking the write lock shows that nothing from the upgrade was left held.
  auto other = Open();
  other->GetTableLocks("Provider").WriteLock(true);
}

TEST_F(TableLocksTest, DatabaseTransactionCoversEverySlot) {
  auto one = Open({"A", "B"});
  auto two = Open();
  // The database transaction lock covers the transaction bytes of all 4096 slots, so C, appended
  // afterwards as slot 3, is already covered, and TransLock on A returns false as already held.
  one->LockDatabaseForTransaction();
  EXPECT_TRUE(one->GetTableLocks("A").Holds(TDataTableLocks::kTransHeld));
  EXPECT_FALSE(one->GetTableLocks("A").TransLock());
  EXPECT_TRUE(one->GetTableLocks("C").Holds(TDataTableLocks::kTransHeld));  // appended meanwhile
  EXPECT_EQ(CodeOf([&] { two->GetTableLocks("B").TransLock(); }), KILN_TRANSLOCK);
  EXPECT_EQ(CodeOf([&] { two->GetTableLocks("C").WriteLock(true); }), KILN_WRITELOCK);
  EXPECT_EQ(CodeOf([&] { two->LockDatabaseForTransaction(); }), KILN_TRANSLOCK);
  // Table writes inside the transaction keep the covering lock.
  one->GetTableLocks("A").WriteLock(true);
  one->GetTableLocks("A").WriteUnlock(true);
  EXPECT_TRUE(one->GetTableLocks("A").Holds(TDataTableLocks::kTransHeld));
  // Releasing the database transaction clears every slot's transaction flag, so B's transaction
  // byte is free for the other object.
  one->UnlockDatabaseForTransaction();
  EXPECT_EQ(one->GetTableLocks("A").HeldFlags(), 0);
  EXPECT_TRUE(two->GetTableLocks("B").TransLock());
}

TEST_F(TableLocksTest, DatabaseWriteLockWaitsForEveryReader) {
  auto one = Open({"A", "B"});
  auto two = Open();
  ASSERT_TRUE(two->GetTableLocks("B").ReadLock());
  // A reader on any slot keeps the database write lock out, and the refusal is reported as
  // KILN_TRANSLOCK. Once granted, the database write lock blocks reads on every slot.
  EXPECT_EQ(CodeOf([&] { one->WriteLockDatabase(); }), KILN_TRANSLOCK);
  two->GetTableLocks("B").ReadUnlock();
  one->WriteLockDatabase();
  EXPECT_EQ(CodeOf([&] { two->GetTableLocks("A").ReadLock(); }), KILN_READLOCK);
  one->WriteUnlockDatabase();
  EXPECT_TRUE(two->GetTableLocks("A").ReadLock());
}

TEST_F(TableLocksTest, LockFileWriteLockSerialisesSlotLookups) {
  auto one = Open({"A"});
  auto two = Open();
  // While one object holds the lock-file write lock, another cannot take the lock-file read lock
  // or look up the unknown name B; after release, B is appended as slot 2.
  one->LockFileWriteLock();
  EXPECT_EQ(CodeOf([&] { two->GetTableLocks("B"); }), KILN_LOCKWRITELOCK);
  EXPECT_EQ(CodeOf([&] { two->LockFileReadLock(); }), KILN_LOCKREADLOCK);
  one->LockFileWriteUnlock();
  EXPECT_EQ(two->GetTableLocks("B").Slot(), 2u);
}

TEST_F(TableLocksTest, OffsetsNear2To63WorkAcrossProcesses) {
  // Large file support puts the ranges just below 2^63 - 1. The child checks that such offsets
  // still conflict across processes, and that the lock-file write lock is free while only a table
  // write is held.
  auto locks = Open({"Big"}, QuickSettings(true));
  auto& slot = locks->GetTableLocks("Big");
  slot.WriteLock(true);
  const pid_t child = Fork([&] {
    TDataEngine engine;
    TDataDirectoryLocks other(engine, "child", QuickSettings(true));
    TDiskLockFileOpener opener(LockPath(), {});
    other.OpenLockFile(opener);
    auto& mine = other.GetTableLocks("Big");
    if (CodeOf([&] { mine.ReadLock(); }) != KILN_READLOCK) return 1;
    if (CodeOf([&] { other.LockDatabaseForTransaction(); }) != KILN_TRANSLOCK) return 2;
    other.LockFileWriteLock();
    other.LockFileWriteUnlock();
    return 0;
  });
  EXPECT_EQ(Wait(child), 0);
  slot.WriteUnlock(true);
}

}  // namespace
}  // namespace kiln
