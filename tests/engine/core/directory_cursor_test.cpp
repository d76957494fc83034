// Cursors a directory opens by table name, and the operations on whole tables:
// handle uses given back on close, read-only cursors, bookmarks, the skip-unique
// flags, the trigger's context, and deleting, renaming and emptying tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/index/key_layout.h"
#include "engine/lock/lock_test_support.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

using test::EngineCodeOf;
using test::Field;

// "Items": Code String(8), Count Integer; "ByCode" unique on Code.
class DirectoryCursorTest : public ::testing::Test {
 protected:
  // key_length is computed from the key layout of the index over the field list before
  // CreateTable. ByCode keys on field 1, which is Code.
  void SetUp() override {
    engine_.Start();
    session_ = engine_.CreateSession();
    directory_ = session_->OpenDirectory("Practice", dir_.Path(), false, false);
    TIndexDescriptor by_code;
    by_code.name = "ByCode";
    by_code.unique = true;
    by_code.SetFields({1});
    std::vector<TFieldDefinition> fields = {Field("Code", FieldType::String, 8), Field("Count", FieldType::Integer)};
    by_code.key_length = TKeyLayout::Describe(by_code, fields).KeyLength();
    directory_->CreateTable("Items", false, {}, fields, {.secondary = {by_code}});
  }
  void TearDown() override { session_->CloseDirectory(directory_); }

  // This builds a blank record with only Code set. Count keeps whatever InitRecord puts there.
  std::vector<std::uint8_t> Record(TDataCursor& cursor, const std::string& code) {
    std::vector<std::uint8_t> record(cursor.RecordSize());
    cursor.InitRecord(record);
    TRecordView(record).SetString(cursor.Table().DataFile().Fields()[0], code);
    return record;
  }

  void Insert(TDataCursor& cursor, const std::string& code) {
    std::vector<std::uint8_t> record = Record(cursor, code);
    cursor.InsertRecord(record);
  }

  testing::TTempDir dir_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  TDataDirectory* directory_ = nullptr;
};

// Table names are matched without regard to case, so both cursors share one handle. Destroying the
// last cursor removes the handle from the directory, and a failed open leaves no entry behind.
TEST_F(DirectoryCursorTest, CursorHoldsAHandleUseUntilItCloses) {
  std::unique_ptr<TDataCursor> first = directory_->OpenCursor("items", false, false);
  std::unique_ptr<TDataCursor> second = directory_->OpenCursor("Items", false, false);
  ASSERT_EQ(directory_->TableCount(), 1u);
  EXPECT_EQ(directory_->FindTable("Items")->UseCount(), 2);
  first->Close();
  EXPECT_FALSE(first->IsOpen());
  EXPECT_EQ(directory_->FindTable("Items")->UseCount(), 1);
  second.reset();
  EXPECT_EQ(directory_->TableCount(), 0u);
  EXPECT_EQ(EngineCodeOf([&] { directory_->OpenCursor("Missing", false, false); }), KILN_OSENOENT);
  EXPECT_EQ(directory_->TableCount(), 0u);
}

// A closed cursor opens again on the same object: it takes a handle use again (a
// new handle once the last use went) and starts without its old index or range.
TEST_F(DirectoryCursorTest, ClosedCursorOpensAgain) {
  std::unique_ptr<TDataCursor> cursor = directory_->OpenCursor("Items", false, false);
  for (const char* code : {"A", "B", "C"}) Insert(*cursor, code);
  // Index 1 is ByCode. A range from "B" to "B" leaves one record.
  cursor->SelectIndex(1);
  cursor->SetRange(false, Record(*cursor, "B"), 1, Record(*cursor, "B"), 1);
  EXPECT_EQ(cursor->RecordCount(), 1);

  cursor->Close();
  EXPECT_EQ(directory_->TableCount(), 0u);
  cursor->Open();
  EXPECT_TRUE(cursor->IsOpen());
  EXPECT_EQ(directory_->FindTable("Items")->UseCount(), 1);
  EXPECT_EQ(cursor->CurrentIndex(), 0);
  EXPECT_FALSE(cursor->RangeActive());
  EXPECT_EQ(cursor->RecordCount(), 3);
  Insert(*cursor, "D");
  std::unique_ptr<TDataCursor> other = directory_->OpenCursor("Items", false, false);
  EXPECT_EQ(other->RecordCount(), 4);
  other.reset();

  // Opening again fails as opening the table fails, and leaves no use behind.
  cursor->Close();
  directory_->DeleteTable("Items");
  EXPECT_EQ(EngineCodeOf([&] { cursor->Open(); }), KILN_OSENOENT);
  EXPECT_FALSE(cursor->IsOpen());
  EXPECT_EQ(directory_->TableCount(), 0u);
}

// The read-only cursor can still move and read. GetCurrent with true, and every change, fail with
// KILN_OSEACCES, and the record count stays 1.
TEST_F(DirectoryCursorTest, ReadOnlyCursorRefusesChanges) {
  std::unique_ptr<TDataCursor> writer = directory_->OpenCursor("Items", false, false);
  Insert(*writer, "A");
  std::unique_ptr<TDataCursor> reader = directory_->OpenCursor("Items", false, true);
  EXPECT_TRUE(reader->ReadOnly());
  EXPECT_FALSE(writer->ReadOnly());
  std::vector<std::uint8_t> record(reader->RecordSize());
  reader->First();
  ASSERT_EQ(reader->Next(record), 0);
  EXPECT_EQ(EngineCodeOf([&] { reader->GetCurrent(record, true); }), KILN_OSEACCES);
  EXPECT_EQ(EngineCodeOf([&] { reader->ModifyRecord(record); }), KILN_OSEACCES);
  EXPECT_EQ(EngineCodeOf([&] { reader->DeleteRecord(record); }), KILN_OSEACCES);
  std::vector<std::uint8_t> fresh = Record(*reader, "B");
  EXPECT_EQ(EngineCodeOf([&] { reader->InsertRecord(fresh); }), KILN_OSEACCES);
  EXPECT_EQ(reader->RecordCount(), 1);
}

