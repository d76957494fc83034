/*
 * Tests ParseParams, which replaces each parameter marker with ? and, when asked, rebuilds the
 * parameter list from the markers in order. Also tests the value rules of TParam and TParams: the
 * data type set by a first value, lookup by name ignoring case, and copying values across by name.
 */
#include "access/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiln {
namespace {

using ::testing::ElementsAreArray;

std::vector<std::string> Names(const TParams& params) {
  std::vector<std::string> names;
  for (const TParam& param : params) names.push_back(param.Name());
  return names;
}

TEST(ParseParams, ReplacesMarkersAndCollectsNames) {
  struct Case {
    const char* sql;
    const char* expected;
    std::vector<std::string> names;
  };
  // Markers inside quotes or backquotes stay as they are, "::" outside a literal becomes one
  // colon, a repeated marker adds its name twice, a quoted name after the colon is taken whole,
  // and a bare colon gives an empty name.
  const Case cases[] = {
      {"select * from t where a = :a and b=:b", "select * from t where a = ? and b=?", {"a", "b"}},
      {"where Code = :cod\n and x", "where Code = ?\n and x", {"cod"}},
      {"where Code = :cod\r\n", "where Code = ?\r\n", {"cod"}},
      {"in (:x,:y)", "in (?,?)", {"x", "y"}},
      {"a = :p; b = :p", "a = ?; b = ?", {"p", "p"}},
      {"select ':notme' from t where a = :me", "select ':notme' from t where a = ?", {"me"}},
      {"select \"x:y\" from `a:b`", "select \"x:y\" from `a:b`", {}},
      {"select a::b", "select a:b", {}},
      {"cast(x as time) = '10::00'", "cast(x as time) = '10::00'", {}},
      {"where a = :\"my name\" and b", "where a = ? and b", {"my name"}},
      {"where a = :'q'", "where a = ?", {"q"}},
      {"where a = :", "where a = ?", {""}},
      {"'it''s' = :v", "'it''s' = ?", {"v"}},
      {"mixed ' \" :inside", "mixed ' \" ?", {"inside"}},  // the literal characters are not told apart
  };
  for (const Case& c : cases) {
    TParams params;
    // No expected list contains "old", so creating the list replaces it instead of appending to
    // it.
    params.Add("old");
    EXPECT_EQ(ParseParams(c.sql, true, params), c.expected) << c.sql;
    EXPECT_THAT(Names(params), ElementsAreArray(c.names)) << c.sql;
  }
}

TEST(ParseParams, WithoutCreateTheListStaysAsItIs) {
  TParams params;
  params.Add("kept");
  // The markers are replaced even though the list is left alone.
  EXPECT_EQ(ParseParams("a = :x", false, params), "a = ?");
  EXPECT_THAT(Names(params), ElementsAreArray({"kept"}));
}

TEST(ParseParams, ParametersOfTheSourceStatementsInOrder) {
  TParams params;
  ParseParams("Select * From CXEDI_ID\nWhere\n [ID Type] = :typ\n and Code = :cod\n and (([Provider Code] = '') or "
              "([Provider Code] is null))",
              true, params);
  EXPECT_THAT(Names(params), ElementsAreArray({"typ", "cod"}));
  // The '' literal holds no marker, and a parsed parameter has no data type or direction until
  // something sets them.
  EXPECT_EQ(params[0].DataType(), ftUnknown);
  EXPECT_EQ(params[0].ParamType(), ptUnknown);
}

TEST(Param, FirstValueSetsAnUnknownDataType) {
  struct Case {
    TVariant value;
    TFieldType expected;
  };
  // An untyped parameter takes its type from its first value: an integer needing more than 32 bits
  // becomes ftLargeint, and a null value leaves the type unknown.
  const Case cases[] = {
      {TVariant(2), ftInteger},
      {TVariant(std::int64_t{1} << 40), ftLargeint},
      {TVariant("P1"), ftString},
      {TVariant(true), ftBoolean},
      {TVariant(1.5), ftFloat},
      {TVariant::FromCurrency(15000), ftCurrency},
      {TVariant::FromDateTime(45000.5), ftDateTime},
      {TVariant(TBytes{1, 2}), ftBlob},
      {TVariant(), ftUnknown},
  };
  for (const Case& c : cases) {
    TParam param("p");
    param.SetValue(c.value);
    EXPECT_EQ(param.DataType(), c.expected) << FieldTypeName(c.expected);
  }
  // A parameter created with a type keeps it and converts what it is given, so 2 reads back as
  // "2".
  TParam typed("p", ftString);
  typed.SetValue(2);
  EXPECT_EQ(typed.DataType(), ftString);
  EXPECT_EQ(typed.AsString(), "2");
}

TEST(Params, FindIgnoresCaseAndAssignValuesKeepsSurvivors) {
  TParams old;
  old.Add("Cod").SetAsString("P1");
  old.Add("gone").SetAsInteger(5);
  TParams fresh;
  fresh.Add("cod");
  fresh.Add("typ");
  // Values move by name, ignoring case: "Cod" fills "cod" with its value and type, "typ" has no
  // match and stays null, and "gone" is not added.
  fresh.AssignValues(old);
  ASSERT_NE(fresh.FindParam("COD"), nullptr);
  EXPECT_EQ(fresh.FindParam("COD")->AsString(), "P1");
  EXPECT_EQ(fresh.FindParam("cod")->DataType(), ftString);
  EXPECT_TRUE(fresh.FindParam("typ")->IsNull());
  EXPECT_EQ(fresh.FindParam("gone"), nullptr);
}

}  // namespace
}  // namespace kiln
