/*
 * Adapts a local cursor's table and index pages to the filter interfaces. Record reads go to the
 * table's data file with this object as its buffer cursor, which decides the read-ahead. Index
 * counts and range marks go to an index tree built per slot with that slot's key comparison.
 * BeginScan takes the table read lock only when it is not already held and the handle is neither
 * exclusive nor read-only by attribute; EndScan releases only a lock BeginScan took. Without an
 * index store, slots, text fields and the current slot report nothing.
 */
#include "expr/cursor_filter_source.h"

#include "engine/core/data_engine.h"
#include "engine/handle/data_table.h"
#include "engine/index/index_descriptor.h"
#include "engine/index/text_parameter_pages.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"
#include "expr/records_bitmap.h"

namespace kiln {

TFilterCursor TCursorFilterSource::FilterCursor(TDataEngine& engine) {
  TFilterCursor cursor;
  cursor.engine = &engine;
  cursor.table_name = cursor_.TableName();
  cursor.fields = cursor_.Table().DataFile().Fields();
  cursor.records = this;
  // With no index store the context gets no index source, so every filter has to scan the records.
  cursor.indexes = indexes_ != nullptr ? this : nullptr;
  cursor.filter_index_threshold = engine.Settings().table_filter_index_threshold;
  cursor.max_read_lock_count = engine.Settings().table_max_read_lock_count;
  return cursor;
}

std::uint32_t TCursorFilterSource::PhysicalRecordCount() {
  return cursor_.Table().DataFile().BlockCount();
}

bool TCursorFilterSource::ReadRecord(std::uint32_t number, std::vector<std::uint8_t>& image) {
  ++records_read_;
  // Set before the data file read so that ReadAheadCount sees it: reading 7 after 6 may bring a
  // whole window, while reading 9 after 7 reads one record; the first read of record 1 counts as
  // sequential because last_read_ starts at 0.
  sequential_ = number == last_read_ + 1;
  last_read_ = number;
  cursor_.Table().DataFile().ReadRecord(static_cast<std::int32_t>(number), image, *this, kReadForward);
  // The image is filled even for a deleted record; only the return value tells it apart.
  return !TConstRecordView(image).IsDeleted();
}

void TCursorFilterSource::RemoveDeleted(TRecordsBitmap& bitmap) {
  std::vector<std::uint8_t> image;
  // Record numbers are 1-based: FindNext(0) gives the first set bit and 0 ends the walk. Clearing
  // n does not disturb the walk, because the next search starts after n.
  for (std::uint32_t n = bitmap.FindNext(0); n != 0; n = bitmap.FindNext(n))
    if (!ReadRecord(n, image)) bitmap.Clear(n);
}

void TCursorFilterSource::BeginScan() {
  TDataTable& table = cursor_.Table();
  if (holds_read_lock_ || table.Exclusive() || table.ReadOnlyByAttribute()) return;
  bool newly_taken = false;
  // BeginRead reports whether this call took the lock; only then is it recorded as ours, so
  // EndScan never releases a lock that was already held by someone else.
  table.BeginRead(newly_taken);
  holds_read_lock_ = newly_taken;
}

void TCursorFilterSource::EndScan() {
  if (!holds_read_lock_) return;
  // The flag is cleared before EndRead, so a second EndScan does nothing.
  holds_read_lock_ = false;
  cursor_.Table().EndRead();
}

void TCursorFilterSource::PauseReadLock() {
  if (!holds_read_lock_) return;
  // Between release and retake other processes can write; with no lock held this does nothing.
  EndScan();
  BeginScan();
}

std::vector<int> TCursorFilterSource::Slots() {
  std::vector<int> slots;
  if (indexes_ == nullptr) return slots;
  // Slots 0 through SecondaryCount inclusive, e.g. 0, 1 and 2 for two secondary indexes; the text
  // index slot is not among them.
  for (int slot = 0; slot <= cursor_.SecondaryCount(); ++slot) slots.push_back(slot);
  return slots;
}

bool TCursorFilterSource::Compressed(int slot) {
  // Dereferences indexes_, so it is only valid when an index store was given.
  return indexes_->Descriptor(slot).Compression() != IndexCompression::icNone;
}

TIndexTree TCursorFilterSource::TreeOf(int slot) {
  // The text index has its own key layout. The lambda holds a pointer to the layout, so the tree
  // must not outlive this source or the cursor.
  const TKeyLayout* layout = slot == kTextIndexSlot ? &text_layout_ : &cursor_.KeyLayoutOf(slot);
  return TIndexTree(*indexes_, slot, [layout](KeyView a, KeyView b) { return layout->Compare(a, b); });
}

std::int64_t TCursorFilterSource::CountKeysInRange(int slot, KeyView start, KeyView end) {
  return TreeOf(slot).CountKeysInRange(start, end);
}

void TCursorFilterSource::MarkRange(int slot, KeyView start, KeyView end,
                                    const std::function<void(std::int32_t)>& mark) {
  TreeOf(slot).MarkRange(start, end, mark);
}

std::vector<int> TCursorFilterSource::TextIndexFields() {
  if (indexes_ == nullptr) return {};
  return indexes_->Descriptor(kTextIndexSlot).FieldList();
}

TTextSearchWords TCursorFilterSource::TextSearchWords(std::string_view text) {
  if (indexes_ == nullptr) return {};
  return TTextIndexer(LoadTextParameters(*indexes_)).SearchWords(text);
}

int TCursorFilterSource::CurrentSlot() {
  int slot = cursor_.CurrentIndex();
  // Physical order, or having no index store, is reported as -1.
  return slot == kPhysicalOrder || indexes_ == nullptr ? -1 : slot;
}

}  // namespace kiln
