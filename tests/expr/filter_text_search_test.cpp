// TEXTSEARCH filters answered by the text index of a real table, checked against
// the same filter built by reading every record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/index/index_descriptor.h"
#include "engine/index/index_file.h"
#include "engine/index/text_indexer.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"
#include "expr/cursor_filter_source.h"
#include "expr/filter_list.h"
#include "filter_support.h"

namespace kiln::test {
namespace {

// "Notes": 1 Title String(40), 2 Body String(120), 3 Code String(10); the text index
// covers Title and Body, not Code.
class NotesTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX of the array in place, so the pattern is a writable
    // char array and path_ is taken from it only after the call succeeds.
    char pattern[] = "/tmp/kiln_textsearch_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    path_ = pattern;
    directory_ = OpenQuickDirectory(engine_, "Notes", path_);
    directory_->CreateTable("Notes", false, {},
                            {MakeField("Title", FieldType::String, 40), MakeField("Body", FieldType::String, 120), MakeField("Code", FieldType::String, 10)});
    table_ = directory_->OpenTable("Notes", "Notes", false, false, false, false);
    // The text index covers field numbers 1 and 2, Title and Body; Code, field 3, stays outside
    // it, which ColumnOutsideTheTextIndexIsScanned relies on.
    TIndexDescriptor text = TIndexDescriptor::EmptyTextIndex();
    text.SetFields({1, 2});
    text.key_length = kTextKeyLength;
    table_->IndexFile()->Structure().SetDescriptorDefinition(kTextIndexSlot, text);
    // The descriptor is set before the cursor opens and before any row is inserted, so every row
    // of kNotes goes in with the text index already defined; record numbers follow kNotes order, 1
    // to 8.
    cursor_ = std::make_unique<TDataCursor>(*table_);
    cursor_->Open(false);
    for (const auto& [title, body] : kNotes) Insert(title, body);
  }

  void TearDown() override {
    // The cursor was built on *table_, so it is released before the table is closed, and the table
    // is closed before its folder is removed.
    cursor_.reset();
    if (table_ != nullptr) directory_->CloseTable(table_, false, true);
    std::filesystem::remove_all(path_);
  }

  void Insert(const std::string& title, const std::string& body) {
    const auto& fields = table_->DataFile().Fields();
    std::vector<std::uint8_t> record(cursor_->RecordSize(), 0);
    TRecordView view(record);
    view.SetString(fields[0], title);
    view.SetString(fields[1], body);
    // Code, a String(10), takes the first 10 characters of the title: "QUICK brown Fox" gives
    // "QUICK brow", which the AND filter of the estimate test matches, and "Quiet evening" gives
    // "Quiet even".
    view.SetString(fields[2], title.substr(0, 10));
    cursor_->InsertRecord(record);
  }

  struct TBuilt {
    std::vector<std::uint32_t> records;
    std::uint8_t level = 0;
    std::uint64_t records_read = 0;
  };

  // The filter's records, built with the table's indexes or, without, by scanning.
  TBuilt Build(const std::string& expression, bool with_indexes) {
    // A null index file leaves the source with no indexes, so the same expression is answered by
    // reading every record; RecordsRead counts what either way had to read.
    TCursorFilterSource source(*cursor_, with_indexes ? table_->IndexFile() : nullptr);
    TFilterList filters(source.FilterCursor(engine_));
    TFilter* filter = filters.AddExpressionFilter(expression, {});
    filters.Activate(filter);
    return {Members(filters.Visibility()), filter->Level(), source.RecordsRead()};
  }

  // Entries are inserted in this order, so entry i becomes record i + 1; record 8 has an empty
  // body.
  static inline const std::vector<std::pair<std::string, std::string>> kNotes = {
      {"The quick brown fox", "jumps over the lazy dog"},
      {"Quiet evening", "a fox and a hound by the fire"},
      {"Brown bread recipe", "flour, water and salt"},
      {"Foxes in winter", "the brown foxes hunt quickly"},
      {"Meeting notes", "what to do when the quarterly report is late"},
      {"QUICK brown Fox", "Lazy dogs sleep"},
      {"Hound training", "quick quick QUICK"},
      {"Empty", ""},
  };

