// Test doubles for the locking protocol: a lock file on disk whose every object
// owns its own descriptor (so two objects in one process conflict exactly like two
// processes do), attempt counting, and helpers to run code in a child process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/lock/data_directory_locks.h"
#include "engine/lock/lock_target.h"

namespace kiln::testing {

// A fresh directory under $TMPDIR, removed with its content on destruction.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One descriptor on a file; locks are OFD locks on that descriptor. Counts lock
// attempts per offset.
class TDiskLockFile : public TLockFileStore {
 public:
  // Opens (read-write, or read-only when not writable) an existing file; null on failure.
  static std::unique_ptr<TDiskLockFile> Open(const std::string& path);
  // Creates a new file; null when it exists or cannot be created.
  static std::unique_ptr<TDiskLockFile> Create(const std::string& path);
  ~TDiskLockFile() override;

  bool LockRange(std::uint64_t length, std::uint64_t offset) override;
  bool UnlockRange(std::uint64_t length, std::uint64_t offset) override;
  std::string ReadAt(std::uint64_t offset, std::uint32_t count) override;
  void WriteAtStartAndFlush(const std::string& bytes) override;
  bool ReadOnlyByAttribute() const override { return read_only_; }

  int LockAttempts() const { return lock_attempts_; }

 private:
  TDiskLockFile(int fd, bool read_only) : fd_(fd), read_only_(read_only) {}
  int fd_;
  bool read_only_;
  int lock_attempts_ = 0;
};

// Opens a directory's lock file through TDiskLockFile.
class TDiskLockFileOpener : public TLockFileOpener {
 public:
  TDiskLockFileOpener(std::string path, std::vector<std::string> table_names)
      : path_(std::move(path)), table_names_(std::move(table_names)) {}
  bool Exists() override;
  std::unique_ptr<TLockFileStore> CreateNew() override { return TDiskLockFile::Create(path_); }
  std::unique_ptr<TLockFileStore> OpenShared() override { return TDiskLockFile::Open(path_); }
  std::vector<std::string> TableFileNames() override { return table_names_; }

 private:
  std::string path_;
  std::vector<std::string> table_names_;
};

// Quick settings for tests: few attempts, no waiting.
TDirectoryLockSettings QuickSettings(bool large_file_support = false, std::uint32_t retries = 3);

// Runs `body` in a forked child; the child's exit status is body's result (0 = ok,
// exceptions become 99). Returns the pid.
pid_t Fork(const std::function<int()>& body);
// Waits for `pid` and returns its exit status (-1 when it did not exit normally).
int Wait(pid_t pid);

// A pipe for "I'm ready" / "go on" handshakes between parent and child.
class TSignal {
 public:
  TSignal();
  ~TSignal();
  void Send();
  void Receive();

 private:
  int fds_[2];
};

}  // namespace kiln::testing
