/*
 * Tests the filter expression parser without resolving any columns. Most cases parse a text with
 * ParsedForm and compare the tree's prefix-notation print, or compare FailureOf's exact error
 * message. The remaining tests build a TExpressionParser directly over a filter context for a
 * fresh TDataEngine. They check token fields the printed form does not show: CAST target details,
 * source line and column, option switches, engine-function arity and the guard against deep
 * nesting.
 */
#include "expr/expression_parser.h"

#include <gtest/gtest.h>

#include "expr/expr_support.h"
#include "platform/ansi_text.h"

namespace kiln {
namespace {

using test::FailureOf;
using test::ParsedForm;

// One grammar case: the source text and the expected tree printed operator first, with its
// operands in order inside parentheses.
struct ShapeCase {
  const char* text;
  const char* form;
};

class ParserShape : public testing::TestWithParam<ShapeCase> {};

// Only the printed shape is compared, so cases need no engine set up by the test itself.
TEST_P(ParserShape, BuildsTheExpectedTree) { EXPECT_EQ(ParsedForm(GetParam().text), GetParam().form); }

// The cases pin several rules. Minus is left-associative, so 1 - 2 - 3 groups as (1 - 2) - 3. The
// operator >< reads as <> and || reads as +. Parsing stops after one complete expression, so
// trailing "garbage" and the second "= C" in "A = B = C" are dropped without error. 2147483647
// prints bare, 4294967296 gets an "L" prefix, and exponents, a leading point or larger values get
// "f". #65 becomes the character 'A'. Function calls print as a numeric code followed by their
// arguments. RTRIM gains an implicit ' ' argument. A simple CASE expands each WHEN into a
// comparison with the subject and fills a missing ELSE with NULL.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParserShape,
    testing::Values(
        ShapeCase{"Type = 10", "(= Type 10)"},
        ShapeCase{"Name = ''", "(= Name NULL)"},
        ShapeCase{"A = 1 AND NOT B = 2 OR C = 3", "(OR (AND (= A 1) (NOT (= B 2))) (= C 3))"},
        ShapeCase{"-2 * 3", "(* (neg 2) 3)"},
        ShapeCase{"2 * 3 + 4", "(+ (* 2 3) 4)"},
        ShapeCase{"1 - 2 - 3", "(- (- 1 2) 3)"},
        ShapeCase{"8 / 4 MOD 3", "(MOD (/ 8 4) 3)"},
        ShapeCase{"X >< 5", "(<> X 5)"},
        ShapeCase{"X <> 5", "(<> X 5)"},
        ShapeCase{"X <= 5 OR X >= 7", "(OR (<= X 5) (>= X 7))"},
        ShapeCase{"Name = 'O''Brien'", "(= Name 'O'Brien')"},
        ShapeCase{"Type = 10 garbage", "(= Type 10)"},
        ShapeCase{"A = B = C", "(= A B)"},
        ShapeCase{"[First Name] = \"First Name\"", "(= First Name First Name)"},
        ShapeCase{"[ Code ] = 1", "(= Code 1)"},
        ShapeCase{"N = 4294967296", "(= N L4294967296)"},
        ShapeCase{"N = 99999999999999999999", "(= N f99999999999999999999)"},
        ShapeCase{"N = 1e3", "(= N f1e3)"},
        ShapeCase{"N = .5", "(= N f.5)"},
        ShapeCase{"N = 2147483647", "(= N 2147483647)"},
        ShapeCase{"C = #65", "(= C 'A')"},
        ShapeCase{"A || B", "(+ A B)"},
        ShapeCase{"(A OR B) AND C", "(AND (OR A B) C)"},
        ShapeCase{"X BETWEEN 1 AND 5", "(BETWEEN X 1 5)"},
        ShapeCase{"X NOT BETWEEN 1 AND 5 AND Y", "(AND (NOTBETWEEN X 1 5) Y)"},
        ShapeCase{"Name LIKE 'A%'", "(LIKE Name 'A%')"},
        ShapeCase{"Name NOT LIKE 'A!%' ESCAPE '!'", "(NOTLIKE Name 'A!%' '!')"},
        ShapeCase{"Type IN (10, 11)", "(IN Type 10 11)"},
        ShapeCase{"Type NOT IN (10)", "(NOTIN Type 10)"},
        ShapeCase{"NPI IS NULL", "(= NPI NULL)"},
        ShapeCase{"NPI IS NOT NULL", "(<> NPI NULL)"},
        ShapeCase{"Flag = TRUE OR Flag = false", "(OR (= Flag TRUE) (= Flag false))"},
        ShapeCase{"A -- comment\n = /* more\n */ 1", "(= A 1)"},
        ShapeCase{"Length = 3", "(= Length 3)"},
        ShapeCase{"UPPER(Name) = 'X'", "(= 31(Name) 'X')"},
        ShapeCase{"SUBSTRING(Name FROM 2 FOR 3) = 'X'", "(= 38(Name 2 3) 'X')"},
        ShapeCase{"SUBSTRING(Name, 2) = 'X'", "(= 38(Name 2) 'X')"},
        ShapeCase{"REPLACE('a' WITH 'b' IN Name) = 'X'", "(= 39('a' 'b' Name) 'X')"},
        ShapeCase{"TRIM(LEADING '0' FROM Code) = '1'", "(= 42('0' Code) '1')"},
        ShapeCase{"RTRIM(Code) = '1'", "(= 43(' ' Code) '1')"},
        ShapeCase{"EXTRACT(MONTH FROM D) = 1", "(= 52(D) 1)"},
        ShapeCase{"IF(A = 1 THEN 2 ELSE 3) = 2", "(= 67((= A 1) 2 3) 2)"},
        ShapeCase{"COALESCE(A, B, 0) = 0", "(= 68(A B 0) 0)"},
        ShapeCase{"ROUND(A TO 2) = 1", "(= 71(A 2) 1)"},
        ShapeCase{"MOD(A, 2) = 1", "(= 72(A 2) 1)"},
        ShapeCase{"PI > 3 AND PI() < 4", "(AND (> 85() 3) (< 85() 4))"},
        ShapeCase{"RAND(RANGE 10) >= 0", "(>= 88(10) 0)"},
        ShapeCase{"CURRENT_DATE > D", "(> 99() D)"},
        ShapeCase{"CASE WHEN A = 1 THEN 'x' ELSE 'y' END = 'x'", "(= 106(107((= A 1)) 108('x' 'y')) 'x')"},
        ShapeCase{"CASE A WHEN 1 THEN 'x' WHEN 2 THEN 'y' END = 'x'",
                  "(= 106(107((= A 1) (= A 2)) 108('x' 'y' NULL)) 'x')"}));

// CAST keeps its target on the token. CHAR(10) gives a String with the fixed-char subtype and a
// value_size of 11, one more than the declared length. DECIMAL(10, 2) gives BCD with scale 2, and
// IDENTITY marks the auto-increment subtype.
TEST(Parser, CastCarriesItsTargetType) {
  TDataEngine engine;
  auto tree = TExpressionParser("CAST(A AS CHAR(10)) = 'x'", test::FilterContext(engine)).ParseFilter();
  const TExpToken& cast = *tree->first;
  EXPECT_EQ(cast.code, exp_code::kCast);
  EXPECT_EQ(cast.Type(), FieldType::String);
  EXPECT_EQ(cast.value_subtype, field_subtype::kFixedChar);
  EXPECT_EQ(cast.value_size, 11u);
  tree = TExpressionParser("CAST(A AS DECIMAL(10, 2)) = 1", test::FilterContext(engine)).ParseFilter();
  EXPECT_EQ(tree->first->Type(), FieldType::BCD);
  EXPECT_EQ(tree->first->scale, 2);
  tree = TExpressionParser("CAST(A AS INT IDENTITY) = 1", test::FilterContext(engine)).ParseFilter();
  EXPECT_EQ(tree->first->value_subtype, field_subtype::kAutoInc);
}

TEST(Parser, TokensCarryTheirPositions) {
  TDataEngine engine;
  auto tree = TExpressionParser("A = 1 AND\r\n  B = 'x'", test::FilterContext(engine)).ParseFilter();
  const TExpToken& b = *tree->second->first;
  EXPECT_EQ(b.line, 2u);
  EXPECT_EQ(b.column, 3u);
  EXPECT_EQ(tree->line, 1u);
  EXPECT_EQ(tree->column, 7u);
  EXPECT_EQ(tree->text, "AND");
  // The string literal 'x' holds one character, yet its value_size is 2, matching the
  // length-plus-one rule seen for CHAR(10).
  EXPECT_EQ(tree->second->second->value_size, 2u);
  // A text that starts elsewhere numbers from there.
  tree = TExpressionParser("A = 1", test::FilterContext(engine), 5, 10).ParseFilter();
  EXPECT_EQ(tree->first->line, 5u);
  EXPECT_EQ(tree->first->column, 10u);
}

// One error case: the source text and the full message expected from the parser.
struct FailureCase {
  const char* text;
  const char* message;
};

class ParserFailure : public testing::TestWithParam<FailureCase> {};

// FailureOf runs the lambda and returns the failure's message text; the nesting test below shows
// it returns an empty string when nothing fails.
TEST_P(ParserFailure, ReportsTheExactMessage) {
  EXPECT_EQ(FailureOf([&] { ParsedForm(GetParam().text); }), GetParam().message);
}

// Every expected message starts with this table-scoped prefix.
#define FILTER_ERROR "Filter error for the table 'Address' - "
INSTANTIATE_TEST_SUITE_P(
    Messages, ParserFailure,
    testing::Values(
        FailureCase{"A = 1 AND\nName = 'abc", FILTER_ERROR "Missing ' in filter expression at line 2, column 8"},
        FailureCase{"Name = 'abc\n'", FILTER_ERROR "Missing ' in filter expression at line 1, column 8"},
        FailureCase{"[Name = 1", FILTER_ERROR "Missing ] in filter expression at line 1, column 1"},
        FailureCase{"\"Name = 1", FILTER_ERROR "Missing \" in filter expression at line 1, column 1"},
        FailureCase{"A = 1 /* open\n comment", FILTER_ERROR "Missing / in filter expression at line 1, column 7"},
        FailureCase{"Type =", FILTER_ERROR "Missing expression in filter expression at line 1, column 7"},
        FailureCase{"", FILTER_ERROR "Missing expression in filter expression at line 1, column 1"},
        FailureCase{"Type = AND B", FILTER_ERROR "Expected expression but instead found AND in filter expression at line 1, column 8"},
        FailureCase{"Type = )", FILTER_ERROR "Expected expression but instead found ) in filter expression at line 1, column 8"},
        FailureCase{"(A = 1", FILTER_ERROR "Missing ) in filter expression at line 1, column 7"},
        FailureCase{"(A = 1 B", FILTER_ERROR "Expected ) but instead found B in filter expression at line 1, column 8"},
        FailureCase{"C = #300", FILTER_ERROR "Expected character constant but instead found #300 in filter expression at line 1, column 5"},
        FailureCase{"N = 1e", FILTER_ERROR "Expected numeric expression but instead found 1e in filter expression at line 1, column 5"},
        FailureCase{"N = 1.2.3", FILTER_ERROR "Expected numeric expression but instead found 1.2.3 in filter expression at line 1, column 5"},
        FailureCase{"X BETWEEN 1 OR 2", FILTER_ERROR "Expected AND but instead found OR in filter expression at line 1, column 13"},
        FailureCase{"X IS 1", FILTER_ERROR "Expected NULL or NOT but instead found 1 in filter expression at line 1, column 6"},
        FailureCase{"X IS NOT 1", FILTER_ERROR "Expected NULL but instead found 1 in filter expression at line 1, column 10"},
        FailureCase{"X IN 1", FILTER_ERROR "Expected ( but instead found 1 in filter expression at line 1, column 6"},
        FailureCase{"X IN (SELECT A FROM T)", FILTER_ERROR "Invalid expression SELECT found in filter expression at line 1, column 7"},
        FailureCase{"T.A = 1", FILTER_ERROR "Invalid expression . found in filter expression at line 1, column 2"},
        FailureCase{"* = 1", FILTER_ERROR "Invalid expression * found in filter expression at line 1, column 1"},
        FailureCase{"A = ?", FILTER_ERROR "Invalid expression ? found in filter expression at line 1, column 5"},
        FailureCase{"COUNT(A) = 1", FILTER_ERROR "Invalid expression COUNT found in filter expression at line 1, column 1"},
        FailureCase{"SUBSTRING(A 1) = 'x'", FILTER_ERROR "Expected FROM or , but instead found 1 in filter expression at line 1, column 13"},
        FailureCase{"LEFT(A) = 'x'", FILTER_ERROR "Expected FOR or , but instead found ) in filter expression at line 1, column 7"},
        FailureCase{"TRIM(A FROM B) = 'x'", FILTER_ERROR "Expected LEADING, TRAILING, or BOTH but instead found A in filter expression at line 1, column 6"},
        FailureCase{"EXTRACT(CENTURY FROM D) = 1", FILTER_ERROR "Expected YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND but instead found CENTURY in filter expression at line 1, column 9"},
        FailureCase{"CAST(A AS TEXT) = 1", FILTER_ERROR "Expected SQL data type but instead found TEXT in filter expression at line 1, column 11"},
        FailureCase{"CAST(A AS CHAR) = 1", FILTER_ERROR "Expected ( but instead found ) in filter expression at line 1, column 15"},
        FailureCase{"IF(A THEN 1) = 1", FILTER_ERROR "Expected ELSE or , but instead found ) in filter expression at line 1, column 12"},
        FailureCase{"CASE A WHEN 1 'x' END", FILTER_ERROR "Expected THEN but instead found 'x' in filter expression at line 1, column 15"},
        FailureCase{"CASE WHEN A THEN 1", FILTER_ERROR "Missing END in filter expression at line 1, column 19"},
        FailureCase{"CASE A THEN 1 END", FILTER_ERROR "Expected WHEN but instead found THEN in filter expression at line 1, column 8"}));
#undef FILTER_ERROR

// Switching on all_columns, qualifiers and parameters lets "T.A" split into table and column
// names, and lets "?" parse as a null constant.
TEST(Parser, SqlSwitchesOpenTheirForms) {
  TDataEngine engine;
  TParserOptions options;
  options.all_columns = true;
  options.qualifiers = true;
  options.parameters = true;
  auto tree = TExpressionParser("T.A = ?", test::FilterContext(engine), 1, 1, options).ParseFilter();
  EXPECT_EQ(tree->first->table_name, "T");
  EXPECT_EQ(tree->first->column_name, "A");
  EXPECT_TRUE(tree->second->IsNullConstant());
  // "*" is a column, but never the left side of an operator.
  EXPECT_EQ(FailureOf([&] { TExpressionParser("* = 1", test::FilterContext(engine), 1, 1, options).ParseFilter(); }),
            "Filter error for the table 'Address' - Invalid expression * found in filter expression at line 1, column 1");
  // Turning extended_forms off rejects LIKE at its own position, column 3, even with the other
  // switches still on.
  options.extended_forms = false;
  EXPECT_EQ(FailureOf([&] { TExpressionParser("A LIKE 'x'", test::FilterContext(engine), 1, 1, options).ParseFilter(); }),
            "Filter error for the table 'Address' - Invalid expression LIKE found in filter expression at line 1, column 3");
}

// Names the grammar does not know are passed to find_function. This lookup matches letter case
// loosely, so "Twice" finds TWICE, and the call must supply every declared parameter.
TEST(Parser, EngineFunctionsTakeTheirDeclaredArguments) {
  TDataEngine engine;
  TEngineFunction twice{.name = "TWICE", .result_type = FieldType::Integer, .result_size = 4,
                        .parameters = {{FieldType::Integer, 0}, {FieldType::Integer, 0}}};
  TParserOptions options;
  options.find_function = [&](std::string_view name) { return SameText(name, "twice") ? &twice : nullptr; };
  auto tree = TExpressionParser("Twice(A, 2) = 4", test::FilterContext(engine), 1, 1, options).ParseFilter();
  // A found function becomes a user-function token with one argument node per parameter.
  EXPECT_EQ(tree->first->code, exp_code::kUserFunction);
  EXPECT_EQ(tree->first->arguments.size(), 2u);
  // With two parameters declared, the parser demands a comma and fails at the ")" in column 8.
  EXPECT_EQ(FailureOf([&] { TExpressionParser("Twice(A) = 4", test::FilterContext(engine), 1, 1, options).ParseFilter(); }),
            "Filter error for the table 'Address' - Expected , but instead found ) in filter expression at line 1, column 8");
}

// 5000 nested parentheses and a chain of 3001 OR terms must end in an error message rather than a
// stack overflow.
TEST(Parser, DeepNestingFailsInsteadOfExhaustingTheStack) {
  std::string parentheses = std::string(5000, '(') + "1" + std::string(5000, ')') + " = 1";
  EXPECT_NE(FailureOf([&] { ParsedForm(parentheses); }), "");
  std::string chain = "A = 1";
  for (int i = 0; i < 3000; ++i) chain += " OR A = 1";
  EXPECT_NE(FailureOf([&] { ParsedForm(chain); }), "");
  // A flat IN list of 3001 values must still parse, so the limit applies to depth of nesting, not
  // to the count of items.
  std::string flat = "A IN (1";
  for (int i = 0; i < 3000; ++i) flat += ", 1";
  EXPECT_EQ(FailureOf([&] { ParsedForm(flat + ")"); }), "");
}

}  // namespace
}  // namespace kiln
