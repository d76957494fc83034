// TFileFaultInjector: makes TOSFile fail, for tests of what the engine does when the
// disk does. Armed with one fault, it counts the reads (or the writes: a truncation
// counts as one) that TOSFile issues on matching files, and at the n-th either fails
// the call with an errno (EIO, ENOSPC, ...) without touching the file, or ends the
// process on the spot with _exit, as a crash at that point would.
//
// Nothing is injected unless a test arms it; the unarmed cost is one relaxed atomic
// load per read or write. The fault is process-wide (every TOSFile of the process
// counts); a forked child inherits the armed state.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace kiln {

enum class FileFaultOperation { kRead, kWrite };

enum class FileFaultAction {
  kFail,  // the call returns `error` and transfers nothing
  kExit,  // the process ends with _exit(`exit_code`) before the call
};

struct FileFault {
  FileFaultOperation operation = FileFaultOperation::kWrite;
  // The first call hit, 1-based, counted from Arm over matching calls of `operation`;
  // 0 never hits (the injector only counts).
  std::uint64_t nth = 0;
  // How many calls from the n-th on are hit: 1 for a passing fault, more for a disk
  // that stays broken.
  std::uint64_t repeat = 1;
  FileFaultAction action = FileFaultAction::kFail;
  int error = 5;  // EIO
  int exit_code = 77;
  // Only files whose path ends with this text count ("" = every file).
  std::string path_suffix;
};

inline constexpr std::uint64_t kFaultForever = std::numeric_limits<std::uint64_t>::max();

class TFileFaultInjector {
 public:
  static void Arm(const FileFault& fault);
  static void Disarm();
  // Matching calls of the armed operation counted since Arm.
  static std::uint64_t Calls();
  // Calls failed so far by the armed fault.
  static std::uint64_t Hits();

  // Whether a fault is armed: reads then bypass the file's memory mapping, so that
  // every read is counted.
  static bool Armed();

  // TOSFile asks before each transfer: 0 to go on, else the errno to fail with.
  static int Before(FileFaultOperation operation, const std::string& path);
};

}  // namespace kiln
