// TArxDataSet: the data-set contract over a client-engine cursor. It maps the engine's
// fields onto field objects, copies raw records into its record buffers and reads
// field values out of them; a subclass (TArxQuery) supplies the cursor.
//
// Rows of a static cursor are read-only: Edit, Insert and Delete fail with the generic
// layer's "Cannot modify a read-only dataset". A live cursor (a query with RequestLive
// on one table) takes edits, new rows and deletions: the changed field values wait in
// the record buffer and posting hands them to the engine as bound values
// (arx_data_set_changes.cpp). OnUpdateRecord, when assigned, decides each change first.
//
// Record buffer, in this order: the raw record exactly as the engine returns it (the
// field offsets index it); a pointer to the buffer's extras (a TArxBlobCache per memo
// or BLOB field, filled when the row is copied; the pending changes of other fields;
// calculated-field values); the record information (record number, int32; status
// byte; bookmark flag byte); the bookmark.
//
// Field values (ReadFieldValue) are decoded from the raw record by the cursor's table
// type: NTV (the engine's native tables) by its null markers and binary values, XBC
// and XBN by their blank or zero markers, XBV by its blank markers or, for the other
// types, the engine's null flags (ArxAccessXbvSystemField, read when the row is copied). Conversions of numeric texts that fail give
// zero. Strings lose trailing blanks.
//
// Connection: ArxConnection when assigned (connected on demand); otherwise
// DatabaseName names a connection component (same owner and thread preferred), a
// path, or an alias of the alias file; a path gets a process-wide connection
// (TDynamicConnList).
//
// Failures of the engine are EARXDatabaseError named after the data set; failures the
// component raises itself use code 5121. A data set is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "access/data_set.h"
#include "arx/arx_blob_cache.h"
#include "arx/arx_blob_stream.h"
#include "arx/arx_errors.h"
#include "arx/arx_field_descs.h"
#include "arx/arx_table_options.h"
#include "arx/engine/arx_client.h"

namespace arx {

class TArxConnection;

inline constexpr char kTableOpenMessage[] = "Table is already open.";
inline constexpr char kDatabaseNameUnassignedMessage[] = "The DatabaseName property has not been assigned a value.";
inline constexpr char kInvalidConnectionHandleMessage[] = "Internal Error: invalid connection handle.";
inline constexpr char kOpenDataSetMessage[] = "Cannot perform this operation on an open dataset";
inline constexpr char kTableActiveMessage[] = "Table must not be Active.";
inline constexpr char kTableTypeAliasMessage[] =
    "The table type must remain identical to the table type associated with the alias.";
inline constexpr char kArxDefaultIndex[] = "ARX_DEFAULT";
inline constexpr char kIndexFieldNameMessage[] = "Not a valid index field name:";
inline constexpr char kScopeNoIndexMessage[] = "Cannot activate scope when there is no active index.";
inline constexpr char kScopeRangeMessage[] = "Cannot activate scope when there is an active range.";
inline constexpr char kScopeLengthMessage[] = "Scope text length exceeded";
inline constexpr char kRangeNoIndexMessage[] = "Cannot set a range when there is no active index.";
inline constexpr char kRangeScopeMessage[] = "Cannot set a range when there is an active scope.";
inline constexpr char kCircularLinkMessage[] = "Circular Data Link";

inline constexpr char kNotEditingMessage[] = "Table is not in edit or insert mode";
inline constexpr char kUpdateFailedMessage[] = "Update failed";
inline constexpr char kUpdateAbortedMessage[] = "Update aborted";

// What OnUpdateRecord is asked about, and what it answers: uaApplied (the handler made
// the change itself: the engine writes nothing), uaSkip (the change is dropped and the
// record shows its stored values), uaRetry (ask again), uaFail and uaAbort (the post or
// delete fails with kUpdateFailedMessage or kUpdateAbortedMessage and the change stays
// pending). The action starts as uaFail.
enum TUpdateKind : std::uint8_t { ukModify, ukInsert, ukDelete };
enum TUpdateAction : std::uint8_t { uaFail, uaAbort, uaSkip, uaRetry, uaApplied };
class TArxDataSet;
using TArxUpdateRecordEvent = std::function<void(TArxDataSet&, TUpdateKind, TUpdateAction&)>;

class TArxDataSet : public kiln::TDataSet {
 public:
  explicit TArxDataSet(std::string name = "", std::string owner_name = "");
  ~TArxDataSet() override;

  const std::string& OwnerName() const { return owner_name_; }
  std::thread::id CreatorThread() const { return creator_thread_; }

