/*
 * Drives TFilterList over an in-memory table and checks visible records against a direct per-row
 * evaluation of the same condition. Fill builds a known table with deletions, Expected computes
 * the reference set, and the tests compare it with the members of Visibility. Other tests cover
 * read counts with and without indexes, callback filters and their ordering, and upkeep after
 * RecordChanged and RecordDeleted. Further ones cover limits and errors, custom functions through
 * engine hooks, optimisation levels, AND reordering, the key list threshold and both kinds of
 * range.
 */
#include "expr/filter_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "access/engine_error.h"
#include "engine/table/custom_function.h"
#include "engine/table/record_view.h"
#include "platform/ansi_text.h"
#include "filter_support.h"

namespace kiln::test {
namespace {

// Runs the step and returns the engine code of a thrown EKilnEngineError, or 0 if nothing is
// thrown. Other exceptions pass through.
EngineErrorCode CodeOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const EKilnEngineError& error) {
    return error.EngineCode();
  }
  return 0;
}

// 40 records: Type cycles 10, 11, 12, 13; Name "N0".."N39"; every 7th record deleted.
void Fill(MemoryTable& table, int count = 40) {
  // Record n holds row i = n - 1: Type 10 + i % 4, Name "N<i>". For example, record 5 is "N4" with
  // Type 10.
  for (int i = 0; i < count; ++i) {
    Row row;
    row.type = 10 + i % 4;
    row.name = "N" + std::to_string(i);
    // Amount = 1.5 * i, so Amount < 30 holds exactly for records 1..20 (record 20 has 28.5, record
    // 21 has 30).
    row.amount = i * 1.5;
    row.active = i % 3 == 0;
    // Even rows get the upper-case prefix "AB", odd rows the lower-case "ab".
    row.code = i % 2 ? "ab" + std::to_string(i) : "AB" + std::to_string(i);
    table.Insert(row);
  }
  // Deletes records 7, 14, 21, 28 and 35 for 40 rows, leaving 35 live; with 12 rows only record 7
  // goes.
  for (int i = 7; i <= count; i += 7) table.Delete(static_cast<std::uint32_t>(i));
}

// Reference result: physical numbers 1..N, skipping deleted rows, in ascending order, kept where
// the test holds.
std::vector<std::uint32_t> Expected(MemoryTable& table, const std::function<bool(const Row&)>& test) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = 1; n <= table.PhysicalRecordCount(); ++n) {
    auto row = table.RowAt(n);
    if (row && test(*row)) out.push_back(n);
  }
  return out;
}

// An index on Type answers Type = 10 fully, so activating the filter reads no record.
TEST(FilterList, TypeEqualsTenThroughAnIndexReadsNoRecord) {
  MemoryTable table({{"ByType", {1}}});
  Fill(table);
  TFilterList filters(table.Cursor());
  TFilter* filter = filters.AddExpressionFilter("Type = 10", {});
  EXPECT_EQ(filter->Level(), kOptimisationFull);
  filters.Activate(filter);
  EXPECT_EQ(table.reads, 0u);
  auto expected = Expected(table, [](const Row& r) { return r.type == 10; });
  EXPECT_EQ(Members(filter->Bitmap()), expected);
  EXPECT_EQ(Members(filters.Visibility()), expected);
  EXPECT_EQ(filters.VisibleCount(), expected.size());
}

// Without an index, reads equals the physical count of 40, though only 35 records are live.
TEST(FilterList, TypeEqualsTenWithoutAnIndexReadsEveryRecordOnce) {
  MemoryTable table;
  Fill(table);
  TFilterList filters(table.Cursor());
  TFilter* filter = filters.AddExpressionFilter("Type = 10", {});
  EXPECT_EQ(filter->Level(), kOptimisationNone);
  filters.Activate(filter);
  EXPECT_EQ(table.reads, 40u);
  EXPECT_EQ(Members(filters.Visibility()), Expected(table, [](const Row& r) { return r.type == 10; }));
}

