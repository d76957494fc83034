// BLOB values through a cursor on real table files: writing, reading, replacing,
// truncating and deleting memo and binary values, failed posts that leave the BLOB
// file alone, cancelled edits, and values another user rewrote meanwhile.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "engine/blob/blob_buffer_list.h"
#include "engine/blob/blob_file.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/blob_accounting_support.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/index/index_descriptor.h"
#include "engine/index/memory_page_store.h"
#include "engine/lock/lock_test_support.h"
#include "engine/table/record_view.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

using test::EngineCodeOf;
using test::Field;
using testing::TTempDir;
using Bytes = std::vector<std::uint8_t>;

constexpr int kCode = 1;
constexpr int kNotes = 2;
constexpr int kPhoto = 3;
constexpr std::int32_t kBlockSize = 64;  // 46 data bytes per block
constexpr std::uint32_t kBlockData = kBlockSize - 18;

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// One user of the directory: engine, session, the table "Notes" open.
struct TNotesUser {
  explicit TNotesUser(const std::string& path) {
    engine.Start();
    session = engine.CreateSession();
    directory = session->OpenDirectory("Practice", path, false, false);
  }
  ~TNotesUser() {
    if (table != nullptr) directory->CloseTable(table, false, true);
  }
  void Open() { table = directory->OpenTable("Notes", "Notes", false, false, false, false); }
  TBlobFile& Blob() const { return *dynamic_cast<TBlobFile*>(table->BlobFile()); }

  TDataEngine engine;
  TDataSession* session = nullptr;
  TDataDirectory* directory = nullptr;
  TDataTable* table = nullptr;
};

// Code (Integer, unique index "ByCode"), Notes (memo), Photo (graphic), with the
// indexes in memory pages.
class CursorBlobTest : public ::testing::Test {
 protected:
  CursorBlobTest() : user_(dir_.Path()) { Build(0); }

  // (Re)creates the table, the notes stored at `compression`.
  void Build(std::uint8_t compression) {
    cursor_.reset();
    if (user_.table != nullptr) user_.directory->CloseTable(user_.table, false, true);
    TTableProperties properties;
    properties.blob_block_size = kBlockSize;
    TFieldDefinition notes = Field("Notes", FieldType::Blob, 0, field_subtype::kMemo);
    notes.compression = compression;
    user_.directory->CreateTable(
        "Notes", false, properties,
        {Field("Code", FieldType::Integer), notes, Field("Photo", FieldType::Blob, 0, field_subtype::kGraphic)});
    user_.Open();
    pages_ = std::make_unique<TMemoryPageStore>(user_.engine, 1024, "Notes");
    pages_->SetDescriptor(0, TIndexDescriptor::DefaultPrimary());
    TIndexDescriptor by_code;
    by_code.name = "ByCode";
    by_code.unique = true;
    by_code.SetFields({kCode});
    by_code.key_length = TKeyLayout::Describe(by_code, Data().Fields()).KeyLength();
    pages_->SetDescriptor(1, by_code);
    cursor_ = NewCursor();
  }
  ~CursorBlobTest() override { cursor_.reset(); }

  std::unique_ptr<TDataCursor> NewCursor() {
    auto cursor = std::make_unique<TDataCursor>(*user_.table, pages_.get());
    cursor->Open();
    return cursor;
  }
  TDataFile& Data() const { return user_.table->DataFile(); }
  TBlobFile& Blob() const { return user_.Blob(); }
  const TFieldDefinition& FieldOf(int number) const { return *Data().FieldByNumber(number); }
  Bytes Blank() const {
    Bytes record(Data().Header().record_size);
    cursor_->InitRecord(record);
    return record;
  }

  // Sets a value through the cursor on `record`, which keeps it open.
  void Put(Bytes& record, int field, const Bytes& value) {
    cursor_->OpenBlob(field, record, TBlobOpenMode::ReadWrite);
    cursor_->TruncateBlob(field, record, 0);
    cursor_->WriteBlob(field, record, 0, value);
  }
  void CloseAll(Bytes& record) {
    for (int field : {kNotes, kPhoto}) {
      while (TConstRecordView(record).GetBlobReference(FieldOf(field)).first_block < 0) cursor_->CloseBlob(field, record);
    }
  }