  // --- where the rows come from; both may change only while closed
  TArxConnection* ArxConnection() const { return connection_; }
  void SetArxConnection(TArxConnection* connection);
  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(const std::string& name);
  // The path DatabaseName resolved to (a path or an alias's path), when it names no
  // connection component.
  const std::string& ResolvedPath() const { return resolved_path_; }

  TArxTableTypes SourceTableType() const { return source_table_type_; }
  virtual void SetSourceTableType(TArxTableTypes type);
  // The engine table type for opening: XBC 2, XBN 1, XBV 4, else 3 (NTV).
  std::uint16_t OpenTableType() const;
  TArxTableOptions& ArxTableOptions() { return table_options_; }
  const TArxTableOptions& ArxTableOptions() const { return table_options_; }

  // --- the open cursor
  ArxHandle CursorHandle() const { return cursor_; }  // -1 when none
  ArxHandle OrderHandle() const { return order_; }    // -1 when none
  std::uint16_t CursorTableType() const { return cursor_table_type_; }
  bool CursorReadOnly() const { return cursor_read_only_; }
  std::uint32_t RawRecordLength() const { return record_length_; }
  std::uint32_t BookmarkLength() const { return bookmark_length_; }
  const TArxFieldDescs& ArxFieldDescs() const { return arx_field_descs_; }
  // The option RecordCount passes to ArxGetRecordCount: 1 when filters count, else 3
  // when scopes count, else 2; plus 4 for a fresh count.
  std::uint16_t RecordCountOption() const;

  // --- order. IndexName names an index of the cursor ("ARX_DEFAULT": the dictionary's
  // default index of the cursor's table, the cursor's own order when it has none);
  // IndexFieldNames ("Code;ID Type") takes an index over those fields, made for the
  // cursor when it has none. Assigning one clears the other; an open data set changes
  // its order at once and moves to the first row.
  const std::string& IndexName() const { return index_name_; }
  void SetIndexName(const std::string& name);
  const std::string& IndexFieldNames() const { return index_field_names_; }
  void SetIndexFieldNames(const std::string& fields);
  // Fills IndexDefs with the open cursor's indexes (empty when closed).
  void UpdateIndexDefs() { ReadIndexDefs(); }
  // Record numbers: without an index and Sequenced, the row's number in the cursor;
  // otherwise counted along the index with slExact, else estimated from the relative
  // key position.
  bool Sequenced() const { return sequenced_; }
  void SetSequenced(bool on) { sequenced_ = on; }
  TArxSequencedLevel SequencedLevel() const { return sequenced_level_; }
  void SetSequencedLevel(TArxSequencedLevel level) { sequenced_level_ = level; }

  // --- scope: with Scoped, the index shows the keys from ScopeBegin to ScopeEnd
  // (either may be empty; values of several key fields separated by ";", the last
  // text compared as a prefix). Changes apply at once to an open data set.
  bool Scoped() const { return scoped_; }
  void SetScoped(bool on);
  const std::string& ScopeBegin() const { return scope_begin_; }
  void SetScopeBegin(const std::string& text);
  const std::string& ScopeEnd() const { return scope_end_; }
  void SetScopeEnd(const std::string& text);

  // --- range: the keys of the open data set's index from `low` to `high` (values for
  // the leading key fields, compared whole). A change of index cancels it.
  void SetRange(const std::vector<kiln::TVariant>& low, const std::vector<kiln::TVariant>& high);
  void CancelRange();
  bool RangeActive() const { return range_active_ || MasterLinked(); }

  // --- master: the rows whose leading index fields equal the master's MasterFields
  // (a range, set again whenever the master moves).
  kiln::TDataSet* MasterSource() const { return master_; }
  void SetMasterSource(kiln::TDataSet* master);
  const std::string& MasterFields() const { return master_fields_; }
  void SetMasterFields(const std::string& fields);
  kiln::TDataSet* LinkSource() const override { return master_; }
  // Every data set this one follows (its master, and a query's parameter source).
  virtual std::vector<const kiln::TDataSet*> LinkSources() const { return {master_}; }

  // --- changes
  // Whether a form stores Active (only when true and the data set is open).
  bool StoreActive() const { return store_active_; }
  void SetStoreActive(bool store) { store_active_ = store; }
  bool ActiveStored() const { return store_active_ && Active(); }
  void SetOnUpdateRecord(TArxUpdateRecordEvent handler) { on_update_record_ = std::move(handler); }
  // A stream over a memo or BLOB field of the active record ("Field 'X' is not a BLOB
  // field." for other fields; bmWrite and bmReadWrite only while editing or inserting).
  std::unique_ptr<TArxBlobStream> OpenBlobStream(kiln::TField& field, TBlobStreamMode mode);

