// TTableRebuilder: writes the new files of a table under repair from the record
// slots of its old data file, as TTableRepair has planned them.
//
// The new data file gets the planned header and definitions and every old slot in
// its place: deleted slots linked into a new free chain, live records with the
// RecordIDs the plan renumbers, their RecordHash recomputed when it does not match,
// and each BLOB value copied into the new BLOB file when its old chain is whole (set
// to null otherwise). The header's record count, last RecordID, last auto-increment
// value and BLOB change counter follow the records, never below the planned header.
// The new index file gets the planned definitions and text-index parameters and
// every index, the text index included, built from the new records. Each fix goes to
// the plan's list of actions.
//
// Errors: ERebuildFailed when an index cannot take the records (a repeated key in a
// unique index); file and engine errors pass on. The caller throws the files away
// then.
//
// Thread-safety: none; the caller holds the old table exclusively.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/data_password.h"
#include "engine/index/index_structure.h"
#include "engine/index/text_index_parameters.h"
#include "engine/table/table_structure.h"

namespace kiln {

class TDataEngine;
class TDataFile;
class TEngineFile;
class TIndexFile;
class TBlobFile;
class TBlobChainReader;
class TTextIndexer;
class TRecordView;

// Why a rebuilt table could not be made.
class ERebuildFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the new files hold, as the repair decided it.
struct TRebuildPlan {
  TTableStructure structure;  // header and definitions of the new data file
  TIndexStructure indexes;    // slots 0..count and 31 of the new index file
  std::optional<TTextIndexParameters> text_parameters;
  std::int32_t whole_records = 0;    // old slots to copy
  std::int32_t blob_block_size = 0;  // of the old BLOB file
  std::vector<std::int32_t> new_ids;  // per old slot: the RecordID it takes instead (0: its own)
  std::int32_t last_record_id = 0;    // the highest RecordID after renumbering
  std::vector<std::string> actions;   // fixes to report beyond the verification's findings
};

// Record slot `number` as stored, read past the cache (the header may be wrong about
// how many slots there are).
std::vector<std::uint8_t> ReadRecordSlot(TDataFile& file, std::int32_t number);

class TTableRebuilder {
 public:
  // `old_blob` is the old BLOB file, open (null when there is none to read).
  TTableRebuilder(TDataEngine& engine, std::string table, TDataPassword& password, TRebuildPlan& plan,
                  TDataFile& old_data, TEngineFile* old_blob);
  ~TTableRebuilder();
  TTableRebuilder(const TTableRebuilder&) = delete;
  TTableRebuilder& operator=(const TTableRebuilder&) = delete;

  // Writes the files `folder` + table name + extension (data, index, BLOB).
  void Write(const std::string& folder, const std::vector<std::string>& extensions);

 private:
  void CreateFiles(const std::string& folder, const std::vector<std::string>& extensions);
  void CopyRecords();
  void CopyLiveRecord(std::int32_t number, TRecordView& view);
  // Copies the record's BLOB values; the memo texts go to `texts` for the text index.
  void CopyBlobs(std::int32_t number, TRecordView& view, std::vector<std::pair<int, std::string>>& texts);
  void AddWords(std::int32_t number, const TRecordView& view, const std::vector<std::pair<int, std::string>>& texts);
  void BuildIndexes();
  void Finish();

  TDataEngine& engine_;
  std::string table_;
  TDataPassword& password_;
  TRebuildPlan& plan_;
  TDataFile& old_data_;
  std::unique_ptr<TBlobChainReader> chains_;
  std::unique_ptr<TDataFile> data_;
  std::unique_ptr<TIndexFile> index_;
  std::unique_ptr<TBlobFile> blob_;
  std::unique_ptr<TTextIndexer> text_indexer_;
  std::int32_t last_deleted_ = 0;
  std::int32_t live_ = 0;
  std::int32_t max_auto_inc_ = 0;
  std::int32_t max_stamp_ = 0;
};

}  // namespace kiln
