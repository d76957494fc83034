// TThreadTimer: a timer driven by its own thread.
//
// While enabled, a thread (the timer thread) waits for the interval and calls the
// callback on each time-out; disabling (or destroying) the timer signals the thread
// and waits for it to end, after the callback running at that moment has returned.
// Changing the interval takes effect at the next wait.
//
// Thread-safety: the setters may be called from any thread. The callback runs on
// the timer thread; it may disable the timer (the thread then ends after it
// returns, and is joined by the next stop or the destructor) but must not destroy it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace kiln {

class TThreadTimer {
 public:
  using Callback = std::function<void()>;

  TThreadTimer() = default;
  TThreadTimer(const TThreadTimer&) = delete;
  TThreadTimer& operator=(const TThreadTimer&) = delete;
  ~TThreadTimer();

  std::uint32_t Interval() const;
  void SetInterval(std::uint32_t milliseconds);
  bool Enabled() const;
  void SetEnabled(bool enabled);
  // Replaced while the timer is disabled; the callback must be set before enabling.
  void SetCallback(Callback callback);

 private:
  // Runs until the generation moves on: every stop starts a new one, so a thread
  // stopped by its own callback can never run on after a later restart.
  void Run(std::uint64_t generation);
  void StopThread(std::unique_lock<std::mutex>& lock);
  // Joins `thread` (unless it is the calling one) with the lock released.
  static void JoinOutsideLock(std::thread& thread, std::unique_lock<std::mutex>& lock);

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::uint32_t interval_ = 1000;
  bool enabled_ = false;
  std::uint64_t generation_ = 0;
  Callback callback_;
  std::thread thread_;
  std::thread retired_;  // stopped from its own callback, not joined yet
};

}  // namespace kiln
