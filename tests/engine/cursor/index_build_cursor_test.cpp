// Adding an index to a table that holds records through a cursor: duplicates of a
// unique index deleted or reported, the index file restored byte for byte when the
// build stops, progress in the session's steps, and the cursor afterwards.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/blob/blob_file.h"
#include "engine/cursor/indexed_table_support.h"
#include "engine/index/index_descriptor.h"
#include "engine/index/index_file_support.h"
#include "engine/table/record_view.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

using test::kBodyField;
using test::kRankField;
using test::kTitleField;
using test::TIndexedTable;
using Bytes = std::vector<std::uint8_t>;

// Covers Rank alone. With unique set, the fixture's repeated ranks 5 and 3 become key violations.
TIndexDescriptor ByRank(bool unique) {
  TIndexDescriptor descriptor;
  descriptor.name = "ByRank";
  descriptor.unique = unique;
  descriptor.SetFields({kRankField});
  return descriptor;
}

class IndexBuildCursorTest : public ::testing::Test {
 protected:
  // Ranks 5, 3, 5, 1, 3 with titles r0..r4 (records 1..5); r2 and r4 repeat a rank.
  void SetUp() override {
    // A cursor on slot 0, the RecordID order, which every test here starts from.
    cursor_ = t_.NewCursor();
    const std::int64_t ranks[] = {5, 3, 5, 1, 3};
    // Records 1 to 5 get ranks 5, 3, 5, 1, 3. Record 3 (r2) repeats record 1's rank and record 5
    // (r4) repeats record 2's.
    for (int i = 0; i < 5; ++i) t_.Insert(*cursor_, "r" + std::to_string(i), "word" + std::to_string(i), ranks[i]);
    // Writes the index file so that IndexBytes takes a settled snapshot to compare against.
    t_.FlushIndex();
  }
  std::vector<std::string> Titles(TDataCursor& cursor) {
    std::vector<std::string> titles;
    Bytes buffer(t_.RecordSize());
    cursor.First();
    while (cursor.Next(buffer) == 0) titles.push_back(t_.TitleOf(buffer));
    return titles;
  }
  Bytes IndexBytes() { return test::ReadBytes(t_.IndexPath()); }

  TIndexedTable t_;
  std::unique_ptr<TDataCursor> cursor_;
};

