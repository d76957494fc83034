// Random inserts, modifications and deletions through cursors on a table in real
// files (data, index and BLOB file) checked against an in-memory model: after every
// batch the index trees are sound, every index navigates in the model's order both
// ways, the memo values are the model's and every BLOB block is accounted for; at
// the end the files, opened afresh, hold the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>

#include "engine/blob/blob_file.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/blob_accounting_support.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/index/index_descriptor.h"
#include "engine/index/index_file.h"
#include "engine/lock/lock_test_support.h"
#include "engine/table/record_view.h"
#include "engine/table/table_format_support.h"

namespace kiln {
namespace {

using test::EngineCodeOf;
using test::Field;
using testing::TTempDir;
using Bytes = std::vector<std::uint8_t>;

// Field numbers in the Model table and index slots for SelectIndex. Slot 0 orders by record ID, as
// ModelOrder reproduces.
constexpr int kCode = 1;
constexpr int kName = 2;
constexpr int kAge = 3;
constexpr int kNotes = 4;
constexpr int kByName = 1;  // non-unique, compressed: Name, Age
constexpr int kByCode = 2;  // unique: Code

// One model row, keyed by Code in model_. The record ID is kept only to predict the order of slot
// 0 and the order among equal names and ages in ByName.
struct TRow {
  std::int32_t record_id = 0;
  std::string name;
  std::int64_t age = 0;
  std::string notes;
};

// One opening of the table: engine, session and the table handle, which opens the
// table's index and BLOB files.
class TModelTable {
 public:
  // With create set, the table is built with two secondary indexes. Without it, existing files are
  // opened, as in the final check after reopening.
  TModelTable(const std::string& path, bool create) {
    engine_.Start();
    session_ = engine_.CreateSession();
    directory_ = session_->OpenDirectory("Practice", path, false, false);
    if (create) {
      TTableProperties properties;
      // A small block size and page size make memos span several BLOB blocks and make the index
      // trees grow past one page.
      properties.blob_block_size = 64;
      properties.index_page_size = 1024;
      TTableIndexes indexes;
      TIndexDescriptor by_name;
      by_name.name = "ByName";
      by_name.SetFields({kName, kAge});
      by_name.SetCompression(IndexCompression::icFull);
      TIndexDescriptor by_code;
      by_code.name = "ByCode";
      by_code.unique = true;
      by_code.SetFields({kCode});
      indexes.secondary = {by_name, by_code};
      directory_->CreateTable("Model", false, properties,
                              {Field("Code", FieldType::Integer), Field("Name", FieldType::String, 12),
                               Field("Age", FieldType::Integer),
                               Field("Notes", FieldType::Blob, 0, field_subtype::kMemo)},
                              indexes);
    }
    table_ = directory_->OpenTable("Model", "Model", false, false, false, false);
  }
  ~TModelTable() { directory_->CloseTable(table_, false, true); }

  std::unique_ptr<TDataCursor> NewCursor() {
    auto cursor = std::make_unique<TDataCursor>(*table_);
    cursor->Open();
    return cursor;
  }
  TDataFile& Data() const { return table_->DataFile(); }
  const std::vector<TFieldDefinition>& Fields() const { return Data().Fields(); }
  const TFieldDefinition& FieldOf(int number) const { return *Data().FieldByNumber(number); }
  TIndexFile& Index() const { return *table_->IndexFile(); }
  TBlobFile& Blob() const { return *dynamic_cast<TBlobFile*>(table_->BlobFile()); }

 private:
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  TDataDirectory* directory_ = nullptr;
  TDataTable* table_ = nullptr;
};

class CursorModelTest : public ::testing::TestWithParam<unsigned> {
 protected:
  // The test parameter seeds the generator, so each seed replays the same sequence of operations.
  CursorModelTest() : random_(GetParam()) {
    table_ = std::make_unique<TModelTable>(dir_.Path(), true);
    cursor_ = table_->NewCursor();
  }
  ~CursorModelTest() override {
    cursor_.reset();
    table_.reset();
  }

