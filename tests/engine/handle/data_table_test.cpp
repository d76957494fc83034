// Table handles of a directory: the handle list, exclusive and shared use, change
// detection through the change counter, the table and record locks between
// sessions and processes, per-table and directory transactions, and a stress run
// of several processes incrementing one counter.
#include "engine/handle/data_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/blob/blob_file.h"
#include "engine/handle/record_lock_protocol.h"
#include "engine/lock/data_table_locks.h"
#include "engine/lock/lock_test_support.h"
#include "engine/table/record_view.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

using test::EngineCodeOf;
using test::Field;
using testing::Fork;
using testing::TSignal;
using testing::TTempDir;
using testing::Wait;
using Bytes = std::vector<std::uint8_t>;

// Three tries with no wait, so a contended lock fails at once instead of holding up the test.
TEngineSettings QuickLockSettings() {
  TEngineSettings settings;
  settings.table_read_lock_retry_count = settings.table_write_lock_retry_count = 3;
  settings.table_trans_lock_retry_count = 3;
  settings.table_read_lock_wait_time = settings.table_write_lock_wait_time = 0;
  settings.table_trans_lock_wait_time = 0;
  return settings;
}

// One engine, session and directory on a folder: what one process (or one session
// of it) sees.
struct TUser {
  // Each TUser has its own engine, so two of them in one process act as two users, and one in a
  // forked child acts as another process.
  explicit TUser(const std::string& path, TEngineSettings settings = QuickLockSettings()) {
    engine.SetSettings(settings);
    engine.Start();
    session = engine.CreateSession();
    // The session gets the same quick retries as the table settings.
    session->SetLockRetryCount(3);
    session->SetLockWaitTime(0);
    directory = session->OpenDirectory("Practice", path, false, false);
  }
  TDataTable* Open(const std::string& name = "Counter", bool exclusive = false) {
    return directory->OpenTable(name, name, false, false, exclusive, false);
  }

  TDataEngine engine;
  TDataSession* session = nullptr;
  TDataDirectory* directory = nullptr;
};

std::int64_t ValueOf(TDataTable& table, std::int32_t record) {
  // Fields()[1] is Value; a value that is missing reads as -1.
  Bytes image = table.DataFile().ReadRecord(record);
  return TConstRecordView(image).GetInteger(table.DataFile().Fields()[1]).value_or(-1);
}

void SetValue(TDataTable& table, std::int32_t record, std::int64_t value) {
  Bytes image = table.DataFile().ReadRecord(record);
  TRecordView(image).SetInteger(table.DataFile().Fields()[1], value);
  table.DataFile().WriteRecord(record, image);
}

std::int32_t Append(TDataTable& table, const std::string& name, std::int64_t value) {
  // The image is zero-filled and one record long; InsertRecord returns the new record number.
  Bytes image(table.DataFile().Header().record_size, 0);
  TRecordView view(image);
  view.SetString(table.DataFile().Fields()[0], name);
  view.SetInteger(table.DataFile().Fields()[1], value);
  return table.DataFile().InsertRecord(image);
}

void FlushShared(TDataTable& table) { table.FlushBuffers(false, false, false, false, false); }

class DataTableTest : public ::testing::Test {
 protected:
  DataTableTest() {
    // The creator's TUser is gone when the constructor ends. Each test therefore starts with no
    // handle open and with Counter holding record 1, "total", with value 0.
    TUser creator(dir_.Path());
    for (const char* name : {"Counter", "Other"})
      creator.directory->CreateTable(name, false, {},
                                     {Field("Name", FieldType::String, 10), Field("Value", FieldType::Integer)});
    TDataTable* counter = creator.Open();
    Append(*counter, "total", 0);
    FlushShared(*counter);
    creator.directory->CloseTable(counter, false, false);
  }

  TTempDir dir_;
};