// An active filter on an empty table keeps FiltersActive true with zero visible records.
TEST(FilterList, EmptyTableGivesAnEmptyBitmap) {
  MemoryTable table({{"ByType", {1}}});
  TFilterList filters(table.Cursor());
  TFilter* filter = filters.AddExpressionFilter("Type = 10", {});
  filters.Activate(filter);
  EXPECT_EQ(filter->Bitmap().RecordCount(), 0u);
  EXPECT_EQ(filters.VisibleCount(), 0u);
  EXPECT_TRUE(filters.FiltersActive());
}

// Visibility is the intersection of the active filters; removing one leaves the other's set.
TEST(FilterList, TwoFiltersShowWhatPassesBothAndDeactivatingOneRestoresTheOther) {
  MemoryTable table({{"ByType", {1}}});
  Fill(table);
  TFilterList filters(table.Cursor());
  TFilter* type = filters.AddExpressionFilter("Type = 10 OR Type = 11", {});
  TFilter* amount = filters.AddExpressionFilter("Amount > 20", {});
  filters.ActivateAll();
  EXPECT_EQ(Members(filters.Visibility()),
            Expected(table, [](const Row& r) { return (r.type == 10 || r.type == 11) && *r.amount > 20; }));
  filters.Deactivate(amount);
  EXPECT_EQ(Members(filters.Visibility()),
            Expected(table, [](const Row& r) { return r.type == 10 || r.type == 11; }));
  filters.Remove(type);
  // The Amount filter was already deactivated, so after removal no filter is active and all 35
  // live records count.
  EXPECT_FALSE(filters.FiltersActive());
  EXPECT_EQ(filters.VisibleCount(), 40u - 5u);
}

// The callback filter is added first, yet the expression filter is inserted before it. The
// callback is then asked only about records passing Type = 12, in ascending order.
TEST(FilterList, CallbackAfterAnExpressionFilterSeesOnlyItsRecords) {
  MemoryTable table({{"ByType", {1}}});
  Fill(table);
  TFilterList filters(table.Cursor());
  std::vector<std::uint32_t> asked;
  TFilter* callback = filters.AddCallbackFilter([&](std::uint32_t number, std::span<const std::uint8_t>) {
    asked.push_back(number);
    return number % 2 == 1;
  });
  TFilter* expression = filters.AddExpressionFilter("Type = 12", {});
  EXPECT_EQ(filters.At(0), expression);  // inserted before the callback filter
  EXPECT_EQ(callback->Level(), kOptimisationNone);
  EXPECT_TRUE(callback->AfterExpressions());
  filters.Activate(expression);
  filters.Activate(callback);
  auto twelve = Expected(table, [](const Row& r) { return r.type == 12; });
  EXPECT_EQ(asked, twelve);
  std::vector<std::uint32_t> odd;
  for (auto n : twelve)
    if (n % 2 == 1) odd.push_back(n);
  EXPECT_EQ(Members(filters.Visibility()), odd);
}

// Deactivating the expression filter makes the callback be asked about every live record again.
// Its number <= 20 test equals Amount < 30 under Fill's numbering.
TEST(FilterList, CallbackFilterIsAskedAgainWhenTheFilterBeforeItGoes) {
  MemoryTable table({{"ByType", {1}}});
  Fill(table);
  TFilterList filters(table.Cursor());
  TFilter* expression = filters.AddExpressionFilter("Type = 12", {});
  TFilter* callback =
      filters.AddCallbackFilter([](std::uint32_t number, std::span<const std::uint8_t>) { return number <= 20; });
  filters.ActivateAll();
  EXPECT_EQ(Members(filters.Visibility()),
            Expected(table, [](const Row& r) { return r.type == 12 && *r.amount < 30; }));
  filters.Deactivate(expression);
  auto first_twenty = Expected(table, [](const Row& r) { return *r.amount < 30; });
  EXPECT_EQ(Members(filters.Visibility()), first_twenty);
  filters.Activate(expression);
  filters.Remove(expression);
  // After the expression is reactivated and then removed, the callback's own bitmap covers all
  // records it passes.
  EXPECT_EQ(Members(callback->Bitmap()), first_twenty);
}

