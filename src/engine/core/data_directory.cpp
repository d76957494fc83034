/*
 * Manages one database folder of a session: it lists the folder's tables, creates a table's files,
 * and owns the directory's lock file. Creating a table first checks the whole definition on
 * throwaway header and index structures, then writes the data, index and, when any field is a
 * BLOB, BLOB files. They go straight into the folder, or into a staging folder swapped in with one
 * commit when files of that name exist. WriteTableFiles deletes what it made if a later step
 * throws. Local sessions open the lock file on construction; Locks() opens it on first use
 * otherwise.
 */
#include "engine/core/data_directory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "engine/blob/blob_file.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/handle/data_table.h"
#include "engine/handle/table_file_swap.h"
#include "engine/index/index_file.h"
#include "engine/lock/engine_lock_file.h"
#include "engine/table/table_error.h"
#include "platform/ansi_text.h"
#include "platform/os_file.h"

namespace kiln {

TDataDirectory::TDataDirectory(TDataSession& session, const std::string& database_name, std::string path)
    : session_(session), database_name_(database_name.substr(0, kMaxDatabaseNameLength)), path_(std::move(path)) {
  if (!session_.Remote()) OpenLockFile();
}

TDataDirectory::~TDataDirectory() {
  FreeTables();
  CloseLockFile();
}

TDataEngine& TDataDirectory::Engine() const { return session_.Engine(); }

// The name Memory, compared without regard to case, selects the in-memory database.
bool TDataDirectory::IsMemory() const { return SameText(database_name_, "Memory"); }

std::string TDataDirectory::DisplayName() const {
  // Remote and in-memory databases are shown by name, a local one by its folder path.
  return session_.Remote() || IsMemory() ? database_name_ : path_;
}

namespace {

bool EndsWithText(const std::string& name, const std::string& suffix) {
  // The name must be strictly longer than the suffix, so a file named exactly like the extension
  // is not taken for a table with an empty name.
  return name.size() > suffix.size() && SameText(std::string_view(name).substr(name.size() - suffix.size()), suffix);
}

}  // namespace

std::vector<std::string> TDataDirectory::GetTableFileNames() const {
  std::vector<std::string> names;
  // An in-memory database, or one without a path, has nothing on disk to list.
  if (IsMemory() || path_.empty()) return names;
  const std::string& extension = Engine().Settings().table_data_extension;
  DIR* dir = opendir(path_.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (!EndsWithText(name, extension)) continue;
    struct stat info;
    // The entry name is appended to path_ as it stands, so path_ must end with a separator;
    // entries that cannot be stat'ed or are not regular files, such as folders named like tables,
    // are skipped.
    if (stat((path_ + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // The extension is cut off, so Orders.ext with extension .ext is listed as Orders.
    names.push_back(name.substr(0, name.size() - extension.size()));
  }
  closedir(dir);
  // Sorting by AnsiCompareText makes the listing independent of the order readdir returns entries
  // in.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return AnsiCompareText(a, b) < 0;
  });
  return names;
}

std::string TDataDirectory::TableFileName(const std::string& table, const std::string& extension) const {
  return path_ + table + extension;
}

namespace {

// Deletes the files of a table being created when a later step fails.
class TCreatedFiles {
 public:
  // Unless Done was called, each registered file is closed and deleted; errors are swallowed so
  // the remaining files are still removed and the exception that caused the cleanup keeps
  // propagating.
  ~TCreatedFiles() {
    if (done_) return;
    for (TEngineFile* file : files_) {
      try {
        if (file->IsOpen()) file->Close();
        file->Delete();
      } catch (const EKilnEngineError&) {
        // The first failure is the one to report.
      }
    }
  }
  void Add(TEngineFile& file) { files_.push_back(&file); }
  void Done() { done_ = true; }

 private:
  std::vector<TEngineFile*> files_;
  bool done_ = false;
};

}  // namespace

void TDataDirectory::CheckTableDefinition(const std::string& name, const TTableProperties& properties,
                                          const std::vector<TFieldDefinition>& fields,
                                          const TTableIndexes& indexes) const {
  TDataEngine& engine = Engine();
  // Only the standard ANSI locale is accepted.
  if (properties.locale_id != kAnsiStandardLocaleId) kiln::RaiseTableError(engine, KILN_CANNOTLOADLDDRV, name);
  if (properties.encrypted && properties.password.empty()) kiln::RaiseTableError(engine, KILN_INVALIDPASSWORD, name);
  // The definition is built on throwaway header and index structures, so a bad definition raises
  // before any file is touched.
  TTableHeader header = TTableHeader::CreateNew(engine.SignatureDigest());
  TTableStructure structure(header);
  structure.SetFieldDefinitions(fields, engine, name);
  structure.CheckStructure(engine, name);
  const bool has_blobs = std::any_of(fields.begin(), fields.end(), [](const TFieldDefinition& f) { return f.IsBlob(); });
  // A block size of 0 or less means the default, and the size is checked only when a field is a
  // BLOB: 32 with a memo field raises KILN_BLOBLIMIT, while 32 with no BLOB field passes.
  const std::int32_t block_size = properties.blob_block_size > 0 ? properties.blob_block_size : kDefaultBlobBlockSize;
  if (has_blobs && !ValidBlobBlockSize(block_size)) kiln::RaiseTableError(engine, KILN_BLOBLIMIT, name);
  const std::int32_t page_size = properties.index_page_size > 0 ? properties.index_page_size : kDefaultIndexPageSize;
  CheckIndexPageSize(page_size, engine, name);
  TIndexStructure index = TIndexStructure::CreateNew(page_size, engine.SignatureDigest());
  if (indexes.primary) index.SetPrimary(*indexes.primary, structure.Fields(), engine, name);
  for (const TIndexDescriptor& secondary : indexes.secondary) index.AddSecondary(secondary, structure.Fields(), engine, name);
}

void TDataDirectory::CreateTable(const std::string& name, bool temporary, const TTableProperties& properties,
                                 std::vector<TFieldDefinition> fields, const TTableIndexes& indexes) {
  ReleaseIdleHandle(name);
  CheckTableDefinition(name, properties, fields, indexes);
  const bool has_blobs = std::any_of(fields.begin(), fields.end(), [](const TFieldDefinition& f) { return f.IsBlob(); });
  const TEngineSettings& settings = Engine().Settings();
  // Order matters: element 0 is the data, 1 the index and 2 the BLOB extension, as WriteTableFiles
  // and the BLOB removal below index them.
  const std::vector<std::string> extensions =
      temporary ? std::vector{settings.table_data_temp_extension, settings.table_index_temp_extension,
                              settings.table_blob_temp_extension}
                : std::vector{settings.table_data_extension, settings.table_index_extension,
                              settings.table_blob_extension};
  // held lives until CreateTable returns, so the exclusive opens last through the whole write and
  // commit.
  std::vector<std::unique_ptr<TEngineFile>> held;
  if (!IsMemory()) {
    for (const std::string& extension : extensions) {
      if (!IsExistingFile(TableFileName(name, extension))) continue;
      // Nobody may have the table open while it is replaced; the hold keeps it so.
      auto file = std::make_unique<TEngineFile>(Engine());
      file->SetFileName(TableFileName(name, extension));
      file->SetExclusive(true);
      file->Open();
      held.push_back(std::move(file));
    }
  }
  // No file of that name exists, so nothing needs replacing and the files are written in place.
  if (held.empty()) {
    WriteTableFiles(path_, name, extensions, properties, std::move(fields), indexes);
    return;
  }
  // The new files are made beside the old ones and take their place in one commit,
  // so that a failure, or a crash, leaves the old table whole.
  TTableFileSwap swap(Engine(), path_, name, extensions);
  swap.PrepareStaging();
  try {
    WriteTableFiles(swap.StagingFolder(), name, extensions, properties, std::move(fields), indexes);
    swap.Commit();
  } catch (...) {
    // Abandon discards the staging files; the rethrow passes the original error on with the old
    // table untouched.
    swap.Abandon();
    throw;
  }
  // The old table's BLOB file goes too when the new table has no BLOB fields.
  const std::string blob_file = TableFileName(name, extensions[2]);
  if (!has_blobs && IsExistingFile(blob_file)) RemoveFile(blob_file);
}

void TDataDirectory::WriteTableFiles(const std::string& folder, const std::string& name,
                                     const std::vector<std::string>& extensions, const TTableProperties& properties,
                                     std::vector<TFieldDefinition> fields, const TTableIndexes& indexes) {
  const bool has_blobs = std::any_of(fields.begin(), fields.end(), [](const TFieldDefinition& f) { return f.IsBlob(); });
  // One default password object is shared by reference by all three files.
  TDataPassword password;
  // Declared before the list that deletes them on failure, so they outlive it.
  TDataFile file(Engine(), nullptr, &session_, password);
  TIndexFile index(Engine(), nullptr, password);
  TBlobFile blob(Engine(), nullptr, password);
  TCreatedFiles created;

  file.SetFileName(folder + name + extensions[0]);
  file.SetInMemory(IsMemory());
  file.SetTableName(name);
  file.CreateTableFile(properties, std::move(fields));
  created.Add(file);

  index.SetFileName(folder + name + extensions[1]);
  index.SetInMemory(IsMemory());
  index.SetTableName(name);
  // The index and BLOB files take their page size, block size and encryption from the data file's
  // header as created, so defaults chosen there carry over.
  index.SetPageSize(file.Header().index_page_size);
  index.SetEncrypted(file.Encrypted());
  created.Add(index);
  index.CreateIndexFile();
  if (indexes.primary) index.SetPrimary(*indexes.primary, file.Fields());
  for (const TIndexDescriptor& secondary : indexes.secondary) index.AddSecondary(secondary, file.Fields());
  index.WriteDescriptors(false);
  index.WriteHeader(false);
  index.Close();

  if (has_blobs) {
    blob.SetFileName(folder + name + extensions[2]);
    blob.SetInMemory(IsMemory());
    blob.SetTableName(name);
    blob.SetBlockSize(file.Header().blob_block_size);
    blob.SetEncrypted(file.Encrypted());
    created.Add(blob);
    blob.CreateNew();
    // CreateNew left the header marked changed, so even this unforced write puts the header on
    // disk.
    blob.WriteHeader(false);
    blob.Close();
  }
  // The data file closes last; until Done runs, any throw deletes every file registered so far.
  file.Close();
  created.Done();
}

}  // namespace kiln

namespace kiln {

TLockRanges TDataDirectory::LockRanges() const {
  const TEngineLimits& limits = Engine().Limits();
  // Lock ranges are derived from the engine's lock base and its maximum record count.
  return TLockRanges(limits.lock_base, static_cast<std::uint64_t>(limits.max_record_count));
}

namespace {

TLockRetry RetryOf(std::int32_t count, std::int32_t wait_ms) {
  // Negative settings clamp to 0 before the unsigned cast, so a retry count of -1 becomes 0 rather
  // than 4294967295.
  return {static_cast<std::uint32_t>(std::max(0, count)), static_cast<std::uint32_t>(std::max(0, wait_ms))};
}

}  // namespace

void TDataDirectory::OpenLockFile() {
  const TEngineSettings& settings = Engine().Settings();
  TDirectoryLockSettings lock_settings;
  lock_settings.ranges = LockRanges();
  lock_settings.table_read = RetryOf(settings.table_read_lock_retry_count, settings.table_read_lock_wait_time);
  lock_settings.table_write = RetryOf(settings.table_write_lock_retry_count, settings.table_write_lock_wait_time);
  lock_settings.table_trans = RetryOf(settings.table_trans_lock_retry_count, settings.table_trans_lock_wait_time);
  locks_ = std::make_unique<TDataDirectoryLocks>(Engine(), DisplayName(), lock_settings);
  TEngineLockFileOpener opener(Engine(), path_ + settings.lock_file_name, IsMemory(), this);
  locks_->OpenLockFile(opener);
  // The directory keeps its own note of whether locking ended up disabled when the lock file was
  // opened.
  lock_file_unavailable_ = locks_->LockingDisabled();
}

void TDataDirectory::CloseLockFile() {
  if (locks_) locks_->CloseLockFile();
}

TDataDirectoryLocks& TDataDirectory::Locks() {
  // Opens the lock file on first use, which is how a remote session, skipped by the constructor,
  // gets one.
  if (!locks_) OpenLockFile();
  return *locks_;
}

}  // namespace kiln