TEST_F(DataTableTest, OneHandlePerNameCountingUses) {
  TUser user(dir_.Path());
  TDataTable* first = user.Open("Counter");
  // Blanks and case differ, yet the same handle comes back with its use count raised to 2.
  TDataTable* second = user.directory->OpenTable(" counter ", "Counter", false, false, false, false);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->UseCount(), 2);
  EXPECT_EQ(user.directory->TableCount(), 1u);
  user.directory->CloseTable(first, false, false);
  // Closing one use keeps the handle open; the second close removes it.
  EXPECT_EQ(user.directory->TableCount(), 1u);
  EXPECT_TRUE(first->IsOpen());
  user.directory->CloseTable(first, false, false);
  EXPECT_EQ(user.directory->TableCount(), 0u);
  TUser other(dir_.Path());
  TDataTable* foreign = other.Open();
  // A handle that belongs to another user's directory is refused and stays open.
  EXPECT_EQ(EngineCodeOf([&] { user.directory->CloseTable(foreign, false, false); }), KILN_OSENOENT);
  EXPECT_TRUE(foreign->IsOpen());
}

TEST_F(DataTableTest, KeepTablesOpenKeepsTheFilesOpen) {
  TUser user(dir_.Path());
  user.directory->SetKeepTablesOpen(true);
  TDataTable* table = user.Open();
  user.directory->CloseTable(table, false, false);
  ASSERT_EQ(user.directory->TableCount(), 1u);
  EXPECT_TRUE(table->IsOpen());
  // With KeepTablesOpen, closing the last use leaves an idle handle at use count 0, and the next
  // Open returns it.
  EXPECT_EQ(table->UseCount(), 0);
  EXPECT_EQ(user.Open(), table);
  user.directory->SetKeepTablesOpen(false);
  // Once the option is off, closing the idle handle removes it.
  user.directory->CloseTable(table, false, false);
  EXPECT_EQ(user.directory->TableCount(), 0u);
}

TEST_F(DataTableTest, ExclusiveAndSharedUseExcludeEachOther) {
  TUser user(dir_.Path());
  TDataTable* shared = user.Open();
  EXPECT_EQ(EngineCodeOf([&] { user.Open("Counter", true); }), KILN_OSEACCES);
  user.directory->CloseTable(shared, false, false);
  TDataTable* exclusive = user.Open("Counter", true);
  // An exclusive handle carries no Locks() object.
  EXPECT_EQ(exclusive->Locks(), nullptr);
  EXPECT_EQ(EngineCodeOf([&] { user.Open(); }), KILN_OSEACCES);

  // Another session of the process, and another process, are refused both ways.
  TUser other(dir_.Path());
  EXPECT_EQ(EngineCodeOf([&] { other.Open(); }), KILN_OSEACCES);
  // The child returns 0 when it is refused and 1 when it gets the table.
  const pid_t child = Fork([&] {
    TUser user(dir_.Path());
    return EngineCodeOf([&] { user.Open(); }) == KILN_OSEACCES ? 0 : 1;
  });
  EXPECT_EQ(Wait(child), 0);
  user.directory->CloseTable(exclusive, false, false);
  TDataTable* mine = user.Open();
  // While the parent's shared handle is open, an exclusive open from a child is refused too.
  const pid_t second = Fork([&] {
    TUser user(dir_.Path());
    return EngineCodeOf([&] { user.Open("Counter", true); }) == KILN_OSEACCES ? 0 : 1;
  });
  EXPECT_EQ(Wait(second), 0);
  user.directory->CloseTable(mine, false, false);
}

TEST_F(DataTableTest, SameSlotInTwoProcessesAndNewTablesAppendSlots) {
  TUser user(dir_.Path());
  TDataTable* table = user.Open();
  ASSERT_NE(table->Locks(), nullptr);
  const std::uint32_t slot = table->Locks()->Slot();
  user.directory->CreateTable("Later", false, {},
                              {Field("Name", FieldType::String, 10), Field("Value", FieldType::Integer)});
  // The child finds Counter at the parent's slot and opens Later first, so it appends Later's slot
  // and returns it as its exit status. That works only for slots below 256.
  const pid_t child = Fork([&] {
    TUser user(dir_.Path());
    if (user.Open()->Locks()->Slot() != slot) return 100;
    return static_cast<int>(user.Open("Later")->Locks()->Slot());  // appended by the child
  });
  const int later = Wait(child);
  EXPECT_EQ(later, static_cast<int>(slot) + 1);
  // The parent, opening Later after the child, gets the slot the child appended, one past
  // Counter's.
  EXPECT_EQ(user.Open("later")->Locks()->Slot(), static_cast<std::uint32_t>(later));
}

