// The index file over the block cache: creating, the opening checks, header and
// descriptor write-back, change detection, encryption, and the B-tree running on
// the file's pages (allocation, freeing, eviction, damaged pages).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/base/image_bytes.h"
#include "engine/index/btree_support.h"
#include "engine/index/index_file_support.h"
#include "engine/index/index_tree.h"
#include "engine/index/index_tree_checker.h"
#include "engine/index/key_range.h"

namespace kiln {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::CodeIndex;
using test::CodeOf;
using test::CodeRankFields;
using test::CompareOf;
using test::IndexFileEnv;
using test::MakeKey;

constexpr std::int32_t kPageSize = 1024;

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

class IndexFileTest : public ::testing::Test {
 protected:
  // The environment is tagged with the running test's name, so each test gets its own scratch
  // directory and files.
  IndexFileTest() : env_(TestName()) {}

  // A new file with a primary index on Code, open.
  std::unique_ptr<TIndexFile> CreateWithPrimary(const std::string& name, bool encrypted = false,
                                                IndexCompression compression = IndexCompression::icNone) {
    // CreateIndexFile leaves the file open, which SetPrimary and the callers of this helper rely
    // on.
    auto file = env_.NewFile(name, kPageSize, encrypted);
    file->CreateIndexFile();
    file->SetPrimary(CodeIndex(compression), fields_);
    return file;
  }

  // The key length comes from slot 0's descriptor, 22 bytes for the Code index, and every key
  // these tests build has that length.
  std::uint16_t PrimaryKeyLength(TIndexFile& file) const { return file.Descriptor(0).key_length; }

  // Key v is paired with record number v, so a later walk yields first, first+1, … in order, which
  // Sequence(first, count) reproduces; InsertRange(f, 5, 3) gives records 5, 6, 7.
  void InsertRange(TIndexFile& file, std::uint32_t first, std::uint32_t count) {
    TIndexTree tree(file, 0, CompareOf(file, 0, fields_));
    for (std::uint32_t v = first; v < first + count; ++v)
      tree.InsertKey(MakeKey(PrimaryKeyLength(file), v), static_cast<std::int32_t>(v));
  }

  // The record numbers of every key of the primary index, in key order.
  std::vector<std::int32_t> Walk(TIndexFile& file) {
    TIndexTree tree(file, 0, CompareOf(file, 0, fields_));
    TKeyLayout layout = file.Layout(0, fields_);
    std::vector<std::int32_t> records;
    // MarkRange from the layout's lowest to its highest key visits every key, and the callback
    // collects record numbers in key order.
    tree.MarkRange(LowestKey(layout), HighestKey(layout), [&](std::int32_t r) { records.push_back(r); });
    return records;
  }

  std::string CheckTrees(TIndexFile& file) {
    auto fault = file.CheckTrees(fields_);
    // An empty string means no fault, so EXPECT_EQ(..., "") prints the faulty page and the reason
    // only when a check fails.
    return fault ? "page " + std::to_string(fault->page) + ": " + fault->what : "";
  }

  static std::vector<std::int32_t> Sequence(std::int32_t first, std::int32_t count) {
    std::vector<std::int32_t> v(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) v[static_cast<std::size_t>(i)] = first + i;
    return v;
  }

