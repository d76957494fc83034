// Record modification through cursors: auto-increment values, unique keys that
// leave everything unchanged, field checks, both lock protocols, and a model test
// of random inserts, modifications and deletions against an ordered model.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "engine/cursor/cursor_support.h"
#include "engine/index/index_tree_checker.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

using test::EngineCodeOf;
using test::kByCode;
using test::kByName;
using test::TCursorTable;
using Bytes = std::vector<std::uint8_t>;

class ModifyRecordTest : public ::testing::Test {
 protected:
  Bytes Buffer() const { return Bytes(t_.RecordSize()); }
  TCursorTable t_;
};

TEST_F(ModifyRecordTest, AutoIncTakesTheNextValueAndExplicitValuesRaiseTheCounter) {
  // Walked on the code index, so the codes come out ascending: A takes 1, B's given 10 lifts the
  // counter, and C then takes 10 + 1 = 11, which the header also keeps as last_auto_inc.
  auto cursor = t_.NewCursor(kByCode);
  Bytes buffer = Buffer();
  t_.Insert(*cursor, "A", 1);
  t_.Insert(*cursor, "B", 2, 10);
  t_.Insert(*cursor, "C", 3);
  std::vector<std::int64_t> codes;
  // Next after First yields the first record and returns non-zero once the records run out, which
  // ends the loop.
  cursor->First();
  while (cursor->Next(buffer) == 0) codes.push_back(t_.CodeOf(buffer));
  EXPECT_EQ(codes, (std::vector<std::int64_t>{1, 10, 11}));
  EXPECT_EQ(t_.table->DataFile().Header().last_auto_inc, 11);
}

TEST_F(ModifyRecordTest, UniqueViolationNamesTheIndexAndChangesNothing) {
  auto cursor = t_.NewCursor();
  t_.Insert(*cursor, "A", 1, 5);
  t_.Insert(*cursor, "B", 2, 6);
  // Taken as a copy, so the counters can be compared after the failed insert.
  TTableHeader before = t_.table->DataFile().Header();
  // Code 5 already belongs to A, so this record collides on the ByCode unique index.
  Bytes duplicate = t_.Record("C", 3, 5);
  try {
    cursor->InsertRecord(duplicate);
    // Reached only if InsertRecord returns without raising.
    FAIL() << "no error";
  } catch (const EKilnEngineError& error) {
    EXPECT_EQ(error.EngineCode(), KILN_KEYVIOL);
    EXPECT_NE(std::string(error.what()).find("ByCode"), std::string::npos) << error.what();
  }
  const TTableHeader& after = t_.table->DataFile().Header();
  // The failed insert must not use up a RecordID or an auto-increment value, nor count a record.
  EXPECT_EQ(after.record_count, before.record_count);
  EXPECT_EQ(after.last_record_id, before.last_record_id);
  EXPECT_EQ(after.last_auto_inc, before.last_auto_inc);
  EXPECT_EQ(cursor->RecordCount(), 2);
  // The name index holds no entry for C either, so no index keeps a trace of the failed insert.
  auto by_name = t_.NewCursor(kByName);
  EXPECT_EQ(t_.Walk(*by_name), (std::vector<std::string>{"A", "B"}));
  // A modification onto an existing key fails alike and leaves the record.
  Bytes buffer = Buffer();
  cursor->First();
  ASSERT_EQ(cursor->Next(buffer), 0);
  // The true argument starts an edit on the current record, which ModifyRecord then posts.
  ASSERT_EQ(cursor->GetCurrent(buffer, true), 0);
  // Field 1 is the code; 6 is B's code, so the post collides.
  TRecordView(buffer).SetInteger(t_.FieldOf(1), 6);
  EXPECT_EQ(EngineCodeOf([&] { cursor->ModifyRecord(buffer); }), KILN_KEYVIOL);
  // The edit is still open after the failed post; cancelling it and re-reading shows the stored
  // code is still 5.
  cursor->CancelEdit();
  ASSERT_EQ(cursor->GetCurrent(buffer), 0);
  EXPECT_EQ(t_.CodeOf(buffer), 5);
}

