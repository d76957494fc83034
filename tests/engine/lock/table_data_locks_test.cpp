/*
 * Tests TTableDataLocks (record locks, the whole-table lock and semaphores) against real OFD locks
 * on a scratch data file. The fixture gives two lock objects their own descriptors on the same
 * file and their own fake hosts, so they conflict the way two users do. The fake host counts
 * read-lock begins and ends and change checks, and sets the retry count and whether a change is
 * reported. CodeOf turns engine errors into codes so that refusals can be asserted. A forked child
 * checks a conflict across processes, and the last test covers TRecordSet on its own.
 */
#include "engine/lock/table_data_locks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "access/engine_error.h"
#include "engine/core/data_engine.h"
#include "engine/lock/lock_test_support.h"

namespace kiln {
namespace {

using testing::Fork;
using testing::TDiskLockFile;
using testing::TSignal;
using testing::TTempDir;
using testing::Wait;

// Scripted host whose behaviour each test sets through its public fields. BeginRead sets
// newly_taken only when no read lock is held yet. Both BeginRead and CheckForChanges return
// report_change as their "changed" answer, which LockRecord and LockTable pass back to the caller.
class TFakeHost : public TTableLockHost {
 public:
  bool BeginRead(bool& newly_taken) override {
    ++begin_reads;
    newly_taken = !reading;
    reading = true;
    return report_change;
  }
  void EndRead() override {
    ++end_reads;
    reading = false;
  }
  bool CheckForChanges() override {
    ++checks;
    return report_change;
  }
  bool HoldsLockFileLock() const override { return reading; }
  bool InTransaction() const override { return in_transaction; }
  bool StrictChangeDetection() const override { return strict; }
  bool IsLocal() const override { return true; }
  TLockRetry RecordLockRetry() const override { return retry; }
  // Goes through a real engine so the failure comes out as the EKilnEngineError that CodeOf
  // catches, naming table "Provider".
  void RaiseTableError(std::uint16_t code) override { engine.RaiseError(code, {.table = "Provider"}); }

  TDataEngine engine;
  // The first value is the retry count, so {15, 0} gives 16 attempts. The second is the wait
  // between attempts; the child test below sets it to 1 for a 1 ms wait.
  TLockRetry retry{15, 0};
  bool report_change = false, reading = false, in_transaction = false, strict = false;
  int begin_reads = 0, end_reads = 0, checks = 0;
};

// Returns 0 when the action throws nothing. Exceptions that are not engine errors pass through and
// fail the test.
EngineErrorCode CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EKilnEngineError& error) {
    return error.EngineCode();
  }
  return 0;
}

class TableDataLocksTest : public ::testing::Test {
 protected:
  TableDataLocksTest() {
    // TDiskLockFile::Open only opens a file that already exists, so the data file is written
    // first.
    std::ofstream(DataPath()) << "data";
    file_ = TDiskLockFile::Open(DataPath());
    // A second Open gives a second descriptor, and OFD locks on different descriptors conflict
    // even inside one process.
    other_file_ = TDiskLockFile::Open(DataPath());
    locks_.SetTarget(file_.get());
    other_.SetTarget(other_file_.get());
  }
  std::string DataPath() const { return dir_.File("Provider.dat"); }

  TTempDir dir_;
  std::unique_ptr<TDiskLockFile> file_, other_file_;
  TFakeHost host_, other_host_;
  // Declared before locks_ and other_ so that it is initialized before they are built from it.
  const TLockRanges ranges_ = TLockRanges::ForLargeFileSupport(false);
  TTableDataLocks locks_{host_, ranges_};
  TTableDataLocks other_{other_host_, ranges_};
};

TEST_F(TableDataLocksTest, RecordLockedByOneUserIsRefusedToAnother) {
  // False means no change was seen. One read-lock begin and one end wrap the single attempt.
  EXPECT_FALSE(locks_.LockRecord(5));
  EXPECT_EQ(host_.begin_reads, 1);
  EXPECT_EQ(host_.end_reads, 1);
  other_host_.retry = {4, 0};
  const int before = other_file_->LockAttempts();
  // retry {4, 0} gives 4 retries plus the first try, 5 file lock attempts, each with its own read
  // lock.
  EXPECT_EQ(CodeOf([&] { other_.LockRecord(5); }), KILN_RECLOCKFAILED);
  EXPECT_EQ(other_file_->LockAttempts() - before, 5);
  EXPECT_EQ(other_host_.begin_reads, 5);  // a fresh read lock and change check per attempt
  EXPECT_EQ(other_host_.end_reads, 5);
  EXPECT_FALSE(other_.IsRecordLocked(5));
  // Only record 5 is taken, so a neighbouring record is still free for the other user.
  EXPECT_FALSE(other_.LockRecord(6));
  locks_.UnlockRecord(5);
  EXPECT_FALSE(other_.LockRecord(5));
}

