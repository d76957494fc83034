/*
 * Builds a practice's dictionary path: trailing slash added, text upper-cased, and the file name
 * appended unless it is already present.
 */
#include "app/source_path.h"

#include "platform/ansi_text.h"

namespace cxfix {

std::string NormaliseSourcePath(const std::string& data_path) {
  std::string path = data_path;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path = kiln::AnsiUpperCase(path);
  if (path.find(kDictionaryFileName) == std::string::npos) path += kDictionaryFileName;
  return path;
}

}  // namespace cxfix
