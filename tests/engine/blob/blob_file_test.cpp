// The BLOB file: header and block bytes at their offsets, opening checks, values as
// block chains (round trips, reuse in place, shrinking and the free list), damaged
// chains, encryption, verify and repair. Small blocks (64 bytes, 46 data bytes) keep
// the chains short.
#include "engine/blob/blob_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>

#include "engine/base/image_bytes.h"
#include "engine/core/data_engine.h"
#include "engine/file/stub_table.h"
#include "engine/lock/lock_test_support.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

namespace fs = std::filesystem;
using test::EngineCodeOf;
using Bytes = std::vector<std::uint8_t>;

// Small 64-byte blocks keep chains short: each block has an 18-byte header, leaving 46 bytes for
// data.
constexpr std::int32_t kBlock = 64;
constexpr std::size_t kData = kBlock - 18;

// Reads the whole file as raw bytes, so header and block fields can be checked directly at their
// offsets.
Bytes ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
T At(const Bytes& bytes, std::size_t offset) {
  // Fields are read with image::Load at any offset, whether or not it is aligned.
  return image::Load<T>(bytes.data() + offset);
}

template <typename T>
void Put(Bytes& bytes, std::size_t offset, T value) {
  image::Store<T>(bytes.data() + offset, value);
}

Bytes Pattern(std::size_t length, std::uint8_t seed = 1) {
  Bytes bytes(length);
  // The byte at i is seed + 7*i, wrapping at 256, so neighbouring bytes differ and a value shifted
  // within a chain would not compare equal.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// Blocks are numbered from 1 and follow the 512-byte header. For example, block 3 starts at 512 +
// 2 * 64 = 640.
std::size_t BlockOffset(std::int32_t block) { return 512 + static_cast<std::size_t>(block - 1) * kBlock; }

class BlobFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Start();
  }
  void TearDown() override {
    // The file is released before the fixture's engine, table and password members that it was
    // built on are destroyed.
    file_.reset();
  }

  fs::path Path() const { return dir_ / "Notes.blb"; }

  std::unique_ptr<TBlobFile> NewFile(std::int32_t block_size = kBlock, bool encrypted = false) {
    auto file = std::make_unique<TBlobFile>(engine_, &table_, password_);
    file->SetFileName(Path().string());
    file->SetTableName("Notes");
    file->SetBlockSize(block_size);
    file->SetEncrypted(encrypted);
    return file;
  }

  TBlobFile& Create(std::int32_t block_size = kBlock, bool encrypted = false) {
    file_ = NewFile(block_size, encrypted);
    // CreateNew writes no header by itself. WriteHeader(false) puts the initial 512-byte header on
    // disk.
    file_->CreateNew();
    file_->WriteHeader(false);
    return *file_;
  }

  TBlobFile& Reopen(std::int32_t block_size = kBlock, bool encrypted = false) {
    if (file_) {
      // Cached blocks and the header are written out before closing, so the reopened file sees
      // every earlier write.
      Flush();
      file_->Close();
    }
    file_ = NewFile(block_size, encrypted);
    file_->Open();
    return *file_;
  }

  void Flush() {
    file_->WriteBack(false);
    file_->WriteHeader(false);
  }

  Bytes Read(const TBlobReference& reference) {
    Bytes value;
    EXPECT_EQ(file_->ReadValue(reference, value), TBlobFile::TReadResult::Read);
    return value;
  }

  // The block numbers of a chain, following next links on disk.
  std::vector<std::int32_t> ChainOnDisk(std::int32_t first) {
    // Flushing first makes the disk match the cache. The walk stops after 1000 blocks, so a cyclic
    // chain cannot loop forever.
    Flush();
    Bytes bytes = ReadFileBytes(Path());
    std::vector<std::int32_t> chain;
    for (std::int32_t n = first; n != 0 && chain.size() < 1000; n = At<std::int32_t>(bytes, BlockOffset(n) + 4))
      chain.push_back(n);
    return chain;
  }

  testing::TTempDir temp_;
  fs::path dir_{temp_.Path()};
  TDataEngine engine_;
  test::TStubTable table_;
  TDataPassword password_;
  std::unique_ptr<TBlobFile> file_;
};

