/*
 * Exercises TTableHeader's fixed-size image through Encode and Decode, CreateNew and Empty, and
 * the open-time checks that raise engine errors. It also tests the wrapping counters and the
 * free-record chain. SampleHeader gives each field a distinct value so a misplaced offset shows.
 * Slots provides record images that FreeSlot and TakeFreeSlot write status bytes and chain links
 * into.
 */
#include "engine/table/table_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>

#include "engine/core/data_engine.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

using test::EngineCodeOf;
using test::Hex;
using test::ToHex;

constexpr std::int32_t kMaxInt = std::numeric_limits<std::int32_t>::max();

// Every field is set, including a negative last_auto_inc and encrypted true, so each region of the
// image holds a value that can be recognised.
TTableHeader SampleHeader() {
  TTableHeader h = TTableHeader::CreateNew(kBuiltInSignatureDigest);
  h.change_counter = 0x01020304;
  h.first_free_record = 7;
  h.next_record_number = 61;
  h.last_record_id = 60;
  h.last_auto_inc = -3;
  h.record_count = 59;
  h.record_size = 136;
  h.field_count = 5;
  h.blob_field_count = 1;
  h.blob_block_size = 256;
  h.blob_change_counter = 9;
  h.index_page_size = 1024;
  h.SetLastUpdated(43528.5);  // 2019-03-04 12:00
  h.description = "Insurance plans";
  h.encrypted = true;
  for (std::size_t i = 0; i < h.password_check.size(); ++i) h.password_check[i] = static_cast<std::uint8_t>(0xA0 + i);
  h.user_major_version = 2;
  h.user_minor_version = 0x0304;
  return h;
}

TEST(TableHeader, EncodesEveryFieldAtItsOffset) {
  std::array<std::uint8_t, kTableHeaderSize> image;
  // Prefilling with 0xEE makes any byte that Encode leaves unwritten fail the zero checks below.
  image.fill(0xEE);
  SampleHeader().Encode(image);
  struct Case {
    std::size_t offset;
    const char* bytes;
  } cases[] = {
      {0, "04 03 02 01"},
      {4, "00 00 00 00"},
      {8, "06"},
      {9, "8a be 8e 59 23 64 cb 40 3d 71 d2 e3 bc 64 d0 01"},
      {25, "07 00 00 00"},
      {29, "3d 00 00 00"},
      {33, "3c 00 00 00"},
      {37, "fd ff ff ff"},
      {41, "3b 00 00 00"},
      {45, "88 00"},
      {47, "05 00"},
      {49, "01 00"},
      {51, "00 01 00 00"},
      {55, "09 00 00 00"},
      {59, "00 04 00 00"},
      {63, "00 00 00 00 a3 d6 23 c1"},  // 43528.5 - 693594.0, negative as stored
      {71, "0f 49 6e 73 75 72 61 6e 63 65 20 70 6c 61 6e 73 00"},
      {172, "01"},
      {173, "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af"},
      {189, "00 00 00 00"},
      {193, "02 00 04 03"},
      {197, "01"},  // header-modified flag as it stands at the write
  };
  // Integers are stored least significant byte first: change_counter 0x01020304 appears as 04 03
  // 02 01 at offset 0, and record_size 136 as 88 00 at offset 45.
  for (const Case& c : cases) {
    auto expected = Hex(c.bytes);
    EXPECT_EQ(ToHex(image.data() + c.offset, expected.size()), ToHex(expected.data(), expected.size()))
        << "offset " << c.offset;
  }
  // The description's length byte 15 sits at 71, its text at 72..86 and a zero at 87; every later
  // byte up to the encrypted flag at 172 must be zero.
  for (std::size_t i = 88; i < 172; ++i) EXPECT_EQ(image[i], 0) << "description area byte " << i;
  // A fatal assertion stops at the first nonzero reserved byte rather than reporting each of them.
  for (std::size_t i = 198; i < kTableHeaderSize; ++i) ASSERT_EQ(image[i], 0) << "reserved byte " << i;
}

TEST(TableHeader, DecodeRestoresWhatEncodeWroteAndResetsTheModifiedFlag) {
  TTableHeader original = SampleHeader();
  std::array<std::uint8_t, kTableHeaderSize> image;
  original.Encode(image);
  TTableHeader decoded = TTableHeader::Decode(image);
  // Decode clears modified, so the original flag is restored before re-encoding; otherwise byte
  // 197 would differ.
  EXPECT_FALSE(decoded.modified);
  decoded.modified = original.modified;
  std::array<std::uint8_t, kTableHeaderSize> again;
  decoded.Encode(again);
  EXPECT_EQ(image, again);
  EXPECT_DOUBLE_EQ(decoded.LastUpdated(), 43528.5);
  EXPECT_EQ(decoded.description, "Insurance plans");
  EXPECT_EQ(decoded.user_minor_version, 0x0304);
}