  // --- called by the connection
  // Forgets statement and connection handles (the connection closed them).
  virtual void ForgetHandles();
  // The connection was destroyed.
  void DetachConnection() { connection_ = nullptr; }
  // The connection was renamed: DatabaseName follows without re-resolving.
  void RenameDatabase(const std::string& name) { database_name_ = name; }
  // The connection's alias fixes the table type.
  void ApplyAliasType(TArxAliasType type);

 protected:
  // Executes what yields the cursor (a statement) and returns the cursor handle.
  virtual ArxHandle OpenEngineCursor() = 0;
  // DatabaseName changed: release what was made on the old connection.
  virtual void ReleaseStatement() {}
  // The connection handle statements are created on (see the class comment); raises
  // "The DatabaseName property has not been assigned a value." or "Internal Error:
  // invalid connection handle.".
  ArxHandle StatementConnectionHandle();
  // Handle from the process-wide path list, or -1 (ForgetHandles).
  ArxHandle PathConnectionHandle() const { return path_connection_; }
  // Raises kCircularLinkMessage when `master` is this data set or follows it.
  void CheckNoCircularLink(const kiln::TDataSet* master) const;

  TArxErrorSource ErrorSource() const;
  void Check(ArxResult result) const { CheckArxResult(result, ErrorSource()); }
  [[noreturn]] void RaiseComponentError(const std::string& text, std::uint32_t code = kArxComponentErrorCode) const;
  virtual std::string TableNameForErrors() const { return ""; }

  // --- record-buffer protocol
  kiln::TRecordBuffer NewRecordBuffer() override;
  void DisposeRecordBuffer(kiln::TRecordBuffer buffer) override;
  void ZeroCalcArea(kiln::TRecordBuffer buffer) override;
  void ReadBookmark(kiln::TRecordBuffer buffer, kiln::TBookmark& bookmark) const override;
  kiln::TBookmarkFlag ReadBookmarkFlag(kiln::TRecordBuffer buffer) const override;
  void WriteBookmark(kiln::TRecordBuffer buffer, const kiln::TBookmark& bookmark) override;
  void WriteBookmarkFlag(kiln::TRecordBuffer buffer, kiln::TBookmarkFlag flag) override;
  void OpenCursorHandle(bool info_only) override;
  void OpenHandle() override;
  bool HandleIsOpen() const override { return cursor_ > 0; }
  void ReleaseHandle() override;
  std::unique_ptr<kiln::TField> FieldClassFor(kiln::TFieldType data_type, int size) override;
  void MoveToFirst() override;
  void MoveToLast() override;
  void MoveToBookmark(const kiln::TBookmark& bookmark) override;
  void MoveToBufferRecord(kiln::TRecordBuffer buffer) override;
  kiln::TGetResult FetchRecord(kiln::TRecordBuffer buffer, kiln::TGetMode mode, bool check) override;
  int CountVisible() override;
  int CurrentRecordNumber() override;
  void MoveToRecordNumber(int record_number) override;
  bool NumbersExact() const override;
  void ReadIndexDefs() override;
  bool CheckBookmark(const kiln::TBookmark& bookmark) override;
  int CompareBookmarkPair(const kiln::TBookmark& a, const kiln::TBookmark& b) override;
  bool ReadFieldValue(const kiln::TField& field, kiln::TVariant& value) override;
  void StoreFieldValue(kiln::TField& field, const kiln::TVariant& value) override;
  bool IsModifiable() const override { return HandleIsOpen() && !cursor_read_only_; }
  void FillBlankRecord(kiln::TRecordBuffer buffer) override;
  void PostChange() override;
  void CancelChange() override;
  void DeleteCurrent() override;
  void ApplyFiltered(bool filtered) override;
  void ApplyFilterText(const std::string& text) override;

 private:
  struct BufferExtras {
    std::map<std::uint16_t, TArxBlobCache> blobs;   // by field number, memo and BLOB fields
    std::map<std::uint16_t, kiln::TVariant> changed;  // pending values of other fields
    std::vector<kiln::TVariant> calculated;           // by index in Fields()
    std::set<std::uint16_t> xbv_nulls;                // XBV: fields the engine flags null
    std::set<std::uint16_t> xbv_full;                 // XBV: varchars the engine flags full
  };
  // Follows the master's moves.
  class MasterLink : public kiln::TDataLink {
   public:
    explicit MasterLink(TArxDataSet& detail) : detail_(detail) {}
    void DataEvent(kiln::TDataSet& master, kiln::TDataEvent event) override;

