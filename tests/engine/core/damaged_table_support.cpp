/*
 * Builds the on-disk "People" table used by the verify and repair tests, and gives those tests
 * ways to read it and damage it. The constructor creates the table through a short-lived TUser
 * engine and session. It inserts kPeopleRecords records with codes, names and notes, deletes the
 * records listed in kPeopleDeleted, and then stores People() in original. Bytes, SetBytes and the
 * Patch helpers rewrite whole files by extension, so tests can damage them at fixed offsets. Every
 * other method opens its own TUser, does one read or repair step and closes it again, so no table
 * handle stays open while a test edits the files directly. Verify and Repair both clear lines
 * before gathering their output into it.
 */
#include "engine/core/damaged_table_support.h"

#include <fstream>
#include <iterator>

#include "engine/blob/blob_file.h"
#include "engine/core/table_verifier.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/index/index_file.h"
#include "engine/index/index_walker.h"
#include "engine/table/record_view.h"
#include "engine/table/table_format_support.h"

namespace kiln::test {

namespace {

// An engine with a session on the table's folder, for one step of a test.
struct TUser {
  // The engine is started before the session is created, and the folder is opened under the
  // directory name "People".
  explicit TUser(const std::string& path) {
    engine.Start();
    session = engine.CreateSession();
    directory = session->OpenDirectory("People", path, false, false);
  }
  // Only the directory is closed here, so each method that calls Open() also calls Close() before
  // the TUser goes out of scope.
  ~TUser() { session->CloseDirectory(directory); }
  // The handle, opened shared with damaged files kept closed.
  TDataTable& Open() {
    table = directory->OpenTable("People", "People", false, true, false, false);
    // This is set before Open(false) so that it is already in effect when the table's files are
    // opened.
    table->SetKeepDamagedFiles(true);
    table->Open(false);
    return *table;
  }
  // Calling Close twice is harmless, because table is reset to null and the second call does
  // nothing.
  void Close() {
    if (table != nullptr) directory->CloseTable(table, false, true);
    table = nullptr;
  }

  TDataEngine engine;
  TDataSession* session = nullptr;
  TDataDirectory* directory = nullptr;
  TDataTable* table = nullptr;
};

// Every fifth record gets no notes. The others get a fixed text padded with i * 7 % 150 dots. For
// example, i = 3 gives "Notes of person 3" plus 21 dots, which is 38 bytes in one 64-byte block. i
// = 21 gives 18 + 147 = 165 bytes, which spans three blocks.
std::string NotesOf(int i) {
  if (i % 5 == 0) return {};
  return "Notes of person " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 7 % 150), '.');
}

}  // namespace

// Field numbers are 1-based, so Code is 1, Name is 2 and Notes is 3. Indexes() and OpenBlob(3)
// rely on this numbering.
std::vector<TFieldDefinition> TDamagedTable::Fields() {
  return {Field("Code", FieldType::Integer), Field("Name", FieldType::String, 10),
          Field("Notes", FieldType::Blob, 0, field_subtype::kMemo)};
}

TTableIndexes TDamagedTable::Indexes() {
  TIndexDescriptor by_name;
  by_name.name = "ByName";
  by_name.SetFields({2});
  TIndexDescriptor by_code;
  by_code.name = "ByCode";
  by_code.unique = true;
  by_code.SetFields({1});
  return {std::nullopt, {by_name, by_code}};
}

// The block scope destroys the creating TUser and its session before People() opens a fresh one to
// take the snapshot.
TDamagedTable::TDamagedTable() {
  {
    TUser user(dir.Path());
    TTableProperties properties;
    // The 64-byte BLOB block size must match the 64 used by BlockOffset in the header.
    properties.index_page_size = 1024;
    properties.blob_block_size = 64;
    user.directory->CreateTable("People", false, properties, Fields(), Indexes());
    TDataTable& table = user.Open();
    TDataCursor cursor(table);
    cursor.Open();
    const auto& fields = table.DataFile().Fields();
    // Codes run from 10 to 600 in steps of 10, so they never collide in the unique ByCode index.
    // The first letter of each name cycles with i % 26: i = 1 gives "Bname1" and i = 60 gives
    // "Iname60", which fits the 10-character field.
    for (int i = 1; i <= kPeopleRecords; ++i) {
      std::vector<std::uint8_t> record(cursor.RecordSize());
      cursor.InitRecord(record);
      TRecordView view(record);
      view.SetInteger(fields[0], i * 10);
      view.SetString(fields[1], std::string(1, static_cast<char>('A' + i % 26)) + "name" + std::to_string(i));
      const std::string notes = NotesOf(i);
      if (!notes.empty()) {
        // The Notes BLOB is opened on the record buffer before it is written. A record whose notes
        // are empty skips both calls and keeps an empty reference.
        cursor.OpenBlob(3, record, TBlobOpenMode::ReadWrite, true);
        cursor.WriteBlob(3, record, 0, std::vector<std::uint8_t>(notes.begin(), notes.end()));
      }
      cursor.InsertRecord(record, false);
    }
    // The numbers in kPeopleDeleted are physical record numbers. Each record's current image is
    // read and passed to DeleteRecord.
    for (int number : kPeopleDeleted) cursor.DeleteRecord(table.DataFile().ReadRecord(number), false);
    user.Close();
  }
  original = People();
}

