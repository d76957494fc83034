/*
 * Support for the filter tests: one helper opens a directory with short lock retries, and
 * MemoryTable is an in-memory table with index trees on a memory page store. MemoryTable keeps
 * each record image in slots_ at position record number minus one. Insert, Modify and Delete keep
 * every index tree in step with those images. Cursor returns a TFilterCursor whose records, and
 * optionally indexes, point back at this table, so filter code reads records through ReadRecord
 * and queries ranges through CountKeysInRange and MarkRange. ReadRecord counts reads and raises a
 * deleted-record error for numbers listed in changed_by_others.
 */
#include "filter_support.h"

#include "access/engine_error.h"
#include "engine/core/data_session.h"
#include "engine/table/record_view.h"
#include "engine/table/table_structure.h"

namespace kiln::test {

TFieldDefinition MakeField(std::string name, FieldType type, std::uint16_t size) {
  TFieldDefinition field;
  field.name = std::move(name);
  field.type = type;
  field.size = size;
  return field;
}

// Three retries with zero wait, on the engine and then on the session, make lock conflicts fail
// quickly instead of blocking. The engine is started before the session is created.
TDataDirectory* OpenQuickDirectory(TDataEngine& engine, const std::string& name, const std::string& path) {
  TEngineSettings settings;
  settings.table_read_lock_retry_count = settings.table_write_lock_retry_count = 3;
  settings.table_read_lock_wait_time = settings.table_write_lock_wait_time = 0;
  engine.SetSettings(settings);
  engine.Start();
  TDataSession* session = engine.CreateSession();
  session->SetLockRetryCount(2);
  session->SetLockWaitTime(0);
  return session->OpenDirectory(name, path, false, false);
}

// A default index with name "" on field -1 is always placed first, so the caller's index i ends up
// at slot i + 1. key_length comes from the layout before the descriptor is stored.
MemoryTable::MemoryTable(const std::vector<IndexSpec>& indexes) {
  TTableStructure structure;
  structure.SetFieldDefinitions({MakeField("Type", FieldType::Integer), MakeField("Name", FieldType::String, 10),
                                 MakeField("Amount", FieldType::Float), MakeField("Active", FieldType::Boolean),
                                 MakeField("Code", FieldType::String, 6)},
                                engine, "Address");
  fields = structure.Fields();
  record_size_ = static_cast<std::size_t>(TTableStructure::ComputeRecordSize(fields));
  store_ = std::make_unique<TMemoryPageStore>(engine, 1024, "Address");
  std::vector<IndexSpec> all = {{"", {-1}, false, true}};
  all.insert(all.end(), indexes.begin(), indexes.end());
  for (std::size_t i = 0; i < all.size(); ++i) {
    int slot = static_cast<int>(i);
    TIndexDescriptor descriptor;
    descriptor.name = all[i].name;
    descriptor.unique = all[i].unique;
    descriptor.case_insensitive = all[i].case_insensitive;
    descriptor.SetFields(all[i].fields, all[i].descending);
    TKeyLayout layout = TKeyLayout::Make(descriptor, fields, 1024, engine, "Address");
    descriptor.key_length = layout.KeyLength();
    store_->SetDescriptor(slot, descriptor);
    indexes_.push_back({slot, layout, nullptr});
  }
  // The trees are built in a second loop because each comparator captures &index.layout. Creating
  // them while indexes_ was still growing could move elements and leave that pointer dangling.
  for (auto& index : indexes_) {
    const TKeyLayout* layout = &index.layout;
    index.tree = std::make_unique<TIndexTree>(*store_, index.slot,
                                              [layout](KeyView a, KeyView b) { return layout->Compare(a, b); });
  }
}

// The image starts zeroed, so any field the Row leaves unset keeps zero bytes. Field positions
// 0..4 follow the order given in the constructor.
std::vector<std::uint8_t> MemoryTable::Build(const Row& row, std::int32_t record_id) const {
  std::vector<std::uint8_t> image(record_size_, 0);
  TRecordView view(image);
  view.SetRecordID(record_id);
  if (row.type) view.SetInteger(fields[0], *row.type);
  if (row.name) view.SetString(fields[1], *row.name);
  if (row.amount) view.SetFloat(fields[2], *row.amount);
  if (row.active) view.SetBoolean(fields[3], *row.active);
  if (row.code) view.SetString(fields[4], *row.code);
  return image;
}

// Record numbers are 1-based positions in slots_: the first insert gets 1. RecordID comes from the
// separate next_id_ counter.
std::uint32_t MemoryTable::Insert(const Row& row) {
  slots_.push_back(Build(row, next_id_++));
  auto number = static_cast<std::uint32_t>(slots_.size());
  TRecordView(slots_.back()).AfterLoad(static_cast<std::int32_t>(number));
  AddKeys(number);
  return number;
}

// Old keys are removed before the image is rebuilt, since RemoveKeys builds them from the stored
// values. The RecordID is kept across the change.
void MemoryTable::Modify(std::uint32_t number, const Row& row) {
  RemoveKeys(number);
  std::int32_t id = TConstRecordView(slots_.at(number - 1)).RecordID();
  slots_[number - 1] = Build(row, id);
  TRecordView(slots_[number - 1]).AfterLoad(static_cast<std::int32_t>(number));
  AddKeys(number);
}

// The slot stays and is only marked, so record numbers never shift. Keys go first because
// RemoveKeys skips records already marked deleted, which makes a second Delete leave the trees
// alone.
void MemoryTable::Delete(std::uint32_t number) {
  RemoveKeys(number);
  TRecordView(slots_.at(number - 1)).SetStatus(kRecordDeleted);
}

// Deleted records give nullopt; otherwise all five fields are read back.
std::optional<Row> MemoryTable::RowAt(std::uint32_t number) const {
  TConstRecordView view(slots_.at(number - 1));
  if (view.IsDeleted()) return std::nullopt;
  Row row;
  row.type = view.GetInteger(fields[0]);
  row.name = view.GetString(fields[1]);
  row.amount = view.GetFloat(fields[2]);
  row.active = view.GetBoolean(fields[3]);
  row.code = view.GetString(fields[4]);
  return row;
}

void MemoryTable::AddKeys(std::uint32_t number) {
  TConstRecordView view(slots_[number - 1]);
  for (auto& index : indexes_) index.tree->InsertKey(index.layout.BuildKey(view), static_cast<std::int32_t>(number));
}

void MemoryTable::RemoveKeys(std::uint32_t number) {
  TConstRecordView view(slots_.at(number - 1));
  if (view.IsDeleted()) return;
  for (auto& index : indexes_) index.tree->RemoveKey(index.layout.BuildKey(view));
}

TFilterCursor MemoryTable::Cursor() {
  TFilterCursor cursor;
  cursor.engine = &engine;
  cursor.table_name = "Address";
  cursor.fields = fields;
  cursor.records = this;
  cursor.indexes = offer_indexes ? this : nullptr;
  cursor.filter_index_threshold = threshold;
  cursor.max_read_lock_count = max_read_lock_count;
  return cursor;
}

// The image is copied even for a deleted record, and the result then is false. Numbers in
// changed_by_others raise before any copy is made.
bool MemoryTable::ReadRecord(std::uint32_t number, std::vector<std::uint8_t>& image) {
  ++reads;
  if (changed_by_others.count(number)) engine.RaiseError(KILN_KEYORRECDELETED, {.table = "Address"});
  image = slots_.at(number - 1);
  return !TConstRecordView(image).IsDeleted();
}

// FindNext(0) starts the walk and a return of 0 ends it; bits of deleted slots are cleared.
void MemoryTable::RemoveDeleted(TRecordsBitmap& bitmap) {
  for (std::uint32_t n = bitmap.FindNext(0); n != 0; n = bitmap.FindNext(n))
    if (TConstRecordView(slots_.at(n - 1)).IsDeleted()) bitmap.Clear(n);
}

std::vector<int> MemoryTable::Slots() {
  std::vector<int> slots;
  for (const auto& index : indexes_) slots.push_back(index.slot);
  return slots;
}

// The slot doubles as the position in indexes_, which holds because the constructor sets slot = i.
MemoryTable::Index& MemoryTable::IndexAt(int slot) { return indexes_.at(static_cast<std::size_t>(slot)); }

const TKeyLayout& MemoryTable::Layout(int slot) { return IndexAt(slot).layout; }

std::int64_t MemoryTable::CountKeysInRange(int slot, KeyView start, KeyView end) {
  return IndexAt(slot).tree->CountKeysInRange(start, end);
}

void MemoryTable::MarkRange(int slot, KeyView start, KeyView end, const std::function<void(std::int32_t)>& mark) {
  IndexAt(slot).tree->MarkRange(start, end, mark);
}

// Members are listed in the order FindNext returns them.
std::vector<std::uint32_t> Members(const TRecordsBitmap& bitmap) {
  std::vector<std::uint32_t> members;
  for (std::uint32_t n = bitmap.FindNext(0); n != 0; n = bitmap.FindNext(n)) members.push_back(n);
  return members;
}

}  // namespace kiln::test