TEST_F(DataTableTest, RecordLockedInOneProcessFailsInTheOther) {
  TUser user(dir_.Path());
  TDataTable* table = user.Open();
  table->LockRecord(1);
  const pid_t child = Fork([&] {
    TUser user(dir_.Path());
    // More tries with a wait still fail while the parent holds the record. Afterwards the child
    // holds no lock on it.
    user.session->SetLockRetryCount(15);
    user.session->SetLockWaitTime(1);
    TDataTable* table = user.Open();
    if (EngineCodeOf([&] { table->LockRecord(1); }) != KILN_RECLOCKFAILED) return 1;
    return table->DataLocks().IsRecordLocked(1) ? 2 : 0;
  });
  EXPECT_EQ(Wait(child), 0);
  table->UnlockRecord(1);
}

// With LargeFileSupport the record bytes lie just below 2^63 - 1.
TEST_F(DataTableTest, LocksNear2To63WithLargeFileSupport) {
  TEngineSettings large = QuickLockSettings();
  large.large_file_support = true;
  TUser user(dir_.Path(), large);
  TDataTable* table = user.Open();
  table->LockRecord(1);
  table->LockSemaphore(1024);
  const pid_t child = Fork([&] {
    TUser user(dir_.Path(), large);
    TDataTable* table = user.Open();
    if (EngineCodeOf([&] { table->LockRecord(1); }) != KILN_RECLOCKFAILED) return 1;
    // With the parent holding record 1 and semaphore 1024, the child's table lock and semaphore
    // fail, yet record 2 is free.
    if (EngineCodeOf([&] { table->LockTable(); }) != KILN_LOCKED) return 2;
    if (table->LockSemaphore(1024)) return 3;
    table->LockRecord(2);
    return 0;
  });
  EXPECT_EQ(Wait(child), 0);
}

TEST_F(DataTableTest, TwoSessionsOfOneProcessExcludeEachOther) {
  TUser one(dir_.Path());
  TUser two(dir_.Path());
  TDataTable* a = one.Open();
  TDataTable* b = two.Open();
  a->LockRecord(1);
  EXPECT_EQ(EngineCodeOf([&] { b->LockRecord(1); }), KILN_RECLOCKFAILED);
  a->BeginRead();
  // A reader blocks a writer, readers share, and a writer blocks a reader, between sessions just
  // as between processes.
  EXPECT_EQ(EngineCodeOf([&] { b->BeginWrite(); }), KILN_WRITELOCK);
  b->BeginRead();  // readers share
  b->EndRead();
  a->EndRead();
  b->BeginWrite();
  EXPECT_EQ(EngineCodeOf([&] { a->BeginRead(); }), KILN_READLOCK);
  b->EndWrite();
  a->UnlockRecord(1);
  b->LockRecord(1);
}

TEST_F(DataTableTest, ReadLockBlocksAnotherProcessesWriteLock) {
  TUser user(dir_.Path());
  TDataTable* table = user.Open();
  table->BeginRead();
  // The signals order the two processes: the child tries its write only while the parent reads,
  // and writes only after the parent has ended its read.
  TSignal tried, released;
  const pid_t child = Fork([&] {
    TUser user(dir_.Path());
    TDataTable* table = user.Open();
    const bool refused = EngineCodeOf([&] { table->BeginWrite(); }) == KILN_WRITELOCK;
    table->BeginRead();
    table->EndRead();
    tried.Send();
    released.Receive();
    table->BeginWrite();
    table->EndWrite();
    return refused ? 0 : 1;
  });
  tried.Receive();
  table->EndRead();
  released.Send();
  EXPECT_EQ(Wait(child), 0);
}

