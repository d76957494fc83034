/*
 * Small string helpers that put names given to components into one path form. Backslashes become
 * forward slashes, and trailing or surrounding slashes are trimmed. SamePath and IsMemoryName
 * compare through SameText on the trimmed forms.
 */
#include "access/kiln_path.h"

#include <algorithm>

#include "platform/ansi_text.h"

namespace kiln {

std::string ForwardSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string NormaliseDirectory(const std::string& path) {
  std::string result = ForwardSlashes(path);
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

std::string StripSlashes(const std::string& name) {
  const std::string slashes = "/\\";
  const std::size_t first = name.find_first_not_of(slashes);
  if (first == std::string::npos) return "";
  // Example: for "/\Memory/" first is 2 and the last non-slash is 7, so substr(2, 6) returns
  // "Memory". A name made only of slashes has already returned empty.
  return name.substr(first, name.find_last_not_of(slashes) - first + 1);
}

std::string WithTrailingSlash(const std::string& directory) {
  std::string result = ForwardSlashes(directory);
  // An empty directory stays empty rather than becoming "/", which would name the root.
  if (!result.empty() && result.back() != '/') result += '/';
  return result;
}

// Any dot makes the name a path, so "orders.db" is looked up as a directory, not as a component
// name.
bool IsPathName(const std::string& name) { return name.find_first_of(":/\\.") != std::string::npos; }

bool SamePath(const std::string& a, const std::string& b) {
  return SameText(NormaliseDirectory(a), NormaliseDirectory(b));
}

bool IsMemoryName(const std::string& name) { return SameText(StripSlashes(name), "Memory"); }

}  // namespace kiln
