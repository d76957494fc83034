// TFixJob: everything one "Update" does, for the window and the command line alike.
//
//   1. opens the three target tables (a missing table, one another process holds
//      exclusively, a wrong password: the failure comes before anything is written)
//      and connects the source connection;
//   2. opens the audit file;
//   3. unless previewing or told not to, copies the tables' files into a dated
//      backup folder beside them while no other session can write to them (local
//      targets only; a remote database has no files here);
//   4. runs the chosen passes (TFixRun) with progress and the changes going to the
//      audit file and to the caller.
// Without an audit path of its own the job writes "audit.csv" into its backup folder.
// A preview writes neither backup nor audit.
//
// Failures propagate unchanged after Result() has been brought up to date.
//
// Thread-safety: the data module's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/audit_file.h"
#include "app/dm_last_conn.h"
#include "app/fix_run.h"

namespace cxfix {

struct TFixJobOptions {
  std::vector<TPass> passes;
  std::function<bool()> overwrite;  // asked before each pass
  bool preview = false;
  bool backup = true;
  std::string audit_path;
};

struct TFixJobResult {
  std::vector<TPassSummary> summaries;
  std::string backup_folder;  // empty: none taken
  std::string audit_path;     // empty: none written
  int audit_lines = 0;
  bool stopped = false;
};

class TFixJob {
 public:
  TFixJob(TdmLastConn& data_module, TFixJobOptions options);
  ~TFixJob();

  void SetOnProgress(TFixRun::ProgressHandler handler) { on_progress_ = std::move(handler); }
  void SetOnChange(TFixRun::ChangeHandler handler) { on_change_ = std::move(handler); }
  // Called once the backup is written, with its folder.
  void SetOnBackup(std::function<void(const std::string& folder)> handler) { on_backup_ = std::move(handler); }

  void Run();
  // Stops after the record in hand; may be called from a progress handler.
  void RequestStop();
  const TFixJobResult& Result() const { return result_; }
  // Where a failing run stopped: "Providers pass, record P000123" (empty when the
  // failure came before a pass or outside a record).
  std::string FailurePlace() const;

 private:
  void OpenTables();

  TdmLastConn& data_module_;
  TFixJobOptions options_;
  TFixRun::ProgressHandler on_progress_;
  TFixRun::ChangeHandler on_change_;
  std::function<void(const std::string&)> on_backup_;
  std::unique_ptr<TFixRun> run_;
  std::unique_ptr<TAuditFile> audit_;
  TFixJobResult result_;
  bool stop_requested_ = false;
};

}  // namespace cxfix