TEST_F(DataTableTest, AppendedRecordIsSeenAtTheNextLock) {
  TUser user(dir_.Path());
  TDataTable* table = user.Open();
  EXPECT_EQ(table->DataFile().Header().record_count, 1);
  const pid_t child = Fork([&] {
    TUser user(dir_.Path());
    TDataTable* table = user.Open();
    table->BeginWrite();
    Append(*table, "new", 5);
    FlushShared(*table);
    table->EndWrite();
    return 0;
  });
  ASSERT_EQ(Wait(child), 0);
  EXPECT_EQ(table->DataFile().Header().record_count, 1);  // the cache is trusted until a lock
  // LockRecord returns true when its check finds the table changed, and it reloads the header, so
  // the child's record makes the count 2.
  EXPECT_TRUE(table->LockRecord(1));
  EXPECT_EQ(table->DataFile().Header().record_count, 2);
  EXPECT_EQ(ValueOf(*table, 2), 5);
  table->UnlockRecord(1);
  EXPECT_FALSE(table->LockRecord(2));  // nothing new since
}

TEST_F(DataTableTest, ChangedRecordIsReReadAfterTheChangeCheck) {
  TUser one(dir_.Path());
  TUser two(dir_.Path());
  TDataTable* reader = one.Open();
  EXPECT_EQ(ValueOf(*reader, 1), 0);  // now cached
  TDataTable* writer = two.Open();
  writer->BeginWrite();
  SetValue(*writer, 1, 41);
  FlushShared(*writer);
  writer->EndWrite();
  // The reader still sees its cached 0 after the writer's flush. BeginRead's change check returns
  // true and drops the stale copy, so 41 shows.
  EXPECT_EQ(ValueOf(*reader, 1), 0);
  EXPECT_TRUE(reader->BeginRead());
  EXPECT_EQ(ValueOf(*reader, 1), 41);
  reader->EndRead();
}

// A record lock is taken under the table read lock; asked to, the handle leaves
// that read lock held (the caller re-reads the record under it), so that no other
// user writes before the caller ends the read.
TEST_F(DataTableTest, RecordLockCanLeaveItsReadLockHeld) {
  TUser one(dir_.Path());
  TUser two(dir_.Path());
  TDataTable* a = one.Open();
  TDataTable* b = two.Open();
  bool kept = false;
  // Asked through kept, the handle leaves the read lock it took for the record lock held, and says
  // so.
  a->LockRecord(1, &kept);
  EXPECT_TRUE(kept);
  EXPECT_TRUE(a->Locks()->Holds(TDataTableLocks::kReadHeld));
  EXPECT_EQ(EngineCodeOf([&] { b->BeginWrite(); }), KILN_WRITELOCK);
  // Only the caller's EndRead frees the table for the other user's write.
  a->EndRead();
  b->BeginWrite();
  b->EndWrite();
  a->UnlockRecord(1);

  a->LockRecord(1);  // not asked: the read lock goes with the attempt
  EXPECT_FALSE(a->Locks()->Holds(TDataTableLocks::kReadHeld));
  a->UnlockRecord(1);
  a->BeginRead();  // held already: nothing is left to the caller
  a->LockRecord(1, &kept);
  EXPECT_FALSE(kept);
  a->EndRead();
  a->UnlockRecord(1);
}

