// The source path of a chosen practice: its data path turned into the path of its
// data dictionary the way the main window does it.
//
// A non-empty path that does not end in "/" gets one; the whole path is upper-cased
// (Windows-1252 case mapping: practice lists written on Windows hold upper-case
// paths, and the client engine matches path parts without regard to case); a path
// that does not contain "CXDDF.DDX" anywhere gets it appended. An empty path gives
// "CXDDF.DDX" alone.
#pragma once

#include <string>

namespace cxfix {

inline constexpr char kDictionaryFileName[] = "CXDDF.DDX";

std::string NormaliseSourcePath(const std::string& data_path);

}  // namespace cxfix
