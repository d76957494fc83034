/*
 * Turns text-field values into text-index keys and search texts into search words, using the stop
 * words and character sets of the parameters. ExtractWords and SearchWords both scan character by
 * character and assemble words from include characters. Only SearchWords treats "*" as a prefix
 * marker and drops stop words instead of returning them. TextKeys sends each non-null field's text
 * through the text hook, extracts its words, drops stop words and builds sorted keys. AddWords,
 * RemoveWords and UpdateWords apply those keys to a tree. TextSearchRange builds the key range for
 * one search word.
 */
#include "engine/index/text_indexer.h"

#include <algorithm>
#include <set>

#include "engine/core/data_engine.h"
#include "engine/index/key_layout.h"
#include "engine/index/key_range.h"
#include "platform/ansi_text.h"

namespace kiln {

TTextIndexer::TTextIndexer(TTextIndexParameters parameters, TokenFilter token_filter, TextHook text_hook)
    : parameters_(std::move(parameters)), token_filter_(std::move(token_filter)), text_hook_(std::move(text_hook)) {
  // Sorted here, so that a stored list in any order is still searched correctly.
  for (const std::string& word : parameters_.stop_words) stop_words_.push_back(AnsiUpperCase(word));
  // Sorted upper-cased copies let IsStopWord and CoversStopWord use binary search.
  std::sort(stop_words_.begin(), stop_words_.end());
}

bool TTextIndexer::Accepts(int field_number, const std::string& word) const {
  if (!token_filter_) return true;
  try {
    return token_filter_(field_number, word);
  } catch (...) {
    return true;
  }
}

std::vector<std::string> TTextIndexer::ExtractWords(int field_number, std::string_view text) const {
  std::set<std::string> collected;
  std::string word;
  auto finish = [&] {
    // The filter sees the word as written; only the stored copy is upper-cased. The std::set
    // removes duplicates and sorts by bytes, so "Fox fox FOX" yields one "FOX".
    if (!word.empty() && Accepts(field_number, word)) collected.insert(AnsiUpperCase(word));
    word.clear();
  };
  for (char ch : text) {
    const auto c = static_cast<std::uint8_t>(ch);
    if (InCharacterSet(parameters_.space_characters, c)) {
      finish();
    } else if (InCharacterSet(parameters_.include_characters, c) && word.size() < kMaxTextWordLength) {
      word.push_back(ch);
    }
  }
  finish();
  return {collected.begin(), collected.end()};
}

bool TTextIndexer::IsStopWord(std::string_view word) const {
  // Callers may pass words in any case; they are upper-cased before lookup.
  return std::binary_search(stop_words_.begin(), stop_words_.end(), AnsiUpperCase(word));
}

TTextSearchWords TTextIndexer::SearchWords(std::string_view text) const {
  TTextSearchWords result;
  std::string word;
  auto finish = [&](bool prefix) {
    if (word.empty()) return;
    std::string upper = AnsiUpperCase(word);
    word.clear();
    // Stop words are not in the index: a prefix of one cannot narrow by the index either.
    if (prefix ? CoversStopWord(upper) : IsStopWord(upper)) {
      result.complete = false;
      return;
    }
    result.words.push_back(prefix ? upper + "*" : upper);
  };
  for (char ch : text) {
    const auto c = static_cast<std::uint8_t>(ch);
    // "*" is tested before the sets, so it marks a prefix even though the default space set also
    // contains it. A "*" with no word before it reaches finish with an empty word and is dropped.
    if (ch == '*') {
      finish(true);
    } else if (InCharacterSet(parameters_.space_characters, c)) {
      finish(false);
    } else if (InCharacterSet(parameters_.include_characters, c) && word.size() < kMaxTextWordLength) {
      word.push_back(ch);
    }
  }
  finish(false);
  return result;
}

bool TTextIndexer::CoversStopWord(const std::string& prefix) const {
  // Every stop word that starts with the prefix sorts at or after it, so the first entry not below
  // the prefix decides. Example: "WH" lands on "WHAT", which starts with "WH".
  auto first = std::lower_bound(stop_words_.begin(), stop_words_.end(), prefix);
  return first != stop_words_.end() && first->starts_with(prefix);
}

std::string TTextIndexer::TextOf(const TTextFieldValue& field) const {
  // Callers must pass a field whose text is present; TextKeys skips null ones.
  const std::string& text = *field.text;
  if (!text_hook_) return text;
  try {
    std::optional<std::string> replaced = text_hook_(field.field_number, text);
    // A hook returning nullopt, or throwing, keeps the text as read.
    return replaced ? *replaced : text;
  } catch (...) {
    return text;
  }
}

std::vector<KeyBytes> TTextIndexer::TextKeys(const std::vector<TTextFieldValue>& fields, std::int32_t record_id) const {
  std::vector<KeyBytes> keys;
  for (const TTextFieldValue& field : fields) {
    if (!field.text) continue;
    for (const std::string& word : ExtractWords(field.field_number, TextOf(field))) {
      if (!IsStopWord(word)) keys.push_back(BuildTextKey(field.field_number, word, record_id));
    }
  }
  // Sorting yields the keys in key order, across all fields, before they reach the tree.
  std::sort(keys.begin(), keys.end());
  return keys;
}

void TTextIndexer::AddWords(TIndexTree& tree, const std::vector<TTextFieldValue>& fields, std::int32_t record_id,
                            std::int32_t physical_record) const {
  for (const KeyBytes& key : TextKeys(fields, record_id)) tree.InsertKey(key, physical_record);
}

void TTextIndexer::RemoveWords(TIndexTree& tree, const std::vector<TTextFieldValue>& fields,
                               std::int32_t record_id) const {
  for (const KeyBytes& key : TextKeys(fields, record_id)) tree.RemoveKey(key);
}

void TTextIndexer::UpdateWords(TIndexTree& tree, const std::vector<TTextFieldValue>& old_fields,
                               const std::vector<TTextFieldValue>& new_fields, std::int32_t record_id,
                               std::int32_t physical_record) const {
  for (const TTextFieldValue& before : old_fields) {
    auto after = std::find_if(new_fields.begin(), new_fields.end(),
                              [&](const TTextFieldValue& f) { return f.field_number == before.field_number; });
    // Fields are visited from old_fields, each paired with the first new field of the same number.
    // Equal optionals (both null, or the same text) leave that field's keys untouched.
    if (after == new_fields.end() || after->text == before.text) continue;
    RemoveWords(tree, {before}, record_id);
    AddWords(tree, {*after}, record_id, physical_record);
  }
}

TTextIndexer MakeTableTextIndexer(TDataEngine& engine, const std::string& table, TTextIndexParameters parameters) {
  const TEngineHooks& hooks = engine.Hooks();
  TTextIndexer::TokenFilter token_filter;
  if (hooks.token_filter) {
    // The lambdas capture the hooks and the table name by reference, which is why both must
    // outlive the indexer.
    token_filter = [&hooks, &table](int field, const std::string& word) { return hooks.token_filter(table, field, word); };
  }
  TTextIndexer::TextHook text_hook;
  if (hooks.text_index_filter) {
    text_hook = [&hooks, &table](int field, const std::string& text) {
      return hooks.text_index_filter(table, field, text);
    };
  }
  return TTextIndexer(std::move(parameters), std::move(token_filter), std::move(text_hook));
}

TKeyRange TextSearchRange(int field_number, std::string_view word) {
  const bool prefix = !word.empty() && word.back() == '*';
  if (prefix) word.remove_suffix(1);
  // Cut to the stored word length, so an overlong search word matches the truncated keys
  // ExtractWords produces.
  word = word.substr(0, kMaxTextWordLength);
  KeyBytes key = BuildTextKey(field_number, word, 0);
  // A whole word also covers the zero after it, so that "FOX" does not find "FOXES".
  std::size_t n = 3 + word.size() + (prefix || word.size() == kMaxTextWordLength ? 0 : 1);
  TKeyLayout layout = TKeyLayout::TextIndex();
  KeyBytes start = key, end = key;
  // Start and end keys share the first n bytes. They differ only in how CompleteKey fills the
  // rest, low for start and high for end.
  CompleteKey(layout, start, n, false);
  CompleteKey(layout, end, n, true);
  return {std::move(start), std::move(end)};
}

}  // namespace kiln
