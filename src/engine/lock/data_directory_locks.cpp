/*
 * Keeps a directory's lock file open and the in-memory slot list in step with the table names
 * stored in it, and takes byte-range locks on that file. Slot numbers are positions in slots_:
 * ReadSlotsIfChanged adds slots for names other processes appended since the cached change
 * counter, and AppendAndWrite adds new names and rewrites the whole image. Name lists are read and
 * written under the lock-file read or write lock. When file_ is null, every lock call succeeds and
 * slots live in memory only.
 */
#include "engine/lock/data_directory_locks.h"

#include "access/engine_error.h"
#include "engine/core/data_engine.h"
#include "engine/lock/lock_file_image.h"
#include "platform/ansi_text.h"

namespace kiln {

namespace {

// Releases the lock-file write lock when a step between lock and unlock raises.
class TLockFileWriteSection {
 public:
  // If LockFileWriteLock raises, the object is never constructed and its destructor does not run,
  // so nothing is released.
  explicit TLockFileWriteSection(TDataDirectoryLocks& locks) : locks_(locks) { locks_.LockFileWriteLock(); }
  ~TLockFileWriteSection() {
    // Release is used rather than LockFileWriteUnlock because the latter raises, and raising from
    // a destructor during unwinding would terminate the program.
    if (!released_) locks_.Release(locks_.Settings().ranges.LockFileWriteLock());
  }
  void Unlock() {
    // Set before unlocking so a raising unlock does not make the destructor release a second time.
    released_ = true;
    locks_.LockFileWriteUnlock();
  }

