// Two processes editing one table through cursors on its own index file: records
// changed, locked or deleted by the other process under both lock protocols, unique
// keys across processes, and a stress run of four processes posting increments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/index/index_file.h"
#include "engine/index/index_tree_checker.h"
#include "engine/lock/lock_test_support.h"
#include "engine/table/data_file.h"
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

// Items: Code (AutoInc), Name (String 10), Count (Integer); "ByName" unique on
// Name, "ByCount" on Count.
constexpr int kByName = 1;
constexpr int kByCount = 2;
constexpr int kCodeField = 0;
constexpr int kNameField = 1;
constexpr int kCountField = 2;

TIndexDescriptor Secondary(std::string name, int field, bool unique) {
  TIndexDescriptor descriptor;
  descriptor.name = std::move(name);
  descriptor.unique = unique;
  descriptor.SetFields({field});
  return descriptor;
}

// What one process sees: its own engine, session, directory, table handle and a
// cursor on the table's index file.
struct TProcess {
  TProcess(const std::string& path, TLockProtocol protocol, std::int32_t lock_retries = 2,
           const std::string& table_name = "Items") {
    TEngineSettings settings;
    settings.table_read_lock_wait_time = settings.table_write_lock_wait_time = 1;
    settings.table_trans_lock_wait_time = 1;
    engine.SetSettings(settings);
    engine.Start();
    session = engine.CreateSession();
    session->SetLockProtocol(protocol);
    session->SetLockRetryCount(lock_retries);
    session->SetLockWaitTime(0);
    directory = session->OpenDirectory("Practice", path, false, false);
    table = directory->OpenTable(table_name, table_name, false, false, false, false);
    cursor = std::make_unique<TDataCursor>(*table);
    cursor->Open();
  }
  ~TProcess() {
    cursor.reset();
    directory->CloseTable(table, false, false);
  }
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  const TFieldDefinition& FieldOf(int index) const {
    return table->DataFile().Fields()[static_cast<std::size_t>(index)];
  }
  Bytes Buffer() const { return Bytes(cursor->RecordSize(), 0); }
  Bytes Record(const std::string& name, std::int64_t count) const {
    Bytes record = Buffer();
    cursor->InitRecord(record);
    TRecordView(record).SetString(FieldOf(kNameField), name);
    TRecordView(record).SetInteger(FieldOf(kCountField), count);
    return record;
  }
  std::string NameOf(const Bytes& record) const {
    return TConstRecordView(record).GetString(FieldOf(kNameField)).value_or("");
  }
  std::int64_t CountOf(const Bytes& record) const {
    return TConstRecordView(record).GetInteger(FieldOf(kCountField)).value_or(-1);
  }
  std::int64_t CodeOf(const Bytes& record) const {
    return TConstRecordView(record).GetInteger(FieldOf(kCodeField)).value_or(-1);
  }
  void SetCount(Bytes& record, std::int64_t count) const {
    TRecordView(record).SetInteger(FieldOf(kCountField), count);
  }

  // Walks the current order to the record named `name`; false when there is none.
  bool Seek(const std::string& name, Bytes& record) {
    cursor->First();
    while (cursor->Next(record) == 0)
      if (NameOf(record) == name) return true;
    return false;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    Bytes record = Buffer();
    cursor->First();
    while (cursor->Next(record) == 0) names.push_back(NameOf(record));
    return names;
  }
  // A whole pessimistic edit-and-post of the current record.
  void PostCount(std::int64_t count) {
    Bytes record = Buffer();
    ASSERT_EQ(cursor->GetCurrent(record), 0);
    ASSERT_EQ(cursor->GetCurrent(record, true), 0);
    SetCount(record, count);
    cursor->ModifyRecord(record);
  }
  std::optional<TTreeFault> TreeFault() { return table->IndexFile()->CheckTrees(table->DataFile().Fields()); }
  bool DataFileClean() {
    return table->DataFile().Verify([](const std::string& line) { std::fprintf(stderr, "verify: %s\n", line.c_str()); });
  }

  TDataEngine engine;
  TDataSession* session = nullptr;
  TDataDirectory* directory = nullptr;
  TDataTable* table = nullptr;
  std::unique_ptr<TDataCursor> cursor;
};

