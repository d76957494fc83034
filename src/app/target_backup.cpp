/*
 * Backs up and restores sets of table files. BackupTables collects each table's existing .dat,
 * .idx and .blb files, copies them into a new time-stamped folder beside them, and writes a JSON
 * manifest with each copy's size and SHA-256. ReadBackup parses such a manifest and digests every
 * listed file again to confirm it. RestoreBackup starts from ReadBackup, locks the live files,
 * stages full copies next to them and renames them into place. CopyFile, with the Descriptor
 * wrapper, is the single routine that reads, digests and optionally writes, for both copying and
 * checking.
 */
#include "app/target_backup.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/os_file.h"

namespace cxfix {
namespace {

namespace fs = std::filesystem;

// Only the .dat file is required for a table; missing .idx or .blb files are simply left out of
// the backup.
constexpr const char* kTableExtensions[] = {".dat", ".idx", ".blb"};
// Staged restore copies sit beside their target under this suffix until they are renamed over it.
constexpr char kRestoreSuffix[] = ".cxfix-restore";

std::string ErrnoText(int error) { return std::strerror(error); }

// A POSIX descriptor closed on every path.
class Descriptor {
 public:
  // Takes ownership of the descriptor; a negative value means there is nothing to close.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }
  // Closes now and reports a failure of close itself (a lost delayed write).
  int Close() {
    // Setting fd_ to -1 keeps the destructor from closing the descriptor a second time. The return
    // value is the errno value, or 0.
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Each byte becomes two lowercase digits, high nibble first, so 0xA5 gives "a5" and a 32-byte
// digest gives 64 characters.
std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
  }
  return text;
}

struct Copied {
  std::uintmax_t size = 0;
  std::string sha256;
};

// Copies `from` into the new file `to` (which must not exist) and flushes it to disk;
// with `to` empty only reads and digests `from`.
Copied CopyFile(const fs::path& from, const fs::path& to) {
  Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) throw EBackupError("Cannot read " + from.string() + ": " + ErrnoText(errno));
  std::unique_ptr<Descriptor> out;
  if (!to.empty()) {
    // O_EXCL makes creation fail if the file already exists, so an existing file is never
    // overwritten. RestoreBackup removes leftover staged copies first for this reason.
    out = std::make_unique<Descriptor>(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out->Get() < 0) throw EBackupError("Cannot create " + to.string() + ": " + ErrnoText(errno));
  }
  sha256_ctx digest;
  sha256_init(&digest);
  Copied copied;
  // Reads in 64 KiB chunks, so even large tables use a fixed amount of memory.
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    ssize_t got = ::read(in.Get(), buffer.data(), buffer.size());
    // A read interrupted by a signal is simply retried.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw EBackupError("Cannot read " + from.string() + ": " + ErrnoText(errno));
    if (got == 0) break;
    // The digest is computed from the bytes read from the source, so it describes the source
    // whether or not a copy is written.
    sha256_update(&digest, static_cast<std::size_t>(got), buffer.data());
    copied.size += static_cast<std::uintmax_t>(got);
    // write may take only part of the chunk, so this loops until the whole chunk is written. With
    // no output file, the loop does not run.
    for (ssize_t done = 0; out && done < got;) {
      ssize_t put = ::write(out->Get(), buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw EBackupError("Cannot write " + to.string() + ": " + ErrnoText(errno));
      done += put;
    }
  }
  if (out) {
    // Both fsync and close are checked, so the copy counts as done only once its data is reported
    // on disk.
    if (::fsync(out->Get()) != 0 || out->Close() != 0)
      throw EBackupError("Cannot write " + to.string() + ": " + ErrnoText(errno));
  }
  std::uint8_t value[SHA256_DIGEST_SIZE];
  sha256_digest(&digest, sizeof value, value);
  copied.sha256 = Hex(value, sizeof value);
  return copied;
}

// Syncing the directory makes new or renamed entries persist. A failure to open it, or of fsync
// here, is ignored.
void SyncDirectory(const fs::path& directory) {
  Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) ::fsync(dir.Get());
}

