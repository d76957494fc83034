/*
 * Tests TRecordView and TConstRecordView, which read and write one record image in place.
 * RecordTest lays out the every-type table once and holds a zeroed buffer of its record size. Each
 * field is a null flag byte at its offset followed by physical_size value bytes, and the header in
 * front of the fields holds status, link, RecordID and an MD5 hash. Setters convert, round, trim
 * and range-check before writing, null fields read as empty, and misuse throws. ComputeRecordHash
 * and UpdateRecordHash digest the field bytes with BLOB references masked out.
 */
#include "engine/table/record_view.h"

#include <gtest/gtest.h>

#include <nettle/md5.h>

#include <functional>
#include <stdexcept>

#include "engine/core/data_engine.h"
#include "engine/table/table_format_support.h"
#include "engine/table/table_structure.h"

namespace kiln {
namespace {

using test::Hex;
using test::ToHex;

// A record of the every-type table (224 bytes).
class RecordTest : public ::testing::Test {
 protected:
  // The engine is only needed during layout; the buffer starts all zero, so every field begins
  // null.
  RecordTest() {
    TDataEngine engine;
    structure_.SetFieldDefinitions(test::AllTypesFields(), engine, "All");
    bytes_.assign(structure_.Header().record_size, 0);
  }

  const TFieldDefinition& F(const char* name) const { return *structure_.FieldNamed(name); }
  TRecordView View() { return TRecordView(bytes_); }
  // Null flag and value bytes of a field, as hex.
  std::string Stored(const char* name) const {
    const TFieldDefinition& f = F(name);
    return ToHex(bytes_.data() + f.offset, f.physical_size + 1u);
  }
  // Pads an expected hex list with zeros to the same flag-plus-value length, so each case lists
  // only its significant bytes.
  std::string Padded(const char* name, const char* hex) const {
    auto bytes = Hex(hex);
    bytes.resize(F(name).physical_size + 1u, 0);
    return ToHex(bytes.data(), bytes.size());
  }

