// The text index through record modification: the words of the text-indexed fields
// follow inserts, modifications and deletions (checked against a model of the
// words), and the engine's text and token filters shape them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "engine/blob/blob_file.h"
#include "engine/cursor/indexed_table_support.h"
#include "engine/index/key_layout.h"
#include "engine/index/key_range.h"
#include "engine/index/text_indexer.h"
#include "engine/table/record_view.h"

namespace kiln {
namespace {

using test::kBodyField;
using test::kTitleField;
using test::TIndexedTable;
using Bytes = std::vector<std::uint8_t>;
using Entries = std::vector<std::pair<Bytes, std::int32_t>>;

// The words of a text of blank-separated letter words: upper-cased, each once,
// without the engine's default stop words.
std::set<std::string> ModelWords(const std::optional<std::string>& text) {
  // Stop words are matched against the whole upper-cased word before it is cut to
  // kMaxTextWordLength. The set drops repeats, so "Fox fox" yields one FOX, and a null text yields
  // no words. Splitting is on whitespace only, so the tests feed plain letter words; "the quick
  // Fox" gives {FOX, QUICK}.
  static const std::set<std::string> stop = {"A",  "AN", "AND", "BE",   "FOR",  "HOW",  "IN",    "IS",
                                             "IT", "OF", "ON",  "OR",   "THAT", "THE",  "THIS",  "TO",
                                             "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
  std::set<std::string> words;
  if (!text) return words;
  std::istringstream in(*text);
  for (std::string word; in >> word;) {
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::toupper(c); });
    if (!stop.contains(word)) words.insert(word.substr(0, kMaxTextWordLength));
  }
  return words;
}

// The RecordID is kept because each text key embeds it next to the field and the word.
struct ModelRecord {
  std::int32_t record_id = 0;
  std::optional<std::string> title, body;
};

Entries ExpectedEntries(const std::map<std::int32_t, ModelRecord>& model) {
  // One entry per distinct word per text field per record: the key from field, word and RecordID,
  // paired with the record number. Sorting lets the whole list compare with the entries read from
  // the index.
  Entries entries;
  for (const auto& [number, record] : model) {
    for (const auto& [field, text] : {std::pair{kTitleField, record.title}, std::pair{kBodyField, record.body}})
      for (const std::string& word : ModelWords(text))
        entries.emplace_back(BuildTextKey(field, word, record.record_id), number);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

class TextIndexMaintenanceTest : public ::testing::Test {
 protected:
  Bytes Buffer() const { return Bytes(t_.RecordSize()); }
  // Positions the cursor on record `number` and returns it with an edit started.
  Bytes Edit(TDataCursor& cursor, std::int32_t number) {
    // A linear scan matching each record's Link against the record number; the edit is started on
    // the record where the scan stops.
    Bytes buffer = Buffer();
    cursor.First();
    while (cursor.Next(buffer) == 0)
      if (TConstRecordView(buffer).Link() == number) break;
    EXPECT_EQ(cursor.GetCurrent(buffer, true), 0);
    return buffer;
  }
  TIndexedTable t_;
};

TEST_F(TextIndexMaintenanceTest, WordsFollowInsertsModificationsAndDeletions) {
  // Holds case variants that fold to one word (fox/Fox, Amber/amber), stop words that never enter
  // the index, and a 70-letter word that the model cuts to kMaxTextWordLength.
  const std::vector<std::string> vocabulary = {"fox",  "Fox", "the", "quick", "brown", "LAZY", "dog",  "a",
                                               "zebra", "and", "of",  "Amber", "amber", "kiln", "river",
                                               std::string(70, 'w')};
  std::mt19937 random(20261213);
  // 0 to 4 words; with none, the text is null half the time and empty otherwise; the result is
  // capped at 120 characters.
  auto text = [&]() -> std::optional<std::string> {
    int words = static_cast<int>(random() % 5);
    if (words == 0 && random() % 2 == 0) return std::nullopt;
    std::string result;
    for (int i = 0; i < words; ++i) result += (i ? " " : "") + vocabulary[random() % vocabulary.size()];
    return result.size() > 120 ? result.substr(0, 120) : result;
  };
  // Cuts to the given width, drops trailing blanks and turns an empty result into null; the model
  // still reads the stored values back rather than relying on these.
  auto clean = [](std::optional<std::string> value, std::size_t size) -> std::optional<std::string> {
    if (!value) return value;
    value = value->substr(0, size);
    while (!value->empty() && value->back() == ' ') value->pop_back();
    if (value->empty()) return std::nullopt;
    return value;
  };
  auto cursor = t_.NewCursor();
  std::map<std::int32_t, ModelRecord> model;
  for (int step = 0; step < 300; ++step) {
    int action = static_cast<int>(random() % 10);
    // 40% inserts; the model takes title and body from the stored record, so it matches whatever
    // the engine kept.
    if (model.empty() || action < 4) {
      Bytes record = t_.Record(clean(text(), 40), clean(text(), 120));
      cursor->InsertRecord(record);
      std::int32_t number = TConstRecordView(record).Link();
      Bytes stored = t_.table->DataFile().ReadRecord(number);
      TConstRecordView view(stored);
      model[number] = {view.RecordID(), view.GetString(t_.FieldOf(kTitleField)),
                       view.GetString(t_.FieldOf(kBodyField))};
    } else {
      // Actions 4 to 7 modify, 8 and 9 delete.
      auto it = std::next(model.begin(), static_cast<std::ptrdiff_t>(random() % model.size()));
      Bytes buffer = Edit(*cursor, it->first);
      if (action < 8) {
        TRecordView view(buffer);
        // Sometimes only the rank changes: the words must stay as they are.
        if (action < 7) view.SetString(t_.FieldOf(kTitleField), clean(text(), 40).value_or(""));
        if (action == 5) view.SetString(t_.FieldOf(kBodyField), clean(text(), 120).value_or(""));
        view.SetInteger(t_.FieldOf(test::kRankField), step);
        cursor->ModifyRecord(buffer);
        // The model again takes the stored texts after the post.
        Bytes stored = t_.table->DataFile().ReadRecord(it->first);
        it->second.title = TConstRecordView(stored).GetString(t_.FieldOf(kTitleField));
        it->second.body = TConstRecordView(stored).GetString(t_.FieldOf(kBodyField));
      } else {
        cursor->DeleteRecord(buffer);
        model.erase(it);
      }
    }
    // Every 25 steps, and once after the last step.
    if (step % 25 == 0 || step == 299) {
      ASSERT_EQ(t_.Entries(kTextIndexSlot), ExpectedEntries(model)) << "after step " << step;
    }
  }
  t_.FlushIndex();
  // nullopt means the tree checker reports no problem after the flush.
  EXPECT_EQ(t_.index->CheckTrees(t_.table->DataFile().Fields()), std::nullopt);
}

TEST_F(TextIndexMaintenanceTest, AWordIsFoundByItsTextRangeAndGoneAfterTheDelete) {
  auto cursor = t_.NewCursor();
  // Record one's body has stop words (the, of), THE in two cases and "kiln," with a comma; the
  // second record's "kilns" shares the prefix kiln.
  std::int32_t number = t_.Insert(*cursor, "Kiln notes", "the firing of THE kiln, fired twice");
  t_.Insert(*cursor, "Other", "kilns and rivers");
  TKeyLayout layout = TKeyLayout::TextIndex();
  // Reads the text index slot in text key order, so the keys inside a range can be counted
  // directly.
  TIndexTree tree(*t_.index, kTextIndexSlot, [&layout](KeyView a, KeyView b) { return layout.Compare(a, b); });
  auto count = [&](int field, const std::string& word) {
    TKeyRange range = TextSearchRange(field, word);
    return tree.CountKeysInRange(range.start, range.end);
  };
  // "kiln," is found as kiln, so the comma is not part of the word; kiln* also matches kilns,
  // giving 2.
  EXPECT_EQ(count(kBodyField, "kiln"), 1);
  EXPECT_EQ(count(kBodyField, "kiln*"), 2);
  EXPECT_EQ(count(kTitleField, "KILN"), 1);
  EXPECT_EQ(count(kBodyField, "the"), 0);  // a stop word
  EXPECT_EQ(count(kBodyField, "twice"), 1);
  Bytes buffer = Edit(*cursor, number);
  cursor->DeleteRecord(buffer);
  // After the delete only the other record's kilns remains, and that record's title has no kiln.
  EXPECT_EQ(count(kBodyField, "kiln*"), 1);
  EXPECT_EQ(count(kTitleField, "kiln"), 0);
}

TEST(TextIndexHooksTest, TextAndTokenFiltersShapeTheWords) {
  struct Case {
    const char* name;
    TEngineHooks hooks;
    std::vector<std::string> words;  // of the body "alpha beta gamma", in key order
  };
  // This rejects the lower-case "beta", yet BETA is missing below, so the token filter sees the
  // word as written in the text.
  auto reject_beta = [](const std::string&, int, const std::string& word) { return word != "beta"; };
  // Replaces only the body text of table Notes; the expected DELTA shows that these records go to
  // that table.
  auto replace_text = [](const std::string& table, int field, const std::string&) -> std::optional<std::string> {
    if (table != "Notes" || field != kBodyField) return std::nullopt;
    return "delta";
  };
  // Both failing filters raise; their expected words equal the no-hook case, so a raising hook
  // acts as if absent.
  auto failing_token = [](const std::string&, int, const std::string&) -> bool { throw std::runtime_error("no"); };
  auto failing_text = [](const std::string&, int, const std::string&) -> std::optional<std::string> {
    throw std::runtime_error("no");
  };
  std::vector<Case> cases = {
      {"none", {}, {"ALPHA", "BETA", "GAMMA"}},
      {"token filter", {.token_filter = reject_beta}, {"ALPHA", "GAMMA"}},
      {"text filter", {.text_index_filter = replace_text}, {"DELTA"}},
      {"failing token filter", {.token_filter = failing_token}, {"ALPHA", "BETA", "GAMMA"}},
      {"failing text filter", {.text_index_filter = failing_text}, {"ALPHA", "BETA", "GAMMA"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the body is text-indexed here, so the title gives no entries.
    TIndexedTable t(c.hooks, {kBodyField});
    auto cursor = t.NewCursor();
    std::int32_t number = t.Insert(*cursor, "ignored title", "alpha beta gamma");
    std::int32_t record_id = TConstRecordView(t.table->DataFile().ReadRecord(number)).RecordID();
    Entries expected;
    for (const std::string& word : c.words) expected.emplace_back(BuildTextKey(kBodyField, word, record_id), number);
    EXPECT_EQ(t.Entries(kTextIndexSlot), expected);
  }
}

TEST(TextIndexMemoTest, MemoWordsComeFromTheStoredValue) {
  TIndexedTable t({}, {test::kMemoField});
  auto cursor = t.NewCursor();
  // Rewrites the memo from scratch: truncate to 0, then write the text at offset 0.
  auto put = [&](Bytes& record, const std::string& text) {
    cursor->OpenBlob(test::kMemoField, record, TBlobOpenMode::ReadWrite);
    cursor->TruncateBlob(test::kMemoField, record, 0);
    cursor->WriteBlob(test::kMemoField, record, 0, std::vector<std::uint8_t>(text.begin(), text.end()));
  };
  Bytes record = t.Record("title", std::nullopt);
  put(record, "glazed pots, FIRED pots");
  cursor->InsertRecord(record);
  std::int32_t number = TConstRecordView(record).Link();
  std::int32_t record_id = TConstRecordView(t.table->DataFile().ReadRecord(number)).RecordID();
  auto words = [&](std::vector<std::string> list) {
    Entries entries;
    for (const std::string& word : list) entries.emplace_back(BuildTextKey(test::kMemoField, word, record_id), number);
    return entries;
  };
  // POTS appears once and the comma is gone; the entries come in key order.
  EXPECT_EQ(t.Entries(kTextIndexSlot), words({"FIRED", "GLAZED", "POTS"}));

  Bytes buffer(t.RecordSize());
  cursor->First();
  ASSERT_EQ(cursor->Next(buffer), 0);
  ASSERT_EQ(cursor->GetCurrent(buffer, true), 0);
  put(buffer, "raw clay");
  cursor->ModifyRecord(buffer);
  // The post replaced all the old words with those of the new memo.
  EXPECT_EQ(t.Entries(kTextIndexSlot), words({"CLAY", "RAW"}));
  cursor->First();
  ASSERT_EQ(cursor->Next(buffer), 0);
  ASSERT_EQ(cursor->GetCurrent(buffer, true), 0);
  cursor->DeleteRecord(buffer);
  EXPECT_TRUE(t.Entries(kTextIndexSlot).empty());
}

TEST(TextIndexHooksTest, ATableWithoutTextFieldsKeepsAnEmptyTextIndex) {
  TIndexedTable t({}, {});
  auto cursor = t.NewCursor();
  t.Insert(*cursor, "words here", "and more words");
  EXPECT_TRUE(t.Entries(kTextIndexSlot).empty());
  // No entry was ever added, and the text index root page stays 0.
  EXPECT_EQ(t.index->RootPage(kTextIndexSlot), 0);
}

}  // namespace
}  // namespace kiln