  int Random(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // Each note holds 0 to 60 words, so an empty note, which must be stored as null, comes up only
  // now and then.
  std::string RandomNotes() {
    static const char* const kWords[] = {"fever ", "rash ", "follow-up ", "x-ray ", "refill ", "\xE9t\xE9 "};
    std::string notes;
    for (int n = Random(0, 60); n > 0; --n) notes += kWords[Random(0, 5)];
    return notes;
  }
  std::string RandomName() {
    static const char* const kNames[] = {"ADAMS", "BAKER", "CLARK", "DAVIS", "EVANS"};
    std::string name = kNames[Random(0, 4)];
    // One name in three gets an extra letter. The rest repeat the five base names, which gives
    // ByName many equal leading values.
    if (Random(0, 2) == 0) name += static_cast<char>('A' + Random(0, 25));
    return name;
  }

  Bytes Blank() const {
    Bytes record(table_->Data().Header().record_size);
    cursor_->InitRecord(record);
    return record;
  }

  // The value is truncated to zero before writing, so a shorter note leaves no old tail. An empty
  // string leaves a zero-length value.
  void SetNotes(Bytes& record, const std::string& notes) {
    cursor_->OpenBlob(kNotes, record, TBlobOpenMode::ReadWrite);
    cursor_->TruncateBlob(kNotes, record, 0);
    cursor_->WriteBlob(kNotes, record, 0, Bytes(notes.begin(), notes.end()));
  }
  // A negative first block marks an open handle in the record. One CloseBlob is needed per
  // opening, which is why this loops.
  void CloseNotes(Bytes& record) {
    while (TConstRecordView(record).GetBlobReference(table_->FieldOf(kNotes)).first_block < 0)
      cursor_->CloseBlob(kNotes, record);
  }

  // Starts an edit of the record with `code`.
  Bytes EditCode(std::int64_t code) {
    // Finds the row through the unique ByCode index. The second GetCurrent, with true, is the call
    // that starts the edit.
    cursor_->SelectIndex(kByCode);
    Bytes key = Blank();
    TRecordView(key).SetInteger(table_->FieldOf(kCode), code);
    EXPECT_TRUE(cursor_->GotoKey(false, key, 1, 0, false)) << code;
    Bytes record(key.size());
    EXPECT_EQ(cursor_->GetCurrent(record), 0);
    EXPECT_EQ(cursor_->GetCurrent(record, true), 0);
    return record;
  }

  void Insert() {
    // Codes come from a range of 400, so inserts often collide with a stored code.
    const std::int64_t code = Random(1, 400);
    TRow row{0, RandomName(), Random(0, 99), RandomNotes()};
    Bytes record = Blank();
    TRecordView view(record);
    view.SetInteger(table_->FieldOf(kCode), code);
    view.SetString(table_->FieldOf(kName), row.name);
    view.SetInteger(table_->FieldOf(kAge), row.age);
    if (!row.notes.empty()) SetNotes(record, row.notes);
    // A duplicate must be refused with a key violation. Cancelling and closing afterwards drops
    // the pending value, so Batch's check of zero open BLOBs holds and the model stays unchanged.
    if (model_.count(code) != 0) {
      EXPECT_EQ(EngineCodeOf([&] { cursor_->InsertRecord(record); }), KILN_KEYVIOL);
      cursor_->CancelEdit();
      CloseNotes(record);
      return;
    }
    cursor_->InsertRecord(record);
    CloseNotes(record);
    // The record ID is read from the stored record at the returned link, because slot 0 and ByName
    // ties are ordered by it.
    row.record_id = TConstRecordView(table_->Data().ReadRecord(TConstRecordView(record).Link())).RecordID();
    model_[code] = row;
  }

  void Modify(std::int64_t code) {
    Bytes record = EditCode(code);
    TRecordView view(record);
    TRow row = model_[code];
    std::int64_t new_code = code;
    // The first choice changes the name, the age or the code, or changes no field.
    switch (Random(0, 3)) {
      case 0:
        row.name = RandomName();
        view.SetString(table_->FieldOf(kName), row.name);
        break;
      case 1:
        row.age = Random(0, 99);
        view.SetInteger(table_->FieldOf(kAge), row.age);
        break;
      case 2:
        new_code = Random(1, 400);
        view.SetInteger(table_->FieldOf(kCode), new_code);
        break;
      default:
        break;
    }
    // The notes get a new value in 2 of 6 cases, are cleared in 1, are only opened for reading in
    // 1 (a handle that must survive the post unchanged), and are left alone in the other 2.
    switch (Random(0, 5)) {
      case 0:
      case 1:
        row.notes = RandomNotes();
        SetNotes(record, row.notes);
        break;
      case 2:
        row.notes.clear();
        SetNotes(record, row.notes);
        break;
      case 3:
        cursor_->OpenBlob(kNotes, record, TBlobOpenMode::Read);
        break;
      default:
        break;
    }
    const bool cancel = Random(0, 9) == 0;
    // One edit in ten is cancelled. A code changed onto another stored code must fail with a key
    // violation. In both cases the model keeps the old row.
    if (cancel || (new_code != code && model_.count(new_code) != 0)) {
      if (!cancel) {
        EXPECT_EQ(EngineCodeOf([&] { cursor_->ModifyRecord(record); }), KILN_KEYVIOL);
      }
      cursor_->CancelEdit();
      CloseNotes(record);
      return;
    }
    cursor_->ModifyRecord(record);
    CloseNotes(record);
    // Erasing before inserting keeps this correct when new_code equals code.
    model_.erase(code);
    model_[new_code] = row;
  }

  // No BLOB is opened here, so there is nothing to close. The model drops the row only after the
  // cursor's delete has returned.
  void Delete(std::int64_t code) {
    Bytes record = EditCode(code);
    cursor_->DeleteRecord(record);
    model_.erase(code);
  }

  // Picks a stored code uniformly. The model must not be empty, which Batch and the trimming loop
  // ensure before calling this.
  std::int64_t AnyCode() {
    auto it = model_.begin();
    std::advance(it, Random(0, static_cast<int>(model_.size()) - 1));
    return it->first;
  }

  void Batch(int operations) {
    for (int i = 0; i < operations; ++i) {
      // Choices 0 to 4 insert, 5 to 7 modify and 8 to 9 delete, so the table tends to grow. An
      // empty model always inserts.
      const int choice = Random(0, 9);
      if (model_.empty() || choice < 5) {
        Insert();
      } else if (choice < 8) {
        Modify(AnyCode());
      } else {
        Delete(AnyCode());
      }
    }
    EXPECT_EQ(cursor_->OpenBlobCount(), 0u);
  }

  // The model's codes in the order of `slot`.
  std::vector<std::int64_t> ModelOrder(int slot) const {
    std::vector<std::int64_t> codes;
    for (const auto& [code, row] : model_) codes.push_back(code);
    // Builds one sortable tuple per row for the given slot. For ByName, ("BAKER", 30, id 7) sorts
    // before ("BAKER", 30, id 12). For ByCode only the code differs.
    auto key = [&](std::int64_t code) {
      const TRow& row = model_.at(code);
      switch (slot) {
        case 0:
          return std::make_tuple(std::string(), std::int64_t{0}, std::int64_t{row.record_id});
        case kByName:
          return std::make_tuple(row.name, row.age, std::int64_t{row.record_id});
        default:
          return std::make_tuple(std::string(), std::int64_t{0}, code);
      }
    };
    std::sort(codes.begin(), codes.end(), [&](std::int64_t a, std::int64_t b) { return key(a) < key(b); });
    return codes;
  }

  // Checks the table in `table` through a fresh cursor against the model.
  void Check(TModelTable& table) {
    // An ASSERT is used because walking unsound trees would only add follow-on failures.
    ASSERT_EQ(table.Index().CheckTrees(table.Fields()), std::nullopt);
    EXPECT_NO_THROW(table.Blob().Verify());
    EXPECT_EQ(test::BlobAccountingFault(table.Blob(), table.Data()), "");
    auto cursor = table.NewCursor();
    const TFieldDefinition& code_field = table.FieldOf(kCode);
    const TFieldDefinition& notes_field = table.FieldOf(kNotes);
    for (int slot : {0, kByName, kByCode}) {
      SCOPED_TRACE(slot);
      cursor->SelectIndex(slot);
      EXPECT_EQ(cursor->RecordCount(), static_cast<std::int64_t>(model_.size()));
      Bytes record(table.Data().Header().record_size);
      std::vector<std::int64_t> forward;
      cursor->First();
      while (cursor->Next(record) == 0) {
        const std::int64_t code = *TConstRecordView(record).GetInteger(code_field);
        forward.push_back(code);
        auto found = model_.find(code);
        if (found == model_.end()) {
          ADD_FAILURE() << "record " << code << " is not in the model";
          continue;
        }
        const TRow& row = found->second;
        EXPECT_EQ(TConstRecordView(record).GetString(table.FieldOf(kName)).value_or(""), row.name);
        EXPECT_EQ(TConstRecordView(record).GetInteger(table.FieldOf(kAge)), row.age);
        EXPECT_EQ(TConstRecordView(record).IsNull(notes_field), row.notes.empty()) << code;
        // Memo contents are read only on the ByCode walk, so each value is read once per check.
        if (slot != kByCode) continue;
        std::string notes(cursor->OpenBlob(kNotes, record, TBlobOpenMode::Read), '\0');
        cursor->ReadBlob(kNotes, record, 0, static_cast<std::uint32_t>(notes.size()),
                         reinterpret_cast<std::uint8_t*>(notes.data()));
        cursor->CloseBlob(kNotes, record);
        EXPECT_EQ(notes, row.notes) << code;
      }
      EXPECT_EQ(forward, ModelOrder(slot));
      std::vector<std::int64_t> backward;
      cursor->Last();
      while (cursor->Prior(record) == 0) backward.push_back(*TConstRecordView(record).GetInteger(code_field));
      std::reverse(backward.begin(), backward.end());
      EXPECT_EQ(backward, forward);
    }
  }

  TTempDir dir_;
  std::mt19937 random_;
  std::unique_ptr<TModelTable> table_;
  std::unique_ptr<TDataCursor> cursor_;
  std::map<std::int64_t, TRow> model_;
};

TEST_P(CursorModelTest, IndexesAndMemosFollowTheModel) {
  // Eight batches, the first four of 60 operations and the rest of 40. The test stops at the first
  // fatal failure.
  for (int batch = 0; batch < 8; ++batch) {
    SCOPED_TRACE(batch);
    Batch(batch < 4 ? 60 : 40);
    Check(*table_);
    if (HasFatalFailure()) return;
  }
  // Everything down to a few records, then the files opened afresh.
  while (model_.size() > 3) Delete(AnyCode());
  Check(*table_);
  Batch(30);
  cursor_.reset();
  table_.reset();
  TModelTable reopened(dir_.Path(), false);
  Check(reopened);
}

// Three fixed seeds.
INSTANTIATE_TEST_SUITE_P(Seeds, CursorModelTest, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace kiln
