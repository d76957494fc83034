// TMemoryFile: a base file whose content lives in memory (tables of the in-memory
// database). It lives in the engine's memory registry until deleted or until the
// engine stops, so a closed, non-temporary memory file keeps its content.
//
// Content is kept in 65,536-byte blocks; the allocation grows in whole blocks and is
// returned only when the size is set to 0 (or the object is freed). Bytes between
// the old end and a write past it read as zero. Locks are recorded in the range
// list only.
//
// Thread-safety: as TBaseFile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/file/base_file.h"

namespace kiln {

class TMemoryFile : public TBaseFile {
 public:
  static constexpr std::uint32_t kBlockSize = 65'536;

  TMemoryFile(TDataEngine& engine, std::string file_name);
  ~TMemoryFile() override;

  std::uint64_t GetSize() override;
  std::int32_t CreateNew() override;
  std::int32_t Open() override;
  void Close(std::uint32_t handle) override;
  std::int32_t Rename(const std::string& new_name) override;
  std::int32_t Delete() override;
  std::uint32_t Read(std::uint32_t handle, void* buffer, std::uint32_t count) override;
  std::uint32_t Write(std::uint32_t handle, const void* buffer, std::uint32_t count) override;
  bool Flush() override;

  // Bytes of storage held (a multiple of kBlockSize).
  std::uint64_t AllocatedSize();

 private:
  bool Reserve(std::uint64_t size);
  // Records the failure; returns 0 (the bytes transferred).
  std::uint32_t OutOfMemory();
  void FreeBlocks();
  void CopyOut(std::uint64_t position, std::uint8_t* target, std::uint64_t count) const;
  void CopyIn(std::uint64_t position, const std::uint8_t* source, std::uint64_t count);
  void ZeroFill(std::uint64_t position, std::uint64_t count);

  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
};

}  // namespace kiln