  std::int32_t Insert(std::int64_t code, std::optional<Bytes> notes, std::optional<Bytes> photo = std::nullopt) {
    Bytes record = Blank();
    TRecordView(record).SetInteger(FieldOf(kCode), code);
    if (notes) Put(record, kNotes, *notes);
    if (photo) Put(record, kPhoto, *photo);
    cursor_->InsertRecord(record);
    CloseAll(record);
    return TConstRecordView(record).Link();
  }

  // Positions on the record with `code` and starts an edit of it.
  Bytes Edit(std::int64_t code) {
    Bytes record(Data().Header().record_size);
    cursor_->SelectIndex(1);
    Bytes key = Blank();
    TRecordView(key).SetInteger(FieldOf(kCode), code);
    EXPECT_TRUE(cursor_->GotoKey(false, key, 1, 0, false));
    EXPECT_EQ(cursor_->GetCurrent(record), 0);
    EXPECT_EQ(cursor_->GetCurrent(record, true), 0);
    return record;
  }

  void Modify(std::int64_t code, int field, const Bytes& value) {
    Bytes record = Edit(code);
    Put(record, field, value);
    cursor_->ModifyRecord(record);
    CloseAll(record);
  }

  // The value stored for `field` of record `number`, read through a fresh cursor.
  Bytes ValueAt(std::int32_t number, int field) {
    auto reader = NewCursor();
    Bytes record = Data().ReadRecord(number);
    Bytes value(reader->OpenBlob(field, record, TBlobOpenMode::Read));
    EXPECT_EQ(reader->ReadBlob(field, record, 0, static_cast<std::uint32_t>(value.size()) + 10, value.data()),
              value.size());
    reader->CloseBlob(field, record);
    EXPECT_EQ(reader->OpenBlobCount(), 0u);
    return value;
  }

  void ExpectSound() {
    EXPECT_NO_THROW(Blob().Verify());
    EXPECT_EQ(test::BlobAccountingFault(Blob(), Data()), "");
  }

  TTempDir dir_;
  TNotesUser user_;
  std::unique_ptr<TMemoryPageStore> pages_;
  std::unique_ptr<TDataCursor> cursor_;
};

Bytes Pattern(std::size_t length, std::uint8_t seed) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

TEST_F(CursorBlobTest, InsertedValuesReadBackWithTheirBlocks) {
  const std::string memo(100, 'm');  // three blocks
  std::int32_t number = Insert(1, BytesOf(memo), Pattern(kBlockData, 0));
  EXPECT_EQ(ValueAt(number, kNotes), BytesOf(memo));
  EXPECT_EQ(ValueAt(number, kPhoto), Pattern(kBlockData, 0));
  EXPECT_EQ(Blob().BlockCount(), 4u);
  EXPECT_EQ(cursor_->OpenBlobCount(), 0u);

  // The stored record carries references, not handles; both values got a stamp.
  Bytes stored = Data().ReadRecord(number);
  TBlobReference notes = TConstRecordView(stored).GetBlobReference(FieldOf(kNotes));
  TBlobReference photo = TConstRecordView(stored).GetBlobReference(FieldOf(kPhoto));
  EXPECT_EQ(notes.first_block, 1);
  EXPECT_EQ(photo.first_block, 4);
  EXPECT_LT(notes.stamp, photo.stamp);  // stamped in field order
  // The hash leaves the references out.
  EXPECT_EQ(TConstRecordView(stored).RecordHash(), Data().RecordHash(stored));

  std::int32_t empty = Insert(2, std::nullopt);
  EXPECT_TRUE(TConstRecordView(Data().ReadRecord(empty)).IsNull(FieldOf(kNotes)));
  EXPECT_EQ(ValueAt(empty, kNotes), Bytes{});
  ExpectSound();
}

TEST_F(CursorBlobTest, ReplacingValuesReusesChainsAndFreesWhatIsLeftOver) {
  std::int32_t number = Insert(1, Pattern(3 * kBlockData, 1));
  ASSERT_EQ(Blob().BlockCount(), 3u);
  struct Step {
    std::size_t length;
    std::uint32_t blocks_after;
    std::int32_t free_head_after;
  };
  // Shrinking to one block frees two (last freed first); growing takes them back;
  // an empty value frees the whole chain and stores null.
  const Step steps[] = {{kBlockData, 3, 3}, {kBlockData + 1, 3, 2}, {3 * kBlockData, 3, 0},
                        {0, 3, 2},          {5, 3, 3},               {4 * kBlockData, 4, 0}};
  std::uint8_t seed = 10;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.length);
    Bytes value = Pattern(step.length, seed++);
    Modify(1, kNotes, value);
    EXPECT_EQ(ValueAt(number, kNotes), value);
    EXPECT_EQ(Blob().BlockCount(), step.blocks_after);
    EXPECT_EQ(Blob().FreeBlockHead(), step.free_head_after);
    EXPECT_EQ(TConstRecordView(Data().ReadRecord(number)).IsNull(FieldOf(kNotes)), step.length == 0);
    ExpectSound();
  }
}

