/*
 * Checks the single-byte text helpers: case mapping in both directions, comparisons with and
 * without case, trimming, and round trips through UTF-8 and UTF-16.
 */
#include "platform/ansi_text.h"

#include <gtest/gtest.h>

namespace kiln {
namespace {

TEST(AnsiText, CasePairsOfWindows1252) {
  EXPECT_EQ(AnsiUpperCase("abc \xE9\x9A\xFF\xDF\xB5\xF7"), "ABC \xC9\x8A\x9F\xDF\xB5\xF7");
  EXPECT_EQ(AnsiLowerCase("ABC \xC9\x8A\x9F\xDF\xD7"), "abc \xE9\x9A\xFF\xDF\xD7");
}

TEST(AnsiText, ComparisonsAreByUnsignedBytes) {
  // Compared as signed char, a byte of 0x80 or more would order below 'Z'; unsigned ordering puts
  // it above.
  EXPECT_LT(AnsiCompareStr("Z", "\xE9"), 0);
  // A proper prefix orders first.
  EXPECT_LT(AnsiCompareStr("ab", "abc"), 0);
  EXPECT_EQ(AnsiCompareText("np\xE9", "NP\xC9"), 0);
  EXPECT_TRUE(SameText("Provider", "PROVIDER"));
  EXPECT_FALSE(SameText("Provider", "Providers"));
}

TEST(AnsiText, TrimRemovesControlAndBlanks) { EXPECT_EQ(Trim(" \t x y \r\n"), "x y"); }

TEST(AnsiText, Utf8RoundTrip) {
  std::string ansi = "Caf\xE9 \x80 \x9C \x81";
  std::string utf8 = AnsiToUtf8(ansi);
  EXPECT_EQ(utf8, "Caf\xC3\xA9 \xE2\x82\xAC \xC5\x93 \xC2\x81");
  EXPECT_EQ(Utf8ToAnsi(utf8), ansi);
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD"), "?");       // no Windows-1252 form
  EXPECT_EQ(Utf8ToAnsi("a\xE9z"), "a\xE9z");          // not UTF-8: bytes kept
}

TEST(AnsiText, Utf16RoundTrip) {
  std::string ansi = "Caf\xE9 \x80 \x9C \x81";
  std::u16string utf16 = AnsiToUtf16(ansi);
  EXPECT_EQ(utf16, u"Caf\u00E9 \u20AC \u0153 \u0081");
  EXPECT_EQ(Utf16ToAnsi(utf16), ansi);
  // A character with no single-byte form becomes '?', as it does from UTF-8.
  EXPECT_EQ(Utf16ToAnsi(u"\u4E2D"), "?");
  EXPECT_EQ(Utf16ToAnsi(std::u16string(1, char16_t(0xD83D))), "?");  // lone surrogate
}

}  // namespace
}  // namespace kiln
