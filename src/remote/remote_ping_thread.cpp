/*
 * Runs a ping function on its own thread at each timer tick, linked through two flags guarded by
 * one mutex. Tick sets pending_ and signals. Run waits until pending_ is set or running_ is
 * cleared, calls the ping outside the lock, then clears pending_. Start stops any previous thread
 * before it resets the flags and spawns a new one. Stop clears running_ and joins.
 */
#include "remote/remote_ping_thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace kiln {

namespace {

constexpr int kLowestNiceValue = 19;

// Linux keeps a nice value per thread; a failure leaves the thread as it was.
void LowerCallingThreadPriority() {
  // On Linux, getpriority with PRIO_PROCESS and a thread id affects only that thread.
  const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
  // getpriority can legitimately return -1, so only errno tells a failure apart.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, thread);
  // This lowers priority by one step: nice 0 becomes 1, and a thread already at 19 stays there.
  if (errno != 0 || current >= kLowestNiceValue) return;
  ::setpriority(PRIO_PROCESS, thread, current + 1);
}

}  // namespace

TPingThread::TPingThread(PingFunction ping) : ping_(std::move(ping)) {
  timer_.SetCallback([this] { Tick(); });
}

TPingThread::~TPingThread() { Stop(); }

void TPingThread::Start(std::chrono::milliseconds interval) {
  Stop();
  {
    std::lock_guard guard(lock_);
    running_ = true;
    pending_ = false;
  }
  thread_ = std::thread(&TPingThread::Run, this);
  // An interval of 0 or a negative one becomes 1 ms, and anything above UINT32_MAX ms is capped.
  const auto milliseconds = std::clamp<std::chrono::milliseconds::rep>(interval.count(), 1, UINT32_MAX);
  timer_.SetInterval(static_cast<std::uint32_t>(milliseconds));
  timer_.SetEnabled(true);
}

void TPingThread::Stop() {
  // Disabling the timer first stops new ticks; a tick already under way sees running_ cleared and
  // does nothing.
  timer_.SetEnabled(false);
  {
    std::lock_guard guard(lock_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TPingThread::Tick() {
  {
    std::lock_guard guard(lock_);
    if (!running_ || pending_) return;
    pending_ = true;
  }
  wake_.notify_all();
}

void TPingThread::Run() {
  LowerCallingThreadPriority();
  std::unique_lock lock(lock_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || !running_; });
    if (!running_) break;
    // The lock is released during the ping, so a Tick arriving meanwhile does not block. It finds
    // pending_ set and returns.
    lock.unlock();
    try {
      ping_();
    } catch (...) {
      // The ping function reports its own failures; the next tick tries again.
    }
    lock.lock();
    pending_ = false;
  }
  // This clears a mark that was set but never run when the loop ended.
  pending_ = false;
}

}  // namespace kiln
