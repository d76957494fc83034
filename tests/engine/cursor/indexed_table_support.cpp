/*
 * Builds a "Notes" test table in a temporary directory and works on the table handle's own index
 * file, with no separate page store. By default it defines a text index over Title and Body in
 * kTextIndexSlot, and then writes the index file so the file on disk matches memory. Its helpers
 * make cursors, build and insert records, read fields back, flush the index, and list every entry
 * of a slot by walking its tree. Any hooks passed in are installed before the engine starts, so
 * triggers and error events apply from the first record on.
 */
#include "engine/cursor/indexed_table_support.h"

#include "engine/index/index_descriptor.h"
#include "engine/index/index_walker.h"
#include "engine/index/key_layout.h"
#include "engine/table/record_view.h"
#include "engine/table/table_format_support.h"

namespace kiln::test {

TIndexedTable::TIndexedTable(TEngineHooks hooks, std::vector<int> text_fields) {
  TEngineSettings settings;
  settings.table_read_lock_retry_count = settings.table_write_lock_retry_count = 3;
  settings.table_read_lock_wait_time = settings.table_write_lock_wait_time = 0;
  engine.SetSettings(settings);
  // Hooks must be set before Start so that the engine runs with them.
  engine.SetHooks(std::move(hooks));
  engine.Start();
  session = engine.CreateSession();
  session->SetLockRetryCount(2);
  session->SetLockWaitTime(0);
  directory = session->OpenDirectory("Notes", dir.Path(), false, false);
  directory->CreateTable("Notes", false, {},
                         {Field("Code", FieldType::Integer, 0, field_subtype::kAutoInc),
                          Field("Title", FieldType::String, 40), Field("Body", FieldType::String, 120),
                          Field("Rank", FieldType::Integer), Field("Memo", FieldType::Blob, 0, field_subtype::kMemo)});
  table = directory->OpenTable("Notes", "Notes", false, false, false, false);
  index = table->IndexFile();
  // An empty text_fields leaves the text slot as the new index file has it.
  if (!text_fields.empty()) {
    TIndexDescriptor text = TIndexDescriptor::EmptyTextIndex();
    text.SetFields(text_fields);
    // The text index uses the fixed kTextKeyLength rather than a length measured from its fields.
    text.key_length = kTextKeyLength;
    index->Structure().SetDescriptorDefinition(kTextIndexSlot, text);
  }
  // Writes the file, so the text descriptor is on disk before any test reads or snapshots it.
  FlushIndex();
}

TIndexedTable::~TIndexedTable() {
  if (table != nullptr) directory->CloseTable(table, false, true);
}

// The slot rules are the same as TCursorTable::NewCursor; the cursor uses the table's index file
// directly.
std::unique_ptr<TDataCursor> TIndexedTable::NewCursor(int slot) {
  auto cursor = std::make_unique<TDataCursor>(*table);
  cursor->Open(slot == kPhysicalOrder);
  if (slot != 0 && slot != kPhysicalOrder) {
    cursor->SelectIndex(slot);
    cursor->First();
  }
  return cursor;
}

const TFieldDefinition& TIndexedTable::FieldOf(int number) const {
  // number is 1-based, matching kTitleField = 2 and the other field constants.
  return table->DataFile().Fields()[static_cast<std::size_t>(number - 1)];
}

std::size_t TIndexedTable::RecordSize() const { return table->DataFile().Header().record_size; }

std::vector<std::uint8_t> TIndexedTable::Record(std::optional<std::string> title, std::optional<std::string> body,
                                                std::optional<std::int64_t> rank) const {
  // Zero-filled, so unset fields and Code stay zero; Memo is never set here.
  std::vector<std::uint8_t> record(RecordSize(), 0);
  TRecordView view(record);
  if (title) view.SetString(FieldOf(kTitleField), *title);
  if (body) view.SetString(FieldOf(kBodyField), *body);
  if (rank) view.SetInteger(FieldOf(kRankField), *rank);
  return record;
}

std::int32_t TIndexedTable::Insert(TDataCursor& cursor, std::optional<std::string> title,
                                   std::optional<std::string> body, std::optional<std::int64_t> rank) {
  std::vector<std::uint8_t> record = Record(std::move(title), std::move(body), rank);
  cursor.InsertRecord(record);
  return TConstRecordView(record).Link();
}

std::string TIndexedTable::TitleOf(const std::vector<std::uint8_t>& record) const {
  return TConstRecordView(record).GetString(FieldOf(kTitleField)).value_or("");
}

std::int64_t TIndexedTable::RankOf(const std::vector<std::uint8_t>& record) const {
  return TConstRecordView(record).GetInteger(FieldOf(kRankField)).value_or(-1);
}

void TIndexedTable::FlushIndex() {
  // Writes pages first, then descriptors, then the header.
  index->WriteBack(false);
  index->WriteDescriptors(false);
  index->WriteHeader(false);
}

std::vector<std::pair<std::vector<std::uint8_t>, std::int32_t>> TIndexedTable::Entries(int slot) {
  // The text slot uses the fixed text-key layout; every other slot derives its layout from its
  // descriptor and the table's fields.
  TKeyLayout layout = slot == kTextIndexSlot ? TKeyLayout::TextIndex() : index->Layout(slot, table->DataFile().Fields());
  // The walker orders keys with the layout's Compare; layout is a local that outlives the walker.
  TIndexWalker walker(*index, slot, [&layout](KeyView a, KeyView b) { return layout.Compare(a, b); });
  std::vector<std::pair<std::vector<std::uint8_t>, std::int32_t>> entries;
  // On an empty tree SeekFirst is false and the result is empty. Otherwise each key's bytes are
  // copied out along with its record pointer.
  for (bool positioned = walker.SeekFirst(); positioned; positioned = walker.Next())
    entries.emplace_back(std::vector<std::uint8_t>(walker.Key().begin(), walker.Key().end()), walker.Pointer());
  return entries;
}

}  // namespace kiln::test
