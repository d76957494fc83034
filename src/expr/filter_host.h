// What a cursor's filters need of the cursor: its records, its indexes and the
// context for errors and evaluation. The cursor implements the two interfaces over
// its table handle and index file; tests implement them in memory.
//
// Thread-safety: the filters call these on the thread that uses the cursor, under
// the cursor's lock and the table read lock.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/index_tree.h"
#include "engine/index/key_layout.h"
#include "engine/index/text_indexer.h"
#include "engine/table/field_definition.h"
#include "expr/record_image_reader.h"

namespace kiln {

class TDataEngine;
class TRecordsBitmap;

// The record slots of the table.
class TFilterRecordSource {
 public:
  virtual ~TFilterRecordSource() = default;
  // Physical record slots of the data file (live, deleted and free).
  virtual std::uint32_t PhysicalRecordCount() = 0;
  virtual std::size_t RecordSize() const = 0;
  // Reads slot `number` into `image` (resized to the record size); false for a free
  // or deleted slot. May raise 8708 when another user changed the record meanwhile.
  virtual bool ReadRecord(std::uint32_t number, std::vector<std::uint8_t>& image) = 0;
  // Clears the bits of free and deleted slots.
  virtual void RemoveDeleted(TRecordsBitmap& bitmap) = 0;
  // A scan of records runs between BeginScan and EndScan (also when it fails), under
  // the table read lock where the source takes one; PauseReadLock releases that lock
  // and takes it again, so that other processes can write during a long scan.
  virtual void BeginScan() {}
  virtual void EndScan() {}
  virtual void PauseReadLock() {}
};

// The indexes of the table: slots 0..30 through Slots and Layout; the text index
// (slot 31) through TextIndexFields and TextSearchWords, and its keys through
// CountKeysInRange and MarkRange.
class TFilterIndexes {
 public:
  virtual ~TFilterIndexes() = default;
  virtual std::vector<int> Slots() = 0;
  virtual const TKeyLayout& Layout(int slot) = 0;
  virtual bool Compressed(int slot) = 0;
  virtual std::int64_t CountKeysInRange(int slot, KeyView start, KeyView end) = 0;
  // Calls `mark` with the physical record number of every key in start..end.
  virtual void MarkRange(int slot, KeyView start, KeyView end, const std::function<void(std::int32_t)>& mark) = 0;
  // The cursor's current index, or -1 in physical order (no sorted key list then).
  virtual int CurrentSlot() = 0;
  // The field numbers the text index covers; empty when the table has none.
  virtual std::vector<int> TextIndexFields() { return {}; }
  // A search text split by the text index's word rules (the table's parameters).
  virtual TTextSearchWords TextSearchWords(std::string_view text) {
    (void)text;
    return {};
  }
};

struct TFilterCursor {
  TDataEngine* engine = nullptr;  // required: errors are raised through it
  std::string table_name;
  std::vector<TFieldDefinition> fields;
  TFilterRecordSource* records = nullptr;  // required
  TFilterIndexes* indexes = nullptr;       // none: every filter scans
  TRecordImageReader::TBlobSource blobs;   // none: BLOB columns read as NULL
  std::int32_t filter_index_threshold = 1;  // percent; above 100 counts as the default 1
  std::int32_t max_read_lock_count = 100;   // 0 or less counts as the default 100
};

// The record test of a callback filter: physical record number and record image.
using TFilterCallback = std::function<bool(std::uint32_t number, std::span<const std::uint8_t> record)>;

}  // namespace kiln
