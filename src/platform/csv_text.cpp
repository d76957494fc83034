/*
 * Writes one CSV line from optional values, and reads a whole CSV text back into rows of strings
 * with a quoted/unquoted state machine. Writing keeps null and empty apart. Reading does not,
 * since both come back as empty strings.
 */
#include "platform/csv_text.h"

#include <stdexcept>

namespace kiln {

std::string CsvLine(const std::vector<std::optional<std::string>>& values) {
  std::string line;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) line += ',';
    if (!values[i]) continue;
    const std::string& value = *values[i];
    // Example: {"a,b", nullopt, ""} is written as "a,b" in quotes, then nothing, then a quoted
    // empty value: "a,b",,"".
    const bool quote = value.find_first_of(",\"\r\n") != std::string::npos || value.empty() ||
                       value.front() == ' ' || value.back() == ' ';
    if (!quote) {
      line += value;
      continue;
    }
    line += '"';
    for (char c : value) {
      if (c == '"') line += '"';
      line += c;
    }
    line += '"';
  }
  return line;
}

std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  // A byte order mark, as spreadsheet programs write one, is not part of the first value.
  const std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string value;
  bool quoted = false, in_row = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes, a doubled quote is a literal quote. A single quote ends quoting, and later
      // characters join the same value.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        value += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        value += c;
      }
      continue;
    }
    in_row = true;
    if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(value));
      value.clear();
    } else if (c == '\n' || c == '\r') {
      // CR LF counts as one line break. A lone CR or LF also ends the row.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      row.push_back(std::move(value));
      value.clear();
      rows.push_back(std::move(row));
      row.clear();
      in_row = false;
    } else {
      value += c;
    }
  }
  if (quoted) throw std::invalid_argument("CSV text ends inside a quoted value");
  // A text ending with a line break leaves in_row false, so no extra empty row is added.
  if (in_row) {
    row.push_back(std::move(value));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kiln
