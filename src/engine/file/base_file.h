// TBaseFile: one file of the process, shared by every session, database and table
// that opens it (the engine's file registry keeps exactly one object per name).
//
// Each opener gets a handle id (1, 2, 3, ... never reused within the object's life)
// with its own position. Reads, writes and seeks name the handle; a caller that pairs
// a seek with a transfer holds the file lock section around both.
//
// Byte-range locks are not owned by handles: the object keeps one list of held
// ranges, and a second lock of an overlapping range fails even from the same
// process, so two sessions of one process exclude each other exactly as two
// processes do. Physical files also pass every lock to the operating system.
//
// Operations that return a handle id return a negative engine error code instead on
// failure. Reads and writes return the byte count transferred; an operating-system
// failure is recorded as the engine's pending file failure code.
//
// Thread-safety: the range lock section guards the lock list; the file lock section
// (re-entrant) guards everything else. Both are taken inside each operation.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kiln {

class TDataEngine;

// One held byte range: [start, end], length = end - start + 1.
struct TLockRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length = 0;
};

struct TFileHandle {
  std::uint32_t id = 0;
  std::uint64_t position = 0;
};

// Seek origins.
inline constexpr int kSeekFromStart = 0;
inline constexpr int kSeekFromCurrent = 1;
inline constexpr int kSeekFromEnd = 2;
// Seek's result for an unknown handle or a position before the start of the file.
inline constexpr std::uint64_t kSeekFailed = ~std::uint64_t{0};

class TBaseFile {
 public:
  TBaseFile(TDataEngine& engine, std::string file_name);
  virtual ~TBaseFile();
  TBaseFile(const TBaseFile&) = delete;
  TBaseFile& operator=(const TBaseFile&) = delete;

  virtual std::uint64_t GetSize() = 0;
  // Creates (or empties) the file and registers a handle: handle id or negative code.
  virtual std::int32_t CreateNew() = 0;
  // Opens the file (first handle) or only registers another handle.
  virtual std::int32_t Open() = 0;
  virtual void Close(std::uint32_t handle) = 0;
  // 0 or a negative engine code.
  virtual std::int32_t Rename(const std::string& new_name) = 0;
  virtual std::int32_t Delete() = 0;
  virtual std::uint32_t Read(std::uint32_t handle, void* buffer, std::uint32_t count) = 0;
  // A count of 0 truncates the file at the handle's position.
  virtual std::uint32_t Write(std::uint32_t handle, const void* buffer, std::uint32_t count) = 0;
  virtual bool Flush() = 0;
  // New position, or kSeekFailed.
  virtual std::uint64_t Seek(std::uint32_t handle, int origin, std::int64_t offset);
  virtual bool LockRange(std::uint64_t length, std::uint64_t offset);
  virtual bool UnlockRange(std::uint64_t length, std::uint64_t offset);
  // Copies `count` bytes at `offset` as they are now in the file, without a system
  // call where the file is mapped (see TOSFile::ReadMapped); false when it offers no
  // such view of those bytes (the caller then reads them). No handle or position.
  virtual bool ReadMapped(std::uint64_t offset, void* buffer, std::uint32_t count);
  // A hint that ReadMapped will soon be asked for these bytes; nothing by default.
  virtual void PrefetchMapped(std::uint64_t offset, std::uint32_t count);

  TDataEngine& Engine() const { return engine_; }
  const std::string& FileName() const { return file_name_; }
  void SetFileName(const std::string& name) { file_name_ = name; }

  bool Exclusive() const { return exclusive_; }
  bool ReadOnly() const { return read_only_; }
  bool ReadOnlyByAttribute() const { return read_only_by_attribute_; }
  bool Temporary() const { return temporary_; }
  bool Hidden() const { return hidden_; }
  void SetExclusive(bool value) { exclusive_ = value; }
  void SetReadOnly(bool value) { read_only_ = value; }
  void SetTemporary(bool value) { temporary_ = value; }
  void SetHidden(bool value) { hidden_ = value; }

  // The errno of the last failed operating-system call of a read, write, flush or
  // truncation (0 when the last one succeeded): tells a failed truncation (a write of
  // 0 bytes) from a successful one.
  int LastOSError() const { return last_os_error_; }

  std::uint16_t HandleCount();
  // The ranges held at the moment, sorted by start offset.
  std::vector<TLockRange> LockRanges();

  std::recursive_mutex& FileLockSection() { return file_lock_; }

 protected:
  // Registers a new handle at position 0; its id, or 0 when 65,535 are open.
  std::uint32_t AddHandle();
  bool RemoveHandle(std::uint32_t handle);
  // Null for an unknown handle.
  TFileHandle* FindHandle(std::uint32_t handle);

  // The lock list alone. Callers hold range_lock_.
  bool RangeIsFree(std::uint64_t start, std::uint64_t length) const;
  void AddRange(std::uint64_t start, std::uint64_t length);
  bool HasRange(std::uint64_t start, std::uint64_t length) const;
  void RemoveRange(std::uint64_t start);
  void ClearRanges();

  std::recursive_mutex range_lock_;
  std::recursive_mutex file_lock_;
  std::uint64_t size_ = 0;
  int last_os_error_ = 0;

 private:
  TDataEngine& engine_;
  bool exclusive_ = false;
  bool read_only_ = false;
  bool read_only_by_attribute_ = false;
  bool temporary_ = false;
  bool hidden_ = false;
  std::string file_name_;
  std::vector<TLockRange> lock_ranges_;
  std::vector<TFileHandle> handles_;
  std::uint32_t last_handle_id_ = 0;

 protected:
  void SetReadOnlyByAttribute(bool value) { read_only_by_attribute_ = value; }
};

}  // namespace kiln
