// What the update passes tell while they run, and what a dry run changes about them.
//
// The passes call a TPassMonitor at fixed points: when a pass has opened (and
// filtered) its table, when it reaches a record, and when it has finished with one.
// Between the two record calls the pass puts the record into Edit (when it edits
// it), assigns the fields by the copy rule and posts it; with Preview() on it cancels
// the edit instead of posting, so nothing is written and the record lock of the edit
// is released at once. After each record StopRequested() is asked; true ends the
// pass there (the caller then runs no later pass).
//
// A monitor is called on the thread that runs the passes.
#pragma once

#include <string>
#include <vector>

#include "access/data_set.h"

namespace cxfix {

enum class TPass { kProviders, kRefProviders, kFacilities, kInsurance };

// "Providers", "Referring providers", "Facilities", "Insurance plans".
const char* PassTitle(TPass pass);
// The target table of a pass: "Provider", "Address" or "InsurancePlan".
const char* PassTable(TPass pass);

// One target field whose value the copy rule changed (texts as read from the fields,
// Windows-1252).
struct TFieldChange {
  std::string field;
  std::string old_value;
  std::string new_value;
};

// What a pass did with one record.
struct TRecordOutcome {
  std::string key;          // the record's "Code"
  int source_rows = 0;      // rows the identifier look-up gave
  bool edited = false;      // put into Edit (and posted, or cancelled in a preview)
  std::vector<TFieldChange> changes;
};

class TPassMonitor {
 public:
  virtual ~TPassMonitor() = default;
  virtual bool Preview() const { return false; }
  // The pass's table is open and on its first record.
  virtual void PassStarted(TPass /*pass*/, kiln::TDataSet& /*table*/) {}
  virtual void RecordStarted(TPass /*pass*/, const std::string& /*key*/) {}
  // After the record was posted (or the edit cancelled, or not edited at all).
  virtual void RecordFinished(TPass /*pass*/, const TRecordOutcome& /*outcome*/) {}
  virtual bool StopRequested() { return false; }
};

}  // namespace cxfix
