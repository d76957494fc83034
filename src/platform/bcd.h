// TBcd: the 34-byte packed decimal of BCD fields.
//
// Byte 0 is the precision (number of digits), byte 1 the sign (bit 7 set for
// negative) and the decimal places (low 6 bits); the digits follow packed two per
// byte, most significant first, from the high nibble of byte 2: `precision` digits
// of which the last `places` are fractional. Unused nibbles are zero. Rounding (to
// fewer places, to currency) is half away from zero.
//
// Currency is a 64-bit integer holding the value x 10,000.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiln {

struct TBcd {
  std::uint8_t precision = 0;
  std::uint8_t sign_places = 0;
  std::uint8_t fraction[32] = {};

  bool IsNegative() const { return (sign_places & 0x80) != 0; }
  int Places() const { return sign_places & 0x3F; }
  // Digit i (0-based from the most significant) of `precision` digits.
  int Digit(int i) const { return (i & 1) ? fraction[i / 2] & 0x0F : fraction[i / 2] >> 4; }
  void SetDigit(int i, int d);
};
static_assert(sizeof(TBcd) == 34);

inline constexpr int kMaxBcdPrecision = 64;

// Value x 10,000 as BCD with the given precision and places (rounded to the places).
TBcd CurrencyToBcd(std::int64_t currency, int precision = 32, int places = 4);
// The value x 10,000, rounded; 0 when the precision is 0. Saturates at the int64 range.
std::int64_t BcdToCurrency(const TBcd& value);

// Decimal text ("-12.345", "." as separator, optional sign, optional blanks around)
// rounded to the given places; nullopt when the text is not a number or does not fit.
std::optional<TBcd> StrToBcd(std::string_view text, int precision = 32, int places = 4);
// Shortest decimal text: "-12.5", "0", "3".
std::string BcdToStr(const TBcd& value);

double BcdToDouble(const TBcd& value);
std::optional<TBcd> DoubleToBcd(double value, int precision = 32, int places = 4);

// Numeric comparison: <0, 0, >0.
int BcdCompare(const TBcd& a, const TBcd& b);

}  // namespace kiln