TEST_F(CursorBlobTest, PartialWritesTruncationAndReadOnlyOpenings) {
  Insert(1, BytesOf("Hello world"));
  Bytes record = Edit(1);
  EXPECT_EQ(cursor_->OpenBlob(kNotes, record, TBlobOpenMode::Read), 11u);
  cursor_->WriteBlob(kNotes, record, 0, BytesOf("XXXX"));  // read-only: nothing happens
  cursor_->TruncateBlob(kNotes, record, 2);
  EXPECT_EQ(cursor_->BlobLength(kNotes, record), 11u);
  // A second opening for writing shares the buffer and makes it writable.
  EXPECT_EQ(cursor_->OpenBlob(kNotes, record, TBlobOpenMode::ReadWrite), 11u);
  cursor_->WriteBlob(kNotes, record, 6, BytesOf("there, world"));
  cursor_->WriteBlob(kNotes, record, 20, BytesOf("!"));  // a gap reads as zeros
  EXPECT_EQ(cursor_->BlobLength(kNotes, record), 21u);
  cursor_->TruncateBlob(kNotes, record, 18);
  std::uint8_t tail[8] = {};
  EXPECT_EQ(cursor_->ReadBlob(kNotes, record, 14, 8, tail), 4u);
  EXPECT_EQ(cursor_->ReadBlob(kNotes, record, 18, 8, tail), 0u);
  cursor_->ModifyRecord(record);
  CloseAll(record);
  EXPECT_EQ(ValueAt(TConstRecordView(record).Link(), kNotes), BytesOf("Hello there, world"));
  EXPECT_EQ(cursor_->OpenBlobCount(), 0u);

  // A field holding no handle of this cursor is refused.
  Bytes stored = Data().ReadRecord(1);
  EXPECT_EQ(EngineCodeOf([&] { cursor_->BlobLength(kNotes, stored); }), KILN_INVALIDBLOBHANDLE);
  EXPECT_EQ(EngineCodeOf([&] { cursor_->CloseBlob(kNotes, stored); }), KILN_INVALIDBLOBHANDLE);
  ExpectSound();
}

TEST_F(CursorBlobTest, DeletingARecordFreesItsChains) {
  Insert(1, Pattern(2 * kBlockData, 1), Pattern(10, 2));
  std::int32_t kept = Insert(2, BytesOf("kept"));
  ASSERT_EQ(Blob().BlockCount(), 4u);
  Bytes record = Edit(1);
  cursor_->DeleteRecord(record);
  EXPECT_EQ(cursor_->OpenBlobCount(), 0u);
  EXPECT_NE(Blob().FreeBlockHead(), 0);
  ExpectSound();
  // The freed blocks serve the next values before the file grows.
  Insert(3, Pattern(3 * kBlockData, 3));
  EXPECT_EQ(Blob().BlockCount(), 4u);
  EXPECT_EQ(ValueAt(kept, kNotes), BytesOf("kept"));
  ExpectSound();
}

TEST_F(CursorBlobTest, DeletingDropsChangesPendingOnTheRecord) {
  Insert(1, Pattern(2 * kBlockData, 1));
  Insert(2, BytesOf("other"));
  Bytes record = Edit(1);
  Put(record, kNotes, Pattern(5 * kBlockData, 9));
  cursor_->DeleteRecord(record);
  EXPECT_EQ(cursor_->OpenBlobCount(), 1u);  // the application's opening stays until closed
  CloseAll(record);
  EXPECT_EQ(Blob().BlockCount(), 3u);
  ExpectSound();
}

