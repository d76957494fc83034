// Cursor navigation: First/Last/Next/Prior and their flags, index order and
// physical order, ranges and counts, record numbers, bookmarks, key searches,
// Locate, and re-positioning after changes made through another cursor.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/cursor/cursor_support.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

using test::kByCode;
using test::kByName;
using test::TCursorTable;
using Bytes = std::vector<std::uint8_t>;

// Each test gets a fresh table through the fixture. Records are added in the order given, so the
// default and physical walks return that insertion order, while the name index returns them
// sorted.
class CursorNavigationTest : public ::testing::Test {
 protected:
  // Inserts every pair through one default-order cursor, in vector order. Duplicate names are kept
  // as separate records.
  void Fill(const std::vector<std::pair<std::string, std::int64_t>>& people) {
    auto writer = t_.NewCursor();
    for (const auto& [name, age] : people) t_.Insert(*writer, name, age);
  }
  // A zero-filled record-sized buffer that Next, Prior and GetCurrent fill. Each test keeps its
  // own buffer.
  Bytes Buffer() const { return Bytes(t_.RecordSize()); }

  TCursorTable t_;
};

// On an empty table a new cursor reports Bof and Eof at once. Moves return the end codes instead
// of throwing, and GetCurrent reports no current record.
TEST_F(CursorNavigationTest, EmptyTableHasNoCurrentRecord) {
  auto cursor = t_.NewCursor();
  Bytes buffer = Buffer();
  EXPECT_TRUE(cursor->Bof() && cursor->Eof());
  EXPECT_EQ(cursor->Next(buffer), KILN_EOF);
  EXPECT_EQ(cursor->Prior(buffer), KILN_BOF);
  EXPECT_EQ(cursor->GetCurrent(buffer), KILN_NOCURRREC);
  EXPECT_EQ(cursor->RecordCount(), 0);
}

TEST_F(CursorNavigationTest, FirstPriorAndNextAtTheEnds) {
  Fill({{"Cole", 30}, {"Abel", 40}, {"Bing", 20}});
  // Slot 0 and physical order both follow insertion, so Cole comes first. The name index puts Abel
  // first. The assertions after the first record hold for all three orders.
  for (int slot : {0, kByName, kPhysicalOrder}) {
    SCOPED_TRACE(slot);
    auto cursor = t_.NewCursor(slot);
    Bytes buffer = Buffer();
    // First leaves the cursor before the first record, so Prior reports BOF and the next Next
    // returns the first record.
    cursor->First();
    EXPECT_EQ(cursor->Prior(buffer), KILN_BOF);
    ASSERT_EQ(cursor->Next(buffer), 0);
    std::string first = t_.NameOf(buffer);
    EXPECT_EQ(first, slot == kByName ? "Abel" : "Cole");
    ASSERT_EQ(cursor->Next(buffer), 0);
    ASSERT_EQ(cursor->Next(buffer), 0);
    std::string last = t_.NameOf(buffer);
    // With three records, the fourth Next runs off the end.
    EXPECT_EQ(cursor->Next(buffer), KILN_EOF);
    EXPECT_TRUE(cursor->Eof());
    EXPECT_EQ(t_.NameOf(buffer), "");  // cleared
    // Past the end, GetCurrent reports KILN_EOF rather than KILN_NOCURRREC.
    EXPECT_EQ(cursor->GetCurrent(buffer), KILN_EOF);
    EXPECT_EQ(cursor->Next(buffer), KILN_EOF);
    ASSERT_EQ(cursor->Prior(buffer), 0);  // the last record again
    EXPECT_EQ(t_.NameOf(buffer), last);
    ASSERT_EQ(cursor->Prior(buffer), 0);  // the last but one
    EXPECT_NE(t_.NameOf(buffer), last);
  }
}

// The two Abel records (ages 40 and 10) both appear in the name walks. The expected code order
// matches insertion order.
TEST_F(CursorNavigationTest, IndexOrdersAndBackwardWalks) {
  Fill({{"Cole", 30}, {"Abel", 40}, {"Bing", 20}, {"Abel", 10}});
  auto by_id = t_.NewCursor();
  EXPECT_EQ(t_.Walk(*by_id), (std::vector<std::string>{"Cole", "Abel", "Bing", "Abel"}));
  auto by_name = t_.NewCursor(kByName);
  EXPECT_EQ(t_.Walk(*by_name), (std::vector<std::string>{"Abel", "Abel", "Bing", "Cole"}));
  EXPECT_EQ(t_.WalkBack(*by_name), (std::vector<std::string>{"Cole", "Bing", "Abel", "Abel"}));
  auto by_code = t_.NewCursor(kByCode);
  EXPECT_EQ(t_.Walk(*by_code), (std::vector<std::string>{"Cole", "Abel", "Bing", "Abel"}));
  // An index can be chosen by name. An unknown name throws, and EngineCodeOf turns the throw into
  // KILN_INVALIDINDEXNAME.
  by_name->SelectIndexByName("bycode");
  EXPECT_EQ(by_name->CurrentIndex(), kByCode);
  EXPECT_EQ(test::EngineCodeOf([&] { by_name->SelectIndexByName("Nope"); }), KILN_INVALIDINDEXNAME);
}