TEST_F(BlobFileTest, NewFileHeaderBytes) {
  // The new file is only its 512-byte header. Offset 0 is the change counter, 8 the version byte
  // (6), 9 to 24 the engine's signature digest, 25 the free-list head, 29 the next block number,
  // and 33 the changed flag.
  Create();
  Bytes bytes = ReadFileBytes(Path());
  ASSERT_EQ(bytes.size(), 512u);
  EXPECT_EQ(At<std::int32_t>(bytes, 0), 1);  // written once
  EXPECT_EQ(At<std::int32_t>(bytes, 4), 0);
  EXPECT_EQ(bytes[8], 6);
  EXPECT_TRUE(std::equal(engine_.SignatureDigest().begin(), engine_.SignatureDigest().end(), bytes.begin() + 9));
  EXPECT_EQ(At<std::int32_t>(bytes, 25), 0);
  EXPECT_EQ(At<std::int32_t>(bytes, 29), 1);
  EXPECT_EQ(bytes[33], 1);  // the changed flag as it stood
  EXPECT_TRUE(std::all_of(bytes.begin() + 34, bytes.end(), [](std::uint8_t b) { return b == 0; }));

  // A forced write bumps the counter to 2 even with nothing changed, and the changed flag is now
  // written as 0.
  file_->WriteHeader(true);  // forced, nothing changed
  bytes = ReadFileBytes(Path());
  EXPECT_EQ(At<std::int32_t>(bytes, 0), 2);
  EXPECT_EQ(bytes[33], 0);
}

// A 100-byte value needs three blocks of 46 data bytes each: 46 + 46 + 8. Only the first block
// carries the total length; the later blocks store 0 there.
TEST_F(BlobFileTest, BlockLayoutOfAThreeBlockValue) {
  Create();
  Bytes value = Pattern(100);
  ASSERT_EQ(file_->WriteValue(0, 77, value), 1);
  Flush();
  Bytes bytes = ReadFileBytes(Path());
  ASSERT_EQ(bytes.size(), 512u + 3 * kBlock);
  // The header field at offset 29 is the next block number to append, so 4 means blocks 1 to 3
  // exist.
  EXPECT_EQ(At<std::int32_t>(bytes, 29), 4);  // next block number
  struct Expected {
    std::int32_t previous, next;
    std::uint16_t used;
    std::int32_t total;
  };
  const Expected expected[] = {{0, 2, 46, 100}, {1, 3, 46, 0}, {2, 0, 8, 0}};
  // Each block's layout is previous link at 0, next link at 4, used count (16 bits) at 8, stamp at
  // 10, total length at 14, and data from 18. Bytes past the used count are zero-filled.
  for (std::int32_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    std::size_t at = BlockOffset(n);
    EXPECT_EQ(At<std::int32_t>(bytes, at + 0), expected[n - 1].previous);
    EXPECT_EQ(At<std::int32_t>(bytes, at + 4), expected[n - 1].next);
    EXPECT_EQ(At<std::uint16_t>(bytes, at + 8), expected[n - 1].used);
    EXPECT_EQ(At<std::int32_t>(bytes, at + 10), 77);
    EXPECT_EQ(At<std::int32_t>(bytes, at + 14), expected[n - 1].total);
    // Block n holds value bytes from (n-1)*46; for block 3 that is 92 to 99.
    std::size_t from = static_cast<std::size_t>(n - 1) * kData;
    std::size_t count = expected[n - 1].used;
    EXPECT_TRUE(std::equal(value.begin() + from, value.begin() + from + count, bytes.begin() + at + 18));
    EXPECT_TRUE(std::all_of(bytes.begin() + at + 18 + count, bytes.begin() + at + kBlock,
                            [](std::uint8_t b) { return b == 0; }));
  }
}

