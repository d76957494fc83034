// TDataSet: the contract shared by every table and query, and the generic layer
// that implements it over the record-buffer protocol.
//
// Public side: open and close through Active; navigation (First, Next, Prior, Last,
// MoveBy) with AtStart/AtEnd; Edit, Insert, Append, Post, Cancel, Delete; fields by
// name; RecordCount; filters (text, options, OnFilterRecord); LocateRecord and
// LookupValues; bookmarks; parameters of query data sets; the data-set events.
//
// Protocol side: a concrete data set (engine table, SQL query, test double) overrides
// the protected virtual operations below. The generic layer owns a ring of record
// buffers (BufferCount visible rows plus one spare, and one working buffer),
// allocated with NewRecordBuffer after OpenHandle and disposed of after ShutCursor,
// and filled with FetchRecord; each buffer carries a bookmark and a TBookmarkFlag that
// the concrete data set stores in it. The concrete data set keeps its own cursor; the
// generic layer repositions it (MoveToBufferRecord, MoveToFirst, MoveToLast) before
// fetching relative to a buffer.
//
// Rules the generic layer keeps:
//  - Navigation first leaves a pending change: Edit/Insert are posted when a field
//    was modified and cancelled otherwise; SetKey is posted.
//  - A failed Post leaves Edit or Insert; a failed Open leaves the data set closed.
//  - Failures of this layer are EDatabaseError, prefixed "Name: " when the data set
//    has a name. Errors of the concrete data set pass through unchanged.
//
// Destruction: the base destructor cannot reach the concrete data set's protocol, so
// every concrete data set calls Close() in its own destructor.
//
// A data set is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/database_error.h"
#include "access/field.h"
#include "access/field_defs.h"
#include "access/index_defs.h"
#include "access/params.h"
#include "access/variant.h"

namespace kiln {

// The numbers are part of the contract: concrete data sets test them.
enum TDataSetState : std::uint8_t {
  dsInactive = 0,
  dsBrowse = 1,
  dsEdit = 2,
  dsInsert = 3,
  dsSetKey = 4,
  dsCalcFields = 5,
  dsFilter = 6,
  dsNewValue = 7,
  dsOldValue = 8,
  dsCurValue = 9,
  dsBlockRead = 10,
  dsInternalCalc = 11,
  dsOpening = 12,
};

enum TBookmarkFlag : std::uint8_t { bfCurrent = 0, bfBOF = 1, bfEOF = 2, bfInserted = 3 };
enum TGetMode : std::uint8_t { gmCurrent = 0, gmNext = 1, gmPrior = 2 };
enum TGetResult : std::uint8_t { grOK = 0, grBOF = 1, grEOF = 2, grError = 3 };

enum TFilterOption : std::uint8_t { foCaseInsensitive = 1 << 0, foNoPartialCompare = 1 << 1 };
using TFilterOptions = std::uint8_t;
enum TLocateOption : std::uint8_t { loCaseInsensitive = 1 << 0, loPartialKey = 1 << 1 };
using TLocateOptions = std::uint8_t;

// What an error event decides: fail (raise), abort (raise as well) or retry.
enum TDataAction : std::uint8_t { daFail, daAbort, daRetry };

// An opaque block laid out by the concrete data set.
using TRecordBuffer = std::uint8_t*;
using TBookmark = std::vector<std::uint8_t>;

class TDataSet;
using TDataSetNotifyEvent = std::function<void(TDataSet&)>;

// What a data set tells the links that follow it.
enum TDataEvent : std::uint8_t {
  deDataSetChange,     // opened, closed or refreshed
  deDataSetScroll,     // moved to another record
  deRecordChange,      // the current record was posted or its change cancelled
  deDataSetDestroyed,  // going away: forget it
};

// A follower of a data set's changes (a detail table following its master).
class TDataLink {
 public:
  virtual ~TDataLink() = default;
  virtual void DataEvent(TDataSet& data_set, TDataEvent event) = 0;
};
using TFilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;
using TDataSetErrorEvent = std::function<void(TDataSet&, const EDatabaseError&, TDataAction&)>;

class TDataSet {
 public:
  explicit TDataSet(std::string name = "");
  virtual ~TDataSet();
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  TDataSetState State() const { return state_; }