// MemoryTable changes reach the list only through RecordChanged and RecordDeleted. Record 1 (Type
// 10) edited to 11 disappears, a new Type 10 row appears, and deleting record 5 (Type 10) lowers
// the count. RebuildAll recomputes to the same count.
TEST(FilterList, EditingARecordOutHidesItAndDeletingLowersTheCount) {
  MemoryTable table({{"ByType", {1}}});
  Fill(table);
  TFilterList filters(table.Cursor());
  TFilter* filter = filters.AddExpressionFilter("Type = 10", {});
  filters.Activate(filter);
  std::uint32_t before = filters.VisibleCount();
  ASSERT_TRUE(filters.IsVisible(1));

  Row row = *table.RowAt(1);
  row.type = 11;
  table.Modify(1, row);
  filters.RecordChanged(1, table.Image(1));
  EXPECT_FALSE(filters.IsVisible(1));
  EXPECT_EQ(filters.VisibleCount(), before - 1);

  row.type = 10;
  std::uint32_t added = table.Insert(row);
  filters.RecordChanged(added, table.Image(added));
  EXPECT_TRUE(filters.IsVisible(added));
  EXPECT_EQ(filters.VisibleCount(), before);

  table.Delete(5);
  filters.RecordDeleted(5);
  EXPECT_FALSE(filters.IsVisible(5));
  EXPECT_EQ(filters.VisibleCount(), before - 1);
  filters.RebuildAll();
  EXPECT_EQ(filters.VisibleCount(), before - 1);
}

// The new row fails Type = 10 but passes Active. Each filter keeps its own bitmap, so deactivating
// the Type filter shows the row at once.
TEST(FilterList, MaintenanceKeepsIndependentFiltersApart) {
  MemoryTable table;
  Fill(table);
  TFilterList filters(table.Cursor());
  TFilter* type = filters.AddExpressionFilter("Type = 10", {});
  TFilter* active = filters.AddExpressionFilter("Active", {});
  filters.ActivateAll();
  Row row;
  row.type = 11;
  row.active = true;
  std::uint32_t added = table.Insert(row);
  filters.RecordChanged(added, table.Image(added));
  EXPECT_FALSE(filters.IsVisible(added));
  filters.Deactivate(type);
  EXPECT_TRUE(active->Bitmap().Test(added));
  EXPECT_TRUE(filters.IsVisible(added));
}

// Fills to kMaxFilters; a further add of either kind fails with KILN_INTERNALLIMIT. A removed or
// null filter is unknown to the list.
TEST(FilterList, HandleAndLimitFailures) {
  MemoryTable table;
  TFilterList filters(table.Cursor());
  for (std::size_t i = 0; i < TFilterList::kMaxFilters; ++i) filters.AddExpressionFilter("Type = 1", {});
  EXPECT_EQ(CodeOf([&] { filters.AddExpressionFilter("Type = 1", {}); }), KILN_INTERNALLIMIT);
  EXPECT_EQ(CodeOf([&] { filters.AddCallbackFilter([](auto, auto) { return true; }); }), KILN_INTERNALLIMIT);
  EXPECT_EQ(filters.Count(), TFilterList::kMaxFilters);

  TFilter* first = filters.At(0);
  filters.Remove(first);
  EXPECT_EQ(CodeOf([&] { filters.Activate(first); }), KILN_NOSUCHFILTER);
  EXPECT_EQ(CodeOf([&] { filters.Remove(nullptr); }), KILN_NOSUCHFILTER);
  // Empty text, an incomplete comparison, a non-Boolean result and an unknown column all fail to
  // parse. The final count shows none of them took a slot.
  EXPECT_EQ(CodeOf([&] { filters.AddExpressionFilter("", {}); }), KILN_INVALIDFILTER);
  EXPECT_EQ(CodeOf([&] { filters.AddCallbackFilter({}); }), KILN_INVALIDFILTER);
  EXPECT_EQ(CodeOf([&] { filters.AddExpressionFilter("Type = ", {}); }), KILN_INVALIDFILTER);
  EXPECT_EQ(CodeOf([&] { filters.AddExpressionFilter("Name + 'x'", {}); }), KILN_INVALIDFILTER);
  EXPECT_EQ(CodeOf([&] { filters.AddExpressionFilter("Nope = 1", {}); }), KILN_INVALIDFILTER);
  EXPECT_EQ(filters.Count(), TFilterList::kMaxFilters - 1);
}