// The block count is the data length divided by 46 and rounded up. For example, 5000 bytes is 108
// full blocks (4968 bytes) plus one block for the last 32 bytes, 109 in all.
TEST_F(BlobFileTest, ValuesRoundTripInTheirBlockCount) {
  struct Case {
    std::size_t length;
    std::uint32_t blocks;
  };
  const Case cases[] = {{1, 1}, {kData - 1, 1}, {kData, 1}, {kData + 1, 2}, {2 * kData, 2}, {2 * kData + 1, 3},
                        {5000, 109}};
  // Every case appends to the same file, so the expected block count is the running sum of the
  // cases so far.
  Create();
  std::vector<std::pair<TBlobReference, Bytes>> stored;
  std::uint32_t blocks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes value = Pattern(c.length, static_cast<std::uint8_t>(c.length));
    // Each value gets its length as its stamp, so a read with the wrong pairing of block and stamp
    // would come back stale.
    std::int32_t stamp = static_cast<std::int32_t>(c.length);
    std::int32_t first = file_->WriteValue(0, stamp, value);
    blocks += c.blocks;
    EXPECT_EQ(file_->BlockCount(), blocks);
    EXPECT_EQ(ChainOnDisk(first).size(), c.blocks);
    stored.push_back({{first, stamp}, value});
  }
  Reopen();
  for (const auto& [reference, value] : stored) EXPECT_EQ(Read(reference), value);
  // A reference whose first block is 0 reads as an empty value, not as an error.
  EXPECT_TRUE(Read({0, 0}).empty());
}

// 200 bytes is five blocks (4 * 46 = 184, plus 16 bytes). A rewrite of the same length with a new
// stamp keeps the same first block and the same chain, and appends nothing.
TEST_F(BlobFileTest, RewriteOfTheSameSizeReusesTheSameBlocks) {
  Create();
  std::int32_t first = file_->WriteValue(0, 1, Pattern(200));
  std::vector<std::int32_t> chain = ChainOnDisk(first);
  EXPECT_EQ(file_->WriteValue(first, 2, Pattern(200, 9)), first);
  EXPECT_EQ(ChainOnDisk(first), chain);
  EXPECT_EQ(file_->BlockCount(), chain.size());
  EXPECT_EQ(Read({first, 2}), Pattern(200, 9));
}

