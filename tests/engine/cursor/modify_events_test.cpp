// The engine events of record modification: the six triggers with what they are
// handed, before-triggers that change or refuse a record, and the error events with
// their three answers.
#include <gtest/gtest.h>

#include "engine/cursor/indexed_table_support.h"
#include "engine/index/index_descriptor.h"
#include "engine/lock/data_table_locks.h"
#include "engine/table/record_view.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

using test::kRankField;
using test::kTitleField;
using test::TIndexedTable;
using Bytes = std::vector<std::uint8_t>;

// One trigger call: its kind, its record number, the old and new titles, and whether the session
// was inside an engine event.
struct Fired {
  TTriggerKind kind;
  std::int32_t number;
  std::string old_title, new_title;
  bool in_event;
};

// A table whose every trigger appends to `log`; `Title` reads the title of a
// trigger's record span.
struct TriggerLog {
  std::vector<Fired> log;
  const TIndexedTable* table = nullptr;

  // An empty span shows as "-", which stands for the missing old record on insert or the missing
  // new record on delete.
  std::string Title(std::span<const std::uint8_t> record) const {
    if (record.empty()) return "-";
    return TConstRecordView(record).GetString(table->FieldOf(kTitleField)).value_or("");
  }
  // The hook captures this, so the TriggerLog must outlive the table whose engine holds the hook.
  TTriggerHook Hook() {
    return [this](TTriggerEvent& event) {
      log.push_back({event.kind, event.record_number, Title(event.old_record), Title(event.new_record),
                     event.session.InEngineEvent()});
    };
  }
  TEngineHooks Hooks() {
    TEngineHooks hooks;
    // One hook logs all six trigger kinds.
    hooks.before_insert_trigger = hooks.after_insert_trigger = hooks.before_update_trigger =
        hooks.after_update_trigger = hooks.before_delete_trigger = hooks.after_delete_trigger = Hook();
    return hooks;
  }
};

// Both calls must return 0. The buffer then holds the first record, ready for ModifyRecord or
// DeleteRecord.
Bytes StartEdit(TDataCursor& cursor, std::size_t size) {
  Bytes buffer(size);
  cursor.First();
  EXPECT_EQ(cursor.Next(buffer), 0);
  EXPECT_EQ(cursor.GetCurrent(buffer, true), 0);
  return buffer;
}

TEST(ModifyTriggersTest, EachChangeFiresItsTriggersWithTheRecords) {
  TriggerLog triggers;
  TIndexedTable t(triggers.Hooks());
  // Set after construction, which is safe because no trigger fires until a record changes.
  triggers.table = &t;
  auto cursor = t.NewCursor();
  std::int32_t number = t.Insert(*cursor, "first", "body");
  Bytes buffer = StartEdit(*cursor, t.RecordSize());
  TRecordView(buffer).SetString(t.FieldOf(kTitleField), "second");
  cursor->ModifyRecord(buffer);
  buffer = StartEdit(*cursor, t.RecordSize());
  cursor->DeleteRecord(buffer);

  // BeforeInsert carries number 0 because the record has no number yet; every later trigger
  // carries the number Insert returned.
  std::vector<std::tuple<TTriggerKind, std::int32_t, std::string, std::string>> expected = {
      {TTriggerKind::BeforeInsert, 0, "-", "first"},      {TTriggerKind::AfterInsert, number, "-", "first"},
      {TTriggerKind::BeforeUpdate, number, "first", "second"}, {TTriggerKind::AfterUpdate, number, "first", "second"},
      {TTriggerKind::BeforeDelete, number, "second", "-"}, {TTriggerKind::AfterDelete, number, "second", "-"},
  };
  ASSERT_EQ(triggers.log.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const Fired& fired = triggers.log[i];
    EXPECT_EQ(std::tie(fired.kind, fired.number, fired.old_title, fired.new_title), expected[i]);
    EXPECT_TRUE(fired.in_event);
  }
  EXPECT_FALSE(t.session->InEngineEvent());
}

TEST(ModifyTriggersTest, AnEngineInternalCursorFiresNothing) {
  TriggerLog triggers;
  TIndexedTable t(triggers.Hooks());
  triggers.table = &t;
  auto cursor = t.NewCursor();
  // An engine-internal cursor inserts and deletes without firing any trigger.
  cursor->SetEngineInternal(true);
  t.Insert(*cursor, "quiet", "body");
  Bytes buffer = StartEdit(*cursor, t.RecordSize());
  cursor->DeleteRecord(buffer);
  EXPECT_TRUE(triggers.log.empty());
}

TEST(ModifyTriggersTest, BeforeTriggersMayChangeTheValuesWritten) {
  TEngineHooks hooks;
  const TIndexedTable* table = nullptr;
  // Builds a hook that overwrites Rank in the new record. table is captured by reference because
  // it is set only after the table exists.
  auto stamp = [&table](std::int64_t rank) {
    return [&table, rank](TTriggerEvent& event) {
      TRecordView(event.new_record).SetInteger(table->FieldOf(kRankField), rank);
    };
  };
  hooks.before_insert_trigger = stamp(100);
  hooks.before_update_trigger = stamp(200);
  TIndexedTable t(hooks);
  table = &t;
  auto cursor = t.NewCursor();
  std::int32_t number = t.Insert(*cursor, "ranked", "body");
  // Nothing gave a rank, yet the before-insert trigger wrote 100.
  EXPECT_EQ(t.RankOf(t.table->DataFile().ReadRecord(number)), 100);
  Bytes buffer = StartEdit(*cursor, t.RecordSize());
  TRecordView(buffer).SetInteger(t.FieldOf(kRankField), 1);
  // The edit sets rank 1, and the before-update trigger overwrites it with 200 before the write.
  cursor->ModifyRecord(buffer);
  EXPECT_EQ(t.RankOf(t.table->DataFile().ReadRecord(number)), 200);
}

