// The index file as part of a table: created with the table's index definitions,
// opened by the handle, kept current by cursors of several handles, and created
// anew with the default primary index when it is missing or unreadable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/index/index_file.h"
#include "engine/lock/lock_test_support.h"
#include "engine/table/record_view.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

using test::EngineCodeOf;
using test::Field;
using testing::TTempDir;
using Bytes = std::vector<std::uint8_t>;

// Each user has its own started engine and session, so two users act as separate handles on the
// same table files.
struct TUser {
  explicit TUser(const std::string& path) {
    engine.Start();
    session = engine.CreateSession();
    directory = session->OpenDirectory("Practice", path, false, false);
  }
  TDataTable* Open() { return directory->OpenTable("People", "People", false, false, false, false); }

  TDataEngine engine;
  TDataSession* session = nullptr;
  TDataDirectory* directory = nullptr;
};

// Field numbers are 1-based: 2 is Name, the second entry of PeopleFields.
TIndexDescriptor ByName() {
  TIndexDescriptor descriptor;
  descriptor.name = "ByName";
  descriptor.SetFields({2});
  return descriptor;
}

std::vector<TFieldDefinition> PeopleFields() {
  return {Field("Code", FieldType::Integer), Field("Name", FieldType::String, 10)};
}

// InitRecord fills the defaults first; then Code and Name are set by position (fields[0],
// fields[1]) before the insert.
void Insert(TDataCursor& cursor, std::int64_t code, const std::string& name) {
  const auto& fields = cursor.Table().DataFile().Fields();
  Bytes record(cursor.RecordSize(), 0);
  cursor.InitRecord(record);
  TRecordView(record).SetInteger(fields[0], code);
  TRecordView(record).SetString(fields[1], name);
  cursor.InsertRecord(record);
}

// First positions the cursor and each Next returning 0 yields one record; the first nonzero result
// ends the loop, and a Name that is not set reads as "".
std::vector<std::string> Names(TDataCursor& cursor) {
  std::vector<std::string> names;
  Bytes record(cursor.RecordSize());
  cursor.First();
  while (cursor.Next(record) == 0)
    names.push_back(TConstRecordView(record).GetString(cursor.Table().DataFile().Fields()[1]).value_or(""));
  return names;
}

class TableIndexFileTest : public ::testing::Test {
 protected:
  TableIndexFileTest() {
    TUser creator(dir_.Path());
    // The index definitions pass std::nullopt first and ByName as the only further index.
    creator.directory->CreateTable("People", false, {}, PeopleFields(), {std::nullopt, {ByName()}});
    TDataTable* table = creator.Open();
    TDataCursor cursor(*table);
    cursor.Open();
    // The physical order is Carol, Alice, Bob, which differs from name order, so the tests can
    // tell which index is in use.
    Insert(cursor, 1, "Carol");
    Insert(cursor, 2, "Alice");
    Insert(cursor, 3, "Bob");
    creator.directory->CloseTable(table, false, false);
  }

  std::string IndexPath() const { return dir_.Path() + "/People.idx"; }

  TTempDir dir_;
};

TEST_F(TableIndexFileTest, CreatedIndexesAreOpenedAndKeptByTheHandle) {
  TUser user(dir_.Path());
  TDataTable* table = user.Open();
  ASSERT_NE(table->IndexFile(), nullptr);
  EXPECT_FALSE(table->IndexRebuildNeeded());
  TDataCursor cursor(*table);
  cursor.Open();
  // With no index selected, records come back in insertion order; ByName then gives alphabetical
  // order.
  EXPECT_EQ(Names(cursor), (std::vector<std::string>{"Carol", "Alice", "Bob"}));
  cursor.SelectIndexByName("ByName");
  EXPECT_EQ(Names(cursor), (std::vector<std::string>{"Alice", "Bob", "Carol"}));
  // CheckTrees returns no value when the trees match the records.
  EXPECT_FALSE(table->IndexFile()->CheckTrees(table->DataFile().Fields()).has_value());
  user.directory->CloseTable(table, false, false);
}

