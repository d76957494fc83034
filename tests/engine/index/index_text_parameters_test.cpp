// The text-index parameter stream over chained page data areas.
#include <gtest/gtest.h>

#include "engine/index/text_index_parameters.h"

namespace kiln {
namespace {

using Areas = std::vector<std::vector<std::uint8_t>>;

// Tests the text-index parameters: the default stop words and the two 32-byte character maps, how
// Encode splits them over data areas of a given size, and how Decode reads them back from a chain.
// This helper hands Decode one area per call and then nullopt, which ends the chain.
std::optional<TTextIndexParameters> DecodeAreas(const Areas& areas) {
  std::size_t next = 0;
  return TTextIndexParameters::Decode([&]() -> std::optional<std::span<const std::uint8_t>> {
    if (next == areas.size()) return std::nullopt;
    return std::span<const std::uint8_t>(areas[next++]);
  });
}

TEST(TextIndexParameters, Defaults) {
  TTextIndexParameters p = TTextIndexParameters::Defaults();
  ASSERT_EQ(p.stop_words.size(), 22u);
  EXPECT_EQ(p.stop_words.front(), "A");
  EXPECT_EQ(p.stop_words.back(), "WILL");
  EXPECT_TRUE(std::is_sorted(p.stop_words.begin(), p.stop_words.end()));
  for (int c : std::initializer_list<int>{1, 32, '*', '+', ',', '-', '.', '/', ':', ';', '<', '=', '>', '\\', '`'})
    EXPECT_TRUE(InCharacterSet(p.space_characters, static_cast<std::uint8_t>(c))) << c;
  for (int c : std::initializer_list<int>{0, 33, 'A', '_', '?', 255}) EXPECT_FALSE(InCharacterSet(p.space_characters, static_cast<std::uint8_t>(c))) << c;
  for (int c : std::initializer_list<int>{'A', 'Z', 'a', 'z', '0', '9', '_', 128, 254})
    EXPECT_TRUE(InCharacterSet(p.include_characters, static_cast<std::uint8_t>(c))) << c;
  for (int c : std::initializer_list<int>{0, ' ', '-', '@', '[', 127, 255})
    EXPECT_FALSE(InCharacterSet(p.include_characters, static_cast<std::uint8_t>(c))) << c;
  // Bit c of the map is byte c / 8, bit c % 8.
  EXPECT_EQ(p.include_characters['A' / 8], 0xFE);
}

TEST(TextIndexParameters, StreamLayoutInOnePage) {
  auto areas = TTextIndexParameters::Defaults().Encode(1011);
  ASSERT_TRUE(areas);
  ASSERT_EQ(areas->size(), 1u);
  const std::vector<std::uint8_t>& a = (*areas)[0];
  // The stream opens with a four-byte count of 22 words, followed by each word as a four-byte
  // length and its characters.
  EXPECT_EQ(a[0], 22);
  EXPECT_EQ(a[4], 1);  // length of "A"
  EXPECT_EQ(a[8], 'A');
  std::size_t words = 4;
  for (const std::string& w : TTextIndexParameters::Defaults().stop_words) words += 4 + w.size();
  // After the words, each character set is announced by the value 32 and followed by its 32 bytes,
  // so the second announcement sits 36 bytes later.
  EXPECT_EQ(a[words], 32);
  EXPECT_EQ(a[words + 36], 32);
  EXPECT_EQ(DecodeAreas(*areas), TTextIndexParameters::Defaults());
}

TEST(TextIndexParameters, ItemsThatDoNotFitStartOnTheNextPage) {
  TTextIndexParameters p = TTextIndexParameters::Defaults();
  p.stop_words = {std::string(10, 'x'), std::string(12, 'y'), ""};
  // Areas of 36 bytes: the words fill 34; the third length moves on, so does each
  // set (4 + 32 never fits behind anything).
  auto areas = p.Encode(36);
  ASSERT_TRUE(areas);
  const Areas& a = *areas;
  ASSERT_EQ(a.size(), 4u);
  // There are 3 words: 4 + 14 + 16 = 34 bytes leaves 2, too few for the empty word's four-byte
  // length, which therefore opens area 1.
  EXPECT_EQ(a[0][0], 3);
  EXPECT_EQ(a[0][4], 10);
  EXPECT_EQ(a[0][8], 'x');
  EXPECT_EQ(a[0][18], 12);
  EXPECT_EQ(a[0][22], 'y');
  EXPECT_EQ(a[1][0], 0);
  EXPECT_EQ(a[1][4], 32);
  EXPECT_TRUE(std::equal(p.space_characters.begin(), p.space_characters.end(), a[2].begin()));
  EXPECT_EQ(a[2][32], 32);
  EXPECT_TRUE(std::equal(p.include_characters.begin(), p.include_characters.end(), a[3].begin()));
  EXPECT_EQ(DecodeAreas(a), p);
  // A chain that ends early, a word longer than a page, a set not announced with 32.
  Areas shorter(a.begin(), a.end() - 1);
  EXPECT_FALSE(DecodeAreas(shorter));
  p.stop_words = {std::string(37, 'z')};
  EXPECT_FALSE(p.Encode(36));
  Areas bad = *TTextIndexParameters::Defaults().Encode(1011);
  bad[0][4] = 0xFF;
  bad[0][5] = 0x03;  // length 1023 > the page
  EXPECT_FALSE(DecodeAreas(bad));
  // A default-constructed parameter set has no words, so its first set announcement is at byte 4;
  // a value of 31 there is refused.
  Areas no_set = *TTextIndexParameters{}.Encode(1011);
  no_set[0][4] = 31;
  EXPECT_FALSE(DecodeAreas(no_set));
}

}  // namespace
}  // namespace kiln
