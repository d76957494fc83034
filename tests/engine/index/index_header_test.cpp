// Index file header and descriptor images at their exact offsets.
#include <gtest/gtest.h>

#include <limits>

#include "engine/index/index_descriptor.h"
#include "engine/index/index_header.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

using test::ToHex;

TEST(IndexHeaderImage, FieldsAtTheirOffsets) {
  TIndexHeader h;
  h.change_counter = -2;
  h.signature = {0x11, 0x22};
  h.first_free_page = 0x0304;
  h.next_page = 0x0506;
  h.secondary_count = 30;
  h.root_pages[0] = 7;
  h.root_pages[31] = 8;
  h.aux_pages[31] = 9;
  h.changed = true;
  std::array<std::uint8_t, kIndexHeaderSize> image;
  image.fill(0xEE);
  h.Encode(image);
  // The fields are little-endian: counter -2 at 0, version 6 at 8, the signature from 9 padded
  // with zeros through 24, free page at 25, next page at 29 and secondary count 30 at 33.
  EXPECT_EQ(ToHex(image.data(), 34),
            "fe ff ff ff 00 00 00 00 06 11 22 00 00 00 00 00 00 00 00 00 00 00 00 00 00 04 03 00 00 06 05 00 00 1e");
  EXPECT_EQ(ToHex(&image[34], 4), "07 00 00 00");
  // Root pages are 32 four-byte slots from offset 34, so slot 31 starts at 158.
  EXPECT_EQ(ToHex(&image[34 + 31 * 4], 4), "08 00 00 00");
  // Aux pages follow at 162 in the same way and end just before the flag byte at 290.
  EXPECT_EQ(ToHex(&image[162 + 31 * 4], 4), "09 00 00 00");
  EXPECT_EQ(image[290], 1);
  // The 0xEE fill shows that Encode writes zeros over the rest of the image.
  EXPECT_TRUE(std::all_of(image.begin() + 291, image.end(), [](std::uint8_t b) { return b == 0; }));
  TIndexHeader back = TIndexHeader::Decode(image);
  EXPECT_FALSE(back.changed);  // the flag at 290 is not read
  back.changed = true;
  std::array<std::uint8_t, kIndexHeaderSize> again;
  back.Encode(again);
  EXPECT_EQ(again, image);
  // PageCount is next_page - 1, so 0x0506 - 1 = 0x0505.
  EXPECT_EQ(back.PageCount(), 0x0505);
  EXPECT_EQ(PageOffset(1, 1024), 25088);
  EXPECT_EQ(PageOffset(3, 4096), 25088 + 2 * 4096);
}

TEST(IndexHeaderImage, EmptyKeepsTheIndexCount) {
  TIndexHeader h = TIndexHeader::CreateNew(kBuiltInSignatureDigest);
  h.change_counter = 5;
  h.next_page = 10;
  h.first_free_page = 4;
  h.secondary_count = 2;
  h.root_pages[1] = 3;
  h.aux_pages[31] = 6;
  h.changed = false;
  // Empty resets the counter, the page numbers and the links, but it keeps secondary_count and
  // marks the header changed.
  h.Empty();
  EXPECT_EQ(h.change_counter, 0);
  EXPECT_EQ(h.next_page, 1);
  EXPECT_EQ(h.first_free_page, 0);
  EXPECT_EQ(h.secondary_count, 2);
  EXPECT_EQ(h.root_pages[1], 0);
  EXPECT_EQ(h.aux_pages[31], 0);
  EXPECT_TRUE(h.changed);
  EXPECT_TRUE(h.IsValidPagePointer(0));
  // With next_page at 1, only 0, the null page pointer, is valid.
  EXPECT_FALSE(h.IsValidPagePointer(1));  // an empty file has no pages
  EXPECT_FALSE(h.IsValidPagePointer(-1));
}

// A damaged header's next page number names no pages, whatever its value.
TEST(IndexHeaderImage, ANextPageNumberBelowOneNamesNoPages) {
  for (std::int32_t next : {0, -5, std::numeric_limits<std::int32_t>::min()}) {
    TIndexHeader h;
    h.next_page = next;
    // Even INT_MIN gives a count of 0 instead of wrapping round.
    EXPECT_EQ(h.PageCount(), 0) << next;
    EXPECT_TRUE(h.IsValidPagePointer(0)) << next;
    EXPECT_FALSE(h.IsValidPagePointer(1)) << next;
    EXPECT_FALSE(h.IsValidPagePointer(std::numeric_limits<std::int32_t>::max())) << next;
  }
}

TEST(IndexDescriptorImage, FieldsAtTheirOffsets) {
  TIndexDescriptor d;
  d.name = "ByName";
  d.key_length = 0x0102;
  d.case_insensitive = true;
  d.unique = false;
  d.SetCompression(IndexCompression::icFull);
  d.SetFields({3, -2, 0x0405}, {true, false, true});
  d.no_counts = true;
  std::array<std::uint8_t, kIndexDescriptorSize> image;
  d.Encode(image);
  EXPECT_EQ(ToHex(image.data(), 7), "06 42 79 4e 61 6d 65");
  EXPECT_EQ(ToHex(&image[61], 2), "02 01");
  EXPECT_EQ(ToHex(&image[126], 8), "00 01 00 03 03 01 00 01");
  // Field numbers are stored as 16-bit little-endian values: 3, then -2 as fe ff, then 0x0405.
  EXPECT_EQ(ToHex(&image[259], 8), "03 00 fe ff 05 04 00 00");
  EXPECT_EQ(image[515], 1);
  EXPECT_EQ(TIndexDescriptor::Decode(image), d);
  // The descending option is set only when every key field is descending.
  EXPECT_FALSE(d.descending);
  d.SetFields({1, 2}, {true, true});
  EXPECT_TRUE(d.descending);
  d.SetFields({1, 2}, {true});
  EXPECT_FALSE(d.descending);
  // A name longer than 60 characters is cut on writing.
  d.name = std::string(70, 'N');
  d.Encode(image);
  // The length byte holds 60, and the key length at 61 is left intact.
  EXPECT_EQ(image[0], 60);
  EXPECT_EQ(image[61], 0x02);
}

}  // namespace
}  // namespace kiln