std::string LocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

// Creates the backup folder; a name taken by another run in the same second gets a
// suffix.
fs::path NewBackupFolder(const fs::path& directory) {
  // The base name is the prefix plus the local time to the second. Runs within the same second get
  // "-2", "-3" and so on, up to "-99".
  const std::string base = std::string(kBackupFolderPrefix) + LocalTime("%Y%m%d-%H%M%S");
  for (int attempt = 1; attempt < 100; ++attempt) {
    fs::path folder = directory / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
    if (::mkdir(folder.c_str(), 0755) == 0) return folder;
    // Any error other than a name already taken stops the search at once.
    if (errno != EEXIST) throw EBackupError("Cannot create the backup folder " + folder.string() + ": " + ErrnoText(errno));
  }
  throw EBackupError("Cannot create a backup folder in " + directory.string());
}

nlohmann::json ManifestJson(const TBackup& backup) {
  nlohmann::json files = nlohmann::json::array();
  for (const TBackupFile& file : backup.files)
    files.push_back({{"name", file.name}, {"size", file.size}, {"sha256", file.sha256}});
  // The manifest holds the source directory, the creation time, and one name/size/sha256 entry per
  // copied file.
  return {{"directory", backup.directory}, {"created", backup.created}, {"files", files}};
}

}  // namespace

TBackup BackupTables(const std::string& directory, const std::vector<std::string>& tables) {
  // The path is made absolute and normalised. The trailing slash that normalising can leave is
  // removed next, except for the root "/".
  const fs::path dir = fs::absolute(directory).lexically_normal();
  TBackup backup;
  backup.directory = dir.string();
  if (!backup.directory.empty() && backup.directory.back() == '/' && backup.directory.size() > 1)
    backup.directory.pop_back();
  backup.created = LocalTime("%Y-%m-%d %H:%M:%S");
  std::vector<fs::path> sources;
  for (const std::string& table : tables) {
    for (const char* extension : kTableExtensions) {
      const std::string path = kiln::ResolveFileName((dir / (table + extension)).string());
      if (kiln::IsExistingFile(path)) {
        sources.push_back(path);
      } else if (std::string(extension) == ".dat") {
        throw EBackupError("Table " + table + " has no data file in " + dir.string());
      }
    }
  }
  // The folder is created only after every table has been checked.
  const fs::path folder = NewBackupFolder(dir);
  backup.folder = folder.string();
  try {
    for (const fs::path& source : sources) {
      Copied copied = CopyFile(source, folder / source.filename());
      backup.files.push_back({source.filename().string(), copied.size, copied.sha256});
    }
    const fs::path manifest = folder / kBackupManifestName;
    std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
    // dump(1) writes the JSON with one space of indentation.
    out << ManifestJson(backup).dump(1) << '\n';
    out.close();
    if (!out) throw EBackupError("Cannot write " + manifest.string());
    SyncDirectory(folder);
  } catch (...) {
    // On any failure, the recorded copies, the manifest and the folder are removed, with removal
    // errors ignored so the original exception propagates.
    std::error_code ignored;
    for (const TBackupFile& file : backup.files) fs::remove(folder / file.name, ignored);
    fs::remove(folder / kBackupManifestName, ignored);
    fs::remove(folder, ignored);
    throw;
  }
  return backup;
}