TEST_F(BlobFileTest, GrowingExtendsTheChainAndShrinkingFreesTheRest) {
  Create();
  // 3 * 46 = 138 bytes fills exactly three blocks in a fresh file.
  std::int32_t first = file_->WriteValue(0, 1, Pattern(3 * kData));  // blocks 1, 2, 3
  ASSERT_EQ(ChainOnDisk(first), (std::vector<std::int32_t>{1, 2, 3}));

  // A 10-byte rewrite keeps only block 1. Block 2 is pushed onto the free list first, then block 3
  // on top of it, so the list reads 3 then 2.
  EXPECT_EQ(file_->WriteValue(first, 2, Pattern(10)), first);  // one block: 2 and 3 freed
  EXPECT_EQ(ChainOnDisk(first), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(file_->FreeBlockHead(), 3);  // freed in chain order, so 3 heads the list
  EXPECT_EQ(file_->AllocationCandidate(), 3);
  EXPECT_EQ(Read({first, 2}), Pattern(10));

  // The next allocations take the freed blocks, last freed first, before appending.
  std::int32_t other = file_->WriteValue(0, 3, Pattern(3 * kData, 5));
  // The new value pops 3 and then 2 from the free list, and only its third block is appended as
  // block 4.
  EXPECT_EQ(ChainOnDisk(other), (std::vector<std::int32_t>{3, 2, 4}));
  EXPECT_EQ(file_->FreeBlockHead(), 0);
  EXPECT_EQ(file_->BlockCount(), 4u);
  Flush();
  Bytes bytes = ReadFileBytes(Path());
  // Previous links are rewritten for the new chain: 3 has none, 2 points back to 3, and 4 points
  // back to 2.
  EXPECT_EQ(At<std::int32_t>(bytes, BlockOffset(3) + 0), 0);  // the new first block has no predecessor
  EXPECT_EQ(At<std::int32_t>(bytes, BlockOffset(2) + 0), 3);
  EXPECT_EQ(At<std::int32_t>(bytes, BlockOffset(4) + 0), 2);

  // Growing the first value takes a new block at the end of its chain.
  EXPECT_EQ(file_->WriteValue(first, 4, Pattern(kData + 1, 3)), first);
  EXPECT_EQ(ChainOnDisk(first), (std::vector<std::int32_t>{1, 5}));
  Reopen();
  EXPECT_EQ(Read({first, 4}), Pattern(kData + 1, 3));
  EXPECT_EQ(Read({other, 3}), Pattern(3 * kData, 5));
}

TEST_F(BlobFileTest, AnEmptyValueFreesTheWholeChain) {
  Create();
  // 92 bytes fill blocks 1 and 2 exactly. Writing an empty value returns 0 as the new first block
  // and frees the whole chain.
  std::int32_t first = file_->WriteValue(0, 1, Pattern(2 * kData));
  EXPECT_EQ(file_->WriteValue(first, 2, {}), 0);
  EXPECT_EQ(file_->FreeBlockHead(), 2);
  Flush();
  Bytes bytes = ReadFileBytes(Path());
  // Header offset 25 holds the head of the free list.
  EXPECT_EQ(At<std::int32_t>(bytes, 25), 2);
  EXPECT_EQ(At<std::int32_t>(bytes, BlockOffset(2) + 4), 1);  // 2 -> 1 -> end of the free list
  EXPECT_EQ(At<std::int32_t>(bytes, BlockOffset(1) + 4), 0);
  EXPECT_EQ(At<std::int32_t>(bytes, BlockOffset(1) + 10), 1);  // other header fields stay
}

// The value is written with stamp 5, so a reference carrying stamp 4 reads as stale and leaves the
// output empty.
TEST_F(BlobFileTest, AnotherStampMakesTheValueStale) {
  Create();
  std::int32_t first = file_->WriteValue(0, 5, Pattern(3 * kData));
  Bytes value;
  EXPECT_EQ(file_->ReadValue({first, 4}, value), TBlobFile::TReadResult::Stale);
  EXPECT_TRUE(value.empty());

  // A later block of another value (the chain was partly reused) is stale too.
  Flush();
  Bytes bytes = ReadFileBytes(Path());
  // Only block 3's stamp is changed, to 6. Staleness is therefore detected on a later block of the
  // chain, not only on the first.
  Put<std::int32_t>(bytes, BlockOffset(3) + 10, 6);
  // The file is closed before its bytes are overwritten, so no cached buffer or header is written
  // over the damage.
  file_->Close();
  WriteFileBytes(Path(), bytes);
  Reopen();
  EXPECT_EQ(file_->ReadValue({first, 5}, value), TBlobFile::TReadResult::Stale);
}

TEST_F(BlobFileTest, DamagedChainsRaise) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    TBlobReference reference;
    EngineErrorCode code;
  };
  // Every case damages a 134-byte value in blocks 1 to 3, whose used counts are 46, 46 and 42.
  const Case cases[] = {
      {"next link past the last block", [](Bytes& b) { Put<std::int32_t>(b, BlockOffset(2) + 4, 9); }, {1, 1},
       KILN_MEMOCORRUPT},
      {"negative next link", [](Bytes& b) { Put<std::int32_t>(b, BlockOffset(1) + 4, -2); }, {1, 1}, KILN_MEMOCORRUPT},
      {"chain in a cycle", [](Bytes& b) { Put<std::int32_t>(b, BlockOffset(3) + 4, 2); Put<std::uint16_t>(b, BlockOffset(3) + 8, 0); Put<std::uint16_t>(b, BlockOffset(2) + 8, 0); },
       {1, 1}, KILN_MEMOCORRUPT},
      {"used count above the block's data", [](Bytes& b) { Put<std::uint16_t>(b, BlockOffset(2) + 8, 47); }, {1, 1},
       KILN_INVALIDBLOBLEN},
      {"chain ends before the length", [](Bytes& b) { Put<std::int32_t>(b, BlockOffset(2) + 4, 0); }, {1, 1},
       KILN_ENDOFBLOB},
      {"short used counts", [](Bytes& b) { Put<std::uint16_t>(b, BlockOffset(3) + 8, 2); }, {1, 1}, KILN_ENDOFBLOB},
      {"length beyond the file", [](Bytes& b) { Put<std::int32_t>(b, BlockOffset(1) + 14, 1'000'000'000); }, {1, 1},
       KILN_MEMOCORRUPT},
      {"negative length", [](Bytes& b) { Put<std::int32_t>(b, BlockOffset(1) + 14, -5); }, {1, 1}, KILN_MEMOCORRUPT},
      {"first block past the last", [](Bytes&) {}, {4, 1}, KILN_MEMOCORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Create makes a fresh file for each case, so the damage from one case does not carry into the
    // next.
    Create();
    ASSERT_EQ(file_->WriteValue(0, 1, Pattern(3 * kData - 4)), 1);
    Flush();
    file_->Close();
    Bytes bytes = ReadFileBytes(Path());
    c.damage(bytes);
    WriteFileBytes(Path(), bytes);
    Reopen();
    Bytes value;
    EXPECT_EQ(EngineCodeOf([&] { file_->ReadValue(c.reference, value); }), c.code);
    // After a raise, either no buffers exist or the front buffer in use order has a use count of
    // zero, so a failed read leaves no buffer held.
    EXPECT_EQ(file_->BufferCount() == 0 || file_->BuffersByUse().front()->UseCount() == 0, true);
    file_.reset();
  }
}

TEST_F(BlobFileTest, DamagedChainsAreNotWrittenThrough) {
  Create();
  std::int32_t first = file_->WriteValue(0, 1, Pattern(3 * kData));
  Flush();
  file_->Close();
  Bytes bytes = ReadFileBytes(Path());
  // Block 2's next link is pointed back to block 1, making a 1 -> 2 -> 1 cycle.
  Put<std::int32_t>(bytes, BlockOffset(2) + 4, 1);  // 1 -> 2 -> 1
  WriteFileBytes(Path(), bytes);
  Reopen();
  // Both a rewrite and a free walk the existing chain, and both raise on the cycle.
  EXPECT_EQ(EngineCodeOf([&] { file_->WriteValue(first, 2, Pattern(3 * kData)); }), KILN_MEMOCORRUPT);
  EXPECT_EQ(EngineCodeOf([&] { file_->FreeChain(first); }), KILN_MEMOCORRUPT);
}

TEST_F(BlobFileTest, OpeningChecksTheHeader) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    EngineErrorCode code;
  };
  const Case cases[] = {
      {"current", [](Bytes&) {}, 0},
      {"built-in signature", [](Bytes& b) { std::copy(kBuiltInSignatureDigest.begin(), kBuiltInSignatureDigest.end(), b.begin() + 9); }, 0},
      {"older version", [](Bytes& b) { b[8] = 5; }, KILN_OLDVERSION},
      {"version 0", [](Bytes& b) { b[8] = 0; }, KILN_OLDVERSION},
      {"unknown version", [](Bytes& b) { b[8] = 7; }, KILN_BADSIGNATURE},
      {"foreign signature", [](Bytes& b) { b[12] ^= 0xff; }, KILN_BADSIGNATURE},
      {"short header", [](Bytes& b) { b.resize(100); }, KILN_HEADERCORRUPT},
  };
  // The engine is restarted with its own signature, so its digest differs from the built-in one.
  // Both digests are then accepted when opening.
  engine_.Stop();
  engine_.SetSignature("Clinic files");
  engine_.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Create();
    file_->Close();
    Bytes bytes = ReadFileBytes(Path());
    c.change(bytes);
    WriteFileBytes(Path(), bytes);
    // Each case opens a fresh object, because a failed Open must leave the file closed.
    file_ = NewFile();
    EXPECT_EQ(EngineCodeOf([&] { file_->Open(); }), c.code);
    EXPECT_EQ(file_->IsOpen(), c.code == 0);
    file_.reset();
  }
}

