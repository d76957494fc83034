/*
 * Keeps registry-style keys and values in one export-format text file per root under a folder, and
 * offers key-level and INI-style reads on top of it. Each call reads the whole file again:
 * ReadFileBytes loads the bytes, and HiveParser turns them into a Hive, an ordered list of keys
 * with full, case-preserving paths and their values. A change reloads the file under an exclusive
 * folder lock, edits the Hive, serializes it as UTF-16 LE text and swaps it in through a temporary
 * file and a rename. Names are compared through FoldCase, and callers exchange Windows-1252 text
 * while the model keeps UTF-8.
 */
#include "platform/registry_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/ansi_text.h"

namespace kiln {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeaderUnicode = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeaderAnsi = "REGEDIT4";
constexpr std::string_view kFileSuffix = ".reg";

// Type codes as written in hex(N) data. Any other code is kept as raw bytes.
constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegExpandSz = 2;
constexpr std::uint32_t kRegBinary = 3;
constexpr std::uint32_t kRegDword = 4;
constexpr std::uint32_t kRegMultiSz = 7;

// The three types the model keeps in `text` rather than `data`.
bool IsTextType(std::uint32_t type) { return type == kRegSz || type == kRegExpandSz || type == kRegMultiSz; }

// ---------------------------------------------------------------------------
// Unicode forms. The file model keeps text as valid UTF-8.

void AppendUtf8(std::string& out, char32_t cp) {
  // Picks the byte count from the code point's range; for example, U+00E9 gives 0xC3 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the code point at `i` and advances past it; false (and `i` unchanged) on
// an invalid, overlong or surrogate sequence.
bool NextUtf8(std::string_view s, std::size_t& i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A
  // continuation byte or 0xF8 and above gives 0 and fails.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  char32_t value = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) return false;
    value = (value << 6) | (cont & 0x3F);
  }
  // The smallest value each length may encode. C0 80 decodes to 0 but uses two bytes, so it is
  // rejected as overlong.
  static constexpr char32_t kMinOfLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kMinOfLength[len] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  cp = value;
  i += len;
  return true;
}

bool IsValidUtf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();)
    if (!NextUtf8(s, i, cp)) return false;
  return true;
}

// UTF-16 LE units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16LeToUtf8(const unsigned char* p, std::size_t units) {
  std::string out;
  out.reserve(units);
  // Assembles one little-endian unit from its two bytes.
  auto unit = [p](std::size_t k) { return static_cast<char32_t>(p[2 * k] | (p[2 * k + 1] << 8)); };
  for (std::size_t k = 0; k < units; ++k) {
    char32_t u = unit(k);
    // A high surrogate followed by a low one forms one code point. D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

void AppendUtf16Unit(std::string& out, char32_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>((unit >> 8) & 0xFF);
}

// Valid UTF-8 to UTF-16 LE bytes.
std::string Utf8ToUtf16Le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  char32_t cp;
  for (std::size_t i = 0; i < utf8.size();) {
    // Each invalid byte becomes U+FFFD and decoding resumes at the next byte.
    if (!NextUtf8(utf8, i, cp)) {
      cp = 0xFFFD;
      ++i;
    }
    // Code points above U+FFFF become a surrogate pair; U+1F600 gives D83D DE00.
    if (cp >= 0x10000) {
      AppendUtf16Unit(out, 0xD800 + ((cp - 0x10000) >> 10));
      AppendUtf16Unit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      AppendUtf16Unit(out, cp);
    }
  }
  return out;
}

// Upper-cases the characters that have a Windows-1252 form by its case pairs; every
// other character stays as it is. Used to compare key paths and value names.
std::string FoldCase(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  char32_t cp;
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t start = i;
    if (!NextUtf8(utf8, i, cp)) {
      // NextUtf8 left i in place, so the invalid byte is copied and skipped here.
      out += utf8[i++];
      continue;
    }
    if (cp < 0x80) {
      out += AnsiUpper(static_cast<char>(cp));
      continue;
    }
    std::string_view one = utf8.substr(start, i - start);
    // Only a character that converts to one byte other than '?' is upper-cased. Anything else,
    // such as a character outside Windows-1252, is copied unchanged.
    std::string ansi = Utf8ToAnsi(one);
    if (ansi.size() == 1 && ansi[0] != '?')
      out += AnsiToUtf8(std::string(1, AnsiUpper(ansi[0])));
    else
      out += one;
  }
  return out;
}

