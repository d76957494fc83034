/*
 * Tests InitRecord, which fills a new record from each field's default text, and CheckFields,
 * which enforces required flags and minimum and maximum texts. Laid first runs each field list
 * through TTableStructure so every field has an offset and physical size. Records are then built
 * at the computed record size and read or written through record views. TValueSources supplies the
 * clock and new GUID texts, and FixedSources pins both so CURRENT_DATE, CURRENT_TIME,
 * CURRENT_TIMESTAMP and current_guid give known results.
 */
#include "engine/table/record_rules.h"

#include <gtest/gtest.h>

#include <regex>

#include "access/database_error.h"
#include "engine/core/data_engine.h"
#include "engine/table/table_format_support.h"
#include "engine/table/table_structure.h"

namespace kiln {
namespace {

using test::EngineCodeOf;
using test::Field;

// 2019-03-04 10:11:12.013 local time.
constexpr TDateTime kNow = 43528.0 + 36672013.0 / 86400000.0;
// The braced GUID text is 38 characters long, the size given to the GUID string field below.
const char* const kGuid = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";

// The clock comes first and the GUID source second; each returns a constant, so every record built
// with these sources sees the same moment and the same GUID.
TValueSources FixedSources() {
  return {[] { return kNow; }, [] { return std::string(kGuid); }};
}

// A throwaway engine and the table name "T" are enough for layout; the returned copies carry the
// offsets and physical sizes the record views use.
std::vector<TFieldDefinition> Laid(std::vector<TFieldDefinition> fields) {
  TTableStructure s;
  TDataEngine engine;
  s.SetFieldDefinitions(std::move(fields), engine, "T");
  return s.Fields();
}

TFieldDefinition WithDefault(TFieldDefinition field, std::string text) {
  field.default_value = std::move(text);
  return field;
}

TEST(InitRecord, AppliesEveryKindOfDefault) {
  namespace st = field_subtype;
  std::vector<TFieldDefinition> fields = Laid({
      WithDefault(Field("Name", FieldType::String, 10), "Smith  "),
      WithDefault(Field("Key", FieldType::String, 38, st::kGuid), "current_guid"),
      WithDefault(Field("Today", FieldType::Date), "CURRENT_DATE"),
      WithDefault(Field("Born", FieldType::Date), "1970-1-2"),
      WithDefault(Field("Now", FieldType::Time), "CURRENT_TIME"),
      WithDefault(Field("Noon", FieldType::Time), "12:00 PM"),
      WithDefault(Field("Stamp", FieldType::Timestamp), "CURRENT_TIMESTAMP"),
      WithDefault(Field("Day", FieldType::Timestamp), "CURRENT_DATE"),
      WithDefault(Field("Clock", FieldType::Timestamp), "CURRENT_TIME"),
      WithDefault(Field("Fixed", FieldType::Timestamp), "2001-02-03 04:05:06.007"),
      WithDefault(Field("Active", FieldType::Boolean), "true"),
      WithDefault(Field("Small", FieldType::SmallInt), "-12"),
      WithDefault(Field("Port", FieldType::Word), "65535"),
      WithDefault(Field("Count", FieldType::Integer), " 42 "),
      WithDefault(Field("Big", FieldType::LargeInt), "9000000000"),
      WithDefault(Field("Ratio", FieldType::Float), "2.5e1"),
      WithDefault(Field("Amount", FieldType::BCD, 0, 0, 2), "46.555"),
      WithDefault(Field("Raw", FieldType::Bytes, 4), "ab"),
      WithDefault(Field("Notes", FieldType::Blob, 0, st::kMemo), "ignored"),
      Field("Plain", FieldType::Integer),
  });
  // Starting from 0xCC instead of zeros lets the null and header checks prove that InitRecord
  // clears stale bytes itself.
  std::vector<std::uint8_t> bytes(512, 0xCC);
  bytes.resize(TTableStructure::ComputeRecordSize(fields));
  InitRecord(bytes, fields, FixedSources());
  TConstRecordView r(bytes);
  // Field numbers count from 1 in the order the list above gives them.
  auto f = [&](int number) -> const TFieldDefinition& { return fields[number - 1]; };
  // Trailing spaces in a default are trimmed like those of any stored string.
  EXPECT_EQ(r.GetString(f(1)), "Smith");
  EXPECT_EQ(r.GetString(f(2)), kGuid);
  // kNow's whole part, 43528, is stored as day number 737122; the two day counts differ by 693594.
  EXPECT_EQ(r.GetDate(f(3)), 737122);
  EXPECT_EQ(FormatDayNumber(*r.GetDate(f(4))), "1970-01-02");
  // CURRENT_TIME keeps kNow's fraction as milliseconds of the day: 36672013 / 86400000 is exactly
  // the fraction added to kNow.
  EXPECT_EQ(r.GetTime(f(5)), 36672013);
  EXPECT_EQ(r.GetTime(f(6)), 12 * 3600000);
  EXPECT_EQ(FormatTimestampMSecs(*r.GetTimestamp(f(7))), "2019-03-04 10:11:12.013");
  // CURRENT_DATE in a timestamp field keeps kNow's day and drops its time.
  EXPECT_EQ(FormatTimestampMSecs(*r.GetTimestamp(f(8))), "2019-03-04 00:00:00.000");
  EXPECT_EQ(r.GetTimestamp(f(9)), 36672013.0);  // the time of day on day 0
  EXPECT_EQ(FormatTimestampMSecs(*r.GetTimestamp(f(10))), "2001-02-03 04:05:06.007");
  EXPECT_EQ(r.GetBoolean(f(11)), true);
  EXPECT_EQ(r.GetInteger(f(12)), -12);
  EXPECT_EQ(r.GetInteger(f(13)), 65535);
  // Blanks around an integer default are accepted, unlike the leading blank that makes a boolean
  // default fail in the next test.
  EXPECT_EQ(r.GetInteger(f(14)), 42);
  EXPECT_EQ(r.GetInteger(f(15)), 9000000000LL);
  EXPECT_EQ(r.GetFloat(f(16)), 25.0);
  // Currency carries four implied places, so 46.56 reads as 465600.
  EXPECT_EQ(r.GetCurrency(f(17)), 465600);  // 46.555 at 2 places, half away from zero
  // A byte default copies the text's bytes and zero-fills the rest of the four-byte field.
  EXPECT_EQ(r.GetBytes(f(18)), (std::vector<std::uint8_t>{'a', 'b', 0, 0}));
  // A memo BLOB ignores its default and stays null, just like the field that has none.
  EXPECT_TRUE(r.IsNull(f(19)));
  EXPECT_TRUE(r.IsNull(f(20)));
  // InitRecord leaves every header byte zero.
  for (std::size_t i = 0; i < kRecordHeaderSize; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

// Each bad default must raise EConvertError with exactly that message, and IsValidFieldText must
// reject the same text. Boolean text is matched exactly, so a leading blank fails. SmallInt and
// Word enforce their ranges, and the decimal mark must be a point. nan is refused, BCD refuses the
// exponent form that Float accepts, a day that does not exist is refused, and CURRENT_TIME is not
// a date.
TEST(InitRecord, InvalidDefaultsRaiseConversionErrors) {
  struct Case {
    TFieldDefinition field;
    const char* message;
  } cases[] = {
      {WithDefault(Field("B", FieldType::Boolean), "yes"), "'yes' is not a valid boolean"},
      {WithDefault(Field("B", FieldType::Boolean), " TRUE"), "' TRUE' is not a valid boolean"},
      {WithDefault(Field("I", FieldType::Integer), "4x"), "'4x' is not a valid integer value"},
      {WithDefault(Field("S", FieldType::SmallInt), "40000"), "'40000' is not a valid integer value"},
      {WithDefault(Field("W", FieldType::Word), "-1"), "'-1' is not a valid integer value"},
      {WithDefault(Field("F", FieldType::Float), "1,5"), "'1,5' is not a valid floating point value"},
      {WithDefault(Field("F", FieldType::Float), "nan"), "'nan' is not a valid floating point value"},
      {WithDefault(Field("N", FieldType::BCD, 0, 0, 2), "1e3"), "'1e3' is not a valid BCD value"},
      {WithDefault(Field("D", FieldType::Date), "2019-02-29"), "'2019-02-29' is not a valid date"},
      {WithDefault(Field("D", FieldType::Date), "CURRENT_TIME"), "'CURRENT_TIME' is not a valid date"},
      {WithDefault(Field("T", FieldType::Time), "25:00"), "'25:00' is not a valid time"},
      {WithDefault(Field("X", FieldType::Timestamp), "today"), "'today' is not a valid date and time"},
  };
  for (const Case& c : cases) {
    std::vector<TFieldDefinition> fields = Laid({c.field});
    std::vector<std::uint8_t> bytes(TTableStructure::ComputeRecordSize(fields));
    try {
      InitRecord(bytes, fields, FixedSources());
      // ADD_FAILURE rather than FAIL lets the loop go on to the remaining cases and to the
      // IsValidFieldText check.
      ADD_FAILURE() << c.message << ": nothing raised";
    } catch (const EConvertError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_FALSE(IsValidFieldText(fields[0], fields[0].default_value)) << c.message;
  }
}

// The real sources must produce distinct, uppercase, braced GUIDs, 38 characters long, with the
// version 4 and variant digits in place.
TEST(InitRecord, SystemSourcesGiveFreshGuids) {
  std::string a = NewGuidText(), b = NewGuidText();
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")))
      << a;
  TValueSources sources = TValueSources::System();
  EXPECT_EQ(sources.new_guid().size(), 38u);
  // The real clock only has to be plausibly current, past day 40000.
  EXPECT_GT(sources.now(), 40000.0);
}

// ---- field checks ----

struct CheckCase {
  const char* name;
  TFieldDefinition field;
  std::function<void(TRecordView&, const TFieldDefinition&)> value;  // null: leave the field null
  EngineErrorCode expected;
};

TFieldDefinition Limits(TFieldDefinition field, std::string minimum, std::string maximum, bool required = false) {
  field.minimum = std::move(minimum);
  field.maximum = std::move(maximum);
  field.required = required;
  return field;
}

// Lays out the single field and leaves the zeroed record null unless a value is set. It then
// reduces the outcome of CheckFields to an engine error code, which is 0 when every check passes.
EngineErrorCode RunCheck(const CheckCase& c) {
  std::vector<TFieldDefinition> fields = Laid({c.field});
  std::vector<std::uint8_t> bytes(TTableStructure::ComputeRecordSize(fields));
  TRecordView record(bytes);
  if (c.value) c.value(record, fields[0]);
  TDataEngine engine;
  return EngineCodeOf([&] { CheckFields(record, fields, engine, "Provider", FixedSources()); });
}

// Null handling depends on the limit: a null string fails a string minimum, a null integer passes
// an integer minimum, and a null under a maximum passes. Required is checked on its own.
TEST(CheckFields, ComparisonsByType) {
  auto text = [](const char* v) { return [v](TRecordView& r, const TFieldDefinition& f) { r.SetString(f, v); }; };
  auto integer = [](std::int64_t v) { return [v](TRecordView& r, const TFieldDefinition& f) { r.SetInteger(f, v); }; };
  auto number = [](double v) { return [v](TRecordView& r, const TFieldDefinition& f) { r.SetFloat(f, v); }; };
  auto money = [](std::int64_t v) { return [v](TRecordView& r, const TFieldDefinition& f) { r.SetCurrency(f, v); }; };
  auto boolean = [](bool v) { return [v](TRecordView& r, const TFieldDefinition& f) { r.SetBoolean(f, v); }; };
  auto date = [](const char* v) {
    return [v](TRecordView& r, const TFieldDefinition& f) { r.SetDate(f, *ParseDateText(v)); };
  };
  auto stamp = [](const char* v) {
    return [v](TRecordView& r, const TFieldDefinition& f) { r.SetTimestamp(f, *ParseTimestampText(v)); };
  };
  // Strings compare raw bytes, so "Z" is below "a" and 0xE9 is above "z". BCD limits compare as
  // currency, so 1000000 (100.00) exceeds 99.99. CURRENT_DATE limits resolve against kNow's day.
  // Booleans order false below true, and their limit texts ignore case. Byte fields are not
  // compared even when limits are set.
  const CheckCase cases[] = {
      {"required string null", Limits(Field("S", FieldType::String, 5), "", "", true), nullptr, KILN_REQDERR},
      {"required string set", Limits(Field("S", FieldType::String, 5), "", "", true), text("x"), 0},
      {"required integer null", Limits(Field("I", FieldType::Integer), "", "", true), nullptr, KILN_REQDERR},
      {"null string below minimum B", Limits(Field("S", FieldType::String, 5), "B", ""), nullptr, KILN_MINVALERR},
      {"null string under a maximum", Limits(Field("S", FieldType::String, 5), "", "B"), nullptr, 0},
      {"null integer with a minimum", Limits(Field("I", FieldType::Integer), "5", ""), nullptr, 0},
      {"string below minimum", Limits(Field("S", FieldType::String, 5), "B", "M"), text("A"), KILN_MINVALERR},
      {"string at minimum", Limits(Field("S", FieldType::String, 5), "B", "M"), text("B"), 0},
      {"string above maximum", Limits(Field("S", FieldType::String, 5), "B", "M"), text("Ma"), KILN_MAXVALERR},
      {"strings compare bytes", Limits(Field("S", FieldType::String, 5), "a", ""), text("Z"), KILN_MINVALERR},
      {"accent above z", Limits(Field("S", FieldType::String, 5), "", "z"), text("\xE9"), KILN_MAXVALERR},
      {"integer below", Limits(Field("I", FieldType::Integer), "10", "20"), integer(9), KILN_MINVALERR},
      {"integer at maximum", Limits(Field("I", FieldType::Integer), "10", "20"), integer(20), 0},
      {"integer above", Limits(Field("I", FieldType::Integer), "10", "20"), integer(21), KILN_MAXVALERR},
      {"negative smallint", Limits(Field("S", FieldType::SmallInt), "-5", ""), integer(-6), KILN_MINVALERR},
      {"word", Limits(Field("W", FieldType::Word), "", "60000"), integer(65000), KILN_MAXVALERR},
      {"largeint", Limits(Field("L", FieldType::LargeInt), "", "5000000000"), integer(5000000001), KILN_MAXVALERR},
      {"float", Limits(Field("F", FieldType::Float), "0.5", ""), number(0.25), KILN_MINVALERR},
      {"float in range", Limits(Field("F", FieldType::Float), "0.5", "1.5"), number(1.5), 0},
      {"BCD as currency", Limits(Field("N", FieldType::BCD, 0, 0, 2), "", "99.99"), money(1000000), KILN_MAXVALERR},
      {"BCD in range", Limits(Field("N", FieldType::BCD, 0, 0, 2), "0", "99.99"), money(999900), 0},
      {"date", Limits(Field("D", FieldType::Date), "2000-01-01", ""), date("1999-12-31"), KILN_MINVALERR},
      {"date against today", Limits(Field("D", FieldType::Date), "", "CURRENT_DATE"), date("2019-03-05"),
       KILN_MAXVALERR},
      {"date on today", Limits(Field("D", FieldType::Date), "", "CURRENT_DATE"), date("2019-03-04"), 0},
      {"timestamp", Limits(Field("X", FieldType::Timestamp), "2019-03-04 10:00", ""), stamp("2019-03-04 09:59"),
       KILN_MINVALERR},
      {"time", Limits(Field("T", FieldType::Time), "", "12:00"),
       [](TRecordView& r, const TFieldDefinition& f) { r.SetTime(f, 12 * 3600000 + 1); }, KILN_MAXVALERR},
      {"true against minimum FALSE", Limits(Field("B", FieldType::Boolean), "FALSE", ""), boolean(true),
       KILN_MINVALERR},
      {"false against maximum TRUE", Limits(Field("B", FieldType::Boolean), "", "true"), boolean(false),
       KILN_MAXVALERR},
      {"false against minimum TRUE", Limits(Field("B", FieldType::Boolean), "TRUE", ""), boolean(false), 0},
      {"true against maximum FALSE", Limits(Field("B", FieldType::Boolean), "", "FALSE"), boolean(true), 0},
      {"true within TRUE..TRUE", Limits(Field("B", FieldType::Boolean), "TRUE", "TRUE"), boolean(true), 0},
      {"bytes are not compared", Limits(Field("R", FieldType::Bytes, 2), "zz", "zz"),
       [](TRecordView& r, const TFieldDefinition& f) { r.SetBytes(f, std::vector<std::uint8_t>{1}); }, 0},
  };
  for (const CheckCase& c : cases) EXPECT_EQ(RunCheck(c), c.expected) << c.name;
}

// Fields are checked in order and the first failure is raised, so the null required Name after
// Type is never reported.
TEST(CheckFields, FirstFailingFieldIsNamedAndInvalidLimitsRaise) {
  std::vector<TFieldDefinition> fields = Laid({
      Limits(Field("Code", FieldType::String, 8), "", "", true),
      Limits(Field("Type", FieldType::SmallInt), "10", "", true),
      Limits(Field("Name", FieldType::String, 8), "", "", true),
  });
  std::vector<std::uint8_t> bytes(TTableStructure::ComputeRecordSize(fields));
  TRecordView record(bytes);
  record.SetString(fields[0], "A1");
  // 3 is below Type's minimum of 10, while Code is set and so satisfies its required flag.
  record.SetInteger(fields[1], 3);
  TDataEngine engine;
  try {
    // The raised message names the failing field and the table name passed in here.
    CheckFields(record, fields, engine, "Address", FixedSources());
    FAIL() << "nothing raised";
  } catch (const EKilnEngineError& error) {
    EXPECT_EQ(error.EngineCode(), KILN_MINVALERR);
    EXPECT_STREQ(error.what(),
                 "Kiln Engine Error # 9730 The value for the field 'Type' in the table 'Address' is below the minimum "
                 "allowable value");
  }
  // HasFieldChecks is true when any field is required or has limits, and false for a plain field.
  EXPECT_TRUE(HasFieldChecks(fields));
  EXPECT_FALSE(HasFieldChecks(Laid({Field("Plain", FieldType::String, 4)})));

  // A limit text that does not parse for the field's type raises EConvertError out of CheckFields
  // instead of becoming an engine error code, so it passes through RunCheck.
  CheckCase bad_limit{"boolean limit", Limits(Field("B", FieldType::Boolean), "maybe", ""),
                      [](TRecordView& r, const TFieldDefinition& f) { r.SetBoolean(f, true); }, 0};
  EXPECT_THROW(RunCheck(bad_limit), EConvertError);
}

}  // namespace
}  // namespace kiln
