/*
 * Converts and compares single-byte Windows-1252 text. CodePointOf and AnsiByteOf translate one
 * byte to a code point and back through kHighControls, which covers only 0x80..0x9F because every
 * other byte equals its code point. AppendUtf8 encodes the result. The case, compare and trim
 * functions work on the raw byte values, and the four converters loop over their input calling
 * these helpers.
 */
#include "platform/ansi_text.h"

#include <array>
#include <cstdint>

namespace kiln {
namespace {

// Unicode code points of Windows-1252 bytes 0x80..0x9F (0 where unassigned).
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Bytes outside 0x80..0x9F, and the five zero slots, map to the code point of the same value. So
// every byte has a code point at or below 0xFFFF.
char32_t CodePointOf(unsigned char b) {
  if (b >= 0x80 && b < 0xA0 && kHighControls[b - 0x80] != 0) return kHighControls[b - 0x80];
  return b;
}

// The identity ranges come first. A code point found in the table maps to its byte: 0x20AC at
// index 0 gives 0x80. A C1 code point is kept only when its own slot is zero, so U+0080 gives -1
// because byte 0x80 is already used. Anything else gives -1.
int AnsiByteOf(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (int i = 0; i < 32; ++i)
    if (kHighControls[i] == cp) return 0x80 + i;
  if (cp >= 0x80 && cp < 0xA0 && kHighControls[cp - 0x80] == 0) return static_cast<int>(cp);
  return -1;
}

// There is no four-byte branch because callers pass only values from CodePointOf, which are at
// most 0xFFFF. Example: 0xE9 gives C3 A9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Only the listed Windows-1252 pairs change. 0xDF and 0xB5 fall outside every branch and come back
// as they are.
char AnsiUpper(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 'a' && b <= 'z') return static_cast<char>(b - 32);
  if (b == 0x9A || b == 0x9C || b == 0x9E) return static_cast<char>(b - 16);  // š œ ž
  if (b == 0xFF) return static_cast<char>(0x9F);                                // ÿ
  if (b >= 0xE0 && b <= 0xFE && b != 0xF7) return static_cast<char>(b - 32);    // à..þ except ÷
  return c;
}

char AnsiLower(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 'A' && b <= 'Z') return static_cast<char>(b + 32);
  if (b == 0x8A || b == 0x8C || b == 0x8E) return static_cast<char>(b + 16);  // Š Œ Ž
  if (b == 0x9F) return static_cast<char>(0xFF);                                // Ÿ
  if (b >= 0xC0 && b <= 0xDE && b != 0xD7) return static_cast<char>(b + 32);    // À..Þ except ×
  return c;
}

std::string AnsiUpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AnsiUpper(c);
  return out;
}

std::string AnsiLowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AnsiLower(c);
  return out;
}

// Ordering is by the first differing unsigned byte, so 0xE9 sorts after 'z'. When one string is a
// prefix of the other, the shorter sorts first.
int AnsiCompareStr(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Both sides are upper-cased byte by byte before the same ordering. So 0xE9 and 0xC9 compare
// equal, and lowercase letters order as their capitals.
int AnsiCompareText(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(AnsiUpper(a[i])), y = static_cast<unsigned char>(AnsiUpper(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && AnsiCompareText(a, b) == 0; }

std::string Trim(std::string_view text) {
  // The cast makes bytes 0x80 and above non-blank, so 0xA0 is kept.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (char c : ansi) AppendUtf8(out, CodePointOf(static_cast<unsigned char>(c)));
  return out;
}

std::string Utf8ToAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    // The length comes from the lead byte's high bits: 110xxxxx gives two, 1110xxxx three,
    // 11110xxx four. A continuation byte or 0xF8..0xFF as lead gives 0.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool valid = len > 0 && i + len <= utf8.size();
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; valid && k < len; ++k) {
      auto cont = static_cast<unsigned char>(utf8[i + k]);
      if ((cont & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cont & 0x3F);
    }
    // A bad lead byte, a sequence cut off by the end, or a missing continuation byte copies the
    // lead byte alone. Scanning then resumes at the next byte.
    if (!valid) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int ansi = AnsiByteOf(cp);
    // Four-byte sequences decode above 0xFFFF, so AnsiByteOf rejects them and they become '?'.
    out += ansi < 0 ? '?' : static_cast<char>(ansi);
    i += len;
  }
  return out;
}

std::u16string AnsiToUtf16(std::string_view ansi) {
  std::u16string out;
  out.reserve(ansi.size());
  for (char c : ansi) out += static_cast<char16_t>(CodePointOf(static_cast<unsigned char>(c)));
  return out;
}

std::string Utf16ToAnsi(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (char16_t unit : utf16) {
    // Each half of a surrogate pair is tested on its own, so a character outside the BMP turns
    // into two '?'.
    int ansi = (unit >= 0xD800 && unit <= 0xDFFF) ? -1 : AnsiByteOf(unit);
    out += ansi < 0 ? '?' : static_cast<char>(ansi);
  }
  return out;
}

}  // namespace kiln
