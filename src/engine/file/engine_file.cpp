/*
 * Wraps a base file obtained from the engine's file registry. It opens, creates, closes, deletes
 * and renames the file, and does reads, writes and seeks that raise engine errors on failure. It
 * also copies the whole file to a backup file or a stream and back. Positioned transfers seek and
 * then transfer under the base file's file lock, because every transfer moves the one shared file
 * position. A copy is either the raw bytes, or a marker and a level byte followed by zlib chunks,
 * each chunk led by a 4-byte little-endian length.
 */
#include "engine/file/engine_file.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/file/write_journal.h"
#include "engine/file/base_file.h"

namespace kiln {

namespace {

// Holds a base file's file lock section for a scope.
class FileLockScope {
 public:
  // The lock is entered on construction and left on destruction, so an error raised inside the
  // scope still releases it.
  explicit FileLockScope(TEngineFile& file) : file_(file) { file_.EnterFileLock(); }
  ~FileLockScope() { file_.LeaveFileLock(); }
  FileLockScope(const FileLockScope&) = delete;
  FileLockScope& operator=(const FileLockScope&) = delete;

 private:
  TEngineFile& file_;
};

// Reports a copy's progress at 0, at 100 and at every growth by at least `step`.
class ProgressReporter {
 public:
  ProgressReporter(const TCopyProgress& progress, std::string file_name, std::uint64_t total)
      : progress_(progress), file_name_(std::move(file_name)), total_(total) {}

  // The percent is done (clamped to total) × 100 / total, and a total of 0 counts as 100. Example:
  // with a step of 10 and 0 last emitted, 15 of 100 emits 15, then 20 of 100 emits nothing (20 −
  // 15 < 10), and 100 always emits once.
  void Report(std::uint64_t done) {
    if (!progress_.callback) return;
    int percent = total_ == 0 ? 100 : static_cast<int>(std::min<std::uint64_t>(done, total_) * 100 / total_);
    if (last_ < 0) Emit(0);
    bool due = percent == 100 ? last_ != 100 : percent - last_ >= std::max(progress_.step, 1);
    if (due) Emit(percent);
  }

 private:
  void Emit(int percent) {
    progress_.callback(file_name_, percent);
    last_ = percent;
  }

