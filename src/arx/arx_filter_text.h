// The partial-match rule of filter texts: an asterisk directly before the closing
// quote of a quoted text ('Sm*' or "Sm*") asks for the texts that start with the rest.
// The asterisk is removed and the caller switches exact matching off, so that
// Name = 'Sm' holds for "Smith". A text of asterisks only ('*', '**') is left as it is,
// and so is everything inside CONTAINS(...), where "word*" has its own meaning.
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace arx {

struct TArxFilterText {
  std::string text;
  bool partial = false;  // an asterisk was removed
};

TArxFilterText RemovePartialMatchAsterisks(std::string_view filter);

}  // namespace arx