// A child's body: its result, or 98 (with the reason on stderr) when it throws.
int Guarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "child %d: %s\n", static_cast<int>(getpid()), error.what());
    return 98;
  }
}

// Inserted in this order, so that RecordID order and name order differ; each
// Count is the name's place in the alphabet.
const std::vector<std::pair<std::string, std::int64_t>> kItems = {
    {"Echo", 5}, {"Charlie", 3}, {"Alpha", 1}, {"Delta", 4}, {"Bravo", 2}};

void CreateItems(const std::string& path, const std::vector<std::pair<std::string, std::int64_t>>& items) {
  TDataEngine engine;
  engine.Start();
  TDataDirectory* directory = engine.CreateSession()->OpenDirectory("Practice", path, false, false);
  std::vector<TFieldDefinition> fields = {Field("Code", FieldType::Integer, 0, field_subtype::kAutoInc),
                                          Field("Name", FieldType::String, 10), Field("Count", FieldType::Integer)};
  directory->CreateTable("Items", false, {}, fields,
                         {std::nullopt, {Secondary("ByName", 2, true), Secondary("ByCount", 3, false)}});
  TDataTable* table = directory->OpenTable("Items", "Items", false, false, false, false);
  {
    TDataCursor cursor(*table);
    cursor.Open();
    for (const auto& [name, count] : items) {
      Bytes record(cursor.RecordSize(), 0);
      cursor.InitRecord(record);
      TRecordView(record).SetString(table->DataFile().Fields()[kNameField], name);
      TRecordView(record).SetInteger(table->DataFile().Fields()[kCountField], count);
      cursor.InsertRecord(record);
    }
  }
  directory->CloseTable(table, false, false);
}

class CursorProcessTest : public ::testing::Test {
 protected:
  CursorProcessTest() { CreateItems(dir_.Path(), kItems); }
  TTempDir dir_;
};

// ---- Conflicts between an edit here and the other process

enum class OurAction { Edit, Delete };
// Replace: delete the record and add one with the same values (Code included),
// which takes the freed slot and so has the same record number and hash.
enum class TheirAction { Modify, Delete, HoldEdit, Replace };

struct ConflictCase {
  const char* what;
  TLockProtocol protocol;  // of this process; the other edits pessimistically
  OurAction ours;
  TheirAction theirs;
  bool edit_first;                // this edit starts before the other acts
  EngineErrorCode their_code;     // of the other's action
  EngineErrorCode at_edit;        // of this GetCurrent with check
  EngineErrorCode at_post;        // of this ModifyRecord (when the edit started) or DeleteRecord
  std::int64_t final_count;       // Bravo's Count afterwards; -1: Bravo is gone
};

constexpr std::int64_t kOurs = 100;
constexpr std::int64_t kTheirs = 200;
constexpr std::int64_t kGone = -1;
constexpr auto P = TLockProtocol::Pessimistic;
constexpr auto O = TLockProtocol::Optimistic;

constexpr auto Edit = OurAction::Edit;
constexpr auto Delete = OurAction::Delete;
constexpr EngineErrorCode kChanged = KILN_KEYORRECDELETED;
constexpr EngineErrorCode kLocked = KILN_RECLOCKFAILED;

const ConflictCase kConflicts[] = {
    {"pessimistic, changed before the edit", P, Edit, TheirAction::Modify, false, 0, kChanged, 0, kTheirs},
    {"pessimistic, the edit keeps their post out", P, Edit, TheirAction::Modify, true, kLocked, 0, 0, kOurs},
    {"pessimistic, locked by their edit", P, Edit, TheirAction::HoldEdit, false, 0, kLocked, 0, 2},
    {"pessimistic, deleted before the edit", P, Edit, TheirAction::Delete, false, 0, kChanged, 0, kGone},
    {"pessimistic, the edit keeps their delete out", P, Edit, TheirAction::Delete, true, kLocked, 0, 0, kOurs},
    {"optimistic, changed before the edit", O, Edit, TheirAction::Modify, false, 0, kChanged, 0, kTheirs},
    {"optimistic, deleted before the edit", O, Edit, TheirAction::Delete, false, 0, kChanged, 0, kGone},
    {"optimistic, changed during the edit", O, Edit, TheirAction::Modify, true, 0, 0, kChanged, kTheirs},
    {"optimistic, locked by their edit", O, Edit, TheirAction::HoldEdit, false, 0, 0, kLocked, 2},
    {"optimistic, deleted during the edit", O, Edit, TheirAction::Delete, true, 0, 0, kChanged, kGone},
    {"optimistic, replaced during the edit", O, Edit, TheirAction::Replace, true, 0, 0, kChanged, 2},
    {"delete, changed before", P, Delete, TheirAction::Modify, false, 0, 0, kChanged, kTheirs},
    {"delete, locked by their edit", P, Delete, TheirAction::HoldEdit, false, 0, 0, kLocked, 2},
    {"delete, replaced before", P, Delete, TheirAction::Replace, false, 0, 0, kChanged, 2},
};

