/*
 * Checks the packed decimal type: its digit layout, parsing and formatting of text, conversion to
 * currency and double, and comparison.
 */
#include "platform/bcd.h"

#include <gtest/gtest.h>

namespace kiln {
namespace {

TEST(Bcd, LayoutOfPackedDigits) {
  TBcd v = *StrToBcd("-12.5", 32, 2);
  EXPECT_EQ(v.precision, 32);
  EXPECT_EQ(v.sign_places, 0x82);
  // 32 digits, last two fractional: ...0001250
  EXPECT_EQ(v.fraction[14], 0x12);
  EXPECT_EQ(v.fraction[15], 0x50);
  EXPECT_EQ(v.fraction[0], 0x00);
  EXPECT_EQ(BcdToStr(v), "-12.5");
}

TEST(Bcd, CurrencyRoundsHalfAwayFromZero) {
  // Currency keeps four places: 1.00005 is 10000.5 units and rounds to 10001, and -123456 units is
  // -12.3456, shown at 2 places as -12.35.
  EXPECT_EQ(BcdToCurrency(*StrToBcd("1.00005", 32, 5)), 10001);
  EXPECT_EQ(BcdToCurrency(*StrToBcd("-1.00005", 32, 5)), -10001);
  EXPECT_EQ(BcdToCurrency(*StrToBcd("1.00004", 32, 5)), 10000);
  EXPECT_EQ(BcdToCurrency(TBcd{}), 0);
  EXPECT_EQ(BcdToStr(CurrencyToBcd(-123456, 32, 2)), "-12.35");
  EXPECT_EQ(BcdToStr(CurrencyToBcd(0, 32, 2)), "0");
}

TEST(Bcd, ParsingAndComparison) {
  EXPECT_EQ(StrToBcd("abc"), std::nullopt);
  EXPECT_EQ(StrToBcd("1.2.3"), std::nullopt);
  // Six integer digits do not fit a precision of 5.
  EXPECT_EQ(StrToBcd("123456", 5, 0), std::nullopt);
  EXPECT_LT(BcdCompare(*StrToBcd("-2"), *StrToBcd("1.5")), 0);
  EXPECT_GT(BcdCompare(*StrToBcd("-1"), *StrToBcd("-1.5")), 0);
  EXPECT_EQ(BcdCompare(*StrToBcd("-0"), *StrToBcd("0.000")), 0);
  EXPECT_DOUBLE_EQ(BcdToDouble(*DoubleToBcd(2.25, 32, 2)), 2.25);
}

}  // namespace
}  // namespace kiln
