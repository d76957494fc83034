// TPingThread: keeps a remote connection alive with a ping at a steady interval,
// run on a thread of its own below normal priority.
//
// Start enables a timer (TThreadTimer) and starts the ping thread. Each tick of the
// timer marks a ping as pending and wakes the thread, unless one is marked already;
// the thread runs the ping function and clears the mark when it returns. Pings
// therefore never overlap, and ticks that come while one runs are dropped. Start on a
// running object restarts it with the new interval.
//
// Stop disables the timer, wakes the thread and joins it: a waiting thread ends at
// once, a ping that is running finishes first. The ping function takes the
// connection's lock, so Stop must not be called by a thread that holds that lock, nor
// from the ping function itself. The destructor stops.
//
// The ping function reports its own failures; anything it throws is dropped, so that
// a failed ping never ends the program.
//
// Thread-safety: Start, Stop and Running from the owning thread, one call at a time;
// Tick from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/base/thread_timer.h"

namespace kiln {

class TPingThread {
 public:
  using PingFunction = std::function<void()>;

  explicit TPingThread(PingFunction ping);
  TPingThread(const TPingThread&) = delete;
  TPingThread& operator=(const TPingThread&) = delete;
  ~TPingThread();

  void Start(std::chrono::milliseconds interval);
  void Stop();
  bool Running() const { return thread_.joinable(); }

  // What the timer does on every tick: marks a ping and wakes the thread, unless a
  // ping is marked already or the thread is not running.
  void Tick();

 private:
  void Run();

  PingFunction ping_;
  TThreadTimer timer_;
  std::mutex lock_;  // guards the two flags
  std::condition_variable wake_;
  bool running_ = false;  // between Start and Stop
  bool pending_ = false;  // a ping is marked: waiting for the thread or running
  std::thread thread_;
};

}  // namespace kiln
