// TfrmChoosePractice: the window in which the operator picks the source practice
// from the practice list of the Clinidex installation (practice_list.h).
//
// Caption "Choose A Practice", fixed border, client area 410 x 230, centred when
// shown. A read-only grid (DBGrid1, in Panel1) shows every column of the list;
// "&Ok" and a double-click on a row hold the current row's "Dataset Name" and "Data
// Path"; "&Cancel" holds two empty strings; closing by the title bar keeps what was
// held before. ChoosePractice re-reads the list every time, shows the window modally
// and returns the held strings; the root connection is disconnected afterwards, also
// when opening the list failed (the failure then propagates before the window shows).
//
// Thread-safety: the GUI thread.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <string>
#include <utility>

#include "app/gui/data_set_model.h"
#include "app/practice_list.h"

namespace cxfix {

class TfrmChoosePractice : public QDialog {
 public:
  // `root_data_path` is asked on every showing (the settings lookup).
  TfrmChoosePractice(std::function<std::string()> root_data_path, QWidget* parent = nullptr);
  ~TfrmChoosePractice() override;

  // (practice name, data path), Windows-1252.
  std::pair<std::string, std::string> ChoosePractice();

  // Handlers.
  void Button1Click();
  void DBGrid1DblClick();
  void Button2Click();

  QTableView* DBGrid1() { return grid_; }
  QPushButton* Button1() { return ok_; }
  QPushButton* Button2() { return cancel_; }
  TPracticeList& PracticeList() { return list_; }

 private:
  void GetSelectedPractice();

  std::function<std::string()> root_data_path_;
  TPracticeList list_;
  TDataSetModel* model_;
  QFrame* panel_;
  QTableView* grid_;
  QLabel* label_;
  QPushButton* cancel_;
  QPushButton* ok_;
  std::string selected_name_;
  std::string selected_path_;
};

}  // namespace cxfix
