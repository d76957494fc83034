/*
 * Puts a base file on one operating-system descriptor (os_file_) shared by all handles. Each
 * handle keeps its own position, and reads and writes use positional ReadAt and WriteAt, so no
 * handle moves another's place. The first Open, or CreateNew, opens the descriptor, and the last
 * Close closes it and clears the recorded lock ranges. Operations hold file_lock_, while range
 * locks hold range_lock_ and are kept both in the base list and on the descriptor. Errors are
 * mapped through the engine and either returned negated or left in last_os_error_.
 */
#include "engine/file/physical_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "engine/core/data_engine.h"

namespace kiln {

TPhysicalFile::TPhysicalFile(TDataEngine& engine, std::string file_name, std::uint64_t share_lock_offset)
    : TBaseFile(engine, std::move(file_name)), share_lock_offset_(share_lock_offset) {}

TPhysicalFile::~TPhysicalFile() = default;

std::int32_t TPhysicalFile::Failure(int os_error) {
  return -static_cast<std::int32_t>(Engine().MapOSError(os_error));
}

// An open file reports the descriptor's size, and 0 if that query fails. A closed file is measured
// with stat on the resolved name, so a missing file gives 0.
std::uint64_t TPhysicalFile::GetSize() {
  std::lock_guard guard(file_lock_);
  std::uint64_t size = 0;
  if (os_file_.IsOpen()) {
    os_file_.Size(size);
    return size;
  }
  struct stat info {};
  std::string resolved = ResolveFileName(FileName());
  if (::stat(resolved.c_str(), &info) == 0) size = static_cast<std::uint64_t>(info.st_size);
  return size;
}

std::int32_t TPhysicalFile::CreateNew() {
  std::lock_guard guard(file_lock_);
  // Emptying is refused while any descriptor is open on the file.
  if (os_file_.IsOpen()) return Failure(EBUSY);
  OSFileOptions options;
  options.create = true;
  options.exclusive = true;
  options.temporary = Temporary();
  options.share_lock_offset = share_lock_offset_;
  if (int error = os_file_.Open(FileName(), options); error != 0) return Failure(error);
  // After creation the file counts as exclusive and writable, whatever flags the registry set
  // before.
  SetExclusive(true);
  SetReadOnly(false);
  SetReadOnlyByAttribute(false);
  size_ = 0;
  std::uint32_t id = AddHandle();
  if (id == 0) return Failure(EMFILE);
  return static_cast<std::int32_t>(id);
}

std::int32_t TPhysicalFile::Open() {
  std::lock_guard guard(file_lock_);
  // Only the first opener opens the descriptor. Later handles share it with the flags it was
  // opened with.
  if (!os_file_.IsOpen()) {
    if (std::int32_t result = OpenDescriptor(); result < 0) return result;
  }
  std::uint32_t id = AddHandle();
  if (id == 0) return Failure(EMFILE);
  return static_cast<std::int32_t>(id);
}

std::int32_t TPhysicalFile::OpenDescriptor() {
  SetReadOnlyByAttribute(false);
  bool read_only_attribute = false;
  if (int error = FileReadOnlyAttribute(FileName(), read_only_attribute); error != 0) return Failure(error);
  // A read-only attribute on the file forces read-only mode before the descriptor is opened.
  if (read_only_attribute) {
    SetReadOnlyByAttribute(true);
    SetReadOnly(true);
  }
  OSFileOptions options;
  options.read_only = ReadOnly();
  options.exclusive = Exclusive();
  options.temporary = Temporary();
  options.share_lock_offset = share_lock_offset_;
  int error = os_file_.Open(FileName(), options);
  // Write access refused: try reading only. A sharing violation stays a failure.
  if (error != 0 && error != EBUSY && !ReadOnly()) {
    options.read_only = true;
    if (os_file_.Open(FileName(), options) == 0) {
      // A successful fallback marks the file read-only, so the registry reports it that way to the
      // opener. If the fallback fails, the first error is the one returned.
      SetReadOnly(true);
      error = 0;
    }
  }
  return error == 0 ? 0 : Failure(error);
}

void TPhysicalFile::Close(std::uint32_t handle) {
  std::lock_guard guard(file_lock_);
  // An unknown handle, or handles still open, keep the descriptor. A close error is reported to
  // the engine but not returned.
  if (!RemoveHandle(handle) || HandleCount() > 0) return;
  {
    // Closing the descriptor drops its operating-system locks with it.
    std::lock_guard ranges(range_lock_);
    ClearRanges();
  }
  if (int error = os_file_.Close(); error != 0) Engine().MapOSError(error);
}

std::int32_t TPhysicalFile::Rename(const std::string& new_name) {
  std::lock_guard guard(file_lock_);
  // Renaming and deleting are done only while the descriptor is closed.
  if (os_file_.IsOpen()) return Failure(EBUSY);
  if (int error = RenameFile(FileName(), new_name); error != 0) return Failure(error);
  SetFileName(new_name);
  return 0;
}

std::int32_t TPhysicalFile::Delete() {
  std::lock_guard guard(file_lock_);
  if (os_file_.IsOpen()) return Failure(EBUSY);
  if (int error = RemoveFile(FileName()); error != 0) return Failure(error);
  return 0;
}

std::uint32_t TPhysicalFile::Read(std::uint32_t handle, void* buffer, std::uint32_t count) {
  std::lock_guard guard(file_lock_);
  TFileHandle* record = FindHandle(handle);
  last_os_error_ = record == nullptr ? EBADF : 0;
  std::size_t done = 0;
  if (record != nullptr) {
    last_os_error_ = os_file_.ReadAt(record->position, buffer, count, done);
    // The bytes actually transferred advance the position even when the read fails part-way.
    record->position += done;
  }
  if (last_os_error_ != 0) Engine().MapOSError(last_os_error_);
  return static_cast<std::uint32_t>(done);
}

std::uint32_t TPhysicalFile::Write(std::uint32_t handle, const void* buffer, std::uint32_t count) {
  std::lock_guard guard(file_lock_);
  TFileHandle* record = FindHandle(handle);
  last_os_error_ = record == nullptr ? EBADF : 0;
  std::size_t done = 0;
  if (record != nullptr) {
    if (count == 0) {
      // A zero count truncates at the handle's position, and the position is unchanged.
      last_os_error_ = os_file_.Truncate(record->position);
    } else {
      last_os_error_ = os_file_.WriteAt(record->position, buffer, count, done);
      record->position += done;
    }
  }
  if (last_os_error_ != 0) Engine().MapOSError(last_os_error_);
  return static_cast<std::uint32_t>(done);
}

bool TPhysicalFile::Flush() {
  std::lock_guard guard(file_lock_);
  last_os_error_ = os_file_.Sync();
  if (last_os_error_ != 0) Engine().MapOSError(last_os_error_);
  return last_os_error_ == 0;
}

bool TPhysicalFile::ReadMapped(std::uint64_t offset, void* buffer, std::uint32_t count) {
  std::lock_guard guard(file_lock_);
  return os_file_.ReadMapped(offset, buffer, count);
}

void TPhysicalFile::PrefetchMapped(std::uint64_t offset, std::uint32_t count) {
  std::lock_guard guard(file_lock_);
  os_file_.PrefetchMapped(offset, count);
}

bool TPhysicalFile::LockRange(std::uint64_t length, std::uint64_t offset) {
  std::lock_guard guard(range_lock_);
  // The range is recorded first through TBaseFile::LockRange. If the descriptor lock then fails,
  // the record is removed, so the list matches the operating-system locks.
  if (!TBaseFile::LockRange(length, offset)) return false;
  if (os_file_.LockRange(offset, length) == 0) return true;
  RemoveRange(offset);
  return false;
}

bool TPhysicalFile::UnlockRange(std::uint64_t length, std::uint64_t offset) {
  std::lock_guard guard(range_lock_);
  // Only recorded ranges are released. If the descriptor refuses the unlock, the record is kept.
  if (!HasRange(offset, length)) return false;
  if (os_file_.UnlockRange(offset, length) != 0) return false;
  RemoveRange(offset);
  return true;
}

}  // namespace kiln
