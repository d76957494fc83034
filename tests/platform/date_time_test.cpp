/*
 * Checks day numbers counted from 1 January of year 1, their round trip through year, month and
 * day, TDateTime with its fraction of a day, and parsing of date, time and timestamp text.
 */
#include "platform/date_time.h"

#include <gtest/gtest.h>

namespace kiln {
namespace {

TEST(DateTime, DayNumbersCountFromYearOne) {
  EXPECT_EQ(EncodeDayNumber(1, 1, 1), 1);
  EXPECT_EQ(EncodeDayNumber(1899, 12, 30), kDateDelta);
  // 2000 is a leap year, so 28 February to 1 March is two days.
  EXPECT_EQ(EncodeDayNumber(2000, 3, 1) - EncodeDayNumber(2000, 2, 28), 2);
  for (int day : {1, 59, 60, 365, 366, 730119, 730120, 738000, 3652059}) {
    int y, m, d;
    DecodeDayNumber(day, y, m, d);
    EXPECT_EQ(EncodeDayNumber(y, m, d), day) << day;
  }
}

TEST(DateTime, DateTimeConversions) {
  TDateTime noon = DayNumberToDateTime(EncodeDayNumber(2024, 2, 29)) + 0.5;
  EXPECT_EQ(FormatDayNumber(DateTimeToDayNumber(noon)), "2024-02-29");
  // Half a day is 12 × 3,600,000 = 43,200,000 ms.
  EXPECT_EQ(DateTimeToTimeMSecs(noon), 43200000);
  // Timestamp milliseconds are the day number times 86,400,000 plus the time of day.
  EXPECT_DOUBLE_EQ(DateTimeToTimestampMSecs(noon), EncodeDayNumber(2024, 2, 29) * 86400000.0 + 43200000);
  EXPECT_DOUBLE_EQ(TimestampMSecsToDateTime(DateTimeToTimestampMSecs(noon)), noon);
}

TEST(DateTime, TextForms) {
  EXPECT_EQ(ParseDateText("2008-1-31"), EncodeDayNumber(2008, 1, 31));
  EXPECT_EQ(ParseDateText("2008-13-01"), std::nullopt);
  EXPECT_EQ(ParseDateText("2008-02-30"), std::nullopt);
  EXPECT_EQ(ParseDateText("2008/01/01"), std::nullopt);
  EXPECT_EQ(ParseTimeText("13:05"), EncodeTimeMSecs(13, 5, 0, 0));
  EXPECT_EQ(ParseTimeText("1:05:07.250 pm"), EncodeTimeMSecs(13, 5, 7, 250));
  // 12 AM is midnight and 12 PM noon; an hour above 12 followed by AM or PM is rejected.
  EXPECT_EQ(ParseTimeText("12:00 AM"), 0);
  EXPECT_EQ(ParseTimeText("12:30PM"), EncodeTimeMSecs(12, 30, 0, 0));
  EXPECT_EQ(ParseTimeText("24:00"), std::nullopt);
  EXPECT_EQ(ParseTimeText("13:00 PM"), std::nullopt);
  EXPECT_EQ(ParseTimestampText("2008-01-31 10:00"), EncodeDayNumber(2008, 1, 31) * 86400000.0 + 36000000);
  // A time alone yields its milliseconds with no day part; a date alone yields midnight of that
  // day.
  EXPECT_EQ(ParseTimestampText("10:00"), 36000000.0);
  EXPECT_EQ(ParseTimestampText("2008-01-31"), EncodeDayNumber(2008, 1, 31) * 86400000.0);
  EXPECT_EQ(FormatTimestampMSecs(*ParseTimestampText("2008-01-31 10:00:01.5")), "2008-01-31 10:00:01.005");
}

}  // namespace
}  // namespace kiln
