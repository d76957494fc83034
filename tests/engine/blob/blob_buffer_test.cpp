// BLOB values opened by a cursor: opening, reading, writing and truncating, the
// handles in the record buffer, the post-time steps (stamps in field order, chains
// written, references put back, engine openings released), compression, stale
// values and the re-read of their record, deleting a record's values, and the
// errors of handles, limits and mixed records. A table with a text field and three
// BLOB fields (memo, binary, compressed memo) over 64-byte BLOB blocks.
#include "engine/blob/blob_buffer_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/base/image_bytes.h"
#include "engine/blob/blob_file.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/file/stub_table.h"
#include "engine/lock/lock_test_support.h"
#include "engine/table/data_file.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

namespace fs = std::filesystem;
using test::EngineCodeOf;
using test::Field;
using Bytes = std::vector<std::uint8_t>;

// Field numbers follow the column order given to CreateTableFile in SetUp: Name, Notes, Data, then
// the compressed Packed field.
constexpr int kName = 1, kNotes = 2, kData = 3, kPacked = 4;
// Blocks this small make short values span several blocks, so the tests can count them: 60 bytes
// take two blocks and 100 bytes take three.
constexpr std::int32_t kBlock = 64;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Byte i is seed + 13·i cut to 8 bits, so seed 1 gives 1, 14, 27, and different seeds give
// different values of the same length.
Bytes Pattern(std::size_t length, std::uint8_t seed = 1) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
  return bytes;
}

class BlobBufferTest : public ::testing::Test {
 protected:
  // The data file must exist before the BLOB file can take its block size from the data header,
  // and the list is built last over both.
  void SetUp() override {
    engine_.Start();
    data_ = std::make_unique<TDataFile>(engine_, &table_, &session_, password_);
    data_->SetFileName((dir_ / "Notes.dat").string());
    data_->SetTableName("Notes");
    TTableProperties properties;
    properties.blob_block_size = kBlock;
    TFieldDefinition packed = Field("Packed", FieldType::Blob, 0, field_subtype::kMemo);
    packed.compression = 6;
    data_->CreateTableFile(properties, {Field("Name", FieldType::String, 10),
                                        Field("Notes", FieldType::Blob, 0, field_subtype::kMemo),
                                        Field("Data", FieldType::Blob), packed});
    blob_ = std::make_unique<TBlobFile>(engine_, &table_, password_);
    blob_->SetFileName((dir_ / "Notes.blb").string());
    blob_->SetTableName("Notes");
    blob_->SetBlockSize(data_->Header().blob_block_size);
    blob_->CreateNew();
    list_ = std::make_unique<TBlobBufferList>(*data_, blob_.get(), this);
  }
  // Objects are torn down in the reverse order of construction, with the list that is built over
  // the two files going first.
  void TearDown() override {
    list_.reset();
    blob_.reset();
    data_.reset();
  }

  const TFieldDefinition& F(int number) const { return *data_->FieldByNumber(number); }
  Bytes NewRecord() const { return Bytes(data_->Header().record_size, 0); }

  // Posting as a cursor does: a new record takes its slot first, then the
  // post-time steps run on the stored image, which is written with the references.
  // The caller's buffer then carries the record's number.
  static std::int32_t Post(TBlobBufferList& list, TDataFile& data, Bytes& record) {
    // The post steps run on a copy so the caller's buffer keeps its handles. Only the new record's
    // link is written back into it.
    Bytes stored = record;
    std::int32_t number = TConstRecordView(stored).Link();
    // A zero link marks a record not yet in the file, so InsertRecord gives it a number before any
    // stamps are assigned.
    if (number == 0) {
      number = data.InsertRecord(stored);
      TRecordView(record).SetLink(number);
    }
    list.StampBlobs(stored);
    list.WriteBlobs();
    list.PutBlobReferences(stored);
    list.ReleaseBlobs(stored);
    data.WriteRecord(number, stored);
    return number;
  }
  std::int32_t Post(Bytes& record) { return Post(*list_, *data_, record); }

  // Truncating to zero before writing makes the write replace the whole value instead of
  // overlaying its start.
  void Write(Bytes& record, int field, const Bytes& value) {
    list_->OpenBlob(field, record, TBlobOpenMode::ReadWrite);
    list_->TruncateBlob(field, record, 0);
    list_->WriteBlob(field, record, 0, value);
  }

