// TArxSqlText: the parameter markers of an SQL text.
//
// A marker is "?" or ":name" outside literals, comments and quoted or bracketed names;
// "::" is a plain "::" and not a marker. A name runs up to a blank, tab, comma,
// semicolon, ")", carriage return, line feed or the end of the text; a name that starts
// with a quote (' " `) runs to the matching quote. Each marker is its own parameter,
// numbered from 1 in order of appearance, even when names repeat. Parse rewrites every
// marker as "?NNN" with its number, so that SQLite numbers them exactly the same way.
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace arx {

struct TArxParsedSql {
  std::string text;                      // markers rewritten as ?1, ?2, ...
  std::vector<std::string> parameters;   // marker names in order; "" for "?"
};

class TArxSqlText {
 public:
  // Throws ArxFailure (ARX_SQL_ERROR) on an unterminated literal, comment or name, or a
  // ":" marker without a name.
  static TArxParsedSql Parse(std::string_view sql);
};

}  // namespace arx