TBackup ReadBackup(const std::string& folder_text) {
  const fs::path folder = fs::absolute(folder_text).lexically_normal();
  const fs::path manifest = folder / kBackupManifestName;
  std::ifstream in(manifest, std::ios::binary);
  if (!in) throw EBackupError(folder.string() + " is not a backup of this program (no " + kBackupManifestName + ")");
  TBackup backup;
  backup.folder = folder.string();
  try {
    nlohmann::json json = nlohmann::json::parse(in);
    backup.directory = json.at("directory").get<std::string>();
    backup.created = json.at("created").get<std::string>();
    for (const nlohmann::json& file : json.at("files")) {
      backup.files.push_back(
          {file.at("name").get<std::string>(), file.at("size").get<std::uintmax_t>(), file.at("sha256").get<std::string>()});
    }
  } catch (const nlohmann::json::exception& error) {
    throw EBackupError("The backup manifest " + manifest.string() + " cannot be read: " + error.what());
  }
  for (const TBackupFile& file : backup.files) {
    // Each name must be a plain file name, so that it refers to a file directly inside the backup
    // folder.
    if (file.name.empty() || file.name.find('/') != std::string::npos || file.name == "." || file.name == "..")
      throw EBackupError("The backup manifest " + manifest.string() + " names an invalid file \"" + file.name + "\"");
    const fs::path path = folder / file.name;
    if (!fs::is_regular_file(path)) throw EBackupError("The backup in " + folder.string() + " lacks " + file.name);
    // An empty target path makes CopyFile only read and digest the file.
    Copied check = CopyFile(path, {});
    // Both the size and the digest must match the manifest entry.
    if (check.size != file.size || check.sha256 != file.sha256)
      throw EBackupError("The backup file " + path.string() + " differs from what was backed up (damaged or changed)");
  }
  return backup;
}

TBackup RestoreBackup(const std::string& folder_text) {
  // ReadBackup has already verified every backed-up file before any live table is touched.
  TBackup backup = ReadBackup(folder_text);
  const fs::path folder = backup.folder;
  const fs::path directory = backup.directory;
  if (!fs::is_directory(directory))
    throw EBackupError("The folder the backup was taken from, " + directory.string() + ", does not exist");

  // Held until the files are renamed into place: another process cannot open the
  // tables meanwhile, and one that has them open refuses the restore.
  std::vector<std::unique_ptr<kiln::TOSFile>> held;
  std::vector<fs::path> targets;
  for (const TBackupFile& file : backup.files) {
    const fs::path target = kiln::ResolveFileName((directory / file.name).string());
    targets.push_back(target);
    // A target that does not exist is not locked; the rename below creates it.
    if (!kiln::IsExistingFile(target.string())) continue;
    auto open = std::make_unique<kiln::TOSFile>();
    const int error = open->Open(target.string(), {.exclusive = true});
    if (error == EBUSY || error == EAGAIN) {
      // The stem gives the table name, so "Provider.dat" is reported as table Provider.
      throw EBackupError("Table " + fs::path(file.name).stem().string() + " is open in another program (" +
                         target.string() + "); close it and restore again");
    }
    if (error != 0) throw EBackupError("Cannot open " + target.string() + ": " + ErrnoText(error));
    held.push_back(std::move(open));
  }

  std::vector<fs::path> copies;
  try {
    for (std::size_t i = 0; i < backup.files.size(); ++i) {
      fs::path copy = targets[i];
      // Example: target "Provider.dat" is staged as "Provider.dat.cxfix-restore".
      copy += kRestoreSuffix;
      std::error_code ignored;
      fs::remove(copy, ignored);  // left by an earlier restore that failed
      copies.push_back(copy);
      // Every staged copy is written and synced before any live file is replaced, so a copy
      // failure leaves the live tables untouched.
      CopyFile(folder / backup.files[i].name, copy);
    }
  } catch (...) {
    std::error_code ignored;
    for (const fs::path& copy : copies) fs::remove(copy, ignored);
    throw;
  }
  // Targets are replaced one at a time. If renaming file 2 fails, the message lists files 0 and 1
  // as already restored.
  for (std::size_t i = 0; i < copies.size(); ++i) {
    std::error_code error;
    fs::rename(copies[i], targets[i], error);
    if (error) {
      std::string done;
      for (std::size_t j = 0; j < i; ++j) done += " " + targets[j].filename().string();
      throw EBackupError("Cannot put " + targets[i].string() + " back: " + error.message() +
                         (done.empty() ? std::string(" (nothing restored yet)") : "; restored so far:" + done));
    }
  }
  // The directory is synced after the renames, and only then are the locks released.
  SyncDirectory(directory);
  for (auto& file : held) file->Close();
  return backup;
}

}  // namespace cxfix
