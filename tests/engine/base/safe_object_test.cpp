// Liveness of engine objects and the thread-driven timer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "engine/base/safe_object.h"
#include "engine/base/thread_timer.h"

namespace kiln {
namespace {

struct Probe : TSafeObject {};

// Only a live object counts as valid: null, the address of a destroyed object and memory that
// never held an object are all refused.
TEST(SafeObject, ValidExactlyWhileAlive) {
  EXPECT_FALSE(TSafeObject::IsValid(nullptr));
  auto probe = std::make_unique<Probe>();
  const TSafeObject* address = probe.get();
  EXPECT_TRUE(TSafeObject::IsValid(address));
  probe.reset();
  EXPECT_FALSE(TSafeObject::IsValid(address));
  int not_an_object = 0;
  EXPECT_FALSE(TSafeObject::IsValid(reinterpret_cast<const TSafeObject*>(&not_an_object)));
}

// Counts callbacks; waits for a count without bounding the test's speed.
class Ticks {
 public:
  void Tick() {
    std::lock_guard guard(lock_);
    ++count_;
    changed_.notify_all();
  }
  bool WaitFor(int count) {
    std::unique_lock lock(lock_);
    // The 20-second limit only stops a broken timer from hanging the test. A passing run returns
    // as soon as the count is reached.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= count; });
  }
  int Count() {
    std::lock_guard guard(lock_);
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(ThreadTimer, FiresUntilDisabled) {
  Ticks ticks;
  TThreadTimer timer;
  EXPECT_EQ(timer.Interval(), 1000u);
  // A timer with no callback refuses to start.
  EXPECT_THROW(timer.SetEnabled(true), std::logic_error) << "no callback";
  timer.SetInterval(1);
  timer.SetCallback([&] { ticks.Tick(); });
  timer.SetEnabled(true);
  ASSERT_TRUE(ticks.WaitFor(3));
  timer.SetEnabled(false);
  // Waiting for two ticks past the count seen after disabling shows that enabling again restarts
  // the timer.
  int stopped_at = ticks.Count();
  timer.SetEnabled(true);
  ASSERT_TRUE(ticks.WaitFor(stopped_at + 2));
}

TEST(ThreadTimer, CallbackMayDisableItsTimer) {
  Ticks ticks;
  TThreadTimer timer;
  timer.SetInterval(1);
  timer.SetCallback([&] {
    // The test only passes if SetEnabled(false) returns when it is called from inside the timer's
    // own callback.
    timer.SetEnabled(false);
    ticks.Tick();
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(ticks.WaitFor(1));
  EXPECT_FALSE(timer.Enabled());
  // Restarting must not revive the thread that stopped itself.
  timer.SetEnabled(true);
  // The callback disables the timer after each tick, so a second tick can only come from the
  // restart.
  ASSERT_TRUE(ticks.WaitFor(2));
}

TEST(ThreadTimer, DisablingWakesALongWait) {
  Ticks ticks;
  TThreadTimer timer;
  timer.SetInterval(3'600'000);
  timer.SetCallback([&] { ticks.Tick(); });
  timer.SetEnabled(true);
  timer.SetEnabled(false);  // returns at once rather than after an hour
  // With an hour's interval no tick can be due, and the test ends quickly only because disabling
  // cuts the wait short.
  EXPECT_EQ(ticks.Count(), 0);
}

}  // namespace
}  // namespace kiln
