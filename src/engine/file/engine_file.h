// TEngineFile: one table file (data, index, BLOB or lock file) as one table handle
// sees it: a name, the flags it is opened with, and a handle on the base file that
// the engine's file registry shares between all openers of the name.
//
// Failures raise EKilnEngineError through the engine with the file name as the
// table: a missing file 11010, operating-system failures their mapped code, a short
// read 9217 (unless allowed), a short write 9218.
//
// Copies (backup and restore, copies into and out of a stream) move the whole file
// in 65,536-byte chunks under both files' file locks, either as plain bytes or in the
// compressed copy format (a 16-byte marker, the level, then per chunk a 32-bit
// length and the zlib stream of the chunk; a length of 0 also ends the copy). A
// reader that does not find the marker takes the bytes as a plain copy. In a stream
// each copy is preceded by its length in bytes (64-bit little-endian), so copies of
// several files can follow each other and a reader can skip one.
//
// Thread-safety: one engine file belongs to one table handle and is used under that
// handle's serialisation; the base file below is shared and locks itself. Callers
// that pair Seek with Read or Write hold EnterFileLock/LeaveFileLock around both (or
// use ReadAt/WriteAt, which do).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "access/engine_error.h"

namespace kiln {

class TDataEngine;
class TBaseFile;
class TWriteJournal;

// Progress of a copy: the file name and a percentage 0..100, reported at 0, at 100,
// and whenever the percentage has grown by at least `step` since the last report.
struct TCopyProgress {
  std::function<void(const std::string& file_name, int percent)> callback;
  int step = 20;
};

// The 16 bytes that open a compressed copy.
inline constexpr std::uint8_t kCompressedCopyMarker[16] = {0x66, 0xeb, 0x29, 0xc2, 0x3d, 0x5d, 0x54, 0x40,
                                                           0x7f, 0x7c, 0xe2, 0xd9, 0x4d, 0x97, 0x64, 0x5b};
inline constexpr std::uint32_t kCopyChunkSize = 65'536;

class TEngineFile {
 public:
  explicit TEngineFile(TDataEngine& engine);
  // An open file is closed.
  virtual ~TEngineFile();
  TEngineFile(const TEngineFile&) = delete;
  TEngineFile& operator=(const TEngineFile&) = delete;

  virtual std::string GetFileName() const;
  // Opens the named file through the registry. ReadOnly() then tells whether it
  // really is open read-only, ReadOnlyByAttribute() whether the file said so.
  virtual void Open();
  virtual void Close();
  // Creates (or empties) the named file and opens it.
  virtual void CreateNew();
  // Deletes the named file (which must not be open anywhere in the process).
  virtual void Delete();
  // Renames the named file (not open) and takes the new name.
  virtual void Rename(const std::string& new_name);

  // Copies the whole (open) file to a new file `backup_name` of the same kind
  // (physical or in memory), flushed to disk; `compression_level` 1..9 writes the
  // compressed format, anything else a plain copy.
  virtual void BackupTo(const std::string& backup_name, int compression_level, const TCopyProgress& progress = {});
  // Replaces the content of the (open) file with the copy in `backup_name`.
  virtual void RestoreFrom(const std::string& backup_name, const TCopyProgress& progress = {});
  virtual void CopyToStream(std::ostream& stream, int compression_level, const TCopyProgress& progress = {});
  virtual void CopyFromStream(std::istream& stream, const TCopyProgress& progress = {});
  // Steps over one copy written by CopyToStream.
  virtual void SkipInStream(std::istream& stream);

  // Reads at the handle's position; fewer than `count` bytes raise 9217 unless
  // `allow_short`. Returns the bytes read.
  virtual std::uint32_t Read(void* buffer, std::uint32_t count, bool allow_short = false);
  // Writes at the handle's position; a short write raises 9218. A count of 0
  // truncates the file at the position.
  virtual void Write(const void* buffer, std::uint32_t count);
  virtual void FlushToDisk();

  std::uint64_t Seek(int origin, std::int64_t offset);
  // The file's size; the handle's position is kept.
  std::uint64_t GetSize();
  // False when no base file is attached or the range is taken (by anyone).
  bool LockRange(std::uint64_t length, std::uint64_t offset);
  bool UnlockRange(std::uint64_t length, std::uint64_t offset);
  void EnterFileLock();
  void LeaveFileLock();

  // Seek and transfer under the file lock.
  std::uint32_t ReadAt(std::uint64_t offset, void* buffer, std::uint32_t count, bool allow_short = false);
  // ReadAt, served without a system call where the base file maps the bytes (see
  // TBaseFile::ReadMapped).
  std::uint32_t ReadThroughMapping(std::uint64_t offset, void* buffer, std::uint32_t count,
                                   bool allow_short = false);
  // The bytes copied from the base file's mapping, without a system call; false
  // (nothing read) where the base file maps none of them.
  bool ReadFromMapping(std::uint64_t offset, void* buffer, std::uint32_t count);
  // A hint that ReadThroughMapping will soon read these bytes.
  void PrefetchThroughMapping(std::uint64_t offset, std::uint32_t count);
  void WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t count);

  TDataEngine& Engine() const { return engine_; }
  TBaseFile* BaseFile() const { return base_file_; }
  std::uint32_t Handle() const { return handle_; }

  void SetFileName(const std::string& name) { file_name_ = name; }
  bool InMemory() const { return in_memory_; }
  void SetInMemory(bool value) { in_memory_ = value; }
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value) { exclusive_ = value; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool value) { read_only_ = value; }
  bool ReadOnlyByAttribute() const { return read_only_by_attribute_; }
  bool IsOpen() const { return open_; }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool value) { temporary_ = value; }
  bool Hidden() const { return hidden_; }
  void SetHidden(bool value) { hidden_ = value; }
  // The journal that saves what writes to this file replace, while it is armed.
  void SetJournal(TWriteJournal* journal) { journal_ = journal; }

 protected:
  // Raises `code` with this file's name.
  [[noreturn]] void RaiseFileError(EngineErrorCode code) const;
  void RequireOpen() const;

 private:
  // Writes this file's `size` bytes, plain or compressed, through `put`.
  void CopyOut(std::uint64_t size, int compression_level, const TCopyProgress& progress,
               const std::function<void(const void*, std::uint32_t)>& put);
  // Replaces this file's content with a copy of `size` bytes taken through `get`
  // (which returns fewer bytes than asked only at the end of the copy).
  void CopyIn(std::uint64_t size, const TCopyProgress& progress,
              const std::function<std::uint32_t(void*, std::uint32_t)>& get);

  TDataEngine& engine_;
  bool in_memory_ = false;
  TBaseFile* base_file_ = nullptr;
  std::string file_name_;
  std::uint32_t handle_ = 0;
  bool exclusive_ = false;
  bool read_only_ = false;
  bool read_only_by_attribute_ = false;
  bool open_ = false;
  bool temporary_ = false;
  bool hidden_ = false;
  TWriteJournal* journal_ = nullptr;
};

}  // namespace kiln