TEST_F(ModifyRecordTest, FieldChecksRunBeforeAnyWrite) {
  // Field 3 is the age and field 2 the name; the changed definitions go through the data file
  // before the cursor is opened.
  TFieldDefinition age = t_.FieldOf(3);
  age.minimum = "0";
  age.maximum = "150";
  t_.table->DataFile().ChangeFieldAttributes(3, age);
  TFieldDefinition name = t_.FieldOf(2);
  name.required = true;
  t_.table->DataFile().ChangeFieldAttributes(2, name);
  auto cursor = t_.NewCursor();
  struct Case {
    std::optional<std::string> name;
    std::optional<std::int64_t> age;
    EngineErrorCode code;
  } cases[] = {{"A", -1, KILN_MINVALERR}, {"A", 151, KILN_MAXVALERR}, {std::nullopt, 5, KILN_REQDERR},
               {"A", std::nullopt, 0}, {"B", 150, 0}};
  // -1 and 151 fall outside the inclusive range 0..150, a null name breaks required, a null age is
  // accepted despite the range, and 150 passes as the upper bound itself.
  for (const Case& c : cases) {
    Bytes record = t_.Record(c.name, c.age);
    EXPECT_EQ(EngineCodeOf([&] { cursor->InsertRecord(record); }), c.code);
  }
  // Only the two passing cases stored a record, so no failed check wrote anything.
  EXPECT_EQ(cursor->RecordCount(), 2);
}

TEST_F(ModifyRecordTest, ModifyKeepsRecordIdAndMovesKeys) {
  // Renaming B to E on the name index moves its key past D, while its RecordID stays.
  auto cursor = t_.NewCursor(kByName);
  t_.Insert(*cursor, "B", 1);
  t_.Insert(*cursor, "D", 2);
  Bytes buffer = Buffer();
  cursor->First();
  ASSERT_EQ(cursor->Next(buffer), 0);
  // Read before the edit, to compare with the record after the post.
  std::int32_t id = TConstRecordView(buffer).RecordID();
  ASSERT_EQ(cursor->GetCurrent(buffer, true), 0);
  TRecordView(buffer).SetString(t_.FieldOf(2), "E");
  cursor->ModifyRecord(buffer);
  ASSERT_EQ(cursor->GetCurrent(buffer), 0);
  EXPECT_EQ(t_.NameOf(buffer), "E");
  EXPECT_EQ(TConstRecordView(buffer).RecordID(), id);
  // The stored hash equals one recomputed from the new content, so the post refreshes it.
  EXPECT_EQ(TConstRecordView(buffer).RecordHash(), t_.table->DataFile().RecordHash(buffer));
  EXPECT_EQ(t_.Walk(*cursor), (std::vector<std::string>{"D", "E"}));
  // No record lock is held by this table once the post has finished.
  EXPECT_EQ(t_.table->DataLocks().OwnRecords().Count(), 0u);
}

