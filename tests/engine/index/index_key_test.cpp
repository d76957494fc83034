// Keys: the key form of every field type, their ordering (ascending, descending,
// nulls, partial lengths, the RecordID tail), and the rules on key fields and sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "engine/core/data_engine.h"
#include "engine/index/key_layout.h"
#include "engine/table/record_view.h"
#include "engine/table/table_format_support.h"
#include "engine/table/table_structure.h"
#include "platform/bcd.h"

namespace kiln {
namespace {

using test::Hex;
using test::ToHex;
using Bytes = std::vector<std::uint8_t>;
using Setter = std::function<void(TRecordView&, const TFieldDefinition&)>;

// Fixture shared by the key tests: SetUp builds one table structure from test::AllTypesFields, and
// the helpers turn field names into index descriptors, descriptors into key layouts, and zeroed
// record images into keys through those layouts.
class KeyTest : public ::testing::Test {
 protected:
  // Each test gets its own structure under the table name "Keys". FieldNamed dereferences the
  // pointer from structure_.FieldNamed, so every name the tests pass must be one of the
  // AllTypesFields names.
  void SetUp() override { structure_.SetFieldDefinitions(test::AllTypesFields(), engine_, "Keys"); }

  const TFieldDefinition& FieldNamed(const std::string& name) const { return *structure_.FieldNamed(name); }

  // Field names become field numbers in the order given. The descending flags go to SetFields
  // unchanged, and callers leave them empty when every part is ascending. Every descriptor built
  // here is named "ByTest".
  TIndexDescriptor IndexOn(const std::vector<std::string>& names, bool unique = true, bool case_insensitive = false,
                           const std::vector<bool>& descending = {}) const {
    TIndexDescriptor d;
    d.name = "ByTest";
    d.unique = unique;
    d.case_insensitive = case_insensitive;
    std::vector<int> numbers;
    for (const std::string& name : names) numbers.push_back(FieldNamed(name).number);
    d.SetFields(numbers, descending);
    return d;
  }

  // The page size passed to Make bounds the key size; KeyFieldRulesAndSizeLimits shows this at
  // 1024 and at 16384.
  TKeyLayout Layout(const TIndexDescriptor& d, std::int32_t page_size = 4096) {
    return TKeyLayout::Make(d, structure_.Fields(), page_size, engine_, "Keys");
  }

  Bytes Record(std::int32_t record_id = 1) const {
    // An all-zero image leaves every field with a zero presence byte, which the "string null" case
    // shows keys as null; only the RecordID is set afterwards.
    Bytes image(structure_.Header().record_size, 0);
    TRecordView(image).SetRecordID(record_id);
    return image;
  }

  Bytes KeyOf(const TKeyLayout& layout, const Bytes& image) const { return layout.BuildKey(TConstRecordView(image)); }

  // The key of a one-field index over `field` after `set`.
  Bytes KeyWith(const std::string& field, const Setter& set, bool case_insensitive = false,
                bool descending = false, bool unique = true) {
    // A new layout is built on every call, with a one-element direction vector, so a key and the
    // layout that later compares it come from equal descriptors rather than the same object.
    TKeyLayout layout = Layout(IndexOn({field}, unique, case_insensitive, {descending}));
    Bytes image = Record();
    TRecordView view(image);
    // A null setter leaves the field as zero bytes, which is how the null cases are produced.
    if (set) set(view, FieldNamed(field));
    return KeyOf(layout, image);
  }

