/*
 * The main window, laid out by fixed geometry. Attach must supply the data module and the chooser
 * before the buttons are used, since Button1Click and RunJob use them without a null check; only
 * Timer1Timer checks. Every handler runs inside Guarded, which turns a std::exception into the
 * error box. Update and Preview both go through RunJob, which builds a TFixJob, wires progress and
 * backup handlers, runs it on the GUI thread and fills the summary table; ShowProgress pumps
 * events so Cancel and close requests reach the job. A non-null job_ marks a run in progress.
 */
#include "app/gui/frm_main.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QVBoxLayout>
#include <QDateTime>
#include <QHeaderView>
#include <QMessageBox>

#include "app/dm_last_conn.h"
#include "app/gui/data_set_model.h"
#include "app/gui/frm_choose_practice.h"
#include "app/source_path.h"

namespace cxfix {
namespace {

// One read-only row per changed field; table and field names go through fromStdString, key and
// values through the Windows-1252 conversion.
void ShowPreviewDialog(QWidget* parent, const std::vector<TChange>& changes) {
  QDialog dialog(parent);
  dialog.setObjectName("PreviewDialog");
  dialog.setWindowTitle("Preview");
  dialog.resize(620, 360);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(QString("%1 fields would change. Nothing was written.").arg(changes.size())));
  auto* table = new QTableWidget(static_cast<int>(changes.size()), 5);
  table->setHorizontalHeaderLabels({"Table", "Key", "Field", "Old value", "New value"});
  table->verticalHeader()->hide();
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  for (int row = 0; row < static_cast<int>(changes.size()); ++row) {
    const TChange& c = changes[static_cast<std::size_t>(row)];
    const QString values[] = {QString::fromStdString(c.table), AnsiToQString(c.key), QString::fromStdString(c.field.field),
                              AnsiToQString(c.field.old_value), AnsiToQString(c.field.new_value)};
    for (int column = 0; column < 5; ++column) table->setItem(row, column, new QTableWidgetItem(values[column]));
  }
  table->resizeColumnsToContents();
  layout->addWidget(table);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  // The only button is Close, whose rejected signal ends exec.
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  dialog.exec();
}

}  // namespace

TfrmMain::TfrmMain() {
  setObjectName("frmMain");
  setWindowTitle("Clinidex 17 to Vantora Fix");
  QFont font("Tahoma");
  font.setPixelSize(11);
  setFont(font);
  resize(660, 357);

  Button1 = new QPushButton("Clinidex", this);
  Button1->setObjectName("Button1");
  Button1->setGeometry(24, 24, 75, 25);
  Label1 = AddLabel("Label1", "Choose Clinidex Practice", 120, 32);
  lblCurClinidexName = AddLabel("lblCurClinidexName", "Current Clinidex practice:", 32, 56);
  lblCurClinidexpath = AddLabel("lblCurClinidexpath", "Current Clinidex path:", 32, 72);
  lblCurVantoraPath = AddLabel("lblCurVantoraPath", "Current Vantora path:", 32, 88);
  Button2 = new QPushButton("Update", this);
  Button2->setObjectName("Button2");
  Button2->setGeometry(24, 136, 75, 25);
  Button2->setEnabled(false);
  Label2 = AddLabel("Label2", "Update Vantora Data", 112, 144);
  cbOverWrite = AddCheckBox("cbOverWrite", "Overwrite Vantora Data", 24, 176, 153);
  cbProviders = AddCheckBox("cbProviders", "Providers", 24, 208, 97);
  cbRefProviders = AddCheckBox("cbRefProviders", "Referrring Providers", 24, 232, 129);
  cbFacilities = AddCheckBox("cbFacilities", "Facilities", 24, 256, 97);
  cbInsPlans = AddCheckBox("cbInsPlans", "Insurance Plan List", 24, 280, 129);

  // The progress of a run, right of the window's own controls.
  lblProgress = AddLabel("lblProgress", "Progress", 248, 136);
  pbProgress = new QProgressBar(this);
  pbProgress->setObjectName("pbProgress");
  pbProgress->setGeometry(248, 152, 304, 20);
  // A range of 0 to 1 at value 0 shows an empty bar before the first run.
  pbProgress->setRange(0, 1);
  pbProgress->setValue(0);
  btnPreview = new QPushButton("Preview", this);
  btnPreview->setObjectName("btnPreview");
  btnPreview->setGeometry(561, 112, 75, 25);
  btnPreview->setEnabled(false);
  btnCancel = new QPushButton("Cancel", this);
  btnCancel->setObjectName("btnCancel");
  btnCancel->setGeometry(561, 150, 75, 25);
  btnCancel->setEnabled(false);
  tblSummary = new QTableWidget(0, 7, this);
  tblSummary->setObjectName("tblSummary");
  tblSummary->setGeometry(248, 184, 388, 112);
  tblSummary->setHorizontalHeaderLabels({"Pass", "Visited", "Changed", "Same", "No row", "Several", "Failed"});
  tblSummary->verticalHeader()->hide();
  tblSummary->verticalHeader()->setDefaultSectionSize(18);
  tblSummary->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  tblSummary->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  tblSummary->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tblSummary->setFocusPolicy(Qt::NoFocus);
  lblBackup = AddLabel("lblBackup", "", 248, 304);
  lblBackup->setFixedWidth(388);
  lblBackup->setWordWrap(true);

  QWidget::setTabOrder(Button1, Button2);
  QWidget::setTabOrder(Button2, cbOverWrite);
  QWidget::setTabOrder(cbOverWrite, cbProviders);
  QWidget::setTabOrder(cbProviders, cbRefProviders);
  QWidget::setTabOrder(cbRefProviders, cbFacilities);
  QWidget::setTabOrder(cbFacilities, cbInsPlans);
  QWidget::setTabOrder(cbInsPlans, btnPreview);
  QWidget::setTabOrder(btnPreview, btnCancel);

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(1000);
  // Routed through Guarded so an exception from a handler becomes the error box instead of leaving
  // the slot.
  connect(Button1, &QPushButton::clicked, [this] { Guarded([this] { Button1Click(); }); });
  connect(Button2, &QPushButton::clicked, [this] { Guarded([this] { Button2Click(); }); });
  connect(btnPreview, &QPushButton::clicked, [this] { Guarded([this] { PreviewClick(); }); });
  // Cancel only asks: the job stops after the record in hand. It is disabled at once so it is not
  // pressed twice; RunEnd resets it through SetRunning.
  connect(btnCancel, &QPushButton::clicked, [this] {
    if (job_) job_->RequestStop();
    btnCancel->setEnabled(false);
  });
  // Polled every second until Timer1Timer finds the session active and stops the timer.
  connect(Timer1, &QTimer::timeout, [this] { Guarded([this] { Timer1Timer(); }); });
  Timer1->start();

  // The default error box; SetErrorBox replaces it.
  error_box_ = [this](const QString& message) {
    QMessageBox::critical(this, windowTitle(), message);
  };
  preview_box_ = [this](const std::vector<TChange>& changes) { ShowPreviewDialog(this, changes); };
}

