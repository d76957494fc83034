// TDataSetModel: a read-only Qt table model over an open TDataSet, for the data
// grids of the windows.
//
// Reload() reads every visible record of the data set into the model (columns: the
// data set's fields, headed by their names; texts converted from Windows-1252) and
// leaves the data set on its first record. SetCurrentRow(n) moves the data set to
// the n-th record (0-based), so that the record a grid shows as current is the data
// set's current record, as the data-aware grid does. Clear() empties the model (the
// data set closed).
//
// Holds the rows in memory: meant for small lists (the practice list).
//
// Thread-safety: the GUI thread.
#pragma once

#include <QAbstractTableModel>
#include <QStringList>
#include <vector>

#include "access/data_set.h"

namespace cxfix {

class TDataSetModel : public QAbstractTableModel {
 public:
  explicit TDataSetModel(kiln::TDataSet& data_set, QObject* parent = nullptr);

  void Reload();
  void Clear();
  void SetCurrentRow(int row);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  kiln::TDataSet& data_set_;
  QStringList headers_;
  std::vector<QStringList> rows_;
};

// Windows-1252 text for display.
QString AnsiToQString(const std::string& ansi);
std::string QStringToAnsi(const QString& text);

}  // namespace cxfix