// Returns the text of any std::exception thrown by the step, or "(no error)".
std::string MessageOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

// Custom functions reach filters through the engine's hooks: the lookup declares
// them, the function hook computes each call from the argument record.
TEST(FilterList, CustomFunctionsOfTheEngineAreCalledByName) {
  MemoryTable table;
  // 12 rows with record 7 deleted leave 11 live.
  Fill(table, 12);
  // Twice maps an integer to an integer. Tag takes a string of at most 4 characters and a float
  // and returns a string of up to 8.
  const auto twice = std::make_shared<const TCustomFunction>(
      DeclareCustomFunction("Twice", {FieldType::Integer}, {{"Value", {FieldType::Integer}}}));
  const auto tag = std::make_shared<const TCustomFunction>(DeclareCustomFunction(
      "Tag", {FieldType::String, 0, 8}, {{"Text", {FieldType::String, 0, 4}}, {"Number", {FieldType::Float}}}));
  // The lookup reads this variable by reference, so reassigning it later redeclares Twice for the
  // engine.
  std::shared_ptr<const TCustomFunction> current_twice = twice;
  std::vector<std::string> calls;
  TEngineHooks hooks;
  // Names are matched without regard to case; unknown names give nullptr, so they are no function.
  hooks.find_custom_function = [&](std::string_view name) -> std::shared_ptr<const TCustomFunction> {
    if (SameText(name, "twice")) return current_twice;
    if (SameText(name, "tag")) return tag;
    return nullptr;
  };
  // The hook reads each argument from the argument record and writes the result record. Twice
  // leaves its result unset for a NULL argument.
  hooks.custom_function = [&](const TCustomFunction& function, std::span<const std::uint8_t> arguments,
                              std::span<std::uint8_t> result) {
    calls.push_back(function.name);
    TConstRecordView in(arguments);
    TRecordView out(result);
    if (&function == twice.get()) {
      if (std::optional<std::int64_t> value = in.GetInteger(function.parameters[0]))
        out.SetInteger(function.result, 2 * *value);
      return;
    }
    // Tag: the text (cut to its parameter's 4 characters) and the number.
    const auto number = static_cast<int>(in.GetFloat(function.parameters[1]).value_or(0));
    out.SetString(function.result, in.GetString(function.parameters[0]).value_or("-") + ":" + std::to_string(number));
  };
  table.engine.SetHooks(hooks);
  TFilterList filters(table.Cursor());

  // TWICE(Type) = 22 holds exactly for Type 11. One call per live record gives 11 calls; deleted
  // record 7 is never evaluated.
  TFilter* doubled = filters.AddExpressionFilter("TWICE(Type) = 22", {});
  filters.Activate(doubled);
  EXPECT_EQ(Members(filters.Visibility()), Expected(table, [](const Row& r) { return r.type == 11; }));
  EXPECT_EQ(calls.size(), 11u);  // once per live record
  filters.Remove(doubled);

  // Arguments are converted to the parameters' types; a constant call is made once.
  calls.clear();
  // Name + 'xyz' is cut to Tag's 4-character parameter: record 2 ("N1", Type 11) gives "N1xy:11"
  // and matches. "N10" gives "N10x" and fails. The constant call Tag('abcdef', 2) is made once,
  // while the filter is added.
  TFilter* tagged = filters.AddExpressionFilter("Tag(Name + 'xyz', Type) = 'N1xy:11' OR Tag('abcdef', 2) = 'x'", {});
  EXPECT_EQ(calls, (std::vector<std::string>{"Tag"}));
  filters.Activate(tagged);
  EXPECT_EQ(Members(filters.Visibility()), (std::vector<std::uint32_t>{2}));
  filters.Remove(tagged);

  // The declaration rules: the number of arguments and their types.
  EXPECT_EQ(MessageOf([&] { filters.AddExpressionFilter("Twice(Type, 1) = 2", {}); }),
            "Kiln Engine Error # 10051 Filter error for the table 'Address' - Expected ) but instead found , in "
            "filter expression at line 1, column 11");
  // Tag needs two arguments, so the ')' at column 9 of "Tag(Type)" is rejected.
  EXPECT_EQ(MessageOf([&] { filters.AddExpressionFilter("Tag(Type) = 'x'", {}); }),
            "Kiln Engine Error # 10051 Filter error for the table 'Address' - Expected , but instead found ) in "
            "filter expression at line 1, column 9");
  // A string argument where an integer parameter is declared fails.
  EXPECT_EQ(CodeOf([&] { filters.AddExpressionFilter("Twice(Name) = 2", {}); }), KILN_INVALIDFILTER);
  // A name without a declaration is no function.
  EXPECT_EQ(CodeOf([&] { filters.AddExpressionFilter("Thrice(Type) = 2", {}); }), KILN_INVALIDFILTER);

  // Declared anew with another result type, the function no longer serves a filter
  // typed for the old one.
  TFilter* again = filters.AddExpressionFilter("TWICE(Type) = 22", {});
  filters.Activate(again);
  // Twice now returns a string while the active filter compares it with 22. The next evaluation,
  // here through RecordChanged, fails at column 1.
  current_twice = std::make_shared<const TCustomFunction>(
      DeclareCustomFunction("Twice", {FieldType::String, 0, 8}, {{"Value", {FieldType::Integer}}}));
  EXPECT_EQ(MessageOf([&] { filters.RecordChanged(2, table.Image(2)); }),
            "Kiln Engine Error # 10051 Filter error for the table 'Address' - Invalid expression TWICE found in "
            "filter expression at line 1, column 1");
  // Restores the integer declaration for the rest of the test.
  current_twice = twice;

  // Without the function hook every call gives NULL (the engine's own behaviour).
  hooks.custom_function = nullptr;
  // With the function hook cleared, each call yields NULL, so IS NULL passes all 11 live records.
  table.engine.SetHooks(hooks);
  TFilterList plain(table.Cursor());
  TFilter* nulls = plain.AddExpressionFilter("Twice(Type) IS NULL", {});
  plain.Activate(nulls);
  EXPECT_EQ(plain.VisibleCount(), 11u);
}