// The change check brings everything the handle keeps of the files up to date: the
// field definitions, the BLOB file's header, and (DiscardBuffers' rebuild) the
// index definitions.
TEST_F(DataTableTest, ChangeCheckReReadsFieldDefinitionsAndTheBlobHeader) {
  {
    TUser creator(dir_.Path());
    creator.directory->CreateTable("Notes", false, {},
                                   {Field("Name", FieldType::String, 10), Field("Body", FieldType::Blob)});
  }
  TUser one(dir_.Path());
  TUser two(dir_.Path());
  TDataTable* reader = one.Open("Notes");
  TDataTable* writer = two.Open("Notes");
  ASSERT_NE(reader->BlobFile(), nullptr);
  writer->BeginWrite();
  TFieldDefinition renamed = writer->DataFile().Fields()[0];
  renamed.description = "Who wrote it";
  writer->DataFile().ChangeFieldAttributes(1, renamed);
  writer->BlobFile()->MarkHeaderChanged();
  writer->FlushBuffers(false, true, false, true, false);
  writer->EndWrite();
  // Until the change check, the reader keeps the old field description and an older BLOB change
  // count.
  EXPECT_EQ(reader->DataFile().Fields()[0].description, "");
  EXPECT_NE(reader->BlobFile()->ChangeCount(), writer->BlobFile()->ChangeCount());
  // CheckForChanges returns true and re-reads both.
  EXPECT_TRUE(reader->CheckForChanges());
  EXPECT_EQ(reader->DataFile().Fields()[0].description, "Who wrote it");
  EXPECT_EQ(reader->BlobFile()->ChangeCount(), writer->BlobFile()->ChangeCount());
}

TEST_F(DataTableTest, DiscardBuffersTrimsAndRebuildsTheIndexDefinitionsWhenAsked) {
  TUser one(dir_.Path());
  TUser two(dir_.Path());
  TDataTable* table = one.Open();
  TDataTable* other = two.Open();
  // Inside a transaction the cache grows past its limit instead of writing back.
  one.directory->StartTransaction();
  const std::uint32_t limit = table->DataFile().MaxBufferCount();
  // limit + 1 appends go one past the buffer maximum.
  for (std::uint32_t i = 0; i <= limit; ++i) Append(*table, "row", i);
  one.directory->Rollback();
  EXPECT_EQ(table->DataFile().BufferLimit(), limit) << "a rollback trims";
  one.directory->StartTransaction();
  for (std::uint32_t i = 0; i <= limit; ++i) Append(*table, "row", i);
  const std::uint32_t grown = table->DataFile().BufferLimit();
  ASSERT_GT(grown, limit);
  // Without its first two flags, DiscardBuffers empties the cache but keeps the grown limit; with
  // both flags true the limit drops back.
  table->DiscardBuffers(false, false, false);
  EXPECT_EQ(table->DataFile().BufferCount(), 0u);
  EXPECT_EQ(table->DataFile().BufferLimit(), grown);
  table->DiscardBuffers(true, true, false);
  EXPECT_EQ(table->DataFile().BufferLimit(), limit);
  one.directory->Rollback();

  // Another user adds an index definition: only a rebuild of the index cache shows it.
  other->BeginWrite();
  TIndexDescriptor by_value;
  by_value.name = "ByValue";
  // Field numbers count from 1 here, as ChangeFieldAttributes(1, …) changing Fields()[0] shows, so
  // 2 is Value.
  by_value.SetFields({2});
  other->IndexFile()->AddSecondary(by_value, other->DataFile().Fields());
  other->FlushBuffers(false, false, false, false, true);
  other->EndWrite();
  // A plain discard leaves the index definitions cached, so no secondary index shows until the
  // third flag asks for a rebuild.
  table->DiscardBuffers(false, false, false);
  EXPECT_EQ(table->IndexFile()->SecondaryCount(), 0);
  table->DiscardBuffers(false, false, true);
  EXPECT_EQ(table->IndexFile()->SecondaryCount(), 1);
}

