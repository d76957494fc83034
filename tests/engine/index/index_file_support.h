// A scratch directory, an engine and a table handle stand-in for the index file
// tests, with helpers to make index files and look at their raw bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/data_password.h"
#include "engine/core/data_engine.h"
#include "engine/file/buffered_file.h"
#include "engine/file/stub_table.h"
#include "engine/index/index_file.h"
#include "engine/index/index_tree.h"
#include "engine/table/field_definition.h"

namespace kiln::test {

// The table handle side the cache consults.
using IndexTestTable = TStubTable;

using Bytes = std::vector<std::uint8_t>;

Bytes ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const Bytes& bytes);

// A fresh directory under the temporary path, removed again by the destructor.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct IndexFileEnv {
  explicit IndexFileEnv(const std::string& tag);

  std::filesystem::path PathOf(const std::string& table) const { return dir.Path() / (table + ".idx"); }
  // An index file object for `table` (not opened); `password` null: the env's own.
  std::unique_ptr<TIndexFile> NewFile(const std::string& table, std::int32_t page_size = 1024,
                                      bool encrypted = false, TDataPassword* password = nullptr);
  // Writes everything back and closes the file.
  static void FlushAndClose(TIndexFile& file);

  ScratchDir dir;
  TDataEngine engine;
  IndexTestTable table;
  TDataPassword password;
};

// Two fields: "Code" (String 20) and "Rank" (Integer).
std::vector<TFieldDefinition> CodeRankFields();
// A primary index on "Code" with the given compression.
TIndexDescriptor CodeIndex(IndexCompression compression = IndexCompression::icNone);
// Comparison by the key layout of `slot` of the file.
KeyCompare CompareOf(TIndexFile& file, int slot, const std::vector<TFieldDefinition>& fields);

}  // namespace kiln::test