// With ByCode selected, a bookmark is a key of that index's length. In physical order it is 4
// bytes.
TEST_F(DirectoryCursorTest, BookmarksHaveTheIndexKeyLengthAndAreChecked) {
  std::unique_ptr<TDataCursor> cursor = directory_->OpenCursor("Items", false, false);
  for (const char* code : {"A", "B", "C"}) Insert(*cursor, code);
  cursor->SelectIndexByName("ByCode");
  EXPECT_EQ(cursor->BookmarkSize(), cursor->KeyLayoutOf(1).KeyLength());
  std::vector<std::uint8_t> record(cursor->RecordSize());
  cursor->First();
  cursor->Next(record);
  // After First, the first Next lands on "A" and the second on "B".
  cursor->Next(record);  // B
  const std::vector<std::uint8_t> bookmark = cursor->GetBookmark();
  EXPECT_EQ(bookmark.size(), cursor->BookmarkSize());
  cursor->First();
  EXPECT_TRUE(cursor->CheckBookmark(bookmark));
  EXPECT_TRUE(cursor->Bof());  // the position stays
  // GotoBookmark, GetCurrent and DeleteRecord remove "B", after which the bookmark no longer
  // checks.
  cursor->GotoBookmark(bookmark, false);
  cursor->GetCurrent(record);
  cursor->DeleteRecord(record);
  EXPECT_FALSE(cursor->CheckBookmark(bookmark));
  cursor->SelectIndex(kPhysicalOrder);
  EXPECT_EQ(cursor->BookmarkSize(), 4u);
}

TEST_F(DirectoryCursorTest, UniqueChecksCanBeSkippedByCallersThatVouch) {
  std::unique_ptr<TDataCursor> cursor = directory_->OpenCursor("Items", false, false);
  Insert(*cursor, "A");
  std::vector<std::uint8_t> duplicate = Record(*cursor, "A");
  EXPECT_EQ(EngineCodeOf([&] { cursor->InsertRecord(duplicate); }), KILN_KEYVIOL);
  std::vector<std::uint8_t> other = Record(*cursor, "B");
  // With the last flag set, the distinct key "B" is inserted next to "A".
  cursor->InsertRecord(other, true, false, false, true);
  EXPECT_EQ(cursor->RecordCount(), 2);
}

TEST_F(DirectoryCursorTest, TriggersAndErrorEventsKnowTheFieldsAndTheDirectory) {
  // The test closes the directory and stops the engine before SetHooks, then starts it again and
  // reopens the directory before any cursor uses the hook.
  session_->CloseDirectory(directory_);
  engine_.Stop();
  TEngineHooks hooks;
  const std::vector<TFieldDefinition>* fields = nullptr;
  TDataDirectory* where = nullptr;
  hooks.before_insert_trigger = [&](TTriggerEvent& event) {
    fields = event.fields;
    where = event.directory;
  };
  engine_.SetHooks(hooks);
  engine_.Start();
  directory_ = session_->OpenDirectory("Practice", dir_.Path(), false, false);
  std::unique_ptr<TDataCursor> cursor = directory_->OpenCursor("Items", false, false);
  Insert(*cursor, "A");
  ASSERT_NE(fields, nullptr);
  // event.fields points at the table's field definitions, where index 1 is Count.
  EXPECT_EQ((*fields)[1].name, "Count");
  EXPECT_EQ(where, directory_);
}

TEST_F(DirectoryCursorTest, WholeTablesAreRenamedEmptiedAndDeleted) {
  {
    std::unique_ptr<TDataCursor> cursor = directory_->OpenCursor("Items", false, false);
    for (const char* code : {"A", "B", "C"}) Insert(*cursor, code);
    // Deleting fails with KILN_OSEACCES while the cursor in this block still holds the table.
    EXPECT_EQ(EngineCodeOf([&] { directory_->DeleteTable("Items"); }), KILN_OSEACCES);  // in use
  }
  // Renaming moves both the .dat and the .idx file. A rename onto a name that already exists fails
  // with KILN_TABLEEXISTS.
  directory_->RenameTable("Items", "Goods");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("Items.dat")));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("Goods.idx")));
  directory_->CreateTable("Items", false, {}, {Field("Code", FieldType::String, 8)});
  EXPECT_EQ(EngineCodeOf([&] { directory_->RenameTable("Goods", "Items"); }), KILN_TABLEEXISTS);

  // Emptying removes the records but keeps the secondary index, so inserting into the table still
  // works afterwards.
  directory_->EmptyTable("Goods");
  {
    std::unique_ptr<TDataCursor> cursor = directory_->OpenCursor("Goods", false, false);
    EXPECT_EQ(cursor->RecordCount(), 0);
    EXPECT_EQ(cursor->SecondaryCount(), 1);
    Insert(*cursor, "D");
  }
  directory_->DeleteTable("Goods");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("Goods.dat")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("Goods.idx")));
  // Deleting a table that is already gone fails with KILN_OSENOENT.
  EXPECT_EQ(EngineCodeOf([&] { directory_->DeleteTable("Goods"); }), KILN_OSENOENT);
}

}  // namespace
}  // namespace kiln
