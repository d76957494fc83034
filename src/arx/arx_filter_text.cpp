#include "arx/arx_filter_text.h"

#include "platform/ansi_text.h"

namespace arx {
namespace {

bool IsNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u >= 128;
}

// The end of the quoted text that starts at `open` (one past its closing quote, or
// the end of the filter when it is not closed); a doubled quote stands for one.
std::size_t QuotedEnd(std::string_view filter, std::size_t open) {
  const char quote = filter[open];
  for (std::size_t i = open + 1; i < filter.size(); ++i) {
    if (filter[i] != quote) continue;
    if (i + 1 < filter.size() && filter[i + 1] == quote) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return filter.size();
}

// When a CONTAINS group starts at `i`, the index one past its closing parenthesis.
std::size_t ContainsGroupEnd(std::string_view filter, std::size_t i) {
  static constexpr std::string_view kContains = "CONTAINS";
  if (i > 0 && IsNameChar(filter[i - 1])) return 0;
  if (filter.size() - i < kContains.size() || !kiln::SameText(filter.substr(i, kContains.size()), kContains)) return 0;
  std::size_t j = i + kContains.size();
  while (j < filter.size() && filter[j] == ' ') ++j;
  if (j >= filter.size() || filter[j] != '(') return 0;
  int depth = 0;
  while (j < filter.size()) {
    const char c = filter[j];
    if (c == '\'' || c == '"') {
      j = QuotedEnd(filter, j);
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return j + 1;
    ++j;
  }
  return filter.size();
}

}  // namespace

TArxFilterText RemovePartialMatchAsterisks(std::string_view filter) {
  TArxFilterText result;
  std::size_t i = 0;
  while (i < filter.size()) {
    if (const std::size_t group_end = ContainsGroupEnd(filter, i); group_end > 0) {
      result.text.append(filter.substr(i, group_end - i));
      i = group_end;
      continue;
    }
    const char c = filter[i];
    if (c != '\'' && c != '"') {
      result.text.push_back(c);
      ++i;
      continue;
    }
    const std::size_t end = QuotedEnd(filter, i);
    std::string_view quoted = filter.substr(i, end - i);
    const bool closed = quoted.size() >= 2 && quoted.back() == c;
    const std::string_view content = closed ? quoted.substr(1, quoted.size() - 2) : std::string_view();
    if (closed && !content.empty() && content.back() == '*' && content.find_first_not_of('*') != std::string_view::npos) {
      result.text.push_back(c);
      result.text.append(content.substr(0, content.size() - 1));
      result.text.push_back(c);
      result.partial = true;
    } else {
      result.text.append(quoted);
    }
    i = end;
  }
  return result;
}

}  // namespace arx