// The trailing '*' makes 'AB*' a prefix compare. The index on Code handles it at partial level
// without reading records, leaving the records whose code does not start with upper-case "AB" (the
// odd rows).
TEST(FilterList, PartialNotEqualIsPartlyOptimisedAndDropsDeletedRecords) {
  MemoryTable table({{"ByCode", {5}}});
  Fill(table);
  TFilterList filters(table.Cursor());
  TFilter* filter = filters.AddExpressionFilter("Code <> 'AB*'", {});
  EXPECT_EQ(filter->Level(), kOptimisationPartial);
  filters.Activate(filter);
  EXPECT_EQ(table.reads, 0u);
  EXPECT_EQ(Members(filters.Visibility()),
            Expected(table, [](const Row& r) { return r.code->compare(0, 2, "AB") != 0; }));
}

// The key list is kept at 10 visible records of 1,000 and dropped at 11. Its keys follow the
// current slot's key order, checked pairwise with the slot's layout.
TEST(FilterList, SortedKeyListOnlyAtOrBelowTheThreshold) {
  for (int kept : {10, 11}) {
    MemoryTable table({{"ByType", {1}}, {"ByName", {2}}});
    for (int i = 0; i < 1000; ++i) {
      Row row;
      row.type = i < kept ? 10 : 20;
      // Names fall from "N1000" as records rise, so key order and record order differ.
      row.name = "N" + std::to_string(1000 - i);
      table.Insert(row);
    }
    table.current_slot = 2;
    TFilterList filters(table.Cursor());
    filters.Activate(filters.AddExpressionFilter("Type = 10", {}));
    ASSERT_EQ(filters.VisibleCount(), static_cast<std::uint32_t>(kept));
    if (kept == 10) {
      ASSERT_EQ(filters.KeyList().size(), 10u);
      EXPECT_EQ(filters.KeyListSlot(), 2);
      const TKeyLayout& layout = table.Layout(2);
      for (std::size_t i = 1; i < filters.KeyList().size(); ++i)
        EXPECT_LT(layout.Compare(filters.KeyList()[i - 1], filters.KeyList()[i]), 0);
    } else {
      EXPECT_TRUE(filters.KeyList().empty());
    }
  }
}

