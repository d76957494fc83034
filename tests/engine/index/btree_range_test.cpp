// Condition ranges over a real tree: for every operator, constant (null, present,
// absent, extremes), direction and partial length, the records MarkRange finds and
// CountKeysInRange counts are exactly those a direct comparison of the values picks.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/index/btree_support.h"
#include "engine/index/key_range.h"

namespace kiln::test {
namespace {

// One stored value or constant. When null is set the form stays all zero bytes, so every null
// compares equal on its bytes.
struct Value {
  bool null = false;
  KeyBytes form;  // key form, key width bytes
};

// A single integer field, number 1, whose four physical bytes match the four-byte form Int builds.
TFieldDefinition IntegerField() {
  TFieldDefinition f;
  f.number = 1;
  f.name = "Amount";
  f.type = FieldType::Integer;
  f.physical_size = 4;
  return f;
}

// A string field, number 1, of size 5 and physical size 6; Str builds its form at that physical
// width.
TFieldDefinition StringField() {
  TFieldDefinition f;
  f.number = 1;
  f.name = "Code";
  f.type = FieldType::String;
  f.size = 5;
  f.physical_size = 6;
  return f;
}

// An empty optional gives a null value. Otherwise StoreInt32Key writes the value's key form into
// the four bytes.
Value Int(std::optional<std::int32_t> v) {
  Value value{!v.has_value(), KeyBytes(4, 0)};
  if (v) StoreInt32Key(*v, value.form.data());
  return value;
}

// Characters are copied into a zeroed six-byte form, so shorter strings are padded with zero
// bytes; "A" becomes 'A' followed by five zeros.
Value Str(std::optional<std::string> s) {
  Value value{!s.has_value(), KeyBytes(6, 0)};
  if (s) std::copy(s->begin(), s->end(), value.form.begin());
  return value;
}

// Does `v` satisfy "v <op> c" as the filter would decide it? Nulls are the lowest
// string values and match no ordering comparison of a non-string field.
bool Satisfies(const Value& v, RangeOperator op, const Value& c, bool is_string, std::size_t partial) {
  // A null constant is decided by the operator alone: ">= null" matches every string value but
  // only nulls in an integer field, while "< null" matches nothing.
  if (c.null) {
    switch (op) {
      case RangeOperator::Equal: return v.null;
      case RangeOperator::NotEqual: return !v.null;
      case RangeOperator::GreaterOrEqual: return is_string ? true : v.null;
      case RangeOperator::Greater: return is_string && !v.null;
      case RangeOperator::LessOrEqual: return v.null;
      case RangeOperator::Less: return false;
    }
  }
  int cmp;
  // A null value sorts below any non-null string constant. Here it fails every operator for a
  // non-string field, including NotEqual, which is why the caller adds nulls itself for that case.
  if (v.null) {
    if (!is_string) return false;
    cmp = -1;
  } else {
    // A partial length compares only the first m bytes of both forms. With partial 2, "ABC" and
    // "ABD" compare equal.
    std::size_t m = partial > 0 ? partial : v.form.size();
    cmp = CompareBytes(KeyView(v.form).first(m), KeyView(c.form).first(m));
  }
  switch (op) {
    case RangeOperator::Equal: return cmp == 0;
    case RangeOperator::NotEqual: return cmp != 0;
    case RangeOperator::GreaterOrEqual: return cmp >= 0;
    case RangeOperator::Greater: return cmp > 0;
    case RangeOperator::LessOrEqual: return cmp <= 0;
    case RangeOperator::Less: return cmp < 0;
  }
  return false;
}

// One parameter of the range test: which field kind the index has, and whether its only part sorts
// descending.
struct RangeCase {
  bool string_field;
  bool descending;
};

class BTreeRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(BTreeRangeTest, RangesPickExactlyTheQualifyingRecords) {
  const RangeCase rc = GetParam();
  TIndexDescriptor d;
  d.name = "ByValue";
  d.unique = false;
  // One field, number 1, ascending or descending as the parameter says. The key length is taken
  // from the layout before the descriptor is stored.
  d.SetFields({1}, {rc.descending});
  TKeyLayout layout = TKeyLayout::Describe(d, {rc.string_field ? StringField() : IntegerField()});
  d.key_length = layout.KeyLength();
  ASSERT_TRUE(layout.Valid());

  TDataEngine engine;
  TMemoryPageStore store(engine, 1024);
  store.SetDescriptor(1, d);
  // The tree orders keys by the layout's comparison rather than by raw bytes, so descending parts
  // and the null byte decide the order.
  TIndexTree tree(store, 1, [&layout](KeyView a, KeyView b) { return layout.Compare(a, b); });