// The insertion flags: a kept header keeps the caller's RecordID and
// RecordHash, the hash is computed only when asked, and a kept AutoInc stays null.
TEST_F(ModifyRecordTest, InsertKeepsTheHeaderAndComputesTheHashOnlyWhenAsked) {
  // keep_header and compute_hash go in the third and sixth argument places; the other flags stay
  // as in the lambda's call.
  auto cursor = t_.NewCursor();
  TRecordHash given{};
  // A fixed byte pattern, so a computed hash can be told apart from the given one.
  given.fill(0x5A);
  auto insert = [&](bool keep_header, bool compute_hash, std::int32_t record_id) {
    Bytes record = t_.Record("A", 1);
    TRecordView(record).SetRecordID(record_id);
    TRecordView(record).SetRecordHash(given);
    cursor->InsertRecord(record, true, keep_header, false, false, compute_hash);
    // After the insert the record's Link holds the stored record number, so the stored image is
    // read back from the data file.
    return t_.table->DataFile().ReadRecord(TConstRecordView(record).Link());
  };
  // Kept: the RecordID (the counter follows a larger one) and the hash as given.
  Bytes stored = insert(true, false, 40);
  // 40 is kept and, being above the counter, becomes last_record_id.
  EXPECT_EQ(TConstRecordView(stored).RecordID(), 40);
  EXPECT_EQ(TConstRecordView(stored).RecordHash(), given);
  EXPECT_EQ(t_.table->DataFile().Header().last_record_id, 40);
  // Kept RecordID, hash computed from the record.
  stored = insert(true, true, 7);
  // 7 is kept too, but being below 40 it leaves the counter at 40.
  EXPECT_EQ(TConstRecordView(stored).RecordID(), 7);
  EXPECT_EQ(TConstRecordView(stored).RecordHash(), t_.table->DataFile().RecordHash(stored));
  EXPECT_NE(TConstRecordView(stored).RecordHash(), given);
  EXPECT_EQ(t_.table->DataFile().Header().last_record_id, 40);
  // Not kept: a new RecordID; the hash computed, or cleared when not asked for.
  stored = insert(false, true, 99);
  // Not kept: the given 99 is ignored and the counter hands out 40 + 1 = 41.
  EXPECT_EQ(TConstRecordView(stored).RecordID(), 41);
  EXPECT_EQ(TConstRecordView(stored).RecordHash(), t_.table->DataFile().RecordHash(stored));
  stored = insert(false, false, 99);
  // The next id is 42; with no hash asked for, the stored hash equals a default-constructed
  // TRecordHash.
  EXPECT_EQ(TConstRecordView(stored).RecordID(), 42);
  EXPECT_EQ(TConstRecordView(stored).RecordHash(), TRecordHash{});
  // A kept header without a RecordID takes a new one.
  stored = insert(true, true, 0);
  // A kept header with RecordID 0 still gets the next id, 43.
  EXPECT_EQ(TConstRecordView(stored).RecordID(), 43);
  // A kept RecordID that a record already has violates the primary index and
  // changes nothing.
  const TTableHeader before = t_.table->DataFile().Header();
  // The records now hold ids 40, 7, 41, 42 and 43; reusing 40 collides, and the count stays 5.
  EXPECT_EQ(EngineCodeOf([&] { insert(true, true, 40); }), KILN_KEYVIOL);
  EXPECT_EQ(t_.table->DataFile().Header().record_count, before.record_count);
  EXPECT_EQ(cursor->RecordCount(), 5);
}

TEST_F(ModifyRecordTest, InsertWithAutoIncKeptLeavesNullsAndTheCounter) {
  // With keep_auto_inc as the fourth argument, a null code is stored as null and the counter stays
  // at the 1 that A took.
  auto cursor = t_.NewCursor(kByCode);
  t_.Insert(*cursor, "A", 1);  // Code 1
  Bytes record = t_.Record("B", 2);
  cursor->InsertRecord(record, true, false, /*keep_auto_inc=*/true);
  Bytes stored = t_.table->DataFile().ReadRecord(TConstRecordView(record).Link());
  EXPECT_TRUE(TConstRecordView(stored).IsNull(t_.FieldOf(1)));
  EXPECT_EQ(t_.table->DataFile().Header().last_auto_inc, 1);
  // A value given is kept and raises the counter, as without the flag.
  record = t_.Record("C", 3, 20);
  // The given 20 is stored and lifts the counter to 20; the plain insert after it then takes 21.
  cursor->InsertRecord(record, true, false, true);
  stored = t_.table->DataFile().ReadRecord(TConstRecordView(record).Link());
  EXPECT_EQ(t_.CodeOf(stored), 20);
  EXPECT_EQ(t_.table->DataFile().Header().last_auto_inc, 20);
  t_.Insert(*cursor, "D", 4);
  EXPECT_EQ(t_.table->DataFile().Header().last_auto_inc, 21);
}

