// TDataDirectory: deleting, renaming and emptying whole tables.
#include <mutex>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"

namespace kiln {

// Freeing the idle handle first makes the exclusive open below build a fresh handle, so the check
// also reaches users outside this directory's list; the forced close then frees that handle again,
// leaving no handle of the table behind.
void TDataDirectory::RequireSoleUse(const std::string& name) {
  ReleaseIdleHandle(name);
  TDataTable* table = OpenTable(name, name, false, false, true, false);
  CloseTable(table, false, true);
}

// Data, index and BLOB files are probed in that order, and only those that exist are returned, so
// a table without a BLOB file yields two names.
std::vector<std::string> TDataDirectory::ExistingTableFiles(const std::string& name) const {
  const TEngineSettings& settings = Engine().Settings();
  std::vector<std::string> files;
  for (const std::string* extension :
       {&settings.table_data_extension, &settings.table_index_extension, &settings.table_blob_extension}) {
    const std::string file = TableFileName(name, *extension);
    if (Engine().Files().FileExists(file, IsMemory())) files.push_back(file);
  }
  return files;
}

void TDataDirectory::DeleteTable(const std::string& name) {
  std::lock_guard guard(session_.SessionLock());
  RequireSoleUse(name);
  for (const std::string& file : ExistingTableFiles(name)) {
    const std::int32_t result = Engine().Files().DeleteEngineFile(file, IsMemory());
    // The file layer reports failure as a negative engine code, negated here for the error; files
    // deleted before the failure stay deleted.
    if (result < 0) RaiseTableError(static_cast<std::uint16_t>(-result), name);
  }
}

void TDataDirectory::RenameTable(const std::string& name, const std::string& new_name) {
  std::lock_guard guard(session_.SessionLock());
  RequireSoleUse(name);
  const std::string& data_extension = Engine().Settings().table_data_extension;
  // Only the data file decides whether the new name is taken; a leftover index or BLOB file of
  // that name does not.
  if (Engine().Files().FileExists(TableFileName(new_name, data_extension), IsMemory()))
    RaiseTableError(KILN_TABLEEXISTS, new_name);
  const std::string old_prefix = TableFileName(name, "");
  for (const std::string& file : ExistingTableFiles(name)) {
    // The suffix is whatever follows the old table's path and name: for path "db/" and table "A",
    // the file "db/A.idx" gives ".idx" and becomes "db/B.idx" for new name "B".
    const std::string renamed = TableFileName(new_name, file.substr(old_prefix.size()));
    const std::int32_t result = Engine().Files().RenameEngineFile(file, IsMemory(), renamed);
    if (result < 0) RaiseTableError(static_cast<std::uint16_t>(-result), name);
  }
}

void TDataDirectory::EmptyTable(const std::string& name) {
  std::lock_guard guard(session_.SessionLock());
  // A kept-open idle handle is freed first so it cannot block the exclusive cursor opened next.
  ReleaseIdleHandle(name);
  std::unique_ptr<TDataCursor> cursor = OpenCursor(name, true, false);
  std::vector<std::uint8_t> record(cursor->RecordSize());
  // Each pass goes back to First and reads one record with Next before deleting it, so no step
  // depends on a position a deletion has changed; the loop ends at the first nonzero Next, when no
  // record is left.
  for (cursor->First(); cursor->Next(record) == 0; cursor->First()) cursor->DeleteRecord(record, false);
}

}  // namespace kiln
