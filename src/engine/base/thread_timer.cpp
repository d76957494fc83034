#include "engine/base/thread_timer.h"

#include <stdexcept>

namespace kiln {

TThreadTimer::~TThreadTimer() {
  std::unique_lock lock(lock_);
  enabled_ = false;
  StopThread(lock);
}

std::uint32_t TThreadTimer::Interval() const {
  std::lock_guard guard(lock_);
  return interval_;
}

void TThreadTimer::SetInterval(std::uint32_t milliseconds) {
  std::lock_guard guard(lock_);
  interval_ = milliseconds;
}

bool TThreadTimer::Enabled() const {
  std::lock_guard guard(lock_);
  return enabled_;
}

void TThreadTimer::SetCallback(Callback callback) {
  std::lock_guard guard(lock_);
  if (enabled_) throw std::logic_error("the callback of an enabled timer cannot change");
  callback_ = std::move(callback);
}

void TThreadTimer::SetEnabled(bool enabled) {
  std::unique_lock lock(lock_);
  if (enabled == enabled_) return;
  if (enabled) {
    if (!callback_) throw std::logic_error("a timer needs a callback");
    // A thread that was told to stop from its own callback may still be ending.
    StopThread(lock);
    enabled_ = true;
    thread_ = std::thread(&TThreadTimer::Run, this, generation_);
    return;
  }
  enabled_ = false;
  StopThread(lock);
}

void TThreadTimer::StopThread(std::unique_lock<std::mutex>& lock) {
  ++generation_;
  wake_.notify_all();
  JoinOutsideLock(retired_, lock);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Stopped from its own callback: the thread ends when the callback returns and
    // is joined by the next stop or by the destructor.
    retired_ = std::move(thread_);
    return;
  }
  JoinOutsideLock(thread_, lock);
}

void TThreadTimer::JoinOutsideLock(std::thread& thread, std::unique_lock<std::mutex>& lock) {
  if (!thread.joinable() || thread.get_id() == std::this_thread::get_id()) return;
  std::thread ending = std::move(thread);
  lock.unlock();
  ending.join();
  lock.lock();
}

void TThreadTimer::Run(std::uint64_t generation) {
  std::unique_lock lock(lock_);
  auto stopped = [this, generation] { return generation_ != generation; };
  while (!stopped()) {
    if (wake_.wait_for(lock, std::chrono::milliseconds(interval_), stopped)) break;
    Callback callback = callback_;
    lock.unlock();
    callback();
    lock.lock();
  }
}

}  // namespace kiln
