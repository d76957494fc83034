/*
 * Checks TRecordsBitmap, one bit per record numbered from 1, packed into 32-bit words, against
 * hand-worked layouts and a std::set model. The tests pin how the word count follows the record
 * count, that operations leave the bits above the record count clear, how And, Or, Resize and
 * CopyFrom treat bitmaps of other sizes, and how FindNext and FindPrior find the k-th set record
 * strictly after or before a position.
 */
#include "expr/records_bitmap.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <random>
#include <vector>

namespace kiln {
namespace {

// Builds a bitmap of n records with each listed record set; Set throws for numbers outside 1 to n.
TRecordsBitmap WithRecords(std::uint32_t n, std::initializer_list<std::uint32_t> set) {
  TRecordsBitmap bitmap(n);
  for (auto r : set) bitmap.Set(r);
  return bitmap;
}

TEST(RecordsBitmap, LayoutFollowsTheRecordCount) {
  struct Case {
    std::uint32_t n, words, rounded, last_bits;
  };
  // words is n / 32 rounded up and last_bits is n mod 32, 0 when the last word is full: 1000
  // records need 32 words, 1024 bits, and 1000 - 992 = 8 bits in the last one.
  for (const Case& c : std::vector<Case>{{0, 0, 0, 0}, {1, 1, 32, 1}, {31, 1, 32, 31}, {32, 1, 32, 0},
                                          {33, 2, 64, 1}, {1000, 32, 1024, 8}}) {
    TRecordsBitmap bitmap(c.n);
    EXPECT_EQ(bitmap.WordCount(), c.words) << c.n;
    EXPECT_EQ(bitmap.Words().size(), c.words) << c.n;
    EXPECT_EQ(bitmap.RoundedCount(), c.rounded) << c.n;
    EXPECT_EQ(bitmap.BitsInLastWord(), c.last_bits) << c.n;
  }
}

TEST(RecordsBitmap, RecordRIsBitRMinusOneOfItsWord) {
  TRecordsBitmap bitmap = WithRecords(70, {1, 32, 33, 70});
  // Records 1 and 32 are bits 0 and 31 of word 0; record 33 starts word 1, and record 70 is bit 70
  // - 65 = 5 of word 2.
  EXPECT_EQ(bitmap.Words()[0], 0x80000001u);
  EXPECT_EQ(bitmap.Words()[1], 0x00000001u);
  EXPECT_EQ(bitmap.Words()[2], 1u << 5);
  bitmap.Clear(32);
  EXPECT_EQ(bitmap.Words()[0], 1u);
  EXPECT_TRUE(bitmap.Test(33));
  EXPECT_FALSE(bitmap.Test(32));
}

TEST(RecordsBitmap, RecordsOutsideTheBitmap) {
  TRecordsBitmap bitmap(40);
  EXPECT_FALSE(bitmap.Test(0));
  EXPECT_FALSE(bitmap.Test(41));
  EXPECT_THROW(bitmap.Set(0), std::out_of_range);
  EXPECT_THROW(bitmap.Set(41), std::out_of_range);
  EXPECT_THROW(bitmap.Clear(41), std::out_of_range);
}

TEST(RecordsBitmap, NotSetAllAndOrNeverTouchBitsAboveN) {
  TRecordsBitmap bitmap(37);
  bitmap.SetAll();
  EXPECT_EQ(bitmap.Count(), 37u);
  // With 37 records, word 1 holds records 33 to 37, five bits, so SetAll leaves 0x1F there and Not
  // leaves the 27 spare bits clear.
  EXPECT_EQ(bitmap.Words()[1], 0x1Fu);
  bitmap.Clear(3);
  bitmap.Not();
  EXPECT_EQ(bitmap.Count(), 1u);
  EXPECT_TRUE(bitmap.Test(3));
  EXPECT_EQ(bitmap.Words()[1], 0u);

  TRecordsBitmap wide(100);
  wide.SetAll();
  // Or with a 100-record bitmap keeps this one at 37 records; records 38 to 100 of wide are not
  // taken.
  bitmap.Or(wide);
  EXPECT_EQ(bitmap.Count(), 37u);
  EXPECT_EQ(bitmap.Words()[1], 0x1Fu);
}

TEST(RecordsBitmap, ResizeKeepsLowBitsAndClearsCutOnes) {
  TRecordsBitmap bitmap(64);
  bitmap.SetAll();
  bitmap.Resize(40);
  EXPECT_EQ(bitmap.Count(), 40u);
  // Cutting to 40 keeps records 33 to 40, eight bits of word 1; growing back to 100 adds records
  // 41 to 100 clear rather than restoring the cut ones.
  EXPECT_EQ(bitmap.Words()[1], 0xFFu);
  bitmap.Resize(100);
  EXPECT_EQ(bitmap.Count(), 40u);
  EXPECT_FALSE(bitmap.Test(41));
  EXPECT_TRUE(bitmap.Test(40));
  bitmap.Resize(0);
  EXPECT_EQ(bitmap.Count(), 0u);
  bitmap.Resize(5);
  EXPECT_EQ(bitmap.Count(), 0u);
}

TEST(RecordsBitmap, AndOrWithBitmapsOfOtherSizes) {
  TRecordsBitmap a = WithRecords(70, {1, 2, 40, 70});
  TRecordsBitmap shorter = WithRecords(40, {2, 40});
  TRecordsBitmap and_result;
  and_result.CopyFrom(a);
  // The result keeps the receiver's size: And with a shorter bitmap clears record 70, which lies
  // past it, and Or into a 40-record bitmap drops record 70 of a.
  and_result.And(shorter);
  EXPECT_EQ(and_result, WithRecords(70, {2, 40}));

  TRecordsBitmap or_result = WithRecords(40, {5});
  or_result.Or(a);
  EXPECT_EQ(or_result, WithRecords(40, {1, 2, 5, 40}));
}

TEST(RecordsBitmap, CopyFromResizes) {
  TRecordsBitmap source = WithRecords(90, {89});
  TRecordsBitmap target = WithRecords(10, {1});
  target.CopyFrom(source);
  EXPECT_EQ(target, source);
  // ClearAll empties the bits but keeps the size taken from the source.
  target.ClearAll();
  EXPECT_EQ(target.Count(), 0u);
  EXPECT_EQ(target.RecordCount(), 90u);
}

TEST(RecordsBitmap, FindNextAndPriorTable) {
  TRecordsBitmap bitmap = WithRecords(100, {1, 31, 32, 33, 64, 65, 100});
  struct Case {
    std::uint32_t position, k, next, prior;
  };
  // FindNext counts set records strictly above position and FindPrior strictly below, returning
  // the k-th or 0: below 101 the records are 100, 65, 64, 33, 32, 31, 1, so the 7th is 1 and the
  // 8th is 0; k = 0 gives 0.
  for (const Case& c : std::vector<Case>{{0, 1, 1, 0},
                                          {1, 1, 31, 0},
                                          {0, 3, 32, 0},
                                          {31, 2, 33, 0},
                                          {32, 2, 64, 1},
                                          {33, 1, 64, 32},
                                          {33, 3, 100, 1},
                                          {33, 4, 0, 0},
                                          {64, 1, 65, 33},
                                          {100, 1, 0, 65},
                                          {101, 1, 0, 100},
                                          {101, 7, 0, 1},
                                          {101, 8, 0, 0},
                                          {5000, 1, 0, 100},
                                          {50, 0, 0, 0}}) {
    EXPECT_EQ(bitmap.FindNext(c.position, c.k), c.next) << c.position << " k=" << c.k;
    EXPECT_EQ(bitmap.FindPrior(c.position, c.k), c.prior) << c.position << " k=" << c.k;
  }
  EXPECT_EQ(TRecordsBitmap().FindNext(0), 0u);
  EXPECT_EQ(TRecordsBitmap().FindPrior(1), 0u);
}

// Every operation against a set of record numbers, over random sizes and contents.
TEST(RecordsBitmap, AgreesWithASetModel) {
  // A fixed seed makes every run test the same 200 bitmaps; n runs from 0 to 299, with about a
  // third of a's records and half of b's set.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::uint32_t n = random() % 300;
    TRecordsBitmap a(n), b(n);
    std::set<std::uint32_t> sa, sb;
    for (std::uint32_t r = 1; r <= n; ++r) {
      if (random() % 3 == 0) a.Set(r), sa.insert(r);
      if (random() % 2 == 0) b.Set(r), sb.insert(r);
    }
    ASSERT_EQ(a.Count(), sa.size());
    std::vector<std::uint32_t> members(sa.begin(), sa.end());
    for (std::uint32_t k = 1; k <= members.size(); ++k) {
      // The k-th after 0 is the k-th smallest member and the k-th before n + 1 the k-th largest.
      ASSERT_EQ(a.FindNext(0, k), members[k - 1]);
      ASSERT_EQ(a.FindPrior(n + 1, k), members[members.size() - k]);
    }
    std::uint32_t position = n == 0 ? 0 : random() % n;
    auto after = sa.upper_bound(position);
    ASSERT_EQ(a.FindNext(position), after == sa.end() ? 0u : *after);

    TRecordsBitmap both;
    both.CopyFrom(a);
    both.And(b);
    TRecordsBitmap either;
    either.CopyFrom(a);
    either.Or(b);
    TRecordsBitmap inverse;
    inverse.CopyFrom(a);
    inverse.Not();
    for (std::uint32_t r = 1; r <= n; ++r) {
      ASSERT_EQ(both.Test(r), sa.count(r) && sb.count(r));
      ASSERT_EQ(either.Test(r), sa.count(r) || sb.count(r));
      ASSERT_EQ(inverse.Test(r), !sa.count(r));
    }
    ASSERT_EQ(inverse.Count(), n - sa.size());
  }
}

}  // namespace
}  // namespace kiln
