#include "engine/handle/data_table.h"

#include <algorithm>
#include <array>

#include "engine/base/image_bytes.h"
#include "engine/blob/blob_file.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/handle/table_file_swap.h"
#include "engine/lock/data_directory_locks.h"
#include "engine/lock/data_table_locks.h"
#include "engine/lock/engine_lock_file.h"

namespace kiln {

TDataTable::TDataTable(TDataDirectory& directory, std::string name, std::string display_name, bool exclusive,
                       bool temporary)
    : directory_(directory),
      name_(name.substr(0, kMaxTableNameLength)),
      display_name_(std::move(display_name)),
      exclusive_(exclusive),
      temporary_(temporary),
      data_locks_(*this, directory.LockRanges()) {}

TDataTable::~TDataTable() {
  try {
    if (open_) Close(true);
  } catch (const std::exception&) {
    // A handle being freed has nobody left to report to; its locks went with the files.
  }
}

TDataEngine& TDataTable::Engine() const { return directory_.Engine(); }

bool TDataTable::IsLocal() const { return !directory_.Session().Remote(); }

bool TDataTable::StrictChangeDetection() const { return directory_.Session().StrictChangeDetection(); }

bool TDataTable::ForceBufferFlush() const { return directory_.Session().ForceBufferFlush(); }

TLockRetry TDataTable::RecordLockRetry() const {
  const TDataSession& session = directory_.Session();
  return {static_cast<std::uint32_t>(std::max(0, session.LockRetryCount())),
          static_cast<std::uint32_t>(std::max(0, session.LockWaitTime()))};
}

void TDataTable::RaiseTableError(std::uint16_t code) {
  Engine().RaiseError(code, {.table = name_, .database = directory_.DisplayName()});
}

bool TDataTable::HoldsLockFileLock() const { return locks_ != nullptr && locks_->HeldFlags() != 0; }

std::vector<std::string> TDataTable::FileExtensions() const {
  const auto& settings = Engine().Settings();
  if (temporary_)
    return {settings.table_data_temp_extension, settings.table_index_temp_extension, settings.table_blob_temp_extension};
  return {settings.table_data_extension, settings.table_index_extension, settings.table_blob_extension};
}

std::string TDataTable::DataFileName() const {
  const auto& settings = Engine().Settings();
  return directory_.TableFileName(name_,
                                  temporary_ ? settings.table_data_temp_extension : settings.table_data_extension);
}

std::string TDataTable::IndexFileName() const {
  const auto& settings = Engine().Settings();
  return directory_.TableFileName(name_,
                                  temporary_ ? settings.table_index_temp_extension : settings.table_index_extension);
}

std::string TDataTable::BlobFileName() const {
  const auto& settings = Engine().Settings();
  return directory_.TableFileName(name_,
                                  temporary_ ? settings.table_blob_temp_extension : settings.table_blob_extension);
}

// ---- Open and close

void TDataTable::Describe(const TRemoteTableDescription& description) {
  auto data = std::make_unique<TDataFile>(Engine(), this, &directory_.Session(), password_);
  data->SetTableName(name_);
  data->LoadDescription(description.data_header, description.fields);
  auto index = std::make_unique<TIndexFile>(Engine(), this, password_);
  index->SetTableName(name_);
  index->SetPageSize(data->Header().index_page_size);
  index->LoadDescription(description.index_header, description.indexes);
  data_file_ = std::move(data);
  index_file_ = std::move(index);
  read_only_by_attribute_ = description.read_only_by_attribute;
  read_only_ = description.read_only || read_only_by_attribute_;
}

void TDataTable::Open(bool check_structure) {
  if (!open_) {
    if (IsLocal()) OpenFiles(check_structure);
    open_ = true;
  }
  ++use_count_;
}

void TDataTable::OpenFiles(bool check_structure) {
  // A replacement of the table's files that a crash interrupted is finished first.
  if (!directory_.IsMemory() && !temporary_)
    TTableFileSwap::CompleteInterrupted(Engine(), directory_.Path(), name_, FileExtensions());
  try {
    data_file_ = std::make_unique<TDataFile>(Engine(), this, &directory_.Session(), password_);
    data_file_->SetFileName(DataFileName());
    data_file_->SetTableName(name_);
    data_file_->SetInMemory(directory_.IsMemory());
    data_file_->SetExclusive(exclusive_);
    data_file_->SetTemporary(temporary_);
    data_file_->Open();
    OpenIndexFile();
    if (data_file_->Header().blob_field_count > 0) OpenBlobFile();
    // Any of the three files read-only makes the table read-only: a change would
    // otherwise write the files it can and fail on the one it cannot.
    read_only_ = data_file_->ReadOnly() || (index_file_ && index_file_->ReadOnly()) ||
                 (blob_file_ && blob_file_->ReadOnly());
    read_only_by_attribute_ = data_file_->ReadOnlyByAttribute() ||
                              (index_file_ && index_file_->ReadOnlyByAttribute()) ||
                              (blob_file_ && blob_file_->ReadOnlyByAttribute());
    if (read_only_by_attribute_) read_only_ = true;
    data_lock_target_ = std::make_unique<TEngineFileLockTarget>(*data_file_);
    data_locks_.SetTarget(data_lock_target_.get());
    if (!exclusive_ && !read_only_by_attribute_) locks_ = &directory_.Locks().GetTableLocks(name_);
    AttachJournal();
    ReadHeadersUnderReadLock(check_structure);
  } catch (...) {
    CloseFiles();
    throw;
  }
}

std::unique_ptr<TIndexFile> TDataTable::NewIndexFile() {
  auto index = std::make_unique<TIndexFile>(Engine(), this, password_);
  index->SetFileName(IndexFileName());
  index->SetTableName(name_);
  index->SetInMemory(directory_.IsMemory());
  index->SetExclusive(exclusive_);
  index->SetTemporary(temporary_);
  index->SetReadOnly(data_file_->ReadOnly());
  index->SetPageSize(data_file_->Header().index_page_size);
  index->SetEncrypted(data_file_->Encrypted());
  return index;
}

void TDataTable::OpenIndexFile() {
  auto index = NewIndexFile();
  try {
    index->Open();
  } catch (const EKilnEngineError& error) {
    if (keep_damaged_files_) {
      index_open_error_ = error.what();
      return;
    }
    const auto code = error.EngineCode();
    if ((code != KILN_OSENOENT && code != KILN_READERR) || data_file_->ReadOnly()) throw;
    index = NewIndexFile();
    index->CreateIndexFile();
    index_rebuild_needed_ = true;
  }
  index_file_ = std::move(index);
}

TIndexFile& TDataTable::RecreateIndexFile() {
  if (index_file_) index_file_->Close();
  index_file_.reset();
  auto index = NewIndexFile();
  index->CreateIndexFile();
  index_file_ = std::move(index);
  index_open_error_.clear();
  AttachJournal();
  return *index_file_;
}

void TDataTable::OpenBlobFile() {
  auto blob = std::make_unique<TBlobFile>(Engine(), this, password_);
  try {
    blob->SetFileName(BlobFileName());
    blob->SetTableName(name_);
    blob->SetInMemory(directory_.IsMemory());
    blob->SetExclusive(exclusive_);
    blob->SetTemporary(temporary_);
    blob->SetReadOnly(data_file_->ReadOnly());
    blob->SetBlockSize(data_file_->Header().blob_block_size);
    blob->SetEncrypted(data_file_->Encrypted());
    blob->Open();
  } catch (const EKilnEngineError& error) {
    if (!keep_damaged_files_) throw;
    blob_open_error_ = error.what();
    return;
  }
  blob_file_ = std::move(blob);
}

void TDataTable::ReadHeadersUnderReadLock(bool check_structure) {
  const bool took = locks_ != nullptr && locks_->ReadLock();
  try {
    RecoverAbandonedWrites();
    data_file_->ReadHeader();
    if (index_file_) index_file_->ReadHeader();
    if (blob_file_) blob_file_->ReadHeader();
    if (check_structure) data_file_->CheckStructure();
  } catch (...) {
    if (took) locks_->ReadUnlock();
    throw;
  }
  if (took) locks_->ReadUnlock();
}

void TDataTable::Close(bool forced, bool discard) {
  if (!forced) {
    if (use_count_ > 0) --use_count_;
    if (use_count_ > 0 || in_transaction_) return;
    if (!exclusive_ && directory_.KeepTablesOpen()) return;
  }
  if (!open_) return;
  if (in_transaction_) RollbackTransaction();
  if (IsLocal()) {
    if (exclusive_ && !read_only_) {
      if (temporary_ && discard)
        DiscardBuffers(false, false, false);
      else
        WriteBackEverything(false, false, false);
    }
    ReleaseLocks();
    CloseFiles();
  } else {
    index_file_.reset();
    data_file_.reset();
  }
  index_rebuild_needed_ = false;
  index_open_error_.clear();
  blob_open_error_.clear();
  written_since_open_ = false;
  use_count_ = 0;
  open_ = false;
}

void TDataTable::ReleaseLocks() {
  data_locks_.ReleaseAll();
  if (locks_ == nullptr) return;
  try {
    locks_->ReadUnlock();
    locks_->WriteUnlock(true);
  } catch (const EKilnEngineError&) {
    // Closing goes on; the descriptor's locks end with it at the latest.
  }
}

void TDataTable::CloseFiles() {
  for (TBufferedFile* file : Files())
    if (file != nullptr) file->SetJournal(nullptr);
  journal_.reset();
  stale_ = false;
  data_locks_.SetTarget(nullptr);
  data_lock_target_.reset();
  locks_ = nullptr;
  if (blob_file_) blob_file_->Close();
  if (index_file_) index_file_->Close();
  if (data_file_) data_file_->Close();
  blob_file_.reset();
  index_file_.reset();
  data_file_.reset();
}

// ---- Change detection and table locks

bool TDataTable::CheckForChanges() {
  if (!data_file_) return false;
  // HeaderChanged re-reads the header and the field definitions when the counter moved.
  if (!stale_ && !data_file_->HeaderChanged()) return false;
  // A counter that moved may be a writer's that died half-way; undoing its writes
  // marks the table stale, and a stale table reads its header again.
  RecoverAbandonedWrites();
  data_file_->DiscardAll();
  if (stale_) data_file_->ReadHeader();
  if (index_file_) {
    index_file_->ReadHeader();
    index_file_->DiscardAll();
  }
  if (blob_file_ && blob_file_->IsOpen()) {
    blob_file_->ReadHeader();
    blob_file_->DiscardAll();
  }
  stale_ = false;
  return true;
}

bool TDataTable::BeginRead(bool& newly_taken) {
  newly_taken = false;
  if (locks_ == nullptr || data_locks_.HoldsWholeTable()) return false;
  newly_taken = locks_->ReadLock();
  if (!newly_taken) return false;
  RecoverAbandonedWrites();
  return CheckForChanges();
}

bool TDataTable::BeginRead() {
  bool newly_taken = false;
  return BeginRead(newly_taken);
}

void TDataTable::EndRead() {
  if (locks_ != nullptr) locks_->ReadUnlock();
}

bool TDataTable::BeginWrite() {
  if (locks_ == nullptr) return false;
  bool changed = false;
  if (!data_locks_.HoldsWholeTable()) {
    if (locks_->Holds(TDataTableLocks::kWriteHeld)) return false;
    locks_->WriteLock(!in_transaction_);
    // Inside a transaction nobody else can have written: the transaction byte kept
    // every writer out, and a check would throw our own uncommitted blocks away.
    if (in_transaction_) return false;
    try {
      RecoverAbandonedWrites();
      changed = CheckForChanges();
    } catch (...) {
      EndWrite();
      throw;
    }
  }
  if (!in_transaction_ && Journaled()) journal_->Arm();
  return changed;
}

void TDataTable::EndWrite(bool failed) {
  if (!in_transaction_) {
    if (!failed && journal_ != nullptr) {
      // Every change ends with FlushBuffers, which commits; this only settles
      // writes made after it.
      try {
        journal_->Commit();
      } catch (const EKilnEngineError&) {
        failed = true;
      }
    }
    // A change that failed in its checks, before it touched anything, keeps the cache.
    if (failed && ChangeUnderWay()) AbandonWrites();
    if (journal_ != nullptr) journal_->Disarm();
  }
  try {
    if (locks_ != nullptr) locks_->WriteUnlock(!in_transaction_);
  } catch (const EKilnEngineError&) {
    // The lock goes with the descriptor at the latest.
  }
}

// ---- Journal

namespace {

// The change counter opens the data file's header.
std::uint32_t DiskChangeCounter(TEngineFile& file) {
  std::array<std::uint8_t, 4> bytes{};
  file.ReadAt(0, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return image::Load<std::uint32_t>(bytes.data());
}

void SetDiskChangeCounter(TEngineFile& file, std::uint32_t counter) {
  std::array<std::uint8_t, 4> bytes{};
  image::Store<std::uint32_t>(bytes.data(), counter);
  file.WriteAt(0, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

}  // namespace

void TDataTable::AttachJournal() {
  if (!IsLocal() || directory_.IsMemory() || temporary_ || read_only_by_attribute_) return;
  if (!journal_) journal_ = std::make_unique<TWriteJournal>(Engine(), ResolveFileName(DataFileName()) + ".jnl",
                                                            std::vector<TEngineFile*>{});
  const auto files = Files();
  for (std::size_t i = 0; i < files.size(); ++i) {
    journal_->SetFile(i, files[i]);
    if (files[i] != nullptr) files[i]->SetJournal(journal_.get());
  }
}

// Handles that read blocks without the read lock may hold blocks of an undone change,
// cached under a counter the undo brings back: the counter moves past every value it
// had during the change, so that every handle drops its cache. Read before the undo,
// written after it.
std::function<void()> TDataTable::CounterPastUndoneChange() {
  const std::uint32_t counter = DiskChangeCounter(*data_file_);
  return [this, counter] { SetDiskChangeCounter(*data_file_, counter + 1u); };
}

bool TDataTable::RecoverAbandonedWrites() {
  if (journal_ == nullptr || read_only_ || journal_->Started() || !journal_->Left()) return false;
  const bool took = locks_ != nullptr && locks_->HeldFlags() == 0 && locks_->ReadLock();
  bool recovered = false;
  try {
    recovered = journal_->Recover(CounterPastUndoneChange());
  } catch (...) {
    if (took) locks_->ReadUnlock();
    throw;
  }
  if (took) locks_->ReadUnlock();
  if (recovered) stale_ = true;
  return recovered;
}

bool TDataTable::ChangeUnderWay() const {
  if (journal_ != nullptr && journal_->Started()) return true;
  const auto files = Files();
  return std::any_of(files.begin(), files.end(), [](const TBufferedFile* file) {
    return file != nullptr && file->IsOpen() && file->HasModifiedBuffers();
  });
}

void TDataTable::AbandonWrites() {
  try {
    if (journal_ != nullptr && journal_->Started()) journal_->Rollback(CounterPastUndoneChange());
  } catch (const EKilnEngineError&) {
    // The journal stays on disk: whoever uses the table next applies it.
  }
  for (TBufferedFile* file : Files())
    if (file != nullptr && file->IsOpen()) file->DiscardAll();
  stale_ = true;
}

// ---- Buffers

bool TDataTable::FlushToDiskWanted(bool forced) const { return forced || ForceBufferFlush(); }

// Writes back the file's modified blocks and, when forced or changed, its header.
// True when anything reached the file.
bool TDataTable::FlushFile(TBufferedFile& file, bool force_header, bool trim) {
  bool written = file.WriteBack(false);
  // New index definitions move the index header's change counter, so that other
  // handles read them again.
  if (&file == index_file_.get() && index_file_->WriteDescriptors(false)) {
    written = true;
    force_header = true;
  }
  const std::uint32_t counter = file.ChangeCount();
  file.WriteHeader(force_header);
  const bool header_written = file.ChangeCount() != counter;
  if (trim) file.Trim();
  return written || header_written;
}

void TDataTable::FlushBuffers(bool trim, bool force_data_header, bool force_disk_flush, bool force_blob_header,
                              bool force_index_header) {
  if (read_only_ || !data_file_) return;
  if (in_transaction_) {
    data_file_->MarkHeaderChanged();
    return;
  }
  // Outside a write section (a commit, a close) the flush is a change of its own.
  const bool own_journal = Journaled() && !journal_->Armed();
  if (own_journal) journal_->Arm();
  try {
    WriteBackFiles(trim, force_data_header, force_disk_flush, force_blob_header, force_index_header);
    if (Journaled()) journal_->Commit();
  } catch (...) {
    if (own_journal) {
      AbandonWrites();
      journal_->Disarm();
    }
    throw;
  }
  if (own_journal) journal_->Disarm();
}

void TDataTable::WriteBackFiles(bool trim, bool force_data_header, bool force_disk_flush, bool force_blob_header,
                                bool force_index_header) {
  const std::uint32_t data_counter = data_file_->ChangeCount();
  const bool blocks_written = data_file_->WriteBack(false);
  // Written records always move the change counter, or other handles would go on
  // trusting their cached copies of them.
  data_file_->WriteHeader(force_data_header || blocks_written);
  const bool data_header_written = data_file_->ChangeCount() != data_counter;
  data_file_->WriteFieldDefinitions();
  const bool data_written = blocks_written || data_header_written;
  if (data_written && FlushToDiskWanted(force_disk_flush)) data_file_->FlushToDisk();
  if (trim) data_file_->Trim();

  bool companion_header_written = false;
  for (auto [file, force] :
       {std::pair<TBufferedFile*, bool>{index_file_.get(), force_index_header}, std::pair{blob_file_.get(), force_blob_header}}) {
    if (file == nullptr || !file->IsOpen()) continue;
    const std::uint32_t counter = file->ChangeCount();
    const bool written = FlushFile(*file, force, trim);
    companion_header_written = companion_header_written || file->ChangeCount() != counter;
    if (written && FlushToDiskWanted(force_disk_flush)) file->FlushToDisk();
  }
  if (companion_header_written && !data_header_written) {
    data_file_->WriteHeader(true);
    if (FlushToDiskWanted(force_disk_flush)) data_file_->FlushToDisk();
  }
}

void TDataTable::WriteBackEverything(bool force_data_header, bool force_disk_flush, bool trim) {
  const bool was_in_transaction = in_transaction_;
  in_transaction_ = false;
  try {
    FlushBuffers(trim, force_data_header, force_disk_flush, false, false);
  } catch (...) {
    in_transaction_ = was_in_transaction;
    throw;
  }
  in_transaction_ = was_in_transaction;
}

std::array<TBufferedFile*, 3> TDataTable::Files() const {
  return {data_file_.get(), index_file_.get(), blob_file_.get()};
}

void TDataTable::DiscardBuffers(bool trim, bool reread_headers, bool rebuild_index_cache) {
  for (TBufferedFile* file : Files()) {
    if (file == nullptr || !file->IsOpen()) continue;
    file->DiscardAll();
    // The buffer limit may have grown (a transaction's changes stay cached): a trim
    // brings it back to the file's own limit.
    if (trim) file->Trim();
    if (reread_headers) file->ReadHeader();
  }
  // The index file's structures (header values and index definitions) come from its
  // header and descriptor block; rebuilding them means reading both again.
  if (rebuild_index_cache && !reread_headers && index_file_ && index_file_->IsOpen()) index_file_->ReadHeader();
}

void TDataTable::FlushToDisk() {
  for (TBufferedFile* file : Files())
    if (file != nullptr && file->IsOpen()) file->FlushToDisk();
}

// ---- Transactions

void TDataTable::StartTransaction() {
  if (read_only_ || in_transaction_) return;
  if (IsLocal()) {
    if (exclusive_) WriteBackEverything(false, false, false);
    if (locks_ != nullptr) {
      if (directory_.RestrictedTransaction()) {
        if (locks_->TransLock()) CheckForChanges();
      } else {
        // The database transaction lock already covers this slot.
        locks_->SetCoveredByDatabaseTransaction(true);
        CheckForChanges();
      }
    }
  }
  in_transaction_ = true;
}

void TDataTable::CommitTransaction(bool force_flush, bool end) {
  if (!in_transaction_) return;
  if (IsLocal()) {
    const bool own_write_lock = locks_ != nullptr && directory_.RestrictedTransaction();
    if (own_write_lock) locks_->WriteLock(false);
    try {
      WriteBackEverything(true, force_flush, true);
    } catch (...) {
      if (own_write_lock) locks_->WriteUnlock(false);
      throw;
    }
    if (own_write_lock) locks_->WriteUnlock(false);
  }
  if (end) EndTransactionLocks();
}

void TDataTable::RollbackTransaction() {
  if (!in_transaction_) return;
  if (IsLocal()) DiscardBuffers(true, true, true);
  EndTransactionLocks();
}

void TDataTable::EndTransactionLocks() {
  in_transaction_ = false;
  if (!IsLocal()) return;
  data_locks_.ReleaseTransactionLocks();
  if (locks_ != nullptr && directory_.RestrictedTransaction()) locks_->TransUnlock();
}

}  // namespace kiln
