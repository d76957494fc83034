// TFixRun: one run of the chosen update passes, in their fixed order, watched: counts
// per pass, progress, every changed field, a stop after the current record, and the
// dry run (preview) in which the passes cancel their edits instead of posting them.
//
// Each pass gets the overwrite mode as the Overwrite callback answers just before it
// starts. A failing pass keeps its counts (the record it failed on counts as failed),
// the later passes do not run, and the failure propagates unchanged; FailedPass() and
// FailedKey() then say where it happened. A stop request ends the pass after the
// record in hand and runs no later pass.
//
// Counts per pass: visited = changed + unchanged + failed records; "without source
// row" and "several source rows" count visited records by what the look-up gave
// (providers with several rows are left alone; addresses take the first row).
// In a preview "changed" means "would change".
//
// Thread-safety: runs on the thread of the data module; RequestStop may be called
// from the handlers that progress reports let run (the same thread).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/dm_last_conn.h"
#include "app/pass_monitor.h"

namespace cxfix {

struct TPassSummary {
  TPass pass = TPass::kProviders;
  int total = 0;  // records of the (filtered) table when the pass started
  int visited = 0;
  int changed = 0;
  int unchanged = 0;
  int without_source_row = 0;
  int several_source_rows = 0;
  int failed = 0;
  bool finished = false;  // walked to the end of its table
  bool failed_here = false;  // the run stopped on this pass's failure
};

// One field written (or, in a preview, that would be written).
struct TChange {
  TPass pass = TPass::kProviders;
  std::string table;
  std::string key;
  TFieldChange field;
};

class TFixRun : public TPassMonitor {
 public:
  using ProgressHandler = std::function<void(TPass pass, int done, int total)>;
  using ChangeHandler = std::function<void(const TChange& change)>;

  TFixRun(TdmLastConn& data_module, std::vector<TPass> passes, std::function<bool()> overwrite, bool preview);
  ~TFixRun() override;

  void SetOnProgress(ProgressHandler handler) { on_progress_ = std::move(handler); }
  // Called once per changed field, after the record was posted (in a preview, after
  // the edit was cancelled).
  void SetOnChange(ChangeHandler handler) { on_change_ = std::move(handler); }

  void Run();
  void RequestStop() { stop_requested_ = true; }
  bool Stopped() const { return stopped_; }

  const std::vector<TPassSummary>& Summaries() const { return summaries_; }
  std::optional<TPass> FailedPass() const { return failed_pass_; }
  const std::string& FailedKey() const { return current_key_; }

  // TPassMonitor
  bool Preview() const override { return preview_; }
  void PassStarted(TPass pass, kiln::TDataSet& table) override;
  void RecordStarted(TPass pass, const std::string& key) override;
  void RecordFinished(TPass pass, const TRecordOutcome& outcome) override;
  bool StopRequested() override;

 private:
  TdmLastConn& data_module_;
  std::vector<TPass> passes_;
  std::function<bool()> overwrite_;
  bool preview_;
  ProgressHandler on_progress_;
  ChangeHandler on_change_;
  std::vector<TPassSummary> summaries_;
  std::string current_key_;
  std::optional<TPass> failed_pass_;
  bool stop_requested_ = false;
  bool stopped_ = false;
};

// The summary as a text table, one line per pass that ran (and a header).
std::string FormatSummary(const std::vector<TPassSummary>& summaries, bool preview);

}  // namespace cxfix
