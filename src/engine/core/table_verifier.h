// TTableVerifier: the checks of a table's verification, each finding written to a
// log as one line (the form the repair pass uses).
//
// Quick checks: header and field definitions of the data file, header and
// descriptors of the index file, the B-trees with their free list and page
// accounting, each index's key count against the header's record count, and the
// BLOB file's length, block count and free pointer.
//
// The full verification adds, whenever the field definitions fit the record size:
// the RecordHash of every live record, RecordIDs that repeat, the free chain of
// deleted records (links, loops, deleted records left off it), the header's record
// count, last RecordID, last auto-increment value and BLOB change counter against
// the records; every index entry against the record it points at (a live record
// whose key is that entry's) and the text index against the words of the records;
// every BLOB value's chain (stamps, links, lengths, used bytes, compressed values
// that decompress) and the BLOB free list, with every block in one value or free.
//
// With `repair_wording` the lines read as the repair pass reports what it fixes
// (", error fixed"); nothing is changed either way. A kind of finding that repeats
// is written out ten times, then once more with the number left.
//
// Thread-safety: none; the caller holds the table exclusively or under its read
// lock for the whole run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/table/table_structure.h"

namespace kiln {

class TDataTable;
class TDataFile;
class TIndexFile;

class TTableVerifier {
 public:
  // `table` is open with SetKeepDamagedFiles(true).
  TTableVerifier(TDataTable& table, TRepairLog log, bool repair_wording = false);

  // Runs the checks; returns the number of findings.
  int Run(bool quick);

 private:
  struct TSlot {
    bool live = false;
    std::int32_t record_id = 0;
  };

  void Finding(const std::string& kind, const std::string& line);
  std::string Fixed() const { return repair_wording_ ? ", error fixed" : ""; }
  void FlushRepeats();

  void CheckDataFile();
  void ScanRecords();
  void CheckFreeChain(std::int32_t slots);
  void CheckCounters();
  void CheckIndexFile(bool quick);
  void CheckIndexTrees(TIndexFile& index, bool quick);
  void CheckIndexEntries(TIndexFile& index, int slot);
  void CheckTextIndex(TIndexFile& index);
  void CheckBlobFile(bool quick);
  void CheckBlobValues();
  // The text of a memo or string field of a live record for the text index.
  std::vector<std::uint8_t> ReadRecord(std::int32_t number);

  TDataTable& table_;
  TDataFile& data_;
  TRepairLog log_;
  bool repair_wording_;
  int findings_ = 0;
  std::map<std::string, int> repeats_;  // kind -> findings of that kind
  bool layout_sound_ = false;
  std::vector<TSlot> slots_;  // by record number - 1, as far as whole records go
  std::int32_t live_records_ = 0;
  std::int32_t max_record_id_ = 0;
  std::int32_t max_auto_inc_ = 0;
  std::int32_t max_blob_stamp_ = 0;
};

}  // namespace kiln
