/*
 * Implements the registry on two name-sorted lists of base files. Each operation takes the list's
 * lock and finds the trimmed name by binary search. It then either works on the registered base
 * file or builds one through NewFile and inserts it at the position the search returned, which
 * keeps the list sorted. Opens and creates hand back the base file and a handle id. A close drops
 * the handle and removes the entry when the file's kind allows it, and a rename moves the entry to
 * its new sorted place. Failures come back as negated engine error codes.
 */
#include "engine/file/file_registry.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "access/engine_error.h"
#include "engine/core/data_engine.h"
#include "engine/file/base_file.h"
#include "engine/file/memory_file.h"
#include "engine/file/physical_file.h"
#include "platform/ansi_text.h"
#include "platform/os_file.h"

namespace kiln {

namespace {

// Every registry operation returns an engine error as its negative value, so the caller can tell
// it apart from handle ids (>= 1) and from 0.
constexpr std::int32_t Negated(EngineErrorCode code) { return -static_cast<std::int32_t>(code); }

// Takes the kernel thread id, drops any sign and keeps at most its first five decimal digits. For
// example, id 1234567 gives "12345", and id 4021 stays "4021".
std::string ThreadIdDigits() {
  long id = ::syscall(SYS_gettid);
  std::string digits = std::to_string(id < 0 ? -id : id);
  return digits.substr(0, 5);
}

}  // namespace

// Starts from the offset for the default lock base and record count. Only physical files built
// after SetShareLockOffset see a new value, because NewFile copies the offset into each
// TPhysicalFile.
TFileRegistry::TFileRegistry(TDataEngine& engine)
    : engine_(engine), share_lock_offset_(ShareLockOffset(kDefaultLockBase, kDefaultMaxRecordCount)) {}

TFileRegistry::~TFileRegistry() { FreeAll(); }

void TFileRegistry::SetShareLockOffset(std::uint64_t offset) { share_lock_offset_ = offset; }

std::uint64_t TFileRegistry::ShareLockOffsetInUse() const { return share_lock_offset_; }

// lower_bound needs the list sorted by AnsiCompareText of the names; every insertion keeps that
// order by using a position returned from here. The result is the first entry not less than the
// key, and it counts as found only when it compares equal. For example, " orders.dat " is searched
// as "orders.dat".
TFileRegistry::Position TFileRegistry::Search(FileList& list, const std::string& name, bool& found) {
  std::string key = Trim(name);
  auto at = std::lower_bound(list.files.begin(), list.files.end(), key,
                             [](const std::unique_ptr<TBaseFile>& file, const std::string& value) {
                               return AnsiCompareText(file->FileName(), value) < 0;
                             });
  found = at != list.files.end() && AnsiCompareText((*at)->FileName(), key) == 0;
  return at;
}

// The base file stores the trimmed name; a physical one takes the share-lock offset current at
// this moment.
std::unique_ptr<TBaseFile> TFileRegistry::NewFile(const std::string& name, bool in_memory) {
  if (in_memory) return std::make_unique<TMemoryFile>(engine_, Trim(name));
  return std::make_unique<TPhysicalFile>(engine_, Trim(name), share_lock_offset_.load());
}

bool TFileRegistry::FileExists(const std::string& name, bool in_memory) {
  FileList& list = ListFor(in_memory);
  std::lock_guard guard(list.lock);
  bool found = false;
  Search(list, name, found);
  // A registered name exists in either list. An unregistered memory name cannot exist on disk, so
  // only physical names fall through to the disk check (made while the lock is held).
  if (found || in_memory) return found;
  return IsExistingFile(Trim(name));
}

TBaseFile* TFileRegistry::FindFile(const std::string& name, bool in_memory) {
  FileList& list = ListFor(in_memory);
  std::lock_guard guard(list.lock);
  bool found = false;
  Position at = Search(list, name, found);
  return found ? at->get() : nullptr;
}

std::size_t TFileRegistry::RegisteredCount(bool in_memory) {
  FileList& list = ListFor(in_memory);
  std::lock_guard guard(list.lock);
  return list.files.size();
}

std::int32_t TFileRegistry::OpenEngineFile(const std::string& name, bool in_memory, bool hidden, bool temporary,
                                           bool exclusive, bool& read_only, bool& read_only_by_attribute,
                                           TBaseFile*& base_file) {
  base_file = nullptr;
  read_only_by_attribute = false;
  FileList& list = ListFor(in_memory);
  std::lock_guard guard(list.lock);
  bool found = false;
  Position at = Search(list, name, found);
  std::int32_t handle = 0;
  TBaseFile* file = nullptr;
  bool effective_read_only = read_only;
  if (found) {
    file = at->get();
    // No handle is open on this entry, so this request's flags become the base file's flags. The
    // base file may still downgrade to read-only when it opens.
    if (file->HandleCount() == 0) {
      file->SetExclusive(exclusive);
      file->SetTemporary(temporary);
      file->SetHidden(hidden);
      file->SetReadOnly(read_only);
      handle = file->Open();
      effective_read_only = file->ReadOnly();
    } else {
      // Any exclusive opener, existing or requested, refuses the other. Later openers do not
      // change the base file's flags.
      if (file->Exclusive() || exclusive) return Negated(KILN_OSEACCES);
      handle = file->Open();
      // A physical file has one descriptor: what it cannot write, no opener can.
      effective_read_only = read_only || (!in_memory && file->ReadOnly());
    }
    // A failed open leaves base_file null and `read_only` as requested.
    if (handle < 0) return handle;
  } else {
    // Memory files come into being only through CreateEngineFile, so an unregistered memory name
    // is missing.
    if (in_memory) return Negated(KILN_OSENOENT);
    std::unique_ptr<TBaseFile> created = NewFile(name, in_memory);
    created->SetExclusive(exclusive);
    created->SetTemporary(temporary);
    created->SetHidden(hidden);
    created->SetReadOnly(read_only);
    handle = created->Open();
    // The unregistered base file is destroyed here, so a failed open leaves nothing in the list.
    if (handle < 0) return handle;
    file = created.get();
    effective_read_only = file->ReadOnly();
    // `at` is still valid because the lock has been held since Search and the list has not
    // changed.
    list.files.insert(at, std::move(created));
  }
  read_only = effective_read_only;
  read_only_by_attribute = file->ReadOnlyByAttribute();
  base_file = file;
  return handle;
}

std::int32_t TFileRegistry::CreateEngineFile(const std::string& name, bool in_memory, bool hidden, bool temporary,
                                             TBaseFile*& base_file) {
  base_file = nullptr;
  FileList& list = ListFor(in_memory);
  std::lock_guard guard(list.lock);
  bool found = false;
  Position at = Search(list, name, found);
  if (found) {
    TBaseFile* file = at->get();
    // A file with open handles cannot be emptied. An idle entry is reused with its flags reset
    // before CreateNew.
    if (file->HandleCount() > 0) return Negated(KILN_OSEACCES);
    file->SetTemporary(temporary);
    file->SetHidden(hidden);
    file->SetExclusive(false);
    file->SetReadOnly(false);
    std::int32_t handle = file->CreateNew();
    if (handle > 0) base_file = file;
    return handle;
  }
  // Exclusive and read-only are not set here; TPhysicalFile::CreateNew marks the file exclusive
  // and writable itself.
  std::unique_ptr<TBaseFile> created = NewFile(name, in_memory);
  created->SetTemporary(temporary);
  created->SetHidden(hidden);
  std::int32_t handle = created->CreateNew();
  if (handle < 0) return handle;
  base_file = created.get();
  list.files.insert(at, std::move(created));
  return handle;
}

// The entry is found by pointer with a linear scan rather than by name, so a renamed or
// differently spelt name does not matter.
std::int32_t TFileRegistry::CloseEngineFile(TBaseFile* base_file, bool in_memory, std::uint32_t handle) {
  FileList& list = ListFor(in_memory);
  std::lock_guard guard(list.lock);
  auto at = std::find_if(list.files.begin(), list.files.end(),
                         [&](const std::unique_ptr<TBaseFile>& file) { return file.get() == base_file; });
  if (base_file == nullptr || at == list.files.end()) return Negated(KILN_OSENOENT);
  base_file->Close(handle);
  // Other handles remain, so the shared base file stays registered.
  if (base_file->HandleCount() > 0) return 0;
  // A non-temporary memory file keeps its content in the registry after its last close.
  if (in_memory && !base_file->Temporary()) return 0;
  // A physical temporary file removed itself from disk when its descriptor closed.
  if (in_memory) base_file->Delete();
  // Erasing destroys the base file, since the list owns it.
  list.files.erase(at);
  return 0;
}

std::int32_t TFileRegistry::RenameEngineFile(const std::string& old_name, bool in_memory,
                                             const std::string& new_name) {
  FileList& list = ListFor(in_memory);
  std::lock_guard guard(list.lock);
  bool new_found = false;
  Search(list, new_name, new_found);
  // A registered target name refuses the rename. The comparison ignores case, so renaming "a.dat"
  // to "A.dat" is refused as well.
  if (new_found) return Negated(KILN_OSEACCES);
  bool old_found = false;
  Position at = Search(list, old_name, old_found);
  // An unregistered physical name is renamed directly on disk; no base file is involved.
  if (!old_found) {
    if (in_memory) return Negated(KILN_OSENOENT);
    if (int error = RenameFile(Trim(old_name), Trim(new_name)); error != 0)
      return -static_cast<std::int32_t>(engine_.MapOSError(error));
    return 0;
  }
  if ((*at)->HandleCount() > 0) return Negated(KILN_OSEACCES);
  if (std::int32_t result = (*at)->Rename(Trim(new_name)); result < 0) return result;
  // The entry is taken out and reinserted at the new name's sorted place, which keeps the
  // binary-search order. The name is set again because TMemoryFile::Rename does not store it.
  std::unique_ptr<TBaseFile> file = std::move(*at);
  list.files.erase(at);
  file->SetFileName(Trim(new_name));
  bool found = false;
  Position target = Search(list, file->FileName(), found);
  list.files.insert(target, std::move(file));
  return 0;
}

std::int32_t TFileRegistry::DeleteEngineFile(const std::string& name, bool in_memory) {
  FileList& list = ListFor(in_memory);
  std::lock_guard guard(list.lock);
  bool found = false;
  Position at = Search(list, name, found);
  // A registered file must have no handles. Its base file deletes the content, then the entry is
  // erased.
  if (found) {
    if ((*at)->HandleCount() > 0) return Negated(KILN_OSEACCES);
    if (std::int32_t result = (*at)->Delete(); result < 0) return result;
    list.files.erase(at);
    return 0;
  }
  if (in_memory) return Negated(KILN_OSENOENT);
  // An unregistered physical name is removed from disk directly.
  if (int error = RemoveFile(Trim(name)); error != 0) return -static_cast<std::int32_t>(engine_.MapOSError(error));
  return 0;
}

// With directory "tmp", extension ".tmp" and thread id 4021, the names tried are "tmp/40210.tmp",
// then "tmp/40211.tmp", and so on. Each probe takes the list lock on its own, and the loop ends at
// the first name not found.
std::string TFileRegistry::MakeTempFileName(const std::string& directory, const std::string& extension,
                                            bool in_memory) {
  std::string prefix = Trim(directory);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  prefix += ThreadIdDigits();
  for (std::uint64_t sequence = 0;; ++sequence) {
    std::string name = prefix + std::to_string(sequence) + extension;
    if (!FileExists(name, in_memory)) return name;
  }
}

// Clearing the lists destroys every base file. The destructor calls this too, and a second call
// finds empty lists.
void TFileRegistry::FreeAll() {
  for (FileList* list : {&physical_, &memory_}) {
    std::lock_guard guard(list->lock);
    list->files.clear();
  }
}

}  // namespace kiln