TfrmMain::~TfrmMain() = default;

QLabel* TfrmMain::AddLabel(const char* name, const QString& caption, int left, int top) {
  auto* label = new QLabel(caption, this);
  label->setObjectName(name);
  label->move(left, top);
  label->adjustSize();
  return label;
}

QCheckBox* TfrmMain::AddCheckBox(const char* name, const QString& caption, int left, int top, int width) {
  auto* box = new QCheckBox(caption, this);
  box->setObjectName(name);
  box->setGeometry(left, top, width, 17);
  return box;
}

void TfrmMain::Attach(TdmLastConn* data_module, TfrmChoosePractice* chooser) {
  data_module_ = data_module;
  chooser_ = chooser;
}

void TfrmMain::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    error_box_(AnsiToQString(error.what()));
  }
}

void TfrmMain::Button1Click() {
  // A cancelled choice returns two empty strings, which are applied as they are.
  auto [name, path] = chooser_->ChoosePractice();
  practice_name_ = name;
  source_path_ = NormaliseSourcePath(path);
  // Disconnected before the path changes, so the next connect uses the new path.
  data_module_->ArxConnection1().Disconnect();
  data_module_->ArxConnection1().SetConnectPath(source_path_);
  lblCurClinidexName->setText("Current Clinidex practice: " + AnsiToQString(practice_name_));
  lblCurClinidexName->adjustSize();
  lblCurClinidexpath->setText("Current Clinidex data path: " + AnsiToQString(source_path_));
  lblCurClinidexpath->adjustSize();
}

void TfrmMain::SetRunning(bool running) {
  Button1->setEnabled(!running);
  // Update is left out here; the click handlers disable it and RunEnd enables it.
  btnPreview->setEnabled(!running);
  for (QCheckBox* box : {cbOverWrite, cbProviders, cbRefProviders, cbFacilities, cbInsPlans}) box->setEnabled(!running);
  btnCancel->setEnabled(running);
}

void TfrmMain::ShowProgress(TPass pass, int done, int total) {
  lblProgress->setText(QString("%1: %2 of %3").arg(PassTitle(pass)).arg(done).arg(total));
  lblProgress->adjustSize();
  // A total of 0 would give a 0 to 0 range, which Qt shows as a busy bar; e.g. 0 of 0 becomes
  // range 0 to 1 at value 0.
  pbProgress->setRange(0, total > 0 ? total : 1);
  pbProgress->setValue(done);
  // Keep the window responsive (Cancel, repaint) without paying for it per record.
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // Events are pumped at the first and last record of each pass and at most every 50 ms in
  // between, e.g. about once per ten records at 5 ms each. This is where Cancel clicks and close
  // events run during a run.
  if (done == 0 || done == total || now - last_events_ms_ >= 50) {
    last_events_ms_ = now;
    QCoreApplication::processEvents();
  }
}