  const TCopyProgress& progress_;
  std::string file_name_;
  std::uint64_t total_;
  // −1 means nothing emitted yet, so the first Report emits 0.
  int last_ = -1;
};

// Little-endian: 0x0000012C is stored as 2C 01 00 00, and GetInt32 reads the same order back.
void PutInt32(std::uint8_t* target, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) target[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetInt32(const std::uint8_t* source) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(source[i]) << (8 * i);
  return value;
}

// Only levels 1 to 9 give a compressed copy; 0, negatives and larger values give a plain copy.
bool IsCompressionLevel(int level) { return level >= 1 && level <= 9; }

using PutBytes = std::function<void(const void*, std::uint32_t)>;
// Fills up to `count` bytes; returns how many it got (fewer only at the end).
using GetBytes = std::function<std::uint32_t(void*, std::uint32_t)>;

}  // namespace

TEngineFile::TEngineFile(TDataEngine& engine) : engine_(engine) {}

// Errors from closing are swallowed because a destructor must not throw.
TEngineFile::~TEngineFile() {
  try {
    TEngineFile::Close();
  } catch (...) {
  }
}

std::string TEngineFile::GetFileName() const { return file_name_; }

void TEngineFile::RaiseFileError(EngineErrorCode code) const {
  engine_.RaiseError(code, ErrorArgs{.table = file_name_});
}

// A closed file, or one without a base file, raises KILN_OSEBADF after recording EBADF as the OS
// error.
void TEngineFile::RequireOpen() const {
  if (open_ && base_file_ != nullptr) return;
  engine_.MapOSError(EBADF);
  RaiseFileError(KILN_OSEBADF);
}

// Reopening closes first. The registry returns a negative handle on failure, whose negation is the
// engine error code. It may also change the read-only flags it is given, and the file keeps what
// came back. No field changes unless the open succeeds.
void TEngineFile::Open() {
  if (open_) Close();
  TFileRegistry& files = engine_.Files();
  if (!files.FileExists(file_name_, in_memory_)) {
    engine_.MapOSError(ENOENT);
    RaiseFileError(KILN_OSENOENT);
  }
  bool read_only = read_only_;
  bool read_only_by_attribute = false;
  TBaseFile* base_file = nullptr;
  std::int32_t handle = files.OpenEngineFile(file_name_, in_memory_, hidden_, temporary_, exclusive_, read_only,
                                             read_only_by_attribute, base_file);
  if (handle < 0) RaiseFileError(static_cast<EngineErrorCode>(-handle));
  base_file_ = base_file;
  handle_ = static_cast<std::uint32_t>(handle);
  read_only_ = read_only;
  read_only_by_attribute_ = read_only_by_attribute;
  open_ = true;
}

// The fields are cleared before the registry call, so the object counts as closed even when
// CloseEngineFile raises.
void TEngineFile::Close() {
  if (!open_) return;
  TBaseFile* base_file = base_file_;
  std::uint32_t handle = handle_;
  base_file_ = nullptr;
  handle_ = 0;
  open_ = false;
  engine_.Files().CloseEngineFile(base_file, in_memory_, handle);
}

void TEngineFile::CreateNew() {
  if (open_) Close();
  TBaseFile* base_file = nullptr;
  std::int32_t handle = engine_.Files().CreateEngineFile(file_name_, in_memory_, hidden_, temporary_, base_file);
  if (handle < 0) RaiseFileError(static_cast<EngineErrorCode>(-handle));
  base_file_ = base_file;
  handle_ = static_cast<std::uint32_t>(handle);
  // A newly created file is always writable, whatever flags it had before.
  read_only_ = false;
  read_only_by_attribute_ = false;
  open_ = true;
}

void TEngineFile::Delete() {
  std::int32_t result = engine_.Files().DeleteEngineFile(file_name_, in_memory_);
  if (result < 0) RaiseFileError(static_cast<EngineErrorCode>(-result));
}

void TEngineFile::Rename(const std::string& new_name) {
  std::int32_t result = engine_.Files().RenameEngineFile(file_name_, in_memory_, new_name);
  if (result < 0) RaiseFileError(static_cast<EngineErrorCode>(-result));
  // The name changes only after the registry's rename succeeded.
  file_name_ = new_name;
}

// A short read raises KILN_READERR unless allow_short is set; the count actually read is returned
// either way.
std::uint32_t TEngineFile::Read(void* buffer, std::uint32_t count, bool allow_short) {
  RequireOpen();
  std::uint32_t done = base_file_->Read(handle_, buffer, count);
  if (done < count && !allow_short) RaiseFileError(KILN_READERR);
  return done;
}

void TEngineFile::Write(const void* buffer, std::uint32_t count) {
  RequireOpen();
  FileLockScope lock(*this);
  // An armed journal is told the position and length before the bytes change. The position is then
  // set back, so the write lands where the caller put it whatever the journal did to it.
  if (journal_ != nullptr && journal_->Armed()) {
    const std::uint64_t position = Seek(kSeekFromCurrent, 0);
    journal_->BeforeWrite(*this, position, count);
    Seek(kSeekFromStart, static_cast<std::int64_t>(position));
  }
  std::uint32_t done = base_file_->Write(handle_, buffer, count);
  // A zero-byte write fails only when the base file reports an OS error.
  if (done < count || (count == 0 && base_file_->LastOSError() != 0)) RaiseFileError(KILN_WRITEERR);
}

void TEngineFile::FlushToDisk() {
  RequireOpen();
  if (!base_file_->Flush()) RaiseFileError(KILN_WRITEERR);
}

std::uint64_t TEngineFile::Seek(int origin, std::int64_t offset) {
  RequireOpen();
  std::uint64_t position = base_file_->Seek(handle_, origin, offset);
  // A failed seek records EINVAL and raises KILN_OSUNKNOWN.
  if (position == kSeekFailed) {
    engine_.MapOSError(EINVAL);
    RaiseFileError(KILN_OSUNKNOWN);
  }
  return position;
}

// The size is found by seeking to the end, and the old position is restored afterwards; the lock
// keeps the three seeks together.
std::uint64_t TEngineFile::GetSize() {
  RequireOpen();
  FileLockScope lock(*this);
  std::uint64_t position = Seek(kSeekFromCurrent, 0);
  std::uint64_t size = Seek(kSeekFromEnd, 0);
  Seek(kSeekFromStart, static_cast<std::int64_t>(position));
  return size;
}

// On a closed file both range locks answer false.
bool TEngineFile::LockRange(std::uint64_t length, std::uint64_t offset) {
  return base_file_ != nullptr && base_file_->LockRange(length, offset);
}

bool TEngineFile::UnlockRange(std::uint64_t length, std::uint64_t offset) {
  return base_file_ != nullptr && base_file_->UnlockRange(length, offset);
}

void TEngineFile::EnterFileLock() {
  if (base_file_ != nullptr) base_file_->FileLockSection().lock();
}

void TEngineFile::LeaveFileLock() {
  if (base_file_ != nullptr) base_file_->FileLockSection().unlock();
}

// Reads through the mapping when it covers the range, otherwise falls back to a positioned read.
std::uint32_t TEngineFile::ReadThroughMapping(std::uint64_t offset, void* buffer, std::uint32_t count,
                                              bool allow_short) {
  RequireOpen();
  if (base_file_->ReadMapped(offset, buffer, count)) return count;
  return ReadAt(offset, buffer, count, allow_short);
}

// No fallback: false when the range cannot be read from a mapping.
bool TEngineFile::ReadFromMapping(std::uint64_t offset, void* buffer, std::uint32_t count) {
  RequireOpen();
  return base_file_->ReadMapped(offset, buffer, count);
}

void TEngineFile::PrefetchThroughMapping(std::uint64_t offset, std::uint32_t count) {
  if (base_file_ != nullptr) base_file_->PrefetchMapped(offset, count);
}

// The lock keeps another user from moving the position between the seek and the read.
std::uint32_t TEngineFile::ReadAt(std::uint64_t offset, void* buffer, std::uint32_t count, bool allow_short) {
  RequireOpen();
  FileLockScope lock(*this);
  Seek(kSeekFromStart, static_cast<std::int64_t>(offset));
  return Read(buffer, count, allow_short);
}

void TEngineFile::WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t count) {
  RequireOpen();
  FileLockScope lock(*this);
  Seek(kSeekFromStart, static_cast<std::int64_t>(offset));
  Write(buffer, count);
}

