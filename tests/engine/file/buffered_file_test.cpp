// The block cache of buffered files: which reads and writes reach the file, read-ahead
// windows, victims and growth, write-back runs, trimming, failures. A small block file
// (16-byte blocks after a 32-byte header) on disk, counted through the statistics.
#include "engine/file/buffered_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "platform/registry_test_support.h"

namespace kiln {
namespace {

using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

// Block n, counting from 1, starts at byte 32 + (n - 1) * 16, so block 3 starts at 64 and block 10
// at 176.
constexpr std::uint32_t kBlock = 16;
constexpr std::uint32_t kHeader = 32;

// Answers the buffer cache's questions about the table from plain fields that each test sets;
// writes_marked counts MarkWritten calls, one per physical write in the write-back test.
struct FakeTable : TBufferedTable {
  bool in_transaction = false;
  bool written = false;
  bool strict = false;
  bool force_flush = false;
  int writes_marked = 0;
  bool InTransaction() const override { return in_transaction; }
  bool WrittenSinceOpen() const override { return written; }
  void MarkWritten() override {
    written = true;
    ++writes_marked;
  }
  bool StrictChangeDetection() const override { return strict; }
  bool ForceBufferFlush() const override { return force_flush; }
};

// Counts how often the cache asks whether the table changed on disk, and passes the read-ahead
// window through unchanged.
struct FakeCursor : TBufferCursor {
  bool changed = false;
  int asked = 0;
  bool TableChangedOnDisk() override {
    ++asked;
    return changed;
  }
  std::uint32_t ReadAheadCount(int, std::uint32_t window) override { return window; }
};

// A fixed geometry without header logic: the header hooks do nothing, so the 32 header bytes stay
// as MakeFile wrote them. BlockCount is block_count, raised by one per append, and CheckCanGrow
// raises KILN_TABLEFULL once it reaches max_blocks. The read-ahead window is half the buffer limit
// but at least 1: 16 buffers give 8, 10 give 5, 2 give 1.
class BlockFile : public TBufferedFile {
 public:
  BlockFile(TDataEngine& engine, TBufferedTable* table) : TBufferedFile(engine, table) {}

  std::unique_ptr<TBuffer> NewBuffer() override { return std::make_unique<TBuffer>(*this); }
  void BuffersCorrupt() override { Engine().RaiseError(KILN_FILECORRUPT, {.table = GetFileName()}); }
  std::uint32_t DiskBlockSize() const override { return kBlock; }
  std::uint32_t BufferDataSize() const override { return kBlock; }
  std::uint64_t FirstBlockOffset() const override { return kHeader; }
  std::uint32_t BlockCount() const override { return block_count; }
  std::uint32_t MaxBufferCount() const override { return max_buffers; }
  std::uint32_t ReadAheadWindow() const override { return std::max<std::uint32_t>(1, max_buffers / 2); }
  std::uint32_t ReadAheadCount(TBufferCursor*, int) override { return read_ahead; }
  std::uint32_t RecentScanDepth() const override { return 2; }
  std::uint32_t GrowStep() const override { return 4; }
  void CheckCanGrow() override {
    if (block_count >= max_blocks) Engine().RaiseError(KILN_TABLEFULL, {.table = GetFileName()});
  }
  void BlockAppended() override { ++block_count; }
  std::uint32_t ChangeCount() const override { return 0; }
  void ReadHeader() override {}
  void WriteHeader(bool) override {}
  void MarkHeaderChanged() override {}
  bool HeaderChanged() override { return false; }

  std::uint32_t block_count = 0;
  std::uint32_t max_blocks = 1'000;
  std::uint32_t max_buffers = 16;
  std::uint32_t read_ahead = 1;
};

// Returns the engine code of a raised EKilnEngineError, or 0 when the action returns; other
// exceptions pass through.
EngineErrorCode CodeRaisedBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const EKilnEngineError& error) {
    return error.EngineCode();
  }
  return 0;
}

