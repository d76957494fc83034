// TMemoryDataSet: a data set over rows held in memory, implementing the record-buffer
// protocol for tests of the generic layer and of code written against the contract.
//
// Rows are kept in physical order, each with a row id (its bookmark, 4 bytes) that is
// never reused. Visible rows are those that pass the query conditions (below) and,
// while Filtered is on, the filter text and OnFilterRecord.
//
// - Filter texts: "<Field> = <integer>" or "<Field> = '<text>'"; anything else
//   raises "Invalid filter expression: <text>" when it is installed.
// - Query conditions stand in for a parameterised SQL statement: a row is visible
//   only when every condition holds (a column equal to a parameter's value or to a
//   constant, compared as text, or a column that is null or empty). Parameters are
//   declared with AddParam and found with ParamNamed.
// - Field values are stored as written (an empty text optionally as null); writes outside Edit and Insert fail with
//   "Dataset not in edit or insert mode".
// - Hooks let a test make editing or posting fail.
// - Counters record how often the data set was opened, edited and posted.
//
// Test code only; single-threaded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "access/data_set.h"

namespace kiln::test {

struct MemoryColumn {
  std::string name;
  TFieldType type = ftString;
  int size = 0;
};

using MemoryRow = std::vector<TVariant>;

class TMemoryDataSet : public TDataSet {
 public:
  TMemoryDataSet(std::string name, std::vector<MemoryColumn> columns, std::vector<MemoryRow> rows = {});
  ~TMemoryDataSet() override;

  // --- stored rows (physical order), readable whether open or not
  int StoredRowCount() const { return static_cast<int>(rows_.size()); }
  const MemoryRow& StoredRow(int index) const { return rows_.at(index).values; }
  TVariant StoredValue(int index, const std::string& column) const;
  void AddRow(MemoryRow row);

  void SetReadOnly(bool read_only) { read_only_ = read_only; }
  // Store an empty text as null, as engine tables do.
  void SetEmptyTextAsNull(bool on) { empty_text_as_null_ = on; }

  // --- query stand-in
  void AddParam(const std::string& name) { params_.Add(name); }
  TParams* Params() override { return &params_; }
  void AddParamCondition(const std::string& column, const std::string& param_name);
  void AddConstantCondition(const std::string& column, const TVariant& value);
  void AddEmptyCondition(const std::string& column);

  // --- failure injection: the hook runs before the change and may throw
  void SetEditHook(std::function<void(TMemoryDataSet&)> hook) { edit_hook_ = std::move(hook); }
  void SetPostHook(std::function<void(TMemoryDataSet&)> hook) { post_hook_ = std::move(hook); }
  void SetOpenFailure(std::string message) { open_failure_ = std::move(message); }

  int OpenCount() const { return open_count_; }
  int EditCount() const { return edit_count_; }
  int PostCount() const { return post_count_; }

 protected:
  TRecordBuffer NewRecordBuffer() override;
  void DisposeRecordBuffer(TRecordBuffer buffer) override;
  void ReadBookmark(TRecordBuffer buffer, TBookmark& bookmark) const override;
  TBookmarkFlag ReadBookmarkFlag(TRecordBuffer buffer) const override;
  void WriteBookmark(TRecordBuffer buffer, const TBookmark& bookmark) override;
  void WriteBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override;
  void OpenCursorHandle(bool info_only) override;
  void OpenHandle() override;
  bool HandleIsOpen() const override { return handle_open_; }
  void ReleaseHandle() override;
  void MoveToFirst() override { position_ = -1; }
  void MoveToLast() override { position_ = StoredRowCount(); }
  void MoveToBookmark(const TBookmark& bookmark) override;
  void MoveToBufferRecord(TRecordBuffer buffer) override;
  TGetResult FetchRecord(TRecordBuffer buffer, TGetMode mode, bool check) override;
  int CountVisible() override;
  int CurrentRecordNumber() override;
  bool NumbersExact() const override { return true; }
  bool CheckBookmark(const TBookmark& bookmark) override;
  bool ReadFieldValue(const TField& field, TVariant& value) override;
  void StoreFieldValue(TField& field, const TVariant& value) override;
  bool IsModifiable() const override { return !read_only_; }
  void FillBlankRecord(TRecordBuffer buffer) override;
  void PrepareEdit() override;
  void PostChange() override;
  void CancelChange() override {}
  void DeleteCurrent() override;
  void ApplyFiltered(bool filtered) override;
  void ApplyFilterText(const std::string& text) override;
  void DoBeforeClose() override;

 private:
  struct Row {
    std::int32_t id;
    MemoryRow values;
  };
  struct Condition {
    int column;
    enum Kind { kParam, kConstant, kEmpty } kind;
    std::string param_name;
    TVariant value;
  };
  struct FilterTerm {
    int column = -1;
    TVariant value;
  };

  int ColumnIndex(const std::string& name) const;
  int IndexOfId(std::int32_t id) const;
  bool IsVisible(int index);
  bool MeetsConditions(const MemoryRow& row) const;
  FilterTerm ParseFilter(const std::string& text) const;
  void FillBuffer(TRecordBuffer buffer, int index);
  int VisibleNumber(int index);

  std::vector<MemoryColumn> columns_;
  std::vector<Row> rows_;
  std::int32_t next_id_ = 1;
  int position_ = -1;  // -1 before the first row, StoredRowCount() after the last
  bool handle_open_ = false;
  bool read_only_ = false;
  bool empty_text_as_null_ = false;
  TParams params_;
  std::vector<Condition> conditions_;
  FilterTerm filter_term_;
  std::function<void(TMemoryDataSet&)> edit_hook_;
  std::function<void(TMemoryDataSet&)> post_hook_;
  std::string open_failure_;
  int open_count_ = 0;
  int edit_count_ = 0;
  int post_count_ = 0;
};

}  // namespace kiln::test
