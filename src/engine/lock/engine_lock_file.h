// TEngineLockFile and TEngineLockFileOpener: a directory's lock file reached through
// the engine's file registry; TEngineFileLockTarget: locks on a table file.
//
// The lock file is an engine file like the table files: one base file per name in
// the process, shared by every directory object of every session, whose range list
// makes two sessions of one process exclude each other exactly as two processes do.
// It is opened hidden, in memory for the in-memory database.
//
// Thread-safety: as TEngineFile; used under the owning session's lock.
#pragma once

#include <memory>
#include <string>

#include "engine/file/engine_file.h"
#include "engine/lock/data_directory_locks.h"

namespace kiln {

class TDataDirectory;

// Byte-range locks on any engine file (the data file's record, table and semaphore
// locks). The file must outlive the target.
class TEngineFileLockTarget : public TLockTarget {
 public:
  explicit TEngineFileLockTarget(TEngineFile& file) : file_(file) {}
  bool LockRange(std::uint64_t length, std::uint64_t offset) override { return file_.LockRange(length, offset); }
  bool UnlockRange(std::uint64_t length, std::uint64_t offset) override { return file_.UnlockRange(length, offset); }

 private:
  TEngineFile& file_;
};

class TEngineLockFile : public TLockFileStore {
 public:
  explicit TEngineLockFile(std::unique_ptr<TEngineFile> file) : file_(std::move(file)) {}

  bool LockRange(std::uint64_t length, std::uint64_t offset) override { return file_->LockRange(length, offset); }
  bool UnlockRange(std::uint64_t length, std::uint64_t offset) override {
    return file_->UnlockRange(length, offset);
  }
  std::string ReadAt(std::uint64_t offset, std::uint32_t count) override;
  void WriteAtStartAndFlush(const std::string& bytes) override;
  bool ReadOnlyByAttribute() const override { return file_->ReadOnlyByAttribute(); }

  TEngineFile& File() { return *file_; }

 private:
  std::unique_ptr<TEngineFile> file_;
};

class TEngineLockFileOpener : public TLockFileOpener {
 public:
  TEngineLockFileOpener(TDataEngine& engine, std::string file_name, bool in_memory, const TDataDirectory* directory)
      : engine_(engine), file_name_(std::move(file_name)), in_memory_(in_memory), directory_(directory) {}

  bool Exists() override;
  std::unique_ptr<TLockFileStore> CreateNew() override;
  std::unique_ptr<TLockFileStore> OpenShared() override;
  std::vector<std::string> TableFileNames() override;

 private:
  std::unique_ptr<TEngineFile> NewFile() const;

  TDataEngine& engine_;
  std::string file_name_;
  bool in_memory_;
  const TDataDirectory* directory_;
};

}  // namespace kiln
