/*
 * Checks that TArxSqlText::Parse turns named markers and bare question marks into numbered ?N
 * placeholders, with one parameter name per placeholder and an empty name for a bare mark. Markers
 * inside quotes, brackets, backticks or comments stay as text, and so does a doubled colon.
 */
#include "arx/engine/arx_sql_text.h"

#include <gtest/gtest.h>

#include "arx/engine/arx_failure.h"

namespace arx {
namespace {

TEST(ArxSqlText, MarkersOutsideLiteralsAndNamesBecomeNumberedPlaceholders) {
  struct Case {
    std::string sql, text;
    std::vector<std::string> names;
  } cases[] = {
      {"a = :typ\r\n and b = :cod", "a = ?1\r\n and b = ?2", {"typ", "cod"}},
      {"x = :p, y = :p)", "x = ?1, y = ?2)", {"p", "p"}},
      {"t = '10:30' and [a:b] = \"c:d\" and `e:f` = ?", "t = '10:30' and [a:b] = \"c:d\" and `e:f` = ?1", {""}},
      {"s = 'it''s :x' and v = :v", "s = 'it''s :x' and v = ?1", {"v"}},
      {"-- :comment\nv = :v /* :also */", "-- :comment\nv = ?1 /* :also */", {"v"}},
      {"v = :\"long name\" and w = ?", "v = ?1 and w = ?2", {"long name", ""}},
      {"v = a::b", "v = a::b", {}},
      {"v=:v+1", "v=?1", {"v+1"}},
  };
  for (const Case& c : cases) {
    const TArxParsedSql parsed = TArxSqlText::Parse(c.sql);
    EXPECT_EQ(parsed.text, c.text) << c.sql;
    EXPECT_EQ(parsed.parameters, c.names) << c.sql;
  }
}

TEST(ArxSqlText, UnterminatedPiecesAndNamelessMarkersFail) {
  // An unclosed quote, bracket or comment throws ArxFailure, and so does a colon followed by a
  // space or the end of the text.
  for (const std::string sql : {"a = 'open", "a = [open", "a = \"open", "/* open", "a = : and", "a = :"}) {
    EXPECT_THROW(TArxSqlText::Parse(sql), ArxFailure) << sql;
  }
}

}  // namespace
}  // namespace arx