// Files with the read-only attribute: as root every file is writable, so the check
// runs in a child that gives up root first.
TEST_F(DataTableTest, AReadOnlyBlobFileMakesTheTableReadOnly) {
  {
    TUser creator(dir_.Path());
    creator.directory->CreateTable("Notes", false, {},
                                   {Field("Name", FieldType::String, 10), Field("Body", FieldType::Blob)});
  }
  // The directory and the other files are opened to all, so the unprivileged child can use them;
  // only the BLOB file is read-only.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0777), 0);
  for (const char* file : {"Notes.dat", "Notes.idx", "kiln.lck"}) ::chmod(dir_.File(file).c_str(), 0666);
  ASSERT_EQ(::chmod(dir_.File("Notes.blb").c_str(), 0444), 0);
  const pid_t child = Fork([&] {
    // The group is set first, because after setuid the process can no longer change it. A return
    // of 2 means root could not be given up.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
    TUser user(dir_.Path());
    TDataTable* table = user.Open("Notes");
    if (table->DataFile().ReadOnly()) return 3;  // the data file itself is writable
    return table->ReadOnly() && table->ReadOnlyByAttribute() ? 0 : 1;
  });
  EXPECT_EQ(Wait(child), 0);
}

TEST_F(DataTableTest, RestrictedTransactionKeepsRecordLocksAndRollsBack) {
  TUser user(dir_.Path());
  TUser other(dir_.Path());
  TDataTable* table = user.Open();
  const std::vector<std::string> tables = {"Counter", "Other"};
  // The transaction is restricted to the two listed tables: Other is opened for it, and the
  // transaction lock is held.
  user.directory->StartTransaction(&tables);
  EXPECT_TRUE(table->InTransaction());
  EXPECT_TRUE(table->Locks()->Holds(TDataTableLocks::kTransHeld));
  TDataTable* other_table = user.directory->FindTable("Other");
  ASSERT_NE(other_table, nullptr);
  EXPECT_TRUE(other_table->InTransaction());

  table->LockRecord(1);
  table->BeginWrite();
  SetValue(*table, 1, 99);
  Append(*table, "tx", 1);
  FlushShared(*table);
  table->EndWrite();
  table->UnlockRecord(1);  // kept for the transaction
  TDataTable* theirs = other.Open();
  // The other user can neither lock the kept record nor write while the transaction runs.
  EXPECT_EQ(EngineCodeOf([&] { theirs->LockRecord(1); }), KILN_RECLOCKFAILED);
  EXPECT_EQ(EngineCodeOf([&] { theirs->BeginWrite(); }), KILN_WRITELOCK);

  // The rollback drops both the changed value and the appended record.
  user.directory->Rollback();
  EXPECT_FALSE(table->InTransaction());
  EXPECT_EQ(table->DataFile().Header().record_count, 1);
  EXPECT_EQ(ValueOf(*table, 1), 0);
  EXPECT_EQ(user.directory->FindTable("Other"), nullptr);  // held only by the transaction
  // The other user can now lock and write, and sees the original 0.
  theirs->LockRecord(1);
  theirs->BeginWrite();
  EXPECT_EQ(ValueOf(*theirs, 1), 0);
  theirs->EndWrite();
}

TEST_F(DataTableTest, CommitWritesAndReleasesTheKeptLocks) {
  TUser user(dir_.Path());
  TUser other(dir_.Path());
  TDataTable* table = user.Open();
  user.directory->StartTransaction();  // unrestricted
  table->LockRecord(1);
  SetValue(*table, 1, 7);
  FlushShared(*table);
  table->UnlockRecord(1);
  TDataTable* theirs = other.Open();
  EXPECT_EQ(EngineCodeOf([&] { theirs->BeginWrite(); }), KILN_WRITELOCK);
  // While the transaction runs, the other user can neither write nor start a transaction of its
  // own.
  EXPECT_EQ(EngineCodeOf([&] { other.directory->StartTransaction(); }), KILN_TRANSLOCK);
  // The commit writes the change and releases the record lock kept since UnlockRecord.
  user.directory->Commit(false, true);
  EXPECT_FALSE(table->InTransaction());
  EXPECT_FALSE(table->DataLocks().IsRecordLocked(1));
  EXPECT_TRUE(theirs->LockRecord(1));  // the commit moved the counter
  EXPECT_EQ(ValueOf(*theirs, 1), 7);
}

