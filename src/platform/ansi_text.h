// Text under the built-in "ANSI Standard" locale: Windows-1252 bytes, compared as
// unsigned bytes, with the Windows-1252 single-character case pairs (é/É, š/Š, ÿ/Ÿ;
// ß and µ have no pair). Also conversions between Windows-1252 and UTF-8 for text
// that crosses into files, JSON and the user interface.
#pragma once

#include <string>
#include <string_view>

namespace kiln {

char AnsiUpper(char c);
char AnsiLower(char c);
std::string AnsiUpperCase(std::string_view text);
std::string AnsiLowerCase(std::string_view text);

// Byte-wise comparison as unsigned characters: <0, 0, >0.
int AnsiCompareStr(std::string_view a, std::string_view b);
// The same after upper-casing both sides.
int AnsiCompareText(std::string_view a, std::string_view b);
// Equal without regard to letter case.
bool SameText(std::string_view a, std::string_view b);

// Leading and trailing characters with codes 1..32 (and 0) removed.
std::string Trim(std::string_view text);

// Windows-1252 to UTF-8. The five unassigned bytes (0x81, 0x8D, 0x8F, 0x90, 0x9D)
// map to the C1 control characters of the same value.
std::string AnsiToUtf8(std::string_view ansi);
// UTF-8 to Windows-1252; characters with no Windows-1252 form become '?'. Invalid
// UTF-8 bytes are taken as Windows-1252 bytes unchanged.
std::string Utf8ToAnsi(std::string_view utf8);

// Windows-1252 to UTF-16 (one unit per byte; every byte has a BMP code point).
std::u16string AnsiToUtf16(std::string_view ansi);
// UTF-16 to Windows-1252; units with no Windows-1252 form (surrogates included)
// become '?'.
std::string Utf16ToAnsi(std::u16string_view utf16);

}  // namespace kiln