// A root comparison with the constant on the left is turned into Type > 11 with the column first
// and is fully optimised. Inside an AND the same form is not turned and gets no index.
TEST(FilterList, RootComparisonWithTheColumnOnTheRightIsTurned) {
  MemoryTable table({{"ByType", {1}}});
  Fill(table);
  TFilterList filters(table.Cursor());
  TFilter* filter = filters.AddExpressionFilter("11 < Type", {});
  const TExpToken& root = *filter->Expression();
  EXPECT_EQ(root.code, exp_code::kGreater);
  EXPECT_TRUE(root.first->IsColumn());
  EXPECT_EQ(filter->Level(), kOptimisationFull);
  filters.Activate(filter);
  EXPECT_EQ(table.reads, 0u);
  EXPECT_EQ(Members(filters.Visibility()), Expected(table, [](const Row& r) { return *r.type > 11; }));

  TFilter* inner = filters.AddExpressionFilter("11 < Type AND Name = 'x'", {});
  EXPECT_EQ(inner->Level(), kOptimisationNone);
}

// Levels 2, 1 and 0 are full, partial and none. An AND needs one optimisable operand, an OR needs
// both. A case-insensitive compare needs an index declared that way, here ByCodeCI. A fractional
// constant against the integer Type gets none.
TEST(FilterList, OptimisationLevels) {
  MemoryTable table({{"ByType", {1}}, {"ByName", {2}}, {"ByCodeCI", {5}, true}});
  Fill(table);
  TFilterList filters(table.Cursor());
  struct Case {
    const char* text;
    bool case_insensitive;
    std::uint8_t level;
  };
  for (const Case& c : std::vector<Case>{{"Type = 10", false, 2},
                                          {"Type >= 11", false, 2},
                                          {"NOT (Type = 10)", false, 1},
                                          {"-Amount > 3", false, 0},
                                          {"Type = 10 AND Name = 'N4'", false, 2},
                                          {"Type = 10 AND Amount = 3", false, 1},
                                          {"Amount = 3 AND Active", false, 0},
                                          {"Type = 10 OR Name = 'N4'", false, 2},
                                          {"Type = 10 OR Amount = 3", false, 0},
                                          {"Type = 10 OR NOT (Type = 11)", false, 1},
                                          {"Type IN (10, 12)", false, 2},
                                          {"Type NOT IN (10, 12)", false, 2},
                                          {"Type BETWEEN 10 AND 11", false, 2},
                                          {"Name LIKE 'N1%'", false, 2},
                                          {"Name LIKE '%1'", false, 0},
                                          {"Name = 'n4'", true, 0},
                                          {"Code = 'ab1'", true, 2},
                                          {"Code = 'ab1'", false, 0},
                                          {"UPPER(Code) = 'AB1'", true, 2},
                                          {"Type = 10.5", false, 0},
                                          {"1 = 1", false, 2},
                                          {"Amount > 3", false, 0}}) {
    TFilterAddOptions options;
    options.case_insensitive = c.case_insensitive;
    options.estimate_costs = false;  // levels alone; estimates may demote an AND operand
    TFilter* filter = filters.AddExpressionFilter(c.text, options);
    EXPECT_EQ(filter->Level(), c.level) << c.text;
    filters.Remove(filter);
  }
}

