/*
 * Helpers shared by the index file tests: whole-file byte reads and writes, a scratch directory
 * that is emptied on creation and deleted on destruction, and an environment that starts an
 * engine, makes a password and builds index files inside its directory. NewFile only configures a
 * TIndexFile, so the caller must then create or open it. FlushAndClose writes the cached pages,
 * the header and the descriptors before closing, so that a raw read or a reopen sees all of them.
 * CodeRankFields and CodeIndex give the two-field table and the unique index on its first field
 * that most of the tests build on.
 */
#include "engine/index/index_file_support.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "engine/table/table_format_support.h"

namespace kiln::test {

namespace fs = std::filesystem;

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

ScratchDir::ScratchDir(const std::string& tag)
    : path_(fs::temp_directory_path() / ("kiln_idx_" + std::to_string(::getpid()) + "_" + tag)) {
  // Anything left from an earlier run is removed first.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps the destructor from throwing.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

IndexFileEnv::IndexFileEnv(const std::string& tag) : dir(tag) {
  engine.Start();
  password = engine.MakePassword("Sesame");
}

std::unique_ptr<TIndexFile> IndexFileEnv::NewFile(const std::string& name, std::int32_t page_size, bool encrypted,
                                                  TDataPassword* key) {
  // An explicit key, when given, replaces the environment's password.
  auto file = std::make_unique<TIndexFile>(engine, &table, key != nullptr ? *key : password);
  file->SetFileName(PathOf(name).string());
  file->SetTableName(name);
  file->SetPageSize(page_size);
  file->SetEncrypted(encrypted);
  return file;
}

void IndexFileEnv::FlushAndClose(TIndexFile& file) {
  // Pages, then header, then descriptors are written, so the closed file holds all of them.
  file.WriteBack(false);
  file.WriteHeader(false);
  file.WriteDescriptors(false);
  file.Close();
}

std::vector<TFieldDefinition> CodeRankFields() {
  std::vector<TFieldDefinition> fields = {Field("Code", FieldType::String, 20), Field("Rank", FieldType::Integer)};
  // Field numbers are 1-based, in list order.
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].number = static_cast<int>(i + 1);
  return fields;
}

TIndexDescriptor CodeIndex(IndexCompression compression) {
  TIndexDescriptor d;
  d.SetFields({1});
  d.SetCompression(compression);
  d.unique = true;
  return d;
}

KeyCompare CompareOf(TIndexFile& file, int slot, const std::vector<TFieldDefinition>& fields) {
  TKeyLayout layout = file.Layout(slot, fields);
  return [layout](KeyView a, KeyView b) { return layout.Compare(a, b); };
}

}  // namespace kiln::test
