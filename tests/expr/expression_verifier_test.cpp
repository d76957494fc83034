/*
 * Tests the verifier, which runs after parsing to resolve column names against a fixed field list
 * and type every node. It also rewrites bare boolean terms and temporal strings, and reports
 * operand mismatches with exact messages. Verified parses a text, then verifies it either as a
 * filter, which must yield a boolean, or as a plain expression, so result types such as Float can
 * be checked. A final suite checks that ParseAndVerifyFilter gives the same tree and messages in
 * one call.
 */
#include "expr/expression_verifier.h"

#include <gtest/gtest.h>

#include "expr/expr_support.h"
#include "expr/expression_parser.h"
#include "expr/filter_expression.h"
#include "platform/date_time.h"

namespace kiln {
namespace {

using test::FailureOf;

// Builds a column definition, deriving physical_size through PhysicalSizeOf from type, subtype and
// size. Size and subtype default to 0 for types with no declared length.
TFieldDefinition Field(int number, const char* name, FieldType type, std::uint8_t subtype = 0,
                       std::uint16_t size = 0) {
  TFieldDefinition field;
  field.number = number;
  field.name = name;
  field.type = type;
  field.subtype = subtype;
  field.size = size;
  field.physical_size = PhysicalSizeOf(type, subtype, size);
  return field;
}

// Columns of every class the operand tests tell apart.
std::vector<TFieldDefinition> TestFields() {
  // The number given to each column is its field_number; for example Type is 2, which the first
  // verifier test checks. Code's length of 10 is what yields value_size 11 further down.
  return {Field(1, "Code", FieldType::String, 0, 10),        Field(2, "Type", FieldType::Integer),
          Field(3, "Active", FieldType::Boolean),            Field(4, "Born", FieldType::Date),
          Field(5, "At", FieldType::Time),                   Field(6, "Stamp", FieldType::Timestamp),
          Field(7, "Notes", FieldType::Blob, field_subtype::kMemo), Field(8, "Photo", FieldType::Blob, field_subtype::kGraphic),
          Field(9, "Amount", FieldType::BCD),                Field(10, "Rate", FieldType::Float),
          Field(11, "Big", FieldType::LargeInt),             Field(12, "Small", FieldType::SmallInt),
          Field(13, "Raw", FieldType::Bytes, 0, 4),          Field(14, "Fee", FieldType::Float, field_subtype::kMoney)};
}

// The verifier resolves names through FieldListResolver over TestFields. The non-filter branch
// calls Verify instead of VerifyFilter, so a non-boolean result like "7 / 2" does not fail.
std::unique_ptr<TExpToken> Verified(TDataEngine& engine, const std::string& text, bool filter = true) {
  auto tree = TExpressionParser(text, test::FilterContext(engine)).ParseFilter();
  TExpressionVerifier verifier(test::FilterContext(engine), FieldListResolver(TestFields()));
  if (filter) verifier.VerifyFilter(tree);
  else verifier.Verify(tree, true, false);
  return tree;
}

// Each call uses its own engine and returns the failure message, or an empty string.
std::string VerifyFailure(const std::string& text) {
  TDataEngine engine;
  return FailureOf([&] { Verified(engine, text); });
}

TEST(Verifier, ComparisonOfIntegerColumnIsBoolean) {
  TDataEngine engine;
  auto tree = Verified(engine, "Type = 10");
  EXPECT_EQ(tree->Type(), FieldType::Boolean);
  EXPECT_EQ(tree->first->field_number, 2);
  EXPECT_EQ(tree->first->Type(), FieldType::Integer);
  // Lower-case "code" still resolves to the String column of size 10, whose value_size is 11.
  tree = Verified(engine, "code = 'x'");  // letter case of names is ignored
  EXPECT_EQ(tree->first->value_size, 11u);
}

// A bare term in boolean position becomes a comparison with TRUE. This applies even to the Integer
// column Type, which turns into (= Type TRUE).
TEST(Verifier, BooleanTermsBecomeComparisonsWithTrue) {
  TDataEngine engine;
  EXPECT_EQ(test::Describe(*Verified(engine, "Active")), "(= Active TRUE)");
  EXPECT_EQ(test::Describe(*Verified(engine, "NOT Active AND Type")), "(AND (NOT (= Active TRUE)) (= Type TRUE))");
  EXPECT_EQ(test::Describe(*Verified(engine, "Active = FALSE")), "(= Active FALSE)");
}

// Expected result type, subtype and value_size of the top node of a plain expression.
struct ResultCase {
  const char* text;
  FieldType type;
  std::uint8_t subtype;
  std::uint32_t size;
};

class VerifierResult : public testing::TestWithParam<ResultCase> {};

TEST_P(VerifierResult, GivesTheResultType) {
  TDataEngine engine;
  auto tree = Verified(engine, GetParam().text, false);
  EXPECT_EQ(tree->Type(), GetParam().type) << GetParam().text;
  EXPECT_EQ(tree->value_subtype, GetParam().subtype) << GetParam().text;
  EXPECT_EQ(tree->value_size, GetParam().size) << GetParam().text;
}

// Division of integers still yields an 8-byte Float. SmallInt plus SmallInt widens to a 4-byte
// Integer. String concatenation adds the lengths plus one: Code (10) plus 'abc' (3) gives 14.
// REPEAT('ab' FOR 3) gives 6 + 1 = 7. Date minus Date yields Integer, while Timestamp minus Date
// yields Float. A NULL branch of IF or COALESCE takes the type of the non-NULL branches.
INSTANTIATE_TEST_SUITE_P(
    Types, VerifierResult,
    testing::Values(ResultCase{"7 / 2", FieldType::Float, 0, 8}, ResultCase{"7 MOD 2", FieldType::Integer, 0, 4},
                    ResultCase{"Big MOD 2", FieldType::LargeInt, 0, 8}, ResultCase{"Small + Small", FieldType::Integer, 0, 4},
                    ResultCase{"Type + Big", FieldType::LargeInt, 0, 8}, ResultCase{"Type * Rate", FieldType::Float, 0, 8},
                    ResultCase{"Amount + Type", FieldType::BCD, 0, 34}, ResultCase{"Amount + Rate", FieldType::Float, 0, 8},
                    ResultCase{"Type + Fee", FieldType::Float, field_subtype::kMoney, 8},
                    ResultCase{"Code + 'abc'", FieldType::String, 0, 14},
                    ResultCase{"Code + Notes", FieldType::Blob, field_subtype::kMemo, 8},
                    ResultCase{"Born + 1", FieldType::Date, 0, 4}, ResultCase{"1 + Born", FieldType::Date, 0, 4},
                    ResultCase{"Born - Born", FieldType::Integer, 0, 4}, ResultCase{"Stamp - Born", FieldType::Float, 0, 8},
                    ResultCase{"Stamp - 5", FieldType::Timestamp, 0, 8}, ResultCase{"At - At", FieldType::Integer, 0, 4},
                    ResultCase{"-Amount", FieldType::BCD, 0, 34}, ResultCase{"UPPER(Code)", FieldType::String, 0, 11},
                    ResultCase{"UPPER(Notes)", FieldType::Blob, field_subtype::kMemo, 8},
                    ResultCase{"REPEAT('ab' FOR 3)", FieldType::String, 0, 7},
                    ResultCase{"LENGTH(Code)", FieldType::Integer, 0, 4}, ResultCase{"FLOOR(Rate)", FieldType::LargeInt, 0, 8},
                    ResultCase{"SIGN(Rate)", FieldType::Integer, 0, 4}, ResultCase{"SQRT(Type)", FieldType::Float, 0, 8},
                    ResultCase{"IF(Active THEN NULL ELSE 2)", FieldType::Integer, 0, 4},
                    ResultCase{"COALESCE(NULL, Type, Rate)", FieldType::Float, 0, 8},
                    ResultCase{"CASE WHEN Active THEN 'a' ELSE Code END", FieldType::String, 0, 11},
                    ResultCase{"CAST(Type AS VARCHAR(20))", FieldType::String, 0, 21},
                    ResultCase{"EXTRACT(YEAR FROM '2008-02-03')", FieldType::Integer, 0, 4},
                    ResultCase{"CURRENT_GUID", FieldType::String, field_subtype::kGuid, 39}));

// One error case: the source text and the full message expected from the verifier.
struct FailureCase {
  const char* text;
  const char* message;
};

class VerifierFailure : public testing::TestWithParam<FailureCase> {};

// The message text must match exactly, including the truncation of long messages.
TEST_P(VerifierFailure, ReportsTheExactMessage) { EXPECT_EQ(VerifyFailure(GetParam().text), GetParam().message); }

// Every expected message starts with this table-scoped prefix.
#define FILTER_ERROR "Filter error for the table 'Address' - "
INSTANTIATE_TEST_SUITE_P(
    Messages, VerifierFailure,
    testing::Values(
        FailureCase{"Code = 10", FILTER_ERROR "Expected NULL, FixedChar, GUID, String, Memo, or BLOB expression but instead found 10 in filter expression at line 1, column 8"},
        FailureCase{"Code LIKE \"*\"", FILTER_ERROR "Expected column name but instead found \"*\" in filter expression at line 1, column 11"},
        FailureCase{"Nothing = 1", FILTER_ERROR "Expected column name but instead found Nothing in filter expression at line 1, column 1"},
        FailureCase{"Rate + 1", FILTER_ERROR "filter expression must be a boolean expression at line 0, column 0"},
        FailureCase{"Code", FILTER_ERROR "filter expression must be a boolean expression at line 0, column 0"},
        FailureCase{"Born = '2008-13-01'", FILTER_ERROR "Expected NULL, Date expression but instead found '2008-13-01' in filter expression at line 1, column 8"},
        FailureCase{"Born = 5", FILTER_ERROR "Expected NULL, Date, or Timestamp expression but instead found 5 in filter expression at line 1, column 8"},
        FailureCase{"Active < TRUE", FILTER_ERROR "Expected NULL, FixedChar, GUID, String, Bytes, VarBytes, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, BCD, Date, Time, Timestamp, Memo, or BLOB expression but instead found Active in filter expressio"},  // messages stop at 254 characters
        FailureCase{"Photo = Photo", FILTER_ERROR "Expected NULL expression but instead found Photo in filter expression at line 1, column 9"},
        FailureCase{"Code AND Active", FILTER_ERROR "Expected NULL, Boolean expression but instead found Code in filter expression at line 1, column 1"},
        FailureCase{"Type MOD Rate = 1", FILTER_ERROR "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found Rate in filter expression at line 1, column 10"},
        FailureCase{"Type LIKE 'a%'", FILTER_ERROR "Expected NULL, FixedChar, GUID, String, or Memo expression but instead found Type in filter expression at line 1, column 1"},
        FailureCase{"Type IN (1, 'x')", FILTER_ERROR "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression but instead found 'x' in filter expression at line 1, column 13"},
        FailureCase{"IF(Active THEN NULL ELSE NULL) = 1", FILTER_ERROR "At least one of the IF expression arguments must be a non-NULL value in filter expression at line 1, column 1"},
        FailureCase{"CASE WHEN Active THEN NULL END = 1", FILTER_ERROR "At least one of the CASE..THEN expression arguments must be a non-NULL value in filter expression at line 1, column 1"},
        FailureCase{"CAST(Type AS CHAR(600)) = 'x'", FILTER_ERROR "Length argument must be greater than 0 and less than or equal to 512 in filter expression at line 1, column 1"},
        FailureCase{"CAST(Type AS CHAR(0)) = 'x'", FILTER_ERROR "Length argument must be greater than 0 and less than or equal to 512 in filter expression at line 1, column 1"},
        FailureCase{"CAST(Type AS DECIMAL(10, 5)) = 1", FILTER_ERROR "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 in filter expression at line 1, column 1"},
        FailureCase{"CAST(Notes AS INTEGER) = 1", FILTER_ERROR "Expected NULL, FixedChar, String, Bytes, VarBytes, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression but instead found Notes in filter expression at line 1, column 6"},
        FailureCase{"TEXTSEARCH('a' IN 'b')", FILTER_ERROR "Expected column name but instead found 'b' in filter expression at line 1, column 19"},
        FailureCase{"EXTRACT(DAY FROM 'x') = 1", FILTER_ERROR "Expected NULL, Date, Time, or Timestamp expression but instead found 'x' in filter expression at line 1, column 18"}));
#undef FILTER_ERROR

// Strings compared with temporal columns are retyped to the column's class and hold encoded
// values. '2008-02-03' becomes the day number for that date, a BETWEEN bound against Stamp becomes
// a Timestamp, and '1:30 PM' becomes 13:30 in milliseconds.
TEST(Verifier, TemporalTextsAreRetyped) {
  TDataEngine engine;
  auto tree = Verified(engine, "Born = '2008-02-03' AND Stamp BETWEEN '2008-01-01' AND '2008-12-31 10:00' AND At > '1:30 PM'");
  const TExpToken& born = *tree->first->first->second;
  EXPECT_EQ(born.Type(), FieldType::Date);
  EXPECT_EQ(born.Integer(), EncodeDayNumber(2008, 2, 3));
  const TExpToken& between = *tree->first->second;
  EXPECT_EQ(between.arguments[2]->Type(), FieldType::Timestamp);
  EXPECT_EQ(tree->second->second->Integer(), EncodeTimeMSecs(13, 30, 0, 0));
}

// The lookup returns TWICE for any name and is passed to both the parser and the verifier. The
// parser uses it for the argument count, and the verifier uses it to check each argument against
// the declared Integer parameter, which rejects the String column Code.
TEST(Verifier, EngineFunctionArgumentsMustSuitTheirParameters) {
  TDataEngine engine;
  TEngineFunction twice{.name = "TWICE", .result_type = FieldType::Integer, .result_size = 4,
                        .parameters = {{FieldType::Integer, 0}}};
  TFunctionLookup lookup = [&](std::string_view) { return &twice; };
  TParserOptions options;
  options.find_function = lookup;
  auto verify = [&](const char* text) {
    auto tree = TExpressionParser(text, test::FilterContext(engine), 1, 1, options).ParseFilter();
    TExpressionVerifier(test::FilterContext(engine), FieldListResolver(TestFields()), lookup).VerifyFilter(tree);
    return tree;
  };
  EXPECT_EQ(verify("TWICE(Type) = 4")->first->Type(), FieldType::Integer);
  EXPECT_NE(FailureOf([&] { verify("TWICE(Code) = 4"); }), "");
}

}  // namespace
}  // namespace kiln


namespace kiln {
namespace {

// ParseAndVerifyFilter combines parsing and verification against a field list, resolving Type to
// field 2. It gives the same message for an ill-typed operand as the two-step path above.
TEST(FilterExpression, ParsesAndVerifiesInOneStep) {
  TDataEngine engine;
  auto tree = ParseAndVerifyFilter("Type = 10", test::FilterContext(engine), TestFields());
  EXPECT_EQ(tree->Type(), FieldType::Boolean);
  EXPECT_EQ(tree->first->field_number, 2);
  EXPECT_EQ(FailureOf([&] { ParseAndVerifyFilter("Code = 10", test::FilterContext(engine), TestFields()); }),
            "Filter error for the table 'Address' - Expected NULL, FixedChar, GUID, String, Memo, or BLOB expression "
            "but instead found 10 in filter expression at line 1, column 8");
}

}  // namespace
}  // namespace kiln
