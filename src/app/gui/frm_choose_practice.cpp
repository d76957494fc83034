/*
 * A modal dialog that lists the CXDBLIST data set of the practice list through TDataSetModel.
 * ChoosePractice opens the list at the root path, loads the model, shows the dialog and returns
 * the held name and path; a guard clears the model and closes the list on every exit, including an
 * exception from Open or Reload. Each change of the grid's current row moves the data set's
 * cursor, so GetSelectedPractice reads the fields of the row the operator has current.
 */
#include "app/gui/frm_choose_practice.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QVBoxLayout>

namespace cxfix {

TfrmChoosePractice::TfrmChoosePractice(std::function<std::string()> root_data_path, QWidget* parent)
    : QDialog(parent), root_data_path_(std::move(root_data_path)), list_("frmChoosePractice") {
  setObjectName("frmChoosePractice");
  setWindowTitle("Choose A Practice");
  QFont font("MS Sans Serif");
  font.setPixelSize(11);
  setFont(font);
  setFixedSize(410, 230);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);

  panel_ = new QFrame(this);
  panel_->setObjectName("Panel1");
  panel_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  panel_->setGeometry(0, 0, 410, 185);
  grid_ = new QTableView(panel_);
  grid_->setObjectName("DBGrid1");
  auto* layout = new QVBoxLayout(panel_);
  // The layout makes the grid fill the panel inside a one-pixel margin.
  layout->setContentsMargins(1, 1, 1, 1);
  layout->addWidget(grid_);
  model_ = new TDataSetModel(list_.CXDBLIST(), this);
  grid_->setModel(model_);
  grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  grid_->verticalHeader()->setDefaultSectionSize(18);
  grid_->horizontalHeader()->setStretchLastSection(true);
  // Keeps the data set's current record matched to the grid's current row; without it the fields
  // read on Ok would come from wherever the cursor last stood.
  connect(grid_->selectionModel(), &QItemSelectionModel::currentRowChanged,
          [this](const QModelIndex& current) { model_->SetCurrentRow(current.row()); });
  connect(grid_, &QTableView::doubleClicked, [this](const QModelIndex&) { DBGrid1DblClick(); });

  label_ = new QLabel("__", this);
  label_->setObjectName("Label1");
  label_->move(8, 192);
  cancel_ = new QPushButton("&Cancel", this);
  cancel_->setObjectName("Button2");
  cancel_->setGeometry(232, 200, 75, 25);
  ok_ = new QPushButton("&Ok", this);
  ok_->setObjectName("Button1");
  ok_->setGeometry(312, 200, 75, 25);
  // With neither button auto-default, Enter does not press a button through the default-button
  // rule.
  ok_->setAutoDefault(false);
  cancel_->setAutoDefault(false);
  connect(ok_, &QPushButton::clicked, [this] { Button1Click(); });
  connect(cancel_, &QPushButton::clicked, [this] { Button2Click(); });
  setTabOrder(grid_, cancel_);
  setTabOrder(cancel_, ok_);
}

// Detaches the grid from the model before Qt deletes the dialog's children.
TfrmChoosePractice::~TfrmChoosePractice() { grid_->setModel(nullptr); }

std::pair<std::string, std::string> TfrmChoosePractice::ChoosePractice() {
  struct Disconnect {
    TfrmChoosePractice& form;
    // Runs after the return value is built, and also during unwinding when Open or Reload throws.
    ~Disconnect() {
      form.model_->Clear();
      try {
        form.list_.Close();
      } catch (...) {
        // A failure to disconnect must not hide the result or the error in flight.
      }
    }
  } disconnect{*this};
  // The root path is asked on every call, so a changed setting takes effect on the next showing.
  list_.Open(root_data_path_());
  model_->Reload();
  grid_->resizeColumnsToContents();
  // Setting the index raises currentRowChanged, which puts the data set on record 0.
  if (model_->rowCount() > 0) grid_->setCurrentIndex(model_->index(0, 0));
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  grid_->setFocus();
  exec();
  // A title-bar close calls neither handler, so the strings held from an earlier choice are
  // returned.
  return {selected_name_, selected_path_};
}

void TfrmChoosePractice::GetSelectedPractice() {
  kiln::TDataSet& query = list_.CXDBLIST();
  // Read from the data set's current record, which the row-change link keeps on the grid's current
  // row.
  selected_path_ = query.FieldNamed("Data Path").AsString();
  selected_name_ = query.FieldNamed("Dataset Name").AsString();
  accept();
}

void TfrmChoosePractice::Button1Click() { GetSelectedPractice(); }
void TfrmChoosePractice::DBGrid1DblClick() { GetSelectedPractice(); }

void TfrmChoosePractice::Button2Click() {
  selected_path_.clear();
  selected_name_.clear();
  reject();
}

}  // namespace cxfix