// Folds both sides on every call; look-ups fold each stored path again each time.
bool SameName(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

// ---------------------------------------------------------------------------
// The model of one file.

struct StoredValue {
  std::string name;  // "" is the default value
  std::uint32_t type = kRegSz;
  std::string text;                // text types; REG_MULTI_SZ parts joined by '\0'
  std::vector<std::uint8_t> data;  // every other type
};

struct StoredKey {
  std::string path;  // full path with the root's name, as spelled in the file
  std::vector<StoredValue> values;
};

struct Hive {
  std::vector<StoredKey> keys;  // in file order
};

// Splits on every backslash and keeps empty parts. "A\\\\B" gives A, "", B, and an empty path
// gives one empty part.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string_view StripBackslashes(std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return path;
}

// Whether `path` (folded) is `ancestor` (folded) or lies below it.
bool IsAtOrBelow(std::string_view path, std::string_view ancestor) {
  // The character after the ancestor must be a backslash, so "R\\AB" is not below "R\\A".
  return path.size() >= ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
         (path.size() == ancestor.size() || path[ancestor.size()] == '\\');
}

// Matches the whole path only. The pointer is into hive.keys, so any push_back or erase
// invalidates it.
StoredKey* FindKey(Hive& hive, std::string_view full_path) {
  std::string folded = FoldCase(full_path);
  for (StoredKey& key : hive.keys)
    if (FoldCase(key.path) == folded) return &key;
  return nullptr;
}

bool HasKey(const Hive& hive, std::string_view full_path) {
  // Intermediate keys are not stored, so a key exists when it is stored itself or any stored key
  // lies below it. A bare root name always exists, even in an empty or missing file.
  if (full_path.find('\\') == std::string_view::npos) return true;  // a root key
  std::string folded = FoldCase(full_path);
  for (const StoredKey& key : hive.keys)
    if (IsAtOrBelow(FoldCase(key.path), folded)) return true;
  return false;
}

void RemoveTree(Hive& hive, std::string_view full_path) {
  std::string folded = FoldCase(full_path);
  // Removes the key and every key below it.
  std::erase_if(hive.keys, [&](const StoredKey& key) { return IsAtOrBelow(FoldCase(key.path), folded); });
}

// The spelling a new key gets: that of its longest existing ancestor, then the rest
// as asked.
std::string SpellNewKey(const Hive& hive, std::string_view full_path) {
  // Example: with "HKEY_CURRENT_USER\\Software\\Foo" stored, a request for
  // "HKEY_CURRENT_USER\\SOFTWARE\\foo\\Bar" first tries the three-part prefix. That prefix
  // matches, so the result is "HKEY_CURRENT_USER\\Software\\Foo\\Bar".
  std::vector<std::string_view> parts = SplitPath(full_path);
  // Tries prefixes from the longest proper one down to the root part alone. A one-part path skips
  // the loop.
  for (std::size_t len = parts.size() - 1; len >= 1; --len) {
    std::string prefix(full_path.substr(0, parts[len - 1].data() + parts[len - 1].size() - full_path.data()));
    std::string folded = FoldCase(prefix);
    for (const StoredKey& key : hive.keys) {
      if (!IsAtOrBelow(FoldCase(key.path), folded)) continue;
      std::vector<std::string_view> spelled = SplitPath(key.path);
      std::string result;
      for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) result += '\\';
        result += k < len ? spelled[k] : parts[k];
      }
      return result;
    }
  }
  return std::string(full_path);
}

// A name that is already there is replaced in place and keeps its position; a new name is
// appended.
void SetValue(StoredKey& key, StoredValue value) {
  for (StoredValue& existing : key.values) {
    if (SameName(existing.name, value.name)) {
      existing = std::move(value);
      return;
    }
  }
  key.values.push_back(std::move(value));
}

