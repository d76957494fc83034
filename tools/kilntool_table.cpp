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
  table_ = directory_->OpenTable(table, table, false, true, exclusive, false);
  try {
    table_->SetKeepDamagedIndexFile(true);
    table_->Open(false);
    index_ = table_->IndexFile();
    index_error_ = table_->IndexOpenError();
    if (HasBlobFields()) OpenBlobFile();
  } catch (...) {
    directory_->CloseTable(table_, false, true);
    throw;
  }
}

TToolTable::~TToolTable() {
  try {
    if (own_blob_) own_blob_->Close();
    directory_->CloseTable(table_, false, true);
    session_->CloseDirectory(directory_);
  } catch (...) {
    // Closing after a failure: the failure has been reported already.
  }
}

kiln::TIndexFile& TToolTable::RecreateIndexFile() {
  index_ = &table_->RecreateIndexFile();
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

void TToolTable::Flush() {
  if (own_blob_) {
    own_blob_->WriteBack(false);
    own_blob_->WriteHeader(false);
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