// --- copies ---

void TEngineFile::CopyOut(std::uint64_t size, int compression_level, const TCopyProgress& progress,
                          const std::function<void(const void*, std::uint32_t)>& put) {
  ProgressReporter reporter(progress, file_name_, size);
  reporter.Report(0);
  bool compressed = IsCompressionLevel(compression_level);
  if (compressed) {
    put(kCompressedCopyMarker, sizeof kCompressedCopyMarker);
    std::uint8_t level = static_cast<std::uint8_t>(compression_level);
    put(&level, 1);
  }
  std::vector<std::uint8_t> chunk(kCopyChunkSize);
  // Room for one chunk's worst-case compressed size plus its 4-byte length prefix.
  std::vector<std::uint8_t> packed(compressBound(kCopyChunkSize) + 4);
  // Read raises on a short read, so `size` must not exceed the file's length.
  Seek(kSeekFromStart, 0);
  for (std::uint64_t done = 0; done < size;) {
    auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(kCopyChunkSize, size - done));
    Read(chunk.data(), piece);
    if (compressed) {
      uLongf packed_length = static_cast<uLongf>(packed.size() - 4);
      if (compress2(packed.data() + 4, &packed_length, chunk.data(), piece, compression_level) != Z_OK)
        engine_.RaiseError(KILN_COMPRESS);
      // Example: a chunk that compresses to 300 bytes is put as 2C 01 00 00 followed by the 300
      // bytes.
      PutInt32(packed.data(), static_cast<std::uint32_t>(packed_length));
      put(packed.data(), static_cast<std::uint32_t>(packed_length + 4));
    } else {
      put(chunk.data(), piece);
    }
    done += piece;
    reporter.Report(done);
  }
  reporter.Report(size);
}