void DeleteValue(StoredKey& key, std::string_view name) {
  std::erase_if(key.values, [&](const StoredValue& v) { return SameName(v.name, name); });
}

// ---------------------------------------------------------------------------
// Reading a file.

enum class ExportForm { kUnicode, kAnsi };

// Newlines never reach here, because lines are split on them first.
std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to `max_digits` hex digits, nothing else.
std::optional<std::uint32_t> ParseHexNumber(std::string_view s, std::size_t max_digits) {
  // Accepts 1 to max_digits digits, so 8 digits always fit 32 bits. "2a" gives 42, and a "0x"
  // prefix or a sign is rejected.
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

// Parses one file in a single pass with its state in members, so an instance is used for one
// Parse. Every failure throws ERegistryException naming the file and the 1-based line.
class HiveParser {
 public:
  explicit HiveParser(const fs::path& file) : file_(file) {}

  Hive Parse(std::string_view bytes) {
    std::string text = DecodeText(bytes);
    // A file of only blanks needs no header and gives an empty hive.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return {};
    SplitLines(text);
    // SplitLines always yields at least one line, so lines_[0] exists.
    std::string_view header = TrimBlanks(lines_[0]);
    if (header == kHeaderUnicode)
      form_ = ExportForm::kUnicode;
    else if (header == kHeaderAnsi)
      form_ = ExportForm::kAnsi;
    else
      Fail(0, "not a registry export");
    // JoinContinuation also advances line_, so the continuation lines it joined are not parsed
    // again.
    for (line_ = 1; line_ < lines_.size(); ++line_) ParseLine();
    return std::move(hive_);
  }

 private:
  // The file's text as UTF-8: UTF-16 LE after its byte-order mark; "REGEDIT4" files
  // as Windows-1252; other files as UTF-8 when they are valid UTF-8.
  std::string DecodeText(std::string_view bytes) {
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
      // UTF-16 text must have whole two-byte units after the byte-order mark.
      if (bytes.size() % 2 != 0) Fail(0, "odd length of UTF-16 text");
      return Utf16LeToUtf8(reinterpret_cast<const unsigned char*>(bytes.data()) + 2, (bytes.size() - 2) / 2);
    }
    bool utf8_mark = bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF";
    if (utf8_mark) bytes.remove_prefix(3);
    // Only the first line is checked for the REGEDIT4 header.
    bool ansi_header = TrimBlanks(bytes.substr(0, bytes.find('\n'))) == kHeaderAnsi;
    // Without a UTF-8 byte-order mark, a REGEDIT4 header or bytes that are not valid UTF-8 make
    // the file Windows-1252. With the mark, invalid UTF-8 is an error instead.
    if (!utf8_mark && (ansi_header || !IsValidUtf8(bytes))) return AnsiToUtf8(bytes);
    if (!IsValidUtf8(bytes)) Fail(0, "invalid UTF-8 text");
    return std::string(bytes);
  }

  // Splits "a\r\nb\n" into "a", "b", "". A final empty line is skipped by ParseLine.
  void SplitLines(const std::string& text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == '\n') {
        std::string line = text.substr(start, i - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(std::move(line));
        start = i + 1;
      }
    }
  }

  void ParseLine() {
    std::string_view line = TrimBlanks(lines_[line_]);
    if (line.empty() || line[0] == ';') return;
    // The helpers return void, so these returns only end ParseLine.
    if (line[0] == '[') return ParseKeyLine(line);
    if (line[0] == '"' || line[0] == '@') return ParseValueLine(line);
    Fail(line_, "unrecognised line");
  }

  void ParseKeyLine(std::string_view line) {
    if (line.back() != ']') Fail(line_, "key without closing bracket");
    std::string_view inner = line.substr(1, line.size() - 2);
    // "[-Path]" removes the key with everything below it.
    bool remove = !inner.empty() && inner[0] == '-';
    if (remove) inner.remove_prefix(1);
    inner = StripBackslashes(inner);
    if (inner.empty()) Fail(line_, "empty key path");
    if (remove) {
      RemoveTree(hive_, inner);
      // No key is current after a removal, so a value line that follows fails until the next key
      // line.
      current_ = std::nullopt;
      return;
    }
    // A key named twice merges into the first one's entry, keeping that spelling.
    StoredKey* key = FindKey(hive_, inner);
    if (key == nullptr) {
      hive_.keys.push_back(StoredKey{std::string(inner), {}});
      key = &hive_.keys.back();
    }
    // Stored as an index because a later push_back may move hive_.keys.
    current_ = static_cast<std::size_t>(key - hive_.keys.data());
  }

  void ParseValueLine(std::string_view line) {
    if (!current_) Fail(line_, "value outside a key");
    std::size_t pos = 0;
    StoredValue value;
    // '@' is the default value; its name stays "".
    if (line[0] == '@') {
      pos = 1;
    } else if (!ParseQuoted(line, pos, value.name)) {
      Fail(line_, "unterminated value name");
    }
    std::string_view rest = TrimBlanks(line.substr(pos));
    if (rest.empty() || rest[0] != '=') Fail(line_, "'=' expected");
    std::string data(TrimBlanks(rest.substr(1)));
    // Only hex data is joined. A quoted string that ends with a backslash is taken as it stands.
    if (StartsWithNoCase(data, "hex")) JoinContinuation(data);

    StoredKey& key = hive_.keys[*current_];
    // "name=-" deletes the value; a missing value is no error.
    if (data == "-") return DeleteValue(key, value.name);
    ParseData(data, value);
    SetValue(key, std::move(value));
  }

  // Hex data runs on over lines that end with a backslash.
  void JoinContinuation(std::string& data) {
    // "hex:01,02,\\" followed by "  03" becomes "hex:01,02,03". The data was trimmed, so the
    // backslash is its last character.
    while (!data.empty() && data.back() == '\\') {
      if (line_ + 1 >= lines_.size()) Fail(line_, "continuation at end of file");
      data.pop_back();
      data += TrimBlanks(lines_[++line_]);
    }
  }

  void ParseData(std::string_view data, StoredValue& value) {
    if (!data.empty() && data[0] == '"') {
      std::size_t pos = 0;
      if (!ParseQuoted(data, pos, value.text) || !TrimBlanks(data.substr(pos)).empty())
        Fail(line_, "malformed string value");
      // A stored string ends at its first zero character, whichever form it came in.
      value.text.erase(std::min(value.text.find('\0'), value.text.size()));
      value.type = kRegSz;
    } else if (StartsWithNoCase(data, "dword:")) {
      auto number = ParseHexNumber(TrimBlanks(data.substr(6)), 8);
      if (!number) Fail(line_, "malformed dword value");
      value.type = kRegDword;
      // Stored little-endian: dword:0000002a gives bytes 2a 00 00 00.
      for (int k = 0; k < 4; ++k) value.data.push_back(static_cast<std::uint8_t>(*number >> (8 * k)));
    } else if (StartsWithNoCase(data, "hex:")) {
      value.type = kRegBinary;
      value.data = ParseHexBytes(data.substr(4));
    } else if (StartsWithNoCase(data, "hex(")) {
      // In "hex(7):61,00", the type is read between "hex(" and "):" and the bytes after it. String
      // types are then decoded into `text`.
      std::size_t close = data.find("):");
      auto type = close == std::string_view::npos ? std::nullopt : ParseHexNumber(data.substr(4, close - 4), 8);
      if (!type) Fail(line_, "malformed hex type");
      value.type = *type;
      value.data = ParseHexBytes(data.substr(close + 2));
      if (IsTextType(value.type)) {
        value.text = DecodeStoredText(value.type, value.data);
        value.data.clear();
      }
    } else {
      Fail(line_, "unknown value type");
    }
  }

  // "…" with \\ and \" escapes; any other backslash is kept as it is.
  static bool ParseQuoted(std::string_view s, std::size_t& pos, std::string& out) {
    // pos starts at the opening quote and ends just past the closing one. "\\\"" gives a quote and
    // "\\\\" a backslash, while the backslash of "\\d" is kept.
    for (++pos; pos < s.size(); ++pos) {
      char c = s[pos];
      if (c == '\\' && pos + 1 < s.size() && (s[pos + 1] == '\\' || s[pos + 1] == '"')) {
        out += s[++pos];
      } else if (c == '"') {
        ++pos;
        return true;
      } else {
        out += c;
      }
    }
    return false;
  }

  // "01, ff" gives 01 FF. An empty item, as after a trailing comma, fails, and blank data gives no
  // bytes.
  std::vector<std::uint8_t> ParseHexBytes(std::string_view s) {
    std::vector<std::uint8_t> bytes;
    s = TrimBlanks(s);
    if (s.empty()) return bytes;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i < s.size() && s[i] != ',') continue;
      auto byte = ParseHexNumber(TrimBlanks(s.substr(start, i - start)), 2);
      if (!byte) Fail(line_, "malformed hex data");
      bytes.push_back(static_cast<std::uint8_t>(*byte));
      start = i + 1;
    }
    return bytes;
  }

  // String types in hex form: UTF-16 LE in 5.00 exports, Windows-1252 in REGEDIT4
  // ones, each string ended by a zero character; REG_MULTI_SZ ends with an empty one.
  std::string DecodeStoredText(std::uint32_t type, const std::vector<std::uint8_t>& bytes) {
    // In a 5.00 export, an odd final byte is dropped by the halving.
    std::string all = form_ == ExportForm::kUnicode
                          ? Utf16LeToUtf8(bytes.data(), bytes.size() / 2)
                          : AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // A single string ends at its first zero. Text with no zero is taken whole.
    if (type != kRegMultiSz) return all.substr(0, all.find('\0'));
    std::string joined;
    for (std::string_view part : SplitOnZero(all)) {
      // Parts after the first empty one are ignored: "a\0b\0\0" gives a and b joined by one zero.
      if (part.empty()) break;
      if (!joined.empty()) joined += '\0';
      joined += part;
    }
    return joined;
  }

  static std::vector<std::string_view> SplitOnZero(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == '\0') {
        parts.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
    return parts;
  }

  [[noreturn]] void Fail(std::size_t line_index, const char* what) {
    throw ERegistryException("Invalid registry file '" + file_.string() + "', line " +
                             std::to_string(line_index + 1) + ": " + what);
  }

  // A reference to the caller's path, so the parser must not outlive it. LoadHive uses it within
  // one expression.
  const fs::path& file_;
  ExportForm form_ = ExportForm::kUnicode;
  std::vector<std::string> lines_;
  std::size_t line_ = 0;
  Hive hive_;
  std::optional<std::size_t> current_;  // index of the key whose values follow
};

