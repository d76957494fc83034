#include "engine/file/write_journal.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/core/data_engine.h"
#include "engine/file/engine_file.h"

namespace kiln {

namespace {

constexpr char kMagic[8] = {'K', 'I', 'L', 'N', 'J', 'N', 'L', '1'};
constexpr std::size_t kEntryHeaderSize = 4 + 8 + 4;

void PutLE(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t GetLE(const std::uint8_t* bytes, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return value;
}

// A journal is open in one process at a time. Writers are kept apart by the table's
// write lock, but recoveries run under the shared read lock, and a writer that was
// killed may still hold the journal's descriptor for a moment after the kernel
// released its table lock: a busy journal is waited for, for a bounded time.
int OpenJournal(TOSFile& file, const std::string& path, const OSFileOptions& options) {
  constexpr auto kPatience = std::chrono::seconds(30);
  const auto until = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    const int error = file.Open(path, options);
    if (error != EBUSY || std::chrono::steady_clock::now() >= until) return error;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

TWriteJournal::TWriteJournal(TDataEngine& engine, std::string path, std::vector<TEngineFile*> files)
    : engine_(engine), path_(std::move(path)), files_(std::move(files)) {}

// A journal still open belongs to writes that neither committed nor rolled back: it
// stays on disk for the next user of the table to recover.
TWriteJournal::~TWriteJournal() = default;

void TWriteJournal::SetFile(std::size_t number, TEngineFile* file) {
  if (number >= files_.size()) files_.resize(number + 1, nullptr);
  files_[number] = file;
}

std::size_t TWriteJournal::NumberOf(const TEngineFile& file) const {
  for (std::size_t i = 0; i < files_.size(); ++i)
    if (files_[i] == &file) return i;
  return files_.size();
}

void TWriteJournal::Raise(std::uint16_t code, int os_error) const {
  if (os_error != 0) engine_.MapOSError(os_error);
  engine_.RaiseError(code, ErrorArgs{.table = path_});
}

void TWriteJournal::Start() {
  start_sizes_.assign(files_.size(), 0);
  std::vector<std::uint8_t> header(kMagic, kMagic + sizeof kMagic);
  PutLE(header, files_.size(), 4);
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (files_[i] != nullptr && files_[i]->IsOpen()) start_sizes_[i] = files_[i]->GetSize();
    PutLE(header, start_sizes_[i], 8);
  }
  OSFileOptions options;
  options.create = true;
  options.as_spelled = true;
  if (int error = OpenJournal(file_, path_, options); error != 0) Raise(KILN_WRITEERR, error);
  end_ = 0;
  Append(header);
}

void TWriteJournal::Append(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  if (int error = file_.WriteAt(end_, bytes.data(), bytes.size(), done); error != 0) {
    // Whatever part of the entry got there protects nothing: cut it off, so that a
    // later entry cannot follow a torn one.
    file_.Truncate(end_);
    Raise(KILN_WRITEERR, error);
  }
  end_ += done;
}

void TWriteJournal::BeforeWrite(const TEngineFile& target, std::uint64_t offset, std::uint32_t count) {
  if (!armed_) return;
  const std::size_t number = NumberOf(target);
  if (number >= files_.size()) return;
  if (!Started()) Start();
  TEngineFile& file = *files_[number];
  const std::uint64_t old_size = start_sizes_[number];
  if (offset >= old_size) return;
  const std::uint64_t end = count == 0 ? old_size : std::min<std::uint64_t>(old_size, offset + count);
  const auto length = static_cast<std::uint32_t>(end - offset);
  std::vector<std::uint8_t> entry;
  entry.reserve(kEntryHeaderSize + length);
  PutLE(entry, number, 4);
  PutLE(entry, offset, 8);
  PutLE(entry, length, 4);
  entry.resize(kEntryHeaderSize + length);
  // Bytes past the current end (a file cut earlier in the same change) read as
  // zeros; the recovery cuts the file back to its old size anyway. Where the
  // file is mapped, the mapping gives the same bytes as a read, without the call.
  file.ReadThroughMapping(offset, entry.data() + kEntryHeaderSize, length, true);
  Append(entry);
}

void TWriteJournal::Commit() {
  if (!Started()) return;
  // An empty journal undoes nothing: once it is cut the change stands, even when
  // the file cannot be removed.
  if (int error = file_.Truncate(0); error != 0) Raise(KILN_WRITEERR, error);
  file_.Close();
  RemoveFile(path_);
}

void TWriteJournal::Rollback(const std::function<void()>& settle) {
  if (!Started()) return;
  file_.Close();
  Recover(settle);
}

bool TWriteJournal::Left() const { return FileExistsAsSpelled(path_); }

bool TWriteJournal::Recover(const std::function<void()>& settle) {
  if (Started()) return false;  // our own writes in progress: Rollback undoes them
  TOSFile journal;
  OSFileOptions options;
  options.read_only = true;
  // Two recoveries at once would undo each other's progress: each writes the saved
  // bytes latest first, so a slower one puts back bytes the faster one had already
  // undone, under readers of the recovered state.
  options.exclusive = true;
  options.as_spelled = true;
  if (int error = OpenJournal(journal, path_, options); error != 0) {
    if (error == ENOENT) return false;
    Raise(KILN_READERR, error);
  }
  std::uint64_t size = 0;
  std::vector<std::uint8_t> bytes;
  std::size_t done = 0;
  if (int error = journal.Size(size); error != 0) Raise(KILN_READERR, error);
  bytes.resize(size);
  if (int error = journal.ReadAt(0, bytes.data(), bytes.size(), done); error != 0) Raise(KILN_READERR, error);
  bytes.resize(done);
  const bool was_armed = armed_;
  armed_ = false;
  try {
    Apply(bytes);
    if (settle) settle();
  } catch (...) {
    armed_ = was_armed;
    throw;
  }
  armed_ = was_armed;
  // Removed while still open, so that a recovery waiting for it finds it gone.
  if (int error = RemoveFile(path_); error != 0 && error != ENOENT) Raise(KILN_WRITEERR, error);
  return true;
}

void TWriteJournal::Apply(const std::vector<std::uint8_t>& journal) {
  const std::size_t header = sizeof kMagic + 4;
  if (journal.size() < header || std::memcmp(journal.data(), kMagic, sizeof kMagic) != 0) return;
  const std::uint64_t count = GetLE(journal.data() + sizeof kMagic, 4);
  // A header cut short: the journal was being started, no table file was written yet.
  if (count > files_.size() || journal.size() < header + 8 * count) return;
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t i = 0; i < count; ++i) sizes.push_back(GetLE(journal.data() + header + 8 * i, 8));

  struct Entry {
    std::size_t file, at;
    std::uint64_t offset;
    std::uint32_t length;
  };
  std::vector<Entry> entries;
  for (std::size_t at = header + 8 * count; journal.size() - at >= kEntryHeaderSize;) {
    Entry entry{static_cast<std::size_t>(GetLE(&journal[at], 4)), at + kEntryHeaderSize, GetLE(&journal[at + 4], 8),
                static_cast<std::uint32_t>(GetLE(&journal[at + 12], 4))};
    if (journal.size() - entry.at < entry.length || entry.file >= count) break;
    entries.push_back(entry);
    at = entry.at + entry.length;
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    TEngineFile* file = files_[it->file];
    if (file != nullptr && file->IsOpen() && it->length > 0) file->WriteAt(it->offset, &journal[it->at], it->length);
  }
  for (std::size_t i = 0; i < count; ++i) {
    TEngineFile* file = files_[i];
    if (file != nullptr && file->IsOpen() && file->GetSize() > sizes[i]) file->WriteAt(sizes[i], nullptr, 0);
  }
}

}  // namespace kiln
