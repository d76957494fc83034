/*
 * Carries out the staged replacement of a table's files. PrepareStaging empties the staging
 * folder, the caller writes the new files there, and Commit syncs them and renames the folder to
 * its committed name. MoveIn then carries each file into the directory. CompleteInterrupted reruns
 * MoveIn on a committed folder found later, so MoveIn skips files already moved and ignores errors
 * from removing the folder.
 */
#include "engine/handle/table_file_swap.h"

#include <filesystem>

#include "engine/core/data_engine.h"
#include "engine/file/file_registry.h"
#include "platform/os_file.h"

namespace kiln {

namespace {

namespace fs = std::filesystem;

constexpr const char* kStagingSuffix = ".rebuild";
constexpr const char* kCommittedSuffix = ".replace";

std::string WithoutSlash(const std::string& folder) {
  return !folder.empty() && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
}

bool IsFolder(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// True while some other descriptor (a replacement still running, or any user)
// has the file open.
bool HeldByAnother(TDataEngine& engine, const std::string& path) {
  // A missing data file cannot be held, so a leftover committed folder can be finished even when
  // the old file is gone.
  if (!IsExistingFile(path)) return false;
  TOSFile probe;
  OSFileOptions options;
  options.exclusive = true;
  options.share_lock_offset = engine.Files().ShareLockOffsetInUse();
  int error = probe.Open(path, options);
  if (error == 0) probe.Close();
  // Only EBUSY counts as held; a successful probe is closed at once, and any other open error
  // reports the file as free.
  return error == EBUSY;
}

}  // namespace

TTableFileSwap::TTableFileSwap(TDataEngine& engine, std::string directory, std::string table,
                               std::vector<std::string> extensions)
    : engine_(engine), directory_(std::move(directory)), table_(std::move(table)), extensions_(std::move(extensions)) {}

std::string TTableFileSwap::FolderFor(const std::string& directory, const std::string& table, const char* suffix) {
  // The path is resolved without the slash and the slash is appended afterwards. For example,
  // directory "/db/", table "orders" and ".rebuild" give the resolved "/db/orders.rebuild" plus
  // "/".
  return ResolveFileName(directory + table + suffix) + "/";
}

std::string TTableFileSwap::StagingFolder() const { return FolderFor(directory_, table_, kStagingSuffix); }

std::string TTableFileSwap::CommittedFolder() const { return FolderFor(directory_, table_, kCommittedSuffix); }

void TTableFileSwap::PrepareStaging() {
  std::error_code error;
  // remove_all succeeds on an absent folder, so both a first attempt and a leftover one end with a
  // new empty folder. create_directory is tried only when the removal worked.
  fs::remove_all(WithoutSlash(StagingFolder()), error);
  if (!error) fs::create_directory(WithoutSlash(StagingFolder()), error);
  if (error) engine_.RaiseError(engine_.MapOSError(error.value()), {.table = table_});
}

void TTableFileSwap::Commit() {
  const std::string staging = StagingFolder();
  // Every staged file is synced before the rename, so the committed folder never names files whose
  // contents are not yet on disk. An extension with no staged file is skipped.
  for (const std::string& extension : extensions_) {
    const std::string path = staging + table_ + extension;
    if (!IsExistingFile(path)) continue;
    TOSFile file;
    OSFileOptions options;
    options.read_only = true;
    options.share_lock_offset = engine_.Files().ShareLockOffsetInUse();
    int error = file.Open(path, options);
    if (error == 0) error = file.Sync();
    file.Close();
    if (error != 0) engine_.RaiseError(engine_.MapOSError(error), {.table = table_});
  }
  // The staging folder's own entries are synced too. The rename that follows is the single step
  // that makes the new set win.
  if (int error = SyncDirectory(staging); error != 0) engine_.RaiseError(engine_.MapOSError(error), {.table = table_});
  std::error_code renamed;
  fs::rename(WithoutSlash(staging), WithoutSlash(directory_ + table_ + kCommittedSuffix), renamed);
  if (renamed) engine_.RaiseError(engine_.MapOSError(renamed.value()), {.table = table_});
  SyncDirectory(directory_);
  // From here on, a failure inside MoveIn leaves the committed folder in place, and
  // CompleteInterrupted can finish the move from it.
  MoveIn(engine_, CommittedFolder(), directory_, table_, extensions_);
}

void TTableFileSwap::Abandon() noexcept {
  std::error_code ignored;
  fs::remove_all(WithoutSlash(StagingFolder()), ignored);
}

bool TTableFileSwap::MoveIn(TDataEngine& engine, const std::string& folder, const std::string& directory,
                            const std::string& table, const std::vector<std::string>& extensions) {
  bool moved = false;
  // The data file goes last: until it is in place, openers meet the old one.
  for (std::size_t i = extensions.size(); i-- > 0;) {
    const std::string from = folder + table + extensions[i];
    // A file that is no longer in the folder was already moved by an earlier run, so it is skipped
    // and the move can resume.
    if (!IsExistingFile(from)) continue;
    if (int error = ReplaceFile(from, ResolveFileName(directory + table + extensions[i])); error != 0)
      engine.RaiseError(engine.MapOSError(error), {.table = table});
    moved = true;
  }
  SyncDirectory(directory);
  std::error_code ignored;
  // If the folder survives, a later CompleteInterrupted only runs MoveIn again, which finds
  // nothing to move and returns false.
  fs::remove_all(WithoutSlash(folder), ignored);
  SyncDirectory(directory);
  return moved;
}

bool TTableFileSwap::CompleteInterrupted(TDataEngine& engine, const std::string& directory, const std::string& table,
                                         const std::vector<std::string>& extensions) {
  const std::string folder = FolderFor(directory, table, kCommittedSuffix);
  if (!IsFolder(WithoutSlash(folder))) return false;
  // While the data file is held, for example by a Commit still moving files, the folder is left
  // for a later opener.
  if (HeldByAnother(engine, ResolveFileName(directory + table + extensions.front()))) return false;
  return MoveIn(engine, folder, directory, table, extensions);
}

}  // namespace kiln
