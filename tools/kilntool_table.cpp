/*
 * Opens and closes the engine objects behind TToolTable and TToolSession. Each starts its own
 * engine, creates a session, registers any password and opens the directory; TToolTable then opens
 * one table, retrying while the engine refuses access. The destructors close in reverse order and
 * swallow errors.
 */
#include "kilntool_table.h"

#include <chrono>
#include <thread>

#include "access/engine_error.h"

namespace kilntool {

TToolTable::TToolTable(const std::string& directory, const std::string& table, const std::string& password,
                       bool exclusive, const TWaiting& waiting)
    : name_(table) {
  engine_.Start();
  session_ = engine_.CreateSession();
  if (!password.empty()) session_->AddPassword(password);
  directory_ = session_->OpenDirectory("kilntool", directory, false, false);
  table_ = directory_->OpenTable(table, table, false, true, exclusive, false);
  table_->SetKeepDamagedFiles(true);
  // A retry count of 3 gives 4 attempts, and a negative count still allows one.
  const int attempts = std::max(0, session_->LockRetryCount()) + 1;
  for (int attempt = 1;; ++attempt) {
    try {
      table_->Open(false);
      return;
    } catch (const kiln::EKilnEngineError& error) {
      // Only the KILN_OSEACCES code is retried. Any other error, or a refusal on the last attempt,
      // closes the half-opened table before rethrowing.
      if (error.EngineCode() != kiln::KILN_OSEACCES || attempt >= attempts) {
        directory_->CloseTable(table_, false, true);
        throw;
      }
    }
    // The callback is told the number of the attempt about to follow, so its first call reports 2
    // of N.
    if (waiting) waiting(attempt + 1, attempts);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, session_->LockWaitTime())));
  }
}

TToolTable::~TToolTable() {
  try {
    directory_->CloseTable(table_, false, true);
    session_->CloseDirectory(directory_);
  } catch (...) {
    // Closing after a failure: the failure has been reported already.
  }
}

TToolSession::TToolSession(const std::string& directory, const std::string& password) {
  engine_.Start();
  session_ = engine_.CreateSession();
  if (!password.empty()) session_->AddPassword(password);
  directory_ = session_->OpenDirectory("kilntool", directory, false, false);
}

TToolSession::~TToolSession() {
  try {
    session_->CloseDirectory(directory_);
  } catch (...) {
    // Closing after a failure: the failure has been reported already.
  }
}

}  // namespace kilntool
