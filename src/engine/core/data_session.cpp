/*
 * Implements the engine-level session: turning directory paths into a canonical form and reusing
 * open directories by reference count, keeping an active password list backed by a pool of removed
 * entries, and asking a callback for table passwords that are missing. Every public operation
 * takes the recursive session lock, so the methods can call one another (FindTablePassword calls
 * FindPasswordByCheckValue, AddPassword calls FindPasswordByText) without deadlock. For remote
 * sessions, opening directories and changing passwords also go through the remote port.
 * password_changes_ counts every change to the active list and lets FindTablePassword tell whether
 * the callback changed anything.
 */
#include "engine/core/data_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/remote_session_port.h"
#include "platform/ansi_text.h"

namespace kiln {

namespace {

constexpr char kSeparator = '/';

// An empty path becomes "/". OpenDirectory swaps an empty trimmed path for the current directory
// before calling this.
std::string WithTrailingSeparator(std::string path) {
  if (path.empty() || path.back() != kSeparator) path.push_back(kSeparator);
  return path;
}

// getcwd fails with ERANGE while the buffer is too small, so the buffer doubles (4096, 8192, ...)
// until it fits. Any other failure falls back to ".", which becomes "./" in OpenDirectory.
std::string CurrentDirectory() {
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// Two spellings that differ only in letter case name one directory, unless both
// exist and are different directories (possible on a case-sensitive file system).
bool SameDirectoryPath(const std::string& a, const std::string& b) {
  // Spellings that differ in more than letter case are never the same directory.
  if (!SameText(a, b)) return false;
  if (a == b || a.empty()) return true;
  struct stat info_a, info_b;
  // When either path cannot be examined, for example when neither "/Data/" nor "/data/" exists, a
  // match that ignores case counts as the same directory.
  if (stat(a.c_str(), &info_a) != 0 || stat(b.c_str(), &info_b) != 0) return true;
  return info_a.st_dev == info_b.st_dev && info_a.st_ino == info_b.st_ino;
}

}  // namespace

// An empty TMPDIR counts as unset. TMPDIR="/var/tmp" gives "/var/tmp/".
std::string SystemTempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return WithTrailingSeparator(dir != nullptr && *dir != '\0' ? dir : "/tmp");
}

// The private directory is read once here, so later changes to TMPDIR do not affect this session.
TDataSession::TDataSession(TDataEngine& engine) : engine_(engine), private_directory_(SystemTempDirectory()) {}

TDataSession::~TDataSession() {
  timer_.SetEnabled(false);
  std::lock_guard guard(lock_);
  // Last opened first: later directories may refer to earlier ones' files.
  while (!directories_.empty()) directories_.pop_back();
}

// A remote session ignores `path` entirely. For "Memory" the path is used untrimmed and gets no
// separator; otherwise " /data " becomes "/data/". When an open directory is reused, the latest
// caller's keep_tables_open replaces the earlier setting.
TDataDirectory* TDataSession::OpenDirectory(const std::string& database_name, const std::string& path,
                                            bool match_by_name, bool keep_tables_open) {
  std::lock_guard guard(lock_);
  if (remote_) return OpenRemoteDirectory(database_name, keep_tables_open);
  std::string directory_path;
  if (SameText(database_name, "Memory")) {
    directory_path = path;
  } else {
    directory_path = Trim(path);
    if (directory_path.empty()) directory_path = CurrentDirectory();
    directory_path = WithTrailingSeparator(directory_path);
  }
  for (auto& directory : directories_) {
    if (!SameDirectoryPath(directory->Path(), directory_path)) continue;
    if (match_by_name && !SameText(directory->DatabaseName(), database_name)) continue;
    directory->AddReference();
    directory->SetKeepTablesOpen(keep_tables_open);
    return directory.get();
  }
  auto directory = std::make_unique<TDataDirectory>(*this, database_name, directory_path);
  directory->SetKeepTablesOpen(keep_tables_open);
  directories_.push_back(std::move(directory));
  return directories_.back().get();
}

// Release answering true marks the last reference. The remote port is told before the erase, so it
// still sees a live directory; the erase then destroys the directory through its unique_ptr.
void TDataSession::CloseDirectory(TDataDirectory* directory) {
  std::lock_guard guard(lock_);
  auto found = std::find_if(directories_.begin(), directories_.end(),
                            [directory](const auto& open) { return open.get() == directory; });
  if (found == directories_.end()) return;
  if (!(*found)->Release()) return;
  if (remote_ && remote_port_ != nullptr) remote_port_->CloseDirectory(**found);
  directories_.erase(found);
}

// The lookup by name does not need the port, so directories that are already open are still
// returned after the port has been cleared. If the port's OpenDirectory throws, the new directory
// is destroyed and is never listed.
TDataDirectory* TDataSession::OpenRemoteDirectory(const std::string& database_name, bool keep_tables_open) {
  for (auto& directory : directories_) {
    if (!SameText(directory->DatabaseName(), database_name)) continue;
    directory->AddReference();
    directory->SetKeepTablesOpen(keep_tables_open);
    return directory.get();
  }
  if (remote_port_ == nullptr) engine_.RaiseError(KILN_REMOTECONNECT, {.database = database_name});
  auto directory = std::make_unique<TDataDirectory>(*this, database_name, std::string());
  directory->SetKeepTablesOpen(keep_tables_open);
  remote_port_->OpenDirectory(*directory);
  directories_.push_back(std::move(directory));
  return directories_.back().get();
}

std::size_t TDataSession::DirectoryCount() const {
  std::lock_guard guard(lock_);
  return directories_.size();
}

// Empty texts and texts already active (after the same cut) are ignored without counting a change.
// An entry taken back from the pool keeps its cipher context, so no key schedule is computed
// again. The remote port gets the cut text.
void TDataSession::AddPassword(const std::string& text) {
  std::lock_guard guard(lock_);
  if (text.empty() || FindPasswordByText(text) != nullptr) return;
  std::string kept = text.substr(0, kMaxPasswordLength);
  auto pooled = std::find_if(password_pool_.begin(), password_pool_.end(),
                             [&kept](const auto& entry) { return entry->Text() == kept; });
  if (pooled != password_pool_.end()) {
    passwords_.push_back(std::move(*pooled));
    password_pool_.erase(pooled);
  } else {
    auto entry = std::make_unique<TDataPassword>(engine_.MakePassword(kept));
    entry->SetSession(this);
    passwords_.push_back(std::move(entry));
  }
  ++password_changes_;
  if (remote_ && remote_port_ != nullptr) remote_port_->AddPassword(kept);
}

// A removed entry moves to the pool instead of being destroyed, so a TDataPassword pointer
// returned earlier stays valid. An unknown text changes nothing.
void TDataSession::RemovePassword(const std::string& text) {
  std::lock_guard guard(lock_);
  std::string kept = text.substr(0, kMaxPasswordLength);
  auto found = std::find_if(passwords_.begin(), passwords_.end(),
                            [&kept](const auto& entry) { return entry->Text() == kept; });
  if (found == passwords_.end()) return;
  password_pool_.push_back(std::move(*found));
  passwords_.erase(found);
  ++password_changes_;
  if (remote_ && remote_port_ != nullptr) remote_port_->RemovePassword(kept);
}

// With no active passwords, neither the change counter nor the remote port is touched.
void TDataSession::RemoveAllPasswords() {
  std::lock_guard guard(lock_);
  if (passwords_.empty()) return;
  for (auto& entry : passwords_) password_pool_.push_back(std::move(entry));
  passwords_.clear();
  ++password_changes_;
  if (remote_ && remote_port_ != nullptr) remote_port_->RemoveAllPasswords();
}

// Tries the active passwords in the order they were added; each try deciphers the check value, and
// the first match wins.
TDataPassword* TDataSession::FindPasswordByCheckValue(const TPasswordCheck& check) {
  std::lock_guard guard(lock_);
  for (auto& entry : passwords_) {
    if (engine_.MatchesCheckValue(*entry, check)) return entry.get();
  }
  return nullptr;
}

TDataPassword* TDataSession::FindPasswordByText(const std::string& text) {
  std::lock_guard guard(lock_);
  std::string kept = text.substr(0, kMaxPasswordLength);
  for (auto& entry : passwords_) {
    if (entry->Text() == kept) return entry.get();
  }
  return nullptr;
}

std::size_t TDataSession::PasswordCount() const {
  std::lock_guard guard(lock_);
  return passwords_.size();
}

std::size_t TDataSession::PooledPasswordCount() const {
  std::lock_guard guard(lock_);
  return password_pool_.size();
}

// Example: the callback adds the right password and answers true; the counter has moved, so the
// second search finds it. If the callback only re-adds a text that is already active, the counter
// stays put and the loop ends. RaiseError does not return, so control never runs off the end.
TDataPassword& TDataSession::FindTablePassword(const TPasswordCheck& check, const std::string& table) {
  std::lock_guard guard(lock_);
  while (true) {
    if (TDataPassword* found = FindPasswordByCheckValue(check)) return *found;
    // A callback that answers true without adding anything would be asked forever.
    std::uint64_t changes = password_changes_;
    if (!password_callback_ || !password_callback_(*this, table) || changes == password_changes_) break;
  }
  engine_.RaiseError(KILN_NOTSUFFTABLERIGHTS, {.table = table});
}

}  // namespace kiln