   private:
    TArxDataSet& detail_;
  };
  struct RecordInfo {
    std::int32_t record_number;
    std::uint8_t status;
    std::uint8_t bookmark_flag;
  };

  void ResolveDatabaseName();
  void ReadEngineFieldDefs();
  void AddFieldDef(const TArxFieldDesc& def);
  void MarkFieldClasses();
  using ExpressionConverter = ArxResult (*)(ArxHandle, const char*, char*, std::uint32_t*);
  std::string ConvertExpression(ExpressionConverter convert, const std::string& text) const;
  std::uint16_t OptFilterOptions() const;
  void InstallFilter();
  // Whether the active index holds fewer rows than the table (a condition, a scope or
  // a range, or a custom index).
  bool OrderLimitsRows() const;
  bool OrderHasScope() const { return scope_applied_ || RangeActive(); }
  // Orders, scopes and ranges (arx_data_set_orders.cpp).
  bool PhysicalNumbering() const;
  std::int32_t CurrentNumber();
  void SelectOrder();
  ArxHandle OrderNamed(const std::string& name);
  ArxHandle OrderForFields(const std::string& fields);
  std::string DefaultIndexName();
  void OrderChanged();
  void ChangeOrder(const std::string& name, const std::string& fields);
  template <typename Value>
  void ChangeScope(Value& property, const Value& value);
  void RestoreOrderLimits();
  void ApplyOrderLimits();
  void ApplyScope();
  void ClearOrderLimits();
  std::uint32_t KeyBufferLength() const;
  std::string ExactKey(const std::vector<kiln::TVariant>& values);
  void SetEngineRange(const std::string& low, const std::string& high);
  bool MasterLinked() const;
  void ApplyMasterRange();
  void CopyRow(kiln::TRecordBuffer buffer);
  void CopyBlobs(kiln::TRecordBuffer buffer);
  // Changes (arx_data_set_changes.cpp).
  TUpdateAction AskUpdateRecord(TUpdateKind kind);
  void WriteChange(kiln::TRecordBuffer buffer, bool append);
  void SetEngineFields(kiln::TRecordBuffer buffer);
  const TArxFieldDesc& DescOf(const kiln::TField& field) const;
  bool RowVisible(kiln::TRecordBuffer buffer);
  std::uint16_t AtEof() const;
  std::uint16_t AtBof() const;
  BufferExtras& Extras(kiln::TRecordBuffer buffer) const;
  RecordInfo& Info(kiln::TRecordBuffer buffer) const;
  std::uint8_t* BookmarkArea(kiln::TRecordBuffer buffer) const;
  bool IsNullValue(const TArxFieldDesc& def, const std::uint8_t* data) const;
  kiln::TVariant DecodeValue(const TArxFieldDesc& def, const kiln::TField& field, const std::uint8_t* data,
                             bool xbv_full) const;

  std::string owner_name_;
  std::thread::id creator_thread_;
  TArxConnection* connection_ = nullptr;
  std::string database_name_;
  std::string resolved_path_;
  bool alias_fixed_type_ = false;
  ArxHandle path_connection_ = -1;
  TArxTableTypes source_table_type_ = ttArxNTV;
  TArxTableOptions table_options_;

  ArxHandle cursor_ = -1;
  ArxHandle order_ = -1;  // the active order: the cursor's own order when no index is chosen
  std::string index_name_;
  std::string index_field_names_;
  bool sequenced_ = false;
  TArxSequencedLevel sequenced_level_ = TArxSequencedLevel::slStandard;
  bool scoped_ = false;
  std::string scope_begin_;
  std::string scope_end_;
  bool scope_applied_ = false;  // the engine holds the scope
  bool range_active_ = false;
  std::string range_low_;        // exact keys of the range
  std::string range_high_;
  kiln::TDataSet* master_ = nullptr;
  std::string master_fields_;
  MasterLink master_link_{*this};
  std::uint16_t cursor_table_type_ = 0;
  bool cursor_read_only_ = true;
  std::uint32_t record_length_ = 0;
  std::uint32_t bookmark_length_ = 0;
  TArxFieldDescs arx_field_descs_;
  bool store_active_ = true;
  TArxUpdateRecordEvent on_update_record_;

  // Buffer layout (see the class comment).
  std::size_t extras_offset_ = 0;
  std::size_t info_offset_ = 0;
  std::size_t bookmark_offset_ = 0;
  std::size_t buffer_size_ = 0;
};

}  // namespace arx
