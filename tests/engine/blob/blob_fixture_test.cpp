// The fixture table Provider, written by another implementation: every memo value
// read through the BLOB file and a cursor's BLOB buffers equals its row, the file
// verifies clean, and values rewritten by us (one grown over many blocks, one
// emptied) read back beside the fixture's own. The fixture's compressed memos each
// fit one 256-byte block, so chains across blocks come from our own writes here.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/blob/blob_buffer_list.h"
#include "engine/blob/blob_file.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/file/stub_table.h"
#include "engine/lock/lock_test_support.h"
#include "engine/table/data_file.h"
#include "platform/ansi_text.h"

namespace kiln {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

fs::path FixtureTables() {
  // KILN_FIXTURES overrides the location of the fixture tables. Otherwise they sit in a fixtures
  // directory beside this test's source directory.
  if (const char* dir = std::getenv("KILN_FIXTURES")) return fs::path(dir) / "tables";
  return fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "tables";
}

class BlobFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture tables are copied into the temporary directory so writes never touch the
    // originals. Owner read and write permission is set so the copies can be opened for writing.
    for (const char* extension : {".dat", ".blb"}) {
      fs::copy_file(FixtureTables() / (std::string("Provider") + extension), dir_ / (std::string("Provider") + extension));
      fs::permissions(dir_ / (std::string("Provider") + extension), fs::perms::owner_read | fs::perms::owner_write);
    }
    std::ifstream rows_file(FixtureTables() / "Provider.rows.json");
    rows_ = nlohmann::json::parse(rows_file);
    engine_.Start();
    Open();
  }
  void TearDown() override {
    list_.reset();
    blob_.reset();
    data_.reset();
  }

  void Open() {
    data_ = std::make_unique<TDataFile>(engine_, &table_, &session_, password_);
    data_->SetFileName((dir_ / "Provider.dat").string());
    data_->SetTableName("Provider");
    data_->Open();
    blob_ = std::make_unique<TBlobFile>(engine_, &table_, password_);
    blob_->SetFileName((dir_ / "Provider.blb").string());
    blob_->SetTableName("Provider");
    // The BLOB file takes its block size and encryption from the data file header, so both files
    // must be opened in this order.
    blob_->SetBlockSize(data_->Header().blob_block_size);
    blob_->SetEncrypted(data_->Encrypted());
    blob_->Open();
    // The buffer list holds both files, so it must be dropped before either file is released, as
    // TearDown and CloseWritten do.
    list_ = std::make_unique<TBlobBufferList>(*data_, blob_.get());
  }

  void CloseWritten() {
    // The buffer list is dropped first, then both files are written back and closed, so a later
    // Open reads everything from disk.
    list_.reset();
    data_->WriteBack(false);
    data_->WriteHeader(false);
    blob_->WriteBack(false);
    blob_->WriteHeader(false);
    data_->Close();
    blob_->Close();
  }

  // The memo of record `number` as text, nullopt when null.
  std::optional<std::string> NotesOf(std::int32_t number) {
    const TFieldDefinition& notes = *data_->FieldNamed("Notes");
    Bytes record = data_->ReadRecord(number);
    // A null memo is told apart from an empty one by the record's null flag, before any BLOB is
    // opened.
    if (TConstRecordView(record).IsNull(notes)) return std::nullopt;
    // OpenBlob returns the value's length, which sizes the text buffer for the read.
    std::uint32_t length = list_->OpenBlob(notes.number, record, TBlobOpenMode::Read);
    std::string text(length, '\0');
    list_->ReadBlob(notes.number, record, 0, length, reinterpret_cast<std::uint8_t*>(text.data()));
    list_->CloseBlob(notes.number, record);
    return text;
  }

  static std::optional<std::string> Expected(const nlohmann::json& row) {
    if (row["Notes"].is_null()) return std::nullopt;
    // The JSON rows hold UTF-8 text, while the memo stores ANSI bytes, so the expected text is
    // converted before comparing.
    return Utf8ToAnsi(row["Notes"].get<std::string>());
  }

  testing::TTempDir temp_;
  fs::path dir_{temp_.Path()};
  nlohmann::json rows_;
  TDataEngine engine_;
  TDataSession& session_ = *engine_.CreateSession();
  TDataPassword password_;
  test::TStubTable table_;
  std::unique_ptr<TDataFile> data_;
  std::unique_ptr<TBlobFile> blob_;
  std::unique_ptr<TBlobBufferList> list_;
};