TEST(TableHeader, DescriptionIsCutToItsArea) {
  TTableHeader h;
  h.description = std::string(150, 'd');
  std::array<std::uint8_t, kTableHeaderSize> image;
  h.Encode(image);
  // 150 characters are cut to 100: the length byte reads 100 and the text fills 72..171, ending
  // just before the flag at 172.
  EXPECT_EQ(image[71], 100);
  EXPECT_EQ(image[172], 0);  // the encrypted flag is untouched
  EXPECT_EQ(TTableHeader::Decode(image).description, std::string(100, 'd'));
}

TEST(TableHeader, CreateNewAndEmpty) {
  TTableHeader h = TTableHeader::CreateNew(kBuiltInSignatureDigest);
  EXPECT_EQ(h.version, 6);
  EXPECT_EQ(h.next_record_number, 1);
  EXPECT_EQ(h.change_counter, 0);
  EXPECT_EQ(h.index_page_size, 4096);
  EXPECT_EQ(h.blob_block_size, 512);
  EXPECT_TRUE(h.modified);

  h = SampleHeader();
  h.modified = false;
  // Empty resets the counters and the free chain and marks the header modified, but leaves the
  // structure fields alone.
  h.Empty();
  EXPECT_EQ(h.change_counter, 0);
  EXPECT_EQ(h.first_free_record, 0);
  EXPECT_EQ(h.next_record_number, 1);
  EXPECT_EQ(h.last_record_id, 0);
  EXPECT_EQ(h.last_auto_inc, 0);
  EXPECT_EQ(h.record_count, 0);
  EXPECT_TRUE(h.modified);
  EXPECT_EQ(h.record_size, 136);  // the structure stays
}

TEST(TableHeader, StampWriteAdvancesTheCounterAndWraps) {
  TTableHeader h;
  h.change_counter = kMaxInt;
  h.StampWrite(45000.25);
  // change_counter wraps the way two's-complement arithmetic does, from max to min, unlike
  // Successor, which wraps to 1.
  EXPECT_EQ(h.change_counter, std::numeric_limits<std::int32_t>::min());
  EXPECT_DOUBLE_EQ(h.LastUpdated(), 45000.25);
}

// Versions below 6 raise KILN_OLDVERSION and versions above 6 raise KILN_BADSIGNATURE. The
// signature must equal the configured or built-in digest, and more than 1,024 fields raise
// KILN_HEADERCORRUPT. The last case shows the version check comes before the signature check.
TEST(TableHeader, OpeningChecks) {
  TSignatureDigest configured{};
  configured.fill(0x11);
  struct Case {
    const char* name;
    std::uint8_t version;
    bool configured_signature;
    bool builtin_signature;
    std::uint16_t field_count;
    EngineErrorCode expected;
  } cases[] = {
      {"current version, built-in signature", 6, false, true, 3, 0},
      {"configured signature", 6, true, false, 3, 0},
      {"version byte 0", 0, false, true, 3, KILN_OLDVERSION},
      {"version byte 5", 5, false, true, 3, KILN_OLDVERSION},
      {"version byte 7", 7, false, true, 3, KILN_BADSIGNATURE},
      {"version byte 255", 255, false, true, 3, KILN_BADSIGNATURE},
      {"foreign signature", 6, false, false, 3, KILN_BADSIGNATURE},
      {"1,024 fields", 6, false, true, 1024, 0},
      {"1,025 fields", 6, false, true, 1025, KILN_HEADERCORRUPT},
      {"version before signature", 5, false, false, 3, KILN_OLDVERSION},
  };
  for (const Case& c : cases) {
    TTableHeader h;
    h.version = c.version;
    h.signature = c.configured_signature ? configured : c.builtin_signature ? kBuiltInSignatureDigest : TSignatureDigest{};
    h.field_count = c.field_count;
    TDataEngine engine;
    EXPECT_EQ(EngineCodeOf([&] { h.CheckOnOpen(configured, kBuiltInSignatureDigest, engine, "Provider"); }),
              c.expected)
        << c.name;
  }
}

TEST(TableHeader, OpeningErrorsNameTheTable) {
  TTableHeader h;
  h.version = 5;
  TDataEngine engine;
  try {
    h.CheckOnOpen(kBuiltInSignatureDigest, kBuiltInSignatureDigest, engine, "Provider");
    FAIL() << "nothing raised";
  } catch (const EKilnEngineError& error) {
    // The message carries the error number and the table name passed to CheckOnOpen.
    EXPECT_STREQ(error.what(), "Kiln Engine Error # 12035 The table 'Provider' is not the correct version");
  }
}

