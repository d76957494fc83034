// TKilnDataSet: the data-set contract over one engine cursor (TDataCursor): record
// buffers laid out around the engine's record image, field values read from and
// written into that image, navigation, changes, filters, counts and bookmarks.
// Subclasses say where the cursor comes from (CreateCursor) and hold the database
// (HoldDatabase); TKilnTable is the one the application uses.
//
// Record buffer: the record image (the cursor's record size), the calculated-field
// area (per calculated or lookup field a presence byte and the value), the record
// information (int32 record number, -1 until asked for; the bookmark flag byte),
// then the bookmark (room for the longest bookmark of the table's indexes).
//
// Field writes: allowed in Edit, Insert, SetKey, CalcFields, Filter, NewValue and
// InternalCalc ("Table is not in edit or insert mode" otherwise). A string is
// stored by the engine's rules, so an empty string is stored as null (and reads as
// ""). In SetKey only fields of the current index take values ("Field '%s' is not
// in the current index").
//
// Changes: Edit locks the record through the cursor and re-reads it (10258 when
// another user holds it, 8708 when it changed meanwhile; the data set stays in
// Browse); Post hands the buffer to the cursor (modify with unlock, or insert),
// also when no field changed; Cancel releases the lock; Delete deletes through the
// cursor. Closing cancels a pending Edit, Insert or SetKey.
//
// Filters: with Filtered on, the Filter text (with FilterOptions) and OnFilterRecord
// are installed in the cursor as an expression filter and a record-callback filter;
// a bad text fails with the engine's 10051. RecordCount counts the visible records,
// or every record when the engine's FilterRecordCounts is off.
//
// Thread-safety: one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "access/kiln_base_data_set.h"

namespace kiln {

class TDataCursor;
class TCursorFilterSource;
class TFilterList;
class TFilter;

// Reasons for holding the database (bits of HoldDatabase).
enum THoldReason : int {
  hrCursor = 0,
  hrExistence = 3,
  hrFieldDefs = 4,
  hrIndexDefs = 5,
};

class TKilnDataSet : public TKilnBaseDataSet {
 public:
  explicit TKilnDataSet(std::string name = "");
  ~TKilnDataSet() override;

  // ---- Published properties
  bool AutoDisplayLabels() const { return auto_display_labels_; }
  void SetAutoDisplayLabels(bool on) { auto_display_labels_ = on; }
  bool CopyOnAppend() const { return copy_on_append_; }
  void SetCopyOnAppend(bool on) { copy_on_append_ = on; }

  // ---- The open cursor (nullptr while closed)
  TDataCursor* Cursor() const { return cursor_.get(); }
  // Visible records, also when FilterRecordCounts is off.
  int CountVisibleRecords();
  // The whole value of a BLOB field of the current record (empty when null).
  std::vector<std::uint8_t> ReadWholeBlob(int field_no);

  // ---- Ranges over the current index (kiln_data_set_keys.cpp)
  // SetRangeStart / SetRangeEnd put the table into SetKey on a blank start or end
  // key; the current index's fields then take the key values, and Post (or any
  // navigation) stores them, Cancel drops them. ApplyRange hands both keys to the
  // cursor when they differ from the range applied last and moves to the first
  // record; a key that took no value leaves its end of the range open. CancelRange
  // removes the range. SetRange does all of it for the leading key fields with one
  // value each.
  void SetRangeStart();
  void SetRangeEnd();
  void ApplyRange();
  void CancelRange();
  void SetRange(const std::vector<TVariant>& start_values, const std::vector<TVariant>& end_values);
  // Key fields the key being entered holds (0: every key field of the index).
  int KeyFieldCount() const;
  void SetKeyFieldCount(int count);
  void Post() override;
  void Cancel() override;

  // ---- Searches (kiln_data_set_search.cpp): the cursor's locate over the fields,
  // through an index whose leading fields they are when there is one.
  bool LocateRecord(const std::string& fields, const std::vector<TVariant>& values, TLocateOptions options) override;
  std::vector<TVariant> LookupValues(const std::string& fields, const std::vector<TVariant>& values,
                                     const std::string& result_fields) override;

