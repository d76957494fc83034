// The partial-match rule of filter texts: which asterisks go and which stay.
#include "arx/arx_filter_text.h"

#include <gtest/gtest.h>

namespace arx {
namespace {

// Only an asterisk right before a text's closing quote goes, and only one of them, so 'ab**' keeps
// one. A lone '*' or '**', an inner '*', arithmetic, an unclosed text and the second argument of
// CONTAINS all keep theirs. NOTCONTAINS is just a name, so its asterisk goes.
TEST(ArxFilterText, AnAsteriskBeforeAClosingQuoteAsksForAPrefix) {
  struct Case {
    const char* filter;
    const char* text;
    bool partial;
  } cases[] = {
      {"Name = 'Sm*'", "Name = 'Sm'", true},
      {"Name = \"Sm*\" and Code = 'P1'", "Name = \"Sm\" and Code = 'P1'", true},
      {"Name = 'O''Br*'", "Name = 'O''Br'", true},
      {"Name = 'a*b'", "Name = 'a*b'", false},
      {"Name = '*'", "Name = '*'", false},
      {"Name = '**'", "Name = '**'", false},
      {"Name = 'ab**'", "Name = 'ab*'", true},
      {"Qty * 2 = 4", "Qty * 2 = 4", false},
      {"CONTAINS(Notes, 'conv*') and Name = 'S*'", "CONTAINS(Notes, 'conv*') and Name = 'S'", true},
      {"contains (Notes, 'a*' ) or x = 'y*'", "contains (Notes, 'a*' ) or x = 'y'", true},
      {"NOTCONTAINS = 'a*'", "NOTCONTAINS = 'a'", true},
      {"Name = 'open*", "Name = 'open*", false},
  };
  for (const Case& c : cases) {
    // In every case, partial is true exactly when an asterisk was removed.
    const TArxFilterText result = RemovePartialMatchAsterisks(c.filter);
    EXPECT_EQ(result.text, c.text) << c.filter;
    EXPECT_EQ(result.partial, c.partial) << c.filter;
  }
}

}  // namespace
}  // namespace arx
