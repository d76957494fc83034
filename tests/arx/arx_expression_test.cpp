// The client engine's filter expressions on their own: parsing and type errors with
// positions, three-valued evaluation, exact and partial text matching, functions, and
// the long and short forms of field names.
#include "arx/engine/arx_expression.h"

#include <gtest/gtest.h>

#include "arx/engine/arx_client.h"
#include "arx/engine/arx_failure.h"
#include "platform/date_time.h"

namespace arx {
namespace {

// Sets only the name and the type code of the definition.
TArxFieldDef Field(const char* name, std::uint16_t type) {
  TArxFieldDef def;
  def.name = name;
  def.type = type;
  return def;
}

// This is the schema every expression here compiles against. A field's position is its short-form
// number minus one, so Name is @1, Women's Name @5 and Notes @7. The order must stay in step with
// Row::Field.
const std::vector<TArxFieldDef>& Fields() {
  static const std::vector<TArxFieldDef> fields = {
      Field("Name", ARX_STRING),         Field("Qty", ARX_INTEGER),   Field("Flag", ARX_LOGICAL),
      Field("Day", ARX_DATE),            Field("Women's Name", ARX_STRING), Field("Label", ARX_CISTRING),
      Field("Notes", ARX_MEMO),          Field("Stamp", ARX_TIMESTAMP), Field("Empty", ARX_STRING),
  };
  return fields;
}

class Row : public TArxRowValues {
 public:
  // Answers by position in Fields(). Index 8, Empty, falls to the default and is null, which
  // drives the unknown cases.
  TArxValue Field(std::size_t index) const override {
    switch (index) {
      case 0: return TArxValue::Text("Smith");
      case 1: return TArxValue::Number(7);
      case 2: return TArxValue::Logical(true);
      case 3: return TArxValue::Date(kiln::EncodeDayNumber(2024, 2, 29));
      case 4: return TArxValue::Text("O'Hara");
      case 5: return TArxValue::Text("MiXeD");
      case 6: return TArxValue::Text("Converted from the previous system");
      // The stamp counts milliseconds: the day's number times 86,400,000 plus 3,600,000 puts it
      // one hour into 29 February 2024, after Day and before 02:00.
      case 7: return TArxValue::Timestamp(kiln::EncodeDayNumber(2024, 2, 29) * 86400000.0 + 3600000.0);
      default: return TArxValue::Null();
    }
  }
};

// Compiles against Fields() and evaluates on a fresh Row. nullopt is the unknown result, and exact
// chooses whole-text matching over the partial rule.
std::optional<bool> Evaluate(const std::string& text, bool exact = true) {
  return TArxExpression::Compile(text, Fields()).Evaluate(Row(), exact);
}

TEST(ArxExpression, EvaluatesConditionsOnARow) {
  // Unknown spreads through comparisons and NOT but yields to a deciding operand. Dividing by zero
  // or comparing the null Empty gives nullopt, yet OR with a true side is true and AND with a
  // false side is false.
  struct Case {
    const char* text;
    std::optional<bool> expected;
  } cases[] = {
      {"Name = 'Smith'", true},
      {"name = \"Smith\" and Qty = 7", true},
      {"Name = 'Sm'", false},  // exact matching compares whole texts
      {"Name = 'Smith   '", true},
      {"Name <> 'Jones' .AND. Qty >= 7 .AND. Qty < 8", true},
      {"Qty * 2 - 4 = 10 OR Qty / 0 = 1", true},
      {"Qty / 0 = 1", std::nullopt},
      {"-Qty = -7", true},
      {"Flag", true},
      {".NOT. Flag", false},
      {"!Flag OR Flag = .T.", true},
      {"Day = {2024-02-29} AND Day > '2024-02-28' AND Day < '20240301'", true},
      {"Day + 1 = {2024-03-01} AND {2024-03-10} - Day = 10", true},
      {"Stamp > Day AND Stamp < {2024-02-29 02:00:00}", true},
      {"YEAR(Day) = 2024 AND MONTH(Stamp) = 2 AND DAY(Day) = 29 AND DTOS(Day) = '20240229'", true},
      {"[Women's Name] = 'O''Hara'", true},
      {"@1 = 'Smith' AND @2 = 7", true},
      {"Label = 'mixed' AND UPPER(Name) = 'SMITH' AND LOWER(Name) == 'smith'", true},
      {"'mit' $ Name AND NOT ('xyz' $ Name)", true},
      {"LEFT(Name, 2) = 'Sm' AND RIGHT(Name, 3) = 'ith' AND SUBSTR(Name, 2, 3) = 'mit' AND SUBSTR(Name, 4) = 'th'", true},
      {"LEN(Name) = 5 AND VAL('12abc') = 12 AND ALLTRIM('  x  ') == 'x' AND LTRIM('  x') == 'x'", true},
      {"Empty = 'x'", std::nullopt},
      {"Empty = 'x' OR Flag", true},
      {"Empty = 'x' AND Flag", std::nullopt},
      {"Empty = 'x' AND NOT Flag", false},
      {"NOT (Empty = 'x')", std::nullopt},
      {"ISNULL(Empty) AND EMPTY(Empty) AND NOT EMPTY(Name) AND EMPTY('  ') AND EMPTY(0)", true},
      {"Empty = NULL", std::nullopt},
      {"CONTAINS(Notes, 'previous convert*')", true},
      {"CONTAINS(Notes, 'previously')", false},
      {"CONTAINS(*, 'smith system')", true},
      {"Name + 'X' = 'SmithX'", true},
      {"TRUE AND NOT FALSE", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Evaluate(c.text), c.expected) << c.text;
}

// With exact off, = and <> compare Name cut to the right text's length. So 'Sm' matches Smith and
// '' matches Smith, but 'Smithers' does not, and == still compares whole texts. Label matches
// 'MIX' because it is a case-insensitive string.
TEST(ArxExpression, PartialMatchingComparesTheLeftTextCutToTheRightOne) {
  struct Case {
    const char* text;
    bool exact, expected;
  } cases[] = {
      {"Name = 'Sm'", false, true},   {"Name = 'Sm'", true, false},    {"Name <> 'Sm'", false, false},
      {"Name # 'Sx'", false, true},   {"Name == 'Sm'", false, false},  {"Name = ''", false, true},
      {"Name = 'Smithers'", false, false}, {"Label = 'MIX'", false, true}, {"Name > 'Sm'", false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(Evaluate(c.text, c.exact), c.expected) << c.text << " exact " << c.exact;
}

// Positions count from 1 at the first character. In Qty = 'x', position 5 is the equals sign. Qty
// = 1 AND is eleven characters long, so position 12 is just past its end.
TEST(ArxExpression, FaultsNameTheirPosition) {
  struct Case {
    const char* text;
    const char* fragment;
  } cases[] = {
      {"", "position 1: the expression is empty"},
      {"Name = 'open", "position 8: the text is not closed"},
      {"Nosuch = 1", "position 1: there is no field named Nosuch"},
      {"Qty = 'x'", "position 5: cannot compare number with text"},
      {"Qty", "position 1: the expression is not a condition"},
      {"Qty = 1 AND", "position 12: the expression ends too early"},
      {"(Qty = 1", "position 9: \")\" expected"},
      {"Qty = 1)", "position 8: unexpected \")\""},
      {"Name $ Qty", "position 6: \"$\" needs texts"},
      {"FOO(Name) = 1", "position 1: unknown function FOO"},
      {"LEFT(Name) = 'a'", "LEFT takes 2 arguments"},
      {"@12 = 1", "there is no field number 12"},
      {"Day = {2024-13-01}", "not a valid date"},
      {"Qty = 1 ; drop", "unexpected character \";\""},
      {"CONTAINS(Qty, 'a')", "CONTAINS needs a text field"},
  };
  for (const Case& c : cases) {
    // Each text must fail with ARX_INVALID_EXPRESSION and a message holding the fragment. A text
    // that compiles is recorded as a failure, and the loop goes on.
    try {
      TArxExpression::Compile(c.text, Fields());
      ADD_FAILURE() << c.text << " compiled";
    } catch (const ArxFailure& failure) {
      EXPECT_EQ(failure.Code(), ARX_INVALID_EXPRESSION) << c.text;
      EXPECT_NE(std::string(failure.what()).find(c.fragment), std::string::npos) << c.text << ": " << failure.what();
    }
  }
}

// Names are matched without regard to case, and only outside quoted text: 'Name' as a literal
// stays, and an unknown name such as Nosuch is left as written. ShortToLong brackets every number
// with the field's own spelling, so name comes back as [Name].
TEST(ArxExpression, LongAndShortFormsSwapFieldNamesForNumbers) {
  struct Case {
    const char* long_form;
    const char* short_form;
    const char* back;
  } cases[] = {
      {"[Women's Name] = 'O''Hara*'", "@5 = 'O''Hara*'", "[Women's Name] = 'O''Hara*'"},
      {"name = 'a' and UPPER(Label) = \"B\"", "@1 = 'a' and UPPER(@6) = \"B\"", "[Name] = 'a' and UPPER([Label]) = \"B\""},
      {"Nosuch = 1 or Qty=2", "Nosuch = 1 or @2=2", "Nosuch = 1 or [Qty]=2"},
      {"'Name' $ Notes", "'Name' $ @7", "'Name' $ [Notes]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TArxExpression::LongToShort(c.long_form, Fields()), c.short_form);
    EXPECT_EQ(TArxExpression::ShortToLong(c.short_form, Fields()), c.back);
  }
  // Converting still needs a closed text, so an open quote throws.
  EXPECT_THROW(TArxExpression::LongToShort("Name = 'open", Fields()), ArxFailure);
}

}  // namespace
}  // namespace arx