  // --- open and close
  bool Active() const { return state_ != dsInactive; }
  void SetActive(bool active);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  // --- position
  bool AtEnd() const { return eof_; }
  bool AtStart() const { return bof_; }
  bool IsEmpty() const { return record_count_ == 0 && state_ != dsInsert; }
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  // Moves by `distance` visible records; returns how far it moved (negative backwards).
  int MoveBy(int distance);
  void Refresh();
  // Visible records as the concrete data set counts them.
  int RecordCount();
  // 1-based number of the current record as the concrete data set numbers it.
  int RecordNumber();
  // Moves to the record with that 1-based number (as RecordNumber numbers them).
  void SetRecordNumber(int record_number);
  // The first, last, next or prior record of the filtered view, also while
  // Filtered is off; false when there is none (the position stays).
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  // Number of rows the buffer ring holds; may change only while closed.
  int BufferCount() const { return buffer_count_; }
  void SetBufferCount(int count);

  // --- changes
  bool CanModify() const { return IsModifiable(); }
  bool Modified() const { return modified_; }
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  virtual void Cancel();
  void Delete();

  // --- fields
  TFields& Fields() { return fields_; }
  const TFields& Fields() const { return fields_; }
  TFieldDefs& FieldDefs() { return field_defs_; }
  TIndexDefs& IndexDefs() { return index_defs_; }
  TField& FieldNamed(const std::string& name) const;
  TField* FieldNamedOrNone(const std::string& name) const;
  // Fills FieldDefs of a closed data set (an open one has them already).
  void UpdateFieldDefs();

  // --- filters
  const std::string& Filter() const { return filter_text_; }
  void SetFilter(const std::string& text);
  bool Filtered() const { return filtered_; }
  void SetFiltered(bool filtered);
  TFilterOptions FilterOptions() const { return filter_options_; }
  void SetFilterOptions(TFilterOptions options);
  const TFilterRecordEvent& OnFilterRecord() const { return on_filter_record_; }
  void SetOnFilterRecord(TFilterRecordEvent handler);
  bool AutoCalcFields() const { return auto_calc_fields_; }
  void SetAutoCalcFields(bool on) { auto_calc_fields_ = on; }

  // --- searching. `fields` is a ";"-separated list with one value per field.
  virtual bool LocateRecord(const std::string& fields, const std::vector<TVariant>& values,
                            TLocateOptions options);
  // The values of `result_fields` in the first matching record (Null each when none
  // matches); does not move.
  virtual std::vector<TVariant> LookupValues(const std::string& fields,
                                             const std::vector<TVariant>& values,
                                             const std::string& result_fields);

  // --- bookmarks
  // Empty when there is no current record.
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bookmark);
  void FreeBookmark(TBookmark& bookmark) { bookmark.clear(); }
  bool BookmarkValid(const TBookmark& bookmark);
  int CompareBookmarks(const TBookmark& a, const TBookmark& b);

  // --- parameters (query data sets)
  // The data set's parameter list; nullptr for data sets without parameters.
  virtual TParams* Params() { return nullptr; }
  TParam& ParamNamed(const std::string& name);

  // --- links that follow this data set
  void AddDataLink(TDataLink& link);
  void RemoveDataLink(TDataLink& link);
  // The master data set this one follows, or nullptr.
  virtual TDataSet* LinkSource() const { return nullptr; }

