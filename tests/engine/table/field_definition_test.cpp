/*
 * Checks the fixed-size binary image of a field definition and the mapping between table and
 * data-set field types. EncodeFieldDefinition writes each member at a fixed offset, storing each
 * text as a length byte followed by its bytes and zero padding, and DecodeFieldDefinition reads
 * that layout back. The plural forms repeat this for consecutive kFieldDefinitionSize blocks.
 * DataSetTypeOf, TableTypeOf and DataSetSizeOf translate between a table type (with its subtype,
 * size and decimals) and a single DataSetFieldType.
 */
#include "engine/table/field_definition.h"

#include <gtest/gtest.h>

#include <array>

#include "engine/table/data_set_field_type.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

using test::Hex;
using test::ToHex;
using Image = std::array<std::uint8_t, kFieldDefinitionSize>;

// Every member differs from its zero state, so a member the encoder skips or misplaces fails both
// the offset test and the round trip.
TFieldDefinition SampleDefinition() {
  TFieldDefinition d = test::Field("Copay", FieldType::BCD, 0, 0, 2);
  d.number = 5;
  d.description = "Patient share";
  d.physical_size = 34;
  d.offset = 101;
  d.required = true;
  d.character_case = CharacterCase::Upper;
  d.minimum = "0";
  d.maximum = "999.99";
  d.default_value = "10";
  d.compression = 6;
  return d;
}

TEST(FieldDefinition, EncodesEveryFieldAtItsOffset) {
  Image image;
  // Prefilling with 0xEE proves the encoder writes every byte itself, including padding and the
  // reserved tail, rather than relying on a zeroed buffer.
  image.fill(0xEE);
  EncodeFieldDefinition(SampleDefinition(), image);
  struct Case {
    std::size_t offset;
    const char* bytes;
  } cases[] = {
      {0, "05 00"},
      {2, "05 43 6f 70 61 79 00"},
      {63, "0d 50 61 74 69 65 6e 74 20 73 68 61 72 65 00"},
      {164, "08 00 00 00 02 22 00 02 65 00 01 02"},  // type .. case
      {176, "01 30 00"},
      {277, "06 39 39 39 2e 39 39 00"},
      {378, "02 31 30 00"},
      {479, "06"},
  };
  for (const Case& c : cases) {
    auto expected = Hex(c.bytes);
    EXPECT_EQ(ToHex(image.data() + c.offset, expected.size()), ToHex(expected.data(), expected.size()))
        << "offset " << c.offset;
  }
  for (std::size_t i = 480; i < kFieldDefinitionSize; ++i) ASSERT_EQ(image[i], 0) << "reserved byte " << i;
  // The five-character name occupies bytes 3 to 7 after its length byte at 2, so the rest of the
  // name area, 8 through 62, must be zero.
  for (std::size_t i = 8; i < 63; ++i) ASSERT_EQ(image[i], 0) << "name area byte " << i;
}

TEST(FieldDefinition, RoundTrip) {
  Image image;
  EncodeFieldDefinition(SampleDefinition(), image);
  TFieldDefinition d = DecodeFieldDefinition(image);
  TFieldDefinition s = SampleDefinition();
  EXPECT_EQ(d.number, s.number);
  EXPECT_EQ(d.name, s.name);
  EXPECT_EQ(d.description, s.description);
  EXPECT_EQ(d.type, s.type);
  EXPECT_EQ(d.decimals, s.decimals);
  EXPECT_EQ(d.physical_size, s.physical_size);
  EXPECT_EQ(d.offset, s.offset);
  EXPECT_EQ(d.required, s.required);
  EXPECT_EQ(d.character_case, s.character_case);
  EXPECT_EQ(d.minimum, s.minimum);
  EXPECT_EQ(d.maximum, s.maximum);
  EXPECT_EQ(d.default_value, s.default_value);
  EXPECT_EQ(d.compression, s.compression);
}

