/*
 * Appends change records to a CSV audit file, writing the column header only when the file is new
 * or empty and flushing after each line.
 */
#include "app/audit_file.h"

#include <ctime>
#include <filesystem>

#include "platform/ansi_text.h"
#include "platform/csv_text.h"

namespace cxfix {
namespace {

std::string Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

TAuditFile::TAuditFile(const std::string& path) : path_(path) {
  std::error_code error;
  // Freshness is judged before opening, because opening in append mode creates the file; the
  // error_code overloads keep a missing file from throwing.
  const bool fresh = !std::filesystem::exists(path, error) || std::filesystem::file_size(path, error) == 0;
  // Binary mode keeps the CRLF line ends exactly as written.
  out_.open(path, std::ios::binary | std::ios::app);
  if (!out_) throw EAuditError("Cannot open the audit file " + path + " for writing");
  if (fresh) {
    out_ << kiln::CsvLine({"time", "pass", "table", "key", "field", "old", "new"}) << "\r\n";
    out_.flush();
  }
  if (!out_) throw EAuditError("Cannot write the audit file " + path);
}

void TAuditFile::Write(const TChange& change) {
  out_ << kiln::CsvLine({Now(), PassTitle(change.pass), change.table, kiln::AnsiToUtf8(change.key),
                         change.field.field, kiln::AnsiToUtf8(change.field.old_value),
                         kiln::AnsiToUtf8(change.field.new_value)})
       << "\r\n";
  out_.flush();
  if (!out_) throw EAuditError("Cannot write the audit file " + path_);
  // Counted only after the flush succeeded, so Lines matches the lines that reached the file.
  ++lines_;
}

}  // namespace cxfix