// The other process: waits for `go`, acts on Bravo, reports `done`, then waits for
// `finish` before it ends a held edit and exits. Exit 0 when its action gave the
// expected code.
pid_t StartOther(const std::string& path, const ConflictCase& c, TSignal& go, TSignal& done, TSignal& finish) {
  return Fork([&] {
    return Guarded([&] {
      TProcess other(path, TLockProtocol::Pessimistic);
      Bytes record = other.Buffer();
      go.Receive();
      if (!other.Seek("Bravo", record)) return 1;
      EngineErrorCode code = EngineCodeOf([&] {
        if (c.theirs == TheirAction::Delete) return other.cursor->DeleteRecord(record);
        if (c.theirs == TheirAction::Replace) {
          Bytes copy = record;
          other.cursor->DeleteRecord(record);
          return other.cursor->InsertRecord(copy);
        }
        other.cursor->GetCurrent(record, true);
        if (c.theirs == TheirAction::HoldEdit) return;
        other.SetCount(record, kTheirs);
        other.cursor->ModifyRecord(record);
      });
      done.Send();
      finish.Receive();
      if (c.theirs == TheirAction::HoldEdit) other.cursor->CancelEdit();
      if (code != c.their_code) std::fprintf(stderr, "other: code %u\n", static_cast<unsigned>(code));
      return code == c.their_code ? 0 : 2;
    });
  });
}

// Each case on a fresh table: this process reads Bravo (and may start its edit),
// the other acts on Bravo, then this process starts (or posts) its edit.
TEST(CursorProcessConflictTest, EditConflictsWithAnotherProcess) {
  for (const ConflictCase& c : kConflicts) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    CreateItems(dir.Path(), kItems);
    TSignal go, done, finish;
    pid_t child = StartOther(dir.Path(), c, go, done, finish);
    {
      TProcess mine(dir.Path(), c.protocol);
      Bytes held = mine.Buffer();
      ASSERT_TRUE(mine.Seek("Bravo", held));
      if (c.edit_first) {
        ASSERT_EQ(mine.cursor->GetCurrent(held, true), 0);
      }
      go.Send();
      done.Receive();
      if (c.ours == OurAction::Delete) {
        EXPECT_EQ(EngineCodeOf([&] { mine.cursor->DeleteRecord(held); }), c.at_post);
      } else {
        EngineErrorCode at_edit = c.edit_first ? 0 : EngineCodeOf([&] { mine.cursor->GetCurrent(held, true); });
        EXPECT_EQ(at_edit, c.at_edit);
        if (at_edit == 0) {
          mine.SetCount(held, kOurs);
          EXPECT_EQ(EngineCodeOf([&] { mine.cursor->ModifyRecord(held); }), c.at_post);
        }
      }
      mine.cursor->CancelEdit();
      EXPECT_EQ(mine.table->DataLocks().OwnRecords().Count(), 0u);
      finish.Send();
      EXPECT_EQ(Wait(child), 0);

      Bytes now = mine.Buffer();
      EXPECT_EQ(mine.Seek("Bravo", now) ? mine.CountOf(now) : kGone, c.final_count);
      if (c.final_count != kGone) {
        // Both sides let go of the record: a fresh edit posts.
        mine.PostCount(300);
        ASSERT_TRUE(mine.Seek("Bravo", now));
        EXPECT_EQ(mine.CountOf(now), 300);
      }
      EXPECT_EQ(mine.table->DataLocks().OwnRecords().Count(), 0u);
      EXPECT_FALSE(mine.TreeFault().has_value());
    }
  }
}