// ---------------------------------------------------------------------------
// Writing a file: the 5.00 form, UTF-16 LE with byte-order mark, CRLF line ends.

std::string Escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The inverse of ParseQuoted: only backslashes and quotes get a backslash.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// A string that would break its line is written in hex form.
bool BreaksLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Hex data wrapped as the registry editor wraps it: lines of at most 80 characters,
// each but the last ended by a backslash, continuation lines indented by two blanks.
void AppendHexData(std::string& out, std::string_view prefix, std::string_view bytes) {
  out += prefix;
  // The column counts from the last line start, so the value name before the prefix is included.
  std::size_t column = out.size() - (out.rfind('\n') + 1);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
    column += 2;
    if (i + 1 < bytes.size()) {
      out += ',';
      ++column;
      // Each byte takes three columns with its comma. The line breaks after a comma once the
      // column reaches 76, and the continuation line starts at column 2.
      if (column >= 76) {
        out += "\\\r\n  ";
        column = 2;
      }
    }
  }
}

std::string StoredTextBytes(const StoredValue& value) {
  // Adds a zero unit, plus a second one for a non-empty multi-string. "a\0b" gives 61 00 00 00 62
  // 00 00 00 00 00. An empty multi-string gives 00 00, which reads back as empty.
  std::string bytes = Utf8ToUtf16Le(value.text);
  bytes.append(2, '\0');
  if (value.type == kRegMultiSz && !value.text.empty()) bytes.append(2, '\0');
  return bytes;
}

