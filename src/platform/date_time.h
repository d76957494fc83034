// Dates and times as the engine and the data-set layer exchange them.
//
// TDateTime: days since 1899-12-30 with the time of day as fraction (the variant and
// field layer's form). Stored forms (table files, native field values):
//   day number  int32, days since 0001-01-01, where 0001-01-01 is day 1;
//   time        int32, milliseconds since midnight;
//   timestamp   double, day number x 86,400,000 + time.
// Text forms (defaults, filter literals): date "Y-M-D"; time "H:M[:S[.Z]]" with an
// optional AM/PM (12 AM is hour 0, PM adds 12 to hours other than 12); timestamp
// "date time", a time alone (it contains ':') or a date alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiln {

using TDateTime = double;

inline constexpr std::int32_t kDateDelta = 693594;  // day number of 1899-12-30
inline constexpr std::int64_t kMSecsPerDay = 86400000;

bool IsLeapYear(int year);
bool IsValidDate(int year, int month, int day);
// Day number of a valid Gregorian date (0001-01-01 is 1).
std::int32_t EncodeDayNumber(int year, int month, int day);
void DecodeDayNumber(std::int32_t day_number, int& year, int& month, int& day);
std::int32_t EncodeTimeMSecs(int hour, int minute, int second, int msec);

// Conversions between TDateTime and the stored forms (milliseconds rounded).
std::int32_t DateTimeToDayNumber(TDateTime value);
std::int32_t DateTimeToTimeMSecs(TDateTime value);
double DateTimeToTimestampMSecs(TDateTime value);
TDateTime DayNumberToDateTime(std::int32_t day_number);
TDateTime TimeMSecsToDateTime(std::int32_t msecs);
TDateTime TimestampMSecsToDateTime(double msecs);

// Text forms; nullopt when the text is not valid.
std::optional<std::int32_t> ParseDateText(std::string_view text);       // day number
std::optional<std::int32_t> ParseTimeText(std::string_view text);       // milliseconds
std::optional<double> ParseTimestampText(std::string_view text);        // timestamp msecs

std::string FormatDayNumber(std::int32_t day_number);  // "YYYY-MM-DD"
std::string FormatTimeMSecs(std::int32_t msecs);       // "HH:MM:SS.ZZZ"
std::string FormatTimestampMSecs(double msecs);        // "YYYY-MM-DD HH:MM:SS.ZZZ"

// The local date and time now.
TDateTime NowLocal();

}  // namespace kiln
