/*
 * Builds and runs the cursor fixture: a real data file for table "Address" in a new temporary
 * directory, with index pages held in memory. SetUp creates the table, registers the RecordID
 * index in slot 0 and the ByType index over field 1 in slot 1, then opens the cursor. AddRecord
 * writes through the data file and both index trees, then flushes. TearDown releases the cursor
 * before closing the table and removing the directory.
 */
#include "cursor_table_support.h"
#include "filter_support.h"

#include <cstdlib>
#include <filesystem>

#include "engine/core/data_session.h"
#include "engine/index/index_tree.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"

namespace kiln::test {
void CursorTable::SetUp() {
  // mkdtemp replaces the XXXXXX in place and creates a unique directory, so tests cannot collide
  // over files.
  char pattern[] = "/tmp/kiln_filter_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  path_ = pattern;
  directory_ = OpenQuickDirectory(engine_, "Practice", path_);
  directory_->CreateTable("Address", false, {},
                          {MakeField("Type", FieldType::Integer), MakeField("Name", FieldType::String, 10)});
  table_ = directory_->OpenTable("Address", "Address", false, false, false, false);
  pages_ = std::make_unique<TMemoryPageStore>(engine_, 1024, "Address");
  // Both descriptors must be set before any cursor is built over these pages.
  pages_->SetDescriptor(0, TIndexDescriptor::DefaultPrimary());
  TIndexDescriptor by_type;
  by_type.name = "ByType";
  by_type.SetFields({1});
  // The key length is derived from the table's own field list, so the ByType key matches the
  // record layout.
  by_type.key_length = TKeyLayout::Describe(by_type, table_->DataFile().Fields()).KeyLength();
  pages_->SetDescriptor(1, by_type);
  cursor_ = std::make_unique<TDataCursor>(*table_, pages_.get());
  cursor_->Open();
}

void CursorTable::TearDown() {
  // The cursor refers to the table, so it is released before the table is closed.
  cursor_.reset();
  if (table_ != nullptr) directory_->CloseTable(table_, false, true);
  std::filesystem::remove_all(path_);
}

std::vector<std::uint8_t> CursorTable::Record(std::int64_t type, const std::string& name) const {
  const auto& fields = table_->DataFile().Fields();
  // Starts from a zeroed buffer of the cursor's record size, so only the two set fields carry
  // values.
  std::vector<std::uint8_t> record(cursor_->RecordSize(), 0);
  TRecordView view(record);
  view.SetInteger(fields[0], type);
  view.SetString(fields[1], name);
  return record;
}

std::int64_t CursorTable::TypeOf(std::span<const std::uint8_t> record) const {
  // A NULL integer reads as 0 and a NULL string as "".
  return TConstRecordView(record).GetInteger(table_->DataFile().Fields()[0]).value_or(0);
}

std::string CursorTable::NameOf(std::span<const std::uint8_t> record) const {
  return TConstRecordView(record).GetString(table_->DataFile().Fields()[1]).value_or("");
}

std::uint32_t CursorTable::AddRecord(std::int64_t type, const std::string& name) {
  std::vector<std::uint8_t> record = Record(type, name);
  std::int32_t number = table_->DataFile().InsertRecord(record);
  // Each slot's tree orders keys with that slot's own layout, and each key is built from the
  // record just inserted.
  for (int slot = 0; slot <= 1; ++slot) {
    const TKeyLayout* layout = &cursor_->KeyLayoutOf(slot);
    TIndexTree tree(*pages_, slot, [layout](KeyView a, KeyView b) { return layout->Compare(a, b); });
    tree.InsertKey(layout->BuildKey(TConstRecordView(record)), number);
  }
  // On disk at once, as a shared handle's own changes are.
  table_->FlushBuffers(false, false, false, false, false);
  return static_cast<std::uint32_t>(number);
}

std::unique_ptr<TDataCursor> CursorTable::OtherCursor() {
  auto other = std::make_unique<TDataCursor>(*table_, pages_.get());
  other->Open();
  return other;
}

std::vector<std::uint32_t> CursorTable::WalkForward(TDataCursor& cursor) {
  std::vector<std::uint8_t> buffer(cursor.RecordSize());
  std::vector<std::uint32_t> seen;
  // Only records returned by Next are collected, so the list holds exactly what Next yields after
  // First, in that order.
  cursor.First();
  while (cursor.Next(buffer) == 0) seen.push_back(static_cast<std::uint32_t>(cursor.CurrentRecordNumber()));
  return seen;
}

std::vector<std::uint32_t> CursorTable::WalkBackward(TDataCursor& cursor) {
  std::vector<std::uint8_t> buffer(cursor.RecordSize());
  std::vector<std::uint32_t> seen;
  cursor.Last();
  while (cursor.Prior(buffer) == 0) seen.push_back(static_cast<std::uint32_t>(cursor.CurrentRecordNumber()));
  return seen;
}

}  // namespace kiln::test
