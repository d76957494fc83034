// TCursorFilterSource: the records and indexes of a local cursor's table as its
// filters need them: record slots from the table's data file, index ranges from
// the trees of the cursor's index pages (slots 0 .. secondary count, and the text
// index with the word rules stored with it).
//
// Scans run under the table read lock of a shared handle (unless the lock is held
// already), which PauseReadLock releases and takes again so that other processes
// can write during a long scan; a change they made is picked up by the cursor's
// next operation. Reads are counted for statistics. Filter scans read
// records in ascending number order: once two consecutive records have been read, a
// record that must come from disk brings the following ones with it (the data
// file's read-ahead window); sparse reads (key lists, restricted scans) stay single.
//
// Thread-safety: the cursor's thread, under the cursor's operation.
#pragma once

#include <cstdint>

#include "engine/cursor/data_cursor.h"
#include "engine/file/buffered_file.h"
#include "engine/index/index_page_store.h"
#include "engine/index/key_layout.h"
#include "expr/filter_host.h"

namespace kiln {

class TCursorFilterSource : public TFilterRecordSource, public TFilterIndexes, private TBufferCursor {
 public:
  // `indexes` may be null (physical order only: every filter scans).
  TCursorFilterSource(TDataCursor& cursor, TIndexPageStore* indexes) : cursor_(cursor), indexes_(indexes) {}

  // A filter context over this source, with the engine's threshold settings.
  TFilterCursor FilterCursor(TDataEngine& engine);

  std::uint32_t PhysicalRecordCount() override;
  std::size_t RecordSize() const override { return cursor_.RecordSize(); }
  bool ReadRecord(std::uint32_t number, std::vector<std::uint8_t>& image) override;
  void RemoveDeleted(TRecordsBitmap& bitmap) override;
  void BeginScan() override;
  void EndScan() override;
  void PauseReadLock() override;

  std::vector<int> Slots() override;
  const TKeyLayout& Layout(int slot) override { return cursor_.KeyLayoutOf(slot); }
  bool Compressed(int slot) override;
  std::int64_t CountKeysInRange(int slot, KeyView start, KeyView end) override;
  void MarkRange(int slot, KeyView start, KeyView end, const std::function<void(std::int32_t)>& mark) override;
  int CurrentSlot() override;
  std::vector<int> TextIndexFields() override;
  TTextSearchWords TextSearchWords(std::string_view text) override;

  std::uint64_t RecordsRead() const { return records_read_; }

 private:
  TIndexTree TreeOf(int slot);
  // TBufferCursor: change detection is the cursor's.
  bool TableChangedOnDisk() override { return false; }
  std::uint32_t ReadAheadCount(int direction, std::uint32_t window) override {
    return direction == kReadForward && sequential_ ? window : 1;
  }

  TDataCursor& cursor_;
  TIndexPageStore* indexes_;
  TKeyLayout text_layout_ = TKeyLayout::TextIndex();
  std::uint64_t records_read_ = 0;
  std::uint32_t last_read_ = 0;
  bool sequential_ = false;  // the record being read follows the last one read
  bool holds_read_lock_ = false;  // taken by BeginScan, released by EndScan
};

}  // namespace kiln