  std::string path_;
  TDataEngine engine_;
  TDataDirectory* directory_ = nullptr;
  TDataTable* table_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
};

TEST_F(NotesTable, IndexAnswersTextSearchesLikeTheScanWithoutReadingRecords) {
  struct Case {
    const char* expression;
    std::vector<std::uint32_t> expected;
  };
  // Words match whole, so "Foxes" and "quickly" of record 4 match only as prefixes: 'fox' finds 1
  // and 6, 'fox*' adds 4, and 'quick' in Body finds 7 alone. Every word must be present, so 'fox
  // zebra' finds nothing, and NOT of 'brown' (1, 3, 6) leaves 2, 4, 5, 7, 8.
  const Case cases[] = {
      {"TEXTSEARCH('fox' IN Title)", {1, 6}},
      {"TEXTSEARCH('FoX' IN Title)", {1, 6}},
      {"TEXTSEARCH('brown fox' IN Title)", {1, 6}},
      {"TEXTSEARCH('quick, brown; fox' IN Title)", {1, 6}},
      {"TEXTSEARCH('fox*' IN Title)", {1, 4, 6}},
      {"TEXTSEARCH('qu* br*' IN Title)", {1, 6}},
      {"TEXTSEARCH('fox' IN Body)", {2}},
      {"TEXTSEARCH('quick' IN Body)", {7}},
      {"TEXTSEARCH('lazy dog' IN Body)", {1}},
      {"TEXTSEARCH('zebra' IN Title)", {}},
      {"TEXTSEARCH('fox zebra' IN Title)", {}},
      {"TEXTSEARCH('fox' IN Title) AND TEXTSEARCH('lazy' IN Body)", {1, 6}},
      {"TEXTSEARCH('fox' IN Title) OR TEXTSEARCH('hound' IN Body)", {1, 2, 6}},
      {"NOT TEXTSEARCH('brown' IN Title)", {2, 4, 5, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    TBuilt scanned = Build(c.expression, false);
    EXPECT_EQ(scanned.records, c.expected);
    TBuilt indexed = Build(c.expression, true);
    EXPECT_EQ(indexed.records, scanned.records);
    // A NOT is only partly answered by the index, so its reads are not checked; each other case
    // must come from the index with no record read.
    EXPECT_EQ(indexed.level, std::string(c.expression).starts_with("NOT") ? kOptimisationPartial : kOptimisationFull);
    if (!std::string(c.expression).starts_with("NOT")) {
      EXPECT_EQ(indexed.records_read, 0u);
    }
  }
}

// Stop words are not indexed: a search with one narrows by its other words and
// the survivors are read; a search of stop words alone (or a prefix that also
// covers stop words) cannot be answered by the index and is read the same way.
TEST_F(NotesTable, StopWordsLeaveTheDecisionToReadingRecords) {
  struct Case {
    const char* expression;
    std::uint8_t level;
    std::vector<std::uint32_t> expected;
  };
  // 'The fox' narrows to the title keys of FOX, records 1 and 6, and reads both to check "the",
  // which only record 1 has; '*' yields no words yet matches all eight titles, while an empty
  // search matches none.
  const Case cases[] = {
      {"TEXTSEARCH('the' IN Body)", kOptimisationNone, {1, 2, 4, 5}},
      {"TEXTSEARCH('The fox' IN Title)", kOptimisationPartial, {1}},
      {"TEXTSEARCH('fox and hound' IN Body)", kOptimisationPartial, {2}},
      {"TEXTSEARCH('wh*' IN Body)", kOptimisationNone, {5}},
      {"TEXTSEARCH('wh* late' IN Body)", kOptimisationPartial, {5}},
      {"TEXTSEARCH('*' IN Title)", kOptimisationNone, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"TEXTSEARCH('' IN Title)", kOptimisationNone, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    TBuilt scanned = Build(c.expression, false);
    EXPECT_EQ(scanned.records, c.expected);
    TBuilt indexed = Build(c.expression, true);
    EXPECT_EQ(indexed.records, scanned.records);
    EXPECT_EQ(indexed.level, c.level);
  }
  // Only the records that have "fox" in the title are read to check "the".
  EXPECT_EQ(Build("TEXTSEARCH('The fox' IN Title)", true).records_read, 2u);
}

TEST_F(NotesTable, ColumnOutsideTheTextIndexIsScanned) {
  // Code is not in the text index, so the search reads all eight records and finds record 2
  // through its Code "Quiet even".
  TBuilt indexed = Build("TEXTSEARCH('quiet' IN Code)", true);
  EXPECT_EQ(indexed.level, kOptimisationNone);
  EXPECT_EQ(indexed.records, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(indexed.records_read, kNotes.size());
}

TEST_F(NotesTable, EstimateCountsTheWordKeysAndPutsTheSearchBeforeAScan) {
  TCursorFilterSource source(*cursor_, table_->IndexFile());
  TFilterList filters(source.FilterCursor(engine_));
  // FOX has 2 keys in Title, BROWN 3: at most 2 records, 5 keys to walk.
  const TExpToken* search = filters.AddExpressionFilter("TEXTSEARCH('fox brown' IN Title)", {})->Expression();
  EXPECT_EQ(search->estimated_records, 2);
  // The cost is in key bytes: the 5 keys of kTextKeyLength bytes each, with 130 to 140 percent of
  // that accepted.
  const std::int64_t key_bytes = 5 * std::int64_t{kTextKeyLength};
  EXPECT_GE(search->estimated_cost, key_bytes * 130 / 100);
  EXPECT_LE(search->estimated_cost, key_bytes * 140 / 100);

  TFilter* both = filters.AddExpressionFilter("Code = 'QUICK brow' AND TEXTSEARCH('fox' IN Title)", {});
  // The TEXTSEARCH is moved ahead of the Code comparison, so only its two candidates, records 1
  // and 6, are read, and of these only record 6 has Code "QUICK brow".
  EXPECT_TRUE(both->Reordered());
  filters.Activate(both);
  EXPECT_EQ(Members(both->Bitmap()), (std::vector<std::uint32_t>{6}));
  EXPECT_EQ(source.RecordsRead(), 2u);  // only the two records with "fox" in the title
}

TEST_F(NotesTable, RecordsAddedLaterAreFoundThroughTheIndex) {
  // Becomes record 9; its title keys reach the text index with the insert, so the search finds it
  // without reading.
  Insert("Arctic fox", "white fur");
  TBuilt indexed = Build("TEXTSEARCH('fox' IN Title)", true);
  EXPECT_EQ(indexed.records, (std::vector<std::uint32_t>{1, 6, 9}));
  EXPECT_EQ(indexed.records_read, 0u);
}

TEST(TextSearchWords, SplitsByTheIndexRulesAndMarksPrefixesAndStopWords) {
  // Words come back uppercased, a trailing * is kept as a prefix mark, the apostrophe is dropped
  // while the underscore stays inside the word, and a stop word, or a prefix such as "th*", is
  // left out with complete cleared; "* , ;" gives no words and stays complete.
  TTextIndexer indexer(TTextIndexParameters::Defaults());
  struct Case {
    const char* text;
    std::vector<std::string> words;
    bool complete;
  };
  const Case cases[] = {
      {"quick Brown", {"QUICK", "BROWN"}, true},
      {"fox* dog", {"FOX*", "DOG"}, true},
      {"the fox", {"FOX"}, false},
      {"th*", {}, false},
      {"tho* the", {"THO*"}, false},
      {"* , ;", {}, true},
      {"don't stop_me", {"DONT", "STOP_ME"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TTextSearchWords words = indexer.SearchWords(c.text);
    EXPECT_EQ(words.words, c.words);
    EXPECT_EQ(words.complete, c.complete);
  }
}

}  // namespace
}  // namespace kiln::test