  // The whole value of `field` read through a fresh opening of `record`.
  Bytes ValueOf(TBlobBufferList& list, Bytes record, int field) {
    std::uint32_t length = list.OpenBlob(field, record, TBlobOpenMode::Read);
    Bytes value(length);
    EXPECT_EQ(list.ReadBlob(field, record, 0, length, value.data()), length);
    list.CloseBlob(field, record);
    return value;
  }
  Bytes ValueOf(const Bytes& record, int field) { return ValueOf(*list_, record, field); }

  // While a value is open, this word holds the negated handle. Once the last opening closes, it is
  // no longer negative.
  std::int32_t FirstWord(const Bytes& record, int field) const {
    return image::Load<std::int32_t>(record.data() + F(field).ValueOffset());
  }

  testing::TTempDir temp_;
  // dir_ is initialized from temp_ and session_ from engine_, so both must stay declared after the
  // members they use.
  fs::path dir_{temp_.Path()};
  TDataEngine engine_;
  TDataSession& session_ = *engine_.CreateSession();
  TDataPassword password_;
  test::TStubTable table_;
  std::unique_ptr<TDataFile> data_;
  std::unique_ptr<TBlobFile> blob_;
  std::unique_ptr<TBlobBufferList> list_;
};

TEST_F(BlobBufferTest, OpenWritePostAndReadBack) {
  Bytes record = NewRecord();
  // A fresh record has no value, so the first opening reports length 0 and writes the negated
  // handle into the field.
  EXPECT_EQ(list_->OpenBlob(kNotes, record, TBlobOpenMode::ReadWrite), 0u);
  EXPECT_EQ(FirstWord(record, kNotes), -list_->BufferOf(kNotes, record)->Handle());
  EXPECT_EQ(record[F(kNotes).offset], 0);  // open and empty: null
  list_->WriteBlob(kNotes, record, 0, Text("hello"));
  // Writing 5 bytes at offset 8 leaves bytes 5 to 7 as zeros, so the length becomes 8 + 5 = 13.
  list_->WriteBlob(kNotes, record, 8, Text("world"));  // past the end: the gap is zero-filled
  EXPECT_EQ(record[F(kNotes).offset], 1);
  EXPECT_EQ(list_->BlobLength(kNotes, record), 13u);

  std::int32_t number = Post(record);
  Bytes stored = data_->ReadRecord(number);
  TBlobReference reference = TConstRecordView(stored).GetBlobReference(F(kNotes));
  // First block 1 and stamp 1: the first chain in a new BLOB file, with a stamp that matches the
  // header's change counter of 1.
  EXPECT_EQ(reference, (TBlobReference{1, 1}));
  EXPECT_EQ(data_->Header().blob_change_counter, 1);
  EXPECT_EQ(list_->Count(), 1u);  // the application's opening stays

  // Closing the last opening drops the buffer and puts the posted reference back in place of the
  // handle.
  list_->CloseBlob(kNotes, record);
  EXPECT_EQ(list_->Count(), 0u);
  EXPECT_EQ(TConstRecordView(record).GetBlobReference(F(kNotes)), reference);  // restored
  EXPECT_EQ(ValueOf(stored, kNotes), Text(std::string("hello\0\0\0world", 13)));

  // Partial reads.
  Bytes copy = stored;
  list_->OpenBlob(kNotes, copy, TBlobOpenMode::Read);
  std::uint8_t part[4] = {};
  // From offset 10 only bytes 10 to 12 remain, so a 4-byte read returns 3. At or past the end of
  // the value the count is 0.
  EXPECT_EQ(list_->ReadBlob(kNotes, copy, 10, 4, part), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(part), 3), "rld");
  EXPECT_EQ(list_->ReadBlob(kNotes, copy, 13, 4, part), 0u);
  EXPECT_EQ(list_->ReadBlob(kNotes, copy, 400, 4, part), 0u);
}

