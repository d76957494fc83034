// TFileRegistry: the engine's registry of base files, through which every open,
// create, close, rename and delete of a table file goes. Part of TDataEngine
// (TDataEngine::Files()).
//
// Two lists, physical files and memory files, each sorted by file name and guarded
// by its own (re-entrant) lock held for the whole of an operation. Names compare
// after trimming leading and trailing blanks, without regard to letter case.
//
// One base file exists per name: every engine file of the process that opens the
// name shares it. An exclusive opening excludes every other opening in the process
// (and, through the base file's share lock, in other processes). A physical file
// leaves the registry with its last handle; a memory file stays with its content
// until it is deleted or the engine stops, unless it is temporary.
//
// Operations return handle ids (>= 1) or 0 on success, and negated engine error codes
// on failure; they never throw.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kiln {

class TDataEngine;
class TBaseFile;

class TFileRegistry {
 public:
  explicit TFileRegistry(TDataEngine& engine);
  ~TFileRegistry();
  TFileRegistry(const TFileRegistry&) = delete;
  TFileRegistry& operator=(const TFileRegistry&) = delete;

  // The reserved share-mode byte of physical files opened from now on (see
  // ShareLockOffset in platform/os_file.h); set by the engine when it starts.
  void SetShareLockOffset(std::uint64_t offset);
  std::uint64_t ShareLockOffsetInUse() const;

  // Memory files: registered. Physical files: registered, or a file (not a
  // directory) on disk.
  bool FileExists(const std::string& name, bool in_memory);

  // `read_only`: in, the request; out, whether the file really is open read-only.
  std::int32_t OpenEngineFile(const std::string& name, bool in_memory, bool hidden, bool temporary, bool exclusive,
                              bool& read_only, bool& read_only_by_attribute, TBaseFile*& base_file);
  std::int32_t CreateEngineFile(const std::string& name, bool in_memory, bool hidden, bool temporary,
                                TBaseFile*& base_file);
  // 0, or -11010 when `base_file` is not registered.
  std::int32_t CloseEngineFile(TBaseFile* base_file, bool in_memory, std::uint32_t handle);
  std::int32_t RenameEngineFile(const std::string& old_name, bool in_memory, const std::string& new_name);
  std::int32_t DeleteEngineFile(const std::string& name, bool in_memory);

  // directory (trimmed, "/" added when missing and not empty) + the first five digits
  // of the calling thread's id + a sequence number (0, 1, ...) + extension: the first
  // such name that FileExists denies.
  std::string MakeTempFileName(const std::string& directory, const std::string& extension, bool in_memory);

  // Frees every base file of both lists (the engine stops).
  void FreeAll();

  std::size_t RegisteredCount(bool in_memory);
  // The registered base file of `name`, or null.
  TBaseFile* FindFile(const std::string& name, bool in_memory);

 private:
  struct FileList {
    std::recursive_mutex lock;
    std::vector<std::unique_ptr<TBaseFile>> files;
  };
  using Position = std::vector<std::unique_ptr<TBaseFile>>::iterator;

  FileList& ListFor(bool in_memory) { return in_memory ? memory_ : physical_; }
  // Where `name` is or belongs; `found` tells which.
  static Position Search(FileList& list, const std::string& name, bool& found);
  std::unique_ptr<TBaseFile> NewFile(const std::string& name, bool in_memory);

  TDataEngine& engine_;
  FileList physical_;
  FileList memory_;
  std::atomic<std::uint64_t> share_lock_offset_;
};

}  // namespace kiln
