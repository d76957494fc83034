/*
 * Holds one armed file fault as process-wide state that TOSFile consults before each read or
 * write. Arm stores the fault and zeroes both counters under the mutex before it sets the flag.
 * Before first checks the flag without the lock, so an unarmed call costs one atomic load. It then
 * rechecks the flag under the lock, counts the matching call and decides from that count whether
 * to fail the call or end the process.
 */
#include "platform/file_fault_injector.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace kiln {

namespace {

std::atomic<bool> armed{false};
std::mutex state_lock;
FileFault armed_fault;
std::uint64_t calls = 0;
std::uint64_t hits = 0;

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void TFileFaultInjector::Arm(const FileFault& fault) {
  std::lock_guard guard(state_lock);
  armed_fault = fault;
  calls = 0;
  hits = 0;
  armed.store(true, std::memory_order_release);
}

void TFileFaultInjector::Disarm() {
  std::lock_guard guard(state_lock);
  armed.store(false, std::memory_order_release);
}

std::uint64_t TFileFaultInjector::Calls() {
  std::lock_guard guard(state_lock);
  return calls;
}

std::uint64_t TFileFaultInjector::Hits() {
  std::lock_guard guard(state_lock);
  return hits;
}

bool TFileFaultInjector::Armed() { return armed.load(std::memory_order_relaxed); }

int TFileFaultInjector::Before(FileFaultOperation operation, const std::string& path) {
  if (!armed.load(std::memory_order_relaxed)) return 0;
  std::lock_guard guard(state_lock);
  if (!armed.load(std::memory_order_acquire) || operation != armed_fault.operation ||
      !EndsWith(path, armed_fault.path_suffix))
    return 0;
  const std::uint64_t call = ++calls;
  const FileFault& fault = armed_fault;
  // The hit window: with nth 3 and repeat 2, calls 3 and 4 are hit and call 5 passes, because 5 -
  // 3 = 2 is not below 2. With repeat set to kFaultForever, the difference never reaches it.
  if (fault.nth == 0 || call < fault.nth || call - fault.nth >= fault.repeat) return 0;
  ++hits;
  if (fault.action == FileFaultAction::kExit) ::_exit(fault.exit_code);
  return fault.error;
}

}  // namespace kiln
