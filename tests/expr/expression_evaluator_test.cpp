/*
 * Evaluates filters and value expressions against one in-memory record holding a field of each
 * type. Each expression runs through the full chain: parse, verify, prepare, then evaluate over a
 * record image reader. Parameterized cases check which filters select the record and what values
 * come out. Other tests cover the preparer's rewrites, compare options, conversion failures, LIKE
 * matching, and the hooks for engine functions, clock and GUID values and LASTAUTOINC.
 */
#include "expr/expression_evaluator.h"

#include <gtest/gtest.h>

#include "engine/table/record_view.h"
#include "expr/expr_support.h"
#include "expr/expression_parser.h"
#include "expr/expression_preparer.h"
#include "expr/expression_verifier.h"
#include "expr/record_image_reader.h"
#include "expr/value_conversion.h"
#include "platform/ansi_text.h"
#include "platform/date_time.h"

namespace kiln {
namespace {

// BCD fields get 2 decimals, and physical sizes come from the same rule the engine uses, so the
// offsets below match a real layout.
TFieldDefinition Field(const char* name, FieldType type, std::uint8_t subtype = 0, std::uint16_t size = 0) {
  TFieldDefinition field;
  field.name = name;
  field.type = type;
  field.subtype = subtype;
  field.size = size;
  field.decimals = type == FieldType::BCD ? 2 : 0;
  field.physical_size = PhysicalSizeOf(type, subtype, size);
  return field;
}

// One record of a table with a column of each kind; Name, Missing and Memo2 are
// NULL.
class Record {
 public:
  Record() {
    fields_ = {Field("Code", FieldType::String, 0, 10),  Field("Type", FieldType::Integer),
               Field("Active", FieldType::Boolean),       Field("Born", FieldType::Date),
               Field("At", FieldType::Time),              Field("Stamp", FieldType::Timestamp),
               Field("Notes", FieldType::Blob, field_subtype::kMemo), Field("Amount", FieldType::BCD),
               Field("Rate", FieldType::Float),           Field("Big", FieldType::LargeInt),
               Field("Small", FieldType::SmallInt),       Field("Name", FieldType::String, 0, 20),
               Field("Missing", FieldType::Integer),      Field("Off", FieldType::Boolean),
               Field("Memo2", FieldType::Blob, field_subtype::kMemo), Field("Fee", FieldType::Float, field_subtype::kMoney),
               Field("Count", FieldType::Word),           Field("Lower", FieldType::String, 0, 10)};
    // Fields are laid out after the record header, each taking its physical size plus one more
    // byte, in the order listed.
    std::uint16_t offset = kRecordHeaderSize;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      fields_[i].number = static_cast<int>(i + 1);
      fields_[i].offset = offset;
      offset = static_cast<std::uint16_t>(offset + 1 + fields_[i].physical_size);
    }
    // The image ends right after the last field. Name, Missing and Memo2 are never set, so they
    // keep their zeroed state.
    image_.assign(offset, 0);
    TRecordView record(image_);
    record.SetString(F("Code"), "ABC");
    record.SetInteger(F("Type"), 10);
    record.SetBoolean(F("Active"), true);
    record.SetDate(F("Born"), EncodeDayNumber(2008, 2, 3));
    record.SetTime(F("At"), EncodeTimeMSecs(13, 30, 15, 250));
    // Midnight of the same day as Born, plus 3,600,000 ms: 01:00 on 2008-02-03.
    record.SetTimestamp(F("Stamp"), static_cast<double>(EncodeDayNumber(2008, 2, 3)) * kMSecsPerDay + 3600000.0);
    record.SetBlobReference(F("Notes"), {7, 1});
    record.SetCurrency(F("Amount"), 125000);  // 12.50
    record.SetFloat(F("Rate"), 2.5);
    record.SetInteger(F("Big"), 5000000000);
    record.SetInteger(F("Small"), -3);
    record.SetBoolean(F("Off"), false);
    record.SetFloat(F("Fee"), 1.25);
    record.SetInteger(F("Count"), 65535);
    record.SetString(F("Lower"), "abc");
    // The BLOB loader returns text only for Notes with first block 7. Every other reference,
    // including Memo2's, loads nothing.
    reader_ = std::make_unique<TRecordImageReader>(fields_, [](const TFieldDefinition& field, TBlobReference reference) {
      return field.name == "Notes" && reference.first_block == 7 ? std::optional<std::string>("hello big world")
                                                                 : std::nullopt;
    });
    reader_->SetRecord(image_);
  }

