/*
 * Finds and reads the alias file. ArxAliasFilePath checks $ARXCLIENT_CONFIG, then each $PATH
 * directory in order, and otherwise falls back to the bare name, which opens relative to the
 * current directory. ReadArxAlias opens that path on each call and scans it line by line for the
 * alias in the [Databases] section. The two letter mappers turn the entry's type letter into a
 * table type.
 */
#include "arx/arx_alias_file.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/ansi_text.h"

namespace arx {
namespace {

namespace fs = std::filesystem;
constexpr char kAliasFileName[] = "arxclient.ini";

bool IsFile(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

std::string StripLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

}  // namespace

std::string ArxAliasFilePath() {
  // An unset or empty variable is skipped, and so is a set one whose directory lacks the file.
  if (const char* config = std::getenv("ARXCLIENT_CONFIG"); config != nullptr && *config != '\0') {
    const fs::path candidate = fs::path(config) / kAliasFileName;
    if (IsFile(candidate)) return candidate.string();
  }
  if (const char* search = std::getenv("PATH"); search != nullptr) {
    std::string directories = search;
    std::size_t start = 0;
    // Splits on ':' up to and including the end, so "a::b:" yields "a", "", "b", ""; empty
    // segments are skipped rather than taken as the current directory.
    while (start <= directories.size()) {
      std::size_t end = directories.find(':', start);
      if (end == std::string::npos) end = directories.size();
      const std::string directory = directories.substr(start, end - start);
      if (!directory.empty() && IsFile(fs::path(directory) / kAliasFileName)) {
        return (fs::path(directory) / kAliasFileName).string();
      }
      start = end + 1;
    }
  }
  return kAliasFileName;
}

std::optional<TArxAlias> ReadArxAlias(const std::string& alias_name) {
  std::ifstream file(ArxAliasFilePath());
  if (!file) return std::nullopt;
  bool in_section = false;
  std::string line;
  while (std::getline(file, line)) {
    const std::string text = kiln::Trim(StripLineEnd(line));
    if (text.empty() || text[0] == ';') continue;
    if (text.front() == '[') {
      const std::size_t close = text.find(']');
      // A header without ']' counts as some other section, so the lines after it are ignored.
      in_section = close != std::string::npos && kiln::SameText(kiln::Trim(text.substr(1, close - 1)), "Databases");
      continue;
    }
    if (!in_section) continue;
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos || !kiln::SameText(kiln::Trim(text.substr(0, equals)), alias_name)) continue;
    const std::string value = kiln::Trim(text.substr(equals + 1));
    TArxAlias alias;
    // "C:\Data;N" gives path "C:\Data" and letter 'N'; with no ';' the whole value is the path,
    // and a trailing ';' leaves the letter '\0'.
    const std::size_t separator = value.find(';');
    alias.path = value.substr(0, separator);
    if (separator != std::string::npos && separator + 1 < value.size()) alias.type_letter = value[separator + 1];
    return alias;
  }
  return std::nullopt;
}

TArxAliasType ConnectionAliasType(char letter) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  switch (std::toupper(static_cast<unsigned char>(letter))) {
    case 'N': return TArxAliasType::XBN;
    case 'C': return TArxAliasType::XBC;
    case 'A': return TArxAliasType::NTV;
    case 'V': return TArxAliasType::XBV;
    default: return TArxAliasType::Unspecified;
  }
}

TArxTableTypes DataSetAliasType(char letter) {
  // 'A', '\0' and any other letter all give NTV here, unlike ConnectionAliasType.
  switch (std::toupper(static_cast<unsigned char>(letter))) {
    case 'N': return ttArxXBN;
    case 'C': return ttArxXBC;
    case 'V': return ttArxXBV;
    default: return ttArxNTV;
  }
}

}  // namespace arx