TEST_F(BlobFileTest, BlockSizesOutsideTheRangeAreRefused) {
  auto file = std::make_unique<TBlobFile>(engine_, &table_, password_);
  // Accepted block sizes run from 64 to 65536 inclusive. Anything outside that range raises
  // KILN_BLOBLIMIT.
  for (std::int32_t size : {0, 63, 65537, -64}) EXPECT_EQ(EngineCodeOf([&] { file->SetBlockSize(size); }), KILN_BLOBLIMIT);
  for (std::int32_t size : {64, 512, 65536}) EXPECT_EQ(EngineCodeOf([&] { file->SetBlockSize(size); }), 0);
  // The data size follows the last size that was accepted, 65536, less the 18-byte block header.
  EXPECT_EQ(file->BufferDataSize(), 65536u - 18);
}

TEST_F(BlobFileTest, LargestBlocksHoldTheirFullDataCount) {
  Create(65536);
  // A 65536-byte block holds 65518 data bytes, so 5 more bytes spill into a second block.
  Bytes value = Pattern(65536 - 18 + 5);
  std::int32_t first = file_->WriteValue(0, 1, value);
  Reopen(65536);
  EXPECT_EQ(Read({first, 1}), value);
  Bytes bytes = ReadFileBytes(Path());
  // 65518 still fits the 16-bit used count, which tops out at 65535.
  EXPECT_EQ(At<std::uint16_t>(bytes, 512 + 8), 65518);
}

