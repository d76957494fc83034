/*
 * Tests the lock file's byte image. The image is a 4-byte little-endian change counter, then a
 * 4-byte length L that counts itself and the name list, then each name as a length byte followed
 * by its characters. Decode refuses inconsistent images, ignores bytes past L and treats an empty
 * file as an empty list.
 */
#include "engine/lock/lock_file_image.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kiln {
namespace {

using namespace std::string_literals;

TEST(LockFileImage, EncodesCounterLengthAndNames) {
  TLockFileImage image{.change_counter = 0x01020304, .names = {"Provider", "Address"}};
  // The counter 0x01020304 appears low byte first, and L is 0x15, which is 21.
  const std::string expected = "\x04\x03\x02\x01"s + "\x15\x00\x00\x00"s + "\x08Provider" + "\x07" + "Address";
  EXPECT_EQ(image.Encode(), expected);  // L = 4 + (8 + 1) + (7 + 1)

  const auto decoded = TLockFileImage::Decode(expected);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->change_counter, 0x01020304);
  EXPECT_EQ(decoded->names, image.names);
}

TEST(LockFileImage, EmptyFileAndEmptyListHaveNoSlots) {
  ASSERT_TRUE(TLockFileImage::Decode("").has_value());
  EXPECT_TRUE(TLockFileImage::Decode("")->names.empty());
  const std::string empty_list = TLockFileImage{.change_counter = 7}.Encode();
  // With no names, L counts only its own 4 bytes.
  EXPECT_EQ(empty_list, "\x07\x00\x00\x00\x04\x00\x00\x00"s);
  EXPECT_TRUE(TLockFileImage::Decode(empty_list)->names.empty());
}

TEST(LockFileImage, InconsistentImagesAreRefused) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"counter only", "\x01\x00\x00\x00"s},
      {"L below 4", "\x01\x00\x00\x00\x03\x00\x00\x00"s},
      {"L negative", "\x01\x00\x00\x00\xff\xff\xff\xff"s},
      {"L beyond the file", "\x01\x00\x00\x00\x0a\x00\x00\x00\x02" "ab"s},
      {"name running past L", "\x01\x00\x00\x00\x06\x00\x00\x00\x05" "abcdef"s},
  };
  // Each case must fail to decode; its name is printed when it does not.
  for (const auto& c : cases) EXPECT_FALSE(TLockFileImage::Decode(c.bytes).has_value()) << c.name;
}

TEST(LockFileImage, BytesBeyondLAreIgnored) {
  const std::string bytes = TLockFileImage{.change_counter = 2, .names = {"A"}}.Encode() + "garbage";
  const auto decoded = TLockFileImage::Decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->names, std::vector<std::string>{"A"});
}

TEST(LockFileImage, CounterWrapsToOne) {
  EXPECT_EQ(TLockFileImage::NextChangeCounter(0), 1);
  EXPECT_EQ(TLockFileImage::NextChangeCounter(41), 42);
  // Past INT32_MAX the counter restarts at 1 rather than turning negative.
  EXPECT_EQ(TLockFileImage::NextChangeCounter(std::numeric_limits<std::int32_t>::max()), 1);
}

}  // namespace
}  // namespace kiln