TEST_F(BlobBufferTest, SeveralValuesAreStampedAndWrittenInFieldOrder) {
  Bytes record = NewRecord();
  // The values are written out of field order, yet the stamps and first blocks below still follow
  // the order Notes, Data, Packed.
  Write(record, kPacked, Text("packed"));
  Write(record, kData, Pattern(100));
  Write(record, kNotes, Text("notes"));
  std::int32_t number = Post(record);
  Bytes stored_bytes = data_->ReadRecord(number);
  TConstRecordView stored(stored_bytes);
  EXPECT_EQ(stored.GetBlobReference(F(kNotes)).stamp, 1);
  EXPECT_EQ(stored.GetBlobReference(F(kData)).stamp, 2);
  EXPECT_EQ(stored.GetBlobReference(F(kPacked)).stamp, 3);
  EXPECT_EQ(stored.GetBlobReference(F(kNotes)).first_block, 1);
  EXPECT_EQ(stored.GetBlobReference(F(kData)).first_block, 2);  // three blocks: 2, 3, 4
  EXPECT_EQ(stored.GetBlobReference(F(kPacked)).first_block, 5);

  // Only modified values take a new stamp.
  Bytes again = stored_bytes;
  // Notes is opened for writing but never changed, so it keeps its stamp. Data is rewritten with a
  // value that fits in one block.
  list_->OpenBlob(kNotes, again, TBlobOpenMode::ReadWrite);
  Write(again, kData, Pattern(10));
  Post(again);
  Bytes after_bytes = data_->ReadRecord(number);
  TConstRecordView after(after_bytes);
  EXPECT_EQ(after.GetBlobReference(F(kNotes)).stamp, 1);
  EXPECT_EQ(after.GetBlobReference(F(kData)).stamp, 4);
  EXPECT_EQ(after.GetBlobReference(F(kData)).first_block, 2);  // reused in place
  EXPECT_EQ(blob_->FreeBlockHead(), 4);                        // 3 and 4 freed
  EXPECT_EQ(ValueOf(after_bytes, kData), Pattern(10));
}

TEST_F(BlobBufferTest, CompressedFieldsStoreTheCompressedLength) {
  // The stored bytes must equal the engine's own compression at level 6, the level set on the
  // Packed field in SetUp.
  Bytes value = Text(std::string(2000, 'a') + "tail");
  Bytes record = NewRecord();
  Write(record, kPacked, value);
  std::int32_t number = Post(record);
  Bytes stored = data_->ReadRecord(number);
  TBlobReference reference = TConstRecordView(stored).GetBlobReference(F(kPacked));

  Bytes raw;
  ASSERT_EQ(blob_->ReadValue(reference, raw), TBlobFile::TReadResult::Read);
  EXPECT_EQ(raw, engine_.Compress(value, 6));
  EXPECT_LT(raw.size(), 100u);
  EXPECT_EQ(ValueOf(stored, kPacked), value);

  // An empty compressed value is stored as no value at all.
  list_->CloseBlob(kPacked, record);
  Write(record, kPacked, {});
  Post(record);
  EXPECT_TRUE(TConstRecordView(data_->ReadRecord(number)).IsNull(F(kPacked)));
}

TEST_F(BlobBufferTest, DamagedCompressedValuesRaise) {
  Bytes record = NewRecord();
  Write(record, kPacked, Pattern(300));
  std::int32_t number = Post(record);
  Bytes stored = data_->ReadRecord(number);
  TBlobReference reference = TConstRecordView(stored).GetBlobReference(F(kPacked));
  // The chain keeps its first block and stamp, so the value is still found and the damage only
  // shows when it is decompressed.
  blob_->WriteValue(reference.first_block, reference.stamp, Text("not a zlib stream"));
  // After Clear, the next opening cannot reuse the buffer left by Write and has to read the
  // damaged chain from the file.
  list_->Clear();
  EXPECT_EQ(EngineCodeOf([&] { list_->OpenBlob(kPacked, stored, TBlobOpenMode::Read); }), KILN_UNCOMPRESS);
}

TEST_F(BlobBufferTest, EmptyingAValueFreesItsChainAndStoresNull) {
  Bytes record = NewRecord();
  Write(record, kData, Pattern(150));
  std::int32_t number = Post(record);
  // Truncating to zero clears the null flag at once, before any post.
  list_->TruncateBlob(kData, record, 0);
  EXPECT_EQ(record[F(kData).offset], 0);
  Post(record);
  Bytes stored = data_->ReadRecord(number);
  EXPECT_TRUE(TConstRecordView(stored).IsNull(F(kData)));
  EXPECT_EQ(TConstRecordView(stored).GetBlobReference(F(kData)), (TBlobReference{}));
  // The chain's blocks go back to the free list, whose head is then block 4.
  EXPECT_EQ(blob_->FreeBlockHead(), 4);
  EXPECT_EQ(ValueOf(stored, kData), Bytes{});
}

