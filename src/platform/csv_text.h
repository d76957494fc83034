// CSV text (RFC 4180): one line from values, and a whole text read back into rows.
//
// A value is quoted when it holds a comma, a quote or a line break, is empty, or
// starts or ends with a blank; a null (nullopt) is written as nothing at all, so that
// an empty text ("") and a null stay apart. Reading gives every value as text and
// skips a UTF-8 byte order mark at the start.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kiln {

std::string CsvLine(const std::vector<std::optional<std::string>>& values);
std::vector<std::vector<std::string>> ParseCsv(const std::string& text);

}  // namespace kiln
