/*
 * Implements the helpers the lock tests share: a self-removing temporary directory, a lock file on
 * a real descriptor that counts its lock attempts, quick lock settings, and fork, wait and pipe
 * signalling for cross-process tests. Locks are open file description locks, so they belong to
 * each descriptor, and two opens of one file in the same process conflict just as two processes
 * do.
 */
#include "engine/lock/lock_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kiln::testing {

TTempDir::TTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX in place, so the buffer holds the created path
  // afterwards.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kilnlockXXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TTempDir::~TTempDir() {
  std::error_code ignored;
  // The directory's mode is reset to owner rwx before removal, and errors are ignored so the
  // destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<TDiskLockFile> TDiskLockFile::Open(const std::string& path) {
  struct stat info = {};
  // Mode bits as well as access(): root may write anything.
  bool read_only = access(path.c_str(), W_OK) != 0 || (stat(path.c_str(), &info) == 0 && (info.st_mode & 0222) == 0);
  // A read-only file is opened O_RDONLY, and LockRange then takes read locks; if the file is
  // missing or cannot be opened, the result is nullptr.
  int fd = open(path.c_str(), read_only ? O_RDONLY : O_RDWR);
  if (fd < 0) return nullptr;
  return std::unique_ptr<TDiskLockFile>(new TDiskLockFile(fd, read_only));
}

std::unique_ptr<TDiskLockFile> TDiskLockFile::Create(const std::string& path) {
  // O_EXCL makes the open fail when the file already exists, so among racing creators only one
  // gets a descriptor and the others receive nullptr.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return nullptr;
  return std::unique_ptr<TDiskLockFile>(new TDiskLockFile(fd, false));
}

TDiskLockFile::~TDiskLockFile() { close(fd_); }

namespace {

bool SetLock(int fd, short type, std::uint64_t length, std::uint64_t offset) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  // F_OFD_SETLK never waits: a conflicting range returns false at once, leaving retries and waits
  // to the caller. Offsets near 2^63 - 1 still fit a 64-bit off_t.
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

bool TDiskLockFile::LockRange(std::uint64_t length, std::uint64_t offset) {
  // Every attempt is counted, failed ones included; unlocks are not counted.
  ++lock_attempts_;
  // A read-only descriptor cannot hold a write lock; the protocol only needs
  // exclusion, which a read lock gives against other descriptors' write locks.
  return SetLock(fd_, read_only_ ? F_RDLCK : F_WRLCK, length, offset);
}

bool TDiskLockFile::UnlockRange(std::uint64_t length, std::uint64_t offset) {
  return SetLock(fd_, F_UNLCK, length, offset);
}

std::string TDiskLockFile::ReadAt(std::uint64_t offset, std::uint32_t count) {
  std::string bytes(count, '\0');
  ssize_t done = pread(fd_, bytes.data(), count, static_cast<off_t>(offset));
  // A short read shrinks the result, and an error or end of file gives an empty string.
  bytes.resize(done > 0 ? static_cast<std::size_t>(done) : 0);
  return bytes;
}

void TDiskLockFile::WriteAtStartAndFlush(const std::string& bytes) {
  // The write does not truncate, so a shorter image leaves older bytes after it, which Decode
  // ignores beyond the stored length.
  if (pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) || fsync(fd_) != 0)
    throw std::runtime_error("lock file write failed");
}

bool TDiskLockFileOpener::Exists() { return access(path_.c_str(), F_OK) == 0; }

TDirectoryLockSettings QuickSettings(bool large_file_support, std::uint32_t retries) {
  TDirectoryLockSettings settings;
  settings.ranges = TLockRanges::ForLargeFileSupport(large_file_support);
  // Every lock group gets the given retry count and zero wait.
  settings.lock_file = settings.table_read = settings.table_write = settings.table_trans = {retries, 0};
  return settings;
}

pid_t Fork(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The child exits with the body's result, or 99 if the body threw. _exit skips static
  // destructors and test framework teardown in the child. A failed fork returns -1 to the caller
  // in place of a pid.
  int status = 99;
  try {
    status = body();
  } catch (...) {
  }
  _exit(status);
}

int Wait(pid_t pid) {
  int status = 0;
  // -1 covers a failed wait and a child ended by a signal; otherwise the result is the child's
  // exit code, 0 to 255.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TSignal::TSignal() {
  // Created before Fork, the pipe's two ends are shared by parent and child.
  if (pipe(fds_) != 0) throw std::runtime_error("pipe failed");
}

TSignal::~TSignal() {
  close(fds_[0]);
  close(fds_[1]);
}

void TSignal::Send() {
  char byte = 1;
  if (write(fds_[1], &byte, 1) != 1) throw std::runtime_error("signal send failed");
}

void TSignal::Receive() {
  char byte = 0;
  // Blocks until the other side sends its one byte.
  if (read(fds_[0], &byte, 1) != 1) throw std::runtime_error("signal receive failed");
}

}  // namespace kiln::testing