void AppendValue(std::string& out, const StoredValue& value) {
  out += value.name.empty() ? std::string("@") : "\"" + Escaped(value.name) + "\"";
  out += '=';
  // A REG_SZ with CR, LF or a zero falls to the hex(1) form below.
  if (value.type == kRegSz && !BreaksLine(value.text)) {
    out += "\"" + Escaped(value.text) + "\"";
  } else if (value.type == kRegDword && value.data.size() == 4) {
    char buffer[16];
    std::uint32_t number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                           (static_cast<std::uint32_t>(value.data[3]) << 24);
    std::snprintf(buffer, sizeof buffer, "dword:%08x", number);
    out += buffer;
  } else {
    std::string bytes = IsTextType(value.type)
                            ? StoredTextBytes(value)
                            : std::string(reinterpret_cast<const char*>(value.data.data()), value.data.size());
    char prefix[24];
    if (value.type == kRegBinary)
      std::snprintf(prefix, sizeof prefix, "hex:");
    else
      std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
    AppendHexData(out, prefix, bytes);
  }
  out += "\r\n";
}

std::string SerializeHive(const Hive& hive) {
  std::string text(kHeaderUnicode);
  text += "\r\n\r\n";
  for (const StoredKey& key : hive.keys) {
    text += "[" + key.path + "]\r\n";
    for (const StoredValue& value : key.values) AppendValue(text, value);
    text += "\r\n";
  }
  // The whole text is converted once, with the byte-order mark in front.
  return "\xFF\xFE" + Utf8ToUtf16Le(text);
}

