// TTextIndexer: feeds the text index (slot 31) with the words of a record's
// text-indexed fields.
//
// Words: the text is scanned character by character; a character of the space set
// ends the current word (so does the end of the text), a character of the include
// set is appended while the word has fewer than 61 characters, any other character
// is dropped. A finished word is kept when the token filter accepts it (no filter,
// or a filter that fails, accepts). The words of a text are collected once each,
// without regard to case (the default locale: upper-cased copies compared as
// bytes). Stop words are never indexed; they are looked up without regard to case.
// Before extraction the text hook may replace a field's text (a failing hook leaves
// the text as read).
//
// Keys: 1, the field number (big-endian), the upper-cased word zero-padded to 61
// characters, the record's RecordID; the leaf pointer is the physical record number.
//
// Thread-safety: immutable after construction apart from the tree it is handed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/index_tree.h"
#include "engine/index/key_range.h"
#include "engine/index/text_index_parameters.h"

namespace kiln {

class TDataEngine;

// The words of a search text as the text index holds them: upper-cased, a trailing
// "*" marking a prefix search. Stop words, and prefixes some stop word begins
// with, are left out (stop words are not indexed); `complete` is then false: the
// index alone cannot decide the search.
struct TTextSearchWords {
  std::vector<std::string> words;
  bool complete = true;
};

// The value of one text-indexed field of a record (nullopt: null).
struct TTextFieldValue {
  int field_number = 0;
  std::optional<std::string> text;
  bool operator==(const TTextFieldValue&) const = default;
};

class TTextIndexer {
 public:
  // Decides whether a word is indexed; may throw (the word is then indexed).
  using TokenFilter = std::function<bool(int field_number, const std::string& word)>;
  // Returns a replacement for the text of a field; may throw (the text stays).
  using TextHook = std::function<std::optional<std::string>(int field_number, const std::string& text)>;

  explicit TTextIndexer(TTextIndexParameters parameters, TokenFilter token_filter = {}, TextHook text_hook = {});

  // The collected words of `text` (upper-cased, sorted, each once, stop words kept).
  std::vector<std::string> ExtractWords(int field_number, std::string_view text) const;
  bool IsStopWord(std::string_view word) const;
  // The words of a search text by the same rules, except that a "*" right after a
  // word makes it a prefix search (a lone "*" is dropped).
  TTextSearchWords SearchWords(std::string_view text) const;
  // The keys AddWords would insert for the fields, in key order.
  std::vector<KeyBytes> TextKeys(const std::vector<TTextFieldValue>& fields, std::int32_t record_id) const;

  void AddWords(TIndexTree& tree, const std::vector<TTextFieldValue>& fields, std::int32_t record_id,
                std::int32_t physical_record) const;
  void RemoveWords(TIndexTree& tree, const std::vector<TTextFieldValue>& fields, std::int32_t record_id) const;
  // For each field whose value changed: the old value's words out, the new value's in.
  void UpdateWords(TIndexTree& tree, const std::vector<TTextFieldValue>& old_fields,
                   const std::vector<TTextFieldValue>& new_fields, std::int32_t record_id,
                   std::int32_t physical_record) const;

 private:
  std::string TextOf(const TTextFieldValue& field) const;
  bool Accepts(int field_number, const std::string& word) const;
  // True when a stop word begins with the upper-cased `prefix`.
  bool CoversStopWord(const std::string& prefix) const;

  TTextIndexParameters parameters_;
  std::vector<std::string> stop_words_;  // upper-cased, sorted
  TokenFilter token_filter_;
  TextHook text_hook_;
};

// An indexer with the parameters given and the engine's token filter and text hook
// as they apply to `table`; the engine and the name must outlive it.
TTextIndexer MakeTableTextIndexer(TDataEngine& engine, const std::string& table, TTextIndexParameters parameters);

// The range of text keys of `word` in field `field_number`: the whole word, or every
// word beginning with it when it ends in "*".
TKeyRange TextSearchRange(int field_number, std::string_view word);

}  // namespace kiln
