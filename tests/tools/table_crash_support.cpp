/*
 * Creates the Items table, drives one process's engine, session, table handle and cursor against
 * it, tracks what writers reported, and forks and reaps the processes that do the writing.
 * CreateItems makes the table once. TItemsProcess posts inserts, modifies and deletes, each
 * writing a note built by NoteOf from the record's name and count. ReadAll returns every record
 * together with a note taken from the same record version. TItemsModel is fed the report lines
 * through Apply, and Check then compares ReadAll's result with it.
 */
#include "table_crash_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "access/engine_error.h"
#include "engine/table/record_view.h"

namespace kilntool::test {

namespace {

using kiln::FieldType;

// Field numbers follow the order of the field list in CreateItems, counting from 1; FieldOf turns
// them into zero-based positions.
constexpr int kCode = 1, kName = 2, kCount = 3, kNote = 4;
constexpr int kByName = 1;

kiln::TFieldDefinition Field(const char* name, FieldType type, std::uint16_t size = 0, std::uint8_t subtype = 0) {
  kiln::TFieldDefinition field;
  field.name = name;
  field.type = type;
  field.size = size;
  field.subtype = subtype;
  return field;
}

// Builds an index over a single field, given by its field number.
kiln::TIndexDescriptor Secondary(const char* name, int field, bool unique) {
  kiln::TIndexDescriptor descriptor;
  descriptor.name = name;
  descriptor.unique = unique;
  descriptor.SetFields({field});
  return descriptor;
}

}  // namespace

void CreateItems(const std::string& directory) {
  kiln::TDataEngine engine;
  engine.Start();
  kiln::TDataDirectory* dir = engine.CreateSession()->OpenDirectory("Items", directory, false, false);
  kiln::TTableProperties properties;
  properties.blob_block_size = 64;
  properties.index_page_size = 1024;
  dir->CreateTable("Items", false, properties,
                   {Field("Code", FieldType::Integer, 0, kiln::field_subtype::kAutoInc),
                    Field("Name", FieldType::String, 16), Field("Count", FieldType::Integer),
                    Field("Note", FieldType::Blob, 0, kiln::field_subtype::kMemo)},
                   {std::nullopt, {Secondary("ByName", kName, true), Secondary("ByCount", kCount, false)}});
}

std::string NoteOf(const std::string& name, std::int64_t count) {
  std::string note;
  // Three to five BLOB blocks, depending on the count.
  for (std::int64_t i = 0; i < 3 + count % 3; ++i) note += name + " has " + std::to_string(count) + "; ";
  return note;
}

// ---- TItemsProcess

TItemsProcess::TItemsProcess(const std::string& directory, const TItemsOptions& options) {
  kiln::TEngineSettings settings;
  settings.table_read_lock_wait_time = settings.table_write_lock_wait_time = 1;
  // The settings go in before Start; the session created next then sets its own retry count, wait
  // time and change detection.
  engine_.SetSettings(settings);
  engine_.Start();
  kiln::TDataSession* session = engine_.CreateSession();
  session->SetLockRetryCount(options.lock_retries);
  session->SetLockWaitTime(1);
  session->SetStrictChangeDetection(options.strict);
  directory_ = session->OpenDirectory("Items", directory, false, false);
  table_ = directory_->OpenTable("Items", "Items", false, false, options.exclusive, false);
  cursor_ = std::make_unique<kiln::TDataCursor>(*table_);
  cursor_->Open();
}

TItemsProcess::~TItemsProcess() {
  // The cursor refers to *table_, so it goes before the table is closed.
  cursor_.reset();
  // A destructor must not throw, so a failing close is swallowed here.
  try {
    directory_->CloseTable(table_, false, true);
  } catch (const std::exception&) {
    // A table whose files failed keeps its error; the directory frees the handle.
  }
}

const kiln::TFieldDefinition& TItemsProcess::FieldOf(int number) const {
  // The number is not range-checked: 0 or a number past the last field indexes outside Fields().
  return table_->DataFile().Fields()[static_cast<std::size_t>(number - 1)];
}

void TItemsProcess::PutNote(Bytes& record, const std::string& note) {
  // Truncating to 0 before writing means a shorter note leaves no tail of the old one. Changing
  // Charlie from 3 to 31 goes from 3 to 4 repetitions, and a change from 31 back to 3 would shrink
  // it.
  cursor_->OpenBlob(kNote, record, kiln::TBlobOpenMode::ReadWrite, true);
  cursor_->TruncateBlob(kNote, record, 0);
  cursor_->WriteBlob(kNote, record, 0, std::span(reinterpret_cast<const std::uint8_t*>(note.data()), note.size()));
}

void TItemsProcess::Insert(const std::string& name, std::int64_t count) {
  // Code is left as InitRecord sets it; its field is AutoInc.
  Bytes record(cursor_->RecordSize(), 0);
  cursor_->InitRecord(record);
  kiln::TRecordView(record).SetString(FieldOf(kName), name);
  kiln::TRecordView(record).SetInteger(FieldOf(kCount), count);
  PutNote(record, NoteOf(name, count));
  try {
    cursor_->InsertRecord(record);
  } catch (...) {
    // The BLOB that PutNote opened is released before rethrowing, so the handle can take the next
    // post.
    cursor_->ReleaseBlobs(true);
    throw;
  }
}

bool TItemsProcess::Find(const std::string& name, Bytes& record) {
  // The index is selected on every call because Modify and Delete rely on the cursor being left on
  // the found record.
  cursor_->SelectIndex(kByName);
  // The probe is zero-filled and only Name is set, which is all the ByName key is built from.
  Bytes probe(cursor_->RecordSize(), 0);
  kiln::TRecordView(probe).SetString(FieldOf(kName), name);
  if (!cursor_->FindKey(cursor_->KeyLayoutOf(kByName).BuildKey(kiln::TConstRecordView(probe)), false)) return false;
  record.assign(cursor_->RecordSize(), 0);
  // GetCurrent returns 0 when it read the record.
  return cursor_->GetCurrent(record) == 0;
}

void TItemsProcess::Modify(const std::string& name, std::int64_t count) {
  Bytes record;
  if (!Find(name, record)) throw std::runtime_error("no record " + name);
  cursor_->GetCurrent(record, true);
  kiln::TRecordView(record).SetInteger(FieldOf(kCount), count);
  try {
    PutNote(record, NoteOf(name, count));
    cursor_->ModifyRecord(record);
  } catch (...) {
    cursor_->ReleaseBlobs(true);
    cursor_->CancelEdit();
    throw;
  }
}

void TItemsProcess::Delete(const std::string& name) {
  Bytes record;
  if (!Find(name, record)) throw std::runtime_error("no record " + name);
  cursor_->DeleteRecord(record);
}

void TItemsProcess::Flush() { table_->FlushBuffers(false, true, false, true, true); }

std::optional<std::string> TItemsProcess::ReadNote(std::span<std::uint8_t> record) {
  try {
    const std::uint32_t length = cursor_->OpenBlob(kNote, record, kiln::TBlobOpenMode::Read);
    std::string note(length, '\0');
    cursor_->ReadBlob(kNote, record, 0, length, reinterpret_cast<std::uint8_t*>(note.data()));
    cursor_->CloseBlob(kNote, record);
    return note;
  } catch (const kiln::EKilnEngineError& e) {
    // Another process changed or deleted the record while its note was read.
    if (e.EngineCode() != kiln::KILN_KEYORRECDELETED && e.EngineCode() != kiln::KILN_MEMOCORRUPT) throw;
    // Releases the BLOB state left by the failed open or read.
    cursor_->ReleaseBlobs(true);
    return std::nullopt;
  }
}

// A note read for a stale record buffer follows the record's current version, so record and note
// agree only when the record reads the same before and after the note. Every change gives the
// record new bytes, so a record that reads the same did not change in between.
bool TItemsProcess::ReadConsistent(Bytes& record, std::string& note) {
  Bytes again(record.size(), 0);
  for (;;) {
    const std::optional<std::string> read = ReadNote(record);
    // A non-zero result means the record is gone, so there is no consistent pair to return.
    if (cursor_->GetCurrent(again) != 0) return false;
    if (again == record) {
      // The record did not change, yet its note failed, so this is not a concurrency effect.
      if (!read) throw std::runtime_error("the note of an unchanged record cannot be read");
      note = *read;
      return true;
    }
    // The newer version becomes `record` for the next attempt; the next GetCurrent overwrites the
    // old bytes now held in `again`.
    record.swap(again);
  }
}

std::map<std::string, TItemsProcess::Item> TItemsProcess::ReadAll() {
  std::map<std::string, Item> items;
  cursor_->SelectIndex(kByName);
  cursor_->First();
  Bytes record(cursor_->RecordSize(), 0);
  while (cursor_->Next(record) == 0) {
    std::string note;
    // Records deleted while the walk went on are skipped.
    if (!ReadConsistent(record, note)) continue;
    const kiln::TConstRecordView view(record);
    // ByName is unique, so each name fills one map entry; a missing Name becomes "", and a missing
    // Code or Count becomes -1.
    items[view.GetString(FieldOf(kName)).value_or("")] =
        Item{view.GetInteger(FieldOf(kCode)).value_or(-1), view.GetInteger(FieldOf(kCount)).value_or(-1),
             view.RecordID(), std::move(note)};
  }
  return items;
}

// ---- TItemsModel

void TItemsModel::Begin(const std::string& name, Value value) { under_way_[name] = value; }

void TItemsModel::End(const std::string& name, bool done) {
  auto it = under_way_.find(name);
  // An End without a matching Begin is ignored.
  if (it == under_way_.end()) return;
  if (done) {
    committed_[name] = it->second;
    // This counts completed posts, not distinct names: two completed changes to Bravo count 2.
    ++committed_count_;
  }
  under_way_.erase(it);
}

TItemsModel::Value TItemsModel::Committed(const std::string& name) const {
  auto it = committed_.find(name);
  // Returns nullopt both for a name never committed and for one whose committed change was a
  // delete.
  return it == committed_.end() ? std::nullopt : it->second;
}

std::optional<TItemsModel::Value> TItemsModel::UnderWay(const std::string& name) const {
  auto it = under_way_.find(name);
  // The outer optional says whether a change is under way; the inner one holds the value it would
  // leave, where nullopt means a delete.
  return it == under_way_.end() ? std::nullopt : std::optional<Value>(it->second);
}

std::string TItemsModel::BeginLine(const std::string& name, Value value) {
  // BeginLine("Bravo", 22) gives "B Bravo 22\n", and a delete of Alpha gives "B Alpha -\n".
  return "B " + name + " " + (value ? std::to_string(*value) : std::string("-")) + "\n";
}

std::string TItemsModel::EndLine(const std::string& name, bool done) { return (done ? "E " : "F ") + name + "\n"; }

void TItemsModel::Apply(const std::string& line) {
  std::istringstream in(line);
  std::string kind, name, value;
  in >> kind >> name >> value;
  // For "E" and "F" lines the third token is empty and unused; lines of any other kind change
  // nothing.
  if (kind == "B") Begin(name, value == "-" ? Value() : Value(std::stoll(value)));
  if (kind == "E" || kind == "F") End(name, kind == "E");
}

std::vector<std::string> TItemsModel::Check(const std::map<std::string, TItemsProcess::Item>& items) const {
  std::vector<std::string> faults;
  auto shown = [](Value v) { return v ? std::to_string(*v) : std::string("absent"); };
  std::map<std::string, Value> found;
  for (const auto& [name, item] : items) {
    found[name] = item.count;
    // The note is checked against the count the table holds, whatever the model expects.
    if (item.note != NoteOf(name, item.count)) faults.push_back(name + ": note does not match count " + shown(item.count));
  }
  std::map<std::string, bool> names;
  for (const auto& [name, value] : committed_) names[name] = true;
  for (const auto& [name, value] : under_way_) names[name] = true;
  // The union of names catches records the model expects but the table lacks, and the other way
  // round.
  for (const auto& [name, item] : found) names[name] = true;
  for (const auto& [name, unused] : names) {
    const Value has = found.count(name) ? found.at(name) : Value();
    const Value want = Committed(name);
    auto way = under_way_.find(name);
    // With Bravo committed at 2 and 22 under way, a table holding 22 passes; an absent Bravo gives
    // "Bravo: absent instead of 2 or 22".
    if (has == want || (way != under_way_.end() && has == way->second)) continue;
    faults.push_back(name + ": " + shown(has) + " instead of " + shown(want) +
                     (way != under_way_.end() ? " or " + shown(way->second) : std::string()));
  }
  return faults;
}

// ---- Processes

pid_t ForkChild(const std::function<bool()>& body) {
  // Flushing first keeps stdio buffers from being written twice, once by each process after the
  // fork.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  // The parent gets the child's pid here, or -1 if fork failed.
  if (pid != 0) return pid;
  // The status stays 98 when body throws.
  int status = 98;
  try {
    status = body() ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "child %d: %s\n", static_cast<int>(::getpid()), error.what());
  }
  ::_exit(status);
}

int WaitChild(pid_t pid) {
  int status = 0;
  // A failed wait also yields -1.
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL yields -SIGKILL.
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace kilntool::test
