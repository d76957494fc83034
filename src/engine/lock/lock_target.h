// TLockTarget: a file on which byte ranges can be locked without waiting, and the
// attempt loop every lock of the locking protocol runs.
//
// LockRange fails at once when any part of the range is locked by anybody else,
// including another user of the same process (engine files keep an in-process list
// of held ranges for that). Implementations must be usable from the thread of the
// session that owns the lock; the protocol serialises its calls per session.
#pragma once

#include <cstdint>
#include <string>

#include "engine/lock/lock_ranges.h"

namespace kiln {

class TLockTarget {
 public:
  virtual ~TLockTarget() = default;
  virtual bool LockRange(std::uint64_t length, std::uint64_t offset) = 0;
  virtual bool UnlockRange(std::uint64_t length, std::uint64_t offset) = 0;

  bool Lock(const TLockRange& range) { return LockRange(range.length, range.offset); }
  bool Unlock(const TLockRange& range) { return UnlockRange(range.length, range.offset); }
};

// The lock file as the protocol needs it: locks plus positioned reads and writes.
class TLockFileStore : public TLockTarget {
 public:
  // Up to `count` bytes from `offset`; fewer at the end of the file.
  virtual std::string ReadAt(std::uint64_t offset, std::uint32_t count) = 0;
  // Writes `bytes` at offset 0 and flushes them to disk; raises on failure.
  virtual void WriteAtStartAndFlush(const std::string& bytes) = 0;
  // The file carries the read-only attribute.
  virtual bool ReadOnlyByAttribute() const = 0;
};

// Attempts and the pause between them: a loop tries once and after each failure
// sleeps `wait_ms` and tries again, giving up after retry_count + 1 attempts.
struct TLockRetry {
  std::uint32_t retry_count = 0;
  std::uint32_t wait_ms = 0;
};

// Runs the attempt loop; `attempt` is called before every try (it may change the
// range, as random-byte locks do). True when an attempt succeeded.
template <typename Attempt>
bool RetryLock(const TLockRetry& retry, Attempt&& attempt);

void SleepMilliseconds(std::uint32_t ms);

template <typename Attempt>
bool RetryLock(const TLockRetry& retry, Attempt&& attempt) {
  for (std::uint64_t tries = 0;; ++tries) {
    if (attempt()) return true;
    if (tries >= retry.retry_count) return false;
    SleepMilliseconds(retry.wait_ms);
  }
}

// Random bytes for read locks: uniform in 1 … TLockRanges::kReadLockDraws. Each
// thread has its own generator, reseeded when the process id changes so that the
// children of a fork() do not draw the same sequence.
std::uint32_t DrawReadLockByte();

}  // namespace kiln