TEST(TableHeader, CountersWrapToOne) {
  EXPECT_EQ(TTableHeader::Successor(0), 1);
  EXPECT_EQ(TTableHeader::Successor(41), 42);
  EXPECT_EQ(TTableHeader::Successor(kMaxInt), 1);

  TTableHeader h;
  h.last_record_id = kMaxInt;
  // NextRecordId only computes the value; CommitRecordId is what stores it.
  EXPECT_EQ(h.NextRecordId(), 1);
  h.CommitRecordId(h.NextRecordId());
  EXPECT_EQ(h.last_record_id, 1);  // the wrapped value is kept, not lost to max
  EXPECT_EQ(h.NextRecordId(), 2);

  h.blob_change_counter = kMaxInt;
  // NextBlobStamp advances and stores the counter in one call.
  EXPECT_EQ(h.NextBlobStamp(), 1);
  EXPECT_EQ(h.blob_change_counter, 1);
}

TEST(TableHeader, AutoIncCommitKeepsTheLargerValue) {
  TTableHeader h;
  h.last_auto_inc = 10;
  EXPECT_EQ(h.NextAutoIncValue(), 11);
  h.CommitAutoIncValue(11);
  EXPECT_EQ(h.last_auto_inc, 11);
  h.CommitAutoIncValue(50);  // a larger value given by the caller raises the counter
  EXPECT_EQ(h.last_auto_inc, 50);
  h.CommitAutoIncValue(20);  // a smaller one does not lower it
  EXPECT_EQ(h.last_auto_inc, 50);
  h.last_auto_inc = kMaxInt;
  // At max the next value wraps to 1, and committing it lowers the counter to 1, whereas the
  // smaller 20 above was ignored.
  h.CommitAutoIncValue(h.NextAutoIncValue());
  EXPECT_EQ(h.last_auto_inc, 1);
}

// Record images of `count` slots, each 32 bytes, all active.
struct Slots {
  explicit Slots(int count) : images(count, std::vector<std::uint8_t>(32, 0)) {}
  // Record numbers are 1-based, so slot n is images[n - 1].
  std::span<std::uint8_t> operator[](std::int32_t n) { return images[n - 1]; }
  std::int32_t LinkOf(std::int32_t n) {
    std::int32_t link;
    // The link is the 4 bytes after the status byte at 0, read in host byte order.
    std::memcpy(&link, images[n - 1].data() + 1, 4);
    return link;
  }
  std::vector<std::vector<std::uint8_t>> images;
};

// FreeSlot pushes onto the chain: it sets the slot's status byte to 1, links it to the previous
// head and makes it first_free_record. Slots are taken back last freed first, and appends from
// next_record_number begin only once the chain is empty.
TEST(TableHeader, FreeChainReusesDeletedSlotsLastDeletedFirst) {
  TTableHeader h;
  h.next_record_number = 11;  // records 1..10 exist
  Slots slots(10);

  h.FreeSlot(3, slots[3]);
  h.FreeSlot(7, slots[7]);
  EXPECT_EQ(h.first_free_record, 7);
  EXPECT_EQ(slots[7][0], 1);
  EXPECT_EQ(slots.LinkOf(7), 3);
  EXPECT_EQ(slots[3][0], 1);
  EXPECT_EQ(slots.LinkOf(3), 0);

  EXPECT_FALSE(h.NextSlotAppends());
  EXPECT_EQ(h.NextSlot(), 7);
  EXPECT_EQ(h.TakeFreeSlot(slots[7]), 7);
  EXPECT_EQ(h.NextSlot(), 3);
  EXPECT_EQ(h.TakeFreeSlot(slots[3]), 3);
  EXPECT_TRUE(h.NextSlotAppends());
  EXPECT_EQ(h.NextSlot(), 11);
  EXPECT_EQ(h.TakeAppendSlot(), 11);
  EXPECT_EQ(h.next_record_number, 12);
}

// TakeFreeSlot checks the head before popping it. Status 0, a link equal to next_record_number
// (11), a negative link and a link to the head itself (4) are each refused with 0, leaving
// first_free_record unchanged.
TEST(TableHeader, CorruptChainHeadIsRefused) {
  struct Case {
    const char* name;
    std::uint8_t status;
    std::int32_t link;
  } cases[] = {
      {"head not deleted", 0, 0},
      {"link past the last record", 1, 11},
      {"negative link", 1, -1},
      {"link to itself", 1, 4},
  };
  for (const Case& c : cases) {
    TTableHeader h;
    h.next_record_number = 11;
    h.first_free_record = 4;
    std::vector<std::uint8_t> head(32, 0);
    head[0] = c.status;
    std::memcpy(head.data() + 1, &c.link, 4);
    EXPECT_EQ(h.TakeFreeSlot(head), 0) << c.name;
    EXPECT_EQ(h.first_free_record, 4) << c.name;
  }
}

TEST(TableHeader, AppendStopsAtTheLargestRecordNumber) {
  TTableHeader h;
  h.next_record_number = kMaxInt;
  // At the largest record number TakeAppendSlot returns 0 and leaves next_record_number unchanged
  // instead of overflowing it.
  EXPECT_EQ(h.TakeAppendSlot(), 0);
  EXPECT_EQ(h.next_record_number, kMaxInt);
}

}  // namespace
}  // namespace kiln