 protected:
  // ---- Supplied by subclasses
  // Makes and opens the cursor (SetCursor), selecting the current index.
  virtual void CreateCursor() = 0;
  virtual void DestroyCursor();
  virtual void HoldDatabase(int reason, bool on) = 0;
  // Called once the cursor is open and the buffers are laid out.
  virtual void AfterCursorOpen() {}
  void SetCursor(std::unique_ptr<TDataCursor> cursor);
  // Opens the cursor of a closed data set for `work` alone (holding the database
  // for `reason`) and closes it again.
  void WithPassingCursor(int reason, const std::function<void()>& work);
  void ApplyDisplayLabels();

  // ---- The record-buffer protocol
  TRecordBuffer NewRecordBuffer() override;
  void DisposeRecordBuffer(TRecordBuffer buffer) override;
  void ZeroCalcArea(TRecordBuffer buffer) override;
  void ReadBookmark(TRecordBuffer buffer, TBookmark& bookmark) const override;
  TBookmarkFlag ReadBookmarkFlag(TRecordBuffer buffer) const override;
  void WriteBookmark(TRecordBuffer buffer, const TBookmark& bookmark) override;
  void WriteBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override;
  void OpenCursorHandle(bool info_only) override;
  void OpenHandle() override;
  bool HandleIsOpen() const override { return cursor_ != nullptr; }
  void ReleaseHandle() override;
  // While the buffer ring fills, a remote cursor fetches at least that many records
  // per request.
  int FillForward() override;
  int FillBackward() override;
  void MoveToFirst() override;
  void MoveToLast() override;
  void MoveToBookmark(const TBookmark& bookmark) override;
  void MoveToBufferRecord(TRecordBuffer buffer) override;
  TGetResult FetchRecord(TRecordBuffer buffer, TGetMode mode, bool check) override;
  int CountVisible() override;
  int CurrentRecordNumber() override;
  bool NumbersExact() const override;
  bool CheckBookmark(const TBookmark& bookmark) override;
  int CompareBookmarkPair(const TBookmark& a, const TBookmark& b) override;
  bool ReadFieldValue(const TField& field, TVariant& value) override;
  void StoreFieldValue(TField& field, const TVariant& value) override;
  bool IsModifiable() const override;
  void FillBlankRecord(TRecordBuffer buffer) override;
  void InitNewRecord(TRecordBuffer buffer) override;
  void PrepareEdit() override;
  void PostChange() override;
  void CancelChange() override;
  void DeleteCurrent() override;
  void RefreshCursor() override;
  void ApplyFiltered(bool filtered) override;
  void ApplyFilterText(const std::string& text) override;
  void ApplyFilterOptions(TFilterOptions options) override;
  void ApplyFilterEvent(const TFilterRecordEvent& handler) override;
  void DoBeforeClose() override;
  void MoveToRecordNumber(int record_number) override;
  bool FindVisibleRecord(bool restart, bool forward) override;
  void ReadDefsClosed() override;
  void ReadFieldDefs() override;
  bool ReadStateValue(const TField& field, TDataSetState state, TVariant& value) override;
  bool InCurrentIndex(const TField& field) const override;
  std::size_t StoredRecordSize() const override { return record_size_; }
  void CopyCurrentRecord(TRecordBuffer buffer) override;
  void AddOutsideRecord(TRecordBuffer buffer, bool append) override;

