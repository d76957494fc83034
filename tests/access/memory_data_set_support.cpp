/*
 * Keeps rows in a vector, each with an id counting up from 1, plus a position_ cursor that the
 * generic TDataSet drives through the record-buffer overrides. FetchRecord moves position_ over
 * the rows IsVisible accepts and copies the row into a heap BufferData, whose id also serves as
 * the 4-byte bookmark. Visibility combines the query conditions, the parsed filter term and the
 * OnFilterRecord event. Edits go into the active buffer through StoreFieldValue and reach rows_
 * only in PostChange, which writes back by id or appends a row with a new id.
 */
#include "access/memory_data_set_support.h"

#include <cstring>
#include <regex>

#include "platform/ansi_text.h"

namespace kiln::test {
namespace {

// What one record buffer holds; the generic layer sees only its address.
struct BufferData {
  // A copy of the row's values, so edits made in the buffer leave rows_ untouched until
  // PostChange.
  MemoryRow values;
  // Id of the copied row; 0 in a blank buffer, and 0 matches no row because ids start at 1.
  std::int32_t id = 0;
  TBookmarkFlag flag = bfCurrent;
  // 1-based position among the visible rows, from VisibleNumber, or -1 for a blank buffer.
  int record_number = -1;
};

// Valid only for buffers made by NewRecordBuffer or for the temporary BufferData built in
// IsVisible.
BufferData& Data(TRecordBuffer buffer) { return *reinterpret_cast<BufferData*>(buffer); }

// When the wanted value is an integer, both sides are compared as int64, so stored text that
// converts to the same number matches, and a conversion error counts as no match; otherwise the
// text forms are compared.
bool SameValueAsText(const TVariant& stored, const TVariant& wanted) {
  if (stored.IsNull() || wanted.IsNull()) return stored.AsString() == wanted.AsString();
  if (wanted.Type() == VarType::Integer) {
    try {
      return stored.AsInt64() == wanted.AsInt64();
    } catch (const EConvertError&) {
      return false;
    }
  }
  return stored.AsString() == wanted.AsString();
}

}  // namespace

// Rows get ids in the order given, so the first row has id 1, the second id 2, and so on.
TMemoryDataSet::TMemoryDataSet(std::string name, std::vector<MemoryColumn> columns, std::vector<MemoryRow> rows)
    : TDataSet(std::move(name)), columns_(std::move(columns)) {
  for (auto& row : rows) AddRow(std::move(row));
}

TMemoryDataSet::~TMemoryDataSet() { Close(); }

// Pads a short row with default values, or drops extra ones, so every row has one value per
// column: with three columns, {"P1"} becomes {"P1", {}, {}}.
void TMemoryDataSet::AddRow(MemoryRow row) {
  row.resize(columns_.size());
  rows_.push_back(Row{next_id_++, std::move(row)});
}

TVariant TMemoryDataSet::StoredValue(int index, const std::string& column) const {
  int c = ColumnIndex(column);
  // rows_.at throws std::out_of_range for an index outside the stored rows.
  if (c < 0) throw EDatabaseError("no column " + column);
  return rows_.at(index).values[c];
}

int TMemoryDataSet::ColumnIndex(const std::string& name) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (SameText(columns_[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

// Linear search; returns -1 for a deleted row's id and for id 0.
int TMemoryDataSet::IndexOfId(std::int32_t id) const {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

// ---------------------------------------------------------------- conditions and filter

void TMemoryDataSet::AddParamCondition(const std::string& column, const std::string& param_name) {
  // An unknown column is stored as -1, and MeetsConditions fails on -1, so that condition hides
  // every row.
  conditions_.push_back(Condition{ColumnIndex(column), Condition::kParam, param_name, {}});
}

void TMemoryDataSet::AddConstantCondition(const std::string& column, const TVariant& value) {
  conditions_.push_back(Condition{ColumnIndex(column), Condition::kConstant, "", value});
}

void TMemoryDataSet::AddEmptyCondition(const std::string& column) {
  conditions_.push_back(Condition{ColumnIndex(column), Condition::kEmpty, "", {}});
}

// Every condition must hold, and the first that fails ends the check; with no conditions every row
// passes.
bool TMemoryDataSet::MeetsConditions(const MemoryRow& row) const {
  for (const Condition& condition : conditions_) {
    if (condition.column < 0) return false;
    const TVariant& stored = row[condition.column];
    switch (condition.kind) {
      case Condition::kEmpty:
        // A value passes when its text form is empty.
        if (!stored.AsString().empty()) return false;
        break;
      case Condition::kConstant:
        // A stored null never equals a constant, whatever the constant is.
        if (stored.IsNull() || !SameValueAsText(stored, condition.value)) return false;
        break;
      case Condition::kParam: {
        const TParam* param = params_.FindParam(condition.param_name);
        // A null parameter matches nothing, as "column = NULL" does in SQL.
        if (param == nullptr || param->IsNull() || stored.IsNull()) return false;
        if (!SameValueAsText(stored, param->Value())) return false;
        break;
      }
    }
  }
  return true;
}

// The name part may contain inner spaces and is matched lazily, so spaces before '=' are dropped:
// "Provider Code = 'P1'" gives the Provider Code column and the text P1, and "ID = -2" gives the
// int64 -2. A blank text returns column -1, which IsVisible treats as no term. A text that does
// not fit the form, or names no column, throws.
TMemoryDataSet::FilterTerm TMemoryDataSet::ParseFilter(const std::string& text) const {
  FilterTerm term;
  if (Trim(text).empty()) return term;
  static const std::regex kForm(R"(^\s*([A-Za-z_][A-Za-z0-9_ ]*?)\s*=\s*(-?[0-9]+|'[^']*')\s*$)");
  std::smatch match;
  int column = -1;
  if (std::regex_match(text, match, kForm)) column = ColumnIndex(match[1].str());
  if (column < 0) throw EDatabaseError(ComponentMessage(Name(), "Invalid filter expression: " + text));
  term.column = column;
  std::string literal = match[2].str();
  if (literal.front() == '\'') {
    term.value = TVariant(literal.substr(1, literal.size() - 2));
  } else {
    term.value = TVariant(static_cast<std::int64_t>(std::stoll(literal)));
  }
  return term;
}

// Turning Filtered on parses the current text, so a bad text throws at that point; turning it off
// clears the term.
void TMemoryDataSet::ApplyFiltered(bool filtered) {
  filter_term_ = filtered ? ParseFilter(Filter()) : FilterTerm{};
}

// While Filtered is off the new text is not parsed here; ApplyFiltered or OpenHandle parses it
// later.
void TMemoryDataSet::ApplyFilterText(const std::string& text) {
  if (Filtered()) filter_term_ = ParseFilter(text);
}

// Conditions always apply; the filter term and the event apply only while Filtered is on, and the
// term is checked before the event.
bool TMemoryDataSet::IsVisible(int index) {
  const MemoryRow& row = rows_[index].values;
  if (!MeetsConditions(row)) return false;
  if (!Filtered()) return true;
  if (filter_term_.column >= 0) {
    const TVariant& stored = row[filter_term_.column];
    if (stored.IsNull() || !SameValueAsText(stored, filter_term_.value)) return false;
  }
  if (!OnFilterRecord()) return true;
  // The event gets a temporary buffer holding a copy of the row and its id; its record number
  // stays -1.
  BufferData offered;
  offered.values = row;
  offered.id = rows_[index].id;
  return PassesFilterEvent(reinterpret_cast<TRecordBuffer>(&offered));
}

// Counts the visible rows up to and including index, which gives a 1-based number: with rows 0 to
// 3 and row 1 hidden, index 3 gives 3.
int TMemoryDataSet::VisibleNumber(int index) {
  int number = 0;
  for (int i = 0; i <= index; ++i) number += IsVisible(i) ? 1 : 0;
  return number;
}

// ---------------------------------------------------------------- buffers

TRecordBuffer TMemoryDataSet::NewRecordBuffer() {
  // One value per column; only DisposeRecordBuffer frees this allocation.
  auto* data = new BufferData;
  data->values.resize(columns_.size());
  return reinterpret_cast<TRecordBuffer>(data);
}

void TMemoryDataSet::DisposeRecordBuffer(TRecordBuffer buffer) { delete &Data(buffer); }

void TMemoryDataSet::ReadBookmark(TRecordBuffer buffer, TBookmark& bookmark) const {
  // The bookmark is the row id copied as 4 raw bytes.
  bookmark.resize(sizeof(std::int32_t));
  std::memcpy(bookmark.data(), &Data(buffer).id, sizeof(std::int32_t));
}

TBookmarkFlag TMemoryDataSet::ReadBookmarkFlag(TRecordBuffer buffer) const { return Data(buffer).flag; }

void TMemoryDataSet::WriteBookmark(TRecordBuffer buffer, const TBookmark& bookmark) {
  // A bookmark of any other size is ignored and the buffer's id is left unchanged.
  if (bookmark.size() == sizeof(std::int32_t)) std::memcpy(&Data(buffer).id, bookmark.data(), sizeof(std::int32_t));
}

void TMemoryDataSet::WriteBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) { Data(buffer).flag = flag; }

void TMemoryDataSet::FillBuffer(TRecordBuffer buffer, int index) {
  BufferData& data = Data(buffer);
  data.values = rows_[index].values;
  data.id = rows_[index].id;
  data.flag = bfCurrent;
  data.record_number = VisibleNumber(index);
}

// Blank buffer for an insert: every value is null, the id is 0 and the number is -1, so it matches
// no stored row until it is posted.
void TMemoryDataSet::FillBlankRecord(TRecordBuffer buffer) {
  BufferData& data = Data(buffer);
  data.values.assign(columns_.size(), TVariant::Null());
  data.id = 0;
  data.record_number = -1;
}

// ---------------------------------------------------------------- open and close

void TMemoryDataSet::OpenCursorHandle(bool) {
  // The count goes up before the injected failure, so a failed open still raises OpenCount.
  ++open_count_;
  if (!open_failure_.empty()) throw EDatabaseError(ComponentMessage(Name(), open_failure_));
  handle_open_ = true;
}

void TMemoryDataSet::OpenHandle() {
  // Field definitions follow the order of columns_, so field number n maps to columns_[n - 1] in
  // ReadFieldValue and StoreFieldValue.
  FieldDefs().Clear();
  for (const MemoryColumn& column : columns_) FieldDefs().Add(column.name, column.type, column.size);
  CreateFields();
  BindFields();
  // A filter text set while the data set was closed is parsed here, so an invalid one makes the
  // open throw.
  filter_term_ = Filtered() ? ParseFilter(Filter()) : FilterTerm{};
  position_ = -1;
}

void TMemoryDataSet::ReleaseHandle() {
  handle_open_ = false;
  position_ = -1;
}

void TMemoryDataSet::DoBeforeClose() {
  // Like an engine table: a pending change is dropped, never stored, on close.
  if (State() == dsEdit || State() == dsInsert) Cancel();
  TDataSet::DoBeforeClose();
}

// ---------------------------------------------------------------- navigation

void TMemoryDataSet::MoveToBookmark(const TBookmark& bookmark) {
  std::int32_t id = 0;
  // A bookmark of the wrong size leaves id 0, which no row has, so the call ends in "Record not
  // found".
  if (bookmark.size() == sizeof id) std::memcpy(&id, bookmark.data(), sizeof id);
  int index = IndexOfId(id);
  if (index < 0) throw EDatabaseError(ComponentMessage(Name(), "Record not found"));
  position_ = index;
}

void TMemoryDataSet::MoveToBufferRecord(TRecordBuffer buffer) {
  int index = IndexOfId(Data(buffer).id);
  // When the buffer's row is gone, or the buffer is blank, the position stays where it was.
  if (index >= 0) position_ = index;
}

bool TMemoryDataSet::CheckBookmark(const TBookmark& bookmark) {
  std::int32_t id = 0;
  if (bookmark.size() != sizeof id) return false;
  std::memcpy(&id, bookmark.data(), sizeof id);
  int index = IndexOfId(id);
  // A bookmark is valid only while its row exists and is visible, so a row hidden by a condition
  // or filter fails the check.
  return index >= 0 && IsVisible(index);
}

TGetResult TMemoryDataSet::FetchRecord(TRecordBuffer buffer, TGetMode mode, bool check) {
  const int count = StoredRowCount();
  // A position left out of range, for example by deleting the last row, is brought back into
  // -1..count.
  position_ = std::clamp(position_, -1, count);
  switch (mode) {
    case gmCurrent:
      // gmCurrent succeeds only when position_ is on a stored row that is still visible.
      if (position_ >= 0 && position_ < count && IsVisible(position_)) break;
      if (check) throw EDatabaseError(ComponentMessage(Name(), "No current record"));
      return grError;
    case gmNext: {
      int i = position_ + 1;
      while (i < count && !IsVisible(i)) ++i;
      // On grEOF the position stays at count, so a later gmPrior starts from the last row;
      // MoveToLast relies on this.
      position_ = i;
      if (i >= count) return grEOF;
      break;
    }
    case gmPrior: {
      int i = position_ - 1;
      while (i >= 0 && !IsVisible(i)) --i;
      // On grBOF the position stays at -1, so a later gmNext starts from the first row, as
      // MoveToFirst expects.
      position_ = i;
      if (i < 0) return grBOF;
      break;
    }
  }
  FillBuffer(buffer, position_);
  return grOK;
}

int TMemoryDataSet::CountVisible() {
  int count = 0;
  for (int i = 0; i < StoredRowCount(); ++i) count += IsVisible(i) ? 1 : 0;
  return count;
}

int TMemoryDataSet::CurrentRecordNumber() {
  TRecordBuffer buffer = StateBuffer();
  // -1 when the current state has no buffer.
  return buffer == nullptr ? -1 : Data(buffer).record_number;
}

// ---------------------------------------------------------------- fields

bool TMemoryDataSet::ReadFieldValue(const TField& field, TVariant& value) {
  TRecordBuffer buffer = StateBuffer();
  // FieldNo is 1-based, while columns_ is 0-based.
  int index = field.FieldNo() - 1;
  if (buffer == nullptr || index < 0 || index >= static_cast<int>(columns_.size())) return false;
  value = Data(buffer).values[index];
  // The value is always written to value, but a null value returns false.
  return !value.IsNull();
}

void TMemoryDataSet::StoreFieldValue(TField& field, const TVariant& value) {
  TDataSetState state = State();
  TRecordBuffer buffer = StateBuffer();
  // Besides Edit and Insert, writes are also allowed in dsFilter and dsCalcFields.
  if ((state != dsEdit && state != dsInsert && state != dsFilter && state != dsCalcFields) || buffer == nullptr) {
    throw EDatabaseError(ComponentMessage(Name(), "Dataset not in edit or insert mode"));
  }
  int index = field.FieldNo() - 1;
  if (index < 0 || index >= static_cast<int>(columns_.size())) return;
  bool empty_text = value.Type() == VarType::String && value.AsString().empty();
  // With SetEmptyTextAsNull on, writing "" stores a default TVariant instead.
  Data(buffer).values[index] = empty_text && empty_text_as_null_ ? TVariant() : value;
}

// ---------------------------------------------------------------- changes

void TMemoryDataSet::PrepareEdit() {
  // The hook runs first, so a hook that throws leaves EditCount, the position and the buffer
  // unchanged.
  if (edit_hook_) edit_hook_(*this);
  int index = IndexOfId(Data(ActiveBuffer()).id);
  if (index < 0) throw EDatabaseError(ComponentMessage(Name(), "Record not found"));
  ++edit_count_;
  position_ = index;
  // Reloads the buffer from the stored row, so editing starts from the stored values.
  FillBuffer(ActiveBuffer(), index);
}

void TMemoryDataSet::PostChange() {
  if (post_hook_) post_hook_(*this);
  BufferData& data = Data(ActiveBuffer());
  // Edit overwrites the stored row found by the buffer's id; Insert appends a copy with the next
  // id, so posted inserts always land at the physical end.
  if (State() == dsEdit) {
    int index = IndexOfId(data.id);
    if (index < 0) throw EDatabaseError(ComponentMessage(Name(), "Record not found"));
    rows_[index].values = data.values;
    position_ = index;
  } else {
    rows_.push_back(Row{next_id_++, data.values});
    position_ = StoredRowCount() - 1;
  }
  // Any throw above skips this line, so only completed posts are counted.
  ++post_count_;
}

void TMemoryDataSet::DeleteCurrent() {
  int index = IndexOfId(Data(ActiveBuffer()).id);
  if (index < 0) throw EDatabaseError(ComponentMessage(Name(), "Record not found"));
  rows_.erase(rows_.begin() + index);
  position_ = index;  // now the row after the deleted one
}

}  // namespace kiln::test
