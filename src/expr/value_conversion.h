// Conversions between the value types of expression tokens: CAST, the typing of
// constants beside columns, and the results of IF, CASE, COALESCE and the like.
//
// Text forms: integers in decimal, floats with up to 15 significant digits and "."
// as separator, BCD as its shortest decimal, Booleans "TRUE" / "FALSE", dates
// "YYYY-MM-DD", times "HH:MM:SS.ZZZ", timestamps "YYYY-MM-DD HH:MM:SS.ZZZ". Texts
// are read as stored field texts are (field_text.h); a text that is no value of
// the target type raises EConvertError ("'x' is not a valid date", ...).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "expr/exp_token.h"

namespace kiln {

// Stores `from`'s value in `to`, whose type, subtype, size and scale are already
// set. A NULL value stays NULL. Returns false when the value lost something on
// the way (a text cut to the size, a fraction or a time of day dropped, a number
// out of the target's range, digits beyond the scale).
bool ConvertValue(const TExpToken& from, TExpToken& to);

// The value as text (see above); bytes as they are.
std::string ValueText(const TExpToken& token);

// Numbers of any numeric type (and Boolean) as double.
double NumericValue(const TExpToken& token);

bool IsTextType(const TExpToken& token);      // String, Memo and the other BLOBs
bool IsIntegerType(const TExpToken& token);   // SmallInt, Integer, Word, LargeInt
bool IsNumericType(const TExpToken& token);   // integers, Float, BCD

}  // namespace kiln