void TEngineFile::CopyIn(std::uint64_t size, const TCopyProgress& progress,
                         const std::function<std::uint32_t(void*, std::uint32_t)>& get) {
  ProgressReporter reporter(progress, file_name_, size);
  reporter.Report(0);
  Seek(kSeekFromStart, 0);
  Write(nullptr, 0);
  std::uint64_t consumed = 0;
  auto take = [&](void* target, std::uint32_t count) {
    std::uint32_t got = get(target, count);
    consumed += got;
    return got;
  };
  std::vector<std::uint8_t> chunk(kCopyChunkSize);
  // If fewer bytes arrive or they differ from the marker, the copy is plain and the bytes already
  // taken are file content.
  std::uint32_t head = take(chunk.data(), sizeof kCompressedCopyMarker);
  bool compressed =
      head == sizeof kCompressedCopyMarker && std::memcmp(chunk.data(), kCompressedCopyMarker, head) == 0;
  if (!compressed) {
    // A plain copy: what was read so far is already content.
    for (std::uint32_t got = head; got > 0; got = take(chunk.data(), kCopyChunkSize)) {
      Write(chunk.data(), got);
      reporter.Report(consumed);
    }
    reporter.Report(size);
    return;
  }
  std::uint8_t level = 0;
  // The level byte is consumed only; uncompress needs no level.
  take(&level, 1);
  std::vector<std::uint8_t> packed;
  std::uint8_t length_bytes[4];
  // The loop ends at the end of the input or at a zero length.
  while (take(length_bytes, 4) == 4) {
    std::uint32_t length = GetInt32(length_bytes);
    if (length == 0) break;
    // A length larger than any chunk CopyOut can produce, or a payload that arrives short, raises
    // KILN_UNCOMPRESS.
    if (length > compressBound(kCopyChunkSize)) engine_.RaiseError(KILN_UNCOMPRESS);
    packed.resize(length);
    if (take(packed.data(), length) != length) engine_.RaiseError(KILN_UNCOMPRESS);
    // A chunk that would unpack to more than kCopyChunkSize bytes makes uncompress fail, which
    // raises.
    uLongf plain_length = kCopyChunkSize;
    if (uncompress(chunk.data(), &plain_length, packed.data(), length) != Z_OK) engine_.RaiseError(KILN_UNCOMPRESS);
    Write(chunk.data(), static_cast<std::uint32_t>(plain_length));
    reporter.Report(consumed);
  }
  reporter.Report(size);
}

// The backup is created in the same store (memory or disk) as this file, and it is flushed once
// the copy is done. The source lock is taken before the backup's.
void TEngineFile::BackupTo(const std::string& backup_name, int compression_level, const TCopyProgress& progress) {
  RequireOpen();
  TEngineFile backup(engine_);
  backup.SetFileName(backup_name);
  backup.SetInMemory(in_memory_);
  backup.CreateNew();
  FileLockScope source_lock(*this);
  FileLockScope backup_lock(backup);
  std::uint64_t size = GetSize();
  CopyOut(size, compression_level, progress, [&](const void* bytes, std::uint32_t count) {
    backup.Write(bytes, count);
  });
  backup.FlushToDisk();
}

