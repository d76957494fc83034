#include "arx/engine/arx_sql_text.h"

#include "arx/engine/arx_failure.h"

namespace arx {
namespace {

[[noreturn]] void FailSyntax(const std::string& what) {
  throw ArxFailure(ARX_SQL_ERROR, "SQL statement could not be parsed.  State = 42000;   NativeError = 1;  " + what);
}

bool IsNameDelimiter(char c) {
  return c == ' ' || c == '\t' || c == ',' || c == ';' || c == ')' || c == '\r' || c == '\n';
}

bool IsQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

// Index just past the literal, quoted name or comment that starts at `start`, or
// `start` when none starts there.
std::size_t SkipQuoted(std::string_view sql, std::size_t start) {
  const char c = sql[start];
  if (IsQuote(c) || c == '[') {
    const char close = c == '[' ? ']' : c;
    std::size_t i = start + 1;
    while (true) {
      i = sql.find(close, i);
      if (i == std::string_view::npos) FailSyntax("Unterminated literal or name at position " + std::to_string(start + 1));
      // A doubled quote inside a literal stands for one quote.
      if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
        i += 2;
        continue;
      }
      return i + 1;
    }
  }
  if (c == '-' && start + 1 < sql.size() && sql[start + 1] == '-') {
    const std::size_t end = sql.find('\n', start);
    return end == std::string_view::npos ? sql.size() : end + 1;
  }
  if (c == '/' && start + 1 < sql.size() && sql[start + 1] == '*') {
    const std::size_t end = sql.find("*/", start + 2);
    if (end == std::string_view::npos) FailSyntax("Unterminated comment at position " + std::to_string(start + 1));
    return end + 2;
  }
  return start;
}

// Reads the name of a ":" marker starting at `start` (just after the colon); returns
// the index past it.
std::size_t ReadMarkerName(std::string_view sql, std::size_t start, std::string& name) {
  if (start < sql.size() && IsQuote(sql[start])) {
    const std::size_t close = sql.find(sql[start], start + 1);
    if (close == std::string_view::npos) FailSyntax("Unterminated parameter name at position " + std::to_string(start));
    name.assign(sql.substr(start + 1, close - start - 1));
    return close + 1;
  }
  std::size_t end = start;
  while (end < sql.size() && !IsNameDelimiter(sql[end])) ++end;
  name.assign(sql.substr(start, end - start));
  return end;
}

}  // namespace

TArxParsedSql TArxSqlText::Parse(std::string_view sql) {
  TArxParsedSql parsed;
  parsed.text.reserve(sql.size() + 8);
  std::size_t i = 0;
  while (i < sql.size()) {
    const std::size_t skipped = SkipQuoted(sql, i);
    if (skipped != i) {
      parsed.text.append(sql.substr(i, skipped - i));
      i = skipped;
      continue;
    }
    const char c = sql[i];
    if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      parsed.text.append("::");
      i += 2;
      continue;
    }
    if (c == '?' || c == ':') {
      std::string name;
      if (c == ':') {
        i = ReadMarkerName(sql, i + 1, name);
        if (name.empty()) FailSyntax("Parameter marker without a name at position " + std::to_string(i));
      } else {
        ++i;
        // SQLite's own "?NNN" form is taken as a plain "?" marker followed by nothing.
        while (i < sql.size() && sql[i] >= '0' && sql[i] <= '9') ++i;
      }
      parsed.parameters.push_back(std::move(name));
      parsed.text.append("?" + std::to_string(parsed.parameters.size()));
      // Keep the marker from running into a following name character.
      if (i < sql.size() && !IsNameDelimiter(sql[i])) parsed.text.push_back(' ');
      continue;
    }
    parsed.text.push_back(c);
    ++i;
  }
  return parsed;
}

}  // namespace arx