class BufferedFileTest : public ::testing::Test {
 protected:
  // A file of `blocks` blocks; block n holds 16 times the letter 'a' + n - 1.
  void MakeFile(std::uint32_t blocks, std::uint32_t max_buffers = 16) {
    // The header is 32 'H' bytes and block 3 holds 16 'c'; the counts are set before Open, and
    // ResetBuffers applies max_buffers and clears the statistics.
    std::string bytes(kHeader, 'H');
    for (std::uint32_t n = 1; n <= blocks; ++n) bytes += std::string(kBlock, static_cast<char>('a' + n - 1));
    WriteBytes(Path(), bytes);
    file_.SetFileName(Path());
    file_.block_count = blocks;
    file_.max_buffers = max_buffers;
    file_.Open();
    file_.ResetBuffers();
  }
  std::string Path() const { return (folder_.Path() / "blocks.dat").string(); }
  // Reads the file itself, not the cache, to see what write-back put on disk.
  std::string DiskBlock(std::uint32_t n) const { return ReadBytes(Path()).substr(kHeader + (n - 1) * kBlock, kBlock); }

  // Block n through the cache, unpinned again; its content as text.
  std::string Get(std::uint32_t n, int direction = kReadNone, bool read_ahead = false) {
    // GetBuffer leaves the buffer pinned on success; unpinning lets it be a victim again.
    TBuffer* buffer = nullptr;
    EXPECT_TRUE(file_.GetBuffer(nullptr, 0, buffer, direction, read_ahead, n));
    std::string content(reinterpret_cast<const char*>(buffer->Data()), buffer->Size());
    buffer->Unpin();
    return content;
  }
  // SetData overwrites the whole block in the cache and leaves it modified for a later write-back.
  void Modify(std::uint32_t n, char letter) {
    TBuffer* buffer = nullptr;
    ASSERT_TRUE(file_.GetBuffer(nullptr, 0, buffer, kReadNone, false, n));
    std::string content(kBlock, letter);
    buffer->SetData(reinterpret_cast<const std::uint8_t*>(content.data()));
    buffer->Unpin();
  }
  // Most recently used first, as the later expectations read it.
  std::vector<std::uint32_t> UseOrder() const {
    std::vector<std::uint32_t> order;
    for (const TBuffer* buffer : file_.BuffersByUse()) order.push_back(buffer->BlockNumber());
    return order;
  }
  const TBufferStatistics& Stats() const { return file_.Statistics(); }

  TempFolder folder_;
  TDataEngine engine_;
  FakeTable table_;
  // Declared after engine_ and table_, so both exist when file_ is constructed.
  BlockFile file_{engine_, &table_};
};