TEST_F(CursorNavigationTest, ManyRecordsAcrossLeavesCountAndNumber) {
  auto writer = t_.NewCursor();
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    // 37 shares no factor with 300, so i*37 % 300 hits 0..299 once each. The names N1000..N1299
    // are therefore unique but inserted scrambled: i=1 gives N1037 and i=9 gives N1033. Every
    // suffix has four digits, so sorting the strings sorts the numbers.
    std::string name = "N" + std::to_string((i * 37) % 300 + 1000);
    names.push_back(name);
    t_.Insert(*writer, name, i);
  }
  std::sort(names.begin(), names.end());
  auto cursor = t_.NewCursor(kByName);
  EXPECT_EQ(t_.Walk(*cursor), names);
  std::vector<std::string> backward(names.rbegin(), names.rend());
  EXPECT_EQ(t_.WalkBack(*cursor), backward);
  EXPECT_EQ(cursor->RecordCount(), 300);
  Bytes buffer = Buffer();
  // Record numbers are 1-based in index order, so n maps to names[n-1]. Number 301 is one past the
  // last record and leaves the cursor at Eof.
  for (std::int64_t n : {1, 2, 150, 299, 300}) {
    cursor->SetRecNo(n);
    EXPECT_EQ(cursor->GetRecNo(), n);
    ASSERT_EQ(cursor->GetCurrent(buffer), 0);
    EXPECT_EQ(t_.NameOf(buffer), names[static_cast<std::size_t>(n - 1)]);
  }
  cursor->SetRecNo(301);
  EXPECT_TRUE(cursor->Eof());
}

TEST_F(CursorNavigationTest, RangesCountWithoutWalkingAndEmptyRanges) {
  Fill({{"Abel", 1}, {"Bing", 2}, {"Bing", 3}, {"Cole", 4}, {"Dorn", 5}});
  auto cursor = t_.NewCursor(kByName);
  Bytes start = t_.Record("Bing", std::nullopt), end = t_.Record("Cole", std::nullopt);
  // One key field, with both bounds inclusive: the two Bing records plus Cole give 3.
  cursor->SetRange(false, start, 1, end, 1);
  EXPECT_EQ(cursor->RecordCount(), 3);
  EXPECT_EQ(t_.Walk(*cursor), (std::vector<std::string>{"Bing", "Bing", "Cole"}));
  EXPECT_EQ(t_.WalkBack(*cursor), (std::vector<std::string>{"Cole", "Bing", "Bing"}));
  // The first key field alone covers every Age, null included.
  auto writer = t_.NewCursor();
  // The range stays in force on the cursor, so a record added through another cursor raises its
  // count to 4.
  t_.Insert(*writer, "Bing", std::nullopt);
  EXPECT_EQ(cursor->RecordCount(), 4);
  // Bounds given in reverse order select nothing, and First then leaves the cursor at both Bof and
  // Eof.
  cursor->SetRange(false, end, 1, start, 1);  // start above end
  EXPECT_EQ(cursor->RecordCount(), 0);
  cursor->First();
  EXPECT_TRUE(cursor->Bof() && cursor->Eof());
  cursor->CancelRange();
  // The 5 filled records plus the null-age Bing give 6.
  EXPECT_EQ(cursor->RecordCount(), 6);
}