// ---- Unique keys across processes

// The other process adds Foxtrot after this one last looked at the table: adding or
// renaming a record to Foxtrot here fails naming the index and changes nothing.
TEST_F(CursorProcessTest, UniqueViolationAcrossProcessesChangesNothing) {
  TProcess mine(dir_.Path(), TLockProtocol::Pessimistic);
  mine.cursor->SelectIndex(kByName);
  EXPECT_EQ(mine.Names(), (std::vector<std::string>{"Alpha", "Bravo", "Charlie", "Delta", "Echo"}));
  Bytes bravo = mine.Buffer();
  ASSERT_TRUE(mine.Seek("Bravo", bravo));

  TSignal added;
  pid_t child = Fork([&] {
    return Guarded([&] {
      TProcess other(dir_.Path(), TLockProtocol::Pessimistic);
      Bytes record = other.Record("Foxtrot", 6);
      other.cursor->InsertRecord(record);
      added.Send();
      return 0;
    });
  });
  added.Receive();
  ASSERT_EQ(Wait(child), 0);

  struct Attempt {
    const char* what;
    std::function<void()> action;
  } attempts[] = {
      {"insert", [&] {
         Bytes record = mine.Record("Foxtrot", 7);
         mine.cursor->InsertRecord(record);
       }},
      {"modify", [&] {
         ASSERT_EQ(mine.cursor->GetCurrent(bravo, true), 0);
         TRecordView(bravo).SetString(mine.FieldOf(kNameField), "Foxtrot");
         TRecordView(bravo).SetInteger(mine.FieldOf(kCountField), 7);
         mine.cursor->ModifyRecord(bravo);
       }},
  };
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.what);
    try {
      attempt.action();
      ADD_FAILURE() << "no error";
    } catch (const EKilnEngineError& error) {
      EXPECT_EQ(error.EngineCode(), KILN_KEYVIOL);
      EXPECT_NE(std::string(error.what()).find("ByName"), std::string::npos) << error.what();
    }
    mine.cursor->CancelEdit();
    const TTableHeader& header = mine.table->DataFile().Header();
    EXPECT_EQ(header.record_count, 6);
    EXPECT_EQ(header.last_auto_inc, 6);
    EXPECT_EQ(header.last_record_id, 6);
    EXPECT_EQ(mine.table->DataLocks().OwnRecords().Count(), 0u);
    EXPECT_FALSE(mine.TreeFault().has_value());
  }

  // What a third process finds on disk: the other's record, Bravo as it was.
  TProcess later(dir_.Path(), TLockProtocol::Pessimistic);
  later.cursor->SelectIndex(kByName);
  EXPECT_EQ(later.Names(), (std::vector<std::string>{"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot"}));
  later.cursor->SelectIndex(kByCount);
  EXPECT_EQ(later.Names(), (std::vector<std::string>{"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot"}));
  EXPECT_FALSE(later.TreeFault().has_value());
  EXPECT_TRUE(later.DataFileClean());

  // The counters were not advanced by the failures: the next insert here takes the
  // values after the other's.
  Bytes golf = mine.Record("Golf", 7);
  mine.cursor->InsertRecord(golf);
  ASSERT_EQ(mine.cursor->GetCurrent(golf), 0);
  EXPECT_EQ(mine.CodeOf(golf), 7);
  EXPECT_EQ(TConstRecordView(golf).RecordID(), 7);
}

// ---- A record deleted by the other process

struct DeletedCase {
  const char* what;
  int slot;
  const char* following;  // the record after Charlie in that order
  const char* preceding;
};

// RecordID (and physical) order: Echo, Charlie, Alpha, Delta, Bravo.
const DeletedCase kDeleted[] = {
    {"RecordID index", 0, "Alpha", "Echo"},
    {"name index", kByName, "Delta", "Bravo"},
    {"count index", kByCount, "Delta", "Bravo"},
    {"physical order", kPhysicalOrder, "Alpha", "Echo"},
};