std::vector<std::uint8_t> TDamagedTable::Bytes(const std::string& extension) const {
  std::ifstream in(Path(extension), std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void TDamagedTable::SetBytes(const std::string& extension, const std::vector<std::uint8_t>& bytes) const {
  std::ofstream out(Path(extension), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// This is a read-modify-write of the whole file. offset plus the patch size must lie inside the
// file, because the vector is not grown.
void TDamagedTable::Patch(const std::string& extension, std::uint64_t offset,
                          const std::vector<std::uint8_t>& bytes) const {
  std::vector<std::uint8_t> all = Bytes(extension);
  std::copy(bytes.begin(), bytes.end(), all.begin() + static_cast<std::ptrdiff_t>(offset));
  SetBytes(extension, all);
}

// Bytes are written least significant first. For example, 0x01020304 is stored as 04 03 02 01.
void TDamagedTable::PatchInt32(const std::string& extension, std::uint64_t offset, std::int32_t value) const {
  std::vector<std::uint8_t> bytes(4);
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i));
  Patch(extension, offset, bytes);
}

std::int32_t TDamagedTable::ReadInt32(const std::string& extension, std::uint64_t offset) const {
  const std::vector<std::uint8_t> all = Bytes(extension);
  std::uint32_t value = 0;
  // The value is rebuilt from the highest byte down, which is the inverse of PatchInt32.
  for (int i = 3; i >= 0; --i) value = value << 8 | all[offset + static_cast<std::uint64_t>(i)];
  return static_cast<std::int32_t>(value);
}

// Every entry of index slot is walked in key order. The result is the leaf page number and entry
// of the last entry that points at record, or {0, 0} if none does.
std::pair<std::int32_t, int> TDamagedTable::LeafOf(int slot, std::int32_t record) {
  TUser user(dir.Path());
  TDataTable& table = user.Open();
  TIndexFile& index = *table.IndexFile();
  TKeyLayout layout = index.Layout(slot, table.DataFile().Fields());
  TIndexWalker walker(index, slot, [&layout](KeyView a, KeyView b) { return layout.Compare(a, b); });
  std::pair<std::int32_t, int> found{0, 0};
  for (bool more = walker.SeekFirst(); more; more = walker.Next())
    if (walker.Pointer() == record) found = {walker.Leaf().Number(), walker.Entry()};
  user.Close();
  return found;
}

// The verifier runs between BeginRead and EndRead. Each line it reports is appended to lines, and
// the number of findings is returned.
int TDamagedTable::Verify(bool quick) {
  lines.clear();
  TUser user(dir.Path());
  TDataTable& table = user.Open();
  table.BeginRead();
  const int findings = TTableVerifier(table, [this](const std::string& line) { lines.push_back(line); }).Run(quick);
  table.EndRead();
  user.Close();
  return findings;
}

// No table handle is opened here: the repair works on the directory by table name. The TUser
// closes the directory only after Run has returned.
TRepairOutcome TDamagedTable::Repair(TRepairDefinitions definitions) {
  lines.clear();
  TUser user(dir.Path());
  return TTableRepair(*user.directory, "People", std::move(definitions), [this](const std::string& line) {
           lines.push_back(line);
         }).Run();
}

// Blocks 1 through BlockCount are read in physical order and deleted images are skipped. Null Code
// and Name values read back as 0 and "".
std::vector<TPerson> TDamagedTable::People() {
  TUser user(dir.Path());
  TDataTable& table = user.Open();
  TDataFile& data = table.DataFile();
  const auto& fields = data.Fields();
  auto* blob = dynamic_cast<TBlobFile*>(table.BlobFile());
  std::vector<TPerson> people;
  for (std::uint32_t n = 1; n <= data.BlockCount(); ++n) {
    const std::vector<std::uint8_t> image = data.ReadRecord(static_cast<std::int32_t>(n));
    TConstRecordView view(image);
    if (view.IsDeleted()) continue;
    TPerson person{view.RecordID(), view.GetInteger(fields[0]).value_or(0), view.GetString(fields[1]).value_or(""),
                   std::nullopt};
    // A first block of 0 means no notes were written, so notes stays nullopt. This matches the
    // records for which NotesOf returned an empty string.
    if (view.GetBlobReference(fields[2]).first_block != 0) {
      std::vector<std::uint8_t> notes;
      blob->ReadValue(view.GetBlobReference(fields[2]), notes);
      person.notes = std::string(notes.begin(), notes.end());
    }
    people.push_back(person);
  }
  user.Close();
  return people;
}

// Each index entry's pointer is followed to its data record, so the result lists RecordIDs in the
// key order of slot.
std::vector<std::int32_t> TDamagedTable::IndexOrder(int slot) {
  TUser user(dir.Path());
  TDataTable& table = user.Open();
  TIndexFile& index = *table.IndexFile();
  TKeyLayout layout = index.Layout(slot, table.DataFile().Fields());
  TIndexWalker walker(index, slot, [&layout](KeyView a, KeyView b) { return layout.Compare(a, b); });
  std::vector<std::int32_t> ids;
  for (bool more = walker.SeekFirst(); more; more = walker.Next())
    ids.push_back(TConstRecordView(table.DataFile().ReadRecord(walker.Pointer())).RecordID());
  user.Close();
  return ids;
}

}  // namespace kiln::test