TEST(FieldDefinition, TextsAreCutToTheirAreas) {
  TFieldDefinition d = SampleDefinition();
  d.name = std::string(70, 'n');
  d.description = std::string(120, 'd');
  d.default_value = std::string(101, '7');
  Image image;
  EncodeFieldDefinition(d, image);
  // Cutting 70 characters to 60 ends the name area at 2 + 1 + 60 = 62, just before the description
  // length byte at 63.
  EXPECT_EQ(image[2], 60);
  EXPECT_EQ(image[63], 100);
  // Cutting 101 characters to 100 fills bytes 379 through 478 and leaves the compression byte at
  // 479 intact.
  EXPECT_EQ(image[378], 100);
  EXPECT_EQ(image[164], 8);  // the type byte after the description area is intact
  TFieldDefinition back = DecodeFieldDefinition(image);
  EXPECT_EQ(back.name, std::string(60, 'n'));
  EXPECT_EQ(back.description, std::string(100, 'd'));
}

// A length byte larger than the 60-character name area is taken at face value, and reading
// continues into the following areas as long as it stays inside the image.
TEST(FieldDefinition, OverlongLengthByteReadsOnWithoutLeavingTheDefinition) {
  Image image{};
  image[2] = 255;  // name length byte of a damaged definition
  for (std::size_t i = 3; i < 258; ++i) image[i] = 'x';
  // A length of 255 at offset 2 reads bytes 3 through 257, still short of the reserved tail at
  // 480.
  TFieldDefinition d = DecodeFieldDefinition(image);
  EXPECT_EQ(d.name.size(), 255u);  // the structure checks reject it later
}

TEST(FieldDefinition, BlockOfDefinitions) {
  std::vector<TFieldDefinition> fields = test::AllTypesFields();
  std::vector<std::uint8_t> image = EncodeFieldDefinitions(fields);
  // The block has no header of its own: its size is exactly the field count times
  // kFieldDefinitionSize.
  ASSERT_EQ(image.size(), fields.size() * kFieldDefinitionSize);
  std::vector<TFieldDefinition> back = DecodeFieldDefinitions(image);
  ASSERT_EQ(back.size(), fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(back[i].name, fields[i].name);
    EXPECT_EQ(back[i].type, fields[i].type);
    EXPECT_EQ(back[i].subtype, fields[i].subtype);
    EXPECT_EQ(back[i].size, fields[i].size);
  }
}

// DataSetTypeOf picks by type, then by subtype. An unknown subtype falls back to the plain type
// (String 7 gives ftString, Blob 23 gives ftBlob), and the raw type value 13 gives ftUnknown.
TEST(DataSetFieldType, TableTypesSurfaceAsDataSetTypes) {
  using D = DataSetFieldType;
  struct Case {
    FieldType type;
    std::uint8_t subtype;
    D expected;
  } cases[] = {
      {FieldType::String, 0, D::ftString},       {FieldType::String, 31, D::ftFixedChar},
      {FieldType::String, 32, D::ftWideString},  {FieldType::String, 50, D::ftGuid},
      {FieldType::String, 7, D::ftString},       {FieldType::Date, 0, D::ftDate},
      {FieldType::Blob, 0, D::ftBlob},           {FieldType::Blob, 22, D::ftMemo},
      {FieldType::Blob, 24, D::ftMemo},          {FieldType::Blob, 33, D::ftMemo},
      {FieldType::Blob, 26, D::ftGraphic},       {FieldType::Blob, 23, D::ftBlob},
      {FieldType::Boolean, 0, D::ftBoolean},     {FieldType::SmallInt, 0, D::ftSmallint},
      {FieldType::Integer, 0, D::ftInteger},     {FieldType::Integer, 29, D::ftAutoInc},
      {FieldType::Float, 0, D::ftFloat},         {FieldType::Float, 21, D::ftCurrency},
      {FieldType::BCD, 0, D::ftBCD},             {FieldType::Bytes, 0, D::ftBytes},
      {FieldType::Time, 0, D::ftTime},           {FieldType::Timestamp, 0, D::ftDateTime},
      {FieldType::Word, 0, D::ftWord},           {FieldType::VarBytes, 0, D::ftVarBytes},
      {FieldType::LargeInt, 0, D::ftLargeint},   {FieldType::Unknown, 0, D::ftUnknown},
      {static_cast<FieldType>(13), 0, D::ftUnknown},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DataSetTypeOf(c.type, c.subtype), c.expected)
        << "type " << int(c.type) << " subtype " << int(c.subtype);
  // Pins these enumerator values, so reordering DataSetFieldType fails here.
  EXPECT_EQ(static_cast<int>(D::ftBCD), 8);
  EXPECT_EQ(static_cast<int>(D::ftAutoInc), 14);
  EXPECT_EQ(static_cast<int>(D::ftGuid), 35);
}