void TEngineFile::RestoreFrom(const std::string& backup_name, const TCopyProgress& progress) {
  RequireOpen();
  TEngineFile backup(engine_);
  backup.SetFileName(backup_name);
  backup.SetInMemory(in_memory_);
  backup.SetReadOnly(true);
  backup.Open();
  FileLockScope target_lock(*this);
  FileLockScope backup_lock(backup);
  std::uint64_t size = backup.GetSize();
  backup.Seek(kSeekFromStart, 0);
  // Short reads are allowed, so `get` returns 0 at the end of the backup, which ends CopyIn.
  CopyIn(size, progress, [&](void* bytes, std::uint32_t count) { return backup.Read(bytes, count, true); });
}

void TEngineFile::CopyToStream(std::ostream& stream, int compression_level, const TCopyProgress& progress) {
  RequireOpen();
  FileLockScope lock(*this);
  std::uint64_t size = GetSize();
  // The length of the copy goes first; the copy is built aside when its length
  // cannot be patched in afterwards.
  std::ostringstream aside;
  // tellp returns −1 on a stream that cannot be repositioned. The copy is then built in `aside`
  // and written after its length; otherwise an 8-byte placeholder is written first and patched
  // afterwards.
  std::streampos length_at = stream.tellp();
  bool patch = length_at != std::streampos(-1);
  std::ostream& out = patch ? stream : static_cast<std::ostream&>(aside);
  std::uint8_t length_bytes[8] = {};
  if (patch) stream.write(reinterpret_cast<const char*>(length_bytes), 8);
  std::uint64_t written = 0;
  CopyOut(size, compression_level, progress, [&](const void* bytes, std::uint32_t count) {
    out.write(static_cast<const char*>(bytes), count);
    if (!out) RaiseFileError(KILN_WRITEERR);
    written += count;
  });
  // The length is that of the copy as written, including the marker and chunk prefixes, not the
  // file's size.
  for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<std::uint8_t>(written >> (8 * i));
  if (patch) {
    std::streampos end = stream.tellp();
    stream.seekp(length_at);
    stream.write(reinterpret_cast<const char*>(length_bytes), 8);
    stream.seekp(end);
  } else {
    stream.write(reinterpret_cast<const char*>(length_bytes), 8);
    std::string copy = aside.str();
    stream.write(copy.data(), static_cast<std::streamsize>(copy.size()));
  }
  if (!stream) RaiseFileError(KILN_WRITEERR);
}

namespace {

// Reads an 8-byte little-endian length; `ok` is false when fewer than 8 bytes arrive.
std::uint64_t ReadStreamLength(std::istream& stream, bool& ok) {
  std::uint8_t bytes[8] = {};
  stream.read(reinterpret_cast<char*>(bytes), 8);
  ok = stream.gcount() == 8;
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return length;
}

}  // namespace

void TEngineFile::CopyFromStream(std::istream& stream, const TCopyProgress& progress) {
  RequireOpen();
  bool ok = false;
  std::uint64_t length = ReadStreamLength(stream, ok);
  if (!ok) RaiseFileError(KILN_READERR);
  FileLockScope lock(*this);
  std::uint64_t left = length;
  CopyIn(length, progress, [&](void* bytes, std::uint32_t count) {
    // Reads never go past the recorded length, so whatever follows this copy in the stream stays
    // unread.
    auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, left));
    stream.read(static_cast<char*>(bytes), want);
    auto got = static_cast<std::uint32_t>(stream.gcount());
    left -= got;
    return got;
  });
  // Any length left over means the stream ended early.
  if (left != 0) RaiseFileError(KILN_READERR);
}

// Reads the recorded length and discards that many bytes in chunks; a short read raises
// KILN_READERR.
void TEngineFile::SkipInStream(std::istream& stream) {
  bool ok = false;
  std::uint64_t length = ReadStreamLength(stream, ok);
  if (!ok) RaiseFileError(KILN_READERR);
  std::vector<char> scratch(kCopyChunkSize);
  while (length > 0) {
    auto piece = static_cast<std::streamsize>(std::min<std::uint64_t>(length, kCopyChunkSize));
    stream.read(scratch.data(), piece);
    if (stream.gcount() != piece) RaiseFileError(KILN_READERR);
    length -= static_cast<std::uint64_t>(piece);
  }
}

}  // namespace kiln