void TfrmMain::ShowSummary(const std::vector<TPassSummary>& summaries) {
  tblSummary->setRowCount(static_cast<int>(summaries.size()));
  for (int row = 0; row < static_cast<int>(summaries.size()); ++row) {
    const TPassSummary& s = summaries[static_cast<std::size_t>(row)];
    const int values[] = {s.visited, s.changed, s.unchanged, s.without_source_row, s.several_source_rows, s.failed};
    tblSummary->setItem(row, 0, new QTableWidgetItem(PassTitle(s.pass)));
    for (int column = 0; column < 6; ++column) {
      auto* item = new QTableWidgetItem(QString::number(values[column]));
      item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      tblSummary->setItem(row, column + 1, item);
    }
  }
}

// The order is fixed by these checks, not by the order the boxes were ticked.
std::vector<TPass> TfrmMain::TickedPasses() const {
  std::vector<TPass> passes;
  if (cbProviders->isChecked()) passes.push_back(TPass::kProviders);
  if (cbRefProviders->isChecked()) passes.push_back(TPass::kRefProviders);
  if (cbFacilities->isChecked()) passes.push_back(TPass::kFacilities);
  if (cbInsPlans->isChecked()) passes.push_back(TPass::kInsurance);
  return passes;
}

void TfrmMain::RunJob(TFixJobOptions options, const std::function<void(TFixJob&)>& prepare) {
  struct RunEnd {
    TfrmMain& form;
    // Runs both on a normal end and while an exception unwinds. The close is queued so it happens
    // after the handler has returned, not inside the run.
    ~RunEnd() {
      form.SetRunning(false);
      form.job_.reset();
      form.Button2->setEnabled(true);  // also after a failure
      if (form.close_after_run_) QMetaObject::invokeMethod(&form, [f = &form] { f->close(); }, Qt::QueuedConnection);
    }
  };
  // With nothing ticked no job is made, and RunEnd does not exist yet, so Update is enabled here.
  if (options.passes.empty()) {
    Button2->setEnabled(true);
    return;
  }
  // Read when each pass starts; the box is disabled during the run, so it keeps its value from the
  // start.
  options.overwrite = [this] { return cbOverWrite->isChecked(); };
  job_ = std::make_unique<TFixJob>(*data_module_, std::move(options));
  // Made after job_ is set, so its reset covers the job on every exit from here on.
  RunEnd end{*this};
  SetRunning(true);
  tblSummary->setRowCount(0);
  lblBackup->clear();
  job_->SetOnProgress([this](TPass pass, int done, int total) { ShowProgress(pass, done, total); });
  job_->SetOnBackup([this](const std::string& folder) {
    lblBackup->setText("Backup: " + QString::fromStdString(folder));
  });
  // Lets the caller add handlers before the run, such as Preview's change collector.
  prepare(*job_);
  try {
    job_->Run();
  } catch (...) {
    // The counts of the passes that ran and the failure place are shown before the error goes on
    // to Guarded.
    ShowSummary(job_->Result().summaries);
    lblProgress->setText(job_->FailurePlace().empty() ? QString("Failed")
                                                      : "Failed at the " + QString::fromStdString(job_->FailurePlace()));
    lblProgress->adjustSize();
    throw;
  }
  ShowSummary(job_->Result().summaries);
  lblProgress->setText(job_->Result().stopped ? "Stopped" : "Done");
  lblProgress->adjustSize();
}

void TfrmMain::Button2Click() {
  // Disabled before the run so a click handled during ShowProgress's event pumping cannot start a
  // second run.
  Button2->setEnabled(false);
  RunJob({.passes = TickedPasses()}, [](TFixJob&) {});
}

void TfrmMain::PreviewClick() {
  Button2->setEnabled(false);
  std::vector<TChange> changes;
  RunJob({.passes = TickedPasses(), .preview = true},
         [&changes](TFixJob& job) { job.SetOnChange([&changes](const TChange& change) { changes.push_back(change); }); });
  // Reached only when RunJob returns normally; with no pass ticked it shows a list of 0 fields.
  preview_box_(changes);
}

void TfrmMain::Timer1Timer() {
  // Before Attach or while the session is inactive it returns and tries again on the next tick.
  if (data_module_ == nullptr || !data_module_->SessionActive()) return;
  target_path_ = data_module_->TargetPath();
  lblCurVantoraPath->setText("Current Vantora data path: " + AnsiToQString(target_path_));
  lblCurVantoraPath->adjustSize();
  Button2->setEnabled(true);
  btnPreview->setEnabled(true);
  Timer1->stop();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  if (job_) {
    // During a run the close is refused, the run is asked to stop, and RunEnd queues a new close
    // once the run has ended.
    close_after_run_ = true;
    job_->RequestStop();
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace cxfix
