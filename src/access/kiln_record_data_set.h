// TKilnRecordDataSet: the record an engine trigger works on, as a data set of one
// record. Its fields read and write the trigger's record image directly (no Edit or
// Post: a before-trigger's writes change the record the engine is about to store);
// navigation does nothing but stay on the one record. BLOB fields read as null.
//
// Usage: made by TKilnRecord for the engine component's trigger events; it opens
// at once. Writes to a record the trigger may not change fail with "Cannot modify
// a read-only dataset".
//
// Thread-safety: the thread that runs the trigger, for the trigger's duration (the
// record image belongs to the engine).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "access/kiln_base_data_set.h"

namespace kiln {

class TKilnRecordDataSet : public TKilnBaseDataSet {
 public:
  // `fields` and `record` must outlive the data set.
  TKilnRecordDataSet(const std::vector<TFieldDefinition>& fields, std::span<std::uint8_t> record, bool writable,
                     std::string name = "");
  ~TKilnRecordDataSet() override;

  bool Writable() const { return writable_; }

 protected:
  TRecordBuffer NewRecordBuffer() override { return new std::uint8_t[1](); }
  void DisposeRecordBuffer(TRecordBuffer buffer) override { delete[] buffer; }
  void ReadBookmark(TRecordBuffer, TBookmark& bookmark) const override { bookmark.assign(1, 1); }
  TBookmarkFlag ReadBookmarkFlag(TRecordBuffer buffer) const override { return static_cast<TBookmarkFlag>(buffer[0]); }
  void WriteBookmark(TRecordBuffer, const TBookmark&) override {}
  void WriteBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override { buffer[0] = flag; }
  void OpenCursorHandle(bool) override {}
  void OpenHandle() override;
  bool HandleIsOpen() const override { return open_; }
  void ReleaseHandle() override { open_ = false; }
  void MoveToFirst() override { position_ = -1; }
  void MoveToLast() override { position_ = 1; }
  void MoveToBookmark(const TBookmark&) override { position_ = 0; }
  void MoveToBufferRecord(TRecordBuffer) override { position_ = 0; }
  TGetResult FetchRecord(TRecordBuffer buffer, TGetMode mode, bool check) override;
  int CountVisible() override { return 1; }
  int CurrentRecordNumber() override { return 1; }
  bool NumbersExact() const override { return true; }
  bool ReadFieldValue(const TField& field, TVariant& value) override;
  void StoreFieldValue(TField& field, const TVariant& value) override;
  void FillBlankRecord(TRecordBuffer buffer) override { buffer[0] = 0; }
  void PostChange() override;
  void DeleteCurrent() override;

 private:
  const TFieldDefinition* DefinitionOf(const TField& field) const;

  const std::vector<TFieldDefinition>& fields_;
  std::span<std::uint8_t> record_;
  bool writable_;
  bool open_ = false;
  int position_ = -1;  // -1 before the record, 0 on it, 1 after it
};

}  // namespace kiln