TEST_F(IndexBuildCursorTest, ANonUniqueIndexTakesEveryRecordAndTheCursorReturnsToItsIndex) {
  // The arguments ask for a secondary index (not primary) and no deletion of duplicates.
  EXPECT_TRUE(cursor_->BuildIndex(ByRank(false), false, false));
  // After the build, the cursor is back on slot 0 and positioned at Bof.
  EXPECT_EQ(cursor_->CurrentIndex(), 0);
  EXPECT_TRUE(cursor_->Bof());
  EXPECT_EQ(Titles(*cursor_), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
  cursor_->SelectIndexByName("ByRank");
  // In rank order this is 1 (r3), then 3 (r1, r4), then 5 (r0, r2); equal ranks keep record order.
  EXPECT_EQ(Titles(*cursor_), (std::vector<std::string>{"r3", "r1", "r4", "r0", "r2"}));
  // A successful build leaves no backup file behind.
  EXPECT_FALSE(std::filesystem::exists(t_.BackupPath()));
  // The definition is on disk: a fresh look at the file finds it.
  t_.index->ReadHeader();
  EXPECT_EQ(t_.index->SecondaryCount(), 1);
  EXPECT_EQ(t_.index->CheckTrees(t_.table->DataFile().Fields()), std::nullopt);
}

TEST_F(IndexBuildCursorTest, DuplicatesAreDeletedWithTheirKeysAndWords) {
  struct Case {
    const char* name;
    bool delete_duplicates;
    bool with_callback;
  };
  // Duplicates are removed in two ways: by the delete flag, or by a callback that answers
  // DeleteRecordAndContinue for each one.
  for (Case c : {Case{"delete duplicates", true, false}, Case{"callback deletes", false, true}}) {
    SCOPED_TRACE(c.name);
    TIndexedTable t;
    auto cursor = t.NewCursor();
    const std::int64_t ranks[] = {5, 3, 5, 1, 3};
    for (int i = 0; i < 5; ++i) t.Insert(*cursor, "r" + std::to_string(i), "word" + std::to_string(i), ranks[i]);
    std::vector<std::int32_t> reported;
    if (c.with_callback) {
      cursor->SetErrorCallback([&](std::int32_t record, const EKilnEngineError& error) {
        EXPECT_EQ(error.EngineCode(), KILN_KEYVIOL);
        EXPECT_NE(std::string(error.what()).find("ByRank"), std::string::npos) << error.what();
        reported.push_back(record);
        return BuildErrorAction::DeleteRecordAndContinue;
      });
    }
    ASSERT_TRUE(cursor->BuildIndex(ByRank(true), false, c.delete_duplicates));
    if (c.with_callback) {
      // Only the later holder of each repeated rank is reported: record 3 (rank 5) and record 5
      // (rank 3).
      EXPECT_EQ(reported, (std::vector<std::int32_t>{3, 5}));
    }
    // 5 records minus 2 deleted duplicates leaves 3.
    EXPECT_EQ(t.table->DataFile().Header().record_count, 3);
    EXPECT_TRUE(TConstRecordView(t.table->DataFile().ReadRecord(3)).IsDeleted());
    EXPECT_TRUE(TConstRecordView(t.table->DataFile().ReadRecord(5)).IsDeleted());
    std::vector<std::string> titles;
    Bytes buffer(t.RecordSize());
    cursor->First();
    while (cursor->Next(buffer) == 0) titles.push_back(t.TitleOf(buffer));
    EXPECT_EQ(titles, (std::vector<std::string>{"r0", "r1", "r3"}));
    // Slot 0 (primary) and slot 1 (the new ByRank) each hold one entry per surviving record.
    EXPECT_EQ(t.Entries(0).size(), 3u);
    EXPECT_EQ(t.Entries(1).size(), 3u);
    // The text-index words of the deleted records must be gone as well.
    for (const auto& [key, number] : t.Entries(kTextIndexSlot)) {
      EXPECT_TRUE(number != 3 && number != 5) << "a word of a deleted record";
    }
    EXPECT_EQ(t.Entries(kTextIndexSlot).size(), 6u);  // two words each of r0, r1, r3
    t.FlushIndex();
    EXPECT_EQ(t.index->CheckTrees(t.table->DataFile().Fields()), std::nullopt);
  }
}

TEST_F(IndexBuildCursorTest, AStoppedOrFailedBuildLeavesTheIndexFileAsItWas) {
  struct Case {
    const char* name;
    bool with_callback;
    EngineErrorCode raised;
  };
  // When the callback answers Stop, the build returns false without raising (0). With no callback,
  // the first duplicate raises KILN_KEYVIOL.
  for (Case c : {Case{"callback stops", true, 0}, Case{"no callback", false, KILN_KEYVIOL}}) {
    SCOPED_TRACE(c.name);
    Bytes before = IndexBytes();
    // Clears any callback left on the shared fixture cursor from the previous case.
    cursor_->SetErrorCallback({});
    int calls = 0;
    if (c.with_callback) {
      cursor_->SetErrorCallback([&](std::int32_t, const EKilnEngineError&) {
        ++calls;
        return BuildErrorAction::Stop;
      });
    }
    bool completed = true;
    EXPECT_EQ(test::EngineCodeOf([&] { completed = cursor_->BuildIndex(ByRank(true), false, false); }), c.raised);
    if (c.with_callback) {
      EXPECT_FALSE(completed);
      // A single call, because the build stops at the first duplicate it meets.
      EXPECT_EQ(calls, 1);
    }
    // The file must equal the snapshot taken before the build, byte for byte.
    EXPECT_EQ(IndexBytes(), before);
    EXPECT_FALSE(std::filesystem::exists(t_.BackupPath()));
    // No secondary was added, and no record was deleted.
    EXPECT_EQ(t_.index->SecondaryCount(), 0);
    EXPECT_EQ(t_.table->DataFile().Header().record_count, 5);
    EXPECT_EQ(Titles(*cursor_), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
  }
  // The table goes on working and takes the index once the duplicates are gone.
  Bytes buffer(t_.RecordSize());
  // The same records accept a non-unique ByRank after the failed attempts.
  EXPECT_TRUE(cursor_->BuildIndex(ByRank(false), false, false));
  t_.FlushIndex();
  EXPECT_EQ(t_.index->CheckTrees(t_.table->DataFile().Fields()), std::nullopt);
}

TEST_F(IndexBuildCursorTest, AnInvalidDefinitionFailsWithoutChangingTheFile) {
  Bytes before = IndexBytes();
  TIndexDescriptor unnamed = ByRank(false);
  unnamed.name.clear();
  // An empty name is refused with KILN_INDEXNAMEREQUIRED before the file or backup is touched.
  EXPECT_EQ(test::EngineCodeOf([&] { cursor_->BuildIndex(unnamed, false, false); }), KILN_INDEXNAMEREQUIRED);
  EXPECT_EQ(IndexBytes(), before);
  EXPECT_FALSE(std::filesystem::exists(t_.BackupPath()));
}

TEST_F(IndexBuildCursorTest, APrimaryIndexReplacesTheRecordIdIndex) {
  TIndexDescriptor primary;
  primary.SetFields({kTitleField});
  // The second argument set to true replaces slot 0, here with an unnamed descriptor on Title.
  EXPECT_TRUE(cursor_->BuildIndex(primary, true, false));
  Bytes buffer(t_.RecordSize());
  // Titles r0 to r4 sort in insertion order, so the new primary order looks the same as RecordID
  // order.
  EXPECT_EQ(Titles(*cursor_), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
  EXPECT_EQ(t_.Entries(0).size(), 5u);
  EXPECT_EQ(t_.index->Descriptor(0).FieldList(), std::vector<int>{kTitleField});
  t_.FlushIndex();
  EXPECT_EQ(t_.index->CheckTrees(t_.table->DataFile().Fields()), std::nullopt);
}

TEST(IndexBuildBlobTest, ADeletedDuplicateGivesItsBlobBlocksBack) {
  TIndexedTable t;
  // The concrete TBlobFile is needed to read FreeBlockHead and call Verify.
  auto* blobs = dynamic_cast<TBlobFile*>(t.table->BlobFile());
  ASSERT_NE(blobs, nullptr);
  auto cursor = t.NewCursor();
  t.Insert(*cursor, "kept", "body", 7);
  std::string text(1500, 'm');
  // A 1500-character memo is written straight to the blob file; the returned first block is then
  // used as the record's reference {first, 1}.
  std::int32_t first = blobs->WriteValue(0, 1, std::vector<std::uint8_t>(text.begin(), text.end()));
  Bytes record = t.Record("duplicate", "body", 7);
  TRecordView(record).SetBlobReference(t.FieldOf(test::kMemoField), {first, 1});
  cursor->InsertRecord(record);
  // The free list is empty before the build, so any nonzero head afterwards comes from the deleted
  // duplicate.
  ASSERT_EQ(blobs->FreeBlockHead(), 0);
  // Record 2 repeats rank 7 and is deleted, which must return its memo blocks to the free list.
  EXPECT_TRUE(cursor->BuildIndex(ByRank(true), false, true));
  EXPECT_EQ(t.table->DataFile().Header().record_count, 1);
  EXPECT_NE(blobs->FreeBlockHead(), 0);
  EXPECT_NO_THROW(blobs->Verify());
}

TEST(IndexBuildProgressTest, PercentagesComeInTheSessionsSteps) {
  struct Case {
    int steps;
    int records;
    std::vector<int> expected;
  };
  // Four steps over 10 records report 30, 60, 90 and then 100. Zero steps, or zero records, give
  // only the final 100. Twenty steps over 10 records report once per record.
  std::vector<Case> cases = {
      {4, 10, {30, 60, 90, 100}},
      {0, 10, {100}},
      {20, 10, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {20, 0, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.steps << " steps, " << c.records << " records");
    TIndexedTable t;
    t.session->SetProgressSteps(c.steps);
    auto cursor = t.NewCursor();
    // Each record gets rank i, so the unique build never meets a duplicate.
    for (int i = 0; i < c.records; ++i) t.Insert(*cursor, "n", "b", i);
    std::vector<int> reported;
    cursor->SetProgressCallback([&](int percent) { reported.push_back(percent); });
    EXPECT_TRUE(cursor->BuildIndex(ByRank(true), false, false));
    EXPECT_EQ(reported, c.expected);
  }
}

}  // namespace
}  // namespace kiln