TEST_F(DataTableTest, FailedRestrictedStartLeavesNothingLocked) {
  TUser user(dir_.Path());
  TUser other(dir_.Path());
  TDataTable* counter = user.Open("Counter");
  TDataTable* theirs = other.Open("Other");
  // Another user holds Other's transaction lock, so a restricted start that covers Other fails.
  ASSERT_TRUE(theirs->Locks()->TransLock());
  const std::vector<std::string> tables = {"Other", "Counter"};
  EXPECT_EQ(EngineCodeOf([&] { user.directory->StartTransaction(&tables); }), KILN_TRANSLOCK);
  EXPECT_FALSE(user.directory->InTransaction());
  EXPECT_FALSE(counter->InTransaction());
  // Nothing from the failed start stays held: Counter has no lock flags, and another user can take
  // its transaction lock at once.
  EXPECT_EQ(counter->Locks()->HeldFlags(), 0);
  EXPECT_EQ(user.directory->TableCount(), 1u);  // "Other" was opened for the transaction only
  TDataTable* second = other.Open("Counter");
  EXPECT_TRUE(second->Locks()->TransLock());
  second->Locks()->TransUnlock();
  theirs->Locks()->TransUnlock();
  // With both transaction locks released, the same start succeeds.
  user.directory->StartTransaction(&tables);
  EXPECT_TRUE(user.directory->RestrictedTransaction());
  user.directory->Commit(false, true);
  EXPECT_EQ(counter->Locks()->HeldFlags(), 0);
}

TEST_F(DataTableTest, CreatingATableInUseIsRefused) {
  TUser user(dir_.Path());
  TDataTable* table = user.Open();
  const auto fields = std::vector{Field("Name", FieldType::String, 10), Field("Value", FieldType::Integer)};
  // The name matches the open Counter regardless of case, so creating it is refused.
  EXPECT_EQ(EngineCodeOf([&] { user.directory->CreateTable("COUNTER", false, {}, fields); }), KILN_OSEACCES);
  user.directory->SetKeepTablesOpen(true);
  user.directory->CloseTable(table, false, false);
  ASSERT_EQ(user.directory->TableCount(), 1u);
  user.directory->CreateTable("Counter", false, {}, fields);  // the idle handle goes first
  // The new table starts with no records.
  EXPECT_EQ(user.Open()->DataFile().Header().record_count, 0);
}

TEST_F(DataTableTest, TablesOpenedDuringAnUnrestrictedTransactionJoinIt) {
  TUser user(dir_.Path());
  user.directory->StartTransaction();
  TDataTable* table = user.Open("Other");
  EXPECT_TRUE(table->InTransaction());
  user.directory->CloseTable(table, false, false);
  EXPECT_EQ(user.directory->TableCount(), 1u);  // kept by the transaction
  user.directory->Commit(false, true);
  EXPECT_EQ(user.directory->TableCount(), 0u);
}

TRecordHash HashOf(TDataTable& table, std::int32_t record) {
  Bytes image = table.DataFile().ReadRecord(record);
  return TConstRecordView(image).RecordHash();
}

// Another user's update of record 1: a new value and a new RecordHash.
void UpdateElsewhere(const std::string& path, std::int64_t value) {
  TUser other(path);
  TDataTable* table = other.Open();
  table->BeginWrite();
  Bytes image = table->DataFile().ReadRecord(1);
  TRecordView view(image);
  view.SetInteger(table->DataFile().Fields()[1], value);
  // The hash is recomputed from the changed image, so hashes taken before no longer match.
  view.SetRecordHash(table->DataFile().RecordHash(image));
  table->DataFile().WriteRecord(1, image);
  FlushShared(*table);
  table->EndWrite();
}

