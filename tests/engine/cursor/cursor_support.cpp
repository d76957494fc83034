/*
 * Builds a "People" test table in a temporary directory, with an in-memory page store beside it
 * that holds the primary descriptor in slot 0 and two secondary descriptors in slots 1 and 2. Its
 * helpers make cursors over the table and page store, build and insert records, read fields back
 * and list names in cursor order. The constructor's steps depend on each other: settings go in
 * before Start, the session opens the directory, and the table must be open before the key lengths
 * can be measured. The destructor closes the table only if it was opened.
 */
#include "engine/cursor/cursor_support.h"

#include "engine/index/index_descriptor.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"
#include "engine/table/table_format_support.h"

namespace kiln::test {

namespace {
// Field numbers are 1-based, as FieldOf shows; key_length is left for the caller to fill from the
// table's real fields.
TIndexDescriptor Secondary(std::string name, std::vector<int> fields, bool unique) {
  TIndexDescriptor descriptor;
  descriptor.name = std::move(name);
  descriptor.unique = unique;
  descriptor.SetFields(fields);
  return descriptor;
}
}  // namespace

TCursorTable::TCursorTable(std::int32_t page_size) {
  TEngineSettings settings;
  // Few lock retries with no wait between them, so a lock conflict fails at once instead of
  // stalling the test.
  settings.table_read_lock_retry_count = settings.table_write_lock_retry_count = 3;
  settings.table_read_lock_wait_time = settings.table_write_lock_wait_time = 0;
  // The settings must be applied before Start.
  engine.SetSettings(settings);
  engine.Start();
  session = engine.CreateSession();
  session->SetLockRetryCount(2);
  session->SetLockWaitTime(0);
  directory = session->OpenDirectory("Practice", dir.Path(), false, false);
  directory->CreateTable("People", false, {},
                         {Field("Code", FieldType::Integer, 0, field_subtype::kAutoInc),
                          Field("Name", FieldType::String, 10), Field("Age", FieldType::Integer)});
  table = directory->OpenTable("People", "People", false, false, false, false);
  // Slot 0 of the page store takes the default primary descriptor; the secondaries follow from
  // slot 1.
  pages = std::make_unique<TMemoryPageStore>(engine, page_size, "People");
  pages->SetDescriptor(0, TIndexDescriptor::DefaultPrimary());
  // {2, 3} is Name then Age and {1} is Code, so the slots line up with kByName = 1 and kByCode =
  // 2.
  std::vector<TIndexDescriptor> secondaries = {Secondary("ByName", {2, 3}, false), Secondary("ByCode", {1}, true)};
  for (std::size_t i = 0; i < secondaries.size(); ++i) {
    TIndexDescriptor& descriptor = secondaries[i];
    // The key length comes from the table's own field definitions, which is why this runs only
    // after OpenTable.
    descriptor.key_length = TKeyLayout::Describe(descriptor, table->DataFile().Fields()).KeyLength();
    // Offset by one because slot 0 already holds the primary descriptor.
    pages->SetDescriptor(static_cast<int>(i) + 1, descriptor);
  }
}

TCursorTable::~TCursorTable() {
  // table stays null until OpenTable returns, so a failed construction closes nothing.
  if (table != nullptr) directory->CloseTable(table, false, true);
}

// kPhysicalOrder opens the cursor in physical order and slot 0 keeps its default index. Any other
// slot is selected and followed by First.
std::unique_ptr<TDataCursor> TCursorTable::NewCursor(int slot) {
  auto cursor = std::make_unique<TDataCursor>(*table, pages.get());
  cursor->Open(slot == kPhysicalOrder);
  if (slot != 0 && slot != kPhysicalOrder) {
    cursor->SelectIndex(slot);
    cursor->First();
  }
  return cursor;
}

std::vector<std::uint8_t> TCursorTable::Record(std::optional<std::string> name, std::optional<std::int64_t> age,
                                               std::optional<std::int64_t> code) const {
  // Zero-filled at the table's record size, so any field not given stays zero; for example,
  // Record("Ann", std::nullopt) leaves both Age and Code zero.
  std::vector<std::uint8_t> record(RecordSize(), 0);
  TRecordView view(record);
  if (name) view.SetString(FieldOf(2), *name);
  if (age) view.SetInteger(FieldOf(3), *age);
  if (code) view.SetInteger(FieldOf(1), *code);
  return record;
}

std::int32_t TCursorTable::Insert(TDataCursor& cursor, std::optional<std::string> name,
                                  std::optional<std::int64_t> age, std::optional<std::int64_t> code) {
  std::vector<std::uint8_t> record = Record(std::move(name), age, code);
  cursor.InsertRecord(record);
  // The link is read from the buffer after InsertRecord has run on it.
  return TConstRecordView(record).Link();
}

std::string TCursorTable::NameOf(const std::vector<std::uint8_t>& record) const {
  // A null name reads as "", and null integers in AgeOf and CodeOf read as -1.
  return TConstRecordView(record).GetString(FieldOf(2)).value_or("");
}
std::int64_t TCursorTable::AgeOf(const std::vector<std::uint8_t>& record) const {
  return TConstRecordView(record).GetInteger(FieldOf(3)).value_or(-1);
}
std::int64_t TCursorTable::CodeOf(const std::vector<std::uint8_t>& record) const {
  return TConstRecordView(record).GetInteger(FieldOf(1)).value_or(-1);
}

std::vector<std::string> TCursorTable::Walk(TDataCursor& cursor) const {
  std::vector<std::string> names;
  std::vector<std::uint8_t> buffer(RecordSize());
  // Next returns 0 while it reads a record, so the loop stops on the first nonzero result.
  cursor.First();
  while (cursor.Next(buffer) == 0) names.push_back(NameOf(buffer));
  return names;
}

std::vector<std::string> TCursorTable::WalkBack(TDataCursor& cursor) const {
  std::vector<std::string> names;
  std::vector<std::uint8_t> buffer(RecordSize());
  // This mirrors Walk, starting at Last and going backward with Prior.
  cursor.Last();
  while (cursor.Prior(buffer) == 0) names.push_back(NameOf(buffer));
  return names;
}

}  // namespace kiln::test