TEST_F(BlobBufferTest, OpeningTwiceSharesOneBuffer) {
  Bytes record = NewRecord();
  Write(record, kNotes, Text("shared"));
  Post(record);
  // Post left the application's opening in place, so the record still holds the negated handle.
  std::int32_t handle = FirstWord(record, kNotes);
  EXPECT_EQ(list_->OpenBlob(kNotes, record, TBlobOpenMode::Read), 6u);
  EXPECT_EQ(FirstWord(record, kNotes), handle);
  EXPECT_EQ(list_->Count(), 1u);
  // The second opening returns the length, 6, and raises the open count of the same buffer instead
  // of taking a new buffer.
  EXPECT_EQ(list_->BufferOf(kNotes, record)->OpenCount(), 2);
  list_->CloseBlob(kNotes, record);
  EXPECT_EQ(list_->Count(), 1u);
  list_->CloseBlob(kNotes, record);
  EXPECT_EQ(list_->Count(), 0u);
  // Only the last close drops the buffer and restores the reference. A further close finds no
  // handle in the field and fails.
  EXPECT_GE(FirstWord(record, kNotes), 0);
  EXPECT_EQ(EngineCodeOf([&] { list_->CloseBlob(kNotes, record); }), KILN_INVALIDBLOBHANDLE);
}

TEST_F(BlobBufferTest, ReadOpeningsDoNotWrite) {
  Bytes record = NewRecord();
  Write(record, kNotes, Text("kept"));
  std::int32_t number = Post(record);
  Bytes stored = data_->ReadRecord(number);
  // A Read opening ignores WriteBlob and TruncateBlob without raising: the length stays 4 and the
  // buffer is not marked modified.
  list_->OpenBlob(kNotes, stored, TBlobOpenMode::Read);
  list_->WriteBlob(kNotes, stored, 0, Text("lost"));
  list_->TruncateBlob(kNotes, stored, 1);
  EXPECT_EQ(list_->BlobLength(kNotes, stored), 4u);
  EXPECT_FALSE(list_->BufferOf(kNotes, stored)->Modified());

  // Opened again for writing, the value becomes writable.
  list_->OpenBlob(kNotes, stored, TBlobOpenMode::ReadWrite);
  list_->TruncateBlob(kNotes, stored, 1);
  EXPECT_EQ(list_->BlobLength(kNotes, stored), 1u);
}

TEST_F(BlobBufferTest, InternalCopiesAreNeverWritten) {
  Bytes record = NewRecord();
  Write(record, kNotes, Text("original"));
  std::int32_t number = Post(record);
  list_->Clear();
  Bytes stored = data_->ReadRecord(number);
  // An InternalCopy opening is never written at post and its handle stays in the image, so
  // WriteBlobs reports that nothing was written.
  list_->OpenBlob(kNotes, stored, TBlobOpenMode::InternalCopy);
  EXPECT_EQ(list_->BlobLength(kNotes, stored), 8u);
  Bytes image = stored;
  list_->StampBlobs(image);
  EXPECT_FALSE(list_->WriteBlobs());
  list_->PutBlobReferences(image);
  EXPECT_EQ(FirstWord(image, kNotes), FirstWord(stored, kNotes));  // still the handle
}