TEST_F(BlobFixtureTest, EveryMemoReadsAsItsRow) {
  // Each fixture row matches one data record, so the row count equals the data file's block count.
  ASSERT_EQ(data_->BlockCount(), rows_.size());
  ASSERT_EQ(blob_->BlockSize(), 256);
  EXPECT_EQ(data_->FieldNamed("Notes")->compression, 6);
  // Any line VerifyStructure reports fails the test with that line as the message.
  EXPECT_TRUE(blob_->VerifyStructure([](const std::string& line) { ADD_FAILURE() << line; }));
  blob_->Verify();
  int values = 0, compressed = 0;
  for (std::int32_t n = 1; n <= static_cast<std::int32_t>(rows_.size()); ++n) {
    std::optional<std::string> expected = Expected(rows_[n - 1]);
    EXPECT_EQ(NotesOf(n), expected) << "record " << n;
    if (!expected) continue;
    ++values;
    TBlobReference reference = TConstRecordView(data_->ReadRecord(n)).GetBlobReference(*data_->FieldNamed("Notes"));
    Bytes stored;
    ASSERT_EQ(blob_->ReadValue(reference, stored), TBlobFile::TReadResult::Read);
    // ReadValue returns the stored bytes, deflated by compression level 6, so a stored value
    // shorter than its text shows compression took place.
    if (stored.size() < expected->size()) ++compressed;
  }
  EXPECT_GT(values, 0);
  EXPECT_GT(compressed, 0);  // stored deflated (a very short text may grow)
}

TEST_F(BlobFixtureTest, ValuesRewrittenByUsReadBack) {
  const TFieldDefinition& notes = *data_->FieldNamed("Notes");
  std::vector<std::int32_t> with_notes;
  // The first three records with non-null notes are taken, one for each role: grown, emptied and
  // kept.
  for (std::int32_t n = 1; n <= static_cast<std::int32_t>(rows_.size()) && with_notes.size() < 3; ++n) {
    if (Expected(rows_[n - 1])) with_notes.push_back(n);
  }
  ASSERT_EQ(with_notes.size(), 3u);
  std::int32_t grown = with_notes[0], emptied = with_notes[1], kept = with_notes[2];
  std::string longer;
  // 300 short lines come to several kilobytes, which spans many 256-byte blocks. Byte 0xE9 is a
  // non-ASCII ANSI character, so it exercises the text conversion.
  for (int i = 0; i < 300; ++i) longer += "Line " + std::to_string(i * 7919 % 1000) + " caf\xe9 ";

  auto rewrite = [&](std::int32_t number, const std::string& text) {
    Bytes record = data_->ReadRecord(number);
    list_->OpenBlob(notes.number, record, TBlobOpenMode::ReadWrite, true);
    // Truncating to 0 before writing ensures no bytes of the old value remain past the new text.
    list_->TruncateBlob(notes.number, record, 0);
    list_->WriteBlob(notes.number, record, 0, Bytes(text.begin(), text.end()));
    // Stamping comes before WriteBlobs, and PutBlobReferences comes after it, so the record is
    // written with the stamped, final block references.
    list_->StampBlobs(record);
    list_->WriteBlobs();
    list_->PutBlobReferences(record);
    list_->ReleaseBlobs(record);
    data_->WriteRecord(number, record);
  };
  rewrite(grown, longer);
  rewrite(emptied, "");
  CloseWritten();
  Open();
  EXPECT_TRUE(blob_->VerifyStructure([](const std::string& line) { ADD_FAILURE() << line; }));
  EXPECT_EQ(NotesOf(grown), longer);
  // A memo rewritten as empty reads back as null, not as an empty string.
  EXPECT_EQ(NotesOf(emptied), std::nullopt);
  EXPECT_EQ(NotesOf(kept), Expected(rows_[kept - 1]));
}

}  // namespace
}  // namespace kiln
