// TPhysicalFile: a base file on disk, one operating-system descriptor for every
// handle of the process.
//
// The first Open reads the read-only attribute (a file we may not write opens
// read-only, and says so), opens the file shared or exclusively (share modes are
// emulated with a lock on a reserved byte, see TOSFile) and falls back to read-only
// when read-write access is refused for a reason other than a sharing violation.
// Later opens only register another handle; the descriptor closes with the last
// handle, and a temporary file is removed from the directory then.
//
// Every handle keeps its own position; transfers use positioned I/O, so a seek and a
// transfer of one handle never disturb another. Byte-range locks go to the operating
// system (open-file-description locks) after the in-process range list allowed them.
//
// Thread-safety: as TBaseFile.
#pragma once

#include <cstdint>
#include <string>

#include "engine/file/base_file.h"
#include "platform/os_file.h"

namespace kiln {

class TPhysicalFile : public TBaseFile {
 public:
  // `share_lock_offset`: the reserved byte for share modes (see ShareLockOffset).
  TPhysicalFile(TDataEngine& engine, std::string file_name, std::uint64_t share_lock_offset);
  ~TPhysicalFile() override;

  std::uint64_t GetSize() override;
  std::int32_t CreateNew() override;
  std::int32_t Open() override;
  void Close(std::uint32_t handle) override;
  std::int32_t Rename(const std::string& new_name) override;
  std::int32_t Delete() override;
  std::uint32_t Read(std::uint32_t handle, void* buffer, std::uint32_t count) override;
  std::uint32_t Write(std::uint32_t handle, const void* buffer, std::uint32_t count) override;
  bool Flush() override;
  bool LockRange(std::uint64_t length, std::uint64_t offset) override;
  bool UnlockRange(std::uint64_t length, std::uint64_t offset) override;
  bool ReadMapped(std::uint64_t offset, void* buffer, std::uint32_t count) override;
  void PrefetchMapped(std::uint64_t offset, std::uint32_t count) override;

 private:
  std::int32_t OpenDescriptor();
  std::int32_t Failure(int os_error);

  std::uint64_t share_lock_offset_;
  TOSFile os_file_;
};

}  // namespace kiln