TEST_F(BlobBufferTest, HandlesAreChecked) {
  Bytes record = NewRecord();
  std::uint8_t byte = 0;
  // A new record's field holds no handle, so reading, measuring or writing it without an opening
  // fails.
  EXPECT_EQ(EngineCodeOf([&] { list_->ReadBlob(kNotes, record, 0, 1, &byte); }), KILN_INVALIDBLOBHANDLE);
  EXPECT_EQ(EngineCodeOf([&] { list_->BlobLength(kNotes, record); }), KILN_INVALIDBLOBHANDLE);
  EXPECT_EQ(EngineCodeOf([&] { list_->WriteBlob(kNotes, record, 0, Text("x")); }), KILN_INVALIDBLOBHANDLE);

  // A handle of another cursor's buffer is foreign here.
  TBlobBufferList other(*data_, blob_.get());
  other.OpenBlob(kNotes, record, TBlobOpenMode::ReadWrite);
  EXPECT_EQ(EngineCodeOf([&] { list_->BlobLength(kNotes, record); }), KILN_INVALIDBLOBHANDLE);
  // Opening with a foreign handle is also refused, though with the offset error rather than the
  // handle error.
  EXPECT_EQ(EngineCodeOf([&] { list_->OpenBlob(kNotes, record, TBlobOpenMode::Read); }), KILN_INVALIDBLOBOFFSET);

  // A handle is tied to its field.
  Bytes mine = NewRecord();
  list_->OpenBlob(kNotes, mine, TBlobOpenMode::Read);
  // The Notes handle copied into the Data field fails there, because a handle is checked against
  // the field it belongs to.
  image::Store<std::int32_t>(mine.data() + F(kData).ValueOffset(), FirstWord(mine, kNotes));
  EXPECT_EQ(EngineCodeOf([&] { list_->BlobLength(kData, mine); }), KILN_INVALIDBLOBHANDLE);

  // Name is a string field and cannot be opened as a BLOB. Field 9 does not exist and fails as a
  // bad handle.
  EXPECT_EQ(EngineCodeOf([&] { list_->OpenBlob(kName, mine, TBlobOpenMode::Read); }), KILN_INVALIDFLDTYPE);
  EXPECT_EQ(EngineCodeOf([&] { list_->OpenBlob(9, mine, TBlobOpenMode::Read); }), KILN_INVALIDBLOBHANDLE);
}



TEST_F(BlobBufferTest, AtMost128ValuesAreOpen) {
  std::vector<Bytes> records(129, NewRecord());
  for (std::size_t i = 0; i < 128; ++i) list_->OpenBlob(kNotes, records[i], TBlobOpenMode::Read);
  EXPECT_EQ(EngineCodeOf([&] { list_->OpenBlob(kNotes, records[128], TBlobOpenMode::Read); }), KILN_OPENBLOBLIMIT);
  list_->OpenBlob(kNotes, records[0], TBlobOpenMode::Read);  // one more opening of an open value is no new value
  list_->CloseBlob(kNotes, records[5]);
  // Closing the single opening of records[5] frees its slot, so the 129th value now opens, empty.
  EXPECT_EQ(list_->OpenBlob(kNotes, records[128], TBlobOpenMode::Read), 0u);
}

TEST_F(BlobBufferTest, AStaleValueIsReadAgainFromTheCurrentRecord) {
  Bytes record = NewRecord();
  Write(record, kNotes, Pattern(120, 1));
  // old_copy keeps the reference with the first stamp, which the rewrite below replaces.
  std::int32_t number = Post(record);
  list_->Clear();
  Bytes old_copy = data_->ReadRecord(number);  // what a second cursor read earlier

  // The first cursor rewrites the value in place under a new stamp.
  Bytes current = data_->ReadRecord(number);
  Write(current, kNotes, Pattern(100, 2));
  Post(current);
  list_->Clear();

  TBlobBufferList second(*data_, blob_.get());
  // The second list finds old_copy's stamp outdated, reads record number again and opens the
  // current 100-byte value instead of the old 120 bytes.
  EXPECT_EQ(second.OpenBlob(kNotes, old_copy, TBlobOpenMode::Read), 100u);
  Bytes value(100);
  second.ReadBlob(kNotes, old_copy, 0, 100, value.data());
  EXPECT_EQ(value, Pattern(100, 2));
  second.CloseBlob(kNotes, old_copy);
  // After closing, old_copy carries the current record's reference, not the one it was read with.
  EXPECT_EQ(TConstRecordView(old_copy).GetBlobReference(F(kNotes)),
            TConstRecordView(data_->ReadRecord(number)).GetBlobReference(F(kNotes)));
}

