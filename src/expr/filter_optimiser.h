// TFilterOptimiser: decides how much of a prepared filter tree indexes can answer,
// estimates what each part costs, and moves the cheapest operand of an AND chain
// to the front.
//
// Levels (TExpToken::optimisation_level): 2 the index answers the token wholly, 1
// partly, 0 not at all. A column-free token is 2. A comparison of a column (or, when
// the comparison ignores case, UPPER/LOWER of one) with a constant is 2 when an index
// starts with that column with the same case sensitivity; "<>" over a partial
// length is 1. IN, NOT IN, BETWEEN and NOT BETWEEN of such a column with constants
// are 2 likewise. NOT turns 1 and 2 into 1; unary plus and minus keep their
// operand's level. AND is 2 when both sides are, 0 when neither is, else 1; OR is 2
// when both are 2, 1 when both are at least 1, else 0. Everything else (LIKE,
// TEXTSEARCH, functions over columns) is 0.
//
// A constant that did not convert exactly to its column's type, a wide-string
// column and a text longer than its column are left to the scan: the key built
// from them would not order like the evaluator compares.
//
// Estimates (record count and cost, when asked for): a token the index cannot
// serve counts all records at record-size cost each; an index condition counts the
// keys in its ranges at key length plus 30 percent (40 with compressed keys). A
// text search costs the keys of all its word ranges likewise and expects as many
// records as its rarest word has keys (plus reading those when a scan decides). AND
// demotes its more expensive side to a scan over the cheaper side's records when
// that is cheaper.
//
// Thread-safety: one optimiser per filter build, on the cursor's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/index/key_range.h"
#include "expr/exp_token.h"
#include "expr/filter_host.h"

namespace kiln {

// The index ranges one optimisable token stands for: the records whose keys lie in
// any of `ranges` in index `slot`, or every live record but those when `inverted`.
struct TIndexCondition {
  int slot = -1;
  std::vector<TKeyRange> ranges;
  bool inverted = false;
};

// The text-index ranges of a TEXTSEARCH: a record passes when it has a key in each
// of `word_ranges` (slot 31); when not `complete` the survivors must still be tested.
struct TTextSearchCondition {
  std::vector<TKeyRange> word_ranges;
  bool complete = true;
};

// Turns a root comparison (possibly under NOT) whose column stands on the right
// around: operands swapped, "<" and ">" (and "<=", ">=") exchanged.
void TurnRootComparison(TExpToken& root);

class TFilterOptimiser {
 public:
  explicit TFilterOptimiser(const TFilterCursor& cursor);

  // Levels and, with `estimate`, counts and costs of every token; then AND chains
  // are reordered (levels recomputed when something moved). True when something
  // moved.
  bool Optimise(std::unique_ptr<TExpToken>& root, bool estimate);

  void ComputeLevels(TExpToken& token, bool estimate);

  // The index condition of a comparison, IN, NOT IN, BETWEEN or NOT BETWEEN token
  // an index serves; nullopt otherwise.
  std::optional<TIndexCondition> ConditionOf(const TExpToken& token) const;
  // The text-index condition of TEXTSEARCH(constant IN column) when the text index
  // covers the column and the search text has a word to look up; nullopt otherwise.
  std::optional<TTextSearchCondition> TextSearchOf(const TExpToken& token) const;

 private:
  // The slot whose index serves `operand`, -1 when none does.
  int IndexFor(const TExpToken& operand, bool case_insensitive) const;
  const TExpToken* ColumnOf(const TExpToken& operand, bool case_insensitive) const;
  // The key form of a constant for the first field of `slot`: nullopt inside for a
  // NULL constant (and, in `ordered` comparisons, the empty text); false when the
  // constant has no exact key.
  bool ConstantKey(int slot, const TExpToken& constant, bool ordered, std::optional<KeyBytes>& key) const;
  std::optional<TIndexCondition> ComparisonCondition(const TExpToken& token) const;
  std::optional<TIndexCondition> ListCondition(const TExpToken& token) const;
  std::uint8_t LevelOf(const TExpToken& token) const;
  void Estimate(TExpToken& token);
  void EstimateAnd(TExpToken& token);
  void EstimateTextSearch(TExpToken& token, const TTextSearchCondition& condition);
  std::int64_t CountIn(const TIndexCondition& condition) const;
  bool ReorderChains(std::unique_ptr<TExpToken>& token, bool estimate);

  const TFilterCursor& cursor_;
  std::int64_t all_records_ = 0;
  std::int64_t record_size_ = 0;
};

}  // namespace kiln