TEST_F(TableDataLocksTest, RecordLockErrors) {
  // Valid records run from 1 to MaxRecordCount. A second lock of the same record and an unlock of
  // a record not held are both refused.
  EXPECT_EQ(CodeOf([&] { locks_.LockRecord(0); }), KILN_RECLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { locks_.LockRecord(ranges_.MaxRecordCount() + 1); }), KILN_RECLOCKFAILED);
  locks_.LockRecord(ranges_.MaxRecordCount());
  EXPECT_EQ(CodeOf([&] { locks_.LockRecord(ranges_.MaxRecordCount()); }), KILN_RECLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { locks_.UnlockRecord(3); }), KILN_UNLOCKFAILED);
}

TEST_F(TableDataLocksTest, ChangeSeenOnTheWayIsReported) {
  host_.report_change = true;
  EXPECT_TRUE(locks_.LockRecord(9));
  // In strict mode no new read lock is begun, which the unchanged begin_reads count shows.
  host_.strict = true;  // strict: the operation already holds the read lock
  host_.report_change = false;
  const int reads = host_.begin_reads;
  EXPECT_FALSE(locks_.LockRecord(10));
  EXPECT_EQ(host_.begin_reads, reads);
}

TEST_F(TableDataLocksTest, TransactionKeepsUnlockedRecordsUntilReleased) {
  // Inside a transaction, UnlockRecord moves the record to the kept set and the file lock stays
  // held.
  host_.in_transaction = true;
  locks_.LockRecord(7);
  locks_.UnlockRecord(7);
  EXPECT_TRUE(locks_.KeptRecords().Contains(7));
  EXPECT_FALSE(locks_.OwnRecords().Contains(7));
  EXPECT_EQ(CodeOf([&] { other_.LockRecord(7); }), KILN_RECLOCKFAILED);
  // Locking a kept record again takes nothing new and moves it back.
  locks_.LockRecord(7);
  EXPECT_TRUE(locks_.OwnRecords().Contains(7));
  EXPECT_FALSE(locks_.KeptRecords().Contains(7));
  locks_.UnlockRecord(7);
  // More kept records, across bitmap words and past the set's first growth: the
  // release walks them in its own order and must free every one.
  const std::uint64_t more[] = {1, 63, 64, 9'000};
  for (std::uint64_t record : more) {
    locks_.LockRecord(record);
    locks_.UnlockRecord(record);
  }
  // The transaction has to end before ReleaseTransactionLocks frees the kept records.
  host_.in_transaction = false;
  locks_.ReleaseTransactionLocks();
  EXPECT_TRUE(locks_.KeptRecords().Empty());
  EXPECT_FALSE(locks_.IsRecordLocked(7));
  EXPECT_FALSE(other_.LockRecord(7));
  for (std::uint64_t record : more) EXPECT_FALSE(other_.LockRecord(record)) << record;
}

TEST_F(TableDataLocksTest, WholeTableLockCoversEveryRecord) {
  other_.LockRecord(3);
  // Another user holds record 3, so both attempts fail with KILN_LOCKED.
  host_.retry = {2, 0};
  EXPECT_EQ(CodeOf([&] { locks_.LockTable(); }), KILN_LOCKED);
  other_.UnlockRecord(3);
  host_.report_change = true;
  // Succeeds once record 3 is free. The reported change comes from a single CheckForChanges call.
  EXPECT_TRUE(locks_.LockTable());
  EXPECT_EQ(host_.checks, 1);
  EXPECT_EQ(CodeOf([&] { locks_.LockTable(); }), KILN_LOCKED);
  EXPECT_FALSE(locks_.LockRecord(3));  // covered: nothing to do
  locks_.UnlockRecord(3);
  other_host_.retry = {1, 0};
  // The table lock reaches the last valid record, so even MaxRecordCount is refused to the other
  // user.
  EXPECT_EQ(CodeOf([&] { other_.LockRecord(ranges_.MaxRecordCount()); }), KILN_RECLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { other_.LockTable(); }), KILN_LOCKED);
  locks_.UnlockTable();
  EXPECT_EQ(CodeOf([&] { locks_.UnlockTable(); }), KILN_UNLOCKFAILED);
  other_.LockTable();
}