 private:
  TDataDirectoryLocks& locks_;
  bool released_ = false;
};

}  // namespace

TDataDirectoryLocks::TDataDirectoryLocks(TDataEngine& engine, std::string display_name,
                                         TDirectoryLockSettings settings)
    : engine_(engine), display_name_(std::move(display_name)), settings_(settings) {}

TDataDirectoryLocks::~TDataDirectoryLocks() = default;

void TDataDirectoryLocks::Raise(std::uint16_t code, const std::string& table) const {
  engine_.RaiseError(code, {.table = table, .database = display_name_});
}

void TDataDirectoryLocks::OpenLockFile(TLockFileOpener& opener) {
  CloseLockFile();
  if (!opener.Exists()) {
    if (auto created = opener.CreateNew()) {
      FillNewFile(std::move(created), opener.TableFileNames());
    } else if (!opener.Exists()) {
      return;  // neither there nor creatable: locking disabled
    }
    // Otherwise another process created it a moment ago; use theirs.
  }
  std::unique_ptr<TLockFileStore> file;
  // At most 11 tries with a 100 ms sleep between them and none after the last, so the wait is at
  // most about 1,000 ms.
  for (int attempt = 1; attempt <= kOpenAttempts && !file; ++attempt) {
    file = opener.OpenShared();
    if (!file && attempt < kOpenAttempts) SleepMilliseconds(kOpenWaitMs);
  }
  // file_ is still null from CloseLockFile here, which disables locking.
  if (!file || file->ReadOnlyByAttribute()) return;
  file_ = std::move(file);
  if (slots_.empty()) {
    LockFileReadLock();
    try {
      ReadSlotsIfChanged();
    } catch (...) {
      // Release is used instead of LockFileReadUnlock so the original error is the one that
      // propagates; read_draw_ is already set because the raise can only come after the lock.
      Release(settings_.ranges.LockFileReadLock(read_draw_));
      throw;
    }
    LockFileReadUnlock();
  }
}

// A new file is filled under the lock-file write lock and merged with whatever a
// process that opened it meanwhile has appended, so no slot is ever lost. The file
// is closed again afterwards and opened shared like an existing one.
void TDataDirectoryLocks::FillNewFile(std::unique_ptr<TLockFileStore> file,
                                      const std::vector<std::string>& table_names) {
  // file_ briefly holds the new file so the lock and slot helpers act on it.
  file_ = std::move(file);
  try {
    TLockFileWriteSection section(*this);
    // Reading first picks up names appended by a process that opened the file after it was
    // created.
    ReadSlotsIfChanged();
    AppendAndWrite(table_names);
    section.Unlock();
  } catch (...) {
    file_.reset();
    throw;
  }
  file_.reset();
}

void TDataDirectoryLocks::AttachLockFile(std::unique_ptr<TLockFileStore> file) {
  CloseLockFile();
  if (file && file->ReadOnlyByAttribute()) file.reset();
  file_ = std::move(file);
}

void TDataDirectoryLocks::CloseLockFile() { file_.reset(); }

bool TDataDirectoryLocks::TryLock(const TLockRange& range) { return file_ == nullptr || file_->Lock(range); }

bool TDataDirectoryLocks::Release(const TLockRange& range) { return file_ == nullptr || file_->Unlock(range); }

void TDataDirectoryLocks::LockFileReadLock() {
  std::uint32_t draw = 0;
  // A new byte is drawn on each attempt, so a conflict on one byte can be avoided on the next try.
  const bool locked = RetryLock(settings_.lock_file, [&] {
    draw = DrawReadLockByte();
    return TryLock(settings_.ranges.LockFileReadLock(draw));
  });
  if (!locked) Raise(KILN_LOCKREADLOCK);
  // The byte is remembered so LockFileReadUnlock releases the same one.
  read_draw_ = draw;
}

void TDataDirectoryLocks::LockFileReadUnlock() {
  if (!Release(settings_.ranges.LockFileReadLock(read_draw_))) Raise(KILN_LOCKREADUNLOCK);
}

void TDataDirectoryLocks::LockFileWriteLock() {
  const TLockRange range = settings_.ranges.LockFileWriteLock();
  if (!RetryLock(settings_.lock_file, [&] { return TryLock(range); })) Raise(KILN_LOCKWRITELOCK);
}

void TDataDirectoryLocks::LockFileWriteUnlock() {
  if (!Release(settings_.ranges.LockFileWriteLock())) Raise(KILN_LOCKWRITEUNLOCK);
}

void TDataDirectoryLocks::ReadSlotsIfChanged() {
  const std::string head = file_->ReadAt(0, TLockFileImage::kHeaderSize);
  // A missing counter counts as 0. On the first call cached_counter_ is empty, which never equals
  // a value, so the names are always read once.
  const std::int32_t counter = TLockFileImage::DecodeChangeCounter(head).value_or(0);
  if (cached_counter_ == counter) return;
  std::string bytes = head;
  // L counts its own four bytes, so the image ends at L + 4. For names "A" and "BC", L = 4 + 2 + 3
  // = 9, and 13 bytes are read.
  if (const auto length = TLockFileImage::DecodeNameAreaLength(head); length && *length > 4)
    bytes = file_->ReadAt(0, static_cast<std::uint32_t>(*length) + 4);
  else if (head.size() < TLockFileImage::kHeaderSize)
    bytes.clear();  // a file nobody has written yet holds no slots
  const auto image = TLockFileImage::Decode(bytes);
  if (!image) Raise(KILN_HEADERCORRUPT);
  cached_counter_ = counter;
  // Only names past the known count are added. This relies on the file's names never being removed
  // or reordered.
  for (std::size_t i = slots_.size(); i < image->names.size(); ++i) AddSlot(image->names[i]);
}

bool TDataDirectoryLocks::AppendSlotNames(const std::vector<std::string>& names) {
  bool appended = false;
  for (const auto& name : names) {
    if (FindSlot(name) != nullptr) continue;
    if (slots_.size() >= TLockRanges::kMaxSlots) Raise(KILN_DATABASEFULL, name);
    if (name.size() > TLockFileImage::kMaxNameLength) Raise(KILN_INTERNALLIMIT, name);
    AddSlot(name);
    appended = true;
  }
  return appended;
}

void TDataDirectoryLocks::AppendAndWrite(const std::vector<std::string>& names) {
  const std::size_t known = slots_.size();
  try {
    if (AppendSlotNames(names)) WriteSlots();
  } catch (...) {
    // Rolls back the slots added before the raise, such as names before the one that hit a limit.
    slots_.resize(known);  // slots the file does not have must not stay numbered
    throw;
  }
}

void TDataDirectoryLocks::WriteSlots() {
  TLockFileImage image;
  image.change_counter = TLockFileImage::NextChangeCounter(cached_counter_.value_or(0));
  for (const auto& slot : slots_) image.names.push_back(slot->TableName());
  file_->WriteAtStartAndFlush(image.Encode());
  // Caching our own counter stops the next ReadSlotsIfChanged from rereading what we just wrote.
  cached_counter_ = image.change_counter;
}

void TDataDirectoryLocks::AddSlot(std::string name) {
  // The 1-based position matches the name's index in the file image.
  const auto number = static_cast<std::uint32_t>(slots_.size() + 1);
  slots_.push_back(std::make_unique<TDataTableLocks>(*this, number, std::move(name)));
  // A slot added during a database transaction starts out covered like the others.
  if (database_transaction_) slots_.back()->SetCoveredByDatabaseTransaction(true);
}

TDataTableLocks* TDataDirectoryLocks::FindSlot(std::string_view table_name) const {
  for (const auto& slot : slots_)
    if (SameText(slot->TableName(), table_name)) return slot.get();
  return nullptr;
}

TDataTableLocks& TDataDirectoryLocks::GetTableLocks(std::string_view table_name) {
  const std::string name(table_name);
  if (LockingDisabled()) {
    AppendSlotNames({name});
    // FindSlot cannot be null here, because AppendSlotNames either found the name, added it, or
    // raised.
    return *FindSlot(name);
  }
  TLockFileWriteSection section(*this);
  ReadSlotsIfChanged();
  AppendAndWrite({name});
  // The reference stays valid after later appends, because each slot is held by a unique_ptr.
  TDataTableLocks& slot = *FindSlot(name);
  section.Unlock();
  return slot;
}

void TDataDirectoryLocks::LockDatabaseForTransaction() {
  if (database_transaction_) return;
  const TLockRange range = settings_.ranges.DatabaseTransactionLock();
  if (!RetryLock(settings_.table_trans, [&] { return TryLock(range); })) Raise(KILN_TRANSLOCK);
  database_transaction_ = true;
  for (const auto& slot : slots_) slot->SetCoveredByDatabaseTransaction(true);
}

void TDataDirectoryLocks::UnlockDatabaseForTransaction() {
  if (!database_transaction_) return;
  // The state is cleared before releasing, so a raise for a failed release still leaves the lock
  // treated as gone.
  database_transaction_ = false;
  for (const auto& slot : slots_) slot->SetCoveredByDatabaseTransaction(false);
  if (!Release(settings_.ranges.DatabaseTransactionLock())) Raise(KILN_TRANSUNLOCK);
}

void TDataDirectoryLocks::WriteLockDatabase() {
  const TLockRange range = settings_.ranges.DatabaseWriteLock();
  if (!RetryLock(settings_.table_write, [&] { return TryLock(range); })) Raise(KILN_TRANSLOCK);
}

void TDataDirectoryLocks::WriteUnlockDatabase() {
  if (!Release(settings_.ranges.DatabaseWriteLock())) Raise(KILN_TRANSUNLOCK);
}

}  // namespace kiln
