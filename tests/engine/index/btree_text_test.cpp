// Text index maintenance: word extraction with the default parameters, stop words,
// the 61-character cut, case folding, the token filter and text hook, and words
// added, removed and updated in a real tree.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/index/btree_support.h"
#include "engine/index/text_indexer.h"
#include "engine/index/text_parameter_pages.h"

namespace kiln::test {
namespace {

using Words = std::vector<std::string>;

// Traced through the cases, the default extraction upper-cases words and splits at spaces and
// punctuation. An apostrophe is dropped inside a word, so "Fox's" becomes FOXS. Duplicates
// collapse, the result comes back sorted, and a 70-character run keeps only its first 61
// characters. ExtractWords keeps the stop word THE.
TEST(BTreeTextTest, WordsOfATextWithTheDefaultParameters) {
  TTextIndexer indexer(TTextIndexParameters::Defaults());
  struct Case {
    std::string text;
    Words words;
  };
  const Case cases[] = {
      {"The quick brown-fox, THE fox", {"BROWN", "FOX", "QUICK", "THE"}},
      {"Fox's*jump\tover/the\\lazy`dog", {"DOG", "FOXS", "JUMP", "LAZY", "OVER", "THE"}},  // "'" is dropped
      {"x1 42 caf\xE9 \xFF", {"42", "CAF\xC9", "X1"}},  // 255 is neither a space nor included
      {"", {}},
      {"  ,,  ", {}},
      {std::string(70, 'w') + " end", {"END", std::string(61, 'W')}},
  };
  for (const Case& c : cases) EXPECT_EQ(indexer.ExtractWords(1, c.text), c.words) << c.text;
  // IsStopWord matches without regard to case, as "the" and "WILL" show.
  EXPECT_TRUE(indexer.IsStopWord("the"));
  EXPECT_TRUE(indexer.IsStopWord("WILL"));
  EXPECT_FALSE(indexer.IsStopWord("FOX"));
}

// The list is given out of order and in mixed case, yet each word is found in any case. Setting
// the list also replaces the defaults, so THE stops counting as a stop word.
TEST(BTreeTextTest, StopWordsAreFoundInAListStoredOutOfOrder) {
  TTextIndexParameters params = TTextIndexParameters::Defaults();
  params.stop_words = {"zebra", "Apple", "mango"};
  TTextIndexer indexer(params);
  for (const char* w : {"ZEBRA", "apple", "Mango"}) EXPECT_TRUE(indexer.IsStopWord(w)) << w;
  EXPECT_FALSE(indexer.IsStopWord("THE"));
}

// "big" has three characters, so the filter drops it. BOOM is kept whether the filter throws or
// passes it, so a throwing filter does not drop the word.
TEST(BTreeTextTest, TokenFilterAndTextHookDecideAndTheirFailuresAreIgnored) {
  TTextIndexer filtered(
      TTextIndexParameters::Defaults(),
      [](int, const std::string& word) {
        if (word == "boom") throw std::runtime_error("filter failed");
        return word.size() > 3;
      },
      [](int field, const std::string& text) -> std::optional<std::string> {
        if (field == 2) throw std::runtime_error("hook failed");
        if (field == 3) return std::nullopt;
        return text + " appended";
      });
  EXPECT_EQ(filtered.ExtractWords(1, "big boom words"), (Words{"BOOM", "WORDS"}));
  // The hook appends to field 1. It throws for field 2 and returns no value for field 3, and in
  // both cases the original text is indexed. Field 4 has no text and adds no key. The last
  // argument is the record number.
  std::vector<KeyBytes> keys =
      filtered.TextKeys({{1, "tiny"}, {2, "kept text"}, {3, "same"}, {4, std::nullopt}}, 9);
  std::set<std::string> words;
  // The eight bytes from offset 3 hold the word, zero-padded. c_str() cuts at the first zero, so
  // TINY comes out whole, while APPENDED fills all eight bytes.
  for (const KeyBytes& key : keys) words.insert(std::string(key.begin() + 3, key.begin() + 3 + 8).c_str());
  EXPECT_EQ(words, (std::set<std::string>{"APPENDED", "KEPT", "SAME", "TEXT", "TINY"}));
}

class TextTreeTest : public ::testing::Test {
 protected:
  // The text slot's descriptor must be set before any tree is built on it.
  TextTreeTest() : store(engine, 1024), layout(TKeyLayout::TextIndex()) {
    store.SetDescriptor(kTextIndexSlot, TIndexDescriptor::EmptyTextIndex());
  }
  TIndexTree Tree() {
    // Each call gives a new tree over the same store, compared by the text key layout.
    return TIndexTree(store, kTextIndexSlot, [this](KeyView a, KeyView b) { return layout.Compare(a, b); });
  }
  std::set<std::int32_t> Search(TIndexTree& tree, int field, std::string_view word) {
    TKeyRange range = TextSearchRange(field, word);
    std::set<std::int32_t> hits;
    std::int64_t marks = 0;
    // hits is a set, so repeated records collapse, while marks counts every key visited.
    // CountKeysInRange must agree with that raw count.
    tree.MarkRange(range.start, range.end, [&](std::int32_t r) { hits.insert(r), ++marks; });
    EXPECT_EQ(tree.CountKeysInRange(range.start, range.end), marks);
    return hits;
  }
  TDataEngine engine;
  TMemoryPageStore store;
  TKeyLayout layout;
  TTextIndexer indexer{TTextIndexParameters::Defaults()};
};

// The last argument is the number that Search reports for the record.
TEST_F(TextTreeTest, WordsAddedRemovedAndUpdatedPerRecord) {
  TIndexTree tree = Tree();
  indexer.AddWords(tree, {{2, "The fox and the foxes"}, {3, "fox"}}, 101, 1);
  indexer.AddWords(tree, {{2, "A lazy fox"}, {3, std::nullopt}}, 102, 2);
  indexer.AddWords(tree, {{2, "Foxglove"}}, 103, 3);
  // An exact search for FOX misses FOXES and FOXGLOVE. The "fox*" search also takes record 3
  // through FOXGLOVE. Field 3 of record 2 is null, so only record 1 matches there.
  EXPECT_EQ(Search(tree, 2, "fox"), (std::set<std::int32_t>{1, 2}));
  EXPECT_EQ(Search(tree, 2, "fox*"), (std::set<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(Search(tree, 3, "FOX"), (std::set<std::int32_t>{1}));
  // Record 1's text contains "The", yet nothing is found.
  EXPECT_TRUE(Search(tree, 2, "the").empty());  // a stop word

  // The old and new values are both given: FOX goes for record 2, DOG comes in, and LAZY stays.
  indexer.UpdateWords(tree, {{2, "A lazy fox"}, {3, std::nullopt}}, {{2, "A lazy dog"}, {3, std::nullopt}}, 102, 2);
  EXPECT_EQ(Search(tree, 2, "fox"), (std::set<std::int32_t>{1}));
  EXPECT_EQ(Search(tree, 2, "dog"), (std::set<std::int32_t>{2}));
  EXPECT_EQ(Search(tree, 2, "lazy"), (std::set<std::int32_t>{2}));

  // RemoveWords is given the values that were indexed, so it removes exactly those keys.
  indexer.RemoveWords(tree, {{2, "The fox and the foxes"}, {3, "fox"}}, 101);
  EXPECT_TRUE(Search(tree, 2, "fox").empty());
  EXPECT_TRUE(Search(tree, 3, "fox").empty());
  // Removing keys that were never added fails with KILN_INDEXCORRUPT.
  EXPECT_EQ(CodeOf([&] { indexer.RemoveWords(tree, {{2, "never indexed"}}, 104); }), KILN_INDEXCORRUPT);
  TIndexTreeChecker checker(store);
  // CheckTree returns no fault for a sound tree.
  EXPECT_FALSE(checker.CheckTree(kTextIndexSlot, [this](KeyView a, KeyView b) { return layout.Compare(a, b); }));
}

}  // namespace
}  // namespace kiln::test

namespace kiln::test {
namespace {

TEST_F(TextTreeTest, ParametersGoToPagesAndComeBackGrowingAndShrinkingTheChain) {
  // A store that has no parameter pages yet loads the defaults.
  EXPECT_EQ(LoadTextParameters(store), TTextIndexParameters::Defaults());
  TTextIndexParameters many = TTextIndexParameters::Defaults();
  // Three hundred extra stop words make the chain span more than two pages.
  for (int i = 0; i < 300; ++i) many.stop_words.push_back("STOPWORD" + std::to_string(1000 + i));
  StoreTextParameters(store, many);
  // Dropping the cache makes the load read the pages back rather than cached copies.
  store.DropCache();
  EXPECT_EQ(LoadTextParameters(store), many);
  const std::int32_t pages = store.NextPageNumber() - 1;
  EXPECT_GT(pages, 2);

  TTextIndexParameters few = TTextIndexParameters::Defaults();
  few.stop_words = {"ONLY"};
  StoreTextParameters(store, few);
  store.DropCache();
  EXPECT_EQ(LoadTextParameters(store), few);
  // After shrinking, the chain starts at page 1 and every other page goes to the free list, so the
  // single word fits in one page.
  EXPECT_EQ(store.AuxPage(kTextIndexSlot), 1);
  std::int32_t free_pages = 0;
  // The free list is walked through NextPage until page 0.
  for (std::int32_t p = store.FreeListHead(); p != 0; ++free_pages) p = TPinnedPage(store, p, kTextIndexSlot)->NextPage();
  EXPECT_EQ(free_pages, pages - 1);

  // A chain that loops back on itself is damaged.
  TPinnedPage(store, 1, kTextIndexSlot)->SetNextPage(1);
  EXPECT_EQ(CodeOf([&] { LoadTextParameters(store); }), KILN_INDEXCORRUPT);
  // No page stays pinned even though the load failed.
  EXPECT_EQ(store.PinCount(), 0);
}

}  // namespace
}  // namespace kiln::test