  std::vector<Value> stored, constants;
  if (rc.string_field) {
    for (auto s : {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"A"},
                   std::optional<std::string>{"AB"}, std::optional<std::string>{"ABC"},
                   std::optional<std::string>{"B"}, std::optional<std::string>{"\xFF\xFF\xFF\xFF\xFF"}})
      stored.push_back(Str(s));
    // The constants are every stored value plus three absent ones: "AA" lies between "A" and "AB",
    // "ABD" between "ABC" and "B", and "C" after "B".
    constants = stored;
    for (const char* s : {"AA", "ABD", "C"}) constants.push_back(Str(std::string(s)));
  } else {
    for (auto v : {std::optional<std::int32_t>{}, std::optional<std::int32_t>{INT_MIN}, std::optional<std::int32_t>{-5},
                   std::optional<std::int32_t>{-1}, std::optional<std::int32_t>{0}, std::optional<std::int32_t>{1},
                   std::optional<std::int32_t>{7}, std::optional<std::int32_t>{INT_MAX}})
      stored.push_back(Int(v));
    constants = stored;
    // The absent constants fall between stored values: -3 between -5 and -1, 3 between 1 and 7,
    // and 100 between 7 and INT_MAX.
    for (std::int32_t v : {-3, 3, 100}) constants.push_back(Int(v));
  }
  // Three records per value.
  std::int32_t record = 0;
  std::vector<std::pair<std::int32_t, const Value*>> records;
  for (const Value& v : stored) {
    for (int copy = 0; copy < 3; ++copy) {
      ++record;
      // Each key is a null byte (0 for null, 1 otherwise), then the value form, then the record
      // number at KeySize(). The record number makes the three copies of one value distinct keys
      // in this non-unique index.
      KeyBytes key(layout.KeyLength(), 0);
      key[0] = v.null ? 0 : 1;
      std::copy(v.form.begin(), v.form.end(), key.begin() + 1);
      StoreInt32Key(record, key.data() + layout.KeySize());
      tree.InsertKey(key, record);
      // Each record points into stored, which is not changed after this loop, so the pointers stay
      // valid.
      records.emplace_back(record, &v);
    }
  }

  // An empty range selects nothing. Otherwise the records MarkRange visits are collected, and
  // CountKeysInRange must agree with how many there are.
  auto found = [&](const std::optional<TKeyRange>& range) {
    std::set<std::int32_t> hits;
    if (!range) return hits;
    tree.MarkRange(range->start, range->end, [&hits](std::int32_t r) { hits.insert(r); });
    EXPECT_EQ(tree.CountKeysInRange(range->start, range->end), static_cast<std::int64_t>(hits.size()));
    return hits;
  };
  // Partial lengths are tried only for strings; 0 means the whole value is compared.
  const std::vector<std::size_t> partials = rc.string_field ? std::vector<std::size_t>{0, 1, 2} : std::vector<std::size_t>{0};
  const RangeOperator ops[] = {RangeOperator::Equal,       RangeOperator::GreaterOrEqual, RangeOperator::Greater,
                               RangeOperator::LessOrEqual, RangeOperator::Less,           RangeOperator::NotEqual};
  for (const Value& c : constants) {
    for (std::size_t partial : partials) {
      // A null constant has no bytes to cut short, so partial lengths are skipped for it.
      if (c.null && partial > 0) continue;
      for (RangeOperator op : ops) {
        std::set<std::int32_t> hits;
        if (op == RangeOperator::NotEqual && !c.null) {
          // The union of two halves, which keep null values.
          hits = found(ConditionRange(layout, RangeOperator::Less, c.null ? std::nullopt : std::optional(c.form), partial, true));
          for (std::int32_t r : found(ConditionRange(layout, RangeOperator::Greater, std::optional(c.form), partial, true)))
            hits.insert(r);
        } else {
          hits = found(ConditionRange(layout, op, c.null ? std::nullopt : std::optional(c.form), partial));
        }
        std::set<std::int32_t> expected;
        for (const auto& [r, v] : records) {
          // For NotEqual with a non-null constant, null records are expected whatever Satisfies
          // says, matching the two halves built above.
          bool in = op == RangeOperator::NotEqual && !c.null
                        ? (v->null || Satisfies(*v, op, c, rc.string_field, partial))
                        : Satisfies(*v, op, c, rc.string_field, partial);
          if (in) expected.insert(r);
        }
        // On failure, the message shows the first two bytes of the constant's form.
        ASSERT_EQ(hits, expected) << "op " << static_cast<int>(op) << " partial " << partial << " constant "
                                  << (c.null ? std::string("null") : std::to_string(c.form[0]) + "/" +
                                                                         std::to_string(c.form[1]));
      }
    }
  }