TEST(ModifyTriggersTest, AThrowingBeforeTriggerRefusesTheChangeThroughTheErrorEvent) {
  TEngineHooks hooks;
  std::vector<std::string> errors;
  // The exception from the before-delete trigger reaches on_delete_error; answering Raise lets the
  // same exception reach DeleteRecord's caller.
  hooks.before_delete_trigger = [](TTriggerEvent&) { throw std::runtime_error("kept by policy"); };
  hooks.on_delete_error = [&errors](const TRecordErrorEvent& event) {
    errors.push_back(event.error.what());
    EXPECT_EQ(event.operation, TModifyOperation::Delete);
    EXPECT_EQ(event.table, "Notes");
    EXPECT_TRUE(event.session.InEngineEvent());
    return TErrorResponse::Raise;
  };
  TIndexedTable t(hooks);
  auto cursor = t.NewCursor();
  std::int32_t number = t.Insert(*cursor, "kept", "body");
  Bytes buffer = StartEdit(*cursor, t.RecordSize());
  EXPECT_THROW(cursor->DeleteRecord(buffer), std::runtime_error);
  EXPECT_EQ(errors, std::vector<std::string>{"kept by policy"});
  EXPECT_EQ(t.table->DataFile().Header().record_count, 1);
  // The refused delete leaves the record present and not marked deleted.
  EXPECT_FALSE(TConstRecordView(t.table->DataFile().ReadRecord(number)).IsDeleted());
}

// A unique index on Rank makes a duplicate insert fail with 9729.
struct DuplicateRankTable {
  // Adds the unique ByRank to the index file directly, then inserts "one" with rank 1, so any
  // later rank 1 conflicts.
  explicit DuplicateRankTable(TEngineHooks hooks) : t(std::move(hooks)) {
    TIndexDescriptor by_rank;
    by_rank.name = "ByRank";
    by_rank.unique = true;
    by_rank.SetFields({kRankField});
    t.index->AddSecondary(by_rank, t.table->DataFile().Fields());
    cursor = t.NewCursor();
    t.Insert(*cursor, "one", "body", 1);
  }
  TIndexedTable t;
  std::unique_ptr<TDataCursor> cursor;
};

TEST(ModifyErrorEventsTest, TheAnswerDecidesBetweenRaiseAbortAndRetry) {
  struct Case {
    TErrorResponse answer;
    EngineErrorCode raised;
    std::int64_t records_after;
  };
  // Raise lets KILN_KEYVIOL out to the caller. Abort returns with no error (0) but does not add
  // the record, so the count stays 1 in both cases.
  for (Case c : {Case{TErrorResponse::Raise, KILN_KEYVIOL, 1}, Case{TErrorResponse::Abort, 0, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    int calls = 0;
    TEngineHooks hooks;
    hooks.on_insert_error = [&](const TRecordErrorEvent& event) {
      ++calls;
      // event.error is a base reference, so the cast is needed to read the engine code.
      auto* error = dynamic_cast<const EKilnEngineError*>(&event.error);
      EXPECT_TRUE(error != nullptr && error->EngineCode() == KILN_KEYVIOL);
      return c.answer;
    };
    DuplicateRankTable d(hooks);
    Bytes record = d.t.Record("two", "body", 1);
    EXPECT_EQ(test::EngineCodeOf([&] { d.cursor->InsertRecord(record); }), c.raised);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(d.t.table->DataFile().Header().record_count, c.records_after);
  }
}

TEST(ModifyErrorEventsTest, RetryRunsTheWholeInsertAgainWithLocksReleased) {
  TEngineHooks hooks;
  int before_inserts = 0, calls = 0;
  DuplicateRankTable* table = nullptr;
  hooks.before_insert_trigger = [&](TTriggerEvent&) { ++before_inserts; };
  hooks.on_insert_error = [&](const TRecordErrorEvent& event) {
    ++calls;
    TDataTableLocks* locks = table->t.table->Locks();
    // While the error event runs, the table's write lock is not held, so the second cursor below
    // can delete.
    EXPECT_TRUE(locks == nullptr || !locks->Holds(TDataTableLocks::kWriteHeld));
    // Make room for the record: the conflicting one goes.
    auto other = table->t.NewCursor();
    Bytes buffer = StartEdit(*other, table->t.RecordSize());
    other->DeleteRecord(buffer);
    EXPECT_EQ(TConstRecordView(event.record).GetString(table->t.FieldOf(kTitleField)), "two");
    return TErrorResponse::Retry;
  };
  DuplicateRankTable d(hooks);
  table = &d;
  // Reset because DuplicateRankTable's own insert of "one" already fired the before-insert trigger
  // once.
  before_inserts = 0;
  std::int32_t number = d.t.Insert(*d.cursor, "two", "body", 1);
  EXPECT_EQ(calls, 1);
  // Two runs: the first attempt plus the retry, each firing the before-insert trigger.
  EXPECT_EQ(before_inserts, 2);
  // "one" was deleted and "two" inserted, so exactly one record remains.
  EXPECT_EQ(d.t.table->DataFile().Header().record_count, 1);
  EXPECT_EQ(d.t.TitleOf(d.t.table->DataFile().ReadRecord(number)), "two");
}

}  // namespace
}  // namespace kiln