// In both estimate modes the indexed Type = 13 is moved to the head of the AND chain. Type 13
// covers 9 live records (record 28 is deleted), so the other operands read at least 9 and fewer
// than 18 records.
TEST(FilterList, AndChainPutsTheOptimisableOperandFirst) {
  MemoryTable table({{"ByType", {1}}});
  Fill(table);
  TFilterList filters(table.Cursor());
  for (bool estimate : {false, true}) {
    TFilterAddOptions options;
    options.estimate_costs = estimate;
    TFilter* filter = filters.AddExpressionFilter("Amount > 3 AND Active AND Type = 13", options);
    EXPECT_TRUE(filter->Reordered()) << estimate;
    const TExpToken* first = filter->Expression();
    while (first->code == exp_code::kAnd) first = first->first.get();
    EXPECT_EQ(first->first->column_name, "Type") << estimate;
    table.reads = 0;
    filters.Activate(filter);
    auto expected = Expected(table, [](const Row& r) { return *r.amount > 3 && *r.active && r.type == 13; });
    EXPECT_EQ(Members(filters.Visibility()), expected);
    // The other operands read only records of the index range (the second one fewer still).
    auto in_range = Expected(table, [](const Row& r) { return r.type == 13; }).size();
    EXPECT_GE(table.reads, in_range) << estimate;
    EXPECT_LT(table.reads, 2 * in_range) << estimate;
    filters.Remove(filter);
  }
}

// Name = 'N4' is estimated at 1 record against the larger Type = 10 set. It is put first, and Type
// = 10 is only checked on that record. That takes one read and leaves record 5, so the whole is
// partial.
TEST(FilterList, EstimatesScanTheDearerAndOperandOverTheCheaperOnesRecords) {
  MemoryTable table({{"ByType", {1}}, {"ByName", {2}}});
  Fill(table);
  TFilterList filters(table.Cursor());
  TFilter* filter = filters.AddExpressionFilter("Type = 10 AND Name = 'N4'", {});
  const TExpToken& root = *filter->Expression();
  EXPECT_TRUE(filter->Reordered());
  EXPECT_EQ(root.first->first->column_name, "Name");
  EXPECT_EQ(root.first->optimisation_level, kOptimisationFull);
  EXPECT_EQ(root.second->optimisation_level, kOptimisationNone);
  EXPECT_EQ(filter->Level(), kOptimisationPartial);
  EXPECT_EQ(root.first->estimated_records, 1);
  filters.Activate(filter);
  EXPECT_EQ(table.reads, 1u);
  EXPECT_EQ(Members(filters.Visibility()), std::vector<std::uint32_t>{5});
}

TEST(FilterList, ScanClearsRecordsChangedByOthersAndPausesTheReadLock) {
  MemoryTable table;
  Fill(table);
  // 40 records with a limit of 10 give a pause every 4 records, so 10 pauses in all.
  table.max_read_lock_count = 10;  // pause every 40 / 10 = 4 records
  // Records 1 and 5 match Type 10 but are listed as changed by others; the scan leaves them out.
  table.changed_by_others = {1, 5};
  TFilterList filters(table.Cursor());
  filters.Activate(filters.AddExpressionFilter("Type = 10 OR Type = 11", {}));
  auto expected = Expected(table, [](const Row& r) { return r.type == 10 || r.type == 11; });
  std::erase(expected, 1u);
  std::erase(expected, 5u);
  EXPECT_EQ(Members(filters.Visibility()), expected);
  EXPECT_EQ(table.pauses, 10);
}