TEST_F(BlobFileTest, EncryptedFilesEncipherHeaderAndBlocks) {
  password_.CopyFrom(engine_.MakePassword("Sesame"));
  Create(kBlock, true);
  // 60 bytes take two blocks: 46 bytes in the first and 14 in the second.
  Bytes value = Pattern(60);
  std::int32_t first = file_->WriteValue(0, 3, value);
  Flush();
  Bytes bytes = ReadFileBytes(Path());
  ASSERT_EQ(bytes.size(), 512u + 2 * kBlock);

  // Each unit deciphers on its own (chaining restarts) to the plain image.
  Bytes header(bytes.begin(), bytes.begin() + 512);
  engine_.DecryptBuffer(password_.Context(), header);
  EXPECT_EQ(header[8], 6);
  EXPECT_EQ(At<std::int32_t>(header, 29), 3);
  Bytes block2(bytes.begin() + BlockOffset(2), bytes.begin() + BlockOffset(2) + kBlock);
  // The raw previous link of block 2 differs from 1, which shows the stored block really is
  // enciphered.
  EXPECT_NE(At<std::int32_t>(block2, 0), 1);
  engine_.DecryptBuffer(password_.Context(), block2);
  EXPECT_EQ(At<std::int32_t>(block2, 0), 1);
  EXPECT_EQ(At<std::uint16_t>(block2, 8), 14);
  EXPECT_TRUE(std::equal(value.begin() + kData, value.end(), block2.begin() + 18));

  Reopen(kBlock, true);
  EXPECT_EQ(Read({first, 3}), value);

  // Without the cipher the header is not recognised.
  file_->Close();
  // NewFile without the encrypted flag reads the enciphered header as plain bytes, so Open fails.
  file_ = NewFile();
  EXPECT_NE(EngineCodeOf([&] { file_->Open(); }), 0);
}

TEST_F(BlobFileTest, EmptyTruncatesAndResetsTheHeader) {
  Create();
  // 300 bytes take seven blocks (6 * 46 = 276, plus 24). The 10-byte value gets block 8, and
  // freeing chain 1 leaves blocks on the free list.
  file_->WriteValue(0, 1, Pattern(300));
  file_->WriteValue(0, 2, Pattern(10));
  file_->FreeChain(1);
  Flush();
  file_->Empty();
  EXPECT_EQ(file_->BlockCount(), 0u);
  EXPECT_EQ(file_->FreeBlockHead(), 0);
  // Empty zeroes the change counter but marks the header changed, so the next WriteHeader writes
  // it with the counter at 1.
  EXPECT_EQ(file_->Header().change_counter, 0);
  EXPECT_TRUE(file_->Header().changed);
  file_->WriteHeader(false);
  Bytes bytes = ReadFileBytes(Path());
  EXPECT_EQ(bytes.size(), 512u);
  EXPECT_EQ(At<std::int32_t>(bytes, 0), 1);
  EXPECT_EQ(At<std::int32_t>(bytes, 29), 1);
  // After Empty, numbering restarts, so the first new value takes block 1 again.
  EXPECT_EQ(file_->WriteValue(0, 3, Pattern(5)), 1);
}