TEST_F(BlobBufferTest, AStaleValueOfAChangedRecordRaises) {
  Bytes record = NewRecord();
  Write(record, kNotes, Pattern(60, 1));
  std::int32_t number = Post(record);
  list_->Clear();
  Bytes old_copy = data_->ReadRecord(number);
  TBlobReference old_reference = TConstRecordView(old_copy).GetBlobReference(F(kNotes));

  // Another record takes the value's blocks under a new stamp, and the record is gone.
  Bytes current = data_->ReadRecord(number);
  // FreeRecordBlobs followed by Post empties the value and frees its chain before the record is
  // deleted.
  list_->FreeRecordBlobs(current);
  Post(current);
  data_->DeleteRecord(number);
  Bytes other = NewRecord();
  Write(other, kNotes, Pattern(60, 3));
  Post(other);
  list_->Clear();
  ASSERT_EQ(blob_->WriteValue(0, 99, Pattern(1)), 3);  // blocks 1 and 2 were reused
  (void)old_reference;

  TBlobBufferList second(*data_, blob_.get());
  // The stamp no longer matches and the record cannot be read again, so the opening fails as a
  // deleted record and leaves no buffer behind.
  EXPECT_EQ(EngineCodeOf([&] { second.OpenBlob(kNotes, old_copy, TBlobOpenMode::Read); }), KILN_KEYORRECDELETED);
  EXPECT_EQ(second.Count(), 0u);
}

// Freed blocks keep their stamp: a record read before its value was freed finds the
// stamp it expects on a chain that now ends early. That is a changed record; only
// when the record still names the freed value is the value short.
TEST_F(BlobBufferTest, AFreedValueIsAChangedRecordUnlessTheRecordStillNamesIt) {
  Bytes record = NewRecord();
  Write(record, kNotes, Pattern(120, 1));
  std::int32_t number = Post(record);
  list_->Clear();
  Bytes old_copy = data_->ReadRecord(number);
  Bytes current = data_->ReadRecord(number);
  list_->FreeRecordBlobs(current);
  Post(current);
  data_->DeleteRecord(number);
  list_->Clear();
  TBlobBufferList second(*data_, blob_.get());
  EXPECT_EQ(EngineCodeOf([&] { second.OpenBlob(kNotes, old_copy, TBlobOpenMode::Read); }), KILN_KEYORRECDELETED);

  Bytes kept = NewRecord();
  Write(kept, kNotes, Pattern(120, 2));
  std::int32_t kept_number = Post(kept);
  list_->Clear();
  Bytes stored = data_->ReadRecord(kept_number);
  // FreeChain frees the blocks directly while the record keeps its reference, so the stamp still
  // matches but the chain ends early.
  blob_->FreeChain(TConstRecordView(stored).GetBlobReference(F(kNotes)).first_block);
  EXPECT_EQ(EngineCodeOf([&] { second.OpenBlob(kNotes, stored, TBlobOpenMode::Read); }), KILN_ENDOFBLOB);
}

TEST_F(BlobBufferTest, AValueStaleAfterTheReReadIsCorrupt) {
  Bytes record = NewRecord();
  Write(record, kNotes, Pattern(60, 1));
  std::int32_t number = Post(record);
  list_->Clear();
  Bytes stored = data_->ReadRecord(number);
  TRecordView view(stored);
  // Stamp 42 is written to both the buffer and the file, so re-reading the record gives the same
  // wrong stamp and the value is reported corrupt.
  view.SetBlobReference(F(kNotes), {view.GetBlobReference(F(kNotes)).first_block, 42});
  data_->WriteRecord(number, stored);
  EXPECT_EQ(EngineCodeOf([&] { list_->OpenBlob(kNotes, stored, TBlobOpenMode::Read); }), KILN_MEMOCORRUPT);
}