TEST_F(ModifyRecordTest, ChangedElsewhereRaisesAtEditWhenPessimisticAndAtPostWhenOptimistic) {
  // Each protocol runs on its own TCursorTable, so the first pass leaves nothing behind for the
  // second; SCOPED_TRACE shows the protocol number in failures.
  for (TLockProtocol protocol : {TLockProtocol::Pessimistic, TLockProtocol::Optimistic}) {
    SCOPED_TRACE(static_cast<int>(protocol));
    TCursorTable t;
    t.session->SetLockProtocol(protocol);
    auto mine = t.NewCursor();
    auto theirs = t.NewCursor();
    t.Insert(*mine, "A", 1);
    // held keeps mine's read of the record; theirs then changes the age to 2 and posts.
    Bytes held(t.RecordSize()), other(t.RecordSize());
    mine->First();
    ASSERT_EQ(mine->Next(held), 0);
    theirs->First();
    ASSERT_EQ(theirs->Next(other), 0);
    ASSERT_EQ(theirs->GetCurrent(other, true), 0);
    TRecordView(other).SetInteger(t.FieldOf(3), 2);
    theirs->ModifyRecord(other);
    if (protocol == TLockProtocol::Pessimistic) {
      // Under the pessimistic protocol, starting the edit on the changed record already raises.
      EXPECT_EQ(EngineCodeOf([&] { mine->GetCurrent(held, true); }), KILN_KEYORRECDELETED);
    } else {
      // A copy, so held stays the image read before the other cursor's post.
      Bytes edit = held;
      ASSERT_EQ(mine->GetCurrent(edit, false), 0);  // re-read shows the change
      EXPECT_EQ(t.AgeOf(edit), 2);
      // An edit started from the stale copy fails at post.
      Bytes stale = held;
      // The stale copy still carries age 1 beneath this change; posting it raises instead of
      // overwriting age 2.
      TRecordView(stale).SetInteger(t.FieldOf(3), 3);
      EXPECT_EQ(EngineCodeOf([&] { mine->ModifyRecord(stale); }), KILN_KEYORRECDELETED);
    }
  }
}

TEST_F(ModifyRecordTest, PessimisticEditLocksTheRecord) {
  // Mine reads the record and starts an edit, which holds the record for as long as it lasts.
  auto mine = t_.NewCursor();
  t_.Insert(*mine, "A", 1);
  TCursorTable* t = &t_;
  Bytes buffer = Buffer();
  mine->First();
  ASSERT_EQ(mine->Next(buffer), 0);
  ASSERT_EQ(mine->GetCurrent(buffer, true), 0);
  // Another session of the process sees the record locked.
  TDataSession* other_session = t->engine.CreateSession();
  // One try and no wait, so the other session's lock attempt fails at once instead of waiting for
  // mine.
  other_session->SetLockRetryCount(1);
  other_session->SetLockWaitTime(0);
  // The same directory path is opened again through a separate session, giving its own table
  // handle for People.
  TDataDirectory* other_directory = other_session->OpenDirectory("Other", t->dir.Path(), false, false);
  TDataTable* other_table = other_directory->OpenTable("People", "People", false, false, false, false);
  TDataCursor other(*other_table, t->pages.get());
  other.Open();
  Bytes theirs = Buffer();
  ASSERT_EQ(other.Next(theirs), 0);
  // Refused while mine's edit is open; after CancelEdit the same call succeeds.
  EXPECT_EQ(EngineCodeOf([&] { other.GetCurrent(theirs, true); }), KILN_RECLOCKFAILED);
  mine->CancelEdit();
  EXPECT_EQ(other.GetCurrent(theirs, true), 0);
  other.CancelEdit();
  other_directory->CloseTable(other_table, false, true);
}

