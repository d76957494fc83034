/*
 * Copies an open data set into an in-memory Qt table model: Reload walks the records once and
 * converts each field name and string value, and the views read only those copies. SetCurrentRow
 * maps a view row back onto the data set by moving its cursor. Changes to the data set show only
 * after the next Reload.
 */
#include "app/gui/data_set_model.h"

#include "platform/ansi_text.h"

namespace cxfix {

// Both directions go through kiln's ANSI and UTF-8 helpers, so display text and stored text keep
// the same code page.
QString AnsiToQString(const std::string& ansi) { return QString::fromStdString(kiln::AnsiToUtf8(ansi)); }
std::string QStringToAnsi(const QString& text) { return kiln::Utf8ToAnsi(text.toStdString()); }

TDataSetModel::TDataSetModel(kiln::TDataSet& data_set, QObject* parent)
    : QAbstractTableModel(parent), data_set_(data_set) {}

void TDataSetModel::Reload() {
  // The reset brackets let attached views drop their old rows and indexes before the lists are
  // rebuilt.
  beginResetModel();
  headers_.clear();
  rows_.clear();
  if (data_set_.Active()) {
    kiln::TFields& fields = data_set_.Fields();
    for (int i = 0; i < fields.Count(); ++i) headers_ << AnsiToQString(fields[i].FieldName());
    for (data_set_.First(); !data_set_.AtEnd(); data_set_.Next()) {
      QStringList row;
      for (int i = 0; i < fields.Count(); ++i) row << AnsiToQString(fields[i].AsString());
      rows_.push_back(std::move(row));
    }
    // The walk leaves the cursor past the last record; going back to the first keeps the data set
    // in line with row 0.
    data_set_.First();
  }
  endResetModel();
}

void TDataSetModel::Clear() {
  beginResetModel();
  headers_.clear();
  rows_.clear();
  endResetModel();
}

void TDataSetModel::SetCurrentRow(int row) {
  if (!data_set_.Active() || row < 0) return;
  // Counts from the first record, so row 3 lands three steps after it; a negative row, as from an
  // invalid index, leaves the cursor alone.
  data_set_.First();
  data_set_.MoveBy(row);
}

int TDataSetModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TDataSetModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : headers_.size(); }

QVariant TDataSetModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || role != Qt::DisplayRole) return {};
  const QStringList& row = rows_[static_cast<std::size_t>(index.row())];
  return index.column() < row.size() ? QVariant(row[index.column()]) : QVariant();
}

QVariant TDataSetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  // Vertical headers show nothing.
  if (orientation == Qt::Horizontal) return section < headers_.size() ? QVariant(headers_[section]) : QVariant();
  return QVariant();
}

}  // namespace cxfix