TEST_F(TableDataLocksTest, TableLockRefusedWhileHoldingRecords) {
  locks_.LockRecord(1);
  EXPECT_EQ(CodeOf([&] { locks_.LockTable(); }), KILN_LOCKED);
  locks_.UnlockAllRecords(TTableDataLocks::TRecordLockSet::Own);
  locks_.LockTable();
  host_.in_transaction = true;
  // Unlocking inside a transaction keeps the table lock instead of dropping it.
  locks_.UnlockTable();
  EXPECT_TRUE(locks_.TableLockKept());
  // {0, 0} means a single attempt and no retries.
  other_host_.retry = {0, 0};
  EXPECT_EQ(CodeOf([&] { other_.LockTable(); }), KILN_LOCKED);
  host_.in_transaction = false;
  locks_.ReleaseTransactionLocks();
  EXPECT_FALSE(locks_.HoldsWholeTable());
  other_.LockTable();
}

TEST_F(TableDataLocksTest, Semaphores) {
  const int before = file_->LockAttempts();
  // Semaphores run from 1 to 1024. Numbers outside that range are refused before any lock attempt
  // is made.
  EXPECT_FALSE(locks_.LockSemaphore(0));
  EXPECT_FALSE(locks_.LockSemaphore(1025));
  EXPECT_EQ(file_->LockAttempts(), before);  // no file touched
  EXPECT_TRUE(locks_.LockSemaphore(1));
  EXPECT_TRUE(locks_.LockSemaphore(1024));
  EXPECT_FALSE(locks_.LockSemaphore(1));
  other_host_.retry = {2, 0};
  EXPECT_FALSE(other_.LockSemaphore(1024));
  EXPECT_TRUE(other_.LockSemaphore(2));
  // Semaphore 2 belongs to the other user, so this object cannot unlock it.
  EXPECT_FALSE(locks_.UnlockSemaphore(2));
  EXPECT_TRUE(locks_.UnlockSemaphore(1024));
  EXPECT_TRUE(other_.LockSemaphore(1024));
  // Semaphores and records never meet the whole-table lock.
  other_.LockTable();
}

TEST_F(TableDataLocksTest, ReleaseAllFreesEverything) {
  locks_.LockRecord(2);
  host_.in_transaction = true;
  locks_.LockRecord(4);
  locks_.UnlockRecord(4);
  locks_.LockSemaphore(9);
  // Frees the own record 2, the kept record 4 and semaphore 9 in one call.
  locks_.ReleaseAll();
  EXPECT_FALSE(locks_.IsRecordLocked(2));
  EXPECT_FALSE(locks_.IsRecordLocked(4));
  EXPECT_FALSE(locks_.HoldsSemaphore(9));
  other_.LockTable();
  EXPECT_TRUE(other_.LockSemaphore(9));
}

// Default settings: 15 retries, i.e. 16 attempts; the wait is cut to 1 ms so the
// test counts attempts instead of waiting 1.5 s.
TEST_F(TableDataLocksTest, RecordLockedInAnotherProcessFailsAfterSixteenAttempts) {
  locks_.LockRecord(42);
  const pid_t child = Fork([&] {
    TFakeHost host;
    // 15 retries give 16 attempts on record 42, and the free record 43 adds one more, so 17 in
    // all. The nonzero return values show which check failed.
    host.retry = {15, 1};
    auto file = TDiskLockFile::Open(DataPath());
    TTableDataLocks locks(host, TLockRanges::ForLargeFileSupport(false));
    locks.SetTarget(file.get());
    if (CodeOf([&] { locks.LockRecord(42); }) != KILN_RECLOCKFAILED) return 1;
    if (locks.LockRecord(43)) return 2;
    return file->LockAttempts() == 17 ? 0 : 3;
  });
  EXPECT_EQ(Wait(child), 0);
}

// A new set holds 8192 records and grows to fit 9000. Adding 64 twice still counts it once,
// Members comes back ascending, and removing an absent or out-of-range record changes nothing.
TEST(RecordSet, GrowsAndListsMembersInOrder) {
  TRecordSet set;
  EXPECT_EQ(set.Capacity(), 8192u);
  for (std::uint64_t r : {9000u, 1u, 64u, 8191u, 63u}) set.Add(r);
  set.Add(64);
  EXPECT_GE(set.Capacity(), 9001u);
  EXPECT_EQ(set.Count(), 5u);
  EXPECT_EQ(set.Members(), (std::vector<std::uint64_t>{1, 63, 64, 8191, 9000}));
  set.Remove(64);
  set.Remove(100000);
  EXPECT_FALSE(set.Contains(64));
  EXPECT_FALSE(set.Contains(100000));
  EXPECT_EQ(set.Count(), 4u);
  set.Clear();
  EXPECT_TRUE(set.Empty());
  EXPECT_TRUE(set.Members().empty());
}

}  // namespace
}  // namespace kiln