  const TFieldDefinition& F(const char* name) const {
    for (const auto& field : fields_)
      if (field.name == name) return field;
    // Throws for a misspelled name, rather than returning a wrong field.
    throw std::logic_error(name);
  }

  // Parse, verify (as a filter when `filter`), prepare and evaluate.
  std::unique_ptr<TExpToken> Run(const std::string& text, bool filter, TPrepareOptions options = {}) {
    // The engine and field list are shared across runs, but each stage gets its own fresh context.
    auto tree = TExpressionParser(text, test::FilterContext(engine_)).ParseFilter();
    TExpressionVerifier verifier(test::FilterContext(engine_), FieldListResolver(fields_));
    if (filter) verifier.VerifyFilter(tree);
    else verifier.Verify(tree, true, false);
    TExpressionEvaluator evaluator(test::FilterContext(engine_));
    // The preparer may rewrite the tree. The prepared copy is evaluated and returned, so its root
    // holds the result.
    auto prepared = TExpressionPreparer(test::FilterContext(engine_), evaluator).Prepare(*tree, options);
    evaluator.Evaluate(*prepared, reader_.get());
    return prepared;
  }

  bool Matches(const std::string& text, TPrepareOptions options = {}) {
    auto result = Run(text, true, options);
    // A NULL result never selects the record, whatever its integer value.
    return !result->null_flag && result->Integer() != 0;
  }

  std::string Value(const std::string& text) {
    auto result = Run(text, false);
    return result->null_flag ? "NULL" : ValueText(*result);
  }

