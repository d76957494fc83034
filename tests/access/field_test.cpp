/*
 * Exercises the value conversions of the data-access layer. It first checks TVariant's conversions
 * between kinds. It then uses one TMemoryDataSet column per field class to see how each class
 * clips, rounds or refuses a value on write and formats it on read. Finally it checks which
 * TFieldType values MakeFieldOfType covers. Each data set is opened and put in edit with Edit,
 * then written through SetAsVariant or SetAsString. Where a test needs it, the record is posted,
 * and reads go through the same TField before and after Post.
 */
#include "access/field.h"

#include <gtest/gtest.h>

#include "access/field_factory.h"
#include "access/memory_data_set_support.h"
#include "access/variant.h"

namespace kiln {
namespace {

using test::TMemoryDataSet;

TEST(Variant, ConversionsBetweenKinds) {
  EXPECT_EQ(TVariant().AsString(), "");
  EXPECT_EQ(TVariant().AsInt64(), 0);
  // Text is trimmed before parsing, and non-integral values round half away from zero, for text
  // ('2.5' to 3) and doubles (-2.5 to -3) alike.
  EXPECT_EQ(TVariant(" 42 ").AsInt64(), 42);
  EXPECT_EQ(TVariant("2.5").AsInt64(), 3);  // half away from zero
  EXPECT_EQ(TVariant(-2.5).AsInt64(), -3);
  EXPECT_EQ(TVariant(0.1).AsString(), "0.1");
  EXPECT_EQ(TVariant(1e20).AsString(), "1E20");
  EXPECT_EQ(TVariant(true).AsString(), "True");
  EXPECT_EQ(TVariant("false").AsBoolean(), false);
  // Currency is an integer scaled by 10000: 123456 reads as 12.3456, 125000 is 12.5 and rounds to
  // 13, and '1.25' stores as 12500.
  EXPECT_EQ(TVariant::FromCurrency(123456).AsString(), "12.3456");
  EXPECT_EQ(TVariant::FromCurrency(125000).AsInt64(), 13);
  EXPECT_EQ(TVariant("1.25").AsCurrency(), 12500);
  // AsBcd(10, 2) keeps two decimals, cutting 3.14159 to 3.14. BCD also rounds half away from zero
  // on the way to an integer, as -2.5 to -3 and 7.49 to 7 show.
  EXPECT_EQ(TVariant(TVariant("3.14159").AsBcd(10, 2)).AsString(), "3.14");
  EXPECT_EQ(TVariant(TVariant("-2.5").AsBcd()).AsInt64(), -3);
  EXPECT_EQ(TVariant(TVariant("7.49").AsBcd()).AsInt64(), 7);
  // Date-times are day counts with the fraction as the time of day: 2.0 is 1900-01-01, and the .5
  // adds 12:00:00. A whole day prints with no time part.
  EXPECT_EQ(TVariant::FromDateTime(2.0).AsString(), "1900-01-01");
  EXPECT_EQ(TVariant::FromDateTime(2.5).AsString(), "1900-01-01 12:00:00");
  EXPECT_DOUBLE_EQ(TVariant("1900-01-01 12:00").AsDateTime(), 2.5);
  // Unparsable text, an overflowing double like 1e999 and bytes all throw EConvertError rather
  // than giving zero.
  EXPECT_THROW(TVariant("abc").AsInt64(), EConvertError);
  EXPECT_THROW(TVariant("1e999").AsDouble(), EConvertError);
  EXPECT_THROW(TVariant(TBytes{1}).AsInt64(), EConvertError);
  EXPECT_TRUE(TVariant() == TVariant());
  // Equality compares kind as well as value, so the integer 1 differs from the text '1'.
  EXPECT_FALSE(TVariant(1) == TVariant("1"));
}

// One column of each field class in a one-row data set, to check the conversions
// every class applies on write and read.
TEST(FieldClasses, WriteThenReadThroughEachClass) {
  // size is the field size for string, byte and BCD classes and 0 where a class takes none;
  // as_string must hold both before and after Post.
  struct Case {
    TFieldType type;
    int size;
    TVariant written;
    const char* as_string;
  };
  // Text and bytes are clipped to the size ('abcdefg' to 'abcde'), a number becomes text for a
  // fixed char, 2.6 rounds to 3 for an integer, BCD with size 2 rounds 12.345 to 12.35, and a date
  // drops the time.
  const Case cases[] = {
      {ftString, 5, TVariant("abcdefg"), "abcde"},
      {ftFixedChar, 3, TVariant(12345), "123"},
      {ftWideString, 4, TVariant("wide text"), "wide"},
      {ftSmallint, 0, TVariant("-32768"), "-32768"},
      {ftWord, 0, TVariant(65535), "65535"},
      {ftInteger, 0, TVariant(2.6), "3"},
      {ftAutoInc, 0, TVariant(7), "7"},
      {ftLargeint, 0, TVariant(std::int64_t{1} << 40), "1099511627776"},
      {ftFloat, 0, TVariant("0.5"), "0.5"},
      {ftCurrency, 0, TVariant(12), "12"},
      {ftBCD, 2, TVariant("12.345"), "12.35"},
      {ftFMTBcd, 3, TVariant(1.5), "1.5"},
      {ftBoolean, 0, TVariant("true"), "True"},
      {ftDate, 0, TVariant("2024-02-29 13:00"), "2024-02-29"},
      {ftTime, 0, TVariant("13:45:10"), "13:45:10"},
      {ftDateTime, 0, TVariant("2024-02-29 13:45"), "2024-02-29 13:45:00"},
      {ftTimeStamp, 0, TVariant("2024-02-29"), "2024-02-29"},
      {ftBytes, 2, TVariant(TBytes{'a', 'b', 'c'}), "ab"},
      {ftBlob, 0, TVariant("blob"), "blob"},
      {ftMemo, 0, TVariant("memo text"), "memo text"},
      {ftGuid, 0, TVariant("{00000000-0000-0000-0000-000000000000}"), "{00000000-0000-0000-0000-000000000000}"},
      {ftVariant, 0, TVariant(5), "5"},
  };
  for (const Case& c : cases) {
    TMemoryDataSet data_set("tblTypes", {{"Value", c.type, c.size}}, {{TVariant()}});
    data_set.Open();
    TField& field = data_set.FieldNamed("Value");
    // FieldTypeName in each message names the class that failed, since every case shares one set
    // of checks.
    EXPECT_EQ(field.DataType(), c.type) << FieldTypeName(c.type);
    data_set.Edit();
    // Reading before Post shows the value is converted when written; the read after Post shows
    // posting keeps it unchanged.
    field.SetAsVariant(c.written);
    EXPECT_EQ(field.AsString(), c.as_string) << FieldTypeName(c.type);
    data_set.Post();
    EXPECT_EQ(field.AsString(), c.as_string) << FieldTypeName(c.type);
  }
}

TEST(FieldClasses, RefusedValuesAndAccess) {
  struct Case {
    TFieldType type;
    TVariant written;
  };
  // Each value is out of range, unparsable or the wrong kind for its class: 40000 is beyond a
  // smallint, -1 is below a word, 2023-02-29 is no date because 2023 is not a leap year, and a
  // Boolean or an integer is refused by a date-time or a blob.
  const Case cases[] = {
      {ftSmallint, TVariant(40000)}, {ftWord, TVariant(-1)},         {ftInteger, TVariant("1x")},
      {ftFloat, TVariant("x")},      {ftBCD, TVariant("1.2.3")},     {ftBoolean, TVariant("maybe")},
      {ftDate, TVariant("2023-02-29")}, {ftDateTime, TVariant(true)}, {ftBlob, TVariant(5)},
  };
  for (const Case& c : cases) {
    TMemoryDataSet data_set("tblTypes", {{"Value", c.type, 0}}, {{TVariant()}});
    data_set.Open();
    data_set.Edit();
    // ADD_FAILURE runs only if the write did not throw; the catch wants an EDatabaseError with the
    // field-naming message, and any other exception escapes and fails the test.
    try {
      data_set.FieldNamed("Value").SetAsVariant(c.written);
      ADD_FAILURE() << FieldTypeName(c.type) << " took " << c.written.AsString();
    } catch (const EDatabaseError& error) {
      EXPECT_STREQ(error.what(), "Invalid value for field 'Value'") << FieldTypeName(c.type);
    }
  }
  // A date field refuses AsInteger but gives its day count through AsFloat, 45000 here.
  TMemoryDataSet dates("tblTypes", {{"When", ftDate, 0}}, {{TVariant::FromDateTime(45000)}});
  dates.Open();
  EXPECT_THROW(dates.FieldNamed("When").AsInteger(), EDatabaseError);
  EXPECT_DOUBLE_EQ(dates.FieldNamed("When").AsFloat(), 45000);
}

TEST(FieldClasses, EmptyTextClearsNonTextFieldsButNotStrings) {
  TMemoryDataSet data_set("tblTypes", {{"Number", ftInteger, 0}, {"Text", ftString, 10}}, {{5, "x"}});
  data_set.Open();
  data_set.Edit();
  // On a non-text field the empty string means null, while a string field keeps it as an empty
  // value that is not null.
  data_set.FieldNamed("Number").SetAsString("");
  data_set.FieldNamed("Text").SetAsString("");
  EXPECT_TRUE(data_set.FieldNamed("Number").IsNull());
  EXPECT_FALSE(data_set.FieldNamed("Text").IsNull());
  EXPECT_EQ(data_set.FieldNamed("Text").AsString(), "");
}

TEST(FieldClasses, FactoryCoversTheDataTypesWithAClass) {
  // The loop walks every TFieldType from ftUnknown to ftOraInterval by integer. The listed types
  // are those with no field class, for which MakeFieldOfType must give null.
  for (int type = ftUnknown; type <= ftOraInterval; ++type) {
    auto field = MakeFieldOfType(static_cast<TFieldType>(type), 10);
    bool expected = !(type == ftUnknown || type == ftParadoxOle || type == ftDBaseOle || type == ftCursor ||
                      type == ftADT || type == ftArray || type == ftReference || type == ftDataSet ||
                      type == ftInterface || type == ftIDispatch || type == ftOraInterval);
    EXPECT_EQ(field != nullptr, expected) << FieldTypeName(static_cast<TFieldType>(type));
  }
  // FieldTypeName gives the enumerator's own spelling, which the failure messages above rely on.
  EXPECT_EQ(FieldTypeName(ftBCD), "ftBCD");
  EXPECT_EQ(FieldTypeName(ftAutoInc), "ftAutoInc");
}

}  // namespace
}  // namespace kiln
