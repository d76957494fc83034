/*
 * Moves one cursor through a table's records, either in physical order (slot numbers) or along one
 * index, honouring an optional key range and the filters behind visibility_. Positioning
 * primitives place either physical_ or the index walker. Navigation then sets bof_, eof_ and
 * on_crack_, and LoadCurrent brings the record into current_. Changes are noticed by comparing the
 * data file's change counter with counter_, and PositionAfterChange finds the record again after
 * an index, range or table change. When remote_ is set, most calls are forwarded to it and its
 * state is taken over.
 */
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/data_cursor_sections.h"

#include <algorithm>
#include <cstring>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/handle/data_table.h"
#include "engine/index/index_tree.h"
#include "engine/index/key_range.h"
#include "engine/table/data_file.h"
#include "engine/table/record_rules.h"
#include "engine/table/record_view.h"
#include "platform/ansi_text.h"

namespace kiln {

TDataCursor::TDataCursor(TDataTable& table, TIndexPageStore* indexes) : table_(&table), indexes_(indexes) {}

// Remembers that the index store is the table's own, so TakeHandleUse can follow the table's index
// file when the table is reopened.
TDataCursor::TDataCursor(TDataTable& table) : TDataCursor(table, table.IndexFile()) { indexes_from_table_ = true; }

TDataCursor::~TDataCursor() {
  // Close can raise; a throwing destructor would end the program, so anything raised here is
  // dropped.
  try {
    Close();
  } catch (...) {
    // A cursor being destroyed has nobody left to report to.
  }
}

void TDataCursor::Close() {
  // Captured first because open_ is cleared below, before the remote twin is closed.
  const bool close_remote = remote_ && open_;
  if (edit_lock_ != 0) UnlockEditLock();
  blobs_.reset();
  visibility_ = nullptr;
  open_ = false;
  if (holds_handle_use_) {
    holds_handle_use_ = false;
    table_->Directory().CloseTable(table_, false, false);
  }
  if (close_remote) remote_->Close();
}

void TDataCursor::HoldHandleUse(const std::string& name, bool exclusive) {
  // Marks the cursor as holding a use of its table under `name`. Close gives that use back through
  // the directory, and the next Open takes a new one through TakeHandleUse with the same name and
  // exclusivity.
  holds_handle_use_ = true;
  use_directory_ = &table_->Directory();
  use_name_ = name;
  use_exclusive_ = exclusive;
}

void TDataCursor::TakeHandleUse() {
  // table_ becomes whatever handle the directory returns. indexes_ follows it only when the store
  // came from the table.
  table_ = use_directory_->OpenTable(use_name_, use_name_, true, false, use_exclusive_, false);
  holds_handle_use_ = true;
  if (indexes_from_table_) indexes_ = table_->IndexFile();
}

bool TDataCursor::ReadOnly() const { return read_only_ || table_->ReadOnly(); }

TDataFile& TDataCursor::Data() const { return table_->DataFile(); }
const std::string& TDataCursor::TableName() const { return table_->DisplayName(); }
std::size_t TDataCursor::RecordSize() const { return Data().Header().record_size; }

// Locking is skipped when no other user can change the table: it is open exclusively or read-only
// by attribute.
bool TDataCursor::SkipsLocking() const { return table_->Exclusive() || table_->ReadOnlyByAttribute(); }

std::uint32_t TDataCursor::ChangeCounter() const { return Data().ChangeCount(); }

KeyCompare TDataCursor::CompareOf(int slot) const {
  // The comparator holds a pointer into layouts_, so it stays valid only until LoadLayouts
  // rebuilds that vector.
  const TKeyLayout* layout = &layouts_.at(static_cast<std::size_t>(slot));
  return [layout](KeyView a, KeyView b) { return layout->Compare(a, b); };
}

// layouts_ holds slot 0 followed by the secondaries, so three layouts give 2.
int TDataCursor::SecondaryCount() const { return layouts_.empty() ? 0 : static_cast<int>(layouts_.size()) - 1; }

const TKeyLayout& TDataCursor::KeyLayoutOf(int slot) const { return layouts_.at(static_cast<std::size_t>(slot)); }

const TIndexDescriptor& TDataCursor::IndexDescriptorOf(int slot) const {
  if (indexes_ == nullptr || slot < 0 || slot > SecondaryCount()) throw std::out_of_range("no index in that slot");
  return indexes_->Descriptor(slot);
}

void TDataCursor::LoadLayouts() {
  // Builds one layout per descriptor from slot 0 up to slot 30 and stops at the first empty one,
  // so a layout's position in layouts_ equals its slot. With no index store, layouts_ stays empty
  // and only physical order is possible.
  layouts_.clear();
  if (indexes_ == nullptr) return;
  for (int slot = 0; slot <= 30; ++slot) {
    const TIndexDescriptor& descriptor = indexes_->Descriptor(slot);
    if (descriptor.IsEmpty()) break;
    layouts_.push_back(TKeyLayout::Make(descriptor, Data().Fields(), indexes_->PageSize(), table_->Engine(),
                                        TableName()));
  }
}

void TDataCursor::Open(bool physical_order_only) {
  // A remote cursor that is not open reopens itself; one that is open only reselects and goes to
  // the first record.
  if (remote_) {
    if (!open_) return ReopenRemote();
    SelectIndex(physical_order_only || layouts_.empty() ? kPhysicalOrder : 0);
    return First();
  }
  // Takes the counter as the baseline for change detection and sizes both buffers to the current
  // record size before any positioning. The new index file is filled only when this cursor uses
  // the table's own index file.
  if (use_directory_ != nullptr && !holds_handle_use_) TakeHandleUse();
  on_crack_ = false;
  edit_lock_ = 0;
  list_position_ = 0;
  LoadLayouts();
  current_.assign(RecordSize(), 0);
  before_image_.assign(RecordSize(), 0);
  counter_ = ChangeCounter();
  open_ = true;
  Select(physical_order_only || layouts_.empty() ? kPhysicalOrder : 0);
  if (table_->IndexRebuildNeeded() && indexes_ == table_->IndexFile()) RebuildPrimaryIndex();
  First();
}

// The handle made a new index file: it holds the default primary index on
// RecordID, which is filled from every live record in physical order.
void TDataCursor::RebuildPrimaryIndex() {
  // Taken before the flag is read again, so two cursors of one handle cannot both fill the index.
  WriteSection section(*this);
  if (!table_->IndexRebuildNeeded()) return;  // another cursor of the handle was first
  TIndexTree primary(*indexes_, 0, CompareOf(0));
  const auto count = static_cast<std::int32_t>(Data().BlockCount());
  // Deleted slots are skipped; each live record's primary key points at its record number.
  for (std::int32_t number = 1; number <= count; ++number) {
    std::vector<std::uint8_t> record = Data().ReadRecord(number);
    if (!TConstRecordView(record).IsDeleted()) primary.InsertKey(KeyOfRecord(0, record), number);
  }
  table_->SetIndexRebuildNeeded(false);
  FlushTable(false, false, false, true, false);
}

void TDataCursor::Select(int slot) {
  // Switching index drops any range and the walker. For an index, the range keys are sized to its
  // key length and zeroed. The new bounds, range state and index are reported so the filters can
  // follow. The cursor is not moved here; SelectIndex does that afterwards.
  slot_ = slot;
  range_active_ = false;
  walker_.reset();
  if (!Physical()) {
    const TKeyLayout& layout = KeyLayoutOf(slot);
    range_start_.assign(layout.KeyLength(), 0);
    range_end_.assign(layout.KeyLength(), 0);
    walker_ = std::make_unique<TIndexWalker>(*indexes_, slot, CompareOf(slot));
  }
  RecomputeBounds();
  ReportRange();
  ReportIndex();
}

void TDataCursor::SelectIndex(int slot) {
  // A table without a primary index has no slot 0 either.
  if (slot != kPhysicalOrder && (slot < 0 || static_cast<std::size_t>(slot) >= layouts_.size()))
    table_->Engine().RaiseError(KILN_INVALIDINDEXNAME, {.table = TableName()});
  if (remote_) return RemoteSelect(slot);
  ReadSection section(*this);
  // The position is captured before Select resets the walker, so PositionAfterChange can look for
  // the same record in the new order.
  bool was_bof = bof_, was_eof = eof_, had = CurrentRecordNumber() != 0;
  Select(slot);
  PositionAfterChange(was_bof, was_eof, had);
}

void TDataCursor::SelectIndexByName(const std::string& name) {
  // Names compare without regard to case or surrounding blanks. Naming the current index does
  // nothing. No match raises the invalid-index error with the name.
  std::string wanted = AnsiUpperCase(Trim(name));
  for (int slot = 0; slot <= SecondaryCount(); ++slot) {
    if (AnsiUpperCase(Trim(indexes_->Descriptor(slot).name)) != wanted) continue;
    if (slot != slot_) SelectIndex(slot);
    return;
  }
  table_->Engine().RaiseError(KILN_INVALIDINDEXNAME, {.index = name, .table = TableName()});
}

// ---- Change detection

void TDataCursor::CheckChanged(bool reported) {
  // A reported change forces a resync; otherwise one happens only when the data file's change
  // counter differs from the last one seen.
  if (reported || ChangeCounter() != counter_) Synchronise();
}

void TDataCursor::Synchronise() {
  // The counter is taken first and the filters told next, so the bounds and position below are
  // worked out against the table as it now stands. Buffers are reset only when the record size
  // changed.
  counter_ = ChangeCounter();
  if (visibility_ != nullptr) visibility_->AfterTableChanged();
  if (current_.size() != RecordSize()) {
    current_.assign(RecordSize(), 0);
    before_image_.assign(RecordSize(), 0);
  }
  RecomputeBounds();
  PositionAfterChange(bof_, eof_, CurrentRecordNumber() != 0);
}

void TDataCursor::Resync() {
  if (remote_) {
    remote_->Resync();
    return TakeRemoteState();
  }
  // The local path does nothing beyond entering and leaving the read section.
  ReadSection section(*this);
}

// Finds the cursor's place again after the order, range, filters or table changed. With no record,
// or at bof, it goes to the first visible record; at eof, to the last. Otherwise it goes to the
// first visible record at or after the remembered one: by slot number in physical order, by the
// remembered image's key in an index. If none is at or after it, the cursor stands on the last
// visible record at eof. If none is visible, it has no record.
void TDataCursor::PositionAfterChange(bool was_bof, bool was_eof, bool had_record) {
  std::vector<std::uint8_t> remembered = current_;
  std::int32_t number = physical_;
  on_crack_ = false;
  if (!had_record || was_bof) {
    if (!ToFirstVisible()) return SetNoRecord();
    bof_ = true;
    eof_ = false;
  } else if (was_eof) {
    if (!ToLastVisible()) return SetNoRecord();
    bof_ = false;
    eof_ = true;
  } else {
    bool found = Physical() ? ToPhysicalAtLeast(number)
                            : ToVisibleAtLeast(KeyOfRecord(slot_, remembered));
    bof_ = eof_ = false;
    if (!found) {
      if (!ToLastVisible()) return SetNoRecord();
      eof_ = true;
    } else {
      // The remembered record is gone when another took its place: the next
      // forward move returns the one found here.
      std::int32_t was = Physical() ? number : TConstRecordView(remembered).Link();
      // For example, in physical order with remembered record 12 deleted and record 15 found:
      // on_crack_ is true, and the next Next returns 15 instead of stepping past it.
      on_crack_ = CurrentRecordNumber() != was;
    }
  }
  LoadCurrent();
}

// ---- Positioning primitives

bool TDataCursor::IsLive(std::int32_t number, int direction) {
  // Out-of-range numbers are never live. The image is kept with its number, so LoadCurrent can
  // take it without reading it a second time.
  if (number < 1 || static_cast<std::uint32_t>(number) > Data().BlockCount()) return false;
  Data().ReadRecord(number, kept_image_, *this, direction);
  kept_number_ = number;
  return !TConstRecordView(kept_image_).IsDeleted();
}

bool TDataCursor::IsShown(std::int32_t number, int direction) {
  // The filters are asked first, so a record they hide costs no read.
  if (Filtered() && !visibility_->Shows(number)) return false;
  return IsLive(number, direction);
}

bool TDataCursor::KeyInRange(KeyView key) const {
  if (!range_active_) return true;
  const TKeyLayout& layout = KeyLayoutOf(slot_);
  // Both range ends are inclusive.
  return layout.Compare(key, range_start_) >= 0 && layout.Compare(key, range_end_) <= 0;
}

bool TDataCursor::EntryVisible() { return KeyInRange(walker_->Key()) && IsShown(walker_->Pointer()); }

bool TDataCursor::ToPhysicalAtLeast(std::int32_t number) {
  auto count = static_cast<std::int32_t>(Data().BlockCount());
  // A linear scan forward from slot 1 at the least. physical_ changes only when a shown slot is
  // found.
  for (std::int32_t n = std::max(number, 1); n <= count; ++n) {
    if (IsShown(n, kReadForward)) {
      physical_ = n;
      return true;
    }
  }
  return false;
}

bool TDataCursor::ToPhysicalAtMost(std::int32_t number) {
  auto count = static_cast<std::int32_t>(Data().BlockCount());
  // The mirror scan backward from the block count at the most, with the same rule for physical_.
  for (std::int32_t n = std::min(number, count); n >= 1; --n) {
    if (IsShown(n, kReadBackward)) {
      physical_ = n;
      return true;
    }
  }
  return false;
}

bool TDataCursor::ToVisibleAtLeast(std::span<const std::uint8_t> key) {
  if (Physical()) return false;
  if (std::optional<bool> listed = ListToAtLeast(key)) return *listed;
  const TKeyLayout& layout = KeyLayoutOf(slot_);
  KeyView from = key;
  // The walk starts at the given key, or at the range start when the key lies below it. It then
  // steps over hidden entries until one is shown or a key passes the range end.
  if (range_active_ && layout.Compare(key, range_start_) < 0) from = range_start_;
  bool positioned = walker_->SeekFirstAtLeast(from);
  while (positioned) {
    if (range_active_ && layout.Compare(walker_->Key(), range_end_) > 0) return false;
    if (IsShown(walker_->Pointer())) return true;
    positioned = walker_->Next();
  }
  return false;
}

bool TDataCursor::ToFirstVisible() {
  if (Physical()) return ToPhysicalAtLeast(1);
  if (std::optional<bool> listed = ListToFirst()) return *listed;
  // With a range, the first visible record is the first one at or after the range start.
  if (range_active_) return ToVisibleAtLeast(range_start_);
  for (bool positioned = walker_->SeekFirst(); positioned; positioned = walker_->Next())
    if (IsShown(walker_->Pointer(), kReadForward)) return true;
  return false;
}

bool TDataCursor::ToLastVisible() {
  if (Physical()) return ToPhysicalAtMost(static_cast<std::int32_t>(Data().BlockCount()));
  if (std::optional<bool> listed = ListToLast()) return *listed;
  const TKeyLayout& layout = KeyLayoutOf(slot_);
  // With a range, the walk starts at the last key at or below the range end and moves back until
  // one is shown or a key falls below the range start.
  bool positioned = range_active_ ? walker_->SeekLastAtMost(range_end_) : walker_->SeekLast();
  while (positioned) {
    if (range_active_ && layout.Compare(walker_->Key(), range_start_) < 0) return false;
    if (IsShown(walker_->Pointer())) return true;
    positioned = walker_->Prior();
  }
  return false;
}

// Records in key order lie scattered over the data file: while the walk reads one,
// the memory of one a few entries further on is already on its way.
void TDataCursor::PrefetchAhead(int direction) {
  constexpr int kPrefetchDistance = 8;
  const TPage& leaf = walker_->Leaf();
  // Looks kPrefetchDistance entries ahead in the walk's direction, within the current leaf only.
  // For example, at entry 3 going backward the target is entry -5, outside the leaf, so nothing is
  // prefetched.
  const int entry = walker_->Entry() + (direction > 0 ? kPrefetchDistance : -kPrefetchDistance);
  if (entry >= 1 && entry <= leaf.EntryCount()) Data().PrefetchBlock(static_cast<std::uint32_t>(leaf.Pointer(entry)));
}

bool TDataCursor::StepVisible(int direction) {
  if (Physical()) {
    std::int32_t from = physical_;
    bool found = direction > 0 ? ToPhysicalAtLeast(from + 1) : ToPhysicalAtMost(from - 1);
    // A failed step leaves physical_ on the record the cursor stood on.
    if (!found) physical_ = from;
    return found;
  }
  if (!walker_->Positioned()) return false;
  if (std::optional<bool> listed = ListStep(direction)) return *listed;
  // The starting key is saved so that a step leaving the range or the index can put the walker
  // back on that key, keeping the cursor where it stood.
  step_from_.assign(walker_->Key().begin(), walker_->Key().end());
  const TKeyLayout& layout = KeyLayoutOf(slot_);
  while (direction > 0 ? walker_->Next() : walker_->Prior()) {
    PrefetchAhead(direction);
    KeyView key = walker_->Key();
    bool left_range = range_active_ && (direction > 0 ? layout.Compare(key, range_end_) > 0
                                                       : layout.Compare(key, range_start_) < 0);
    if (left_range) break;
    if (IsShown(walker_->Pointer(), direction > 0 ? kReadForward : kReadBackward)) return true;
  }
  walker_->SeekFirstAtLeast(step_from_);
  return false;
}

void TDataCursor::SetNoRecord() {
  // bof_ and eof_ both true is the no-record state; CurrentRecordNumber then gives 0.
  bof_ = eof_ = true;
  on_crack_ = false;
  physical_ = 0;
  if (walker_) walker_->Reset();
  std::fill(current_.begin(), current_.end(), 0);
}

std::int32_t TDataCursor::CurrentRecordNumber() const {
  if (remote_) return physical_;
  if (bof_ && eof_) return 0;
  if (Physical()) return physical_;
  // In an index, the current record is the walker's pointer; an unpositioned walker means no
  // record.
  return walker_ && walker_->Positioned() ? walker_->Pointer() : 0;
}

void TDataCursor::LoadCurrent(int direction) {
  std::int32_t number = CurrentRecordNumber();
  if (number == 0) {
    std::fill(current_.begin(), current_.end(), 0);
    return;
  }
  // Takes the image IsLive last kept when it is for this record, which saves a read. kept_number_
  // is cleared so the swapped-out buffer is never taken for a record.
  if (number == kept_number_) {
    current_.swap(kept_image_);
    kept_number_ = 0;
    return;
  }
  Data().ReadRecord(number, current_, *this, direction);
}

void TDataCursor::CopyOut(std::span<std::uint8_t> buffer) const {
  // Copies at most the shorter of the buffer and the record.
  std::copy_n(current_.begin(), std::min(buffer.size(), current_.size()), buffer.begin());
}

void TDataCursor::ClearOut(std::span<std::uint8_t> buffer) const {
  // A buffer that can hold a record gets an empty record from InitRecord; a shorter one is only
  // zeroed.
  if (buffer.size() >= RecordSize()) {
    InitRecord(buffer);
  } else {
    std::fill(buffer.begin(), buffer.end(), 0);
  }
}

std::vector<std::uint8_t> TDataCursor::KeyOfRecord(int slot, std::span<const std::uint8_t> record) const {
  return KeyLayoutOf(slot).BuildKey(TConstRecordView(record));
}

void TDataCursor::RecomputeBounds() {
  // first_bound_ and last_bound_ are the 1-based logical positions of the first and last key the
  // cursor may show; RecordCount and GetRecNo count from them. Physical order uses 1 through the
  // header's record count.
  if (Physical() || layouts_.empty()) {
    first_bound_ = 1;
    last_bound_ = Data().Header().record_count;
    return;
  }
  TIndexTree tree(*indexes_, slot_, CompareOf(slot_));
  if (!range_active_) {
    std::int64_t keys = tree.KeyCount();
    first_bound_ = keys > 0 ? 1 : 0;
    last_bound_ = keys;
    return;
  }
  const TKeyLayout& layout = KeyLayoutOf(slot_);
  first_bound_ = last_bound_ = 0;
  if (layout.Compare(range_start_, range_end_) > 0) return;
  // With a range, the bounds are the positions of the first key at or after the start and the last
  // at or before the end. Keys at positions 4 to 9 give bounds 4 and 9, six records. An inverted
  // range, or a zero from either lookup, leaves both at 0.
  std::int64_t first = tree.PositionOfFirstAtLeast(range_start_);
  std::int64_t last = tree.PositionOfLastAtMost(range_end_);
  if (first == 0 || last == 0 || last < first) return;
  first_bound_ = first;
  last_bound_ = last;
}

// ---- Navigation

void TDataCursor::First() {
  if (remote_) {
    remote_->First();
    return TakeRemoteState();
  }
  ReadSection section(*this);
  on_crack_ = false;
  if (!ToFirstVisible()) return SetNoRecord();
  // bof_ stays set with a record loaded, so the first Next returns this record instead of the one
  // after it.
  bof_ = true;
  eof_ = false;
  LoadCurrent();
}

void TDataCursor::Last() {
  if (remote_) {
    remote_->Last();
    return TakeRemoteState();
  }
  ReadSection section(*this);
  on_crack_ = false;
  if (!ToLastVisible()) return SetNoRecord();
  bof_ = false;
  // eof_ stays set, so the first Prior returns this record itself.
  eof_ = true;
  LoadCurrent();
}

std::uint16_t TDataCursor::Next(std::span<std::uint8_t> buffer) {
  if (remote_) return RemoteRead(buffer, [this](std::span<std::uint8_t> into) { return remote_->Next(into); });
  ReadSection section(*this);
  // There are four cases. With no record, EOF comes at once. At bof_, the first visible record is
  // read. On a crack, the record already under the cursor is returned without moving. Otherwise
  // the cursor steps forward unless it is at eof_.
  bool moved;
  if (bof_ && eof_) {
    moved = false;
  } else if (bof_) {
    moved = ToFirstVisible();
    if (!moved) SetNoRecord();
  } else if (on_crack_) {
    moved = true;
  } else {
    moved = !eof_ && StepVisible(+1);
  }
  on_crack_ = false;
  if (!moved) {
    // A failed move puts the cursor at eof, unless it has no record at all; the buffer is cleared
    // either way.
    if (!(bof_ && eof_)) {
      bof_ = false;
      eof_ = true;
    }
    ClearOut(buffer);
    return KILN_EOF;
  }
  bof_ = eof_ = false;
  LoadCurrent(kReadForward);
  CopyOut(buffer);
  return 0;
}

std::uint16_t TDataCursor::Prior(std::span<std::uint8_t> buffer) {
  if (remote_) return RemoteRead(buffer, [this](std::span<std::uint8_t> into) { return remote_->Prior(into); });
  ReadSection section(*this);
  bool moved;
  if (bof_ && eof_) {
    moved = false;
  } else if (eof_) {
    moved = ToLastVisible();
    if (!moved) SetNoRecord();
  } else {
    moved = !bof_ && StepVisible(-1);
  }
  // A crack is only dropped here: stepping back from the record found after a removed one reaches
  // the record before it.
  on_crack_ = false;
  if (!moved) {
    if (!(bof_ && eof_)) {
      bof_ = true;
      eof_ = false;
    }
    ClearOut(buffer);
    return KILN_BOF;
  }
  bof_ = eof_ = false;
  LoadCurrent(kReadBackward);
  CopyOut(buffer);
  return 0;
}

std::int64_t TDataCursor::RecordCount() {
  if (remote_) return remote_->State().visible_count;
  ReadSection section(*this);
  // The filters give their own count. In an index without filters, bounds 4 and 9 give 6.
  if (Filtered()) return visibility_->ShownCount();
  if (Physical()) return Data().Header().record_count;
  if (first_bound_ == 0 || last_bound_ == 0) return 0;
  return last_bound_ - first_bound_ + 1;
}

std::int64_t TDataCursor::PhysicalRecordCount() const { return Data().Header().record_count; }

std::int64_t TDataCursor::GetRecNo() {
  if (remote_) return remote_->State().logical_position;
  ReadSection section(*this);
  if (bof_ || eof_ || CurrentRecordNumber() == 0) return 0;
  if (std::optional<std::int64_t> listed = ListRecNo()) return *listed;
  // The walker's logical position made relative to the bounds: logical 7 within bounds 4 to 9
  // gives 4.
  if (!Physical()) return walker_->Logical() - first_bound_ + 1;
  std::int64_t count = 0;
  // Physical order counts shown slots up to physical_, which reads each of them.
  for (std::int32_t n = 1; n <= physical_; ++n) count += IsShown(n) ? 1 : 0;
  return count;
}

void TDataCursor::SetRecNo(std::int64_t n) {
  if (remote_) {
    remote_->SetRecNo(static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 0, INT32_MAX)));
    return TakeRemoteState();
  }
  ReadSection section(*this);
  if (ListSetRecNo(n)) return;
  on_crack_ = false;
  // The walk starts at the first visible record. n below 1 stays there with bof_ set. Physical
  // order steps forward n - 1 times and sets eof_ when the records run out.
  if (!ToFirstVisible()) return SetNoRecord();
  bof_ = eof_ = false;
  if (n < 1) {
    bof_ = true;
  } else if (Physical()) {
    std::int64_t seen = 1;
    while (seen < n && StepVisible(+1)) ++seen;
    if (seen < n) eof_ = true;
  } else if (n > last_bound_ - first_bound_ + 1) {
    ToLastVisible();
    eof_ = true;
  } else if (!walker_->SeekPosition(first_bound_ + n - 1) || !EntryVisible()) {
    std::vector<std::uint8_t> key = range_start_;
    if (walker_->Positioned()) key.assign(walker_->Key().begin(), walker_->Key().end());
    if (!ToVisibleAtLeast(key)) {
      ToLastVisible();
      eof_ = true;
    }
  }
  LoadCurrent();
}

