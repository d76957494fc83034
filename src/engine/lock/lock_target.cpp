/*
 * Provides the pause used between lock attempts and the random byte each read lock tries; a pause
 * of zero returns at once without sleeping.
 */
#include "engine/lock/lock_target.h"

#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace kiln {

void SleepMilliseconds(std::uint32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::uint32_t DrawReadLockByte() {
  thread_local pid_t seeded_for = 0;
  thread_local std::mt19937 generator;
  // seeded_for starts at 0, so the first call in each thread seeds as well.
  if (seeded_for != getpid()) {
    seeded_for = getpid();
    std::random_device device;
    std::seed_seq seed{device(), device(), static_cast<unsigned>(seeded_for)};
    generator.seed(seed);
  }
  std::uniform_int_distribution<std::uint32_t> draw(1, TLockRanges::kReadLockDraws);
  return draw(generator);
}

}  // namespace kiln