  // The range keys from values of the current index's leading fields, handed to
  // the cursor at once (no move: for the opening of a detail table).
  void SetCursorRange(const std::vector<TVariant>& start_values, const std::vector<TVariant>& end_values);
  std::vector<TField*> CurrentKeyFields(std::size_t count) const;
  // Blanks every key buffer: keys of another index mean nothing to this one, and the
  // cursor dropped its range when the index changed.
  void ResetKeys();
  // The buffer the current state addresses (see the class comment); nullptr when none.
  TRecordBuffer ActiveRecordBuffer() const;
  // Reads a field of a record buffer that no state addresses (data and calculated
  // fields); false when null.
  bool ReadBufferValue(const TField& field, TRecordBuffer buffer, TVariant& value);
  std::span<std::uint8_t> Image(TRecordBuffer buffer) const { return {buffer, record_size_}; }
  std::size_t RecordSize() const { return record_size_; }
  const TFieldDefinition& Descriptor(int field_no) const;
  [[noreturn]] void RaiseEngineCode(std::uint16_t code, const std::string& detail = {}) const;

 private:
  std::int32_t RecordNumberOf(TRecordBuffer buffer) const;
  void SetRecordNumberOf(TRecordBuffer buffer, std::int32_t number) const;
  std::uint8_t* BookmarkArea(TRecordBuffer buffer) const { return buffer + bookmark_offset_; }
  void LayOutBuffers();
  void CopyOutCurrent(TRecordBuffer buffer);
  // Inserts a record image as Post in Insert does.
  void InsertImage(std::span<std::uint8_t> image);

  bool ReadBlobValue(const TFieldDefinition& descriptor, TRecordBuffer buffer, TVariant& value);
  void WriteBlobValue(const TFieldDefinition& descriptor, TRecordBuffer buffer, const TVariant& value);

  // Filters (kiln_data_set_filters.cpp).
  TFilterList& Filters();
  void InstallFilters();
  void InstallExpressionFilter();
  void InstallEventFilter();
  void RemoveFilters();
  void InstallRemoteExpressionFilter();
  void DropRemoteFilter();
  void RemoveFilter(TFilter*& filter);
  bool FiltersActive() const;
  bool OfferToFilterEvent(std::span<const std::uint8_t> record);

  std::unique_ptr<TDataCursor> cursor_;
  std::unique_ptr<TCursorFilterSource> filter_source_;
  std::unique_ptr<TFilterList> filter_list_;
  TFilter* expression_filter_ = nullptr;
  TFilter* event_filter_ = nullptr;
  std::int32_t remote_filter_ = 0;  // the expression filter of a remote cursor's twin
  std::vector<std::uint8_t> filter_buffer_;

  bool auto_display_labels_ = false;
  bool copy_on_append_ = false;

  std::size_t record_size_ = 0;
  std::size_t calc_size_ = 0;
  std::size_t info_offset_ = 0;
  std::size_t bookmark_offset_ = 0;
  std::size_t bookmark_room_ = 0;
  std::size_t buffer_size_ = 0;
  std::vector<std::uint8_t> old_values_;

  // Key buffers: 0 search key, 1 range start, 2 range end, 3 and 4 the range
  // applied last, 5 the copy of the key being entered.
  enum TKeyIndex { kiSearch = 0, kiRangeStart, kiRangeEnd, kiAppliedStart, kiAppliedEnd, kiSaved, kKeyBuffers };
  struct TKeyBuffer {
    bool modified = false;
    std::int32_t field_count = 0;
    std::vector<std::uint8_t> record;
    bool operator==(const TKeyBuffer&) const = default;
  };
  std::array<TKeyBuffer, kKeyBuffers> keys_;
  TKeyIndex key_index_ = kiSearch;
  void BeginRangeEntry(TKeyIndex which);
  void HandRangeToCursor();
  void BlankKey(TKeyBuffer& key) const;
  // Locate's search record: the values of `fields` in a blank record image.
  std::vector<std::uint8_t> SearchRecord(const std::vector<TField*>& fields, const std::vector<TVariant>& values) const;
  std::vector<TField*> LocateFields(const std::string& fields) const;
  bool LocateInCursor(const std::string& fields, const std::vector<TVariant>& values, TLocateOptions options);
  // The cursor stands on the record after one that was not found by its bookmark:
  // the next forward fetch returns it.
  bool on_crack_ = false;
};

}  // namespace kiln