// A delete would have to write another record's unposted value: it is refused
// before anything changes.
TEST_F(CursorBlobTest, ADeleteIsRefusedWhileAnotherRecordHasUnpostedValues) {
  Insert(1, BytesOf("one"));
  std::int32_t second = Insert(2, BytesOf("two"));
  Bytes other = Edit(2);
  cursor_->CancelEdit();
  Put(other, kNotes, BytesOf("pending"));
  Bytes record = Edit(1);
  EXPECT_EQ(EngineCodeOf([&] { cursor_->DeleteRecord(record); }), KILN_MEMOCORRUPT);
  EXPECT_EQ(cursor_->RecordCount(), 2);
  EXPECT_EQ(ValueAt(TConstRecordView(record).Link(), kNotes), BytesOf("one"));
  ExpectSound();
  CloseAll(other);
  cursor_->DeleteRecord(record);
  EXPECT_EQ(cursor_->RecordCount(), 1);
  EXPECT_EQ(ValueAt(second, kNotes), BytesOf("two"));
  ExpectSound();
}

TEST_F(CursorBlobTest, AFailedPostLeavesTheBlobFileAsItWas) {
  std::int32_t first = Insert(1, BytesOf("first"));
  Insert(2, Pattern(2 * kBlockData, 4));
  user_.table->FlushBuffers(false, false, false, false, false);
  const Bytes file_before = ReadFileBytes(dir_.File("Notes.blb"));
  const TBlobFileHeader header_before = Blob().Header();
  const std::int32_t stamp_before = Data().Header().blob_change_counter;

  // An insert with a duplicate code.
  Bytes duplicate = Blank();
  TRecordView(duplicate).SetInteger(FieldOf(kCode), 1);
  Put(duplicate, kNotes, Pattern(4 * kBlockData, 5));
  Put(duplicate, kPhoto, Pattern(10, 6));
  EXPECT_EQ(EngineCodeOf([&] { cursor_->InsertRecord(duplicate); }), KILN_KEYVIOL);
  CloseAll(duplicate);

  // A modification onto an existing code.
  Bytes record = Edit(1);
  TRecordView(record).SetInteger(FieldOf(kCode), 2);
  Put(record, kNotes, Pattern(6 * kBlockData, 7));
  EXPECT_EQ(EngineCodeOf([&] { cursor_->ModifyRecord(record); }), KILN_KEYVIOL);
  cursor_->CancelEdit();
  CloseAll(record);

  user_.table->FlushBuffers(false, false, false, false, false);
  EXPECT_EQ(ReadFileBytes(dir_.File("Notes.blb")), file_before);
  EXPECT_EQ(Blob().Header().first_free_block, header_before.first_free_block);
  EXPECT_EQ(Blob().BlockCount(), header_before.BlockCount());
  EXPECT_EQ(Data().Header().blob_change_counter, stamp_before);
  EXPECT_EQ(ValueAt(first, kNotes), BytesOf("first"));
  EXPECT_EQ(cursor_->OpenBlobCount(), 0u);

  // The next post writes only its own value.
  Modify(1, kNotes, BytesOf("second"));
  EXPECT_EQ(ValueAt(first, kNotes), BytesOf("second"));
  ExpectSound();
}

TEST_F(CursorBlobTest, CancelDropsChangesNotPosted) {
  std::int32_t number = Insert(1, BytesOf("as stored"));
  Bytes record = Edit(1);
  Put(record, kNotes, BytesOf("never posted"));
  cursor_->CancelEdit();
  std::string text(cursor_->BlobLength(kNotes, record), '\0');
  cursor_->ReadBlob(kNotes, record, 0, static_cast<std::uint32_t>(text.size()), reinterpret_cast<std::uint8_t*>(text.data()));
  EXPECT_EQ(text, "as stored");
  CloseAll(record);

  // A cancelled insert: its values were never stored.
  Bytes fresh = Blank();
  Put(fresh, kNotes, Pattern(3 * kBlockData, 1));
  cursor_->CancelEdit();
  EXPECT_EQ(cursor_->BlobLength(kNotes, fresh), 0u);
  CloseAll(fresh);
  EXPECT_EQ(ValueAt(number, kNotes), BytesOf("as stored"));
  EXPECT_EQ(Blob().BlockCount(), 1u);
  ExpectSound();
}

TEST_F(CursorBlobTest, InsertingACopiedRecordGivesItChainsOfItsOwn) {
  std::int32_t original = Insert(1, Pattern(2 * kBlockData, 1), BytesOf("photo"));
  // A copy of the stored record, one value opened but unchanged, the other only referenced.
  Bytes copy = Data().ReadRecord(original);
  TRecordView(copy).SetInteger(FieldOf(kCode), 2);
  cursor_->OpenBlob(kNotes, copy, TBlobOpenMode::Read);
  cursor_->InsertRecord(copy);
  CloseAll(copy);
  std::int32_t second = TConstRecordView(copy).Link();
  EXPECT_EQ(ValueAt(second, kNotes), Pattern(2 * kBlockData, 1));
  EXPECT_EQ(ValueAt(second, kPhoto), BytesOf("photo"));
  ExpectSound();  // no block is on two chains

  // Deleting the original leaves the copy whole.
  Bytes record = Edit(1);
  cursor_->DeleteRecord(record);
  EXPECT_EQ(ValueAt(second, kNotes), Pattern(2 * kBlockData, 1));
  ExpectSound();
}

