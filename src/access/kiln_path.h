// Path rules of the session, database and table components. On this platform "/"
// separates folders; a "\" in a name given to a component is read as "/".
//
// Thread-safety: pure functions.
#pragma once

#include <string>

namespace kiln {

// "\" becomes "/".
std::string ForwardSlashes(std::string path);
// "\" becomes "/" and trailing "/" go (a lone "/" stays: it is the root).
std::string NormaliseDirectory(const std::string& path);
// Leading and trailing "/" (and "\") removed.
std::string StripSlashes(const std::string& name);
std::string WithTrailingSlash(const std::string& directory);
// Whether a database or table name is a path: it holds ":", "/", "\" or ".".
bool IsPathName(const std::string& name);
// Two directory names naming the same directory: compared without regard to case
// after NormaliseDirectory (the engine compares open directories so).
bool SamePath(const std::string& a, const std::string& b);
// "Memory" in any case, leading and trailing slashes ignored.
bool IsMemoryName(const std::string& name);

}  // namespace kiln