  // --- events
  void SetBeforeOpen(TDataSetNotifyEvent e) { before_open_ = std::move(e); }
  void SetAfterOpen(TDataSetNotifyEvent e) { after_open_ = std::move(e); }
  void SetBeforeClose(TDataSetNotifyEvent e) { before_close_ = std::move(e); }
  void SetAfterClose(TDataSetNotifyEvent e) { after_close_ = std::move(e); }
  void SetBeforeInsert(TDataSetNotifyEvent e) { before_insert_ = std::move(e); }
  void SetAfterInsert(TDataSetNotifyEvent e) { after_insert_ = std::move(e); }
  void SetBeforeEdit(TDataSetNotifyEvent e) { before_edit_ = std::move(e); }
  void SetAfterEdit(TDataSetNotifyEvent e) { after_edit_ = std::move(e); }
  void SetBeforePost(TDataSetNotifyEvent e) { before_post_ = std::move(e); }
  void SetAfterPost(TDataSetNotifyEvent e) { after_post_ = std::move(e); }
  void SetBeforeCancel(TDataSetNotifyEvent e) { before_cancel_ = std::move(e); }
  void SetAfterCancel(TDataSetNotifyEvent e) { after_cancel_ = std::move(e); }
  void SetBeforeDelete(TDataSetNotifyEvent e) { before_delete_ = std::move(e); }
  void SetAfterDelete(TDataSetNotifyEvent e) { after_delete_ = std::move(e); }
  void SetBeforeScroll(TDataSetNotifyEvent e) { before_scroll_ = std::move(e); }
  void SetAfterScroll(TDataSetNotifyEvent e) { after_scroll_ = std::move(e); }
  void SetBeforeRefresh(TDataSetNotifyEvent e) { before_refresh_ = std::move(e); }
  void SetAfterRefresh(TDataSetNotifyEvent e) { after_refresh_ = std::move(e); }
  void SetOnCalcFields(TDataSetNotifyEvent e) { on_calc_fields_ = std::move(e); }
  void SetOnNewRecord(TDataSetNotifyEvent e) { on_new_record_ = std::move(e); }
  void SetOnEditError(TDataSetErrorEvent e) { on_edit_error_ = std::move(e); }
  void SetOnPostError(TDataSetErrorEvent e) { on_post_error_ = std::move(e); }
  void SetOnDeleteError(TDataSetErrorEvent e) { on_delete_error_ = std::move(e); }

