#include "kilntool_table.h"

#include "access/engine_error.h"

namespace kilntool {

TToolTable::TToolTable(const std::string& directory, const std::string& table, const std::string& password,
                       bool exclusive)
    : name_(table), exclusive_(exclusive) {
  engine_.Start();
  session_ = engine_.CreateSession();
  if (!password.empty()) session_->AddPassword(password);
  directory_ = session_->OpenDirectory("kilntool", directory, false, false);
  table_ = directory_->OpenTable(table, table, false, false, exclusive, false);
  try {
    OpenIndexFile();
    if (HasBlobFields()) OpenBlobFile();
  } catch (...) {
    directory_->CloseTable(table_, false, true);
    throw;
  }
}

TToolTable::~TToolTable() {
  try {
    if (own_blob_) own_blob_->Close();
    if (own_index_) own_index_->Close();
    directory_->CloseTable(table_, false, true);
    session_->CloseDirectory(directory_);
  } catch (...) {
    // Closing after a failure: the failure has been reported already.
  }
}

std::unique_ptr<kiln::TIndexFile> TToolTable::NewIndexFile() {
  auto file = std::make_unique<kiln::TIndexFile>(engine_, table_, table_->Password());
  file->SetFileName(table_->IndexFileName());
  file->SetTableName(name_);
  file->SetPageSize(Data().Header().index_page_size);
  file->SetEncrypted(Data().Encrypted());
  return file;
}

void TToolTable::OpenIndexFile() {
  if (auto* carried = dynamic_cast<kiln::TIndexFile*>(table_->IndexFile())) {
    index_ = carried;
    return;
  }
  auto file = NewIndexFile();
  try {
    file->Open();
  } catch (const kiln::EKilnEngineError& error) {
    const auto code = error.EngineCode();
    if (code != kiln::KILN_OSENOENT && code != kiln::KILN_READERR && code != kiln::KILN_HEADERCORRUPT &&
        code != kiln::KILN_INDEXLIMIT)
      throw;
    index_error_ = error.what();
    return;
  }
  own_index_ = std::move(file);
  index_ = own_index_.get();
}

kiln::TIndexFile& TToolTable::RecreateIndexFile() {
  own_index_.reset();
  auto file = NewIndexFile();
  file->CreateIndexFile();
  own_index_ = std::move(file);
  index_ = own_index_.get();
  index_error_.clear();
  return *index_;
}

bool TToolTable::HasBlobFields() {
  for (const kiln::TFieldDefinition& field : Fields())
    if (field.IsBlob()) return true;
  return false;
}

std::unique_ptr<kiln::TBlobFile> TToolTable::NewBlobFile() {
  auto file = std::make_unique<kiln::TBlobFile>(engine_, table_, table_->Password());
  file->SetFileName(table_->BlobFileName());
  file->SetTableName(name_);
  file->SetBlockSize(Data().Header().blob_block_size);
  file->SetEncrypted(Data().Encrypted());
  return file;
}

void TToolTable::OpenBlobFile() {
  if (auto* carried = dynamic_cast<kiln::TBlobFile*>(table_->BlobFile())) {
    blob_ = carried;
    return;
  }
  try {
    auto file = NewBlobFile();
    file->Open();
    own_blob_ = std::move(file);
    blob_ = own_blob_.get();
  } catch (const kiln::EKilnEngineError& error) {
    const auto code = error.EngineCode();
    if (code != kiln::KILN_OSENOENT && code != kiln::KILN_READERR && code != kiln::KILN_HEADERCORRUPT &&
        code != kiln::KILN_BLOBLIMIT)
      throw;
    blob_error_ = error.what();
  }
}

kiln::TBlobFile& TToolTable::CreateBlobFile() {
  own_blob_.reset();
  auto file = NewBlobFile();
  file->CreateNew();
  file->WriteHeader(true);
  own_blob_ = std::move(file);
  blob_ = own_blob_.get();
  blob_error_.clear();
  return *blob_;
}

void TToolTable::Flush() {
  if (own_blob_) {
    own_blob_->WriteBack(false);
    own_blob_->WriteHeader(false);
  }
  if (own_index_) {
    own_index_->WriteBack(false);
    own_index_->WriteHeader(false);
    own_index_->WriteDescriptors(false);
  }
  table_->FlushBuffers(false, false, false, false, false);
  Data().WriteHeader(false);
  Data().WriteFieldDefinitions();
}

TToolTable::ReadSection::ReadSection(TToolTable& table) : table_(table) {
  if (!table.exclusive_) {
    table.Handle().BeginRead();
    taken_ = true;
  }
}

TToolTable::ReadSection::~ReadSection() {
  if (taken_) table_.Handle().EndRead();
}

}  // namespace kilntool
