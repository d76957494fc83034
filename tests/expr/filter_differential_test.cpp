// Filters built through indexes must keep exactly the records a plain scan keeps.
// Random tables (NULLs and deleted records included) and random expressions over
// every optimisable form, built once with the indexes offered and once without.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "expr/filter_list.h"
#include "filter_support.h"

namespace kiln::test {
namespace {

// Builds random filter expressions over the test table's columns, drawing every choice from the
// shared generator.
class ExpressionMaker {
 public:
  explicit ExpressionMaker(std::mt19937& random) : random_(random) {}

  // At depth 0, or with odd 1 in 3, gives an atom. Otherwise it gives NOT, AND or OR, each 1 in 3,
  // over sub-expressions one level shallower. Make(3) nests at most three operators deep and holds
  // at most eight atoms.
  std::string Make(int depth) {
    if (depth == 0 || Pick(3) == 0) return Atom();
    switch (Pick(3)) {
      case 0: return "NOT (" + Make(depth - 1) + ")";
      case 1: return "(" + Make(depth - 1) + ") AND (" + Make(depth - 1) + ")";
      default: return "(" + Make(depth - 1) + ") OR (" + Make(depth - 1) + ")";
    }
  }

 private:
  // Returns a value in 0..n-1.
  int Pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  std::string Operator() {
    static const char* const kOperators[] = {"=", "<>", "<", ">", "<=", ">="};
    return kOperators[Pick(6)];
  }
  // NULL one time in eight, else -1..5. Stored types are 0..5, so -1 lies below every value.
  std::string TypeValue() { return Pick(8) == 0 ? "NULL" : std::to_string(Pick(7) - 1); }
  std::string Text() {
    // Mixed case, trailing '*', an empty text and a trailing space are included. The
    // case-insensitive and partial-compare options therefore change the results.
    static const char* const kTexts[] = {"A", "AB", "B", "b", "ab", "BA*", "A*", "a*", "", "ZZ", "AB "};
    return std::string("'") + kTexts[Pick(11)] + "'";
  }
  std::string Atom() {
    switch (Pick(11)) {
      case 0: return "Type " + Operator() + " " + TypeValue();
      case 1: return "Name " + Operator() + " " + (Pick(8) == 0 ? "NULL" : Text());
      case 2: return "Code " + Operator() + " " + Text();
      // Pick(9) - 2 spans -2..6, so constants run from "-2.5" to "6.5". These hit the half values
      // FillRandomly stores.
      case 3: return "Amount " + Operator() + " " + std::to_string(Pick(9) - 2) + ".5";
      case 4: return "Type IN (" + TypeValue() + ", " + TypeValue() + ")";
      case 5: return "Type NOT IN (" + TypeValue() + ", " + TypeValue() + ")";
      case 6: return "Type BETWEEN " + TypeValue() + " AND " + TypeValue();
      case 7: return "Type NOT BETWEEN " + TypeValue() + " AND " + TypeValue();
      case 8: return std::string("Name LIKE '") + (Pick(2) ? "A%'" : "%B'");
      case 9: return "UPPER(Code) = 'AB'";
      // Covers Pick result 10: either the Boolean column alone or a comparison with the constant
      // on the left, which must be turned before it can use an index.
      default: return Pick(2) ? "Active" : TypeValue() + " " + Operator() + " Type";
    }
  }

  // Held by reference: the maker and FillRandomly advance one sequence, so the generator must
  // outlive the maker.
  std::mt19937& random_;
};

// NULL one time in six, else one of ten texts differing in case and prefix.
std::optional<std::string> RandomText(std::mt19937& random) {
  static const char* const kTexts[] = {"A", "AB", "ABC", "B", "BA", "b", "ab", "Ab", "BAD", "Z"};
  if (random() % 6 == 0) return std::nullopt;
  return kTexts[random() % 10];
}

// Each field may be NULL: Type 1 in 7, Amount 1 in 5, Active 1 in 4. Amount is (0..9) - 3 plus 0
// or 0.5, i.e. -3..6.5.
void FillRandomly(MemoryTable& table, std::mt19937& random, int count) {
  for (int i = 0; i < count; ++i) {
    Row row;
    if (random() % 7) row.type = static_cast<int>(random() % 6);
    row.name = RandomText(random);
    row.code = RandomText(random);
    if (random() % 5) row.amount = static_cast<int>(random() % 10) - 3 + (random() % 2 ? 0.5 : 0.0);
    if (random() % 4) row.active = random() % 2 == 0;
    table.Insert(row);
  }
  // Up to count / 8 deletions at random numbers 1..count. RowAt skips numbers already deleted, so
  // repeated picks delete nothing further.
  for (int i = 0; i < count / 8; ++i) {
    auto number = static_cast<std::uint32_t>(random() % static_cast<unsigned>(count)) + 1;
    if (table.RowAt(number)) table.Delete(number);
  }
}

// Differential check: each random expression is built once with indexes offered and once without.
// Both must keep the same records and counts.
TEST(FilterDifferential, IndexedAndScannedBuildsAgree) {
  // A fixed seed makes every table and expression repeatable, so a failure can be rerun.
  std::mt19937 random(20261212);
  int optimised = 0;
  for (int round = 0; round < 6; ++round) {
    // Index definitions over column numbers. ByName has two key columns.
    MemoryTable table({{"ByType", {1}},
                       {"ByName", {2, 1}},
                       {"ByCodeCI", {5}, true},
                       {"ByAmountDown", {3}, false, false, {true}},
                       {"ByCode", {5}}});
    // Tables grow from 150 to 350 records across the six rounds.
    FillRandomly(table, random, 150 + round * 40);
    ExpressionMaker maker(random);
    for (int i = 0; i < 120; ++i) {
      std::string text = maker.Make(3);
      TFilterAddOptions options;
      // Options are drawn once and used for both builds, so the index offer is the only
      // difference.
      options.case_insensitive = random() % 3 == 0;
      options.no_partial_compare = random() % 4 == 0;
      options.estimate_costs = random() % 2 == 0;

      table.offer_indexes = true;
      TFilterList indexed(table.Cursor());
      TFilter* fast = indexed.AddExpressionFilter(text, options);
      indexed.Activate(fast);
      // Counts builds that used an index at all, partial or full.
      if (fast->Level() > 0) ++optimised;

      table.offer_indexes = false;
      TFilterList scanned(table.Cursor());
      scanned.Activate(scanned.AddExpressionFilter(text, options));

      // The message gives the expression, options and level needed to reproduce a mismatch.
      ASSERT_EQ(Members(indexed.Visibility()), Members(scanned.Visibility()))
          << text << " ci=" << options.case_insensitive << " nopartial=" << options.no_partial_compare
          << " level=" << int(fast->Level());
      ASSERT_EQ(indexed.VisibleCount(), scanned.VisibleCount()) << text;
    }
  }
  // Guards against a run where nearly every expression fell back to scanning, which would make the
  // comparison meaningless.
  EXPECT_GT(optimised, 200);
}

}  // namespace
}  // namespace kiln::test
