/*
 * Runs the chosen passes one after another through the data module, registering itself as the pass
 * monitor so the module calls back at each pass start, record start and record end. Those
 * callbacks fill one TPassSummary per started pass and forward progress and field changes to the
 * optional handlers. current_key_ holds the key of the record in hand between RecordStarted and
 * RecordFinished, so after an exception it still names the record that failed. A stop request
 * becomes stopped_ only when the module polls StopRequested.
 */
#include "app/fix_run.h"

#include <cstdio>

namespace cxfix {

TFixRun::TFixRun(TdmLastConn& data_module, std::vector<TPass> passes, std::function<bool()> overwrite, bool preview)
    : data_module_(data_module), passes_(std::move(passes)), overwrite_(std::move(overwrite)), preview_(preview) {}

// Unregisters so the data module keeps no pointer to a destroyed monitor, also when Run was never
// called or left by an exception.
TFixRun::~TFixRun() { data_module_.SetPassMonitor(nullptr); }

void TFixRun::Run() {
  data_module_.SetPassMonitor(this);
  for (TPass pass : passes_) {
    if (stop_requested_) break;
    // Pushed before RunPass because every callback writes to summaries_.back().
    summaries_.push_back({.pass = pass});
    // Cleared so a key left over from the previous pass is not blamed on this one.
    current_key_.clear();
    // Asked anew before each pass; with no callback the pass runs without overwrite.
    const bool overwrite = overwrite_ ? overwrite_() : false;
    try {
      data_module_.RunPass(pass, overwrite);
    } catch (...) {
      TPassSummary& summary = summaries_.back();
      failed_pass_ = pass;
      summary.failed_here = true;
      // A non-empty key means the failure came inside a record, so that record counts as visited
      // and failed; current_key_ is kept for FailedKey.
      if (!current_key_.empty()) {
        ++summary.failed;
        ++summary.visited;
      }
      // The unregister at the end of Run is skipped by the rethrow, so it is done here.
      data_module_.SetPassMonitor(nullptr);
      throw;
    }
    // stopped_ is only set once the module polled StopRequested after RequestStop; a pass that
    // ended without polling counts as finished.
    summaries_.back().finished = !stopped_;
    if (stopped_) break;
  }
  data_module_.SetPassMonitor(nullptr);
}

void TFixRun::PassStarted(TPass pass, kiln::TDataSet& table) {
  summaries_.back().total = table.RecordCount();
  if (on_progress_) on_progress_(pass, 0, summaries_.back().total);
}

void TFixRun::RecordStarted(TPass, const std::string& key) { current_key_ = key; }

void TFixRun::RecordFinished(TPass pass, const TRecordOutcome& outcome) {
  TPassSummary& summary = summaries_.back();
  ++summary.visited;
  if (outcome.changes.empty())
    ++summary.unchanged;
  else
    ++summary.changed;
  if (outcome.source_rows == 0) ++summary.without_source_row;
  if (outcome.source_rows > 1) ++summary.several_source_rows;
  // Cleared so a failure between records is not counted against this one.
  current_key_.clear();
  if (on_change_) {
    for (const TFieldChange& field : outcome.changes) on_change_({pass, PassTable(pass), outcome.key, field});
  }
  if (on_progress_) on_progress_(pass, summary.visited, summary.total);
}

bool TFixRun::StopRequested() {
  if (stop_requested_) stopped_ = true;
  return stopped_;
}

std::string FormatSummary(const std::vector<TPassSummary>& summaries, bool preview) {
  std::string text;
  char line[160];
  std::snprintf(line, sizeof line, "%-20s %8s %8s %9s %10s %8s %6s\n", "Pass", "Visited",
                preview ? "Would" : "Changed", "Unchanged", "No source", "Several", "Failed");
  text += line;
  for (const TPassSummary& s : summaries) {
    // Unfinished passes get a suffix: failed_here gives "  (failed)", otherwise "  (stopped)",
    // e.g. a pass stopped after 10 of 50 records.
    std::snprintf(line, sizeof line, "%-20s %8d %8d %9d %10d %8d %6d%s\n", PassTitle(s.pass), s.visited, s.changed,
                  s.unchanged, s.without_source_row, s.several_source_rows, s.failed,
                  s.finished ? "" : (s.failed_here ? "  (failed)" : "  (stopped)"));
    text += line;
  }
  return text;
}

}  // namespace cxfix
