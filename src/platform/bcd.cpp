/*
 * Parses, formats, rounds, converts and compares packed BCD values. Each TBcd is unpacked into a
 * Decimal (sign, digit string, count of fractional digits), the work is done on the digit string,
 * and results are packed again by ToBcd. Rescale does all rounding and padding, so every
 * conversion that changes the number of places rounds half away from zero on the magnitude.
 */
#include "platform/bcd.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace kiln {
namespace {

// A decimal as sign, digit string (most significant first, no leading zeros
// required) and the number of fractional digits.
struct Decimal {
  bool negative = false;
  std::string digits;  // '0'..'9'
  int places = 0;
};

bool IsZero(const Decimal& d) {
  return std::all_of(d.digits.begin(), d.digits.end(), [](char c) { return c == '0'; });
}

// Rounds or pads the fraction to `places` digits, half away from zero.
Decimal Rescale(Decimal d, int places) {
  if (d.places < places) {
    d.digits.append(static_cast<std::size_t>(places - d.places), '0');
  } else if (d.places > places) {
    // Example: digits "12345" with 3 places (12.345) rescaled to 2 places drops one digit, sees
    // '5' and keeps "1235" (12.35). A carry through all nines prepends a digit, so "999" rounded
    // up becomes "1000".
    int drop = d.places - places;
    // Leading zeros make the string at least drop + 1 long so the rounding digit exists. Example:
    // 0.05 ("5", 2 places) rescaled to 0 places becomes "005", rounds on '0' and gives "0".
    if (static_cast<int>(d.digits.size()) <= drop) d.digits = std::string(drop + 1 - d.digits.size(), '0') + d.digits;
    bool round_up = d.digits[d.digits.size() - drop] >= '5';
    d.digits.resize(d.digits.size() - drop);
    if (round_up) {
      int i = static_cast<int>(d.digits.size()) - 1;
      while (i >= 0 && d.digits[i] == '9') d.digits[i--] = '0';
      if (i >= 0)
        ++d.digits[i];
      else
        d.digits.insert(d.digits.begin(), '1');
    }
  }
  d.places = places;
  return d;
}

std::optional<TBcd> ToBcd(Decimal d, int precision, int places) {
  // At kMaxBcdPrecision the digits fill the 32 digit bytes exactly, two per byte.
  if (precision < 1 || precision > kMaxBcdPrecision || places < 0 || places > precision) return std::nullopt;
  d = Rescale(std::move(d), places);
  std::size_t first = d.digits.find_first_not_of('0');
  std::string significant = first == std::string::npos ? "" : d.digits.substr(first);
  // Only significant digits count against precision. Leading zeros are dropped and the rest is
  // left-padded to exactly precision digits.
  if (significant.size() > static_cast<std::size_t>(precision)) return std::nullopt;
  std::string padded(static_cast<std::size_t>(precision) - significant.size(), '0');
  padded += significant;
  TBcd bcd;
  bcd.precision = static_cast<std::uint8_t>(precision);
  // The sign bit is set only for a nonzero result, so a value rounded to zero such as -0.001 is
  // stored as positive zero.
  bcd.sign_places = static_cast<std::uint8_t>(places | ((d.negative && !significant.empty()) ? 0x80 : 0));
  for (int i = 0; i < precision; ++i) bcd.SetDigit(i, padded[i] - '0');
  return bcd;
}

Decimal FromBcd(const TBcd& bcd) {
  Decimal d;
  d.negative = bcd.IsNegative();
  // Clamping precision and places keeps a damaged header from reading past the digit bytes or
  // claiming more fractional digits than exist.
  int precision = std::min<int>(bcd.precision, kMaxBcdPrecision);
  for (int i = 0; i < precision; ++i) d.digits += static_cast<char>('0' + bcd.Digit(i));
  d.places = std::min(bcd.Places(), precision);
  return d;
}

// Compares magnitudes of two decimals with equal places.
int CompareMagnitude(const Decimal& a, const Decimal& b) {
  // With equal places, after stripping leading zeros the longer digit string is larger. Equal
  // lengths compare lexicographically.
  auto strip = [](const std::string& s) {
    std::size_t f = s.find_first_not_of('0');
    return f == std::string::npos ? std::string() : s.substr(f);
  };
  std::string x = strip(a.digits), y = strip(b.digits);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  int c = x.compare(y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

void TBcd::SetDigit(int i, int d) {
  std::uint8_t& byte = fraction[i / 2];
  // Even digits go to the high nibble and odd ones to the low nibble; the other nibble of the byte
  // is kept.
  byte = (i & 1) ? static_cast<std::uint8_t>((byte & 0xF0) | d) : static_cast<std::uint8_t>((byte & 0x0F) | (d << 4));
}

TBcd CurrencyToBcd(std::int64_t currency, int precision, int places) {
  Decimal d;
  d.negative = currency < 0;
  // Negating in unsigned arithmetic keeps the magnitude of INT64_MIN representable.
  std::uint64_t magnitude = d.negative ? 0 - static_cast<std::uint64_t>(currency) : static_cast<std::uint64_t>(currency);
  d.digits = std::to_string(magnitude);
  d.places = 4;
  auto bcd = ToBcd(d, precision, places);
  // A value that does not fit the precision gives a default TBcd, whose precision is 0.
  return bcd ? *bcd : TBcd{};
}

std::int64_t BcdToCurrency(const TBcd& value) {
  if (value.precision == 0) return 0;
  Decimal d = Rescale(FromBcd(value), 4);
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (char c : d.digits) {
    // The test is magnitude × 10 + digit > INT64_MAX, rearranged to avoid overflow. On overflow
    // the result saturates to the int64 end matching the sign.
    if (magnitude > (kLimit - (c - '0')) / 10) return d.negative ? std::numeric_limits<std::int64_t>::min()
                                                                 : std::numeric_limits<std::int64_t>::max();
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return d.negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
}

std::optional<TBcd> StrToBcd(std::string_view text, int precision, int places) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  Decimal d;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    d.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  bool seen_point = false, seen_digit = false;
  for (char c : text) {
    // A second point, or any blank or letter inside the number, rejects the text. A lone "." fails
    // the digit check below.
    if (c == '.' && !seen_point) {
      seen_point = true;
    } else if (c >= '0' && c <= '9') {
      d.digits += c;
      seen_digit = true;
      if (seen_point) ++d.places;
    } else {
      return std::nullopt;
    }
  }
  if (!seen_digit) return std::nullopt;
  return ToBcd(d, precision, places);
}

std::string BcdToStr(const TBcd& value) {
  Decimal d = FromBcd(value);
  // Example: precision 5, places 2 and digits "01250" give integer "012" and fraction "50",
  // printed as "12.5".
  std::string integer = d.digits.substr(0, d.digits.size() - d.places);
  std::string fraction = d.digits.substr(d.digits.size() - d.places);
  integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size()));
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string out;
  if (d.negative && !IsZero(d)) out.push_back('-');
  if (integer.empty()) out.push_back('0');
  out += integer;
  if (!fraction.empty()) {
    out += '.';
    out += fraction;
  }
  return out;
}

double BcdToDouble(const TBcd& value) { return std::strtod(BcdToStr(value).c_str(), nullptr); }

std::optional<TBcd> DoubleToBcd(double value, int precision, int places) {
  if (!std::isfinite(value)) return std::nullopt;
  char buffer[400];
  // The two extra digits leave the final half-away rounding to StrToBcd: 1.005 prints as "1.0050"
  // and becomes 1.01. The buffer holds %f of the largest finite double (309 integer digits) plus
  // 30 decimals.
  std::snprintf(buffer, sizeof buffer, "%.*f", std::min(places + 2, 30), value);
  return StrToBcd(buffer, precision, places);
}

int BcdCompare(const TBcd& a, const TBcd& b) {
  Decimal x = FromBcd(a), y = FromBcd(b);
  int places = std::max(x.places, y.places);
  x = Rescale(x, places);
  y = Rescale(y, places);
  // Negative zero counts as zero, so -0 and 0 compare equal. For two negatives the magnitude order
  // is reversed.
  bool x_neg = x.negative && !IsZero(x), y_neg = y.negative && !IsZero(y);
  if (x_neg != y_neg) return x_neg ? -1 : 1;
  int magnitude = CompareMagnitude(x, y);
  return x_neg ? -magnitude : magnitude;
}

}  // namespace kiln