// ---- Bookmarks and searches

std::size_t TDataCursor::BookmarkSize() const { return Physical() ? 4 : KeyLayoutOf(slot_).KeyLength(); }

std::vector<std::uint8_t> TDataCursor::GetBookmark() const {
  if (remote_) return remote_->State().bookmark;
  if (Physical()) {
    std::vector<std::uint8_t> bookmark(4);
    std::uint32_t number = static_cast<std::uint32_t>(physical_);
    // Least significant byte first: record 258 gives bytes 02 01 00 00.
    for (int i = 0; i < 4; ++i) bookmark[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(number >> (8 * i));
    return bookmark;
  }
  if (!walker_->Positioned()) return std::vector<std::uint8_t>(KeyLayoutOf(slot_).KeyLength(), 0);
  return {walker_->Key().begin(), walker_->Key().end()};
}

namespace {
std::int32_t NumberOfBookmark(std::span<const std::uint8_t> bookmark) {
  std::uint32_t number = 0;
  // Reads up to four bytes in the same order; a shorter bookmark gives only the bytes it has.
  for (std::size_t i = 0; i < 4 && i < bookmark.size(); ++i) number |= static_cast<std::uint32_t>(bookmark[i]) << (8 * i);
  return static_cast<std::int32_t>(number);
}
}  // namespace

int TDataCursor::CompareBookmarks(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
  if (Physical()) {
    std::int32_t x = NumberOfBookmark(a), y = NumberOfBookmark(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return KeyLayoutOf(slot_).Compare(a, b);
}

bool TDataCursor::FindKey(std::span<const std::uint8_t> key, bool nearest) {
  if (remote_) return RemoteFind(key, 0, 0, {});
  (void)nearest;  // the cursor lands on the nearest visible record in any case
  on_crack_ = false;
  bof_ = eof_ = false;
  // In physical order, the key is a four-byte bookmark. The slot is clamped into 1..block count,
  // so bookmark 50 with 40 blocks starts from 40 and, if 40 is shown, lands there but returns
  // false. If nothing is shown at or after the slot, the cursor goes to the last shown slot before
  // it, with eof_ set.
  if (Physical()) {
    std::int32_t number = NumberOfBookmark(key);
    if (!ToPhysicalAtLeast(std::clamp<std::int32_t>(number, 1, static_cast<std::int32_t>(Data().BlockCount())))) {
      if (!ToPhysicalAtMost(number)) {
        SetNoRecord();
        return false;
      }
      eof_ = true;
    }
    LoadCurrent();
    return !eof_ && physical_ == number;
  }
  // In an index, the key is padded with zeros to the key length. The cursor lands on the first
  // visible key at or after it, or on the last visible record at eof. True only on an equal key.
  std::vector<std::uint8_t> search(key.begin(), key.end());
  search.resize(KeyLayoutOf(slot_).KeyLength(), 0);
  if (!ToVisibleAtLeast(search)) {
    if (!ToLastVisible()) {
      SetNoRecord();
      return false;
    }
    eof_ = true;
    LoadCurrent();
    return false;
  }
  LoadCurrent();
  return KeyLayoutOf(slot_).Compare(walker_->Key(), search) == 0;
}

bool TDataCursor::CheckBookmark(std::span<const std::uint8_t> bookmark) {
  if (remote_) RaiseNotRemote("checking a bookmark");
  ReadSection section(*this);
  // A separate walker is used, so checking a bookmark never moves the cursor. In an index, the key
  // must match an entry exactly, lie in the range, and point at a shown record.
  if (Physical()) return IsShown(NumberOfBookmark(bookmark));
  const TKeyLayout& layout = KeyLayoutOf(slot_);
  if (bookmark.size() != layout.KeyLength()) return false;
  TIndexWalker walker(*indexes_, slot_, CompareOf(slot_));
  if (!walker.SeekFirstAtLeast(bookmark) || layout.Compare(walker.Key(), bookmark) != 0) return false;
  return KeyInRange(walker.Key()) && IsShown(walker.Pointer());
}

bool TDataCursor::GotoBookmark(std::span<const std::uint8_t> bookmark, bool nearest) {
  if (remote_) {
    bool found = remote_->GotoBookmark(bookmark, nearest);
    TakeRemoteState();
    return found;
  }
  ReadSection section(*this);
  // The cursor moves to the nearest visible record in either case. With nearest the call reports
  // success; otherwise it is true only when the bookmark of the landed record equals the one asked
  // for.
  FindKey(bookmark, true);
  if (nearest) return true;
  if (bof_ || eof_) return false;
  return CompareBookmarks(GetBookmark(), bookmark) == 0;
}

std::vector<std::uint8_t> TDataCursor::BuildSearchKey(std::span<const std::uint8_t> record, int field_count,
                                                      int partial_length, std::size_t& compared,
                                                      bool as_end) const {
  const TKeyLayout& layout = KeyLayoutOf(slot_);
  // compared is how many leading key bytes a search must match. Each whole part counts its width
  // plus one byte, and a partial string adds its length plus one. For example, parts of width 10
  // and 4 with field_count 1 and partial_length 3 give n = 11 + 4 = 15, capped at KeySize;
  // CompleteKey fills the bytes from n on.
  std::vector<std::uint8_t> key = layout.BuildKey(TConstRecordView(record));
  compared = layout.KeyLength();
  auto parts = static_cast<int>(layout.Parts().size());
  // The search is partial when fewer fields than parts are given, when the index is not unique, or
  // when only a partial length is given.
  bool partial = (field_count > 0 && field_count < parts) || !layout.Unique() || (field_count == 0 && partial_length != 0);
  if (!partial) return key;
  int whole = field_count == 0 && partial_length == 0 ? parts : std::min(field_count, parts);
  std::size_t n = 0;
  for (int k = 0; k < whole; ++k) n += layout.Parts()[static_cast<std::size_t>(k)].width + 1u;
  if (partial_length != 0) n += static_cast<std::size_t>(partial_length) + 1;
  n = std::min<std::size_t>(n, static_cast<std::size_t>(layout.KeySize()));
  CompleteKey(layout, key, n, as_end);
  compared = n;
  return key;
}

bool TDataCursor::GotoKey(bool as_key, std::span<const std::uint8_t> key_or_record, int field_count,
                          int partial_length, bool nearest, std::span<std::uint8_t> record_out) {
  // A remote cursor builds the key from the structure alone and lets its twin search.
  std::optional<ReadSection> section;
  if (!remote_) section.emplace(*this);
  if (Physical()) return false;
  const TKeyLayout& layout = KeyLayoutOf(slot_);
  std::vector<std::uint8_t> key;
  std::size_t compared = layout.KeyLength();
  // A caller's key is padded and, when partial, measured the way BuildSearchKey measures it.
  // Otherwise the key is built from a record of the table's size.
  if (as_key) {
    key.assign(key_or_record.begin(), key_or_record.end());
    key.resize(layout.KeyLength(), 0);
    auto parts = static_cast<int>(layout.Parts().size());
    if ((field_count > 0 && field_count < parts) || !layout.Unique() || partial_length != 0) {
      int whole = field_count == 0 && partial_length == 0 ? parts : std::min(field_count, parts);
      std::size_t n = 0;
      for (int k = 0; k < whole; ++k) n += layout.Parts()[static_cast<std::size_t>(k)].width + 1u;
      if (partial_length != 0) n += static_cast<std::size_t>(partial_length) + 1;
      compared = std::min<std::size_t>(n, static_cast<std::size_t>(layout.KeySize()));
      CompleteKey(layout, key, compared, false);
    }
  } else {
    CheckRecordSize(key_or_record.size());
    key = BuildSearchKey(key_or_record, field_count, partial_length, compared, false);
  }
  if (remote_) return RemoteFind(key, field_count, partial_length, record_out);
  // The cursor moves to the nearest visible key in any case. found means the landed key equals the
  // search on its first compared bytes. record_out, when given, receives the landed record.
  FindKey(key, true);
  bool found = !bof_ && !eof_ && CurrentRecordNumber() != 0 && layout.Compare(walker_->Key(), key, compared) == 0;
  (void)nearest;
  if (!record_out.empty()) CopyOut(record_out);
  return found;
}

void TDataCursor::GotoCursor(TDataCursor& other) {
  if (remote_) RaiseNotRemote("positioning on another cursor");
  ReadSection section(*this);
  // The other cursor's record is found here by bookmark in physical order, or by this index's key
  // of that record. The error is raised when the other cursor has no record or the record cannot
  // be found exactly.
  std::int32_t number = other.CurrentRecordNumber();
  bool found = false;
  if (number != 0) {
    if (Physical()) {
      found = FindKey(GetBookmarkOf(number), false);
    } else {
      found = FindKey(KeyOfRecord(slot_, Data().ReadRecord(number)), false);
    }
  }
  if (!found) table_->Engine().RaiseError(KILN_RECNOTFOUND, {.table = TableName()});
}

std::vector<std::uint8_t> TDataCursor::GetBookmarkOf(std::int32_t number) {
  std::vector<std::uint8_t> bookmark(4);
  // The same byte order GetBookmark and NumberOfBookmark use.
  for (int i = 0; i < 4; ++i)
    bookmark[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(number) >> (8 * i));
  return bookmark;
}

// ---- Ranges

std::vector<std::uint8_t> TDataCursor::RangeKey(bool as_keys, std::span<const std::uint8_t> source, int field_count,
                                                bool as_end) const {
  const TKeyLayout& layout = KeyLayoutOf(slot_);
  std::vector<std::uint8_t> key;
  // An empty side leaves the range open on that side.
  if (source.empty()) {
    // No bound on this side: the lowest (start) or highest (end) key of every
    // part in its own direction.
    key.assign(layout.KeyLength(), 0);
    CompleteKey(layout, key, 0, as_end);
    return key;
  }
  if (as_keys) {
    key.assign(source.begin(), source.end());
    key.resize(layout.KeyLength(), 0);
  } else {
    CheckRecordSize(source.size());
    key = layout.BuildKey(TConstRecordView(source));
  }
  auto parts = static_cast<int>(layout.Parts().size());
  // A key given for only its first fields, or a key of a non-unique index, is completed after
  // those fields' bytes: toward the lowest keys for a start, the highest for an end. A range on
  // the first field alone then covers every key that shares it.
  if ((field_count >= 1 && field_count < parts) || !layout.Unique()) {
    int whole = field_count == 0 ? parts : std::min(field_count, parts);
    std::size_t n = 0;
    for (int k = 0; k < whole; ++k) n += layout.Parts()[static_cast<std::size_t>(k)].width + 1u;
    CompleteKey(layout, key, n, as_end);
  }
  return key;
}

void TDataCursor::SetRange(bool as_keys, std::span<const std::uint8_t> start, int start_field_count,
                           std::span<const std::uint8_t> end, int end_field_count) {
  if (remote_) return RemoteSetRange(as_keys, start, start_field_count, end, end_field_count);
  ReadSection section(*this);
  // Ignored in physical order. The range is made active and its bounds recomputed and reported
  // before the cursor finds its record again within it.
  if (Physical()) return;
  range_start_ = RangeKey(as_keys, start, start_field_count, false);
  range_end_ = RangeKey(as_keys, end, end_field_count, true);
  bool was_bof = bof_, was_eof = eof_, had = CurrentRecordNumber() != 0;
  range_active_ = true;
  RecomputeBounds();
  ReportRange();
  PositionAfterChange(was_bof, was_eof, had);
}

void TDataCursor::CancelRange() {
  if (remote_) return RemoteCancelRange();
  ReadSection section(*this);
  if (Physical()) return;
  // The range keys are zeroed and the bounds recomputed over the whole index.
  std::fill(range_start_.begin(), range_start_.end(), 0);
  std::fill(range_end_.begin(), range_end_.end(), 0);
  bool was_bof = bof_, was_eof = eof_, had = CurrentRecordNumber() != 0;
  range_active_ = false;
  RecomputeBounds();
  ReportRange();
  PositionAfterChange(was_bof, was_eof, had);
}

// ---- Locate

namespace {

bool FieldMatches(const TFieldDefinition& field, const TConstRecordView& record, const TConstRecordView& values,
                  const TCursorLocateOptions& options) {
  // Narrow strings compare as text, in upper case when asked. A partial match treats the wanted
  // text as a prefix, so an empty wanted value matches every record.
  if (field.IsString() && !field.IsWide() && !field.IsGuid()) {
    std::string have = record.GetString(field).value_or("");
    std::string want = values.GetString(field).value_or("");
    if (options.case_insensitive) {
      have = AnsiUpperCase(have);
      want = AnsiUpperCase(want);
    }
    if (options.partial) return have.compare(0, want.size(), want) == 0;
    return have == want;
  }
  // Other fields match when both are null, or when neither is and the bytes at the field's value
  // offset are equal.
  if (record.IsNull(field) || values.IsNull(field)) return record.IsNull(field) == values.IsNull(field);
  auto a = record.Bytes().subspan(field.ValueOffset(), field.physical_size);
  auto b = values.Bytes().subspan(field.ValueOffset(), field.physical_size);
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

bool TDataCursor::Locate(const std::vector<int>& field_numbers, std::span<const std::uint8_t> values,
                         TCursorLocateOptions options) {
  if (remote_) return RemoteLocate(field_numbers, values, options);
  ReadSection section(*this);
  CheckRecordSize(values.size());
  std::vector<const TFieldDefinition*> fields;
  for (int number : field_numbers) {
    const TFieldDefinition* field = Data().FieldByNumber(number);
    // An unknown field number raises before any search.
    if (field == nullptr) table_->Engine().RaiseError(KILN_INVALIDFIELDNAME, {.table = TableName()});
    fields.push_back(field);
  }
  TConstRecordView wanted(values);
  auto matches = [&](std::span<const std::uint8_t> record) {
    TConstRecordView view(record);
    return std::all_of(fields.begin(), fields.end(),
                       [&](const TFieldDefinition* field) { return FieldMatches(*field, view, wanted, options); });
  };
  // When an index fits, its answer is final, found or not; the scan below runs only when none
  // fits.
  std::optional<bool> by_index = LocateByIndex(field_numbers, values, options);
  if (by_index) return *by_index;
  // Remember where we are so that a failed search leaves the cursor in place.
  bool was_bof = bof_, was_eof = eof_;
  std::vector<std::uint8_t> remembered = current_;
  std::int32_t remembered_number = physical_;
  on_crack_ = false;
  // Scans visible records in the current order from the first. A failed scan restores the
  // remembered image, number and flags, then repositions from them.
  for (bool positioned = ToFirstVisible(); positioned; positioned = StepVisible(+1)) {
    LoadCurrent();
    if (matches(current_)) {
      bof_ = eof_ = false;
      return true;
    }
  }
  current_ = remembered;
  physical_ = remembered_number;
  bof_ = was_bof;
  eof_ = was_eof;
  PositionAfterChange(was_bof, was_eof, TConstRecordView(remembered).Link() != 0 && !(was_bof && was_eof));
  return false;
}

int TDataCursor::IndexForLocate(const std::vector<int>& field_numbers, TCursorLocateOptions options) const {
  // An index fits when its leading parts are exactly the located fields in order, with no wide or
  // GUID field, and its case sensitivity matches the search whenever a string is involved. Partial
  // matching never uses an index. With a range active, only the current index is considered.
  // Returns the lowest fitting slot, or -1.
  if (options.partial || field_numbers.empty()) return -1;
  for (int slot = 0; slot <= SecondaryCount(); ++slot) {
    if (range_active_ && slot != slot_) continue;
    const TKeyLayout& layout = KeyLayoutOf(slot);
    const std::vector<TKeyPart>& parts = layout.Parts();
    if (parts.size() < field_numbers.size()) continue;
    bool usable = true;
    for (std::size_t k = 0; k < field_numbers.size() && usable; ++k) {
      const TFieldDefinition& field = parts[k].field;
      usable = field.number == field_numbers[k] && !field.IsWide() && !field.IsGuid() &&
               (!field.IsString() || layout.CaseInsensitive() == options.case_insensitive);
    }
    if (usable) return slot;
  }
  return -1;
}

std::optional<bool> TDataCursor::LocateByIndex(const std::vector<int>& field_numbers,
                                               std::span<const std::uint8_t> values, TCursorLocateOptions options) {
  int slot = IndexForLocate(field_numbers, options);
  if (slot < 0) return std::nullopt;
  const TKeyLayout& layout = KeyLayoutOf(slot);
  std::vector<std::uint8_t> key(layout.KeyLength(), 0);
  std::size_t compared = 0;
  // Only the located fields are built into the key. compared ends after the last one: a second
  // part at offset 11 with width 4 gives 16.
  for (std::size_t k = 0; k < field_numbers.size(); ++k) {
    const TKeyPart& part = layout.Parts()[k];
    layout.BuildPart(k, TConstRecordView(values), key.data() + part.offset);
    compared = part.offset + part.width + 1u;
  }
  CompleteKey(layout, key, compared, false);
  TIndexWalker search(*indexes_, slot, CompareOf(slot));
  // Walks the matching entries and takes the first live record whose key in the current index lies
  // in the active range.
  for (bool positioned = search.SeekFirstAtLeast(key);
       positioned && layout.Compare(search.Key(), key, compared) == 0; positioned = search.Next()) {
    std::int32_t number = search.Pointer();
    if (!IsLive(number)) continue;
    std::vector<std::uint8_t> record = Data().ReadRecord(number);
    if (!Physical() && !KeyInRange(KeyOfRecord(slot_, record))) continue;
    PositionOn(record);
    return true;
  }
  return false;
}

// ---- Read-ahead

std::uint32_t TDataCursor::ReadAheadCount(int direction, std::uint32_t window) {
  ++read_ahead_requests_;
  std::uint32_t count = 0;
  // Physical order walks the slots one after the other; reading a deleted one ahead
  // costs nothing worth a look at each (which would read them).
  if (Physical()) return window;
  // Counts how many entries, from the walker's current one in the given direction, point at
  // consecutive record numbers, up to window and within the current leaf. For example, pointers
  // 20, 21, 22, 30 walked forward from the current entry give 3. Direction 2 walks backward; any
  // other value walks forward.
  if (!walker_ || !walker_->Positioned()) return 0;
  const TPage& leaf = walker_->Leaf();
  int step = direction == 2 ? -1 : 1;
  std::int32_t expected = walker_->Pointer();
  for (int entry = walker_->Entry(); entry >= 1 && entry <= leaf.EntryCount() && count < window; entry += step) {
    if (leaf.Pointer(entry) != expected) break;
    ++count;
    expected += step;
  }
  return count;
}

}  // namespace kiln