// This cursor stands on Charlie when the other process deletes it; after Resync
// the cursor is on the record that followed Charlie, which the next Next returns,
// and Prior goes back past the gap.
TEST_F(CursorProcessTest, RecordDeletedElsewhereMovesTheCursorOn) {
  for (const DeletedCase& c : kDeleted) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    CreateItems(dir.Path(), kItems);
    TProcess mine(dir.Path(), TLockProtocol::Pessimistic);
    if (c.slot != 0) mine.cursor->SelectIndex(c.slot);
    Bytes record = mine.Buffer();
    ASSERT_TRUE(mine.Seek("Charlie", record));

    pid_t child = Fork([&] {
      return Guarded([&] {
        TProcess other(dir.Path(), TLockProtocol::Pessimistic);
        Bytes charlie = other.Buffer();
        if (!other.Seek("Charlie", charlie)) return 1;
        other.cursor->DeleteRecord(charlie);
        return 0;
      });
    });
    ASSERT_EQ(Wait(child), 0);

    mine.cursor->Resync();
    ASSERT_EQ(mine.cursor->GetCurrent(record), 0);
    EXPECT_EQ(mine.NameOf(record), c.following);
    ASSERT_EQ(mine.cursor->Next(record), 0);
    EXPECT_EQ(mine.NameOf(record), c.following);
    ASSERT_EQ(mine.cursor->Prior(record), 0);
    EXPECT_EQ(mine.NameOf(record), c.preceding);
    EXPECT_EQ(mine.cursor->RecordCount(), 4);
    EXPECT_EQ(mine.Names().size(), 4u);
  }
}

// Pairs: Name (String 10) and Count (Integer) without secondary indexes, so that
// records may hold equal values (and so equal RecordHashes).
void CreatePairs(const std::string& path) {
  TDataEngine engine;
  engine.Start();
  TDataDirectory* directory = engine.CreateSession()->OpenDirectory("Practice", path, false, false);
  directory->CreateTable("Pairs", false, {},
                         {Field("Code", FieldType::Integer), Field("Name", FieldType::String, 10),
                          Field("Count", FieldType::Integer)});
  TDataTable* table = directory->OpenTable("Pairs", "Pairs", false, false, false, false);
  {
    TDataCursor cursor(*table);
    cursor.Open();
    for (int i = 0; i < 2; ++i) {
      Bytes record(cursor.RecordSize(), 0);
      cursor.InitRecord(record);
      TRecordView(record).SetString(table->DataFile().Fields()[kNameField], "Same");
      TRecordView(record).SetInteger(table->DataFile().Fields()[kCountField], 1);
      cursor.InsertRecord(record);
    }
  }
  directory->CloseTable(table, false, false);
}

// The other process deletes the first of two records with equal values while this
// cursor stands on it. The cursor moves on to the second, whose hash equals the
// held copy's: the edit must still fail rather than start on the other record.
TEST(CursorProcessPairsTest, EditOfADeletedRecordDoesNotPassToAnEqualOne) {
  for (TLockProtocol protocol : {P, O}) {
    SCOPED_TRACE(protocol == P ? "pessimistic" : "optimistic");
    TTempDir dir;
    CreatePairs(dir.Path());
    TProcess mine(dir.Path(), protocol, 2, "Pairs");
    Bytes held = mine.Buffer();
    mine.cursor->First();
    ASSERT_EQ(mine.cursor->Next(held), 0);
    const std::int32_t first_id = TConstRecordView(held).RecordID();

    pid_t child = Fork([&] {
      return Guarded([&] {
        TProcess other(dir.Path(), TLockProtocol::Pessimistic, 2, "Pairs");
        Bytes record = other.Buffer();
        other.cursor->First();
        if (other.cursor->Next(record) != 0) return 1;
        other.cursor->DeleteRecord(record);
        return 0;
      });
    });
    ASSERT_EQ(Wait(child), 0);

    EXPECT_EQ(EngineCodeOf([&] { mine.cursor->GetCurrent(held, true); }), KILN_KEYORRECDELETED);
    EXPECT_EQ(mine.table->DataLocks().OwnRecords().Count(), 0u);
    mine.cursor->CancelEdit();
    // The survivor is untouched, and its own copy starts an edit.
    Bytes survivor = mine.Buffer();
    ASSERT_EQ(mine.cursor->GetCurrent(survivor), 0);
    EXPECT_NE(TConstRecordView(survivor).RecordID(), first_id);
    EXPECT_EQ(mine.CountOf(survivor), 1);
    EXPECT_EQ(mine.cursor->GetCurrent(survivor, true), 0);
    mine.cursor->CancelEdit();
  }
}