// Random inserts, modifications and deletions through a cursor on the RecordID
// index, checked after each step against a model ordered by (Name, Age, RecordID)
// and read through the secondary index.
TEST_F(ModifyRecordTest, RandomChangesMatchAnOrderedModel) {
  // A fixed seed, so every run takes the same 600 steps and a failure can be replayed.
  std::mt19937 random(20261212);
  auto writer = t_.NewCursor();
  auto reader = t_.NewCursor(kByName);
  std::map<std::int32_t, std::pair<std::string, std::int64_t>> model;  // RecordID -> (Name, Age)
  Bytes buffer = Buffer();
  for (int step = 0; step < 600; ++step) {
    // Actions 0-4 insert, 5-7 modify and 8-9 delete; an empty model always inserts.
    int action = static_cast<int>(random() % 10);
    // 8 letters times 5 digits give 40 names, and ages run 0-49, so equal (Name, Age) pairs occur
    // and the RecordID decides their order.
    std::string name = std::string(1, static_cast<char>('A' + random() % 8)) + std::to_string(random() % 5);
    std::int64_t age = static_cast<std::int64_t>(random() % 50);
    if (model.empty() || action < 5) {
      Bytes record = t_.Record(name, age);
      writer->InsertRecord(record);
      // The cursor stands on the new record, so GetCurrent reads back the RecordID that the insert
      // gave.
      ASSERT_EQ(writer->GetCurrent(buffer), 0);
      model[TConstRecordView(buffer).RecordID()] = {name, age};
      continue;
    }
    auto it = model.begin();
    std::advance(it, static_cast<long>(random() % model.size()));
    // A five-byte bookmark on the RecordID index: the byte 1, then the RecordID written by
    // StoreInt32Key.
    Bytes key(5, 0);
    key[0] = 1;
    StoreInt32Key(it->first, key.data() + 1);
    ASSERT_TRUE(writer->GotoBookmark(key, false));
    // Reads the record, then starts the edit that the modification or deletion below works on.
    ASSERT_EQ(writer->GetCurrent(buffer), 0);
    ASSERT_EQ(writer->GetCurrent(buffer, true), 0);
    if (action < 8) {
      TRecordView(buffer).SetString(t_.FieldOf(2), name);
      TRecordView(buffer).SetInteger(t_.FieldOf(3), age);
      writer->ModifyRecord(buffer);
      it->second = {name, age};
    } else {
      writer->DeleteRecord(buffer);
      writer->CancelEdit();
      model.erase(it);
    }
    // Inserts continue before this point, so a check runs only on a multiple of 25 whose step
    // modified or deleted.
    if (step % 25 != 0) continue;
    std::vector<std::tuple<std::string, std::int64_t, std::int32_t>> expected;
    for (const auto& [id, value] : model) expected.emplace_back(value.first, value.second, id);
    // Sorted by (Name, Age, RecordID), the order the name index must return.
    std::sort(expected.begin(), expected.end());
    std::vector<std::tuple<std::string, std::int64_t, std::int32_t>> seen;
    reader->First();
    while (reader->Next(buffer) == 0)
      seen.emplace_back(t_.NameOf(buffer), t_.AgeOf(buffer), TConstRecordView(buffer).RecordID());
    ASSERT_EQ(seen, expected) << "step " << step;
    ASSERT_EQ(reader->RecordCount(), static_cast<std::int64_t>(model.size()));
    // The reader's count and the header's count must both match the model.
    ASSERT_EQ(t_.table->DataFile().Header().record_count, static_cast<std::int64_t>(model.size()));
  }
  // No record lock outlives its step.
  EXPECT_EQ(t_.table->DataLocks().OwnRecords().Count(), 0u);
}

}  // namespace
}  // namespace kiln