  IndexFileEnv env_;
  std::vector<TFieldDefinition> fields_ = CodeRankFields();
};

TEST_F(IndexFileTest, ANewFileHoldsHeaderAndDescriptorsOnly) {
  auto file = env_.NewFile("Fresh", kPageSize);
  file->CreateIndexFile();
  file->Close();
  Bytes bytes = test::ReadBytes(env_.PathOf("Fresh"));
  // 25 088 bytes is PageOffset(1, 1024), so the new file holds the header and descriptor block and
  // no pages.
  ASSERT_EQ(bytes.size(), 25'088u);
  // Byte 8 holds the format version, and the engine's signature digest follows from byte 9.
  EXPECT_EQ(bytes[8], 6);
  EXPECT_TRUE(std::equal(env_.engine.SignatureDigest().begin(), env_.engine.SignatureDigest().end(), bytes.begin() + 9));
  EXPECT_EQ(image::Load<std::int32_t>(bytes.data() + 25), 0);  // no free page
  EXPECT_EQ(image::Load<std::int32_t>(bytes.data() + 29), 1);  // next page
  EXPECT_EQ(bytes[33], 0);

  file->Open();
  EXPECT_EQ(file->NextPageNumber(), 1);
  EXPECT_EQ(file->BlockCount(), 0u);
  EXPECT_TRUE(file->Descriptor(kPrimarySlot).IsDefaultPrimary());
  EXPECT_EQ(file->Descriptor(kTextIndexSlot), TIndexDescriptor::EmptyTextIndex());
  EXPECT_EQ(file->SecondaryCount(), 0);
  // The count is the buffer budget divided by 1011 + 56 bytes per buffer: 65 536 / 1 067 = 61 by
  // integer division. The small-cache test gets 4 from a budget of 4 * 1 067 in the same way.
  EXPECT_EQ(file->MaxBufferCount(), 65'536u / (1011 + 56));
  EXPECT_NO_THROW(file->Verify(fields_));
}

TEST_F(IndexFileTest, OpeningChecksTheFile) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    EngineErrorCode code;
  };
  // Each case damages a fresh copy of the good image, so only one fault is present at a time. A
  // version byte of 5 and one of 7 fail with different codes.
  const Case cases[] = {
      {"older version", [](Bytes& b) { b[8] = 5; }, KILN_OLDVERSION},
      {"unknown version", [](Bytes& b) { b[8] = 7; }, KILN_BADSIGNATURE},
      {"foreign signature", [](Bytes& b) { b[9] ^= 0xff; }, KILN_BADSIGNATURE},
      {"31 secondary indexes", [](Bytes& b) { b[33] = 31; }, KILN_HEADERCORRUPT},
      {"header cut short", [](Bytes& b) { b.resize(300); }, KILN_READERR},
      {"descriptors cut short", [](Bytes& b) { b.resize(20'000); }, KILN_READERR},
  };
  auto file = env_.NewFile("Checked", kPageSize);
  file->CreateIndexFile();
  file->Close();
  const Bytes good = test::ReadBytes(env_.PathOf("Checked"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    c.damage(bad);
    test::WriteBytes(env_.PathOf("Checked"), bad);
    // A failed open must leave the handle closed, so the same object can be reused for the next
    // case.
    EXPECT_EQ(CodeOf([&] { file->Open(); }), c.code);
    EXPECT_FALSE(file->IsOpen());
  }
  fs::remove(env_.PathOf("Checked"));
  // Once the file is removed, the open fails with the OS error and not with a format error.
  EXPECT_EQ(CodeOf([&] { file->Open(); }), KILN_OSENOENT);
  // CreateNew refuses each of these page sizes, and it refuses before any file is made.
  for (std::int32_t size : {512, 1023, 16'385}) {
    auto odd = env_.NewFile("Odd", size);
    EXPECT_EQ(CodeOf([&] { odd->CreateNew(); }), KILN_INDEXLIMIT) << size;
    EXPECT_FALSE(fs::exists(env_.PathOf("Odd")));
  }
}

TEST_F(IndexFileTest, AFileWithACustomSignatureOpensOnlyUnderIt) {
  auto plain = env_.NewFile("Plain", kPageSize);
  plain->CreateIndexFile();
  plain->Close();

  // The engine is stopped before its signature changes and started again afterwards. Files created
  // after the restart carry the digest of "Practice".
  env_.engine.Stop();
  env_.engine.SetSignature("Practice");
  env_.engine.Start();
  auto custom = env_.NewFile("Custom", kPageSize);
  custom->CreateIndexFile();
  custom->Close();
  EXPECT_NO_THROW(custom->Open());
  EXPECT_NO_THROW(plain->Open());  // the built-in digest opens under any signature
  custom->Close();

  env_.engine.Stop();
  env_.engine.SetSignature("");
  env_.engine.Start();
  // After the signature changes again, the digest stored in the custom file no longer matches.
  EXPECT_EQ(CodeOf([&] { custom->Open(); }), KILN_BADSIGNATURE);
}

TEST_F(IndexFileTest, HeaderWritesAdvanceTheChangeCounterAndOnlyWhenNeeded) {
  auto file = CreateWithPrimary("Counter");
  // The change counter sits at offset 0 and is read here straight from the file bytes.
  const std::int32_t before = image::Load<std::int32_t>(test::ReadBytes(env_.PathOf("Counter")).data());
  file->WriteHeader(false);  // SetPrimary changed the header
  Bytes bytes = test::ReadBytes(env_.PathOf("Counter"));
  const std::int32_t after = image::Load<std::int32_t>(bytes.data());
  EXPECT_GT(after, before);
  EXPECT_EQ(bytes[290], 1);  // the changed flag of the moment
  // Nothing has changed since the last write, so this call leaves the counter as it was.
  file->WriteHeader(false);
  EXPECT_EQ(image::Load<std::int32_t>(test::ReadBytes(env_.PathOf("Counter")).data()), after);
  // With true the header is written even without a change: the counter moves one further and byte
  // 290 becomes 0.
  file->WriteHeader(true);
  bytes = test::ReadBytes(env_.PathOf("Counter"));
  EXPECT_EQ(image::Load<std::int32_t>(bytes.data()), after + 1);
  EXPECT_EQ(bytes[290], 0);

  // WriteDescriptors reports whether it wrote. The first call writes the pending change and the
  // second finds nothing to write.
  EXPECT_TRUE(file->WriteDescriptors(false));
  EXPECT_FALSE(file->WriteDescriptors(false));
  file->Close();
  // After reopening, the primary's field list and key length are seen to come back from the file.
  file->Open();
  EXPECT_EQ(file->Descriptor(0).FieldList(), std::vector<int>{1});
  EXPECT_EQ(file->Descriptor(0).key_length, 22);
}

TEST_F(IndexFileTest, AnotherHandleSeesHeaderAndDescriptorChanges) {
  auto writer = CreateWithPrimary("Shared");
  // Closing and reopening puts the writer's state on disk, so the reader opens the same image.
  IndexFileEnv::FlushAndClose(*writer);
  writer->Open();
  auto reader = env_.NewFile("Shared", kPageSize);
  reader->Open();
  EXPECT_FALSE(reader->HeaderChanged());

  TIndexDescriptor by_rank;
  by_rank.name = "ByRank";
  by_rank.SetFields({2});
  writer->AddSecondary(by_rank, fields_);
  InsertRange(*writer, 1, 10);
  // Pages go out first, then descriptors, then the header. So when the reader finds the header
  // changed, the pages and descriptors it reads next are already on disk.
  writer->WriteBack(false);
  writer->WriteDescriptors(false);
  writer->WriteHeader(false);

  // HeaderChanged also reloads what changed. Afterwards the reader has the new secondary and the
  // writer's change count, and a second call reports no change.
  EXPECT_TRUE(reader->HeaderChanged());
  EXPECT_EQ(reader->SecondaryCount(), 1);
  EXPECT_EQ(reader->Descriptor(1).name, "ByRank");
  EXPECT_EQ(reader->ChangeCount(), writer->ChangeCount());
  EXPECT_FALSE(reader->HeaderChanged());
  EXPECT_EQ(Walk(*reader), Sequence(1, 10));
}

TEST_F(IndexFileTest, TreesLiveOnTheFileAcrossReopening) {
  // The same 600-key tree is built under each compression kind, each in its own file named by the
  // kind's number.
  for (IndexCompression kind : {IndexCompression::icNone, IndexCompression::icDuplicateByte,
                                IndexCompression::icTrailingByte, IndexCompression::icFull}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::string name = "Tree" + std::to_string(static_cast<int>(kind));
    auto file = CreateWithPrimary(name, false, kind);
    InsertRange(*file, 1, 600);
    const std::int32_t next_page = file->NextPageNumber();
    IndexFileEnv::FlushAndClose(*file);
    // After flushing, the file ends exactly where the next unallocated page would start.
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(env_.PathOf(name))), PageOffset(next_page, kPageSize));

    file->Open();
    EXPECT_GT(file->NextPageNumber(), 3);  // several levels
    EXPECT_EQ(CheckTrees(*file), "");
    EXPECT_EQ(Walk(*file), Sequence(1, 600));
    file->Close();
  }
}

TEST_F(IndexFileTest, AllocationTakesFreedPagesBeforeGrowing) {
  auto file = CreateWithPrimary("Reuse");
  InsertRange(*file, 1, 300);
  const std::int32_t pages = file->NextPageNumber();
  {
    TIndexTree tree(*file, 0, CompareOf(*file, 0, fields_));
    // Removing every key empties the tree, which leaves root 0 and puts the tree's pages on the
    // free list.
    for (std::uint32_t v = 1; v <= 300; ++v) tree.RemoveKey(MakeKey(PrimaryKeyLength(*file), v));
  }
  EXPECT_EQ(file->RootPage(0), 0);
  EXPECT_NE(file->FreeListHead(), 0);
  EXPECT_EQ(CheckTrees(*file), "");
  IndexFileEnv::FlushAndClose(*file);

  file->Open();
  EXPECT_EQ(CheckTrees(*file), "");  // every page is on the free list
  const std::int32_t head = file->FreeListHead();
  // Inserting the same 300 keys again takes every page it needs from the free list, so the file
  // does not grow while the list head moves.
  InsertRange(*file, 1, 300);
  EXPECT_EQ(file->NextPageNumber(), pages);
  EXPECT_NE(file->FreeListHead(), head);
  EXPECT_EQ(Walk(*file), Sequence(1, 300));
  EXPECT_EQ(CheckTrees(*file), "");
}

TEST_F(IndexFileTest, ASmallCacheWritesPagesBackAndReadsThemAgain) {
  env_.engine.Stop();
  TEngineSettings settings = env_.engine.Settings();
  // A budget of four buffers is far below the pages a 2000-key tree needs, so pages must be
  // evicted and read back.
  settings.max_table_index_buffer_size = 4 * (1011 + 56);
  env_.engine.SetSettings(settings);
  env_.engine.Start();
  auto file = CreateWithPrimary("Small", false, IndexCompression::icFull);
  ASSERT_EQ(file->MaxBufferCount(), 4u);
  // Descending values: every insertion goes to the front of the first leaf.
  TIndexTree tree(*file, 0, CompareOf(*file, 0, fields_));
  // v is unsigned, so the loop stops after v = 1, when --v yields 0 and v >= 1 fails.
  for (std::uint32_t v = 2000; v >= 1; --v) tree.InsertKey(MakeKey(PrimaryKeyLength(*file), v), static_cast<std::int32_t>(v));
  EXPECT_LE(file->BufferCount(), 16u);
  // Physical writes show that modified pages were written out on eviction, and the walk then has
  // to read them back.
  EXPECT_GT(file->Statistics().physical_writes, 0u);
  EXPECT_EQ(Walk(*file), Sequence(1, 2000));
  IndexFileEnv::FlushAndClose(*file);
  file->Open();
  EXPECT_EQ(CheckTrees(*file), "");
  EXPECT_EQ(Walk(*file), Sequence(1, 2000));
}

TEST_F(IndexFileTest, EncryptedFilesKeepNothingInTheClear) {
  auto file = CreateWithPrimary("Secret", true, IndexCompression::icNone);
  InsertRange(*file, 1, 200);
  IndexFileEnv::FlushAndClose(*file);

  const Bytes bytes = test::ReadBytes(env_.PathOf("Secret"));
  // The plain header has version 6 at 8 and the key digits in every leaf; neither shows.
  Bytes header(bytes.begin(), bytes.begin() + kIndexHeaderSize);
  // Deciphering the header bytes alone gives back the plain version byte, so the header is
  // enciphered as a unit of its own.
  env_.engine.DecryptBuffer(env_.password.Context(), header);
  EXPECT_EQ(header[8], 6);
  // The raw first 512 bytes differ from the deciphered header.
  EXPECT_NE(Bytes(bytes.begin(), bytes.begin() + 512), header);
  const std::string digits = "00000123";
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), digits.begin(), digits.end()), bytes.end());
  // Each page is one unit: deciphered alone it decodes.
  TPage leaf(kPageSize);
  file->Open();
  // Page 1 runs from PageOffset(1) to PageOffset(2), which is 1 024 bytes.
  Bytes page(bytes.begin() + PageOffset(1, kPageSize), bytes.begin() + PageOffset(2, kPageSize));
  env_.engine.DecryptBuffer(env_.password.Context(), page);
  // The page takes the primary's geometry before loading, so its entries decode as keys of slot 0.
  leaf.Clear(TPageGeometry::Of(file->Descriptor(0)));
  EXPECT_TRUE(leaf.LoadFromDisk(page));
  EXPECT_EQ(Walk(*file), Sequence(1, 200));
  EXPECT_EQ(CheckTrees(*file), "");
  file->Close();

  // A password made from other text and a handle that expects no encryption must both fail to open
  // the file.
  TDataPassword wrong = env_.engine.MakePassword("Open sesame");
  auto intruder = env_.NewFile("Secret", kPageSize, true, &wrong);
  EXPECT_NE(CodeOf([&] { intruder->Open(); }), 0);
  auto unaware = env_.NewFile("Secret", kPageSize, false);
  EXPECT_NE(CodeOf([&] { unaware->Open(); }), 0);
}

TEST_F(IndexFileTest, EmptyKeepsTheDescriptorsOnly) {
  auto file = CreateWithPrimary("Emptied");
  InsertRange(*file, 1, 300);
  // An aux page is set for the text index slot so that the test sees Empty clear it too.
  file->SetAuxPage(kTextIndexSlot, 2);
  IndexFileEnv::FlushAndClose(*file);
  file->Open();
  // Empty resets the header and drops every page. Once the header is written, the file is back to
  // the 25 088 bytes of a new one.
  file->Empty();
  file->WriteHeader(false);
  EXPECT_EQ(fs::file_size(env_.PathOf("Emptied")), 25'088u);
  EXPECT_EQ(file->NextPageNumber(), 1);
  EXPECT_EQ(file->FreeListHead(), 0);
  EXPECT_EQ(file->RootPage(0), 0);
  EXPECT_EQ(file->AuxPage(kTextIndexSlot), 0);
  EXPECT_EQ(file->Descriptor(0).FieldList(), std::vector<int>{1});
  // The kept descriptors are enough to start a new tree on the emptied file.
  InsertRange(*file, 5, 3);
  EXPECT_EQ(Walk(*file), Sequence(5, 3));
}

TEST_F(IndexFileTest, ADamagedPageIsRefusedAndLeftUnpinned) {
  auto file = CreateWithPrimary("Damaged");
  InsertRange(*file, 1, 30);  // one root leaf
  IndexFileEnv::FlushAndClose(*file);
  Bytes bytes = test::ReadBytes(env_.PathOf("Damaged"));
  // The 16-bit value at offset 1 of a page is its entry count, as the header-only read below
  // shows.
  image::Store<std::uint16_t>(bytes.data() + PageOffset(1, kPageSize) + 1, 500);  // more entries than fit
  test::WriteBytes(env_.PathOf("Damaged"), bytes);

  file->Open();
  EXPECT_EQ(CodeOf([&] { file->PinPage(1, 0); }), KILN_INDEXCORRUPT);
  // The failed pin must leave no buffer in use; otherwise a damaged page would stay held in the
  // cache.
  for (const TBuffer* buffer : file->BuffersByUse()) EXPECT_EQ(buffer->UseCount(), 0);
  EXPECT_EQ(CodeOf([&] { Walk(*file); }), KILN_INDEXCORRUPT);
  // A single root leaf means the file has only page 1, so page 3 lies past its end.
  EXPECT_EQ(CodeOf([&] { file->PinPage(3, 0); }), KILN_INDEXCORRUPT);  // past the end of the file
  // Without a geometry only the header is read: a tree walk or free-list check can
  // still see what the page claims.
  TPinnedPage header_only(*file, 1, kNoIndexSlot);
  EXPECT_EQ(header_only->EntryCount(), 500);
  EXPECT_EQ(header_only->Type(), PageType::RootLeaf);
}

TEST_F(IndexFileTest, APageReadForAnotherIndexIsDecodedAgain) {
  auto file = CreateWithPrimary("Geometry");
  InsertRange(*file, 1, 30);
  IndexFileEnv::FlushAndClose(*file);
  file->Open();
  {
    TPinnedPage header_only(*file, 1, kNoIndexSlot);
    EXPECT_EQ(header_only->EntryCount(), 30);
    // When read without a geometry, the page knows no key length.
    EXPECT_EQ(header_only->Geometry().key_length, 0);
  }
  TPinnedPage leaf(*file, 1, 0);
  EXPECT_EQ(leaf->Geometry().key_length, 22);
  ASSERT_EQ(leaf->EntryCount(), 30);
  // Key v was stored with record v, so the 30th entry points to record 30.
  EXPECT_EQ(leaf->Pointer(30), 30);
  // While pinned for one index it cannot be handed out for another.
  EXPECT_EQ(CodeOf([&] { TPinnedPage other(*file, 1, kNoIndexSlot); }), KILN_INDEXCORRUPT);
}

TEST_F(IndexFileTest, WritingBackAPinnedModifiedPageIsAFault) {
  auto file = CreateWithPrimary("Pinned");
  InsertRange(*file, 1, 5);
  // The root stays pinned while it is marked modified.
  TPinnedPage root(*file, file->RootPage(0), 0);
  file->PageModified(*root);
  // With the page still pinned, WriteBack(false) throws, while WriteBack(true) only returns false.
  EXPECT_EQ(CodeOf([&] { file->WriteBack(false); }), KILN_INDEXCORRUPT);
  EXPECT_FALSE(file->WriteBack(true));
  root.Release();
  // Once the pin is released, the page can be written and WriteBack reports success.
  EXPECT_TRUE(file->WriteBack(false));
}

TEST_F(IndexFileTest, TextIndexParametersLiveOnTheirPageChain) {
  auto file = CreateWithPrimary("Words");
  EXPECT_EQ(file->TextIndexParameters(), TTextIndexParameters::Defaults());

  TTextIndexParameters long_list = TTextIndexParameters::Defaults();
  // 150 extra stop words make the parameter stream longer than one page.
  for (int i = 0; i < 150; ++i) long_list.stop_words.push_back("WORD" + std::to_string(1000 + i));
  file->SetTextIndexParameters(long_list);
  const std::int32_t first = file->AuxPage(kTextIndexSlot);
  ASSERT_NE(first, 0);
  IndexFileEnv::FlushAndClose(*file);
  Bytes bytes = test::ReadBytes(env_.PathOf("Words"));
  EXPECT_EQ(bytes[static_cast<std::size_t>(PageOffset(first, kPageSize))], 4);

  file->Open();
  EXPECT_EQ(file->TextIndexParameters(), long_list);
  const std::int32_t pages = file->NextPageNumber();
  EXPECT_GE(pages - 1, 2);  // the stream runs over two pages at least
  TTextIndexParameters short_list = TTextIndexParameters::Defaults();
  short_list.stop_words = {"ALSO"};
  file->SetTextIndexParameters(short_list);  // the old pages are freed and taken again
  // The shorter stream reuses freed pages, so the file does not grow, and the pages it does not
  // need stay on the free list.
  EXPECT_EQ(file->NextPageNumber(), pages);
  EXPECT_NE(file->FreeListHead(), 0);
  EXPECT_EQ(file->TextIndexParameters(), short_list);
  // Clearing drops the chain, and reading afterwards yields the defaults.
  file->ClearTextIndexParameters();
  EXPECT_EQ(file->AuxPage(kTextIndexSlot), 0);
  EXPECT_EQ(file->TextIndexParameters(), TTextIndexParameters::Defaults());
  EXPECT_EQ(CheckTrees(*file), "");

  // A chain that ends before the stream does, or runs into a page of a tree.
  file->SetTextIndexParameters(long_list);
  // The tree is built after the chain, which gives a root page that the chain's link can be
  // pointed at.
  InsertRange(*file, 1, 10);
  {
    // The chain head stays pinned while its next-page link is broken and then restored.
    // PageModified registers each change in the cache, where the reads below see it.
    TPinnedPage head(*file, file->AuxPage(kTextIndexSlot), kTextIndexSlot);
    const std::int32_t second = head->NextPage();
    head->SetNextPage(0);
    file->PageModified(*head);
    EXPECT_EQ(CodeOf([&] { file->TextIndexParameters(); }), KILN_INDEXCORRUPT);
    head->SetNextPage(file->RootPage(0));
    EXPECT_EQ(CodeOf([&] { file->TextIndexParameters(); }), KILN_INDEXCORRUPT);
    // Restoring the original link makes the stream readable again.
    head->SetNextPage(second);
  }
  EXPECT_EQ(file->TextIndexParameters(), long_list);
}

}  // namespace
}  // namespace kiln