TEST_F(CursorBlobTest, FieldsAPostDoesNotChangeKeepTheStoredReference) {
  std::int32_t number = Insert(1, BytesOf("notes"), BytesOf("photo"));
  Bytes stale = Edit(1);
  cursor_->CancelEdit();
  // Another post rewrites the notes; a later post of the old image must not bring
  // the old reference back.
  Modify(1, kNotes, Pattern(3 * kBlockData, 2));
  Bytes record = Edit(1);
  std::copy(stale.begin() + FieldOf(kNotes).offset, stale.begin() + FieldOf(kNotes).offset + 9,
            record.begin() + FieldOf(kNotes).offset);
  Put(record, kPhoto, BytesOf("new photo"));
  cursor_->ModifyRecord(record);
  CloseAll(record);
  EXPECT_EQ(ValueAt(number, kNotes), Pattern(3 * kBlockData, 2));
  EXPECT_EQ(ValueAt(number, kPhoto), BytesOf("new photo"));
  ExpectSound();
}

// Another user rewrites the value in place (same first block, new stamp) after this
// cursor read the record: opening re-reads the record and returns the new value.
// When the slot now holds another record, the opening fails with 8708.
TEST_F(CursorBlobTest, ValuesRewrittenByAnotherUserAreTakenFromTheRecordAsItIsNow) {
  std::int32_t number = Insert(1, BytesOf("old value"));
  Bytes mine = Edit(1);
  cursor_->CancelEdit();

  TNotesUser other(dir_.Path());
  other.Open();
  auto rewrite = [&](bool replace_record) {
    TDataFile& data = other.table->DataFile();
    TBlobBufferList blobs(data, &other.Blob());
    Bytes record = data.ReadRecord(number);
    blobs.OpenBlob(kNotes, record, TBlobOpenMode::ReadWrite, true);
    blobs.TruncateBlob(kNotes, record, 0);
    blobs.WriteBlob(kNotes, record, 0, BytesOf(replace_record ? "another record" : "new value"));
    blobs.StampBlobs(record);
    blobs.WriteBlobs();
    blobs.PutBlobReferences(record);
    blobs.ReleaseBlobs(record);
    if (replace_record) {
      data.DeleteRecord(number);
      ASSERT_EQ(data.InsertRecord(record), number);  // a new RecordID in the same slot
    } else {
      data.WriteRecord(number, record);
    }
    other.table->FlushBuffers(false, true, false, true, false);
  };

  rewrite(false);
  Bytes copy = mine;
  EXPECT_EQ(cursor_->OpenBlob(kNotes, copy, TBlobOpenMode::Read), 9u);
  std::string text(9, '\0');
  cursor_->ReadBlob(kNotes, copy, 0, 9, reinterpret_cast<std::uint8_t*>(text.data()));
  EXPECT_EQ(text, "new value");
  cursor_->CloseBlob(kNotes, copy);
  // The caller's record took the current reference.
  EXPECT_EQ(TConstRecordView(copy).GetBlobReference(FieldOf(kNotes)),
            TConstRecordView(Data().ReadRecord(number)).GetBlobReference(FieldOf(kNotes)));

  rewrite(true);
  copy = mine;
  EXPECT_EQ(EngineCodeOf([&] { cursor_->OpenBlob(kNotes, copy, TBlobOpenMode::Read); }), KILN_KEYORRECDELETED);
  EXPECT_EQ(cursor_->OpenBlobCount(), 0u);
}

TEST_F(CursorBlobTest, CompressedValuesRoundTrip) {
  Build(6);
  const Bytes text = BytesOf(std::string(2000, 'a') + "end");
  std::int32_t number = Insert(1, text);
  EXPECT_EQ(ValueAt(number, kNotes), text);
  EXPECT_LT(Blob().BlockCount(), 2000 / kBlockData);
  ExpectSound();
}

}  // namespace
}  // namespace kiln
