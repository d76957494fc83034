/*
 * Runs one update from start to end. It opens the target tables and the source connection, then,
 * for a local target that is not being previewed, backs up the tables while they are held. It then
 * sets up the audit file and hands the passes to a TFixRun, whose change callback feeds both the
 * audit and the caller. Result() is filled in as each step completes, including the summaries when
 * the run throws.
 */
#include "app/fix_job.h"

#include "app/target_backup.h"

namespace cxfix {

TFixJob::TFixJob(TdmLastConn& data_module, TFixJobOptions options)
    : data_module_(data_module), options_(std::move(options)) {}

TFixJob::~TFixJob() = default;

// A stop requested before Run creates the TFixRun is kept here and passed on once the TFixRun
// exists.
void TFixJob::RequestStop() {
  stop_requested_ = true;
  if (run_) run_->RequestStop();
}

void TFixJob::OpenTables() {
  const TdmLastConn::Components& c = data_module_.GetComponents();
  for (kiln::TDataSet* table : {c.tblVantoraProviders, c.tblVantoraAddress, c.tblVantoraInsurance}) {
    if (table != nullptr) table->Open();
  }
  if (!data_module_.ArxConnection1().IsConnected()) data_module_.ArxConnection1().Connect();
}

void TFixJob::Run() {
  result_ = {};
  // With no passes, nothing is opened, backed up or audited.
  if (options_.passes.empty()) return;
  OpenTables();
  if (!options_.audit_path.empty() && !options_.preview) audit_ = std::make_unique<TAuditFile>(options_.audit_path);
  const std::string directory = data_module_.TargetDirectory();
  if (options_.backup && !options_.preview && !directory.empty()) {
    data_module_.WithTablesHeld([&] {
      result_.backup_folder = BackupTables(directory, {"Provider", "Address", "InsurancePlan"}).folder;
    });
    if (!audit_) audit_ = std::make_unique<TAuditFile>(result_.backup_folder + "/audit.csv");
    if (on_backup_) on_backup_(result_.backup_folder);
  }
  if (audit_) result_.audit_path = audit_->Path();

  run_ = std::make_unique<TFixRun>(data_module_, options_.passes, options_.overwrite, options_.preview);
  if (stop_requested_) run_->RequestStop();
  run_->SetOnProgress(on_progress_);
  run_->SetOnChange([this](const TChange& change) {
    if (audit_) {
      audit_->Write(change);
      result_.audit_lines = audit_->Lines();
    }
    if (on_change_) on_change_(change);
  });
  try {
    run_->Run();
  } catch (...) {
    // Summaries are copied before the rethrow, so Result shows the passes completed up to the
    // failure.
    result_.summaries = run_->Summaries();
    throw;
  }
  result_.summaries = run_->Summaries();
  result_.stopped = run_->Stopped();
}

std::string TFixJob::FailurePlace() const {
  // Returns empty when there is no run or no pass failed; the record part is left out when the
  // failed key is empty.
  if (!run_ || !run_->FailedPass()) return "";
  std::string place = std::string(PassTitle(*run_->FailedPass())) + " pass";
  if (!run_->FailedKey().empty()) place += ", record " + run_->FailedKey();
  return place;
}

}  // namespace cxfix