 protected:
  // ===== The record-buffer protocol =====
  // Buffers
  virtual TRecordBuffer NewRecordBuffer() = 0;
  virtual void DisposeRecordBuffer(TRecordBuffer buffer) = 0;
  virtual void ZeroCalcArea(TRecordBuffer /*buffer*/) {}
  virtual void ReadBookmark(TRecordBuffer buffer, TBookmark& bookmark) const = 0;
  virtual TBookmarkFlag ReadBookmarkFlag(TRecordBuffer buffer) const = 0;
  virtual void WriteBookmark(TRecordBuffer buffer, const TBookmark& bookmark) = 0;
  virtual void WriteBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) = 0;
  // Opening and closing: OpenCursorHandle creates and opens the handle (reporting a
  // failure to get one); OpenHandle sets sizes, fills FieldDefs, makes and binds the
  // fields (CreateFields, BindFields), installs filters and positions at the start.
  virtual void OpenCursorHandle(bool info_only) = 0;
  virtual void OpenHandle() = 0;
  virtual bool HandleIsOpen() const = 0;
  virtual void ReleaseHandle() = 0;
  virtual void ShutCursor() { ReleaseHandle(); }
  // Fills FieldDefs without opening.
  virtual void ReadDefsClosed() {}
  virtual void ReadIndexDefs() {}
  // The field object for a column of this type.
  virtual std::unique_ptr<TField> FieldClassFor(TFieldType data_type, int size);
  // Navigation of the concrete cursor. FetchRecord fills `buffer` with the current,
  // next or prior visible record; with `check` set an error is raised, not returned.
  virtual void MoveToFirst() = 0;
  virtual void MoveToLast() = 0;
  virtual void MoveToBookmark(const TBookmark& bookmark) = 0;
  virtual void MoveToBufferRecord(TRecordBuffer buffer) = 0;
  virtual TGetResult FetchRecord(TRecordBuffer buffer, TGetMode mode, bool check) = 0;
  virtual bool FindVisibleRecord(bool /*restart*/, bool /*forward*/) { return false; }
  virtual int CountVisible() { return -1; }
  virtual int CurrentRecordNumber() { return -1; }
  virtual void MoveToRecordNumber(int /*record_number*/) {}
  virtual bool NumbersExact() const { return false; }
  virtual bool CheckBookmark(const TBookmark& /*bookmark*/) { return false; }
  // <0, 0, >0; an empty bookmark sorts first.
  virtual int CompareBookmarkPair(const TBookmark& a, const TBookmark& b);
  // Field values in the buffer the state addresses (StateBuffer). ReadFieldValue is
  // false when the value is null or there is no such buffer (an empty data set);
  // StoreFieldValue gets Null to clear the field and refuses states it does not
  // write in.
  virtual bool ReadFieldValue(const TField& field, TVariant& value) = 0;
  virtual void StoreFieldValue(TField& field, const TVariant& value) = 0;
  // Field values in the OldValue, CurValue and NewValue states (TField::OldValue,
  // ...): by default the state is taken for the read or write alone.
  virtual bool ReadStateValue(const TField& field, TDataSetState state, TVariant& value);
  virtual void WriteStateValue(TField& field, TDataSetState state, const TVariant& value);
  // Whether `field` belongs to the current index.
  virtual bool InCurrentIndex(const TField& /*field*/) const { return false; }
  // Bytes of the stored record image (0: not a record store).
  virtual std::size_t StoredRecordSize() const { return 0; }
  // Fills FieldDefs from the open handle.
  virtual void ReadFieldDefs() {}
  // Changes
  virtual bool IsModifiable() const { return false; }
  // Copies the current record of the store into `buffer`.
  virtual void CopyCurrentRecord(TRecordBuffer /*buffer*/) {}
  // Adds a record built outside the buffer ring to the store.
  virtual void AddOutsideRecord(TRecordBuffer buffer, bool append);
  virtual void FillBlankRecord(TRecordBuffer buffer) = 0;
  // Prepares a new record: blank record, calculated area zeroed, flag inserted.
  virtual void InitNewRecord(TRecordBuffer buffer);
  virtual void PrepareEdit() {}
  virtual void PrepareInsert() {}
  virtual void PostChange() = 0;
  virtual void CancelChange() {}
  virtual void DeleteCurrent() = 0;
  virtual void RefreshCursor() {}
  // Filters: called on an open data set when the setting changes (the new value is
  // already stored); a closed data set installs them from the stored values on open.
  virtual void ApplyFiltered(bool /*filtered*/) {}
  virtual void ApplyFilterText(const std::string& /*text*/) {}
  virtual void ApplyFilterOptions(TFilterOptions /*options*/) {}
  virtual void ApplyFilterEvent(const TFilterRecordEvent& /*handler*/) {}
  // Ring filling; a concrete data set may wrap them (read-ahead).
  virtual int FillForward();
  virtual int FillBackward();
  // Event hooks; overrides call the base to keep the events.
  virtual void DoBeforeClose();
  virtual void DoAfterOpen();
  virtual void DoAfterInsert();
  virtual void DoBeforeCancel();
  virtual void DoOnNewRecord();

  // ===== Services for concrete data sets =====
  TRecordBuffer ActiveBuffer() const;
  // The buffer the current state addresses: the active record in Browse (none when
  // empty), Edit, Insert and NewValue; the record offered in Filter; the record being
  // calculated in CalcFields and InternalCalc; none otherwise (concrete data sets
  // handle SetKey and OldValue themselves).
  TRecordBuffer StateBuffer() const;
  // Makes the field objects from FieldDefs unless fields were defined beforehand
  // (hidden definitions are skipped); such fields are destroyed on close.
  void CreateFields();
  // Gives persistent data fields their field numbers ("Field '%s' not found").
  void BindFields();
  void SetState(TDataSetState state) { state_ = state; }
  void SetModified(bool modified) { modified_ = modified; }
  // The scroll events, and the links' scroll notice after the move.
  void FireBeforeScroll() { Fire(before_scroll_, *this); }
  void FireAfterScroll();
  void NotifyLinks(TDataEvent event);
  // Offers the record in `buffer` to OnFilterRecord (state Filter); true when it is
  // accepted or there is no handler.
  bool PassesFilterEvent(TRecordBuffer buffer);
  // Runs OnCalcFields for the record in `buffer` (state CalcFields) when there are
  // calculated fields and AutoCalcFields is on.
  void CalculateFields(TRecordBuffer buffer);
  bool HasCalculatedFields() const;
  // Leaves a pending change (see the class comment).
  void CheckBrowseMode();
  void CheckActive() const;
  void CheckCanModify() const;
  // Re-reads the ring around the cursor's current record. `exact`: the record must
  // exist ("Record not found"); otherwise the next or prior one will do.
  void Resync(bool exact, bool center);
  // The cursor no longer sits on any buffer's record.
  void CursorPosChanged() { current_record_ = -1; }
  // Puts the concrete cursor on the active record.
  void UpdateCursorPos();
  [[noreturn]] void RaiseError(const std::string& message) const;

 private:
  friend class TField;

  // Field access from TField.
  bool GetFieldValue(const TField& field, TVariant& value);
  void SetFieldValue(TField& field, const TVariant& value);
  TVariant StateValue(const TField& field, TDataSetState state);
  void SetStateValue(TField& field, TDataSetState state, const TVariant& value);
  bool FindRecord(bool restart, bool forward);

  void OpenCursor();
  void CloseCursor();
  void AllocateBuffers();
  void FreeBuffers();
  void ClearBuffers();
  void ActivateBuffers();
  void MoveBuffer(int from, int to);
  void SetCurrentRecord(int index);
  bool GetNextRecord();
  bool GetPriorRecord();
  void CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& on_error);
  void CheckRequiredFields();
  void FreeDefaultFields();
  std::vector<TField*> ResolveFields(const std::string& fields) const;
  // Scans the visible records from the first for a match; the cursor is left on it.
  bool FindMatch(const std::vector<TField*>& fields, const std::vector<TVariant>& values,
                 TLocateOptions options);
  bool RecordMatches(const std::vector<TField*>& fields, const std::vector<TVariant>& values,
                     TLocateOptions options);

  static void Fire(const TDataSetNotifyEvent& event, TDataSet& data_set) {
    if (event) event(data_set);
  }

  std::string name_;
  TDataSetState state_ = dsInactive;
  TFields fields_;
  TFieldDefs field_defs_;
  TIndexDefs index_defs_;
  bool default_fields_ = false;

  // Buffer ring: buffers_[0 .. record_count_) hold visible rows, buffers_[record_count_]
  // is free; active_record_ indexes the current row; current_record_ the row the
  // concrete cursor sits on (-1 unknown).
  int buffer_count_ = 1;
  std::vector<TRecordBuffer> buffers_;
  int record_count_ = 0;
  int active_record_ = 0;
  int current_record_ = -1;
  TRecordBuffer temp_buffer_ = nullptr;
  TRecordBuffer state_buffer_ = nullptr;  // Filter / CalcFields record
  bool bof_ = true;
  bool eof_ = true;
  bool modified_ = false;

  std::string filter_text_;
  bool filtered_ = false;
  TFilterOptions filter_options_ = 0;
  bool auto_calc_fields_ = true;

  std::vector<TDataLink*> links_;
  TFilterRecordEvent on_filter_record_;
  TDataSetNotifyEvent before_open_, after_open_, before_close_, after_close_;
  TDataSetNotifyEvent before_insert_, after_insert_, before_edit_, after_edit_;
  TDataSetNotifyEvent before_post_, after_post_, before_cancel_, after_cancel_;
  TDataSetNotifyEvent before_delete_, after_delete_, before_scroll_, after_scroll_;
  TDataSetNotifyEvent before_refresh_, after_refresh_, on_calc_fields_, on_new_record_;
  TDataSetErrorEvent on_edit_error_, on_post_error_, on_delete_error_;
};

}  // namespace kiln
