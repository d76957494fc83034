// Key ranges of one index: the lowest and highest keys, completing a key prefix as
// the start or end of a range, the successor and predecessor of a key prefix, and
// the range of keys that satisfies a comparison of the index's first key field with
// a constant.
//
// A range (start, end) of full-length keys covers every key k with start <= k <= end.
// Byte order within a key follows its parts: ascending parts count 0..255, descending
// parts the other way round, the RecordID tail of a non-unique key ascending. Only
// the built-in locale exists, so the lowest character of a string is 0 and the
// highest 255.
//
// Comparisons on the first key field (constant in the field's key form, without the
// presence byte; nullopt for a null constant):
// - a null constant with a non-string field makes ">=" and "<=" into "=", and ">"
//   or "<" match nothing; "<" with a null constant on a string field matches nothing;
// - a descending first field mirrors the operator;
// - ranges of "<", ">" and (with a non-null constant) "<=", ">=" on a non-string
//   field exclude nulls, unless the range is one half of a "<>" or NOT BETWEEN union;
//   on a string field nulls lie below every value.
// "<>" with a non-null constant and NOT BETWEEN are unions of two ranges that the
// caller builds from "<" and ">" (as union halves).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/index/index_tree.h"
#include "engine/index/key_layout.h"

namespace kiln {

struct TKeyRange {
  KeyBytes start;
  KeyBytes end;
};

enum class RangeOperator { Equal, NotEqual, GreaterOrEqual, Greater, LessOrEqual, Less };

KeyBytes LowestKey(const TKeyLayout& layout);
KeyBytes HighestKey(const TKeyLayout& layout);
// Sets the bytes from `n` on as in the lowest key (a start key) or the highest key
// (an end key). `key` must be key-length bytes.
void CompleteKey(const TKeyLayout& layout, KeyBytes& key, std::size_t n, bool as_end);
// The smallest key greater than every key that agrees with `key` in its first n
// bytes, completed as a start key; nullopt when no key can be greater.
std::optional<KeyBytes> SuccessorKey(const TKeyLayout& layout, const KeyBytes& key, std::size_t n);
// The mirror image: the largest key below every key agreeing in the first n bytes,
// completed as an end key; nullopt when no key can be smaller.
std::optional<KeyBytes> PredecessorKey(const TKeyLayout& layout, const KeyBytes& key, std::size_t n);

// The range for "first key field <op> constant"; nullopt when nothing can qualify.
// `partial_length` (string fields) compares only that many leading characters.
std::optional<TKeyRange> ConditionRange(const TKeyLayout& layout, RangeOperator op,
                                        const std::optional<KeyBytes>& constant, std::size_t partial_length = 0,
                                        bool union_half = false);
// BETWEEN low AND high on the first key field; nullopt when nothing can qualify
// (a null bound on a non-string field).
std::optional<TKeyRange> BetweenRange(const TKeyLayout& layout, const std::optional<KeyBytes>& low,
                                      const std::optional<KeyBytes>& high);

}  // namespace kiln
