// TAuditFile: the CSV record of what a run wrote, one line per field:
//   time,pass,table,key,field,old,new
// (local time "YYYY-MM-DD HH:MM:SS", UTF-8, RFC 4180 quoting). The file is appended
// to, so that one file can gather many runs; the header line is written when the
// file is new or empty. Each line is flushed as it is written, so the file lists the
// changes up to a failure.
//
// Opening fails with EAuditError naming the file, before anything is written to the
// tables.
//
// Thread-safety: one writer per object.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>

#include "app/fix_run.h"

namespace cxfix {

class EAuditError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TAuditFile {
 public:
  explicit TAuditFile(const std::string& path);
  const std::string& Path() const { return path_; }
  void Write(const TChange& change);
  int Lines() const { return lines_; }

 private:
  std::string path_;
  std::ofstream out_;
  int lines_ = 0;
};

}  // namespace cxfix