TEST_F(BlobFileTest, HeaderChangedSeesAnotherWriter) {
  Create();
  // Reopening opens the file shared, so a second object can open the same file alongside it.
  Reopen();  // shared now: a new file is open exclusively
  auto other = NewFile();
  other->Open();
  EXPECT_FALSE(other->HeaderChanged());
  file_->WriteValue(0, 1, Pattern(10));
  Flush();
  // HeaderChanged reports the other writer's flushed header once. After that the other object
  // holds the new header, so the next call is false.
  EXPECT_TRUE(other->HeaderChanged());
  EXPECT_EQ(other->BlockCount(), 1u);
  EXPECT_FALSE(other->HeaderChanged());
}

TEST_F(BlobFileTest, VerifyAndRepairReportAndFix) {
  Create();
  file_->WriteValue(0, 1, Pattern(3 * kData));
  Flush();
  file_->Close();
  Bytes bytes = ReadFileBytes(Path());
  // Ten extra bytes leave a partial block after the three whole ones.
  bytes.resize(bytes.size() + 10);  // a partial block
  // The header claims block 7 is next, but only 3 whole blocks exist, so the correct value is 4.
  Put<std::int32_t>(bytes, 29, 7);  // block count
  Put<std::int32_t>(bytes, 25, 9);  // free pointer
  WriteFileBytes(Path(), bytes);
  Reopen();

  EXPECT_EQ(EngineCodeOf([&] { file_->Verify(); }), KILN_HEADERCORRUPT);
  std::vector<std::string> lines;
  EXPECT_FALSE(file_->VerifyStructure([&](const std::string& line) { lines.push_back(line); }));
  // Problems are reported in a fixed order: alignment, then block count, then free pointer.
  EXPECT_EQ(lines, (std::vector<std::string>{"BLOB blocks not aligned on even block size boundaries",
                                             "Physical BLOB block count not correct",
                                             "Invalid free BLOB block pointer in header"}));
  lines.clear();
  EXPECT_FALSE(file_->Repair([&](const std::string& line) { lines.push_back(line); }));
  EXPECT_EQ(lines, (std::vector<std::string>{"BLOB blocks not aligned on even block size boundaries, error fixed",
                                             "Physical BLOB block count not correct, error fixed",
                                             "Invalid free BLOB block pointer in header, error fixed"}));
  bytes = ReadFileBytes(Path());
  // Repair truncates the partial block, sets the next block to 4, clears the free pointer, and
  // keeps the stored value readable.
  EXPECT_EQ(bytes.size(), 512u + 3 * kBlock);
  EXPECT_EQ(At<std::int32_t>(bytes, 29), 4);
  EXPECT_EQ(At<std::int32_t>(bytes, 25), 0);
  EXPECT_EQ(bytes[8], 6);
  EXPECT_EQ(Read({1, 1}), Pattern(3 * kData));

  lines.clear();
  EXPECT_TRUE(file_->VerifyStructure([&](const std::string& line) { lines.push_back(line); }));
  // On a clean file, both checks pass and report nothing.
  EXPECT_TRUE(file_->Repair([&](const std::string& line) { lines.push_back(line); }));
  EXPECT_TRUE(lines.empty());
  file_->Verify();
}

TEST_F(BlobFileTest, ReadAheadFetchesTheRestOfAValueInOneRead) {
  Create();
  // 6 * 46 = 276 bytes fill six blocks.
  std::int32_t first = file_->WriteValue(0, 1, Pattern(6 * kData));
  Reopen();
  std::uint64_t reads = file_->Statistics().physical_reads;
  EXPECT_EQ(Read({first, 1}), Pattern(6 * kData));
  // The first read gets block 1 and its total length. From that the other five blocks are fetched
  // in a single read.
  EXPECT_EQ(file_->Statistics().physical_reads - reads, 2u);  // the first block, then the other five
}

}  // namespace
}  // namespace kiln
