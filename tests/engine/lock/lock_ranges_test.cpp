/*
 * Checks the byte ranges of the locking protocol for both lock bases. One table fixes exact
 * offsets and lengths. The parameterised tests check, for each base, the layout rules the protocol
 * depends on: each read byte lies inside the write range that excludes it, neighbouring ranges
 * touch without overlapping, and the file layer's share-mode byte lies outside every lock. Ranges
 * are compared as half-open intervals from offset to End().
 */
#include "engine/lock/lock_ranges.h"

#include <gtest/gtest.h>

#include "platform/os_file.h"

#include <stdexcept>
#include <vector>

namespace kiln {
namespace {

struct RangeCase {
  const char* name;
  TLockRange (*range)(const TLockRanges&);
  TLockRange small;  // LargeFileSupport off: B = 2^32 - 1, M = 200,000,000
  TLockRange large;  // on: B = 2^63 - 1, M = 1,000,000,000
};

// With B = 2^32 - 1, the lock-file write range is the 65,535 bytes ending at B (4,294,901,760 +
// 65,535 = B). Below it lie one transaction byte per slot (slot 1 at 4,294,901,759, slot 4096 at
// 4,294,897,664), then one 65,535-byte write range per slot, 4096 × 65,535 = 268,431,360 bytes.
// Read draw d sits at its write range's offset + d - 1. Record n sits at B - n, and semaphore n
// sits n bytes below the whole-table range.
const RangeCase kRangeCases[] = {
    {"lock-file write", [](const TLockRanges& r) { return r.LockFileWriteLock(); },
     {4294901760ULL, 65535}, {9223372036854710272ULL, 65535}},
    {"lock-file read, lowest byte", [](const TLockRanges& r) { return r.LockFileReadLock(1); },
     {4294901760ULL, 1}, {9223372036854710272ULL, 1}},
    {"lock-file read, highest byte is B - 2", [](const TLockRanges& r) { return r.LockFileReadLock(65534); },
     {4294967293ULL, 1}, {9223372036854775805ULL, 1}},
    {"transaction byte of slot 1", [](const TLockRanges& r) { return r.TransactionByte(1); },
     {4294901759ULL, 1}, {9223372036854710271ULL, 1}},
    {"transaction byte of slot 4096", [](const TLockRanges& r) { return r.TransactionByte(4096); },
     {4294897664ULL, 1}, {9223372036854706176ULL, 1}},
    {"database transaction", [](const TLockRanges& r) { return r.DatabaseTransactionLock(); },
     {4294897664ULL, 4096}, {9223372036854706176ULL, 4096}},
    {"table write of slot 1", [](const TLockRanges& r) { return r.TableWriteLock(1); },
     {4294832129ULL, 65535}, {9223372036854640641ULL, 65535}},
    {"table write of slot 4096", [](const TLockRanges& r) { return r.TableWriteLock(4096); },
     {4026466304ULL, 65535}, {9223372036586274816ULL, 65535}},
    {"table read of slot 1, highest byte", [](const TLockRanges& r) { return r.TableReadLock(1, 65534); },
     {4294897662ULL, 1}, {9223372036854706174ULL, 1}},
    {"database write", [](const TLockRanges& r) { return r.DatabaseWriteLock(); },
     {4026466304ULL, 268431360ULL}, {9223372036586274816ULL, 268431360ULL}},
    {"record 1", [](const TLockRanges& r) { return r.RecordByte(1); },
     {4294967294ULL, 1}, {9223372036854775806ULL, 1}},
    {"record M", [](const TLockRanges& r) { return r.RecordByte(r.MaxRecordCount()); },
     {4094967295ULL, 1}, {9223372035854775807ULL, 1}},
    {"whole table", [](const TLockRanges& r) { return r.WholeTableLock(); },
     {4094967295ULL, 200000000ULL}, {9223372035854775807ULL, 1000000000ULL}},
    {"semaphore 1", [](const TLockRanges& r) { return r.SemaphoreByte(1); },
     {4094967294ULL, 1}, {9223372035854775806ULL, 1}},
    {"semaphore 1024", [](const TLockRanges& r) { return r.SemaphoreByte(1024); },
     {4094966271ULL, 1}, {9223372035854774783ULL, 1}},
};

// Each case is checked against both bases, with its name in the failure message.
TEST(LockRanges, ExactOffsetsForBothLockBases) {
  const auto small = TLockRanges::ForLargeFileSupport(false);
  const auto large = TLockRanges::ForLargeFileSupport(true);
  for (const auto& c : kRangeCases) {
    EXPECT_EQ(c.range(small), c.small) << c.name;
    EXPECT_EQ(c.range(large), c.large) << c.name;
  }
}

// True when inner starts at or after outer's offset and ends no later than outer.
bool Inside(const TLockRange& inner, const TLockRange& outer) {
  return inner.offset >= outer.offset && inner.End() <= outer.End();
}

// Two half-open ranges overlap when each starts before the other ends, so ranges that merely touch
// do not.
bool Overlap(const TLockRange& a, const TLockRange& b) { return a.offset < b.End() && b.offset < a.End(); }

class LockRangeLayout : public ::testing::TestWithParam<bool> {};

// What the protocol relies on: every lock lies inside the lock that must exclude it,
// and locks that must not interfere never overlap.
TEST_P(LockRangeLayout, ExcludersCoverWhatTheyExclude) {
  const auto r = TLockRanges::ForLargeFileSupport(GetParam());
  // The draws include the lowest byte, 1, and the highest, 65534. Each read byte must fall inside
  // its own slot's write range but miss the neighbouring slot's.
  for (std::uint32_t draw : {1u, 2u, 32767u, 65534u}) {
    EXPECT_TRUE(Inside(r.LockFileReadLock(draw), r.LockFileWriteLock())) << draw;
    for (std::uint32_t slot : {1u, 2u, 4095u, 4096u}) {
      EXPECT_TRUE(Inside(r.TableReadLock(slot, draw), r.TableWriteLock(slot))) << slot << "/" << draw;
      EXPECT_FALSE(Overlap(r.TableReadLock(slot, draw), r.TableWriteLock(slot == 1 ? 2 : slot - 1)));
    }
  }
  for (std::uint32_t slot : {1u, 2u, 4095u, 4096u}) {
    EXPECT_TRUE(Inside(r.TransactionByte(slot), r.DatabaseTransactionLock())) << slot;
    EXPECT_TRUE(Inside(r.TableWriteLock(slot), r.DatabaseWriteLock())) << slot;
    EXPECT_FALSE(Overlap(r.TransactionByte(slot), r.LockFileWriteLock()));
    EXPECT_FALSE(Overlap(r.TransactionByte(slot), r.DatabaseWriteLock()));
  }
  EXPECT_FALSE(Overlap(r.DatabaseTransactionLock(), r.LockFileWriteLock()));
  EXPECT_FALSE(Overlap(r.DatabaseWriteLock(), r.DatabaseTransactionLock()));
  // These equalities fix the order downwards from the base: the lock-file write range ends at B,
  // then come the transaction range and the write ranges of slot 1 and slot 2.
  EXPECT_EQ(r.TableWriteLock(1).End(), r.DatabaseTransactionLock().offset);
  EXPECT_EQ(r.TableWriteLock(2).End(), r.TableWriteLock(1).offset);
  EXPECT_EQ(r.LockFileWriteLock().End(), r.LockBase());

  EXPECT_TRUE(Inside(r.RecordByte(1), r.WholeTableLock()));
  EXPECT_TRUE(Inside(r.RecordByte(r.MaxRecordCount()), r.WholeTableLock()));
  EXPECT_EQ(r.WholeTableLock().End(), r.LockBase());
  EXPECT_FALSE(Overlap(r.SemaphoreByte(1), r.WholeTableLock()));
  EXPECT_EQ(r.SemaphoreByte(1).End(), r.WholeTableLock().offset);
}

// Every opener holds the file layer's share-mode byte: no protocol lock may cover
// it, in a data file or in the lock file.
TEST_P(LockRangeLayout, ShareModeByteLiesOutsideEveryLock) {
  const auto r = TLockRanges::ForLargeFileSupport(GetParam());
  // ShareLockOffset comes from the platform file layer and is derived from the same base and
  // record count.
  const TLockRange share{ShareLockOffset(r.LockBase(), r.MaxRecordCount()), 1};
  for (const TLockRange& lock : {r.LockFileWriteLock(), r.DatabaseTransactionLock(), r.DatabaseWriteLock(),
                                 r.WholeTableLock(), r.SemaphoreByte(1024)})
    EXPECT_FALSE(Overlap(share, lock)) << share.offset;
}

// Runs the layout tests with large file support off and on.
INSTANTIATE_TEST_SUITE_P(BothLockBases, LockRangeLayout, ::testing::Bool());

TEST(LockRanges, RefusesABaseTooSmallForTheRanges) {
  // The fixed ranges need 65,535 + 4,096 + 268,431,360 = 268,500,991 bytes, which 1,000,000 cannot
  // hold. The middle case makes the record count equal to the base, leaving no room below the
  // records, while the last leaves room for everything.
  EXPECT_THROW(TLockRanges(1'000'000, 10), std::invalid_argument);
  EXPECT_THROW(TLockRanges(4'294'967'295ULL, 4'294'967'295ULL), std::invalid_argument);
  EXPECT_NO_THROW(TLockRanges(300'000'000ULL, 1'000));
}

}  // namespace
}  // namespace kiln