// A missing start or end record leaves that side of the range open, on a
// non-unique and on a unique index alike.
TEST_F(CursorNavigationTest, RangesWithAMissingBoundAreOpenOnThatSide) {
  Fill({{"Abel", 1}, {"Bing", 2}, {"Bing", 3}, {"Cole", 4}, {"Dorn", 5}});
  const Bytes bing = t_.Record("Bing", std::nullopt), cole = t_.Record("Cole", std::nullopt);
  // These search records set only the code. The expected names show codes following insertion
  // order, Abel 1 through Dorn 5, so code 4 starts at Cole.
  const Bytes code2 = t_.Record(std::nullopt, std::nullopt, 2), code4 = t_.Record(std::nullopt, std::nullopt, 4);
  // An empty span stands for a missing bound. The spans view bing, cole, code2 and code4, which
  // live until the end of the test.
  struct Case {
    const char* name;
    int slot;
    std::span<const std::uint8_t> start, end;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"from Bing", kByName, bing, {}, {"Bing", "Bing", "Cole", "Dorn"}},
      {"up to Cole", kByName, {}, cole, {"Abel", "Bing", "Bing", "Cole"}},
      {"from code 4", kByCode, code4, {}, {"Cole", "Dorn"}},
      {"up to code 2", kByCode, {}, code2, {"Abel", "Bing"}},
      {"no bounds", kByCode, {}, {}, {"Abel", "Bing", "Bing", "Cole", "Dorn"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh cursor, so one case's range cannot leak into the next. Both the walk
    // and RecordCount must agree with the expected names.
    auto cursor = t_.NewCursor(c.slot);
    cursor->SetRange(false, c.start, 1, c.end, 1);
    EXPECT_EQ(t_.Walk(*cursor), c.names);
    EXPECT_EQ(cursor->RecordCount(), static_cast<std::int64_t>(c.names.size()));
  }
}

TEST_F(CursorNavigationTest, PhysicalOrderSkipsDeletedRecords) {
  Fill({{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}});
  auto writer = t_.NewCursor(kPhysicalOrder);
  Bytes buffer = Buffer();
  writer->First();
  // The second Next lands on B, the second physical record.
  ASSERT_EQ(writer->Next(buffer), 0);
  ASSERT_EQ(writer->Next(buffer), 0);  // B
  writer->DeleteRecord(buffer);
  auto cursor = t_.NewCursor(kPhysicalOrder);
  EXPECT_EQ(t_.Walk(*cursor), (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_EQ(cursor->RecordCount(), 3);
  // Physical record numbers count only live records, so number 2 is C once B is gone, and GetRecNo
  // hands back 2.
  cursor->SetRecNo(2);
  ASSERT_EQ(cursor->GetCurrent(buffer), 0);
  EXPECT_EQ(t_.NameOf(buffer), "C");
  EXPECT_EQ(cursor->GetRecNo(), 2);
}

TEST_F(CursorNavigationTest, DeletedElsewhereNextContinuesWithTheFollowingRecord) {
  Fill({{"A", 1}, {"B", 2}, {"C", 3}});
  for (int slot : {kByName, kPhysicalOrder}) {
    SCOPED_TRACE(slot);
    auto reader = t_.NewCursor(slot);
    // Both cursors use the same order, so the other cursor's second Next also reaches B.
    auto other = t_.NewCursor(slot);
    Bytes buffer = Buffer();
    reader->First();
    ASSERT_EQ(reader->Next(buffer), 0);
    ASSERT_EQ(reader->Next(buffer), 0);
    ASSERT_EQ(t_.NameOf(buffer), "B");
    other->First();
    Bytes doomed = Buffer();
    ASSERT_EQ(other->Next(doomed), 0);
    ASSERT_EQ(other->Next(doomed), 0);
    other->DeleteRecord(doomed);
    // The reader stood on the deleted B, yet its Next continues with C rather than failing or
    // going back to A.
    ASSERT_EQ(reader->Next(buffer), 0);
    EXPECT_EQ(t_.NameOf(buffer), "C");
    // B goes back in so the next slot again finds A, B, C. In the physical pass, the assertion on
    // B relies on B again coming second.
    t_.Insert(*other, "B", 2);
  }
}

TEST_F(CursorNavigationTest, BookmarksOfDeletedRecordsLandOnTheFollowingRecord) {
  Fill({{"A", 1}, {"B", 2}, {"C", 3}});
  for (int slot : {kByName, kPhysicalOrder}) {
    SCOPED_TRACE(slot);
    auto cursor = t_.NewCursor(slot);
    Bytes buffer = Buffer();
    cursor->First();
    cursor->Next(buffer);
    cursor->Next(buffer);
    // The bookmark marks B, the second record in both orders.
    Bytes bookmark = cursor->GetBookmark();
    cursor->Last();
    EXPECT_TRUE(cursor->GotoBookmark(bookmark, false));
    ASSERT_EQ(cursor->GetCurrent(buffer), 0);
    EXPECT_EQ(t_.NameOf(buffer), "B");
    cursor->DeleteRecord(buffer);
    cursor->First();
    // Once B is deleted, GotoBookmark returns false but still positions the cursor on the
    // following record, C.
    EXPECT_FALSE(cursor->GotoBookmark(bookmark, false));
    ASSERT_EQ(cursor->GetCurrent(buffer), 0);
    EXPECT_EQ(t_.NameOf(buffer), "C");
    // Restores B for the next slot's pass.
    t_.Insert(*cursor, "B", 2);
  }
}

TEST_F(CursorNavigationTest, GotoKeyFindKeyGotoCursorAndLocate) {
  Fill({{"Abel", 1}, {"Bing", 2}, {"Bingo", 3}, {"Cole", 4}});
  auto cursor = t_.NewCursor(kByName);
  Bytes buffer = Buffer();
  Bytes search = t_.Record("Bing", std::nullopt);
  // The exact one-field search matches Bing, not Bingo.
  EXPECT_TRUE(cursor->GotoKey(false, search, 1, 0, false, buffer));
  EXPECT_EQ(t_.NameOf(buffer), "Bing");
  Bytes missing = t_.Record("Bz", std::nullopt);
  // With the fifth argument true, a miss returns false and leaves the cursor on the next higher
  // key: Bz falls between Bingo and Cole.
  EXPECT_FALSE(cursor->GotoKey(false, missing, 1, 0, true, buffer));
  EXPECT_EQ(t_.NameOf(buffer), "Cole");
  Bytes beyond = t_.Record("Zed", std::nullopt);
  // A key above every record returns false and leaves the cursor at Eof.
  EXPECT_FALSE(cursor->GotoKey(false, beyond, 1, 0, true, buffer));
  EXPECT_TRUE(cursor->Eof());
  // Partial: the first three characters of Name.
  Bytes prefix = t_.Record("Bin", std::nullopt);
  EXPECT_TRUE(cursor->GotoKey(false, prefix, 0, 3, true, buffer));
  EXPECT_EQ(t_.NameOf(buffer), "Bing");

  auto by_code = t_.NewCursor(kByCode);
  // The cursor on the code index takes the same record, Bing, as the name cursor. Its order stays
  // its own.
  by_code->GotoCursor(*cursor);
  ASSERT_EQ(by_code->GetCurrent(buffer), 0);
  EXPECT_EQ(t_.NameOf(buffer), "Bing");

  Bytes bingo = t_.Record("Bingo", std::nullopt);
  EXPECT_TRUE(by_code->Locate({2}, bingo));  // through ByName, positioned in ByCode order
  ASSERT_EQ(by_code->GetCurrent(buffer), 0);
  EXPECT_EQ(t_.AgeOf(buffer), 3);
  // In code order Cole follows Bingo, because Bingo was inserted third and Cole fourth.
  ASSERT_EQ(by_code->Next(buffer), 0);
  EXPECT_EQ(t_.NameOf(buffer), "Cole");
  Bytes wanted = t_.Record("cole", std::nullopt);
  // Field 2 is Name, the same field that FieldOf(2) sets later. A case-sensitive Locate misses
  // "cole", and the case-insensitive option finds Cole.
  EXPECT_FALSE(cursor->Locate({2}, wanted));
  EXPECT_TRUE(cursor->Locate({2}, wanted, {.case_insensitive = true}));
  ASSERT_EQ(cursor->GetCurrent(buffer), 0);
  EXPECT_EQ(t_.NameOf(buffer), "Cole");
  Bytes bing3 = t_.Record("BINGO", 3);
  // Both Name and Age must match. Only Bingo with age 3 fits, since Bing has age 2.
  EXPECT_TRUE(cursor->Locate({2, 3}, bing3, {.case_insensitive = true}));
  ASSERT_EQ(cursor->GetCurrent(buffer), 0);
  EXPECT_EQ(t_.AgeOf(buffer), 3);
}

TEST_F(CursorNavigationTest, InsertElsewhereIsSeenByTheNextMove) {
  Fill({{"B", 1}, {"D", 2}});
  auto reader = t_.NewCursor(kByName);
  auto writer = t_.NewCursor();
  Bytes buffer = Buffer();
  reader->First();
  ASSERT_EQ(reader->Next(buffer), 0);
  // The reader already stands on B. C is added after it and A before it.
  t_.Insert(*writer, "C", 3);
  t_.Insert(*writer, "A", 4);
  ASSERT_EQ(reader->Next(buffer), 0);
  // The next move sees the new C. A lies behind the reader and is only reached from First.
  EXPECT_EQ(t_.NameOf(buffer), "C");
  EXPECT_EQ(reader->RecordCount(), 4);
  reader->First();
  ASSERT_EQ(reader->Next(buffer), 0);
  EXPECT_EQ(t_.NameOf(buffer), "A");
}

// Records D, A, B, C, E get record numbers 1 to 5 in insertion order.
TEST_F(CursorNavigationTest, ReadAheadFollowsRunsOfRecordNumbers) {
  Fill({{"D", 1}, {"A", 2}, {"B", 3}, {"C", 4}, {"E", 5}});
  Bytes buffer = Buffer();
  auto by_id = t_.NewCursor();
  by_id->First();
  ASSERT_EQ(by_id->Next(buffer), 0);
  // In id order the numbers run on consecutively from record 1. The count is capped by the second
  // argument (3) or by the five records.
  EXPECT_EQ(by_id->ReadAheadCount(1, 3), 3u);
  EXPECT_EQ(by_id->ReadAheadCount(1, 10), 5u);
  EXPECT_EQ(by_id->ReadAheadCount(2, 10), 1u);
  auto by_name = t_.NewCursor(kByName);
  by_name->First();
  ASSERT_EQ(by_name->Next(buffer), 0);  // A (record 2), then B 3, C 4, D 1
  // In name order the numbers run A 2, B 3, C 4, then jump back to D 1, so the run stops at 3.
  EXPECT_EQ(by_name->ReadAheadCount(1, 10), 3u);
  // Only by_name's own single request is counted. The three calls on by_id do not show here.
  EXPECT_EQ(by_name->ReadAheadRequests(), 1u);
}

// A record the cache does not hold is copied from the file and stays out of the
// cache; one it holds changed and not yet written (inside a transaction) is read
// from the cache, in physical and in index order.
TEST_F(CursorNavigationTest, ReadsTakeTheCachedRecordFirstAndLeaveTheCacheAlone) {
  Fill({{"A", 1}, {"B", 2}, {"C", 3}});
  TDataFile& data = t_.table->DataFile();
  // Empties the cache, so the walk must copy every record from the mapped file. The cache stays
  // empty and mapped reads rise by at least one per record.
  t_.table->DiscardBuffers(false, false, false);
  const std::uint64_t mapped_before = data.Statistics().mapped_reads;
  auto physical = t_.NewCursor(kPhysicalOrder);
  auto by_name = t_.NewCursor(kByName);
  EXPECT_EQ(t_.Walk(*physical), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(data.BufferCount(), 0u);
  EXPECT_GE(data.Statistics().mapped_reads - mapped_before, 3u);

  t_.directory->StartTransaction();
  auto writer = t_.NewCursor();
  Bytes buffer = Buffer();
  ASSERT_EQ(writer->Next(buffer), 0);
  // Link gives the record's number, which is the key the data file's cache uses.
  const std::int32_t number = TConstRecordView(buffer).Link();
  TRecordView(buffer).SetString(t_.FieldOf(2), "D");
  // Renames A to D. Inside the transaction the change stays in a modified cache buffer instead of
  // going to the file.
  writer->ModifyRecord(buffer);
  const TBuffer* cached = data.CachedBuffer(static_cast<std::uint32_t>(number));
  ASSERT_TRUE(cached != nullptr && cached->Modified()) << "the change waits in the cache";
  EXPECT_EQ(t_.Walk(*physical), (std::vector<std::string>{"D", "B", "C"}));
  // The name index already places the changed record last.
  EXPECT_EQ(t_.Walk(*by_name), (std::vector<std::string>{"B", "C", "D"}));
  // Rollback drops the cached change, so the physical walk shows A again.
  t_.directory->Rollback();
  EXPECT_EQ(t_.Walk(*physical), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(CursorNavigationTest, GotoCursorWithoutCurrentRecordIsNotFound) {
  Fill({{"A", 1}});
  auto cursor = t_.NewCursor(kByName);
  auto other = t_.NewCursor();
  other->Last();
  Bytes buffer = Buffer();
  // This Next moves past the only record, so the other cursor has no current record.
  other->Next(buffer);
  // A range from Z to Z holds no records here, so the other cursor still has no current record.
  other->SetRange(false, t_.Record("Z", 0), 1, t_.Record("Z", 0), 1);
  EXPECT_EQ(test::EngineCodeOf([&] { cursor->GotoCursor(*other); }), KILN_RECNOTFOUND);
}

}  // namespace
}  // namespace kiln