// A bitmap range of records 1..20 makes the list active by itself, and visibility is its
// intersection with the filter.
TEST(FilterList, RangeRestrictsFiltersAndVisibility) {
  MemoryTable table({{"ByType", {1}}});
  Fill(table);
  TRecordsBitmap range(40);
  for (std::uint32_t n = 1; n <= 20; ++n) range.Set(n);
  TFilterList filters(table.Cursor());
  filters.SetRange(&range);
  EXPECT_TRUE(filters.Active());
  TFilter* filter = filters.AddExpressionFilter("Type = 10", {});
  filters.Activate(filter);
  auto expected = Expected(table, [](const Row& r) { return r.type == 10; });
  std::erase_if(expected, [](std::uint32_t n) { return n > 20; });
  EXPECT_EQ(Members(filters.Visibility()), expected);
  EXPECT_EQ(filters.VisibleCount(), expected.size());
}

// A cursor range given as callbacks: members marks each record number in it and contains tests a
// record image.
TEST(FilterList, CursorRangeTakesPartWhileFiltersAreActiveAndFollowsChangedRecords) {
  MemoryTable table({{"ByType", {1}}});
  Fill(table);
  auto in_range = [](std::optional<std::int64_t> type) { return type && *type >= 11 && *type <= 12; };
  TCursorRange range;
  range.members = [&](const std::function<void(std::int32_t)>& mark) {
    for (std::uint32_t n = 1; n <= table.PhysicalRecordCount(); ++n)
      if (auto row = table.RowAt(n); row && in_range(row->type)) mark(static_cast<std::int32_t>(n));
  };
  range.contains = [&](std::span<const std::uint8_t> record) {
    return in_range(TConstRecordView(record).GetInteger(table.fields[0]));
  };
  TFilterList filters(table.Cursor());
  filters.AfterRangeChanged(&range);
  EXPECT_FALSE(filters.Active());  // a range alone is counted and walked by the cursor
  // No range bitmap exists before a filter is active, nor after the last one is deactivated.
  EXPECT_EQ(filters.RangeBitmap(), nullptr);
  TFilter* filter = filters.AddExpressionFilter("Name >= 'N2'", {});
  filters.Activate(filter);
  auto shown = [&](const Row& r) { return in_range(r.type) && r.name >= "N2"; };
  auto expect_shown = [&](const char* when) {
    auto expected = Expected(table, shown);
    EXPECT_EQ(Members(filters.Visibility()), expected) << when;
    EXPECT_EQ(filters.VisibleCount(), expected.size()) << when;
  };
  expect_shown("activated");

  // Edits the row's Type and reports the change, so both range membership and the filter are
  // recomputed.
  auto change = [&](std::uint32_t number, std::int64_t type) {
    Row row = *table.RowAt(number);
    row.type = type;
    table.Modify(number, row);
    filters.RecordChanged(number, table.Image(number));
  };
  // Record 25 ("N24", Type 10) enters the range and passes the filter. Record 26 ("N25", Type 11)
  // leaves it. Record 2 ("N1") enters but fails Name >= 'N2'.
  change(25, 11);  // "N24": into the range
  expect_shown("moved in");
  change(26, 13);  // "N25": out of the range
  expect_shown("moved out");
  change(2, 12);  // "N1": into the range, fails the filter
  expect_shown("moved in, failing");
  table.Delete(25);
  filters.RecordDeleted(25);
  expect_shown("deleted");
  std::uint32_t added = table.Insert({.type = 12, .name = "N99"});
  filters.RecordChanged(added, table.Image(added));
  expect_shown("inserted");

  filters.Deactivate(filter);
  EXPECT_EQ(filters.RangeBitmap(), nullptr);
  EXPECT_FALSE(filters.Active());
  // With the range cleared, the Name filter alone decides visibility.
  filters.AfterRangeChanged(nullptr);
  filters.Activate(filter);
  EXPECT_EQ(Members(filters.Visibility()), Expected(table, [](const Row& r) { return r.name >= "N2"; }));
}

}  // namespace
}  // namespace kiln::test