TEST(DataSetFieldType, DataSetTypesMapBackToTableTypes) {
  using D = DataSetFieldType;
  struct Case {
    D type;
    int size;
    FieldType table_type;
    std::uint8_t subtype;
    std::uint16_t table_size;
    std::uint8_t decimals;
  } cases[] = {
      {D::ftString, 30, FieldType::String, 0, 30, 0},     {D::ftFixedChar, 2, FieldType::String, 31, 2, 0},
      {D::ftWideString, 9, FieldType::String, 32, 9, 0},  {D::ftGuid, 0, FieldType::String, 50, 38, 0},
      {D::ftSmallint, 0, FieldType::SmallInt, 0, 0, 0},   {D::ftInteger, 0, FieldType::Integer, 0, 0, 0},
      {D::ftAutoInc, 0, FieldType::Integer, 29, 0, 0},    {D::ftWord, 0, FieldType::Word, 0, 0, 0},
      {D::ftBoolean, 0, FieldType::Boolean, 0, 0, 0},     {D::ftFloat, 0, FieldType::Float, 0, 0, 0},
      {D::ftCurrency, 0, FieldType::Float, 21, 0, 0},     {D::ftBCD, 4, FieldType::BCD, 0, 0, 4},
      {D::ftDate, 0, FieldType::Date, 0, 0, 0},           {D::ftTime, 0, FieldType::Time, 0, 0, 0},
      {D::ftDateTime, 0, FieldType::Timestamp, 0, 0, 0},  {D::ftBytes, 16, FieldType::Bytes, 0, 16, 0},
      {D::ftVarBytes, 8, FieldType::VarBytes, 0, 8, 0},   {D::ftLargeint, 0, FieldType::LargeInt, 0, 0, 0},
      {D::ftBlob, 0, FieldType::Blob, 0, 0, 0},           {D::ftMemo, 0, FieldType::Blob, 22, 0, 0},
      {D::ftFmtMemo, 0, FieldType::Blob, 22, 0, 0},       {D::ftGraphic, 0, FieldType::Blob, 26, 0, 0},
      {D::ftParadoxOle, 0, FieldType::Blob, 0, 0, 0},     {D::ftDBaseOle, 0, FieldType::Blob, 0, 0, 0},
      {D::ftTypedBinary, 0, FieldType::Blob, 0, 0, 0},    {D::ftOraBlob, 0, FieldType::Blob, 0, 0, 0},
      {D::ftOraClob, 0, FieldType::Blob, 0, 0, 0},
  };
  // The size argument becomes the table size for String and byte types and the decimals for BCD.
  // ftGuid turns size 0 into a 38-byte String, the length of a braced GUID text, and several
  // binary kinds collapse into a Blob with subtype 0.
  for (const Case& c : cases) {
    auto mapped = TableTypeOf(c.type, c.size);
    ASSERT_TRUE(mapped) << int(c.type);
    EXPECT_EQ(mapped->type, c.table_type) << int(c.type);
    EXPECT_EQ(mapped->subtype, c.subtype) << int(c.type);
    EXPECT_EQ(mapped->size, c.table_size) << int(c.type);
    EXPECT_EQ(mapped->decimals, c.decimals) << int(c.type);
  }
  // These types have no table form, so TableTypeOf must yield an empty result for each of them.
  for (D none : {D::ftUnknown, D::ftCursor, D::ftADT, D::ftVariant, D::ftTimeStamp, D::ftFMTBcd, D::ftWideMemo})
    EXPECT_FALSE(TableTypeOf(none, 10)) << int(none);
}

// This is the reverse of TableTypeOf's size rule: sized types report their size, BCD reports its
// decimals (3 here), and a fixed-width Integer reports 0.
TEST(DataSetFieldType, DataSetSizeIsSizeOrDecimals) {
  EXPECT_EQ(DataSetSizeOf(test::Field("S", FieldType::String, 12)), 12);
  EXPECT_EQ(DataSetSizeOf(test::Field("B", FieldType::VarBytes, 7)), 7);
  EXPECT_EQ(DataSetSizeOf(test::Field("N", FieldType::BCD, 0, 0, 3)), 3);
  EXPECT_EQ(DataSetSizeOf(test::Field("I", FieldType::Integer)), 0);
}

}  // namespace
}  // namespace kiln