// ---------------------------------------------------------------------------
// Files.

std::string FileFailure(const char* what, const fs::path& file, int error) {
  return std::string("Cannot ") + what + " registry file '" + file.string() + "': " + std::strerror(error);
}

// The file's bytes; nullopt when it does not exist.
std::optional<std::string> ReadFileBytes(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as absent; every other failure throws.
    if (errno == ENOENT) return std::nullopt;
    throw ERegistryException(FileFailure("read", file, errno));
  }
  struct stat st;
  // A directory gives EISDIR and any other non-regular file EINVAL.
  int error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
  if (error != 0) {
    ::close(fd);
    throw ERegistryException(FileFailure("read", file, error));
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      throw ERegistryException(FileFailure("read", file, error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The file a rewrite replaces: the target of a symbolic link, so that the link stays.
fs::path ReplacedFile(const fs::path& file) {
  std::error_code ec;
  // canonical resolves every link in the chain. When that fails, as for a dangling link, the link
  // itself is replaced.
  if (fs::is_symlink(file, ec)) {
    fs::path target = fs::canonical(file, ec);
    if (!ec) return target;
  }
  return file;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes a temporary file beside `file` and renames it over `file`, keeping the
// permissions of the file it replaces.
void ReplaceFileContents(const fs::path& file, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  fs::path target = ReplacedFile(file);
  fs::path temp = target;
  // The process ID and counter keep temporary names apart across processes and across calls in one
  // process.
  temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);

  struct stat old_stat;
  bool existed = ::stat(target.c_str(), &old_stat) == 0;
  // O_EXCL never reuses or follows an existing file.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw ERegistryException(FileFailure("write", target, errno));
  // Copies the old permission bits, ignoring failure. A new file gets 0666 less the umask.
  if (existed) (void)::fchmod(fd, old_stat.st_mode & 07777);
  // The data reaches the disk before the rename, so after a crash the file is either the old one
  // or the complete new one.
  bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    throw ERegistryException(FileFailure("write", target, error));
  }
  // Makes the rename durable; a failure here is ignored because the file is already in place.
  int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

// An exclusive lock on the folder for one read-modify-write of a root file.
class FolderLock {
 public:
  // flock on the folder waits until the lock is free, retrying on EINTR. Closing the descriptor in
  // the destructor releases it. It is advisory and keeps apart only writers that take it.
  explicit FolderLock(const fs::path& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw ERegistryException(FileFailure("lock the folder of a", folder, errno));
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() { ::close(fd_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// A missing file reads as an empty hive.
Hive LoadHive(const fs::path& file) {
  std::optional<std::string> bytes = ReadFileBytes(file);
  if (!bytes) return {};
  return HiveParser(file).Parse(*bytes);
}

// Checks with the effective IDs (AT_EACCESS), unlike FileReadOnlyAttribute.
bool CanWrite(const fs::path& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

// The full path (root name first) in UTF-8 of an ANSI path below `root`.
std::string FullPath(RegistryRoot root, std::string_view path) {
  // Root HKEY_CURRENT_USER with "\\Software\\X\\" gives "HKEY_CURRENT_USER\\Software\\X".
  std::string full(RootName(root));
  path = StripBackslashes(path);
  if (!path.empty()) full += "\\" + AnsiToUtf8(path);
  return full;
}

// REG_MULTI_SZ and any other code map to rdUnknown. ReadValue keeps the raw code in type_code.
RegistryDataType DataTypeOf(std::uint32_t type) {
  switch (type) {
    case kRegSz: return RegistryDataType::rdString;
    case kRegExpandSz: return RegistryDataType::rdExpandString;
    case kRegDword: return RegistryDataType::rdInteger;
    case kRegBinary: return RegistryDataType::rdBinary;
    default: return RegistryDataType::rdUnknown;
  }
}

// A missing value never gets here; any other type throws naming the value.
std::string StringValue(const RegistryValue& value, std::string_view name) {
  if (value.type != RegistryDataType::rdString && value.type != RegistryDataType::rdExpandString)
    throw ERegistryException("Invalid data type for '" + std::string(name) + "'");
  return value.text;
}

// ("\\A\\", "B") gives "A\\B", and an empty side gives the other alone.
std::string JoinPath(std::string_view parent, std::string_view child) {
  parent = StripBackslashes(parent);
  child = StripBackslashes(child);
  if (parent.empty()) return std::string(child);
  if (child.empty()) return std::string(parent);
  return std::string(parent) + "\\" + std::string(child);
}

}  // namespace

std::string_view RootName(RegistryRoot root) {
  return root == RegistryRoot::HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// ---------------------------------------------------------------------------
// TRegistryStore

TRegistryStore::TRegistryStore(fs::path folder) : folder_(std::move(folder)) {}

fs::path TRegistryStore::DefaultFolder() {
  // Tried in order: an explicit directory variable, XDG_CONFIG_HOME only when absolute, HOME, then
  // the password entry. If none yields a home, the result is a relative ".config" path.
  if (const char* dir = std::getenv("CXFIX_REGISTRY_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
    return fs::path(xdg) / "clinidex-fix";
  fs::path home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
      home = found->pw_dir;
  }
  return home / ".config" / "clinidex-fix";
}

// One file per root, named after the root with the ".reg" suffix.
fs::path TRegistryStore::FileOf(RegistryRoot root) const {
  return folder_ / (std::string(RootName(root)) + std::string(kFileSuffix));
}

// Even a read check parses the file, so a malformed file throws here. A write check needs the
// replaced file writable and its directory writable and searchable, since the temporary file is
// created there.
void TRegistryStore::CheckAccess(RegistryRoot root, RegistryAccess access) const {
  fs::path file = FileOf(root);
  LoadHive(file);
  if (access == RegistryAccess::kRead) return;
  fs::path target = ReplacedFile(file);
  std::error_code ec;
  if (fs::exists(target, ec) && !CanWrite(target)) throw ERegistryException(FileFailure("write", target, errno));
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (fs::exists(dir, ec) && ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    throw ERegistryException(FileFailure("write", target, errno));
}

bool TRegistryStore::KeyExists(RegistryRoot root, std::string_view path) const {
  return HasKey(LoadHive(FileOf(root)), FullPath(root, path));
}

// Checks without the lock first, so an existing key costs no lock or write. It then creates the
// folder (the lock opens it), locks, reloads and checks again, since another writer may have added
// the key.
bool TRegistryStore::CreateKey(RegistryRoot root, std::string_view path) const {
  std::string full = FullPath(root, path);
  fs::path file = FileOf(root);
  if (HasKey(LoadHive(file), full)) return false;
  CheckAccess(root, RegistryAccess::kReadWrite);  // a read-only file is not replaced

  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) throw ERegistryException(FileFailure("write", file, ec.value()));
  FolderLock lock(folder_);
  Hive hive = LoadHive(file);  // again, under the lock
  if (HasKey(hive, full)) return false;
  // Only the new key is stored; its ancestors exist through it, by HasKey's rule.
  hive.keys.push_back(StoredKey{SpellNewKey(hive, full), {}});
  ReplaceFileContents(file, SerializeHive(hive));
  return true;
}

std::optional<RegistryValue> TRegistryStore::ReadValue(RegistryRoot root, std::string_view path,
                                                       std::string_view name) const {
  Hive hive = LoadHive(FileOf(root));
  // FindKey needs a stored key, so a key that exists only as an ancestor has no values.
  StoredKey* key = FindKey(hive, FullPath(root, path));
  if (key == nullptr) return std::nullopt;
  // The name is compared as UTF-8; text comes back as Windows-1252.
  std::string wanted = AnsiToUtf8(name);
  for (const StoredValue& stored : key->values) {
    if (!SameName(stored.name, wanted)) continue;
    RegistryValue value;
    value.type = DataTypeOf(stored.type);
    value.type_code = stored.type;
    if (IsTextType(stored.type))
      value.text = Utf8ToAnsi(stored.text);
    else
      value.data = stored.data;
    return value;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// TRegistry

TRegistry::TRegistry(TRegistryStore store, RegistryAccess access) : store_(std::move(store)), access_(access) {}

void TRegistry::SetRootKey(RegistryRoot root) {
  CloseKey();
  root_ = root;
}

bool TRegistry::OpenKey(std::string_view path, bool can_create) {
  bool from_root = !path.empty() && path[0] == '\\';
  // A leading backslash or no open key starts from the root; otherwise the path is relative. With
  // "Software\\A" open, "B" gives "Software\\A\\B" and "\\B" gives "B".
  std::string target = from_root || !open_ ? JoinPath("", path) : JoinPath(current_path_, path);
  store_.CheckAccess(root_, access_);
  // With can_create, the result is always true: CreateKey returns false for an existing key, but
  // the comma expression discards that.
  bool exists = can_create ? (store_.CreateKey(root_, target), true) : store_.KeyExists(root_, target);
  if (exists) {
    current_path_ = std::move(target);
    open_ = true;
  }
  return exists;
}

void TRegistry::CloseKey() {
  open_ = false;
  current_path_.clear();
}

bool TRegistry::ValueExists(std::string_view name) const {
  return open_ && store_.ReadValue(root_, current_path_, name).has_value();
}

std::string TRegistry::ReadString(std::string_view name) const {
  // An empty string when no key is open or the value is missing. A non-string value throws through
  // StringValue.
  if (!open_) return {};
  std::optional<RegistryValue> value = store_.ReadValue(root_, current_path_, name);
  return value ? StringValue(*value, name) : std::string();
}

// ---------------------------------------------------------------------------
// TRegistryIniFile

TRegistryIniFile::TRegistryIniFile(TRegistryStore store, std::string_view path, RegistryRoot root)
    : store_(std::move(store)), root_(root), path_(JoinPath("", path)) {
  // Construction needs write access to the root file even for reads, and stores the base key when
  // it does not exist yet.
  store_.CheckAccess(root_, RegistryAccess::kReadWrite);
  store_.CreateKey(root_, path_);
}

std::string TRegistryIniFile::SectionPath(std::string_view section) const { return JoinPath(path_, section); }

bool TRegistryIniFile::SectionExists(std::string_view section) const {
  return store_.KeyExists(root_, SectionPath(section));
}

bool TRegistryIniFile::ValueExists(std::string_view section, std::string_view name) const {
  return store_.ReadValue(root_, SectionPath(section), name).has_value();
}

std::string TRegistryIniFile::ReadString(std::string_view section, std::string_view name,
                                         std::string_view default_value) const {
  std::optional<RegistryValue> value = store_.ReadValue(root_, SectionPath(section), name);
  // A missing value gives the default, while a value of another type throws.
  return value ? StringValue(*value, name) : std::string(default_value);
}

}  // namespace kiln
