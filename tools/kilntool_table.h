// TToolTable: one table opened the way kilntool needs it: its own engine, a session
// holding the password given on the command line, the directory, the shared table
// handle and the table's index file.
//
// The handle is opened without the structure check, so that a damaged table can
// still be verified and repaired; `exclusive` keeps every other user out (verify,
// repair, load). A shared opening reads inside the table's read lock (ReadSection).
// The handle keeps an index file that does not open closed instead of creating it
// anew: Index() is then null and IndexError() tells why. The BLOB file of a table
// with BLOB fields is taken from the handle or opened beside it (Blob(), BlobError()).
//
// Thread-safety: one thread.
#pragma once

#include <memory>
#include <string>

#include "engine/blob/blob_file.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/handle/data_table.h"
#include "engine/index/index_file.h"

namespace kilntool {

class TToolTable {
 public:
  TToolTable(const std::string& directory, const std::string& table, const std::string& password, bool exclusive);
  ~TToolTable();
  TToolTable(const TToolTable&) = delete;
  TToolTable& operator=(const TToolTable&) = delete;

  const std::string& Name() const { return name_; }
  kiln::TDataEngine& Engine() { return engine_; }
  kiln::TDataTable& Handle() { return *table_; }
  kiln::TDataFile& Data() { return table_->DataFile(); }
  const std::vector<kiln::TFieldDefinition>& Fields() { return Data().Fields(); }
  kiln::TIndexFile* Index() { return index_; }
  const std::string& IndexError() const { return index_error_; }

  // Replaces a missing or unreadable index file by a new one with the default
  // RecordID primary index (its trees are the caller's to rebuild).
  kiln::TIndexFile& RecreateIndexFile();
  // True when the table has BLOB fields.
  bool HasBlobFields();
  kiln::TBlobFile* Blob() { return blob_; }
  const std::string& BlobError() const { return blob_error_; }
  // Writes back what the tool changed: records, headers, descriptors.
  void Flush();

  // The table's read lock for the life of the object (nothing for exclusive use).
  class ReadSection {
   public:
    explicit ReadSection(TToolTable& table);
    ~ReadSection();
    ReadSection(const ReadSection&) = delete;
    ReadSection& operator=(const ReadSection&) = delete;

   private:
    TToolTable& table_;
    bool taken_ = false;
  };

 private:
  void OpenBlobFile();
  std::unique_ptr<kiln::TBlobFile> NewBlobFile();

  kiln::TDataEngine engine_;
  std::string name_;
  bool exclusive_;
  kiln::TDataSession* session_ = nullptr;
  kiln::TDataDirectory* directory_ = nullptr;
  kiln::TDataTable* table_ = nullptr;
  kiln::TIndexFile* index_ = nullptr;
  std::string index_error_;
  std::unique_ptr<kiln::TBlobFile> own_blob_;
  kiln::TBlobFile* blob_ = nullptr;
  std::string blob_error_;
};

}  // namespace kilntool
