// A table for crash and I/O-fault tests, and what a process that writes to it
// sees: "Items" with Code (AutoInc), Name (String 16, unique index "ByName"),
// Count (Integer, index "ByCount") and Note (memo, BLOB blocks of 64 bytes so that
// notes span several blocks). Every note is derived from its record's name and
// count, so that a record and its BLOB can be checked against each other.
//
// TItemsModel tracks what writers reported: the value each record must have, and
// for a change that was under way when its writer died or failed, the value it may
// have instead (a change is all or nothing).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"

namespace kilntool::test {

using Bytes = std::vector<std::uint8_t>;

void CreateItems(const std::string& directory);
std::string NoteOf(const std::string& name, std::int64_t count);

struct TItemsOptions {
  bool exclusive = false;
  bool strict = false;  // strict change detection (readers take the read lock)
  std::int32_t lock_retries = 200;
};

// One process's view: engine, session, directory, handle and a cursor.
class TItemsProcess {
 public:
  TItemsProcess(const std::string& directory, const TItemsOptions& options = {});
  ~TItemsProcess();

  kiln::TDataTable& Table() { return *table_; }
  kiln::TDataCursor& Cursor() { return *cursor_; }

  void Insert(const std::string& name, std::int64_t count);
  // Finds `name` through ByName, then edits its Count and Note.
  void Modify(const std::string& name, std::int64_t count);
  void Delete(const std::string& name);
  // Writes back what an exclusive handle holds.
  void Flush();

  struct Item {
    std::int64_t code = 0, count = 0;
    std::int32_t record_id = 0;
    std::string note;
  };
  // Every record, read in ByName order, with its note.
  std::map<std::string, Item> ReadAll();

 private:
  bool Find(const std::string& name, Bytes& record);
  // The note of `record`; nullopt when the record changed or went while it was read.
  std::optional<std::string> ReadNote(std::span<std::uint8_t> record);
  // Reads `record`'s note, re-reading the record until both come from one version; false when
  // the record was deleted meanwhile.
  bool ReadConsistent(Bytes& record, std::string& note);
  const kiln::TFieldDefinition& FieldOf(int number) const;
  void PutNote(Bytes& record, const std::string& note);

  kiln::TDataEngine engine_;
  kiln::TDataDirectory* directory_ = nullptr;
  kiln::TDataTable* table_ = nullptr;
  std::unique_ptr<kiln::TDataCursor> cursor_;
};

class TItemsModel {
 public:
  using Value = std::optional<std::int64_t>;  // nullopt: no such record

  // A writer starts changing `name` to `value`.
  void Begin(const std::string& name, Value value);
  // The change completed (or failed: the old value stays).
  void End(const std::string& name, bool done);
  Value Committed(const std::string& name) const;
  // The value a change under way would leave (none: no change under way).
  std::optional<Value> UnderWay(const std::string& name) const;
  // Reads one line of the report protocol ("B name value", "E name", "F name").
  void Apply(const std::string& line);

  // Compares the table's records with the model; each difference goes to the
  // result, empty when everything matches. Records of changes under way may hold
  // either value; a note must always match its record.
  std::vector<std::string> Check(const std::map<std::string, TItemsProcess::Item>& items) const;

  std::size_t CommittedCount() const { return committed_count_; }
  std::size_t UnderWayCount() const { return under_way_.size(); }

  static std::string BeginLine(const std::string& name, Value value);
  static std::string EndLine(const std::string& name, bool done);

 private:
  std::map<std::string, Value> committed_;
  std::map<std::string, Value> under_way_;
  std::size_t committed_count_ = 0;
};

// Runs `body` in a forked child: exit status 0 when it returns true, 1 when false,
// 98 when it throws (with the reason on stderr).
pid_t ForkChild(const std::function<bool()>& body);
// The child's exit status; -1 when it did not exit normally, or the negated signal.
int WaitChild(pid_t pid);

}  // namespace kilntool::test
