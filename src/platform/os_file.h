// TOSFile: one open operating-system file with positioned reads and writes,
// truncation, flush to disk and non-blocking byte-range locks, plus the file-system
// helpers the engine's file layer needs (attributes, delete, rename, case-insensitive
// name resolution).
//
// Failures are returned as errno values (0 = success) so that the caller can map
// them to engine codes; nothing here throws.
//
// Byte-range locks are open-file-description locks (F_OFD_SETLK): they are owned by
// this object's descriptor, conflict with every other descriptor (in this process or
// another) and never with this one. A caller that shares one TOSFile between several
// users must keep its own list of held ranges (the engine's base file does).
// Offsets and lengths are 64-bit; a range may reach up to byte 2^63 - 1.
//
// Share modes: POSIX has none, so each opener takes a lock on one reserved byte far
// beyond any data (`share_lock_offset`): a shared opener a read lock, an exclusive
// opener a write lock. An exclusive open therefore fails with EBUSY (the sharing
// violation) while any other descriptor has the file open, and a shared open fails
// the same way while someone holds it exclusively.
//
// Locks are write (exclusive) locks, which POSIX grants only to a descriptor open for
// writing. A read-only opening of a file we may write keeps a second, read-write
// descriptor for its locks. Where the file cannot be written at all, locks (the share
// lock of an exclusive opener included) are read locks: they keep writers out but not
// other read-only openers.
//
// Temporary files are removed from the directory when the object closes.
//
// Reads, writes and truncations can be made to fail for tests (TFileFaultInjector).
//
// Thread-safety: reads and writes at explicit positions may run concurrently; Open,
// Close and the lock calls must not race with each other on one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiln {

// The reserved share-mode byte for a lock base and maximum record count: just below
// the semaphore bytes of a data file (B - M - 1,025), or lower still when that byte
// would fall inside the table lock ranges of a lock file (B - 65,535 - 4,096 -
// 4,096 x 65,535 and above), so that no protocol lock ever covers it.
std::uint64_t ShareLockOffset(std::uint64_t lock_base, std::uint64_t max_record_count);

// The share byte for the default limits (lock base 2^32 - 1, 200,000,000 records).
inline constexpr std::uint64_t kDefaultLockBase = 4'294'967'295ULL;
inline constexpr std::uint64_t kDefaultMaxRecordCount = 200'000'000ULL;

struct OSFileOptions {
  bool read_only = false;  // open for reading only
  bool exclusive = false;  // no other descriptor may have the file open
  bool create = false;     // create, or empty an existing file (always exclusive)
  bool temporary = false;  // remove the file when this object closes it
  std::uint64_t share_lock_offset = 0;  // 0: ShareLockOffset of the default limits
  bool as_spelled = false;  // no case-insensitive look-up of the name (a file of our own naming)
};

class TOSFile {
 public:
  TOSFile() = default;
  ~TOSFile();
  TOSFile(const TOSFile&) = delete;
  TOSFile& operator=(const TOSFile&) = delete;

  // Opens (or creates) `path`, resolved with ResolveFileName unless `as_spelled`. A create never empties
  // a file that another descriptor has open: it fails with EBUSY instead.
  int Open(const std::string& path, const OSFileOptions& options);
  // Releases the share lock and every range lock of the descriptor, closes it and
  // removes a temporary file. Returns 0 or the errno of close/unlink.
  int Close();

  bool IsOpen() const { return fd_ >= 0; }
  bool Writable() const { return writable_; }
  // The path actually opened (after case-insensitive resolution).
  const std::string& Path() const { return path_; }

  // Reads up to `count` bytes at `offset`; `done` receives the number read (less
  // than count only at the end of the file or on an error).
  int ReadAt(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& done);
  // Writes `count` bytes at `offset`; `done` receives the number written.
  int WriteAt(std::uint64_t offset, const void* buffer, std::size_t count, std::size_t& done);
  int Truncate(std::uint64_t size);
  int Sync();
  int Size(std::uint64_t& size);

  // Copies `count` bytes at `offset` out of a shared read-only mapping of the file,
  // without a system call while the bytes lie inside the mapping; a read past it
  // looks at the file's present size (and maps it again when it outgrew the room
  // the mapping left). False (nothing copied) when the bytes
  // lie past the end of the file or the file cannot be mapped: the caller reads
  // instead. The page cache backs the mapping, so it shows every write to the file
  // at once, by this process or another. Truncating through this object drops the
  // mapping; a file that another process shrinks below the mapped size while it is
  // mapped must not be read here (the engine shrinks files only under exclusive use).
  bool ReadMapped(std::uint64_t offset, void* buffer, std::size_t count);
  // Asks the processor to bring the mapped bytes at `offset` into its cache, for a
  // ReadMapped that follows soon. Only a hint: nothing happens where the bytes are
  // not mapped yet.
  void PrefetchMapped(std::uint64_t offset, std::size_t count) const;

  // Exclusive lock of [offset, offset + length), non-blocking: EAGAIN when another
  // descriptor holds an overlapping lock. EINVAL for a length of 0 or a range that
  // reaches past byte 2^63 - 1.
  int LockRange(std::uint64_t offset, std::uint64_t length);
  int UnlockRange(std::uint64_t offset, std::uint64_t length);

 private:
  int SetLock(short type, std::uint64_t offset, std::uint64_t length);
  // Closes both descriptors; -1 (errno set) when a close failed.
  int CloseDescriptors();

  bool MapAtLeast(std::uint64_t size);
  void Unmap();

  int fd_ = -1;
  int lock_fd_ = -1;  // holds the locks of a read-only opening of a writable file
  void* mapped_ = nullptr;  // ReadMapped's view of the file's first mapped_length_ bytes
  std::size_t mapped_length_ = 0;    // bytes known to lie inside the file
  std::size_t reserved_length_ = 0;  // bytes mapped, the file's end and room to grow
  bool writable_ = false;
  bool lock_writable_ = false;
  bool temporary_ = false;
  std::string path_;
};

// `path` when it exists as spelled; otherwise the first entry of its directory whose
// name equals the last component without regard to letter case; otherwise `path`.
std::string ResolveFileName(const std::string& path);

// True when `path` (resolved) names an existing regular file.
bool IsExistingFile(const std::string& path);
// True when `path`, exactly as spelled, names an existing file (no directory scan).
bool FileExistsAsSpelled(const std::string& path);

// The read-only attribute: 0 and `read_only` set when the file exists and we may not
// write it; errno when the file cannot be examined.
int FileReadOnlyAttribute(const std::string& path, bool& read_only);

// Remove and rename files (both resolved). 0 or errno.
int RemoveFile(const std::string& path);
int RenameFile(const std::string& old_path, const std::string& new_path);
// Moves `old_path` (resolved) to `new_path`, replacing a file of that name in one
// step: a reader finds either the old file or the new one. 0 or errno.
int ReplaceFile(const std::string& old_path, const std::string& new_path);
// Makes the entries of directory `path` (files created, moved or removed) durable.
// 0 or errno.
int SyncDirectory(const std::string& path);

}  // namespace kiln