 private:
  TDataEngine engine_;
  std::vector<TFieldDefinition> fields_;
  std::vector<std::uint8_t> image_;
  std::unique_ptr<TRecordImageReader> reader_;
};

struct MatchCase {
  const char* filter;
  bool matches;
};

class FilterEvaluation : public testing::TestWithParam<MatchCase> {};

TEST_P(FilterEvaluation, SelectsTheRecordOrNot) {
  Record record;
  EXPECT_EQ(record.Matches(GetParam().filter), GetParam().matches) << GetParam().filter;
}

// Code holds "ABC" in a 10-character field. A trailing '*' in an equality compare matches a prefix
// ("AB*"), while an inner '*' or a trailing space does not match. LIKE is case-sensitive by
// default.
INSTANTIATE_TEST_SUITE_P(
    Operators, FilterEvaluation,
    testing::Values(
        MatchCase{"Type = 10", true}, MatchCase{"Type = 11", false}, MatchCase{"Type <> 11", true},
        MatchCase{"Type >< 10", false}, MatchCase{"Type > 9 AND Type < 11", true}, MatchCase{"Type >= 10.5", false},
        MatchCase{"Type = 10.5", false},  // the constant keeps its fraction
        MatchCase{"Type <= 10.0", true}, MatchCase{"Big > 4999999999", true}, MatchCase{"Big = 5000000000.0", true},
        MatchCase{"Small < 0 AND Small = -3", true}, MatchCase{"Amount = 12.5", true}, MatchCase{"Amount > Rate", true},
        MatchCase{"Amount = 12.5000001", false}, MatchCase{"Count = 65535", true},
        MatchCase{"Active", true}, MatchCase{"Off", false}, MatchCase{"NOT Off", true}, MatchCase{"Active = 1", true},
        MatchCase{"Off = 0", true}, MatchCase{"Type AND Active", true},
        // NULLs are two-valued.
        MatchCase{"Name = NULL", true}, MatchCase{"Name IS NULL", true}, MatchCase{"Name <> NULL", false},
        MatchCase{"Code = NULL", false}, MatchCase{"Code <> NULL", true}, MatchCase{"Code IS NOT NULL", true},
        MatchCase{"Missing = 1", false}, MatchCase{"Missing <> 1", true}, MatchCase{"Missing < 1", false},
        MatchCase{"Missing >= 1", false}, MatchCase{"Name < 'A'", true},  // NULL text counts as empty
        MatchCase{"Name = ''", true}, MatchCase{"Missing + 1 = NULL", true}, MatchCase{"Type / 0 IS NULL", true},
        MatchCase{"Type MOD 0 IS NULL", true}, MatchCase{"Memo2 IS NULL", true}, MatchCase{"Notes IS NULL", false},
        // Short-circuit and grouping.
        MatchCase{"Type = 11 AND 1 / 0 = 1", false}, MatchCase{"Type = 10 OR Type / 0 = 1", true},
        MatchCase{"Type = 11 AND Code = 'ABC' OR Active", true},
        // Texts.
        MatchCase{"Code = 'ABC'", true}, MatchCase{"Code = 'abc'", false}, MatchCase{"Code = 'ABC '", false},
        MatchCase{"Code > 'AB'", true}, MatchCase{"Code < 'ABD'", true}, MatchCase{"Code = 'AB*'", true},
        MatchCase{"Code = 'AC*'", false}, MatchCase{"Code <> 'AB*'", false}, MatchCase{"Code = '*'", true},
        MatchCase{"Code <> '**'", false}, MatchCase{"Code = 'A*C'", false}, MatchCase{"Code = 'ABCDEFGHIJKLM'", false},
        MatchCase{"Code LIKE 'AB%'", true}, MatchCase{"Code LIKE 'ab%'", false}, MatchCase{"Code LIKE '%B'", false},
        MatchCase{"Code LIKE '%C'", true}, MatchCase{"Code LIKE 'A_C'", true}, MatchCase{"Code LIKE '%'", true},
        MatchCase{"Code NOT LIKE 'X%'", true}, MatchCase{"Code LIKE 'ABC'", true}, MatchCase{"Name LIKE '%'", true},
        MatchCase{"Name LIKE '%x'", false}, MatchCase{"Name NOT LIKE '%x'", true},
        MatchCase{"Notes LIKE '%big%'", true}, MatchCase{"Code LIKE 'A!%' ESCAPE '!'", false},
        MatchCase{"Code + 'D' = 'ABCD'", true}, MatchCase{"Name + 'x' = 'x'", true},
        MatchCase{"UPPER(Lower) = UPPER('aBc')", true}, MatchCase{"LOWER(Code) = 'abc'", true},
        // IN and BETWEEN.
        MatchCase{"Type IN (9, 10, 11)", true}, MatchCase{"Type NOT IN (9, 11)", true}, MatchCase{"Type IN (1, 2)", false},
        MatchCase{"Name IN ('a', NULL)", true}, MatchCase{"Type BETWEEN 10 AND 12", true},
        MatchCase{"Type BETWEEN 11 AND 12", false}, MatchCase{"Type NOT BETWEEN 11 AND 12", true},
        MatchCase{"Missing BETWEEN 0 AND 5", false}, MatchCase{"Code BETWEEN 'AA' AND 'AC'", true},
        // Dates and times.
        MatchCase{"Born = '2008-02-03'", true}, MatchCase{"Born < '2008-02-04'", true}, MatchCase{"Born = Stamp", false},
        MatchCase{"Born < Stamp", true}, MatchCase{"Stamp = '2008-02-03 01:00'", true}, MatchCase{"At > '1:30 PM'", true},
        MatchCase{"At < '13:30:16'", true}, MatchCase{"Born + 1 = '2008-02-04'", true},
        MatchCase{"Born BETWEEN '2008-01-01' AND '2008-12-31'", true},
        // Functions over columns.
        MatchCase{"TEXTSEARCH('big hel*' IN Notes)", true}, MatchCase{"TEXTSEARCH('small' IN Notes)", false},
        MatchCase{"IF(Active THEN Type ELSE 0) = 10", true}, MatchCase{"CASE Type WHEN 10 THEN 'ten' END = 'ten'", true},
        MatchCase{"CASE WHEN Off THEN 1 WHEN Active THEN 2 END = 2", true}, MatchCase{"COALESCE(Name, Code) = 'ABC'", true},
        MatchCase{"IFNULL(Missing THEN 1 ELSE 2) = 1", true}, MatchCase{"NULLIF(Type, 10) IS NULL", true},
        MatchCase{"EXTRACT(MONTH FROM Born) = 2", true}, MatchCase{"EXTRACT(HOUR FROM Stamp) = 1", true},
        MatchCase{"CAST(Code AS VARCHAR(2)) = 'AB'", true}, MatchCase{"LENGTH(Name) = 0", true}));

// With case_insensitive, equality and LIKE both ignore case. With no_partial_compare, a trailing
// '*' is compared as a literal character.
TEST(FilterEvaluationOptions, CaseInsensitiveAndPartialCompares) {
  Record record;
  TPrepareOptions insensitive{.case_insensitive = true};
  EXPECT_TRUE(record.Matches("Code = 'abc'", insensitive));
  EXPECT_TRUE(record.Matches("Code LIKE 'ab%'", insensitive));
  EXPECT_TRUE(record.Matches("Code LIKE 'a_c'", insensitive));
  EXPECT_TRUE(record.Matches("Code <> 'abd'", insensitive));
  TPrepareOptions no_partial{.no_partial_compare = true};
  EXPECT_FALSE(record.Matches("Code = 'AB*'", no_partial));
  EXPECT_TRUE(record.Matches("Code <> 'AB*'", no_partial));
}

TEST(FilterEvaluationOptions, PreparationRewritesAndMarks) {
  Record record;
  // A LIKE pattern that is a prefix followed by '%' becomes an equality compare over the first 2
  // characters.
  auto tree = record.Run("Code LIKE 'AB%'", true);
  EXPECT_EQ(tree->kind, TokenKind::CompareOperator);
  EXPECT_EQ(tree->code, exp_code::kEqual);
  EXPECT_EQ(tree->partial_length, 2);
  // Repeated trailing stars are removed from the constant, leaving "AB" with a partial length of
  // 2.
  tree = record.Run("Code = 'AB**'", true);
  EXPECT_EQ(tree->partial_length, 2);
  EXPECT_EQ(tree->second->Text(), "AB");
  // UPPER on both sides becomes a case-insensitive flag, and the constant side is folded.
  tree = record.Run("UPPER(Code) = UPPER('x')", true);
  EXPECT_EQ(tree->flag, TExpToken::kCaseInsensitive);
  EXPECT_TRUE(tree->second->IsConstant());
  tree = record.Run("Type = 2 * 5", true);
  EXPECT_TRUE(tree->second->IsConstant());
  EXPECT_EQ(tree->second->Integer(), 10);
  // The integer column is compared against a constant with a fraction, so the compare is marked
  // for conversion rather than truncating 10.5.
  tree = record.Run("Type = 10.5", true);
  EXPECT_TRUE(tree->second->conversion_flag);
  // A pattern with a leading '%' cannot be a prefix compare and stays a LIKE operator.
  tree = record.Run("Code LIKE '%B'", true);
  EXPECT_EQ(tree->kind, TokenKind::ExtendedBinaryOperator);
}

struct ValueCase {
  const char* expression;
  const char* value;
};

class ValueEvaluation : public testing::TestWithParam<ValueCase> {};

TEST_P(ValueEvaluation, ComputesTheValue) {
  Record record;
  EXPECT_EQ(record.Value(GetParam().expression), GetParam().value) << GetParam().expression;
}

// 2147483647 + 1 wraps to the negative end, so integer sums are not widened. 7 / 2 gives 3.5, and
// MOD takes the sign of the dividend. Amount / 4 is 12.5 / 4 = 3.125, shown with its 2 decimals as
// 3.13. Born minus 2008-01-01 is 33 days. Stamp minus Born is the one hour, in milliseconds.
INSTANTIATE_TEST_SUITE_P(
    Values, ValueEvaluation,
    testing::Values(
        // Arithmetic.
        ValueCase{"7 / 2", "3.5"}, ValueCase{"7 MOD 2", "1"}, ValueCase{"-7 MOD 2", "-1"}, ValueCase{"-2 * 3 + 4", "-2"},
        ValueCase{"2147483647 + 1", "-2147483648"}, ValueCase{"Big * 2", "10000000000"}, ValueCase{"Type - 0.5", "9.5"},
        ValueCase{"Amount * 2", "25"}, ValueCase{"Amount / 4", "3.13"}, ValueCase{"Amount - Type", "2.5"},
        ValueCase{"-Amount", "-12.5"}, ValueCase{"Fee * 2", "2.5"}, ValueCase{"Missing * 2", "NULL"},
        ValueCase{"1.5 / 0", "NULL"}, ValueCase{"MOD(9, 4)", "1"},
        // Dates and times.
        ValueCase{"Born + 30", "2008-03-04"}, ValueCase{"Born - 3", "2008-01-31"},
        ValueCase{"Born - CAST('2008-01-01' AS DATE)", "33"}, ValueCase{"At + 1000", "13:30:16.250"},
        ValueCase{"At - At", "0"}, ValueCase{"Stamp - Born", "3600000"},
        ValueCase{"EXTRACT(YEAR FROM Born)", "2008"}, ValueCase{"EXTRACT(DAYOFYEAR FROM Born)", "34"},
        ValueCase{"EXTRACT(WEEK FROM '2008-01-01')", "1"}, ValueCase{"EXTRACT(WEEK FROM '2010-01-03')", "53"},
        ValueCase{"EXTRACT(DAYOFWEEK FROM '2008-02-03')", "1"}, ValueCase{"EXTRACT(MSECOND FROM At)", "250"},
        ValueCase{"EXTRACT(SECOND FROM At)", "15"}, ValueCase{"DAYSFROMMSECS(90000000)", "1"},
        ValueCase{"HOURSFROMMSECS(90000000)", "1"}, ValueCase{"YEARSFROMMSECS(31536000000 * 2)", "2"},
        // Text functions.
        ValueCase{"UPPER('stra\xDF" "e \xE9')", "STRA\xDF" "E \xC9"}, ValueCase{"LOWER(Code)", "abc"},
        ValueCase{"SUBSTRING('abcdef' FROM 2 FOR 3)", "bcd"}, ValueCase{"SUBSTRING('abcdef' FROM 0 FOR 2)", "ab"},
        ValueCase{"SUBSTRING('abc' FROM 4)", "NULL"}, ValueCase{"SUBSTRING('abc' FROM 2)", "bc"},
        ValueCase{"LEFT('abc' FOR 2)", "ab"}, ValueCase{"RIGHT('abc' FOR 5)", "abc"}, ValueCase{"LEFT('abc' FOR -1)", "NULL"},
        ValueCase{"REPEAT('ab' FOR 3)", "ababab"}, ValueCase{"REPEAT('ab' FOR 0)", "NULL"},
        ValueCase{"REPLACE('a' WITH 'xy' IN 'banana')", "bxynxynxy"}, ValueCase{"REPLACE('A' WITH 'x' IN 'banana')", "banana"},
        ValueCase{"TRIM(LEADING '0' FROM '0012')", "12"}, ValueCase{"TRIM(BOTH 'x' FROM 'xxaxx')", "a"},
        ValueCase{"RTRIM('ab  ')", "ab"}, ValueCase{"ALLTRIM('   ')", "NULL"}, ValueCase{"POS('an' IN 'banana')", "2"},
        ValueCase{"POS('x' IN 'banana')", "0"}, ValueCase{"POS('a' IN Name)", "0"}, ValueCase{"OCCURS('an' IN 'banana')", "2"},
        ValueCase{"LENGTH(Code)", "3"}, ValueCase{"LENGTH(Notes)", "15"}, ValueCase{"CONCAT(Code WITH 'x')", "ABCx"},
        ValueCase{"Code || '-' || Code", "ABC-ABC"}, ValueCase{"#65 + #66", "AB"},
        // Numbers.
        ValueCase{"ABS(-5)", "5"}, ValueCase{"ABS(Small)", "3"}, ValueCase{"ROUND(2.345 TO 2)", "2.35"},
        ValueCase{"ROUND(-2.5)", "-3"}, ValueCase{"TRUNC(2.789 TO 1)", "2.7"}, ValueCase{"ROUND(1234 TO -2)", "1200"},
        ValueCase{"ROUND(Amount TO 0)", "13"}, ValueCase{"CEILING(2.1)", "3"}, ValueCase{"FLOOR(-2.1)", "-3"},
        ValueCase{"SIGN(-2.5)", "-1"}, ValueCase{"SQRT(16)", "4"}, ValueCase{"SQRT(-1)", "NULL"}, ValueCase{"LOG(0)", "NULL"},
        ValueCase{"POWER(2 TO 10)", "1024"}, ValueCase{"DEGREES(PI)", "180"},
        // Choices and casts.
        ValueCase{"IF(Off THEN 1 ELSE 2.5)", "2.5"}, ValueCase{"COALESCE(Missing, NULL, 7)", "7"},
        ValueCase{"IFNULL(Code THEN 'null' ELSE 'set')", "set"}, ValueCase{"NULLIF(Type, 3)", "10"},
        ValueCase{"CASE Small WHEN 1 THEN 'one' ELSE 'other' END", "other"},
        ValueCase{"CAST('12' AS INTEGER) + 1", "13"}, ValueCase{"CAST(Type AS CHAR(5))", "10"},
        ValueCase{"CAST(Rate AS INTEGER)", "2"}, ValueCase{"CAST('true' AS BOOLEAN)", "TRUE"},
        ValueCase{"CAST(Stamp AS DATE)", "2008-02-03"}, ValueCase{"CAST(Stamp AS TIME)", "01:00:00.000"},
        ValueCase{"CAST(12.345 AS DECIMAL(10, 2))", "12.35"}, ValueCase{"CAST(Born AS TIMESTAMP)", "2008-02-03 00:00:00.000"}));

// Bad casts raise EConvertError, with the date's text in the message. An oversized REPEAT must
// fail with an engine error, not run out of memory.
TEST(ExpressionEvaluator, FailuresOfEvaluation) {
  Record record;
  EXPECT_THROW(record.Value("CAST('x' AS INTEGER)"), EConvertError);
  try {
    record.Value("CAST('2008-02-30' AS DATE)");
    ADD_FAILURE();
  } catch (const EConvertError& error) {
    EXPECT_STREQ(error.what(), "'2008-02-30' is not a valid date");
  }
  EXPECT_NE(test::FailureOf([&] { record.Value("LENGTH(REPEAT(Code FOR 100000000))"); }), "");
  // A column evaluated without a record reader.
  TDataEngine engine;
  auto tree = TExpressionParser("Code = 'x'", test::FilterContext(engine)).ParseFilter();
  TExpressionEvaluator evaluator(test::FilterContext(engine));
  try {
    // A tree holding a column, evaluated with no record reader, must raise the SQL parse error
    // naming that column.
    evaluator.Evaluate(*tree, nullptr);
    ADD_FAILURE();
  } catch (const EKilnEngineError& error) {
    EXPECT_EQ(error.EngineCode(), KILN_SQLPARSE);
    EXPECT_EQ(error.ErrDetail(), "Internal error: Column \"Code\" specified illegally");
  }
}

TEST(ExpressionEvaluator, LikePatterns) {
  struct Case {
    const char* text;
    const char* pattern;
    bool matches;
  } cases[] = {{"abc", "a%c", true},     {"abc", "a%b", false},  {"aXbXc", "a%b%c", true}, {"", "%", true},
               {"", "_", false},         {"ab", "a_", true},     {"a%b", "a\\%b", true},   {"axb", "a\\%b", false},
               {"mississippi", "%iss%ppi", true}, {"abcabd", "%abd", true}, {"ab", "ab%%", true}};
  // Backslash is the escape character, so "a\%b" matches only a literal percent sign.
  for (const auto& c : cases)
    EXPECT_EQ(LikeMatches(c.text, c.pattern, '\\', false), c.matches) << c.text << " LIKE " << c.pattern;
}

}  // namespace
}  // namespace kiln

