/*
 * Wraps one POSIX descriptor with positioned I/O, an optional read-only mapping and
 * open-file-description locks. A read-only opening of a writable file gets a second read-write
 * descriptor for its locks. Open takes the share-mode lock before it may empty the file, and Close
 * removes a temporary file before closing the descriptors, which drops every lock. ReadAt, WriteAt
 * and Truncate ask TFileFaultInjector first; ReadMapped steps aside while a fault is armed, so
 * those reads go through ReadAt and are counted. The free functions resolve the last path
 * component without regard to case before they touch the file system.
 */
#include "platform/os_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/ansi_text.h"
#include "platform/file_fault_injector.h"

namespace kiln {

namespace {

// Largest offset that pread, pwrite and fcntl can take as off_t; every offset and range end is
// checked against it.
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Lowest byte any lock of a lock file can cover, counted down from the lock base:
// the transaction bytes of 4,096 slots plus 4,096 table ranges of 65,535 bytes.
constexpr std::uint64_t kLockFileRangeDepth = 65'535ULL + 4'096ULL + 4'096ULL * 65'535ULL;

// Accepts a non-empty range whose last byte, offset + length - 1, is at most kMaxOffset. It
// subtracts instead of adding so the test itself cannot overflow: offset kMaxOffset passes with
// length 1 but fails with length 2.
bool ValidRange(std::uint64_t offset, std::uint64_t length) {
  return length > 0 && offset <= kMaxOffset && length - 1 <= kMaxOffset - offset;
}

// Examples: "a" gives ".", "/a" gives "/", "x/y/z" gives "x/y".
std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string LastComponent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// With the defaults, the byte below the semaphores is 4,294,967,295 - 200,000,000 - 1,025 =
// 4,094,966,270. The byte below the lock file ranges is 4,294,967,295 - 268,500,991 - 1 =
// 4,026,466,303. The lower of the two, 4,026,466,303, is the one returned.
std::uint64_t ShareLockOffset(std::uint64_t lock_base, std::uint64_t max_record_count) {
  std::uint64_t below_semaphores = lock_base - max_record_count - 1'025ULL;
  std::uint64_t below_lock_file = lock_base - kLockFileRangeDepth - 1ULL;
  return std::min(below_semaphores, below_lock_file);
}

TOSFile::~TOSFile() { Close(); }

// Order matters: open, reject a directory, record the state, take the share lock, and only then
// truncate for a create. Truncating last means a file that someone else holds is never emptied.
int TOSFile::Open(const std::string& path, const OSFileOptions& options) {
  if (IsOpen()) return EINVAL;
  std::string resolved = options.as_spelled ? path : ResolveFileName(path);
  // A create always opens read-write, whatever read_only says.
  bool read_only = options.read_only && !options.create;
  int flags = (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  if (options.create) flags |= O_CREAT;
  int fd = ::open(resolved.c_str(), flags, 0666);
  if (fd < 0) return errno;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    // The errno of a failed fstat is returned; a directory always gives EISDIR.
    int error = errno != 0 && !S_ISDIR(info.st_mode) ? errno : EISDIR;
    ::close(fd);
    return error;
  }
  fd_ = fd;
  writable_ = !read_only;
  path_ = resolved;
  temporary_ = false;
  // Only a descriptor open for writing can hold exclusive locks: a file opened for
  // reading that we may write gets a second descriptor that serves the locks.
  lock_fd_ = writable_ ? -1 : ::open(resolved.c_str(), O_RDWR | O_CLOEXEC);
  lock_writable_ = writable_ || lock_fd_ >= 0;

  std::uint64_t share_byte = options.share_lock_offset != 0
                                 ? options.share_lock_offset
                                 : ShareLockOffset(kDefaultLockBase, kDefaultMaxRecordCount);
  bool exclusive = options.exclusive || options.create;
  short share_type = exclusive && lock_writable_ ? F_WRLCK : F_RDLCK;
  int error = SetLock(share_type, share_byte, 1);
  // The truncation comes only after the share lock, which is exclusive for a create.
  if (error == 0 && options.create && ::ftruncate(fd_, 0) != 0) error = errno;
  if (error != 0) {
    // fd_ is already set, so the descriptors must be closed here. EAGAIN from the share lock means
    // another descriptor conflicts, and it is reported as EBUSY.
    CloseDescriptors();
    path_.clear();
    return error == EAGAIN ? EBUSY : error;
  }
  // Set only on success, so a failed open never unlinks someone else's file.
  temporary_ = options.temporary;
  return 0;
}

// A missing temporary file (ENOENT) is not an error. A close failure is reported only if the
// unlink succeeded.
int TOSFile::Close() {
  if (!IsOpen()) return 0;
  int error = 0;
  if (temporary_ && ::unlink(path_.c_str()) != 0 && errno != ENOENT) error = errno;
  if (CloseDescriptors() != 0 && error == 0) error = errno;
  temporary_ = false;
  path_.clear();
  return error;
}

// Returns false while a fault is armed so the caller falls back to ReadAt, which the injector
// counts. Reads inside mapped_length_ make no system call; a read past it re-reads the size and
// may remap.
bool TOSFile::ReadMapped(std::uint64_t offset, void* buffer, std::size_t count) {
  if (!IsOpen() || count == 0 || TFileFaultInjector::Armed()) return false;
  const std::uint64_t end = offset + count;
  if (end > mapped_length_) {
    std::uint64_t size = 0;
    if (Size(size) != 0 || end > size || !MapAtLeast(size)) return false;
  }
  std::memcpy(buffer, static_cast<const std::uint8_t*>(mapped_) + offset, count);
  return true;
}

// A growing file is mapped with room to grow, so that reads of its new bytes do not
// map it again (which would fault every page in anew): the pages past the end are
// never read, and become readable as the file reaches them.
bool TOSFile::MapAtLeast(std::uint64_t size) {
  // The existing mapping already reserves room, so the new size only moves mapped_length_ and
  // nothing is remapped.
  if (size <= reserved_length_) {
    mapped_length_ = static_cast<std::size_t>(size);
    return true;
  }
  constexpr std::uint64_t kMinimumRoom = 1 << 20;
  constexpr std::uint64_t kPage = 1 << 16;
  // The reservation is size plus half of it (at least 1 MiB), rounded up to 64 KiB. For example,
  // 100 bytes gives 1,048,676 and rounds to 1,114,112, and 10 MiB gives 15,728,640, already a
  // multiple.
  const std::uint64_t wanted = (size + std::max(size / 2, kMinimumRoom) + kPage - 1) / kPage * kPage;
  if (wanted > std::numeric_limits<std::size_t>::max() / 2) return false;
  // The old view is dropped before mmap, so a failed mmap leaves nothing mapped and later calls
  // fall back to reads.
  Unmap();
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(wanted), PROT_READ, MAP_SHARED, fd_, 0);
  if (mapped == MAP_FAILED) return false;
  mapped_ = mapped;
  reserved_length_ = static_cast<std::size_t>(wanted);
  mapped_length_ = static_cast<std::size_t>(size);
  return true;
}

void TOSFile::PrefetchMapped(std::uint64_t offset, std::size_t count) const {
  // Checks against mapped_length_, not reserved_length_, so no prefetch touches pages past the
  // file's known end.
  if (mapped_ == nullptr || count == 0 || offset >= mapped_length_ || count > mapped_length_ - offset) return;
  constexpr std::size_t kCacheLine = 64;
  const auto* first = static_cast<const char*>(mapped_) + offset;
  // Steps in 64-byte lines and then touches the last byte, so a count that is not a multiple of 64
  // still gets its tail line.
  for (std::size_t at = 0; at < count; at += kCacheLine) __builtin_prefetch(first + at);
  __builtin_prefetch(first + count - 1);
}

void TOSFile::Unmap() {
  // munmap takes the whole reserved length, because that is what mmap mapped.
  if (mapped_ != nullptr) ::munmap(mapped_, reserved_length_);
  mapped_ = nullptr;
  mapped_length_ = 0;
  reserved_length_ = 0;
}

// Closing the descriptors also releases every OFD lock they held, the share lock included.
int TOSFile::CloseDescriptors() {
  Unmap();
  int result = 0;
  if (lock_fd_ >= 0 && ::close(lock_fd_) != 0) result = -1;
  if (fd_ >= 0 && ::close(fd_) != 0) result = -1;
  lock_fd_ = -1;
  fd_ = -1;
  writable_ = false;
  lock_writable_ = false;
  return result;
}

// Loops over short reads and retries on EINTR. A zero-byte read ends the loop at end of file,
// returning 0 with done below count. A fault is raised before any byte moves.
int TOSFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& done) {
  done = 0;
  if (!IsOpen()) return EBADF;
  if (offset > kMaxOffset) return EINVAL;
  if (int fault = TFileFaultInjector::Before(FileFaultOperation::kRead, path_); fault != 0) return fault;
  auto* bytes = static_cast<char*>(buffer);
  while (done < count) {
    ssize_t got = ::pread(fd_, bytes + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return 0;
}

int TOSFile::WriteAt(std::uint64_t offset, const void* buffer, std::size_t count, std::size_t& done) {
  done = 0;
  if (!IsOpen()) return EBADF;
  if (!writable_) return EBADF;
  // Rejects a write whose end would pass kMaxOffset, so offset + done always fits off_t.
  if (offset > kMaxOffset || count > kMaxOffset - offset) return EFBIG;
  if (int fault = TFileFaultInjector::Before(FileFaultOperation::kWrite, path_); fault != 0) return fault;
  const auto* bytes = static_cast<const char*>(buffer);
  while (done < count) {
    ssize_t put = ::pwrite(fd_, bytes + done, count - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero-byte write would loop forever, so it is reported as EIO.
    if (put == 0) return EIO;
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

int TOSFile::Truncate(std::uint64_t size) {
  if (!IsOpen()) return EBADF;
  if (size > kMaxOffset) return EFBIG;
  // A truncation counts as a write for the injector.
  if (int fault = TFileFaultInjector::Before(FileFaultOperation::kWrite, path_); fault != 0) return fault;
  // Mapped pages past the new end could not be read any more.
  if (size < mapped_length_) Unmap();
  return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int TOSFile::Sync() {
  if (!IsOpen()) return EBADF;
  return ::fsync(fd_) == 0 ? 0 : errno;
}

int TOSFile::Size(std::uint64_t& size) {
  size = 0;
  if (!IsOpen()) return EBADF;
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return errno;
  size = static_cast<std::uint64_t>(info.st_size);
  return 0;
}

int TOSFile::LockRange(std::uint64_t offset, std::uint64_t length) {
  if (!IsOpen()) return EBADF;
  // Writers get exclusive locks; where no descriptor can write, the lock is a read lock, which
  // only keeps writers out.
  return SetLock(lock_writable_ ? F_WRLCK : F_RDLCK, offset, length);
}

int TOSFile::UnlockRange(std::uint64_t offset, std::uint64_t length) {
  if (!IsOpen()) return EBADF;
  return SetLock(F_UNLCK, offset, length);
}

// All locks go through lock_fd_ when it exists, so the share lock and range locks share one owner.
// F_OFD_SETLK never waits, and OFD locks require l_pid to be zero. A conflict may come back as
// EACCES or EAGAIN, and both are reported as EAGAIN.
int TOSFile::SetLock(short type, std::uint64_t offset, std::uint64_t length) {
  if (!ValidRange(offset, length)) return EINVAL;
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  lock.l_pid = 0;
  int descriptor = lock_fd_ >= 0 ? lock_fd_ : fd_;
  while (::fcntl(descriptor, F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    return errno == EACCES ? EAGAIN : errno;
  }
  return 0;
}

// lstat lets a dangling symbolic link count as existing as spelled. Only the last component is
// matched without regard to case: the directory must exist as spelled. When several entries match,
// the result depends on readdir order.
std::string ResolveFileName(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::lstat(path.c_str(), &info) == 0) return path;
  std::string name = LastComponent(path);
  if (name.empty()) return path;
  std::string directory = DirectoryOf(path);
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return path;
  std::string found;
  while (dirent* entry = ::readdir(listing)) {
    if (SameText(entry->d_name, name)) {
      found = entry->d_name;
      break;
    }
  }
  ::closedir(listing);
  if (found.empty()) return path;
  std::size_t slash = path.rfind('/');
  // Keeps the caller's directory spelling and replaces only the last component.
  return slash == std::string::npos ? found : path.substr(0, slash + 1) + found;
}

// stat follows symbolic links, so a link to a regular file counts.
bool IsExistingFile(const std::string& path) {
  struct stat info {};
  std::string resolved = ResolveFileName(path);
  return ::stat(resolved.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool FileExistsAsSpelled(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// access checks the real user ID. EACCES, EROFS and EPERM mean read-only; any other failure is
// returned as an error.
int FileReadOnlyAttribute(const std::string& path, bool& read_only) {
  read_only = false;
  std::string resolved = ResolveFileName(path);
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) return errno;
  if (::access(resolved.c_str(), W_OK) != 0) {
    if (errno != EACCES && errno != EROFS && errno != EPERM) return errno;
    read_only = true;
  }
  return 0;
}

int RemoveFile(const std::string& path) {
  std::string resolved = ResolveFileName(path);
  return ::unlink(resolved.c_str()) == 0 ? 0 : errno;
}

// rename replaces new_path in one step. Only old_path is resolved; new_path is used as spelled.
int ReplaceFile(const std::string& old_path, const std::string& new_path) {
  std::string from = ResolveFileName(old_path);
  return ::rename(from.c_str(), new_path.c_str()) == 0 ? 0 : errno;
}

int SyncDirectory(const std::string& path) {
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// Falls back only when the file system rejects the flag (EINVAL or ENOSYS). link then fails with
// EEXIST if new_path exists. If the unlink fails, the new name is removed again so the file keeps
// only its old name.
int RenameFile(const std::string& old_path, const std::string& new_path) {
  std::string from = ResolveFileName(old_path);
  // Like a move on Windows: never replace an existing file.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: link and unlink never replace either.
  if (::link(from.c_str(), new_path.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    int error = errno;
    ::unlink(new_path.c_str());
    return error;
  }
  return 0;
}

}  // namespace kiln