  // BETWEEN, with bounds given low to high in value order.
  for (std::size_t i = 1; i < stored.size(); ++i) {
    // Bounds are taken only from stored[1] on, so the null value is never a bound. Because j
    // starts at i, ranges of a single value such as i..i are included.
    for (std::size_t j = i; j < stored.size(); ++j) {
      std::set<std::int32_t> hits = found(BetweenRange(layout, stored[i].form, stored[j].form));
      std::set<std::int32_t> expected;
      // Records with null values are never expected inside a BETWEEN range.
      for (const auto& [r, v] : records)
        if (Satisfies(*v, RangeOperator::GreaterOrEqual, stored[i], rc.string_field, 0) &&
            Satisfies(*v, RangeOperator::LessOrEqual, stored[j], rc.string_field, 0) && !v->null)
          expected.insert(r);
      ASSERT_EQ(hits, expected) << i << ".." << j;
    }
  }
  if (!rc.string_field) {
    // With no lower bound, BetweenRange yields no range for an integer field.
    EXPECT_FALSE(BetweenRange(layout, std::nullopt, stored[2].form));
  }
}

// The four combinations get names such as "IntegerAscending" and "StringDescending".
INSTANTIATE_TEST_SUITE_P(Fields, BTreeRangeTest,
                         ::testing::Values(RangeCase{false, false}, RangeCase{false, true}, RangeCase{true, false},
                                           RangeCase{true, true}),
                         [](const ::testing::TestParamInfo<RangeCase>& info) {
                           return std::string(info.param.string_field ? "String" : "Integer") +
                                  (info.param.descending ? "Descending" : "Ascending");
                         });

// Keys here are five bytes long: the null byte followed by the four-byte integer form.
TEST(BTreeRangeTest, SuccessorAndPredecessorCarryAndStopAtTheEnds) {
  TIndexDescriptor d;
  d.unique = true;
  d.SetFields({1});
  TKeyLayout layout = TKeyLayout::Describe(d, {IntegerField()});
  KeyBytes key{1, 0x12, 0xFF, 0xFF, 0xFF};
  // At length 5 the last byte is counted up with carry: 12 FF FF FF becomes 13 00 00 00.
  EXPECT_EQ(SuccessorKey(layout, key, 5), (KeyBytes{1, 0x13, 0x00, 0x00, 0x00}));
  EXPECT_EQ(PredecessorKey(layout, KeyBytes{1, 0x13, 0, 0, 0}, 5), (KeyBytes{1, 0x12, 0xFF, 0xFF, 0xFF}));
  // At length 2 only bytes up to index 1 are counted. The predecessor fills the bytes past that
  // length with 0xFF, giving 11 FF FF FF.
  EXPECT_EQ(SuccessorKey(layout, KeyBytes{1, 0x12, 0, 0, 0}, 2), (KeyBytes{1, 0x13, 0, 0, 0}));
  EXPECT_EQ(PredecessorKey(layout, KeyBytes{1, 0x12, 0, 0, 0}, 2), (KeyBytes{1, 0x11, 0xFF, 0xFF, 0xFF}));
  // At the two ends of the key space no successor or predecessor exists, so no key is returned.
  EXPECT_FALSE(SuccessorKey(layout, KeyBytes(5, 0xFF), 5));
  EXPECT_FALSE(PredecessorKey(layout, KeyBytes(5, 0x00), 5));
  // The lowest key is the null byte 0 with a zero form. The highest is a non-null key with every
  // value byte 0xFF.
  EXPECT_EQ(LowestKey(layout), (KeyBytes{0, 0, 0, 0, 0}));
  EXPECT_EQ(HighestKey(layout), (KeyBytes{1, 0xFF, 0xFF, 0xFF, 0xFF}));
  d.SetFields({1}, {true});
  TKeyLayout down = TKeyLayout::Describe(d, {IntegerField()});
  // In a descending part the lowest and highest keys swap.
  EXPECT_EQ(LowestKey(down), (KeyBytes{1, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(HighestKey(down), (KeyBytes{0, 0, 0, 0, 0}));
  // Counting up in a descending part counts the bytes down.
  EXPECT_EQ(SuccessorKey(down, KeyBytes{1, 0x12, 0, 0, 0}, 5), (KeyBytes{1, 0x11, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace kiln::test