TEST_F(BlobBufferTest, FreeRecordBlobsEmptiesEveryValueAtPost) {
  Bytes record = NewRecord();
  Write(record, kNotes, Pattern(60));
  Write(record, kData, Pattern(100));
  Write(record, kPacked, Pattern(10));
  std::int32_t number = Post(record);
  list_->CloseBlob(kNotes, record);  // the application keeps the others open

  Bytes stored = data_->ReadRecord(number);
  stored = record;  // the cursor's buffer: handles for kData and kPacked, a reference for kNotes
  // For the closed Notes value, FreeRecordBlobs opens a buffer of its own and marks it for release
  // at post, which brings the count back to 3.
  list_->FreeRecordBlobs(stored);
  EXPECT_EQ(list_->Count(), 3u);
  EXPECT_TRUE(list_->BufferOf(kNotes, stored)->ReleaseAtPost());
  Bytes image = stored;
  list_->StampBlobs(image);
  EXPECT_TRUE(list_->WriteBlobs());
  list_->PutBlobReferences(image);
  list_->ReleaseBlobs(image);
  EXPECT_EQ(list_->Count(), 2u);  // the engine's own opening is gone
  TConstRecordView view(image);
  for (int field : {kNotes, kData, kPacked}) EXPECT_TRUE(view.IsNull(F(field))) << field;
  // Every block went back to the free list: 6 blocks, all reachable from its head.
  Bytes bytes;
  std::vector<std::int32_t> free_list;
  blob_->WriteBack(false);
  // The walk stops at 10 entries so that a looping list cannot hang the test. Each fetched block
  // is unpinned once its next link is read.
  for (std::int32_t n = blob_->FreeBlockHead(); n != 0 && free_list.size() < 10;) {
    free_list.push_back(n);
    TBlock& block = blob_->FetchBlock(n);
    n = block.Header().next;
    block.Unpin();
  }
  // Two blocks for the 60-byte Notes, three for the 100-byte Data and one for Packed.
  EXPECT_EQ(free_list.size(), 6u);
}

TEST_F(BlobBufferTest, ModifiedValuesOfTwoRecordsAreRefused) {
  Bytes first = NewRecord(), second = NewRecord();
  Write(first, kNotes, Text("a"));
  Post(first);
  Write(second, kNotes, Text("b"));
  std::int32_t two = Post(second);
  ASSERT_EQ(two, 2);
  list_->Clear();
  Bytes one = data_->ReadRecord(1), other = data_->ReadRecord(2);
  Write(one, kNotes, Text("c"));
  Write(other, kNotes, Text("d"));
  list_->StampBlobs(one);
  // Both records now have modified buffers in the one list, and WriteBlobs refuses to write values
  // from more than one record.
  EXPECT_EQ(EngineCodeOf([&] { list_->WriteBlobs(); }), KILN_MEMOCORRUPT);
}

TEST_F(BlobBufferTest, TextIndexedFieldsKeepTheValueAsOpened) {
  // Only Notes counts as text-indexed, so only its buffer keeps the value as it was when opened.
  list_->SetTextIndexedTest([](int field) { return field == kNotes; });
  Bytes record = NewRecord();
  Write(record, kNotes, Text("first words"));
  Write(record, kData, Text("data"));
  std::int32_t number = Post(record);
  list_->Clear();
  record = data_->ReadRecord(number);
  list_->OpenBlob(kNotes, record, TBlobOpenMode::ReadWrite);
  list_->OpenBlob(kData, record, TBlobOpenMode::ReadWrite);
  list_->WriteBlob(kNotes, record, 0, Text("other"));
  const TBlobBuffer* notes = list_->BufferOf(kNotes, record);
  EXPECT_EQ(Bytes(notes->OriginalValue().begin(), notes->OriginalValue().end()), Text("first words"));
  // WriteBlob overwrites the first five bytes without truncating, so "first words" becomes "other
  // words".
  EXPECT_EQ(Bytes(notes->Value().begin(), notes->Value().end()), Text("other words"));
  EXPECT_TRUE(list_->BufferOf(kData, record)->OriginalValue().empty());
}

TEST_F(BlobBufferTest, ValuesSurviveReopeningTheFiles) {
  Bytes record = NewRecord();
  Write(record, kNotes, Pattern(500, 4));
  Write(record, kPacked, Text(std::string(700, 'z')));
  std::int32_t number = Post(record);
  // The list goes first, and both files write back their blocks and headers before closing, so the
  // values can be read again after reopening.
  list_.reset();
  data_->WriteBack(false);
  data_->WriteHeader(false);
  blob_->WriteBack(false);
  blob_->WriteHeader(false);
  data_->Close();
  blob_->Close();
  data_->Open();
  blob_->Open();
  TBlobBufferList list(*data_, blob_.get());
  Bytes stored = data_->ReadRecord(number);
  EXPECT_EQ(ValueOf(list, stored, kNotes), Pattern(500, 4));
  EXPECT_EQ(ValueOf(list, stored, kPacked), Text(std::string(700, 'z')));
  EXPECT_EQ(data_->Header().blob_change_counter, 2);
}

}  // namespace
}  // namespace kiln
