// The BLOB file of a table handle: created beside the data file of a table with
// BLOB fields (with the table's block size and encryption), opened and written back
// with the handle, absent for tables without BLOB fields.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/base/image_bytes.h"
#include "engine/blob/blob_buffer_list.h"
#include "engine/blob/blob_file.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/handle/data_table.h"
#include "engine/lock/lock_test_support.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

namespace fs = std::filesystem;
using test::EngineCodeOf;
using test::Field;
using testing::TTempDir;
using Bytes = std::vector<std::uint8_t>;

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct TUser {
  // Each TUser has its own engine and session, so the creator and the reader act as separate users
  // of the same directory.
  explicit TUser(const std::string& path) {
    engine.Start();
    session = engine.CreateSession();
    directory = session->OpenDirectory("Practice", path, false, false);
  }
  TDataTable* Open(const std::string& name) { return directory->OpenTable(name, name, false, false, false, false); }
  TDataEngine engine;
  TDataSession* session = nullptr;
  TDataDirectory* directory = nullptr;
};

std::vector<TFieldDefinition> MemoFields() {
  // Notes is the second field, which is why the helpers below pass field number 2.
  return {Field("Name", FieldType::String, 10), Field("Notes", FieldType::Blob, 0, field_subtype::kMemo)};
}

// Inserts a record whose memo is `text` through the post-time steps.
std::int32_t InsertMemo(TDataTable& table, const std::string& text) {
  TDataFile& data = table.DataFile();
  TBlobBufferList blobs(data, static_cast<TBlobFile*>(table.BlobFile()));
  Bytes record(data.Header().record_size, 0);
  blobs.OpenBlob(2, record, TBlobOpenMode::ReadWrite, true);
  blobs.WriteBlob(2, record, 0, Bytes(text.begin(), text.end()));
  // The record is inserted first to get its number. It is written again after the BLOB references
  // are put into it.
  std::int32_t number = data.InsertRecord(record);
  blobs.StampBlobs(record);
  blobs.WriteBlobs();
  blobs.PutBlobReferences(record);
  blobs.ReleaseBlobs(record);
  data.WriteRecord(number, record);
  // The flush puts the BLOB blocks and header on disk, so the file size can be checked right after
  // insertion.
  table.FlushBuffers(false, true, false, true, false);
  return number;
}

std::string MemoOf(TDataTable& table, std::int32_t number) {
  TBlobBufferList blobs(table.DataFile(), static_cast<TBlobFile*>(table.BlobFile()));
  Bytes record = table.DataFile().ReadRecord(number);
  // OpenBlob returns the memo's length, which sizes the string before the read.
  std::string text(blobs.OpenBlob(2, record, TBlobOpenMode::Read), '\0');
  blobs.ReadBlob(2, record, 0, static_cast<std::uint32_t>(text.size()), reinterpret_cast<std::uint8_t*>(text.data()));
  return text;
}

TEST(BlobTableTest, ATableWithBlobFieldsGetsItsBlobFile) {
  TTempDir dir;
  std::string text(1000, 'x');
  {
    TUser creator(dir.Path());
    TTableProperties properties;
    properties.blob_block_size = 128;
    creator.directory->CreateTable("Memo", false, properties, MemoFields());
    Bytes header = ReadFileBytes(dir.File("Memo.blb"));
    ASSERT_EQ(header.size(), 512u);
    // A new BLOB file is header-only: change counter 1, version 6, next block 1.
    EXPECT_EQ(image::Load<std::int32_t>(header.data()), 1);
    EXPECT_EQ(header[8], 6);
    EXPECT_EQ(image::Load<std::int32_t>(header.data() + 29), 1);

    TDataTable* table = creator.Open("Memo");
    auto* blob = dynamic_cast<TBlobFile*>(table->BlobFile());
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->BlockSize(), 128);
    InsertMemo(*table, text);
    // With 128-byte blocks, each holds 110 data bytes. 1000 bytes is 9 full blocks (990 bytes)
    // plus one block for the last 10, so 10 blocks in all.
    EXPECT_EQ(ReadFileBytes(dir.File("Memo.blb")).size(), 512u + 10 * 128);
  }
  // The creator's scope has ended before this, so the reader's engine sees only what was written
  // to disk.
  TUser reader(dir.Path());
  TDataTable* table = reader.Open("Memo");
  EXPECT_EQ(MemoOf(*table, 1), text);
}

TEST(BlobTableTest, ATableWithoutBlobFieldsHasNoBlobFile) {
  TTempDir dir;
  TUser user(dir.Path());
  user.directory->CreateTable("Plain", false, {}, {Field("Name", FieldType::String, 10)});
  EXPECT_FALSE(fs::exists(dir.File("Plain.blb")));
  EXPECT_EQ(user.Open("Plain")->BlobFile(), nullptr);
}

TEST(BlobTableTest, InvalidBlockSizesAreRefusedBeforeAnyFileIsWritten) {
  TTempDir dir;
  TUser user(dir.Path());
  for (std::int32_t size : {32, 65537}) {
    TTableProperties properties;
    properties.blob_block_size = size;
    // Each bad size raises KILN_BLOBLIMIT before either the data file or the BLOB file is created.
    EXPECT_EQ(EngineCodeOf([&] { user.directory->CreateTable("Memo", false, properties, MemoFields()); }),
              KILN_BLOBLIMIT);
    EXPECT_FALSE(fs::exists(dir.File("Memo.dat")));
    EXPECT_FALSE(fs::exists(dir.File("Memo.blb")));
  }
  TTableProperties properties;
  properties.blob_block_size = 32;  // no BLOB field: the size is not used
  user.directory->CreateTable("Plain", false, properties, {Field("Name", FieldType::String, 10)});
}

TEST(BlobTableTest, AnEncryptedTableEnciphersItsBlobFile) {
  TTempDir dir;
  std::string text = "confidential notes, confidential notes, confidential notes";
  {
    TUser creator(dir.Path());
    TTableProperties properties;
    properties.encrypted = true;
    properties.password = "Sesame";
    creator.directory->CreateTable("Secret", false, properties, MemoFields());
    InsertMemo(*creator.Open("Secret"), text);
  }
  Bytes bytes = ReadFileBytes(dir.File("Secret.blb"));
  // The file holds the 512-byte header plus 512 bytes of blocks.
  ASSERT_EQ(bytes.size(), 512u + 512);
  // The version byte at offset 8 is not the plain 6 because the header is enciphered.
  EXPECT_NE(bytes[8], 6);
  // The first 12 bytes of the memo text do not appear anywhere in the file.
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), text.begin(), text.begin() + 12), bytes.end());

  TUser reader(dir.Path());
  // The reader must add the table password to its session before it can open the enciphered table.
  reader.session->AddPassword("Sesame");
  EXPECT_EQ(MemoOf(*reader.Open("Secret"), 1), text);
}

}  // namespace
}  // namespace kiln