  TTableStructure structure_;
  std::vector<std::uint8_t> bytes_;
};

// Every case must start null, store exactly the listed bytes after flag 01, become non-null and
// read back through a const view. Numbers are stored little-endian, dates as day numbers, times as
// milliseconds of the day, and timestamps as milliseconds held in a double.
TEST_F(RecordTest, EveryTypeIsStoredAtItsOffsetAndReadBack) {
  const std::string guid = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
  TBcd amount = *StrToBcd("46.55", 10, 2);
  struct Case {
    const char* field;
    std::function<void(TRecordView&)> store;
    const char* stored;  // flag and value; zero-padded to the physical size
    std::function<void(const TConstRecordView&)> check;
  } cases[] = {
      {"Name", [&](TRecordView& r) { r.SetString(F("Name"), "Ab"); }, "01 41 62",
       [&](const TConstRecordView& r) { EXPECT_EQ(r.GetString(F("Name")), "Ab"); }},
      {"Fixed", [&](TRecordView& r) { r.SetString(F("Fixed"), "x  "); }, "01 78 20 20",
       [&](const TConstRecordView& r) { EXPECT_EQ(r.GetString(F("Fixed")), "x  "); }},
      {"Wide", [&](TRecordView& r) { r.SetWideString(F("Wide"), u"\u00E9\u20AC"); }, "01 e9 00 ac 20",
       [&](const TConstRecordView& r) {
         EXPECT_EQ(r.GetWideString(F("Wide")), u"\u00E9\u20AC");
         // Reading a wide field as a narrow string turns each UTF-16 unit into one byte, so two
         // units give two bytes.
         EXPECT_EQ(r.GetString(F("Wide")), "\xE9\x80");
       }},
      {"Guid", [&](TRecordView& r) { r.SetString(F("Guid"), guid); },
       "01 7b 30 46 38 46 41 44 35 42 2d 44 39 43 42 2d 34 36 39 46 2d 41 31 36 35 2d 37 30 38 36 37 37 32 38 39 35 30 45 7d",
       [&](const TConstRecordView& r) { EXPECT_EQ(r.GetString(F("Guid")), guid); }},
      {"Born", [&](TRecordView& r) { r.SetDate(F("Born"), 737122); }, "01 62 3f 0b 00",  // 2019-03-04
       [&](const TConstRecordView& r) {
         // Day number 737122 and TDateTime 43528.0 name the same day; the two counts differ by
         // 693594.
         EXPECT_EQ(r.GetDate(F("Born")), 737122);
         EXPECT_EQ(r.GetDateTime(F("Born")), 43528.0);
       }},
      {"Notes", [&](TRecordView& r) { r.SetBlobReference(F("Notes"), {7, 9}); }, "01 07 00 00 00 09 00 00 00",
       [&](const TConstRecordView& r) { EXPECT_EQ(r.GetBlobReference(F("Notes")), (TBlobReference{7, 9})); }},
      {"Active", [&](TRecordView& r) { r.SetBoolean(F("Active"), true); }, "01 01 00",
       [&](const TConstRecordView& r) { EXPECT_EQ(r.GetBoolean(F("Active")), true); }},
      {"Small", [&](TRecordView& r) { r.SetInteger(F("Small"), -2); }, "01 fe ff",
       [&](const TConstRecordView& r) { EXPECT_EQ(r.GetInteger(F("Small")), -2); }},
      {"Count", [&](TRecordView& r) { r.SetInteger(F("Count"), 0x12345678); }, "01 78 56 34 12",
       [&](const TConstRecordView& r) { EXPECT_EQ(r.GetInteger(F("Count")), 0x12345678); }},
      {"Id", [&](TRecordView& r) { r.SetInteger(F("Id"), -7); }, "01 f9 ff ff ff",
       [&](const TConstRecordView& r) { EXPECT_EQ(r.GetInteger(F("Id")), -7); }},
      {"Ratio", [&](TRecordView& r) { r.SetFloat(F("Ratio"), 1.5); }, "01 00 00 00 00 00 00 f8 3f",
       [&](const TConstRecordView& r) { EXPECT_EQ(r.GetFloat(F("Ratio")), 1.5); }},
      {"Price", [&](TRecordView& r) { r.SetFloat(F("Price"), -2.25); }, "01 00 00 00 00 00 00 02 c0",
       [&](const TConstRecordView& r) { EXPECT_EQ(r.GetFloat(F("Price")), -2.25); }},
      {"Amount", [&](TRecordView& r) { r.SetBcd(F("Amount"), amount); },
       "01 20 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 46 55",  // precision 32, 2 places
       [&](const TConstRecordView& r) {
         // 46.55 with four implied currency places reads as 465500.
         EXPECT_EQ(r.GetCurrency(F("Amount")), 465500);
         EXPECT_EQ(BcdToStr(*r.GetBcd(F("Amount"))), "46.55");
       }},
      {"Raw", [&](TRecordView& r) { r.SetBytes(F("Raw"), Hex("01 02 03")); }, "01 01 02 03",
       [&](const TConstRecordView& r) { EXPECT_EQ(r.GetBytes(F("Raw")), Hex("01 02 03 00 00 00")); }},
      {"At", [&](TRecordView& r) { r.SetTime(F("At"), 36672013); }, "01 0d 92 2f 02",  // 10:11:12.013
       [&](const TConstRecordView& r) { EXPECT_EQ(r.GetTime(F("At")), 36672013); }},
      {"Stamp", [&](TRecordView& r) { r.SetTimestamp(F("Stamp"), 63687377472013.0); },
       "01 80 06 65 c1 2f f6 cc 42",
       [&](const TConstRecordView& r) {
         // 63687377472013 ms is 737122 × 86400000 + 36672013, the same day and time of day as the
         // Born and At cases.
         EXPECT_EQ(r.GetTimestamp(F("Stamp")), 63687377472013.0);
         EXPECT_EQ(FormatTimestampMSecs(*r.GetTimestamp(F("Stamp"))), "2019-03-04 10:11:12.013");
       }},
      {"Port", [&](TRecordView& r) { r.SetInteger(F("Port"), 65535); }, "01 ff ff",
       [&](const TConstRecordView& r) { EXPECT_EQ(r.GetInteger(F("Port")), 65535); }},
      {"Var", [&](TRecordView& r) { r.SetBytes(F("Var"), {}); }, "01",  // empty: zero-filled, not null
       [&](const TConstRecordView& r) { EXPECT_EQ(r.GetBytes(F("Var")), Hex("00 00 00 00 00")); }},
      {"Big", [&](TRecordView& r) { r.SetInteger(F("Big"), -1); }, "01 ff ff ff ff ff ff ff ff",
       [&](const TConstRecordView& r) { EXPECT_EQ(r.GetInteger(F("Big")), -1); }},
  };
  // A single view serves all cases, and each store is checked through a fresh TConstRecordView
  // over the same bytes.
  TRecordView record = View();
  for (const Case& c : cases) {
    EXPECT_TRUE(record.IsNull(F(c.field))) << c.field;
    c.store(record);
    EXPECT_EQ(Stored(c.field), Padded(c.field, c.stored)) << c.field;
    EXPECT_FALSE(record.IsNull(F(c.field))) << c.field;
    c.check(TConstRecordView(bytes_));
  }
  // Nothing strayed into the header or the padding.
  for (std::size_t i = 0; i < kRecordHeaderSize; ++i) EXPECT_EQ(bytes_[i], 0) << i;
  // The fields end at byte 217; the rest of the 224-byte record is padding and must stay zero.
  for (std::size_t i = 217; i < bytes_.size(); ++i) EXPECT_EQ(bytes_[i], 0) << i;
  // And null clears flag and value again.
  for (const Case& c : cases) {
    // SetNull zeroes the value bytes as well as the flag.
    record.SetNull(F(c.field));
    EXPECT_EQ(Stored(c.field), Padded(c.field, "00")) << c.field;
  }
}

// The buffer is all zero, so every field is null; the BLOB reference reads as a default
// TBlobReference rather than as an empty result.
TEST_F(RecordTest, NullFieldsReadAsNothing) {
  TConstRecordView record(bytes_);
  EXPECT_FALSE(record.GetString(F("Name")));
  EXPECT_FALSE(record.GetWideString(F("Wide")));
  EXPECT_FALSE(record.GetInteger(F("Count")));
  EXPECT_FALSE(record.GetFloat(F("Ratio")));
  EXPECT_FALSE(record.GetBoolean(F("Active")));
  EXPECT_FALSE(record.GetDateTime(F("Stamp")));
  EXPECT_FALSE(record.GetBcd(F("Amount")));
  EXPECT_FALSE(record.GetBytes(F("Raw")));
  EXPECT_EQ(record.GetBlobReference(F("Notes")), TBlobReference{});
}

// Variable strings lose trailing blanks, tabs, CR and LF but keep leading blanks, and an empty or
// all-blank result is null. A NUL ends the text, and text is cut to the field's 10 characters
// before trimming. Character case also applies to single-byte letters beyond ASCII. Fixed strings
// keep trailing blanks, so only empty text is null there.
TEST_F(RecordTest, StringStorageRules) {
  struct Case {
    const char* field;
    std::string text;
    CharacterCase character_case;
    std::optional<std::string> expected;
  } cases[] = {
      {"Name", "Code  ", CharacterCase::AsEntered, "Code"},
      {"Name", "Tab\t\r\n ", CharacterCase::AsEntered, "Tab"},
      {"Name", "  lead", CharacterCase::AsEntered, "  lead"},
      {"Name", "", CharacterCase::AsEntered, std::nullopt},
      {"Name", "    ", CharacterCase::AsEntered, std::nullopt},
      {"Name", std::string("\0abc", 4), CharacterCase::AsEntered, std::nullopt},
      {"Name", std::string("ab\0cd", 5), CharacterCase::AsEntered, "ab"},
      {"Name", "0123456789AB", CharacterCase::AsEntered, "0123456789"},  // cut to 10
      {"Name", "123456789  X", CharacterCase::AsEntered, "123456789"},  // cut, then trimmed
      {"Name", "M\xFCller \x9A", CharacterCase::Upper, "M\xDCLLER \x8A"},
      {"Name", "M\xDCLLER", CharacterCase::Lower, "m\xFCller"},
      {"Fixed", "ab  ", CharacterCase::AsEntered, "ab  "},
      {"Fixed", "    ", CharacterCase::AsEntered, "    "},
      {"Fixed", "", CharacterCase::AsEntered, std::nullopt},
      {"Wide", "caf\xE9   ", CharacterCase::Upper, "CAF\xC9"},
      {"Wide", "  ", CharacterCase::AsEntered, std::nullopt},
  };
  for (const Case& c : cases) {
    TFieldDefinition field = F(c.field);
    field.character_case = c.character_case;
    // Filling with 0xAB before each store shows that the setter zeroes the area past the text
    // instead of leaving earlier bytes.
    std::fill(bytes_.begin(), bytes_.end(), 0xAB);
    TRecordView record = View();
    record.SetString(field, c.text);
    EXPECT_EQ(record.GetString(field), c.expected) << c.field << " '" << c.text << "'";
    // The area past the text is zero: no stale bytes survive.
    std::size_t used = c.expected ? c.expected->size() * (field.IsWide() ? 2 : 1) : 0;
    // The check runs from just after the stored text to the last value byte; used is measured in
    // bytes, two per wide character.
    for (std::size_t i = field.offset + 1 + used; i < field.offset + 1u + field.physical_size; ++i)
      ASSERT_EQ(bytes_[i], 0) << c.field << " '" << c.text << "' byte " << i;
  }
}

TEST_F(RecordTest, WideTextIsCutToItsSizeInUnits) {
  TRecordView record = View();
  record.SetWideString(F("Wide"), u"abcdefgh");
  EXPECT_EQ(record.GetWideString(F("Wide")), u"abcde");
  // Five two-byte units fill offset + 1 through offset + 10, so offset + 11 is the area's last
  // byte.
  EXPECT_EQ(bytes_[F("Wide").offset + 11], 0);  // the last byte of the area stays zero
}

// A boolean is a two-byte word written as 0 or 1, and any non-zero word reads as true.
TEST_F(RecordTest, BooleansReadAnyNonZeroWordAsTrue) {
  TRecordView record = View();
  record.SetBoolean(F("Active"), false);
  EXPECT_EQ(Stored("Active"), "01 00 00");
  EXPECT_EQ(record.GetBoolean(F("Active")), false);
  bytes_[F("Active").offset + 2] = 0x80;  // stored 0x8000 by someone else
  EXPECT_EQ(record.GetBoolean(F("Active")), true);
  record.SetBoolean(F("Active"), true);
  EXPECT_EQ(Stored("Active"), "01 01 00");
}

// The field keeps 2 places, so 1.2345 (12345) stores as 1.23 (12300), and -1.2355 rounds half away
// from zero to -1.24 (-12400).
TEST_F(RecordTest, BcdIsRoundedToTheFieldsPlaces) {
  TRecordView record = View();
  record.SetCurrency(F("Amount"), 12345);  // 1.2345
  EXPECT_EQ(record.GetCurrency(F("Amount")), 12300);
  record.SetCurrency(F("Amount"), -12355);  // -1.2355, half away from zero
  EXPECT_EQ(record.GetCurrency(F("Amount")), -12400);
  EXPECT_EQ(bytes_[F("Amount").offset + 2], 0x82);  // sign bit and 2 places
  // 0.005 given at 3 places is stored at 2 and rounds up to 0.01.
  record.SetBcd(F("Amount"), *StrToBcd("0.005", 10, 3));
  EXPECT_EQ(BcdToStr(*record.GetBcd(F("Amount"))), "0.01");
}

// Each integer type is checked against its own width: SmallInt above 32767, Word below 0 and
// Integer at 2^31 all throw out_of_range.
TEST_F(RecordTest, IntegerRangeIsTheFieldsWidth) {
  TRecordView record = View();
  EXPECT_THROW(record.SetInteger(F("Small"), 32768), std::out_of_range);
  EXPECT_THROW(record.SetInteger(F("Port"), -1), std::out_of_range);
  EXPECT_THROW(record.SetInteger(F("Count"), 1LL << 31), std::out_of_range);
  // A rejected value leaves the field untouched, so it is still null.
  EXPECT_TRUE(record.IsNull(F("Small")));
  record.SetInteger(F("Small"), -32768);
  EXPECT_EQ(record.GetInteger(F("Small")), -32768);
}

// A reference whose first member is 0 counts as null, so storing it clears both flag and value,
// even over a real reference.
TEST_F(RecordTest, BlobReferenceZeroIsNull) {
  TRecordView record = View();
  record.SetBlobReference(F("Notes"), {3, 4});
  record.SetBlobReference(F("Notes"), {0, 5});
  EXPECT_TRUE(record.IsNull(F("Notes")));
  EXPECT_EQ(Stored("Notes"), Padded("Notes", "00"));
}

// SetDateTime converts the data-set form to each field's storage: the date keeps the day, the time
// keeps milliseconds of the day, and the timestamp keeps both.
TEST_F(RecordTest, DateTimesFromAndToTheDataSetForm) {
  TRecordView record = View();
  TDateTime value = 43528.0 + (10 * 3600 + 11 * 60 + 12) / 86400.0;
  record.SetDateTime(F("Born"), value);
  record.SetDateTime(F("At"), value);
  record.SetDateTime(F("Stamp"), value);
  EXPECT_EQ(record.GetDate(F("Born")), 737122);
  // 10:11:12 is 36672 seconds, which is 36672000 ms.
  EXPECT_EQ(record.GetTime(F("At")), 36672000);
  EXPECT_EQ(FormatTimestampMSecs(*record.GetTimestamp(F("Stamp"))), "2019-03-04 10:11:12.000");
  EXPECT_NEAR(*record.GetDateTime(F("Stamp")), value, 1e-9);
}

TEST_F(RecordTest, HeaderBytesAndPseudoFields) {
  TRecordView record = View();
  record.SetStatus(0);
  record.SetLink(0x0A0B0C0D);
  record.SetRecordID(0x11223344);
  TRecordHash hash;
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i + 1);
  record.SetRecordHash(hash);
  // The header puts status at byte 0, the link at bytes 1 to 4 and RecordID at bytes 5 to 8 (both
  // little-endian), and the 16 hash bytes at 9 to 24.
  EXPECT_EQ(ToHex(bytes_.data(), 25),
            "00 0d 0c 0b 0a 44 33 22 11 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10");
  EXPECT_EQ(record.RecordID(), 0x11223344);
  EXPECT_EQ(record.RecordHash(), hash);
  // RecordID and RecordHash read as fields too, and are never null.
  const TFieldDefinition& id = *structure_.FieldByNumber(kRecordIdFieldNumber);
  // The RecordID and RecordHash pseudo fields are found by number and read from the header; they
  // cannot be made null.
  const TFieldDefinition& digest = *structure_.FieldByNumber(kRecordHashFieldNumber);
  EXPECT_FALSE(record.IsNull(id));
  EXPECT_EQ(record.GetInteger(id), 0x11223344);
  EXPECT_EQ(record.GetBytes(digest), std::vector<std::uint8_t>(hash.begin(), hash.end()));
  EXPECT_THROW(record.SetNull(id), std::invalid_argument);
}

// AfterLoad and BeforeSave swap the link between its in-memory and on-disk forms only for active
// records; a deleted record keeps its link.
TEST_F(RecordTest, LinkBytesOnDiskAndInMemory) {
  TRecordView record = View();
  record.AfterLoad(42);
  EXPECT_EQ(record.Link(), 42);  // an active record carries its own number
  record.BeforeSave();
  EXPECT_EQ(record.Link(), 0);  // and is written with 0
  record.SetStatus(kRecordDeleted);
  record.SetLink(17);
  record.AfterLoad(42);
  record.BeforeSave();
  EXPECT_EQ(record.Link(), 17);  // a deleted record keeps its chain link
  EXPECT_TRUE(record.IsDeleted());
}

// A getter or setter of the wrong type throws invalid_argument, and a field whose bytes would
// leave the value area throws out_of_range, before any byte is written.
TEST_F(RecordTest, MisuseIsRefusedInsteadOfTouchingMemory) {
  TRecordView record = View();
  EXPECT_THROW(record.SetInteger(F("Name"), 1), std::invalid_argument);
  EXPECT_THROW(record.GetString(F("Count")), std::invalid_argument);
  TFieldDefinition outside = F("Big");
  // Offset 220 plus a flag byte and 8 value bytes ends at 229, past the 224-byte record.
  outside.offset = 220;
  EXPECT_THROW(record.SetInteger(outside, 1), std::out_of_range);
  EXPECT_THROW(record.GetInteger(outside), std::out_of_range);
  TFieldDefinition in_header = F("Count");
  // Offset 3 lies inside the header, which the value area does not include.
  in_header.offset = 3;
  EXPECT_THROW(record.SetInteger(in_header, 1), std::out_of_range);
  std::vector<std::uint8_t> short_image(10);
  // Ten bytes are fewer than the 25-byte header, so even reading RecordID is refused.
  EXPECT_THROW(TConstRecordView(short_image).RecordID(), std::out_of_range);
}

// ComputeRecordHash digests bytes 25 to the end. For each BLOB field in the given list, its flag
// and reference are first zeroed in a copy, so changing only a BLOB reference leaves the hash
// unchanged.
TEST_F(RecordTest, RecordHashIsTheMd5OfTheFieldBytes) {
  TRecordView record = View();
  record.SetString(F("Name"), "Smith");
  record.SetInteger(F("Count"), 5);
  // Without BLOB fields: MD5 of bytes 25..end as they are.
  std::vector<TFieldDefinition> no_blobs = {F("Name"), F("Count")};
  // The expected digest is computed directly with nettle's MD5 over bytes 25 onward.
  md5_ctx context;
  md5_init(&context);
  md5_update(&context, bytes_.size() - 25, bytes_.data() + 25);
  TRecordHash expected;
  md5_digest(&context, expected.size(), expected.data());
  EXPECT_EQ(ComputeRecordHash(bytes_, no_blobs), expected);

  // With the BLOB field, its flag and reference are left out of the digest.
  TRecordHash with_blob = ComputeRecordHash(bytes_, structure_.Fields());
  record.SetBlobReference(F("Notes"), {12, 99});
  EXPECT_EQ(ComputeRecordHash(bytes_, structure_.Fields()), with_blob);
  std::vector<std::uint8_t> unchanged = bytes_;
  // UpdateRecordHash writes the digest into the header only; the field bytes compared below stay
  // as they were.
  record.UpdateRecordHash(structure_.Fields());
  EXPECT_EQ(record.RecordHash(), with_blob);
  EXPECT_TRUE(std::equal(bytes_.begin() + 25, bytes_.end(), unchanged.begin() + 25));  // only the copy was zeroed

  // The header bytes (status, link, RecordID, the hash itself) do not count.
  record.SetRecordID(77);
  record.SetLink(3);
  EXPECT_EQ(ComputeRecordHash(bytes_, structure_.Fields()), with_blob);
  // Any field byte does.
  record.SetInteger(F("Count"), 6);
  // Changing an integer value changes the hash.
  EXPECT_NE(ComputeRecordHash(bytes_, structure_.Fields()), with_blob);
}

}  // namespace
}  // namespace kiln
