/*
 * Drives TPingThread with PingProbe, a ping function whose calls can be held, counted and made to
 * throw. The tests check that a tick runs the ping on the pinger's own thread and that ticks
 * during a running ping are dropped. They also check that the timer fires at its interval, that
 * Stop waits for a running ping but not for the interval, and that a throwing ping leaves the
 * thread running. The probe's mutex and condition variable are the only state both threads touch,
 * and every wait is bounded by kPatience, so a broken thread fails the test rather than hanging
 * it.
 */
#include "remote/remote_ping_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kiln {
namespace {

using namespace std::chrono_literals;

constexpr auto kNoTick = std::chrono::hours(1);  // the timer never fires within a test
constexpr auto kPatience = 30s;                  // what a working thread needs, with room to spare

// A ping function whose calls can be held inside the ping and counted.
class PingProbe {
 public:
  // The start is counted and announced before blocking, so WaitStarted sees a held ping; finished_
  // rises before the throw, so a failing ping still counts as finished.
  void operator()() {
    std::unique_lock lock(lock_);
    ++started_;
    thread_ = std::this_thread::get_id();
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holding_; });
    ++finished_;
    changed_.notify_all();
    if (throw_next_) {
      throw_next_ = false;
      throw std::runtime_error("ping failed");
    }
  }

  void Hold() { Set([this] { holding_ = true; }); }
  void Release() { Set([this] { holding_ = false; }); }
  void ThrowNext() { Set([this] { throw_next_ = true; }); }

  bool WaitStarted(int count) { return Wait([this, count] { return started_ >= count; }); }
  bool WaitFinished(int count) { return Wait([this, count] { return finished_ >= count; }); }
  int Started() { return Get([this] { return started_; }); }
  int Finished() { return Get([this] { return finished_; }); }
  std::thread::id Thread() {
    std::lock_guard guard(lock_);
    return thread_;
  }

 private:
  template <typename F>
  void Set(F change) {
    std::lock_guard guard(lock_);
    change();
    changed_.notify_all();
  }
  template <typename F>
  bool Wait(F condition) {
    std::unique_lock lock(lock_);
    // With a predicate, wait_for returns false only if the condition is still false once kPatience
    // has passed.
    return changed_.wait_for(lock, kPatience, condition);
  }
  template <typename F>
  int Get(F value) {
    std::lock_guard guard(lock_);
    return value();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool throw_next_ = false;
  int started_ = 0;
  int finished_ = 0;
  std::thread::id thread_;
};

class PingThreadTest : public ::testing::Test {
 protected:
  // The mark is cleared just after a ping returns; ticks until the next ping starts.
  bool TickUntilStarted(int count) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (probe_.Started() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      pinger_.Tick();
      // Sleeps only when this tick was dropped, then retries until the pinger has cleared its
      // mark.
      if (probe_.Started() < count) std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // probe_ is declared before pinger_, so it is built first and destroyed after it, and the probe
  // is still alive while pinger_ is destroyed.
  PingProbe probe_;
  TPingThread pinger_{[this] { probe_(); }};
};

TEST_F(PingThreadTest, TicksWhileAPingRunsAreDropped) {
  pinger_.Start(kNoTick);
  probe_.Hold();
  pinger_.Tick();
  ASSERT_TRUE(probe_.WaitStarted(1));
  EXPECT_NE(probe_.Thread(), std::this_thread::get_id());
  // These two ticks arrive while the first ping is held; the final count of 2 shows they were
  // dropped.
  pinger_.Tick();
  pinger_.Tick();
  probe_.Release();
  ASSERT_TRUE(probe_.WaitFinished(1));
  ASSERT_TRUE(TickUntilStarted(2));
  ASSERT_TRUE(probe_.WaitFinished(2));
  pinger_.Stop();
  EXPECT_EQ(probe_.Started(), 2) << "the ticks during the first ping were not dropped";
}

TEST_F(PingThreadTest, TheTimerTicksAtTheInterval) {
  pinger_.Start(2ms);
  // With 2 ms between ticks, three pings must finish well inside kPatience.
  EXPECT_TRUE(probe_.WaitFinished(3));
  pinger_.Stop();
  EXPECT_FALSE(pinger_.Running());
}

TEST_F(PingThreadTest, StopEndsAWaitingThreadWithoutWaitingForTheInterval) {
  pinger_.Start(kNoTick);
  ASSERT_TRUE(pinger_.Running());
  auto started = std::chrono::steady_clock::now();
  pinger_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience);
  EXPECT_FALSE(pinger_.Running());
  EXPECT_EQ(probe_.Started(), 0);
}

TEST_F(PingThreadTest, StopLetsARunningPingFinish) {
  pinger_.Start(kNoTick);
  probe_.Hold();
  pinger_.Tick();
  ASSERT_TRUE(probe_.WaitStarted(1));
  int finished_when_stopped = -1;
  // Stop runs on another thread because it blocks until the held ping returns; the finished count
  // read right after it must already be 1.
  std::thread stopper([&] {
    pinger_.Stop();
    finished_when_stopped = probe_.Finished();
  });
  probe_.Release();
  stopper.join();
  EXPECT_EQ(finished_when_stopped, 1);
}

TEST_F(PingThreadTest, TicksAfterStopDoNothingAndAStartPingsAgain) {
  pinger_.Start(kNoTick);
  pinger_.Stop();
  pinger_.Tick();
  EXPECT_EQ(probe_.Started(), 0);
  pinger_.Start(kNoTick);
  pinger_.Tick();
  EXPECT_TRUE(probe_.WaitFinished(1));
  pinger_.Stop();
}

TEST_F(PingThreadTest, AThrowingPingLeavesTheThreadRunning) {
  pinger_.Start(kNoTick);
  probe_.ThrowNext();
  pinger_.Tick();
  ASSERT_TRUE(probe_.WaitFinished(1));
  EXPECT_TRUE(TickUntilStarted(2));
  EXPECT_TRUE(probe_.WaitFinished(2));
  EXPECT_TRUE(pinger_.Running());
}

}  // namespace
}  // namespace kiln