namespace kiln {
namespace {

// Checks that the engine-function, clock, GUID and LASTAUTOINC values all come from the
// evaluator's hooks. Each expression is parsed, verified and evaluated with no record reader,
// because none of them names a column.
TEST(ExpressionEvaluator, HooksForEngineFunctionsClockAndAutoInc) {
  TDataEngine engine;
  TEngineFunction twice{.name = "TWICE", .result_type = FieldType::Integer, .result_size = 4,
                        .parameters = {{FieldType::Integer, 0}},
                        .evaluate = [](TExpToken& result, const std::vector<const TExpToken*>& args) {
                          if (args[0]->null_flag) result.SetNull();
                          else result.SetInteger(2 * args[0]->Integer());
                        }};
  // The same lookup serves the parser, the verifier and the evaluator. It matches names regardless
  // of case.
  TFunctionLookup lookup = [&](std::string_view name) { return SameText(name, "TWICE") ? &twice : nullptr; };
  TParserOptions options;
  options.find_function = lookup;
  auto value_of = [&](const char* text, TExpressionEvaluator& evaluator) {
    auto tree = TExpressionParser(text, test::FilterContext(engine), 1, 1, options).ParseFilter();
    TExpressionVerifier(test::FilterContext(engine), {}, lookup).Verify(tree, true, false);
    evaluator.Evaluate(*tree, nullptr);
    return tree->null_flag ? std::string("NULL") : ValueText(*tree);
  };
  TExpressionEvaluator evaluator(test::FilterContext(engine));
  evaluator.SetFunctionLookup(lookup);
  // The clock returns 2020-05-06 plus half a day, so CURRENT_DATE gives that date and CURRENT_TIME
  // gives noon.
  evaluator.SetValueSources({[] { return DayNumberToDateTime(EncodeDayNumber(2020, 5, 6)) + 0.5; },
                             [] { return std::string("{00000000-0000-4000-8000-000000000001}"); }});
  // Only "Provider" has a last auto-increment value, 41. Any other table yields none, which
  // evaluates to NULL.
  evaluator.SetLastAutoIncSource([](const std::string& table) -> std::optional<std::int64_t> {
    if (table == "Provider") return 41;
    return std::nullopt;
  });
  EXPECT_EQ(value_of("TWICE(21)", evaluator), "42");
  EXPECT_EQ(value_of("CURRENT_DATE", evaluator), "2020-05-06");
  EXPECT_EQ(value_of("CURRENT_TIME()", evaluator), "12:00:00.000");
  EXPECT_EQ(value_of("CURRENT_GUID", evaluator), "{00000000-0000-4000-8000-000000000001}");
  EXPECT_EQ(value_of("LASTAUTOINC(Provider) + 1", evaluator), "42");
  EXPECT_EQ(value_of("LASTAUTOINC([Address])", evaluator), "NULL");
}

}  // namespace
}  // namespace kiln
