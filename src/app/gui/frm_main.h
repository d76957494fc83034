// TfrmMain: the main window, "Clinidex 17 to Vantora Fix".
//
// Left, in tab order: "Clinidex" (choose the source practice), the labels of the
// current practice, its path and the target path, "Update" (disabled until the
// one-second timer first finds the target session active), "Overwrite Vantora Data"
// and the four pass check boxes (all unticked at start). Right: "Preview" (enabled
// with Update) and the progress of a run (bar, Cancel that stops after the record in
// hand, the per-pass counts and the backup folder).
//
// Button1Click asks the chooser for a practice, turns its data path into the path of
// its data dictionary (source_path.h) and points the data module's source connection
// at it. Button2Click runs the ticked passes through TFixJob (backup and audit
// included); the window stays responsive during the run, with the Clinidex button
// and the check boxes disabled. Timer1Timer shows the target path and enables
// Update once.
//
// Errors that reach a handler are shown in the error box (QMessageBox::critical by
// default) and the window stays usable; after a failed run Update is enabled again.
// Closing the window during a run stops the run after the record in hand and closes
// when it has ended.
//
// Thread-safety: the GUI thread.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "app/fix_job.h"

namespace cxfix {

class TdmLastConn;
class TfrmChoosePractice;

class TfrmMain : public QWidget {
 public:
  using ErrorBox = std::function<void(const QString& message)>;

  TfrmMain();
  ~TfrmMain() override;

  // The data module and the chooser, created after the window (program entry).
  void Attach(TdmLastConn* data_module, TfrmChoosePractice* chooser);
  void SetErrorBox(ErrorBox box) { error_box_ = std::move(box); }
  // Runs a handler, showing any error in the error box.
  void Guarded(const std::function<void()>& handler);

  void Button1Click();
  void Button2Click();
  void Timer1Timer();
  // The dry run of the ticked passes: what Update would change, in a list; nothing
  // is written and no backup is taken. The preview (run) dialog is shown through
  // `show_preview`, replaceable for tests.
  void PreviewClick();
  using PreviewBox = std::function<void(const std::vector<TChange>& changes)>;
  void SetPreviewBox(PreviewBox box) { preview_box_ = std::move(box); }

  const std::string& PracticeName() const { return practice_name_; }
  const std::string& SourcePath() const { return source_path_; }
  const std::string& TargetPath() const { return target_path_; }
  bool Running() const { return job_ != nullptr; }

  QPushButton* Button1 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* lblCurClinidexName = nullptr;
  QLabel* lblCurClinidexpath = nullptr;
  QLabel* lblCurVantoraPath = nullptr;
  QPushButton* Button2 = nullptr;
  QLabel* Label2 = nullptr;
  QCheckBox* cbOverWrite = nullptr;
  QCheckBox* cbProviders = nullptr;
  QCheckBox* cbRefProviders = nullptr;
  QCheckBox* cbFacilities = nullptr;
  QCheckBox* cbInsPlans = nullptr;
  QTimer* Timer1 = nullptr;
  QLabel* lblProgress = nullptr;
  QProgressBar* pbProgress = nullptr;
  QPushButton* btnCancel = nullptr;
  QPushButton* btnPreview = nullptr;
  QTableWidget* tblSummary = nullptr;
  QLabel* lblBackup = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* AddLabel(const char* name, const QString& caption, int left, int top);
  QCheckBox* AddCheckBox(const char* name, const QString& caption, int left, int top, int width);
  void SetRunning(bool running);
  std::vector<TPass> TickedPasses() const;
  // Runs a job with the window's progress and summary; Update is enabled again after.
  void RunJob(TFixJobOptions options, const std::function<void(TFixJob&)>& prepare);
  void ShowSummary(const std::vector<TPassSummary>& summaries);
  void ShowProgress(TPass pass, int done, int total);

  TdmLastConn* data_module_ = nullptr;
  TfrmChoosePractice* chooser_ = nullptr;
  ErrorBox error_box_;
  PreviewBox preview_box_;
  std::string practice_name_;
  std::string source_path_;
  std::string target_path_;
  std::unique_ptr<TFixJob> job_;
  bool close_after_run_ = false;
  qint64 last_events_ms_ = 0;
};

}  // namespace cxfix