TEST_F(DataTableTest, PessimisticEditLocksAndComparesTheRecordHash) {
  TUser user(dir_.Path());
  TUser other(dir_.Path());
  TDataTable* table = user.Open();
  TRecordLockProtocol mine(*table, TLockProtocol::Pessimistic);
  const TRecordHash held = HashOf(*table, 1);
  // A pessimistic StartEdit locks the record at once, so a second user's StartEdit is refused.
  mine.StartEdit(1, held);
  EXPECT_TRUE(table->DataLocks().IsRecordLocked(1));
  TRecordLockProtocol theirs(*other.Open(), TLockProtocol::Pessimistic);
  EXPECT_EQ(EngineCodeOf([&] { theirs.StartEdit(1, held); }), KILN_RECLOCKFAILED);
  mine.LockForPost(1, held);
  mine.EndEdit(1);
  EXPECT_FALSE(table->DataLocks().IsRecordLocked(1));

  UpdateElsewhere(dir_.Path(), 12);
  // The held hash is now stale: StartEdit raises KILN_KEYORRECDELETED and leaves no lock behind.
  EXPECT_EQ(EngineCodeOf([&] { mine.StartEdit(1, held); }), KILN_KEYORRECDELETED);
  EXPECT_FALSE(table->DataLocks().IsRecordLocked(1));
  mine.StartEdit(1, HashOf(*table, 1));  // the re-read copy edits fine
  mine.EndEdit(1);
}

TEST_F(DataTableTest, OptimisticEditLocksOnlyForThePost) {
  TUser user(dir_.Path());
  TDataTable* table = user.Open();
  TRecordLockProtocol mine(*table, TLockProtocol::Optimistic);
  const TRecordHash held = HashOf(*table, 1);
  // An optimistic StartEdit takes no lock; only LockForPost does.
  mine.StartEdit(1, held);
  EXPECT_FALSE(table->DataLocks().IsRecordLocked(1));
  mine.LockForPost(1, held);
  EXPECT_TRUE(table->DataLocks().IsRecordLocked(1));
  mine.EndEdit(1);

  mine.StartEdit(1, held);
  UpdateElsewhere(dir_.Path(), 13);
  // The stale hash is found at the post, which raises and leaves the record unlocked.
  EXPECT_EQ(EngineCodeOf([&] { mine.LockForPost(1, held); }), KILN_KEYORRECDELETED);
  EXPECT_FALSE(table->DataLocks().IsRecordLocked(1));
  // Record 2 does not exist, since the fixture added only one record, and StartEdit raises the
  // same code.
  EXPECT_EQ(EngineCodeOf([&] { mine.StartEdit(2, held); }), KILN_KEYORRECDELETED);
}

// Four processes each add 2,000 to a counter kept in one record, one increment at
// a time under the table write lock and the record lock, reading the record through
// their own caches: lost updates or stale caches show in the total.
TEST_F(DataTableTest, StressFourProcessesIncrementOneCounter) {
  constexpr int kProcesses = 4;
  constexpr int kCycles = 2'000;
  TEngineSettings settings = QuickLockSettings();
  // A million tries with a wait of 1, so each process waits its turn instead of failing.
  settings.table_read_lock_retry_count = settings.table_write_lock_retry_count = 1'000'000;
  settings.table_read_lock_wait_time = settings.table_write_lock_wait_time = 1;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(Fork([&] {
      TUser user(dir_.Path(), settings);
      TDataTable* table = user.Open();
      for (int cycle = 0; cycle < kCycles; ++cycle) {
        // The write lock comes first, then the record lock, then the read. The lock's change check
        // discards the stale cached value, so each increment builds on the previous flush.
        table->BeginWrite();
        table->LockRecord(1);
        SetValue(*table, 1, ValueOf(*table, 1) + 1);
        FlushShared(*table);
        table->UnlockRecord(1);
        table->EndWrite();
      }
      return 0;
    }));
  }
  for (pid_t child : children) EXPECT_EQ(Wait(child), 0);
  TUser user(dir_.Path());
  TDataTable* table = user.Open();
  // 4 processes × 2,000 increments = 8,000; a lost update leaves the total short.
  EXPECT_EQ(ValueOf(*table, 1), kProcesses * kCycles);
}

}  // namespace
}  // namespace kiln
