// Building an index on a table that already holds records, as a cursor operation:
// the definition is stored, every live record's key inserted, duplicates of a
// unique index deleted or reported, and the index file restored from its backup
// when the build does not complete.
//
// Records to delete are only collected while the index is filled and deleted once
// the build has completed: a build that stops restores the index file, and records
// deleted on the way would then still have their keys in the other indexes.
#include <filesystem>
#include <stdexcept>

#include "engine/blob/blob_file.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/data_cursor_sections.h"
#include "engine/handle/data_table.h"
#include "engine/index/index_file.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"

namespace kiln {

namespace {

// The records of the table as the builder sees them; deletions are only noted.
class TCursorBuildSource : public TIndexBuildSource {
 public:
  TCursorBuildSource(TDataFile& data, const TKeyLayout& layout, std::vector<std::int32_t>& deleted)
      : data_(data), layout_(layout), deleted_(deleted) {}

  std::int32_t RecordCount() override { return static_cast<std::int32_t>(data_.BlockCount()); }
  bool KeyOf(std::int32_t record, KeyBytes& key) override {
    std::vector<std::uint8_t> image = data_.ReadRecord(record);
    TConstRecordView view(image);
    if (view.IsDeleted()) return false;
    key = layout_.BuildKey(view);
    return true;
  }
  void DeleteRecord(std::int32_t record) override { deleted_.push_back(record); }

 private:
  TDataFile& data_;
  const TKeyLayout& layout_;
  std::vector<std::int32_t>& deleted_;
};

std::string BackupNameOf(TDataTable& table, TIndexFile& file) {
  const std::string& extension = table.Engine().Settings().table_index_backup_extension;
  if (table.IndexFile() == &file) return table.Directory().TableFileName(table.Name(), extension);
  return std::filesystem::path(file.GetFileName()).replace_extension(extension).string();
}

// Modified pages, descriptors and header on disk.
void WriteIndexFile(TIndexFile& file) {
  file.WriteBack(false);
  file.WriteDescriptors(false);
  file.WriteHeader(false);
}

void RestoreIndexFile(TIndexFile& file, const std::string& backup) {
  file.DiscardAll();
  file.RestoreFrom(backup);
  file.ReadHeader();
}

void DeleteBackup(TIndexFile& file, const std::string& backup) {
  TEngineFile copy(file.Engine());
  copy.SetFileName(backup);
  copy.SetInMemory(file.InMemory());
  copy.Delete();
}

}  // namespace

bool TDataCursor::BuildIndex(const TIndexDescriptor& definition, bool primary, bool delete_duplicates) {
  if (remote_) RaiseNotRemote("building an index");
  auto* file = dynamic_cast<TIndexFile*>(indexes_);
  if (file == nullptr || !open_) throw std::logic_error("building an index needs an open cursor on an index file");
  const int previous = slot_;
  bool completed = false;
  {
    WriteSection section(*this);
    WriteIndexFile(*file);
    const std::string backup = BackupNameOf(*table_, *file);
    file->BackupTo(backup, 0);
    std::vector<std::int32_t> deleted;
    bool blob_freed = false;
    try {
      int slot = 0;
      if (primary) {
        TIndexTree(*indexes_, 0, CompareOf(0)).DropTree();
        file->SetPrimary(definition, Data().Fields());
      } else {
        slot = file->AddSecondary(definition, Data().Fields());
      }
      LoadLayouts();
      completed = FillNewIndex(*file, slot, delete_duplicates, deleted);
      if (completed) {
        for (std::int32_t number : deleted) blob_freed = DeleteDuplicate(number, slot) || blob_freed;
        WriteIndexFile(*file);
      } else {
        RestoreIndexFile(*file, backup);
      }
    } catch (...) {
      try {
        RestoreIndexFile(*file, backup);
        DeleteBackup(*file, backup);
        LoadLayouts();
        Select(previous == kPhysicalOrder || previous <= SecondaryCount() ? previous : 0);
      } catch (...) {
        // The first failure is the one to report.
      }
      throw;
    }
    DeleteBackup(*file, backup);
    LoadLayouts();
    if (completed) FlushTable(false, false, true, true, blob_freed);
    if (visibility_ != nullptr) visibility_->AfterTableChanged();
    Select(previous);
  }
  First();
  return completed;
}

bool TDataCursor::FillNewIndex(TIndexFile& file, int slot, bool delete_duplicates, std::vector<std::int32_t>& deleted) {
  const TKeyLayout& layout = KeyLayoutOf(slot);
  TCursorBuildSource source(Data(), layout, deleted);
  TIndexBuildOptions options;
  options.unique = layout.Unique();
  options.delete_duplicates = delete_duplicates;
  options.index_name = file.Descriptor(slot).name;
  if (error_callback_) options.on_error = error_callback_;
  if (progress_callback_) options.on_progress = progress_callback_;
  options.progress_steps = table_->Directory().Session().ProgressSteps();
  TIndexTree tree(file, slot, CompareOf(slot));
  return kiln::BuildIndex(tree, file, source, options);
}

bool TDataCursor::DeleteDuplicate(std::int32_t number, int new_slot) {
  std::vector<std::uint8_t> stored = Data().ReadRecord(number);
  TConstRecordView view(stored);
  if (view.IsDeleted()) return false;
  for (int slot = 0; slot <= SecondaryCount(); ++slot) {
    if (slot == new_slot) continue;
    TIndexTree(*indexes_, slot, CompareOf(slot)).RemoveKey(KeyOfRecord(slot, stored));
  }
  RemoveTextWords(stored);
  bool blob_freed = false;
  auto* blobs = dynamic_cast<TBlobFile*>(table_->BlobFile());
  for (const TFieldDefinition& field : Data().Fields()) {
    if (!field.IsBlob() || blobs == nullptr || view.IsNull(field)) continue;
    std::int32_t first = view.GetBlobReference(field).first_block;
    if (first == 0) continue;
    blobs->FreeChain(first);
    blob_freed = true;
  }
  ForgetKeptImage();
  Data().DeleteRecord(number);
  if (visibility_ != nullptr) visibility_->AfterRecordDeleted(number);
  return blob_freed;
}

}  // namespace kiln
