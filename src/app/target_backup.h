// Backups of the target tables' files, and putting a backup back.
//
// BackupTables copies the data, index and BLOB files (".dat", ".idx", ".blb"; the
// names matched without regard to case) of each table into a new folder beside them,
// "<directory>/cxfix-backup-YYYYMMDD-HHMMSS" (a "-2", "-3", ... suffix when that
// exists), and writes last a manifest "cxfix-backup.json": the directory, the time,
// and every file with its size and SHA-256. A folder without a manifest is not a
// backup. The caller keeps other writers out while the files are copied (a
// transaction over the tables). A table without a data file fails; on any failure the
// folder and what was copied into it are removed, and nothing else is touched.
//
// RestoreBackup checks the backup (manifest, sizes, digests) before it changes
// anything, then opens every current file of the backed-up tables exclusively, which
// fails while another process has a table open (the restore is then refused), copies
// each backup file beside its target under a temporary name, and only when all are
// copied renames them over the targets. Until the renames nothing in the directory
// changes; the temporary copies are removed when a copy fails. The backup folder is
// left as it was.
//
// Failures raise EBackupError with a message naming the table or file.
//
// Thread-safety: one call at a time per directory.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace cxfix {

class EBackupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kBackupManifestName[] = "cxfix-backup.json";
inline constexpr char kBackupFolderPrefix[] = "cxfix-backup-";

struct TBackupFile {
  std::string name;  // file name as found in the directory
  std::uintmax_t size = 0;
  std::string sha256;  // hexadecimal
};

struct TBackup {
  std::string folder;
  std::string directory;  // the folder of the tables
  std::string created;    // local time, "YYYY-MM-DD HH:MM:SS"
  std::vector<TBackupFile> files;
};

// `directory` with or without a trailing "/"; table names without extension.
TBackup BackupTables(const std::string& directory, const std::vector<std::string>& tables);

// Reads and checks a backup folder's manifest and files.
TBackup ReadBackup(const std::string& folder);

// Puts the files of the backup in `folder` back into the directory it was taken from.
TBackup RestoreBackup(const std::string& folder);

}  // namespace cxfix