  // engine_ is handed to SetFieldDefinitions and to every Make; the limits test reads an error
  // message back from it through EngineErrorText.
  TDataEngine engine_;
  TTableStructure structure_;
};

// One expected key per field type, written as hex; label identifies the case in a failure message.
struct FormCase {
  const char* label;
  const char* field;
  Setter set;
  const char* key;  // presence byte and key form
  // True only for the cases that check upper-casing, and for the guid case, which shows that its
  // key is not upper-cased.
  bool case_insensitive = false;
};

// Every case builds a unique, ascending one-field index, so no RecordID tail follows the key form;
// NonUniqueKeysEndInTheRecordIdAndOrderByIt shows that tail is appended only for non-unique
// indexes.
TEST_F(KeyTest, KeyFormOfEveryType) {
  const FormCase cases[] = {
      {"string", "Name", [](TRecordView& r, auto& f) { r.SetString(f, "abc"); }, "01 61 62 63 00 00 00 00 00 00 00 00"},
      {"string upper-cased", "Name", [](TRecordView& r, auto& f) { r.SetString(f, "m\xfcller"); },
       "01 4d dc 4c 4c 45 52 00 00 00 00 00", true},
      {"string null", "Name", nullptr, "00 00 00 00 00 00 00 00 00 00 00 00"},
      {"fixed", "Fixed", [](TRecordView& r, auto& f) { r.SetString(f, "ab "); }, "01 61 62 20 00 00"},
      {"wide: first size + 1 bytes", "Wide", [](TRecordView& r, auto& f) { r.SetWideString(f, u"abcd"); },
       "01 61 00 62 00 63 00"},
      {"wide upper-cased", "Wide", [](TRecordView& r, auto& f) { r.SetWideString(f, u"\u0161x"); },
       "01 60 01 58 00 00 00", true},
      {"guid never upper-cased", "Guid",
       [](TRecordView& r, auto& f) { r.SetString(f, "{0000000a-0000-0000-0000-00000000000b}"); },
       "01 7b 30 30 30 30 30 30 30 61 2d 30 30 30 30 2d 30 30 30 30 2d 30 30 30 30 2d 30 30 30 30 30 30 30 30 30 30 "
       "30 62 7d",
       true},
      {"date", "Born", [](TRecordView& r, auto& f) { r.SetDate(f, 730000); }, "01 80 0b 23 90"},
      {"boolean", "Active", [](TRecordView& r, auto& f) { r.SetBoolean(f, true); }, "01 00 01"},
      {"smallint", "Small", [](TRecordView& r, auto& f) { r.SetInteger(f, -2); }, "01 7f fe"},
      {"integer", "Count", [](TRecordView& r, auto& f) { r.SetInteger(f, 5); }, "01 80 00 00 05"},
      {"integer -1", "Count", [](TRecordView& r, auto& f) { r.SetInteger(f, -1); }, "01 7f ff ff ff"},
      {"autoinc", "Id", [](TRecordView& r, auto& f) { r.SetInteger(f, 0x01020304); }, "01 81 02 03 04"},
      {"float 1.0", "Ratio", [](TRecordView& r, auto& f) { r.SetFloat(f, 1.0); }, "01 bf f0 00 00 00 00 00 00"},
      {"float -1.0", "Ratio", [](TRecordView& r, auto& f) { r.SetFloat(f, -1.0); }, "01 40 0f ff ff ff ff ff ff"},
      {"float -0.0", "Ratio", [](TRecordView& r, auto& f) { r.SetFloat(f, -0.0); }, "01 80 00 00 00 00 00 00 00"},
      {"money", "Price", [](TRecordView& r, auto& f) { r.SetFloat(f, 2.5); }, "01 c0 04 00 00 00 00 00 00"},
      {"bcd through currency", "Amount", [](TRecordView& r, auto& f) { r.SetBcd(f, *StrToBcd("1.5", 32, 2)); },
       "01 80 00 00 00 00 00 3a 98"},
      {"bcd negative", "Amount", [](TRecordView& r, auto& f) { r.SetBcd(f, *StrToBcd("-0.01", 32, 2)); },
       "01 7f ff ff ff ff ff ff 9c"},
      {"bytes", "Raw", [](TRecordView& r, auto& f) { r.SetBytes(f, Hex("ff 00 01")); }, "01 ff 00 01 00 00 00"},
      {"time", "At", [](TRecordView& r, auto& f) { r.SetTime(f, 1000); }, "01 80 00 03 e8"},
      {"timestamp", "Stamp", [](TRecordView& r, auto& f) { r.SetTimestamp(f, 1.0); }, "01 bf f0 00 00 00 00 00 00"},
      {"word", "Port", [](TRecordView& r, auto& f) { r.SetInteger(f, 0x1234); }, "01 12 34"},
      {"varbytes", "Var", [](TRecordView& r, auto& f) { r.SetBytes(f, Hex("09 08")); }, "01 09 08 00 00 00"},
      {"largeint", "Big", [](TRecordView& r, auto& f) { r.SetInteger(f, -(std::int64_t{1} << 40)); },
       "01 7f ff ff 00 00 00 00 00"},
  };
  // Both sides are compared as hex text, so a mismatch prints readable bytes next to the case
  // label.
  for (const FormCase& c : cases) {
    Bytes key = KeyWith(c.field, c.set, c.case_insensitive);
    Bytes expected = Hex(c.key);
    EXPECT_EQ(ToHex(key.data(), key.size()), ToHex(expected.data(), expected.size())) << c.label;
  }
}

TEST_F(KeyTest, BcdOfPrecisionZeroKeysAsZero) {
  Bytes key = KeyWith("Amount", [](TRecordView& r, auto& f) {
    r.SetBcd(f, *StrToBcd("7", 32, 2));
    // MutableBytes gives raw access to the image, letting the test write a byte that no setter
    // would produce.
    std::span<std::uint8_t> bytes = r.MutableBytes();
    bytes[f.ValueOffset()] = 0;  // precision byte
  });
  // Per the test name, a BCD value whose precision byte is zero keys as zero whatever its digits
  // hold.
  EXPECT_EQ(ToHex(key.data(), key.size()), "01 80 00 00 00 00 00 00 00");
}

// An index over the RecordID and RecordHash pseudo fields: KeyLength 5 + 17 is one presence byte
// per part plus 4 bytes of record id and 16 of hash, as the expected key below shows.
TEST_F(KeyTest, PseudoFieldsAreNeverNull) {
  TIndexDescriptor d;
  d.unique = true;
  d.SetFields({kRecordIdFieldNumber, kRecordHashFieldNumber});
  TKeyLayout layout = Layout(d);
  EXPECT_EQ(layout.KeyLength(), 5 + 17);
  // A negative record id and a hash that is mostly zero still give presence byte 1 in both parts,
  // which is the point of the test name.
  Bytes image = Record(-1);
  TRecordView(image).SetRecordHash(TRecordHash{0xAA});
  Bytes key = KeyOf(layout, image);
  EXPECT_EQ(ToHex(key.data(), key.size()), "01 7f ff ff ff 01 aa 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  // The layout of TIndexDescriptor::DefaultPrimary, built at page size 1024, must have exactly
  // kDefaultPrimaryKeyLength bytes.
  EXPECT_EQ(TKeyLayout::Make(TIndexDescriptor::DefaultPrimary(), structure_.Fields(), 1024, engine_, "Keys").KeyLength(),
            kDefaultPrimaryKeyLength);
}

// Orderings: the sign of Compare(key of a, key of b) for one-field indexes.
struct OrderCase {
  const char* label;
  const char* field;
  // Setters for the two records; nullptr leaves the field null.
  Setter a, b;
  int ascending;  // the descending result is its negation
};

// Each case runs in both directions and is compared both ways round, so Compare must also be
// antisymmetric: Compare(b, a) must equal -Compare(a, b).
TEST_F(KeyTest, OrderingAscendingAndDescending) {
  // The setter factories copy the value into the Setter. bcd dereferences StrToBcd's result, so
  // every string passed to it must parse with 32 digits and 2 decimals.
  auto integer = [](std::int64_t v) { return Setter([v](TRecordView& r, auto& f) { r.SetInteger(f, v); }); };
  auto real = [](double v) { return Setter([v](TRecordView& r, auto& f) { r.SetFloat(f, v); }); };
  auto text = [](const char* v) { return Setter([v](TRecordView& r, auto& f) { r.SetString(f, v); }); };
  auto bcd = [](const char* v) { return Setter([v](TRecordView& r, auto& f) { r.SetBcd(f, *StrToBcd(v, 32, 2)); }); };
  // The empty string can only be present in a key built by hand: presence 1, zeros.
  Setter empty = [](TRecordView& r, const TFieldDefinition& f) { r.MutableBytes()[f.offset] = 1; };
  // "-0.0 equals +0.0" expects 0, so the two signed zeros must key to equal bytes. "upper before
  // lower by byte" holds because a case-sensitive key keeps the raw bytes and 'Z' is below 'a'.
  const OrderCase cases[] = {
      {"-1 before 0", "Count", integer(-1), integer(0), -1},
      {"min before max", "Count", integer(INT32_MIN), integer(INT32_MAX), -1},
      {"smallint", "Small", integer(-300), integer(2), -1},
      {"largeint", "Big", integer(-5), integer(4), -1},
      {"-0.5 before 0.0", "Ratio", real(-0.5), real(0.0), -1},
      {"-0.0 equals +0.0", "Ratio", real(-0.0), real(0.0), 0},
      {"-2 before -1", "Ratio", real(-2.0), real(-1.0), -1},
      {"0.5 before 1e300", "Ratio", real(0.5), real(1e300), -1},
      {"-inf before -1", "Ratio", real(-INFINITY), real(-1), -1},
      {"bcd -1.25 before 0.01", "Amount", bcd("-1.25"), bcd("0.01"), -1},
      {"null before a value", "Count", nullptr, integer(INT32_MIN), -1},
      {"null before the empty string", "Name", nullptr, empty, -1},
      {"empty string before a", "Name", empty, text("a"), -1},
      {"a before ab", "Name", text("a"), text("ab"), -1},
      {"upper before lower by byte", "Name", text("Z"), text("a"), -1},
  };
  for (const OrderCase& c : cases) {
    for (bool descending : {false, true}) {
      // A descending part reverses only the sign, so an ascending -1 must become 1 and an equality
      // must stay 0.
      int expected = descending ? -c.ascending : c.ascending;
      Bytes a = KeyWith(c.field, c.a, false, descending), b = KeyWith(c.field, c.b, false, descending);
      // A layout built from the same descriptor as the keys, so it compares with the same
      // direction.
      TKeyLayout layout = Layout(IndexOn({c.field}, true, false, {descending}));
      EXPECT_EQ(layout.Compare(a, b), expected) << c.label << (descending ? " descending" : "");
      EXPECT_EQ(layout.Compare(b, a), -expected) << c.label << (descending ? " descending" : "");
    }
  }
}

// Case-insensitive keys of two strings that differ only in the case of each character must be
// identical byte for byte, not merely compare equal.
TEST_F(KeyTest, CaseInsensitiveKeysOfDifferentCaseAreEqual) {
  Bytes a = KeyWith("Name", [](TRecordView& r, auto& f) { r.SetString(f, "\xe9t\xe9"); }, true);
  Bytes b = KeyWith("Name", [](TRecordView& r, auto& f) { r.SetString(f, "\xc9T\xc9"); }, true);
  EXPECT_EQ(a, b);
}

// A non-unique index with a descending Count: KeyLength 5 + 4 is presence byte plus 4 value bytes,
// then the 4-byte RecordID tail.
TEST_F(KeyTest, NonUniqueKeysEndInTheRecordIdAndOrderByIt) {
  TKeyLayout layout = Layout(IndexOn({"Count"}, false, false, {true}));
  EXPECT_EQ(layout.KeyLength(), 5 + 4);
  auto key_of = [&](std::int32_t id, std::int64_t value) {
    Bytes image = Record(id);
    TRecordView(image).SetInteger(FieldNamed("Count"), value);
    return KeyOf(layout, image);
  };
  Bytes first = key_of(7, 3), second = key_of(300, 3);
  // Equal values give keys that differ only in the last 4 bytes, the record ids 7 and 300.
  EXPECT_TRUE(std::equal(first.begin(), first.end() - 4, second.begin()));
  EXPECT_EQ(ToHex(first.data() + 5, 4), "80 00 00 07");
  // The tail stays ascending although the field is descending.
  EXPECT_EQ(layout.Compare(first, second), -1);
  // The field decides before the tail does: under descending order value 4 comes first, even
  // though its record id 1 is smaller.
  EXPECT_EQ(layout.Compare(key_of(1, 4), key_of(2, 3)), -1);
}

TEST_F(KeyTest, MixedDirectionsAndPartialLengths) {
  // Small is ascending and Name descending, so a later part only matters when every earlier part
  // is equal.
  TKeyLayout layout = Layout(IndexOn({"Small", "Name"}, true, false, {false, true}));
  auto key_of = [&](std::int64_t small, const char* name) {
    Bytes image = Record();
    TRecordView view(image);
    view.SetInteger(FieldNamed("Small"), small);
    view.SetString(FieldNamed("Name"), name);
    return KeyOf(layout, image);
  };
  Bytes a = key_of(1, "abc"), b = key_of(1, "abd"), c = key_of(2, "zzz");
  // a and b share Small 1; "abc" against "abd" gives -1 ascending, so 1 descending.
  EXPECT_EQ(layout.Compare(a, b), 1);  // second part descending
  // Small 1 against 2 decides this before Name is looked at, even though "zzz" would sort first
  // under descending.
  EXPECT_EQ(layout.Compare(b, c), -1);
  // The first part alone (3 bytes), then a part cut inside its key form.
  EXPECT_EQ(layout.Compare(a, b, 3), 0);
  // 3 + 1 + 2 reaches Name's presence byte and "ab", which are still equal; one more byte reaches
  // 'c' against 'd', and the descending part turns that into 1.
  EXPECT_EQ(layout.Compare(a, b, 3 + 1 + 2), 0);
  EXPECT_EQ(layout.Compare(a, b, 3 + 1 + 3), 1);
  // One byte compares only presence bytes, and zero bytes compare nothing, so both give 0.
  EXPECT_EQ(layout.Compare(a, c, 1), 0);
  EXPECT_EQ(layout.Compare(a, c, 0), 0);
}

TEST_F(KeyTest, KeyFieldRulesAndSizeLimits) {
  // (1024 - 13) / 3 = 337 bytes: a string of 335 characters makes 1 + 336.
  std::vector<TFieldDefinition> fields = {test::Field("Long", FieldType::String, 335),
                                          test::Field("Longer", FieldType::String, 336),
                                          test::Field("Memo", FieldType::Blob, 0, field_subtype::kMemo)};
  TTableStructure table;
  // A separate table: Long, Longer and Memo get field numbers 1, 2 and 3 in this order, so 4 names
  // no field and -3 is negative.
  table.SetFieldDefinitions(fields, engine_, "Limits");
  auto make = [&](std::vector<int> numbers, bool unique) {
    TIndexDescriptor d;
    d.name = "ByLong";
    d.unique = unique;
    d.SetFields(numbers);
    return TKeyLayout::Make(d, table.Fields(), 1024, engine_, "Limits");
  };
  // 1 presence byte + 336 key bytes = 337, exactly the limit for page size 1024.
  EXPECT_EQ(make({1}, true).KeyLength(), 337);
  EXPECT_EQ(make({1}, false).KeyLength(), 341);  // the tail is not counted against the limit
  // Longer keys to 1 + 337 = 338 bytes, one over the limit. An empty field list is refused with
  // the same code.
  EXPECT_EQ(test::EngineCodeOf([&] { make({2}, true); }), KILN_INVALIDKEY);
  EXPECT_EQ(test::EngineCodeOf([&] { make({}, true); }), KILN_INVALIDKEY);
  // A memo blob cannot be a key field; the engine then reports a message naming the field, the
  // index and the table.
  EXPECT_EQ(test::EngineCodeOf([&] { make({3}, true); }), KILN_SEARCHCOLREQD);
  EXPECT_EQ(engine_.EngineErrorText(KILN_SEARCHCOLREQD),
            "Invalid field 'Memo' specified for the index 'ByLong' in the table 'Limits'");
  EXPECT_EQ(test::EngineCodeOf([&] { make({4}, true); }), KILN_INVALIDIDXDESC);
  EXPECT_EQ(test::EngineCodeOf([&] { make({-3}, true); }), KILN_INVALIDIDXDESC);
  // Twelve of the 335-character field make 4,044 bytes; at 16,384 the page limit is
  // 5,457, so 4,106 is what stops thirteen (4,381).
  TIndexDescriptor wide;
  // The same field number may be repeated in one index.
  wide.name = "Wide";
  wide.unique = true;
  wide.SetFields(std::vector<int>(12, 1));
  // 12 × 337 = 4044.
  EXPECT_EQ(TKeyLayout::Make(wide, table.Fields(), 16384, engine_, "Limits").KeyLength(), 4044);
  wide.SetFields(std::vector<int>(13, 1));
  EXPECT_EQ(test::EngineCodeOf([&] { TKeyLayout::Make(wide, table.Fields(), 16384, engine_, "Limits"); }),
            KILN_INVALIDKEY);
}

// Over many values of each numeric type, keys compare exactly as the values do.
TEST_F(KeyTest, NumericKeysOrderAsTheirValues) {
  // A fixed seed makes every run draw the same values.
  std::mt19937_64 random(11);
  struct Kind {
    const char* field;
    std::function<double()> draw;
    std::function<void(TRecordView&, const TFieldDefinition&, double)> set;
  };
  // One draw in eight returns an endpoint, lo or hi with equal odds, so the extremes are tested
  // often; the rest are uniform. The returned lambda holds random by reference, so it must not
  // outlive this test.
  auto any_int = [&](std::int64_t lo, std::int64_t hi) {
    return [&random, lo, hi] {
      std::uniform_int_distribution<std::int64_t> d(lo, hi);
      // Every range used fits within 2^53, so the conversion to double and back in set_int is
      // exact; this is why Big is limited to ±2^52.
      return static_cast<double>(random() % 8 == 0 ? (random() % 2 ? lo : hi) : d(random));
    };
  };
  auto set_int = [](TRecordView& r, const TFieldDefinition& f, double v) { r.SetInteger(f, static_cast<std::int64_t>(v)); };
  const Kind kinds[] = {
      {"Small", any_int(INT16_MIN, INT16_MAX), set_int},
      {"Count", any_int(INT32_MIN, INT32_MAX), set_int},
      {"Big", any_int(-(std::int64_t{1} << 52), std::int64_t{1} << 52), set_int},
      {"Port", any_int(0, UINT16_MAX), set_int},
      {"Ratio",
       [&] {
         // The specials include both signed zeros, which compare equal as doubles and so must give
         // Compare 0, and both infinities.
         const double special[] = {0.0, -0.0, 1e-300, -1e-300, 1e300, -1e300, INFINITY, -INFINITY};
         // One draw in four is a special value.
         if (random() % 4 == 0) return special[random() % 8];
         // random() >> 11 keeps 53 bits, below 2^53 ≈ 9.007e15, so the quotient lies in about [0,
         // 1.0008). It is scaled by 2^-40 to 2^39 and given a random sign.
         return std::ldexp(static_cast<double>(static_cast<std::int64_t>(random() >> 11)) / 9e15, static_cast<int>(random() % 80) - 40) *
                (random() % 2 ? 1 : -1);
       },
       [](TRecordView& r, const TFieldDefinition& f, double v) { r.SetFloat(f, v); }},
      {"Amount", [&] { return static_cast<double>(static_cast<std::int64_t>(random() % 2000001) - 1000000) / 100; },
       [](TRecordView& r, const TFieldDefinition& f, double v) { r.SetBcd(f, *DoubleToBcd(v, 32, 2)); }},
  };
  for (const Kind& kind : kinds) {
    TKeyLayout layout = Layout(IndexOn({kind.field}));
    // 2000 pairs per type. ASSERT stops at the first mismatch and prints the field and both
    // values.
    for (int i = 0; i < 2000; ++i) {
      double a = kind.draw(), b = kind.draw();
      Bytes ka = KeyWith(kind.field, [&](TRecordView& r, auto& f) { kind.set(r, f, a); });
      Bytes kb = KeyWith(kind.field, [&](TRecordView& r, auto& f) { kind.set(r, f, b); });
      ASSERT_EQ(layout.Compare(ka, kb), a < b ? -1 : (a > b ? 1 : 0)) << kind.field << " " << a << " " << b;
    }
  }
}

// BuildTextKey takes a field number word, a text and a record id, and always returns
// kTextKeyLength bytes. The first 8 bytes show the text upper-cased after the field number word.
TEST(TextKey, FieldNumberWordAndRecordId) {
  Bytes key = BuildTextKey(0x0102, "abc\xe9", 5);
  ASSERT_EQ(key.size(), kTextKeyLength);
  EXPECT_EQ(ToHex(key.data(), 8), "01 01 02 41 42 43 c9 00");
  // The record id sits at byte offset 64 of the key.
  EXPECT_EQ(ToHex(key.data() + 64, 4), "80 00 00 05");
  std::string seventy(70, 'w');
  Bytes longer = BuildTextKey(1, seventy, 1);
  // The text starts at offset 3, so the byte at 3 + 60 shows that a 70-character text keeps at
  // least 61 characters, upper-cased.
  EXPECT_EQ(longer[3 + 60], 'W');
  EXPECT_EQ(longer.size(), kTextKeyLength);
  TKeyLayout layout = TKeyLayout::TextIndex();
  // The field number is compared before the text, so field 1 "ZEBRA" sorts before field 2 "APPLE".
  EXPECT_EQ(layout.Compare(BuildTextKey(1, "ZEBRA", 9), BuildTextKey(2, "APPLE", 1)), -1);
  // Both texts key as "APPLE", so the record ids 9 and 10 decide.
  EXPECT_EQ(layout.Compare(BuildTextKey(1, "apple", 9), BuildTextKey(1, "APPLE", 10)), -1);
}

}  // namespace
}  // namespace kiln