TEST_F(TableIndexFileTest, AnotherHandleSeesInsertsInIndexOrder) {
  TUser reader(dir_.Path());
  TUser writer(dir_.Path());
  TDataTable* read_table = reader.Open();
  TDataCursor read_cursor(*read_table);
  read_cursor.Open();
  read_cursor.SelectIndexByName("ByName");
  // The reader reads through ByName before the writer inserts, so it has state that the insert
  // makes out of date.
  EXPECT_EQ(Names(read_cursor).size(), 3u);

  TDataTable* write_table = writer.Open();
  TDataCursor write_cursor(*write_table);
  write_cursor.Open();
  Insert(write_cursor, 4, "Aaron");

  // Resync is what lets the reader see the other handle's insert; "Aaron" then sorts ahead of
  // "Alice".
  read_cursor.Resync();
  EXPECT_EQ(Names(read_cursor), (std::vector<std::string>{"Aaron", "Alice", "Bob", "Carol"}));
  writer.directory->CloseTable(write_table, false, false);
  reader.directory->CloseTable(read_table, false, false);
}

// A missing file and a file too short for its header are both made anew.
TEST_F(TableIndexFileTest, LostIndexFileIsRecreatedWithTheRecordIdIndexOnly) {
  // The fixture runs only once for this test, so the truncated pass damages the index file that
  // the deleted pass rebuilt.
  for (bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "truncated" : "deleted");
    // The five bytes of "short" are too few for an index header.
    if (truncate)
      std::ofstream(IndexPath(), std::ios::trunc) << "short";
    else
      std::filesystem::remove(IndexPath());
    TUser user(dir_.Path());
    TDataTable* table = user.Open();
    // The open only marks the rebuild; opening the cursor carries it out, which is why the flag is
    // cleared after cursor.Open.
    EXPECT_TRUE(table->IndexRebuildNeeded());
    TDataCursor cursor(*table);
    cursor.Open();
    EXPECT_FALSE(table->IndexRebuildNeeded());
    // The rebuilt file has no secondary index, so records come back in physical order and ByName
    // is no longer known.
    EXPECT_EQ(cursor.SecondaryCount(), 0);
    EXPECT_EQ(Names(cursor), (std::vector<std::string>{"Carol", "Alice", "Bob"}));
    EXPECT_EQ(EngineCodeOf([&] { cursor.SelectIndexByName("ByName"); }), KILN_INVALIDINDEXNAME);
    EXPECT_FALSE(table->IndexFile()->CheckTrees(table->DataFile().Fields()).has_value());
    user.directory->CloseTable(table, false, false);

    // The rebuilt index was written: a later opening needs no rebuild.
    TUser again(dir_.Path());
    // A second engine opens the files afresh and finds the rebuilt index readable, with all three
    // records.
    TDataTable* reopened = again.Open();
    EXPECT_FALSE(reopened->IndexRebuildNeeded());
    TDataCursor later(*reopened);
    later.Open();
    EXPECT_EQ(later.RecordCount(), 3);
    again.directory->CloseTable(reopened, false, false);
  }
}

TEST_F(TableIndexFileTest, DamagedIndexFileCanBeKeptClosedForRepair) {
  std::filesystem::remove(IndexPath());
  TUser user(dir_.Path());
  TDataTable* table = user.directory->OpenTable("People", "People", false, true, true, false);
  // The setting is made before table->Open, so it is in effect when the missing index file is
  // found; the table then opens without an index file.
  table->SetKeepDamagedFiles(true);
  table->Open(false);
  EXPECT_EQ(table->IndexFile(), nullptr);
  EXPECT_NE(table->IndexOpenError().find("does not exist"), std::string::npos);
  // Keeping the damaged state means the missing file is not recreated.
  EXPECT_FALSE(std::filesystem::exists(IndexPath()));
  user.directory->CloseTable(table, false, true);
}

TEST(TableCreationTest, AFailingIndexDefinitionLeavesNoFileBehind) {
  TTempDir dir;
  TUser user(dir.Path());
  TIndexDescriptor bad = ByName();
  // The table has only three fields, so field 7 makes the index definition fail.
  bad.SetFields({7});  // no such field
  std::vector<TFieldDefinition> fields = PeopleFields();
  // A Blob field is added so that creation would also make a .blb file, and the check below covers
  // all three extensions.
  fields.push_back(Field("Notes", FieldType::Blob));
  EXPECT_NE(EngineCodeOf([&] { user.directory->CreateTable("People", false, {}, fields, {std::nullopt, {bad}}); }),
            0);
  for (const char* extension : {".dat", ".idx", ".blb"})
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/People" + extension)) << extension;
}

}  // namespace
}  // namespace kiln