TEST(MaxBufferCount, FollowsTheSizeAndCountLimits) {
  struct Case {
    std::uint64_t size_limit;
    std::uint32_t count_limit, data_size, allowance, expected;
  } cases[] = {
      {32'768, 8'192, 100, 36, 240},       // data file: 32,768 / 136
      {65'536, 8'192, 4'096 - 13, 56, 15},  // index file with 4 KB pages
      {32'768, 8'192, 512 - 18, 56, 59},   // BLOB file with 512-byte blocks
      {32'768, 16, 10, 36, 16},            // the count limit is lower
      {8'192, 8'192, 60'000, 36, 1},       // never below one
      {32'768, 8'192, 0, 36, 8'192},       // no data size: the count limit
  };
  // The limit is size_limit / (data_size + allowance) rounded down, capped at count_limit and at
  // least 1, and data_size 0 gives the count limit; for example 65,536 / (4,083 + 56) = 15.8 gives
  // 15.
  for (const Case& c : cases)
    EXPECT_EQ(MaxBufferCountFor(c.size_limit, c.count_limit, c.data_size, c.allowance), c.expected) << c.data_size;
}

TEST_F(BufferedFileTest, WritingBackBlocks3To5And9IssuesTwoWrites) {
  MakeFile(10);
  // Blocks 3, 4 and 5 are adjacent and form one run, 9 a second; block 7 is cached clean and is
  // not written.
  for (std::uint32_t n : {3, 4, 5, 9}) Modify(n, 'Z');
  Get(7);
  EXPECT_TRUE(file_.WriteBack(false));
  EXPECT_EQ(Stats().physical_writes, 2u);
  for (std::uint32_t n = 1; n <= 10; ++n) {
    bool written = n == 3 || n == 4 || n == 5 || n == 9;
    EXPECT_EQ(DiskBlock(n), std::string(kBlock, written ? 'Z' : static_cast<char>('a' + n - 1))) << n;
  }
  EXPECT_EQ(ReadBytes(Path()).substr(0, kHeader), std::string(kHeader, 'H'));
  // One MarkWritten per run.
  EXPECT_EQ(table_.writes_marked, 2);
  // WriteBack returns false when no block was dirty.
  EXPECT_FALSE(file_.WriteBack(false)) << "everything is clean now";
  EXPECT_EQ(Stats().physical_writes, 2u);
}

TEST_F(BufferedFileTest, ForwardReadAheadIsCutAtTheLastBlock) {
  MakeFile(10);
  file_.read_ahead = 5;
  // A window of 5 from block 8 would reach 12 but stops at block 10: one read of 3 blocks, 48
  // bytes.
  EXPECT_EQ(Get(8, kReadForward, true), std::string(kBlock, 'h'));
  EXPECT_EQ(Stats().physical_reads, 1u);
  EXPECT_EQ(Stats().block_reads, 3u);
  EXPECT_EQ(Stats().bytes_read, 3u * kBlock);
  // The block asked for is the most recent, and the read-ahead blocks follow it.
  EXPECT_EQ(UseOrder(), (std::vector<std::uint32_t>{8, 9, 10})) << "block n is the most recently used";
  EXPECT_EQ(Get(10), std::string(kBlock, 'j'));
  EXPECT_EQ(Stats().physical_reads, 1u);
  // Block 10 came in with the read-ahead, so this is a cache hit with no new read.
  EXPECT_EQ(Stats().cache_accesses, 1u);
}

TEST_F(BufferedFileTest, ReadAheadWindowsInBothDirections) {
  struct Case {
    std::uint32_t block;
    int direction;
    bool allowed;
    std::vector<std::uint32_t> order;
  } cases[] = {
      {3, kReadForward, true, {3, 4, 5, 6}},
      {6, kReadBackward, true, {6, 5, 4, 3}},
      {2, kReadBackward, true, {2, 1}},  // stops at block 1
      {6, kReadForward, false, {6}},
      {6, kReadNone, true, {6}},
  };
  // With read-ahead 4, forward from 3 reads 3-6, backward from 6 reads 6-3, backward from 2 stops
  // at 1, and a disallowed read or kReadNone reads only the block asked for. Close lets MakeFile
  // rebuild and reopen the file for the next case.
  for (const Case& c : cases) {
    MakeFile(10);
    file_.read_ahead = 4;
    Get(c.block, c.direction, c.allowed);
    EXPECT_EQ(UseOrder(), c.order) << c.block << " " << c.direction;
    EXPECT_EQ(Stats().physical_reads, 1u);
    file_.Close();
  }
}

TEST_F(BufferedFileTest, BlockOnePastTheEndIsAnAppendNotARead) {
  MakeFile(10);
  file_.max_blocks = 11;
  TBuffer* buffer = nullptr;
  // Block 11 is block_count + 1: it is appended zero-filled and pinned, with no read, and counts
  // as a cache access.
  ASSERT_TRUE(file_.GetBuffer(nullptr, 0, buffer, kReadForward, true, 11));
  EXPECT_EQ(file_.BlockCount(), 11u);
  EXPECT_EQ(buffer->UseCount(), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer->Data()), kBlock), std::string(kBlock, '\0'));
  EXPECT_EQ(Stats().physical_reads, 0u);
  EXPECT_EQ(Stats().cache_accesses, 1u);
  buffer->Unpin();
  // Block 12 would be a second append, but block_count 11 has reached max_blocks.
  EXPECT_EQ(CodeRaisedBy([&] { Get(12); }), KILN_TABLEFULL);
  // 32 + 11 * 16 = 208 bytes.
  EXPECT_EQ(file_.EndOfFile(), kHeader + 11u * kBlock);
}

TEST_F(BufferedFileTest, BadBlockNumbersRaise) {
  MakeFile(10);
  TBuffer* buffer = nullptr;
  // Block 0 lies below the first block.
  EXPECT_EQ(CodeRaisedBy([&] { file_.GetBuffer(nullptr, 0, buffer, kReadNone, false, 0); }), KILN_FILECORRUPT);
  // 13 is past the append slot 11, so the read comes back short.
  EXPECT_EQ(CodeRaisedBy([&] { file_.GetBuffer(nullptr, 0, buffer, kReadNone, false, 13); }), KILN_READERR);
  // Short reads are allowed once an exclusive or transaction user has written; a
  // block that still does not come back is corrupt.
  table_.in_transaction = true;
  // Here the missing block raises a different code than before, and the out pointer is left null.
  table_.written = true;
  EXPECT_EQ(CodeRaisedBy([&] { file_.GetBuffer(nullptr, 0, buffer, kReadNone, false, 13); }), KILN_FILECORRUPT);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(BufferedFileTest, VictimIsTheLeastRecentlyUsedCleanUnpinnedBuffer) {
  // Three buffers: 1 stays pinned, 2 is marked dirty, and 3 is clean and unpinned.
  MakeFile(10, 3);
  TBuffer* pinned = nullptr;
  ASSERT_TRUE(file_.GetBuffer(nullptr, 0, pinned, kReadNone, false, 1));
  Get(2);
  Get(3);
  file_.CachedBuffer(2)->MarkModified();
  ASSERT_EQ(UseOrder(), (std::vector<std::uint32_t>{3, 2, 1})) << "1 pinned, 2 dirty at the cold end";
  // Block 3, though the most recent, is the only clean unpinned buffer, so it is replaced without
  // a write.
  Get(4);
  EXPECT_EQ(file_.CachedBuffer(3), nullptr);
  EXPECT_NE(file_.CachedBuffer(1), nullptr);
  EXPECT_NE(file_.CachedBuffer(2), nullptr);
  EXPECT_EQ(UseOrder(), (std::vector<std::uint32_t>{4, 2, 1}));
  EXPECT_EQ(file_.BufferCount(), 3u);
  EXPECT_EQ(Stats().physical_writes, 0u);
  pinned->Unpin();
}

TEST_F(BufferedFileTest, AllDirtyOutsideATransactionWritesBackThenReuses) {
  MakeFile(10, 2);
  Modify(1, 'Y');
  Modify(2, 'Z');
  // No victim exists, so blocks 1 and 2 are written in one run and block 1, the least recent, is
  // reused for block 3; the limit stays 2.
  Get(3);
  EXPECT_EQ(Stats().physical_writes, 1u) << "blocks 1 and 2 in one run";
  EXPECT_EQ(DiskBlock(1), std::string(kBlock, 'Y'));
  EXPECT_EQ(file_.BufferLimit(), 2u);
  EXPECT_EQ(file_.CachedBuffer(1), nullptr);
}

TEST_F(BufferedFileTest, AllDirtyInsideATransactionGrowsByTheGrowStep) {
  MakeFile(10, 2);
  table_.in_transaction = true;
  Modify(1, 'Y');
  Modify(2, 'Z');
  // Inside a transaction dirty blocks stay unwritten, so the limit grows by GrowStep 4 to 6 and
  // block 1 on disk keeps its 'a'.
  Get(3);
  EXPECT_EQ(Stats().physical_writes, 0u);
  EXPECT_EQ(file_.BufferLimit(), 6u);
  EXPECT_EQ(file_.BufferCount(), 3u);
  EXPECT_EQ(DiskBlock(1), std::string(kBlock, 'a'));
}

TEST_F(BufferedFileTest, ReadRefreshesCleanBlocksAndKeepsDirtyOnes) {
  MakeFile(10);
  Modify(5, 'Z');
  Get(6);
  // Another writer changes blocks 5 and 6 on disk.
  std::string bytes = ReadBytes(Path());
  // Offset 32 + 4 * 16 = 96 is block 5; the 32 bytes cover blocks 5 and 6.
  bytes.replace(kHeader + 4 * kBlock, 2 * kBlock, std::string(2 * kBlock, 'Q'));
  WriteBytes(Path(), bytes);
  file_.read_ahead = 3;
  // Read-ahead 3 from block 4 rereads blocks 4, 5 and 6 from disk.
  Get(4, kReadForward, true);
  // Dirty block 5 keeps its cached Z, while clean block 6 takes the new Q from disk.
  EXPECT_EQ(Get(5), std::string(kBlock, 'Z'));
  EXPECT_TRUE(file_.CachedBuffer(5)->Modified());
  EXPECT_EQ(Get(6), std::string(kBlock, 'Q'));
}

// A buffer shortage during a read forces a write-back; dirty blocks inside the read
// window must not be written then (their disk image is being replaced by the read).
TEST_F(BufferedFileTest, WriteBackDuringAReadLeavesTheWindowAlone) {
  MakeFile(10, 2);
  Modify(2, 'Z');
  Modify(9, 'Y');
  file_.read_ahead = 2;
  // Two buffers and a window of blocks 1 and 2, with 2 and 9 dirty: only 9, outside the window, is
  // written, so 2 keeps its cached Z and stays dirty.
  EXPECT_EQ(Get(1, kReadForward, true), std::string(kBlock, 'a'));
  EXPECT_EQ(Stats().physical_writes, 1u);
  EXPECT_EQ(DiskBlock(9), std::string(kBlock, 'Y'));
  EXPECT_EQ(DiskBlock(2), std::string(kBlock, 'b'));
  ASSERT_NE(file_.CachedBuffer(2), nullptr);
  EXPECT_TRUE(file_.CachedBuffer(2)->Modified());
  EXPECT_EQ(Get(2), std::string(kBlock, 'Z'));
}

TEST_F(BufferedFileTest, FullWriteBackRaisesOnAPinnedDirtyBufferPartialSkipsIt) {
  MakeFile(10);
  Modify(3, 'Z');
  Modify(4, 'Z');
  TBuffer* pinned = nullptr;
  ASSERT_TRUE(file_.GetBuffer(nullptr, 0, pinned, kReadNone, false, 4));
  // The full write-back checks for pinned dirty buffers before writing anything.
  EXPECT_EQ(CodeRaisedBy([&] { file_.WriteBack(false); }), KILN_FILECORRUPT);
  EXPECT_EQ(Stats().physical_writes, 0u) << "nothing written before the check";
  // The partial write-back writes block 3 and skips pinned block 4, which stays dirty.
  EXPECT_TRUE(file_.WriteBack(true));
  EXPECT_EQ(DiskBlock(3), std::string(kBlock, 'Z'));
  EXPECT_EQ(DiskBlock(4), std::string(kBlock, 'd'));
  EXPECT_TRUE(pinned->Modified());
  pinned->Unpin();
}

TEST_F(BufferedFileTest, AskingTheCursorOnlyBeforeARead) {
  MakeFile(10);
  FakeCursor cursor;
  cursor.changed = true;
  TBuffer* buffer = nullptr;
  // The cursor reports a change, so GetBuffer returns false before reading uncached block 3.
  EXPECT_FALSE(file_.GetBuffer(&cursor, 0, buffer, kReadNone, false, 3));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(Stats().physical_reads, 0u);

  Get(4);
  // Block 4 is cached, so the cursor is not asked; asked stays at the 1 from block 3.
  EXPECT_TRUE(file_.GetBuffer(&cursor, 0, buffer, kReadNone, false, 4)) << "cached: no question";
  buffer->Unpin();
  EXPECT_EQ(cursor.asked, 1);

  table_.strict = true;  // the table handle checks at every operation instead
  // With strict detection the cursor is not asked, and the read goes ahead even though changed is
  // set.
  EXPECT_TRUE(file_.GetBuffer(&cursor, 0, buffer, kReadNone, false, 3));
  buffer->Unpin();
  EXPECT_EQ(cursor.asked, 1);
}

TEST_F(BufferedFileTest, TrimFreesDownToTheLimitWritingBackOnce) {
  MakeFile(10, 8);
  for (std::uint32_t n = 1; n <= 8; ++n) Modify(n, 'Z');
  file_.max_buffers = 3;
  // Blocks 1-8 are adjacent, so one write covers them all; the five least recent are then freed,
  // leaving 8, 7 and 6.
  file_.Trim();
  EXPECT_EQ(file_.BufferCount(), 3u);
  EXPECT_EQ(file_.BufferLimit(), 3u);
  EXPECT_EQ(Stats().physical_writes, 1u);
  EXPECT_EQ(UseOrder(), (std::vector<std::uint32_t>{8, 7, 6}));
}

TEST_F(BufferedFileTest, TrimInsideATransactionKeepsDirtyBuffers) {
  MakeFile(10, 8);
  table_.in_transaction = true;
  for (std::uint32_t n = 1; n <= 5; ++n) Modify(n, 'Z');
  Get(6);
  file_.max_buffers = 2;
  // In a transaction only clean block 6 can go, so five dirty buffers remain and the limit follows
  // the count to 5, not 2.
  file_.Trim();
  EXPECT_EQ(file_.BufferCount(), 5u);
  EXPECT_EQ(file_.BufferLimit(), 5u);
  EXPECT_EQ(Stats().physical_writes, 0u);
}

TEST_F(BufferedFileTest, FailedWriteLeavesTheBuffersDirty) {
  WriteBytes(Path(), std::string(kHeader + 4 * kBlock, 'a'));
  file_.SetFileName(Path());
  // Read-only, so the write-back's write fails.
  file_.SetReadOnly(true);
  file_.block_count = 4;
  file_.Open();
  file_.ResetBuffers();
  Modify(2, 'Z');
  Modify(3, 'Z');
  EXPECT_EQ(CodeRaisedBy([&] { file_.WriteBack(false); }), KILN_WRITEERR);
  // Both blocks stay modified after the failed write, so their changes remain in the cache.
  EXPECT_TRUE(file_.CachedBuffer(2)->Modified());
  EXPECT_TRUE(file_.CachedBuffer(3)->Modified());
}

TEST_F(BufferedFileTest, EmptyTruncatesAfterTheHeaderAndDropsTheBuffers) {
  MakeFile(10);
  Modify(2, 'Z');
  // Truncates the file to its header, drops all buffers including dirty block 2, and marks the
  // table written.
  file_.Empty();
  // BlockFile's count is the test field, so it is reset by hand.
  file_.block_count = 0;
  EXPECT_EQ(file_.BufferCount(), 0u);
  EXPECT_EQ(ReadBytes(Path()), std::string(kHeader, 'H'));
  EXPECT_TRUE(table_.written);
  // Block 2's change was dropped along with its buffer, so nothing is written past the header.
  file_.WriteBack(false);
  EXPECT_EQ(ReadBytes(Path()).size(), kHeader) << "no stale block comes back";
}

TEST_F(BufferedFileTest, ResetBuffersZeroesStatisticsAndSetsTheLimits) {
  MakeFile(10, 10);
  file_.read_ahead = 3;
  Get(1, kReadForward, true);
  Get(1);
  // The statistics go back to zero, the limit to max_buffers 10, and the read-ahead window to 10 /
  // 2 = 5.
  file_.ResetBuffers();
  EXPECT_EQ(Stats().physical_reads, 0u);
  EXPECT_EQ(Stats().cache_accesses, 0u);
  EXPECT_EQ(file_.BufferLimit(), 10u);
  EXPECT_EQ(file_.ReadAheadWindowInUse(), 5u);
}

}  // namespace
}  // namespace kiln
