/*
 * Adapts engine files to the lock-file interfaces. TEngineLockFile forwards range locks, reads and
 * writes to its TEngineFile. The opener builds a fresh hidden file object on each call and turns
 * engine errors from create or open into null. On null, TDataDirectoryLocks disables locking
 * instead of raising.
 */
#include "engine/lock/engine_lock_file.h"

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"

namespace kiln {

std::string TEngineLockFile::ReadAt(std::uint64_t offset, std::uint32_t count) {
  std::string bytes(count, '\0');
  const std::uint32_t done = file_->ReadAt(offset, bytes.data(), count, true);
  // Trimmed to the bytes actually read, so a short file gives a short string; ReadSlotsIfChanged
  // checks for that.
  bytes.resize(done);
  return bytes;
}

void TEngineLockFile::WriteAtStartAndFlush(const std::string& bytes) {
  file_->WriteAt(0, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  // Flushed so other processes reading the header see the new counter and names.
  file_->FlushToDisk();
}

std::unique_ptr<TEngineFile> TEngineLockFileOpener::NewFile() const {
  auto file = std::make_unique<TEngineFile>(engine_);
  file->SetFileName(file_name_);
  file->SetInMemory(in_memory_);
  file->SetHidden(true);
  return file;
}

bool TEngineLockFileOpener::Exists() { return engine_.Files().FileExists(file_name_, in_memory_); }

std::unique_ptr<TLockFileStore> TEngineLockFileOpener::CreateNew() {
  auto file = NewFile();
  try {
    file->CreateNew();
  } catch (const EKilnEngineError&) {
    return nullptr;
  }
  return std::make_unique<TEngineLockFile>(std::move(file));
}

std::unique_ptr<TLockFileStore> TEngineLockFileOpener::OpenShared() {
  auto file = NewFile();
  try {
    file->Open();
  } catch (const EKilnEngineError&) {
    return nullptr;
  }
  return std::make_unique<TEngineLockFile>(std::move(file));
}

std::vector<std::string> TEngineLockFileOpener::TableFileNames() {
  // Without a directory, a newly created lock file starts with no names.
  return directory_ != nullptr ? directory_->GetTableFileNames() : std::vector<std::string>{};
}

}  // namespace kiln
