/*
 * Converts between calendar dates, times of day, TDateTime values and millisecond counts, and
 * parses and formats ISO-like text. Dates are day numbers where 1 is 0001-01-01, and times are
 * milliseconds since midnight. Timestamps are day number × kMSecsPerDay + milliseconds, held in a
 * double. SplitDateTime and TimestampMSecsToDateTime both read the fraction of a TDateTime as the
 * time of day regardless of sign.
 */
#include "platform/date_time.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

namespace kiln {
namespace {

// Row 1 holds leap years, and callers index it with IsLeapYear's bool.
constexpr int kDaysInMonth[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                     {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

// Reads an unsigned decimal number; false when no digit is there.
bool ReadNumber(std::string_view& text, int& value, int max_digits = 9) {
  int digits = 0;
  long long v = 0;
  while (!text.empty() && std::isdigit(static_cast<unsigned char>(text.front())) && digits < max_digits) {
    v = v * 10 + (text.front() - '0');
    text.remove_prefix(1);
    ++digits;
  }
  value = static_cast<int>(v);
  return digits > 0;
}

bool ReadChar(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

std::string_view Stripped(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

bool IsValidDate(int year, int month, int day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= kDaysInMonth[IsLeapYear(year)][month - 1];
}

// Example: 0001-01-01 gives 0 + 1 = 1 and 0002-01-01 gives 365 + 1 = 366. The y/4, y/100 and y/400
// terms count the leap years before `year`.
std::int32_t EncodeDayNumber(int year, int month, int day) {
  int y = year - 1;
  std::int32_t days = y * 365 + y / 4 - y / 100 + y / 400;
  for (int m = 1; m < month; ++m) days += kDaysInMonth[IsLeapYear(year)][m - 1];
  return days + day;
}

void DecodeDayNumber(std::int32_t day_number, int& year, int& month, int& day) {
  if (day_number <= 0) {
    year = month = day = 0;
    return;
  }
  std::int32_t d = day_number - 1;  // days since 0001-01-01
  // Peels off 400-year cycles of 146097 days, then centuries of 36524, four-year blocks of 1461
  // and years of 365.
  int y400 = d / 146097;
  d %= 146097;
  int y100 = d / 36524;
  // The last day of a 400-year cycle would give a fifth century. Capping at 3 leaves it as day 365
  // of the cycle's final, leap, year.
  if (y100 == 4) y100 = 3;
  d -= y100 * 36524;
  int y4 = d / 1461;
  d %= 1461;
  int y1 = d / 365;
  // Example: day number 1461 leaves d = 1460, so y1 = 4 is capped to 3 and d = 365. The month loop
  // turns this into 31 December of leap year 4.
  if (y1 == 4) y1 = 3;
  d -= y1 * 365;
  year = y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1;
  month = 1;
  while (d >= kDaysInMonth[IsLeapYear(year)][month - 1]) d -= kDaysInMonth[IsLeapYear(year)][month++ - 1];
  day = d + 1;
}

std::int32_t EncodeTimeMSecs(int hour, int minute, int second, int msec) {
  return ((hour * 60 + minute) * 60 + second) * 1000 + msec;
}

// TDateTime to milliseconds the way the stored forms expect: the day part counts
// towards zero and the time of day is taken without sign.
// Values that are not finite or lie millions of years away (damaged files) count as 0,
// so that no conversion leaves the range of its integer types.
static std::int64_t RoundedMSecs(double msecs) {
  constexpr double kLimit = 1e17;
  return std::isfinite(msecs) && std::fabs(msecs) < kLimit ? static_cast<std::int64_t>(std::llround(msecs)) : 0;
}

static void SplitDateTime(TDateTime value, std::int32_t& day_number, std::int32_t& msecs) {
  std::int64_t total = RoundedMSecs(value * static_cast<double>(kMSecsPerDay));
  // Division truncates towards zero and the remainder is taken without sign. Example: -1.25 days
  // gives day kDateDelta - 1 and a quarter of kMSecsPerDay as time.
  day_number = static_cast<std::int32_t>(kDateDelta + total / kMSecsPerDay);
  msecs = static_cast<std::int32_t>(std::llabs(total) % kMSecsPerDay);
}

std::int32_t DateTimeToDayNumber(TDateTime value) {
  std::int32_t day, ms;
  SplitDateTime(value, day, ms);
  return day;
}

std::int32_t DateTimeToTimeMSecs(TDateTime value) {
  std::int32_t day, ms;
  SplitDateTime(value, day, ms);
  return ms;
}

double DateTimeToTimestampMSecs(TDateTime value) {
  std::int32_t day, ms;
  SplitDateTime(value, day, ms);
  return static_cast<double>(day) * kMSecsPerDay + ms;
}

TDateTime DayNumberToDateTime(std::int32_t day_number) { return static_cast<double>(day_number - kDateDelta); }

TDateTime TimeMSecsToDateTime(std::int32_t msecs) { return static_cast<double>(msecs) / kMSecsPerDay; }

TDateTime TimestampMSecsToDateTime(double msecs) {
  double day = std::floor(msecs / kMSecsPerDay);
  double ms = msecs - day * kMSecsPerDay;
  double date_part = day - kDateDelta;
  double time_part = ms / kMSecsPerDay;
  // A date before kDateDelta subtracts the time, mirroring SplitDateTime. Example: day kDateDelta
  // - 1 with a quarter day gives -1.25 again.
  return date_part >= 0 ? date_part + time_part : date_part - time_part;
}

std::optional<std::int32_t> ParseDateText(std::string_view text) {
  text = Stripped(text);
  int y, m, d;
  // Fields may be shorter than 4, 2 and 2 digits ("2024-3-5") but no longer. A longer field leaves
  // a digit where '-' or the end is required.
  if (!ReadNumber(text, y, 4) || !ReadChar(text, '-') || !ReadNumber(text, m, 2) || !ReadChar(text, '-') ||
      !ReadNumber(text, d, 2) || !text.empty() || !IsValidDate(y, m, d))
    return std::nullopt;
  return EncodeDayNumber(y, m, d);
}

std::optional<std::int32_t> ParseTimeText(std::string_view text) {
  text = Stripped(text);
  int h, mi, s = 0, ms = 0;
  if (!ReadNumber(text, h, 2) || !ReadChar(text, ':') || !ReadNumber(text, mi, 2)) return std::nullopt;
  if (ReadChar(text, ':')) {
    if (!ReadNumber(text, s, 2)) return std::nullopt;
    // Seconds and milliseconds are optional, but a point must be followed by at least one digit.
    if (ReadChar(text, '.') && !ReadNumber(text, ms, 3)) return std::nullopt;
  }
  text = Stripped(text);
  if (!text.empty()) {
    bool am = EqualsNoCase(text, "AM"), pm = EqualsNoCase(text, "PM");
    // An AM or PM suffix requires hours of at most 12: 12 AM becomes 0 and 3 PM becomes 15. Any
    // other trailing text rejects the string.
    if ((!am && !pm) || h > 12) return std::nullopt;
    if (am && h == 12) h = 0;
    if (pm && h != 12) h += 12;
  }
  if (h > 23 || mi > 59 || s > 59 || ms > 999) return std::nullopt;
  return EncodeTimeMSecs(h, mi, s, ms);
}

std::optional<double> ParseTimestampText(std::string_view text) {
  text = Stripped(text);
  std::size_t blank = text.find(' ');
  // A blank with a '-' before it marks date and time. Otherwise text containing ':' is a time on
  // day 0, and anything else must be a plain date.
  if (blank != std::string_view::npos && text.substr(0, blank).find('-') != std::string_view::npos) {
    auto date = ParseDateText(text.substr(0, blank));
    auto time = ParseTimeText(text.substr(blank + 1));
    if (!date || !time) return std::nullopt;
    return static_cast<double>(*date) * kMSecsPerDay + *time;
  }
  if (text.find(':') != std::string_view::npos) {
    auto time = ParseTimeText(text);
    if (!time) return std::nullopt;
    return static_cast<double>(*time);
  }
  auto date = ParseDateText(text);
  if (!date) return std::nullopt;
  return static_cast<double>(*date) * kMSecsPerDay;
}

std::string FormatDayNumber(std::int32_t day_number) {
  int y, m, d;
  DecodeDayNumber(day_number, y, m, d);
  char buffer[48];
  // Day numbers at or below zero decode to 0000-00-00.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", y, m, d);
  return buffer;
}

std::string FormatTimeMSecs(std::int32_t msecs) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", msecs / 3600000, msecs / 60000 % 60,
                msecs / 1000 % 60, msecs % 1000);
  return buffer;
}

std::string FormatTimestampMSecs(double msecs) {
  std::int64_t total = RoundedMSecs(msecs);
  // The value is rounded to whole milliseconds before being split into a day number and a time of
  // day.
  return FormatDayNumber(static_cast<std::int32_t>(total / kMSecsPerDay)) + " " +
         FormatTimeMSecs(static_cast<std::int32_t>(total % kMSecsPerDay));
}

TDateTime NowLocal() {
  timeval tv{};
  // gettimeofday supplies the milliseconds and localtime_r the local calendar fields of the same
  // second. tm_year counts from 1900 and tm_mon from 0.
  gettimeofday(&tv, nullptr);
  std::tm local{};
  time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  std::int32_t day = EncodeDayNumber(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  std::int32_t ms = EncodeTimeMSecs(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  return DayNumberToDateTime(day) + TimeMSecsToDateTime(ms);
}

}  // namespace kiln
