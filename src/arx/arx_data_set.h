// TArxDataSet: the data-set contract over a client-engine cursor. It maps the engine's
// fields onto field objects, copies raw records into its record buffers and reads
// field values out of them; a subclass (TArxQuery) supplies the cursor.
//
// Rows are read-only: Edit, Insert and Delete fail with the generic layer's
// "Cannot modify a read-only dataset".
//
// Record buffer, in this order: the raw record exactly as the engine returns it (the
// field offsets index it); a pointer to the buffer's extras (memo and BLOB values of
// the row, read when the row is copied, and calculated-field values); the record
// information (record number, int32; status byte; bookmark flag byte); the bookmark.
//
// Field values (ReadFieldValue) are decoded from the raw record by the cursor's table
// type: NTV (the engine's native tables) by its null markers and binary values, XBC
// and XBN by their blank or zero markers. Conversions of numeric texts that fail give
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
#include <memory>
#include <string>
#include <thread>

#include "access/data_set.h"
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
  bool NumbersExact() const override { return true; }
  bool CheckBookmark(const kiln::TBookmark& bookmark) override;
  int CompareBookmarkPair(const kiln::TBookmark& a, const kiln::TBookmark& b) override;
  bool ReadFieldValue(const kiln::TField& field, kiln::TVariant& value) override;
  void StoreFieldValue(kiln::TField& field, const kiln::TVariant& value) override;
  bool IsModifiable() const override { return false; }
  void FillBlankRecord(kiln::TRecordBuffer buffer) override;
  void PostChange() override;
  void DeleteCurrent() override;
  void ApplyFiltered(bool filtered) override;
  void ApplyFilterText(const std::string& text) override;

 private:
  struct BufferExtras;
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
  bool OrderHasScope() const { return false; }
  void CopyRow(kiln::TRecordBuffer buffer);
  bool RowVisible(kiln::TRecordBuffer buffer);
  std::uint16_t AtEof() const;
  std::uint16_t AtBof() const;
  BufferExtras& Extras(kiln::TRecordBuffer buffer) const;
  RecordInfo& Info(kiln::TRecordBuffer buffer) const;
  std::uint8_t* BookmarkArea(kiln::TRecordBuffer buffer) const;
  bool IsNullValue(const TArxFieldDesc& def, const std::uint8_t* data) const;
  kiln::TVariant DecodeValue(const TArxFieldDesc& def, const kiln::TField& field, const std::uint8_t* data,
                             kiln::TRecordBuffer buffer) const;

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
  ArxHandle order_ = -1;  // the active order: the cursor's own order for a query
  std::uint16_t cursor_table_type_ = 0;
  bool cursor_read_only_ = true;
  std::uint32_t record_length_ = 0;
  std::uint32_t bookmark_length_ = 0;
  TArxFieldDescs arx_field_descs_;

  // Buffer layout (see the class comment).
  std::size_t extras_offset_ = 0;
  std::size_t info_offset_ = 0;
  std::size_t bookmark_offset_ = 0;
  std::size_t buffer_size_ = 0;
};

}  // namespace arx
