// TToolTable: one table opened the way kilntool needs it: its own engine, a session
// holding the password given on the command line, the directory, and the table
// handle (shared unless asked otherwise).
//
// The handle is opened without the structure check and keeps a damaged index or
// BLOB file closed instead of failing (Index() or Blob() is then null and
// IndexError() or BlobError() tells why), so that a damaged table can still be
// looked at and verified. Reading happens inside the table's read lock
// (ReadSection); an opening that another user's exclusive use refuses is tried
// again as often as the session's record-lock retries allow (`waiting` hears of
// each attempt).
//
// Thread-safety: one thread.
#pragma once

#include <functional>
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
  // Called before each new attempt with the attempt's number and the number allowed.
  using TWaiting = std::function<void(int attempt, int attempts)>;

  // `exclusive` keeps every other user out (a table being filled from scratch).
  TToolTable(const std::string& directory, const std::string& table, const std::string& password,
             bool exclusive = false, const TWaiting& waiting = {});
  ~TToolTable();
  TToolTable(const TToolTable&) = delete;
  TToolTable& operator=(const TToolTable&) = delete;

  const std::string& Name() const { return name_; }
  kiln::TDataEngine& Engine() { return engine_; }
  kiln::TDataDirectory& Directory() { return *directory_; }
  kiln::TDataTable& Handle() { return *table_; }
  kiln::TDataFile& Data() { return table_->DataFile(); }
  const std::vector<kiln::TFieldDefinition>& Fields() { return Data().Fields(); }
  kiln::TIndexFile* Index() { return table_->IndexFile(); }
  const std::string& IndexError() const { return table_->IndexOpenError(); }
  kiln::TBlobFile* Blob() { return dynamic_cast<kiln::TBlobFile*>(table_->BlobFile()); }
  const std::string& BlobError() const { return table_->BlobOpenError(); }
  // Writes back what was changed through the handle: records, BLOB values, headers.
  void Flush() { table_->FlushBuffers(false, true, false, true, true); }

  // The table's read lock for the life of the object.
  class ReadSection {
   public:
    explicit ReadSection(TToolTable& table) : table_(table) { table_.Handle().BeginRead(); }
    ~ReadSection() { table_.Handle().EndRead(); }
    ReadSection(const ReadSection&) = delete;
    ReadSection& operator=(const ReadSection&) = delete;

   private:
    TToolTable& table_;
  };

 private:
  kiln::TDataEngine engine_;
  std::string name_;
  kiln::TDataSession* session_ = nullptr;
  kiln::TDataDirectory* directory_ = nullptr;
  kiln::TDataTable* table_ = nullptr;
};

// A session of kilntool's own on `directory` (for create and repair).
class TToolSession {
 public:
  TToolSession(const std::string& directory, const std::string& password);
  ~TToolSession();
  TToolSession(const TToolSession&) = delete;
  TToolSession& operator=(const TToolSession&) = delete;
  kiln::TDataEngine& Engine() { return engine_; }
  kiln::TDataDirectory& Directory() { return *directory_; }

 private:
  kiln::TDataEngine engine_;
  kiln::TDataSession* session_ = nullptr;
  kiln::TDataDirectory* directory_ = nullptr;
};

}  // namespace kilntool