// ---- Stress: four processes posting increments through pessimistic edits

// Instrumented builds run a quarter of the cycles to stay within a few seconds.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kStressCycles = 500;
#else
constexpr int kStressCycles = 2'000;
#endif
constexpr int kStressProcesses = 4;
constexpr int kStressRecords = 50;

// One increment of record `number` (RecNo in RecordID order): read it, start the
// edit (which locks and compares), add one, post. A record locked by another edit
// (10258) or changed since it was read (8708) is read again and retried.
int Increment(TProcess& process, std::int64_t number, int& conflicts) {
  Bytes record = process.Buffer();
  for (;;) {
    process.cursor->SetRecNo(number);
    if (process.cursor->GetCurrent(record) != 0) return 3;
    EngineErrorCode code = EngineCodeOf([&] { process.cursor->GetCurrent(record, true); });
    if (code == KILN_RECLOCKFAILED || code == KILN_KEYORRECDELETED) {
      ++conflicts;
      continue;
    }
    if (code != 0) return 4;
    process.SetCount(record, process.CountOf(record) + 1);
    process.cursor->ModifyRecord(record);
    return 0;
  }
}

// Lost updates, stale caches or a post that skipped its record lock show in the
// sum; index maintenance under contention shows in the count index and the trees.
// Two of the processes use strict change detection, two rely on the change counter.
TEST(CursorProcessStressTest, FourProcessesPostIncrementsOnRandomRecords) {
  TTempDir dir;
  std::vector<std::pair<std::string, std::int64_t>> items;
  for (int i = 1; i <= kStressRecords; ++i) items.emplace_back("R" + std::to_string(100 + i), 0);
  CreateItems(dir.Path(), items);

  std::vector<pid_t> children;
  for (int p = 0; p < kStressProcesses; ++p) {
    children.push_back(Fork([&, p] {
      return Guarded([&] {
        TProcess process(dir.Path(), TLockProtocol::Pessimistic, 0);
        // Half of them read under the table read lock (strict change detection).
        process.session->SetStrictChangeDetection(p % 2 == 1);
        std::mt19937 random(20261213u + static_cast<unsigned>(p));
        int conflicts = 0;
        for (int cycle = 0; cycle < kStressCycles; ++cycle) {
          int result = Increment(process, 1 + static_cast<std::int64_t>(random() % kStressRecords), conflicts);
          if (result != 0) return result;
        }
        return process.table->DataLocks().OwnRecords().Count() == 0 ? 0 : 5;
      });
    }));
  }
  for (pid_t child : children) EXPECT_EQ(Wait(child), 0);

  TProcess check(dir.Path(), TLockProtocol::Pessimistic);
  std::vector<std::tuple<std::int64_t, std::int32_t>> by_value;  // (Count, RecordID)
  std::int64_t sum = 0;
  Bytes record = check.Buffer();
  check.cursor->First();
  while (check.cursor->Next(record) == 0) {
    sum += check.CountOf(record);
    by_value.emplace_back(check.CountOf(record), TConstRecordView(record).RecordID());
  }
  EXPECT_EQ(by_value.size(), static_cast<std::size_t>(kStressRecords));
  EXPECT_EQ(sum, kStressProcesses * kStressCycles);
  std::sort(by_value.begin(), by_value.end());

  std::vector<std::tuple<std::int64_t, std::int32_t>> in_index;
  check.cursor->SelectIndex(kByCount);
  check.cursor->First();
  while (check.cursor->Next(record) == 0)
    in_index.emplace_back(check.CountOf(record), TConstRecordView(record).RecordID());
  EXPECT_EQ(in_index, by_value);
  EXPECT_EQ(check.cursor->RecordCount(), kStressRecords);
  EXPECT_EQ(check.table->DataFile().Header().record_count, kStressRecords);
  EXPECT_FALSE(check.TreeFault().has_value());
  EXPECT_TRUE(check.DataFileClean());
}

}  // namespace
}  // namespace kiln
