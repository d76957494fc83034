// The table data file over the block cache: creating, opening, header and
// definitions at their offsets, records, the free chain, counters, encryption,
// verify and repair, and the fixture tables read through it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "engine/base/image_bytes.h"
#include "engine/base/md5_digest.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/file/stub_table.h"
#include "engine/lock/lock_test_support.h"
#include "engine/table/data_file.h"
#include "engine/table/table_format_support.h"
#include "platform/ansi_text.h"

namespace kiln {
namespace {

namespace fs = std::filesystem;
using test::EngineCodeOf;
using test::Field;
using Bytes = std::vector<std::uint8_t>;

// Lets tests put counters right at their wrap point.
constexpr std::int32_t kMaxInt = std::numeric_limits<std::int32_t>::max();

// Reads the whole file. A file that cannot be opened yields an empty vector.
Bytes ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so the damaged image fully replaces the file.
void WriteFileBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Decodes a value at a byte offset with the same image::Load the engine uses, so the checks do not
// depend on host layout.
template <typename T>
T At(const Bytes& bytes, std::size_t offset) {
  return image::Load<T>(bytes.data() + offset);
}

// Plain byte search, used to show that no plaintext is left in an encrypted file.
bool Contains(const Bytes& haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The table handle side the cache consults.
class DataFileTest : public ::testing::Test {
 protected:
  // Runs before each test. The members are declared so that temp_ exists before dir_, and engine_
  // before the session it creates.
  void SetUp() override {
    engine_.Start();
  }

  fs::path PathOf(const std::string& table) const { return dir_ / (table + ".dat"); }

  // Every file shares the fixture's stub table and password. The session falls back to session_
  // when none is given.
  std::unique_ptr<TDataFile> NewFile(const std::string& table, TDataSession* session = nullptr) {
    auto file = std::make_unique<TDataFile>(engine_, &table_, session == nullptr ? &session_ : session, password_);
    file->SetFileName(PathOf(table).string());
    file->SetTableName(table);
    return file;
  }

  std::unique_ptr<TDataFile> Create(const std::string& table, std::vector<TFieldDefinition> fields,
                                    const TTableProperties& properties = {}) {
    auto file = NewFile(table);
    file->CreateTableFile(properties, std::move(fields));
    return file;
  }

  std::unique_ptr<TDataFile> Open(const std::string& table, TDataSession* session = nullptr) {
    auto file = NewFile(table, session);
    file->Open();
    return file;
  }

  // Writes cached records, then the header, then the definitions, so the raw bytes read afterwards
  // show all three. Tests below show that the change counter moves only on the header write.
  static void Flush(TDataFile& file) {
    file.WriteBack(false);
    file.WriteHeader(false);
    file.WriteFieldDefinitions();
  }

  // Inserts a record whose "Name" (field 1, a string) is `name`.
  static std::int32_t InsertNamed(TDataFile& file, const std::string& name) {
    // A zeroed image leaves every field null except the name. InsertRecord returns the record
    // number it used.
    Bytes image(file.Header().record_size, 0);
    TRecordView(image).SetString(file.Fields()[0], name);
    return file.InsertRecord(image);
  }

  static std::string NameOf(TDataFile& file, std::int32_t record_number) {
    Bytes image = file.ReadRecord(record_number);
    // A null name reads back as an empty string.
    return TConstRecordView(image).GetString(file.Fields()[0]).value_or("");
  }

  testing::TTempDir temp_;
  fs::path dir_{temp_.Path()};
  TDataEngine engine_;
  TDataSession& session_ = *engine_.CreateSession();
  TDataPassword password_;
  test::TStubTable table_;
};

// One value for every field of AllTypesFields().
void FillEveryType(TRecordView& view, const std::vector<TFieldDefinition>& f) {
  // Field order follows AllTypesFields; f[9] is left unset so the insert fills the auto-increment.
  view.SetString(f[0], "Alice");
  view.SetString(f[1], "ab");
  view.SetWideString(f[2], u"h\u00e9");
  view.SetString(f[3], "{01234567-89AB-CDEF-0123-456789ABCDEF}");
  view.SetDate(f[4], 730000);
  view.SetBlobReference(f[5], {7, 3});
  view.SetBoolean(f[6], true);
  view.SetInteger(f[7], -2);
  view.SetInteger(f[8], 123456);
  // f[9] (auto-increment) stays null: the insert fills it.
  view.SetFloat(f[10], 0.5);
  view.SetFloat(f[11], 12.25);
  view.SetCurrency(f[12], 1234500);  // 123.45
  Bytes raw = {1, 2, 3};
  view.SetBytes(f[13], raw);
  view.SetTime(f[14], 3'600'000);
  view.SetTimestamp(f[15], 63'000'000'000'000.0);
  view.SetInteger(f[16], 65535);
  view.SetBytes(f[17], raw);
  view.SetInteger(f[18], -(std::int64_t{1} << 40));
}

TEST_F(DataFileTest, EveryTypeLandsAtItsOffsetAndReadsBack) {
  std::vector<TFieldDefinition> fields = test::AllTypesFields();
  TTableProperties properties;
  properties.description = "All types";
  properties.last_auto_inc = 41;
  {
    auto file = Create("Types", fields, properties);
    Bytes image(file->Header().record_size, 0);
    TRecordView view(image);
    FillEveryType(view, file->Fields());
    EXPECT_EQ(file->InsertRecord(image), 1);
    Flush(*file);
    file->Close();
  }

  Bytes raw = ReadFileBytes(PathOf("Types"));
  // A 512-byte header, then 19 definitions of 768 bytes each. Records start at 512 + 14592 =
  // 15104.
  const std::size_t first_record = 512 + 19 * 768;
  // Exactly one record of 224 bytes follows the definitions.
  ASSERT_EQ(raw.size(), first_record + 224);
  // Header.
  EXPECT_EQ(At<std::int32_t>(raw, 0), 2) << "written at creation and after the insert";
  // Byte 8 holds the file version. The open test treats 5 and 0 as old and 7 as a bad signature.
  EXPECT_EQ(raw[8], 6);
  // The 16 bytes from offset 9 hold the signature digest; the signature test shows an MD5 of the
  // configured text there.
  EXPECT_TRUE(std::equal(kBuiltInSignatureDigest.begin(), kBuiltInSignatureDigest.end(), raw.begin() + 9));
  // Offset 25 is the head of the free chain, which the free-chain test shows as 7. It is 0 here
  // because nothing was deleted.
  EXPECT_EQ(At<std::int32_t>(raw, 25), 0);
  EXPECT_EQ(At<std::int32_t>(raw, 29), 2);
  EXPECT_EQ(At<std::int32_t>(raw, 33), 1);
  // last_auto_inc was set to 41, and the insert took 42 and stored it.
  EXPECT_EQ(At<std::int32_t>(raw, 37), 42);
  EXPECT_EQ(At<std::int32_t>(raw, 41), 1);
  // Record size 224 at offset 45 and field count 19 at offset 47, the same fields the corruption
  // cases change.
  EXPECT_EQ(At<std::uint16_t>(raw, 45), 224);
  EXPECT_EQ(At<std::uint16_t>(raw, 47), 19);
  EXPECT_EQ(At<std::uint16_t>(raw, 49), 1);
  EXPECT_EQ(At<std::int32_t>(raw, 51), 512);
  EXPECT_EQ(At<std::int32_t>(raw, 59), 4096);
  EXPECT_LT(At<double>(raw, 63), 0) << "last updated is stored biased";
  // A length byte of 9 for "All types", then the text from offset 72.
  EXPECT_EQ(raw[71], 9);
  EXPECT_EQ(std::string(raw.begin() + 72, raw.begin() + 81), "All types");
  // The encryption flag and the 16-byte password check stay zero for a plain table; the encrypted
  // test shows 1 and the check value.
  EXPECT_EQ(raw[172], 0);
  EXPECT_TRUE(std::all_of(raw.begin() + 173, raw.begin() + 189, [](auto b) { return b == 0; }));
  // Locale 0 at offset 189, the field the "locale 1033" case changes.
  EXPECT_EQ(At<std::uint32_t>(raw, 189), 0u);
  EXPECT_EQ(raw[197], 0) << "the modified flag is written cleared";
  EXPECT_TRUE(std::all_of(raw.begin() + 198, raw.begin() + 512, [](auto b) { return b == 0; }));

  // Definitions.
  TTableStructure laid_out;
  laid_out.SetFieldDefinitions(fields, engine_, "Types");
  // Each 768-byte definition holds a 1-based field number, a length-prefixed name, type at 164,
  // subtype at 165, size at 169 and record offset at 172.
  for (int i = 0; i < 19; ++i) {
    const TFieldDefinition& f = laid_out.Fields()[i];
    std::size_t at = 512 + 768 * static_cast<std::size_t>(i);
    SCOPED_TRACE(f.name);
    EXPECT_EQ(At<std::uint16_t>(raw, at), i + 1);
    EXPECT_EQ(raw[at + 2], f.name.size());
    EXPECT_EQ(std::string(raw.begin() + at + 3, raw.begin() + at + 3 + f.name.size()), f.name);
    EXPECT_EQ(raw[at + 164], static_cast<std::uint8_t>(f.type));
    EXPECT_EQ(raw[at + 165], f.subtype);
    EXPECT_EQ(At<std::uint16_t>(raw, at + 169), f.physical_size);
    EXPECT_EQ(At<std::uint16_t>(raw, at + 172), f.offset);
    // Every field holds a value: its null flag is 1.
    EXPECT_EQ(raw[first_record + f.offset], 1);
  }

  // The record: disk form, then a few values at their offsets.
  Bytes record(raw.begin() + first_record, raw.end());
  // Byte 0 is the deleted flag, then a 4-byte link, a 4-byte RecordID, and a hash from byte 9 up
  // to the first field at 25.
  EXPECT_EQ(record[0], 0);
  EXPECT_EQ(At<std::int32_t>(record, 1), 0) << "an active record is written with link 0";
  EXPECT_EQ(At<std::int32_t>(record, 5), 1) << "RecordID";
  TRecordHash hash = ComputeRecordHash(record, laid_out.Fields());
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), record.begin() + 9));
  // Field 0 sits at offset 25: its null flag, then the text from 26.
  EXPECT_EQ(std::string(record.begin() + 26, record.begin() + 32), std::string("Alice\0", 6));
  // Each value follows its own one-byte null flag, so the date at 96 has its flag at 95.
  EXPECT_EQ(At<std::int32_t>(record, 96), 730000);
  EXPECT_EQ(At<std::int32_t>(record, 101), 7);
  EXPECT_EQ(At<std::int32_t>(record, 105), 3);
  EXPECT_EQ(At<std::uint16_t>(record, 110), 1);
  EXPECT_EQ(At<std::int32_t>(record, 116), 123456);
  EXPECT_EQ(At<std::int32_t>(record, 121), 42) << "auto-increment filled";
  EXPECT_EQ(At<double>(record, 126), 0.5);
  EXPECT_EQ(At<std::int64_t>(record, 209), -(std::int64_t{1} << 40));

  // Read back through a freshly opened file: the same values.
  auto file = Open("Types");
  EXPECT_EQ(file->Header().description, "All types");
  Bytes stored = file->ReadRecord(1);
  Bytes expected(224, 0);
  TRecordView expected_view(expected);
  FillEveryType(expected_view, file->Fields());
  // Sets the value the insert generated, so the expected image matches byte for byte.
  expected_view.SetInteger(file->Fields()[9], 42);
  TConstRecordView back(stored);
  const auto& f = file->Fields();
  EXPECT_EQ(back.Link(), 1) << "in memory an active record carries its number";
  EXPECT_EQ(back.RecordID(), 1);
  EXPECT_EQ(back.GetString(f[0]), "Alice");
  EXPECT_EQ(back.GetWideString(f[2]), u"h\u00e9");
  EXPECT_EQ(back.GetInteger(f[9]), 42);
  EXPECT_EQ(back.GetCurrency(f[12]), 1234500);
  EXPECT_EQ(back.GetTimestamp(f[15]), 63'000'000'000'000.0);
  // Starts at 25, after link, RecordID and hash, which the hand-built image does not carry.
  EXPECT_TRUE(std::equal(stored.begin() + 25, stored.end(), expected.begin() + 25)) << "all field bytes";
  EXPECT_EQ(back.RecordHash(), file->RecordHash(stored));
}

TEST_F(DataFileTest, OpeningChecksVersionAndSignature) {
  Create("T", {Field("Name", FieldType::String, 10)})->Close();
  const Bytes original = ReadFileBytes(PathOf("T"));
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    EngineErrorCode code;
  } cases[] = {
      {"sound", [](Bytes&) {}, 0},
      {"version 5", [](Bytes& b) { b[8] = 5; }, KILN_OLDVERSION},
      {"version 0", [](Bytes& b) { b[8] = 0; }, KILN_OLDVERSION},
      {"version 7", [](Bytes& b) { b[8] = 7; }, KILN_BADSIGNATURE},
      {"signature", [](Bytes& b) { b[9] ^= 1; }, KILN_BADSIGNATURE},
      {"1,025 fields", [](Bytes& b) { image::Store<std::uint16_t>(b.data() + 47, 1025); }, KILN_HEADERCORRUPT},
      {"record size 0", [](Bytes& b) { image::Store<std::uint16_t>(b.data() + 45, 0); }, KILN_HEADERCORRUPT},
      {"record size 24", [](Bytes& b) { image::Store<std::uint16_t>(b.data() + 45, 24); }, KILN_HEADERCORRUPT},
      {"definitions cut short", [](Bytes& b) { b.resize(512 + 100); }, KILN_HEADERCORRUPT},
      {"header cut short", [](Bytes& b) { b.resize(300); }, KILN_HEADERCORRUPT},
      {"locale 1033", [](Bytes& b) { image::Store<std::uint32_t>(b.data() + 189, 1033); }, 0},
  };
  // Each case starts again from the sound bytes and opens a new TDataFile, so earlier damage never
  // carries over.
  for (const Case& c : cases) {
    Bytes damaged = original;
    c.damage(damaged);
    WriteFileBytes(PathOf("T"), damaged);
    auto file = NewFile("T");
    EXPECT_EQ(EngineCodeOf([&] { file->Open(); }), c.code) << c.what;
    EXPECT_EQ(file->IsOpen(), c.code == 0) << c.what << ": a failed open leaves the file closed";
  }
  // The locale is judged by the structure check.
  auto file = Open("T");
  // The locale passes the open and is refused only here.
  EXPECT_EQ(EngineCodeOf([&] { file->CheckStructure(); }), KILN_CANNOTLOADLDDRV);
}

TEST_F(DataFileTest, ConfiguredSignatureIsWrittenAndAccepted) {
  // The engine is stopped and restarted around SetSignature, so new files take the configured
  // signature.
  engine_.Stop();
  engine_.SetSignature("Practice");
  engine_.Start();
  Create("Signed", {Field("Name", FieldType::String, 10)})->Close();
  Bytes raw = ReadFileBytes(PathOf("Signed"));
  TMd5Digest digest = Md5Of(std::string_view("Practice"));
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), raw.begin() + 9));
  EXPECT_NO_THROW(Open("Signed")->Close());

  // An engine without the configured signature refuses the file, even though the digest is valid
  // for the engine that wrote it.
  TDataEngine other;  // built-in signature only
  TDataPassword password;
  TDataFile file(other, nullptr, nullptr, password);
  file.SetFileName(PathOf("Signed").string());
  EXPECT_EQ(EngineCodeOf([&] { file.Open(); }), KILN_BADSIGNATURE);
}

TEST_F(DataFileTest, FreeChainIsReusedLastDeletedFirst) {
  auto file = Create("Chain", {Field("Name", FieldType::String, 10)});
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(InsertNamed(*file, "r" + std::to_string(i)), i);
  file->DeleteRecord(3);
  file->DeleteRecord(7);
  // Deleting 3 and then 7 makes 7 the head of the chain, 7 links to 3, and 3 ends the chain with
  // 0.
  EXPECT_EQ(file->Header().first_free_record, 7);
  EXPECT_EQ(file->Header().record_count, 6);
  EXPECT_EQ(EngineCodeOf([&] { file->DeleteRecord(7); }), KILN_KEYORRECDELETED) << "deleted twice";
  EXPECT_EQ(EngineCodeOf([&] { file->WriteRecord(7, Bytes(file->Header().record_size, 0)); }), KILN_KEYORRECDELETED)
      << "a slot on the free chain is not overwritten";
  Flush(*file);

  Bytes raw = ReadFileBytes(PathOf("Chain"));
  std::size_t first = 512 + 768, size = file->Header().record_size;
  // Record n sits at first + (n - 1) * size, so record 7 is at index 6.
  EXPECT_EQ(raw[first + 6 * size], 1) << "record 7 deleted";
  EXPECT_EQ(At<std::int32_t>(raw, first + 6 * size + 1), 3) << "record 7 links to 3";
  EXPECT_EQ(raw[first + 2 * size], 1) << "record 3 deleted";
  EXPECT_EQ(At<std::int32_t>(raw, first + 2 * size + 1), 0) << "record 3 ends the chain";
  EXPECT_EQ(At<std::int32_t>(raw, 25), 7);

  // Reuse follows the chain: 7 first, then 3. Only an empty chain makes the next insert append
  // record 9.
  EXPECT_EQ(InsertNamed(*file, "a"), 7);
  EXPECT_EQ(InsertNamed(*file, "b"), 3);
  EXPECT_EQ(InsertNamed(*file, "c"), 9);
  EXPECT_EQ(file->Header().first_free_record, 0);
  EXPECT_EQ(file->Header().record_count, 9);
  EXPECT_EQ(NameOf(*file, 7), "a");
  Bytes reused = file->ReadRecord(3);
  // RecordIDs keep climbing: 1 to 8 for the first inserts, 9 for "a" and 10 for "b", whatever slot
  // each takes.
  EXPECT_EQ(TConstRecordView(reused).RecordID(), 10) << "a reused slot gets a new RecordID";
}

TEST_F(DataFileTest, ABrokenFreeChainIsReportedNotFollowed) {
  auto file = Create("Chain", {Field("Name", FieldType::String, 10)});
  InsertNamed(*file, "one");
  InsertNamed(*file, "two");
  // The head is set to an active record and later to a slot past the end. Both are reported as
  // KILN_FILECORRUPT, and record 2 is left intact.
  file->Header().first_free_record = 2;  // record 2 is active: not a chain
  EXPECT_EQ(EngineCodeOf([&] { InsertNamed(*file, "three"); }), KILN_FILECORRUPT);
  file->Header().first_free_record = 40;
  EXPECT_EQ(EngineCodeOf([&] { InsertNamed(*file, "three"); }), KILN_FILECORRUPT);
  EXPECT_EQ(NameOf(*file, 2), "two");
}

TEST_F(DataFileTest, CountersWrapToOne) {
  auto file = Create("Wrap", {Field("Name", FieldType::String, 10), Field("Id", FieldType::Integer, 0, field_subtype::kAutoInc)});
  // The next RecordID wraps from kMaxInt to 1. Auto-increment runs kMaxInt - 1 to kMaxInt for "a",
  // then wraps to 1 for "b" and 2 for "c".
  file->Header().last_record_id = kMaxInt;
  file->Header().last_auto_inc = kMaxInt - 1;
  InsertNamed(*file, "a");
  InsertNamed(*file, "b");
  InsertNamed(*file, "c");
  const TFieldDefinition& id = file->Fields()[1];
  struct Expected {
    std::int32_t record_id;
    std::int64_t auto_inc;
  } expected[] = {{1, kMaxInt}, {2, 1}, {3, 2}};
  for (int n = 1; n <= 3; ++n) {
    Bytes record = file->ReadRecord(n);
    TConstRecordView view(record);
    EXPECT_EQ(view.RecordID(), expected[n - 1].record_id) << n;
    EXPECT_EQ(view.GetInteger(id), expected[n - 1].auto_inc) << n;
  }
  EXPECT_EQ(file->Header().last_record_id, 3);
  EXPECT_EQ(file->Header().last_auto_inc, 2);

  // A given auto-increment value is kept and raises the counter.
  Bytes image(file->Header().record_size, 0);
  TRecordView(image).SetInteger(id, 500);
  // A nonzero value given by the caller is stored as is and becomes the new counter.
  file->InsertRecord(image);
  EXPECT_EQ(file->Header().last_auto_inc, 500);
}

TEST_F(DataFileTest, AppendingStopsAtTheRecordLimit) {
  auto file = Create("Full", {Field("Name", FieldType::String, 10)});
  InsertNamed(*file, "a");
  // A faked count at the limit makes the append fail before any record number is used.
  file->Header().record_count = engine_.Limits().max_record_count;
  EXPECT_EQ(EngineCodeOf([&] { InsertNamed(*file, "b"); }), KILN_TABLEFULL);
  EXPECT_EQ(file->Header().next_record_number, 2) << "nothing was taken";
}

TEST_F(DataFileTest, RecordsOutsideTheFileAreNotRead) {
  auto file = Create("Small", {Field("Name", FieldType::String, 10)});
  InsertNamed(*file, "a");
  // 0 and -1 are never valid, and 2 is past the single record the file holds.
  for (std::int32_t n : {0, -1, 2}) {
    EXPECT_EQ(EngineCodeOf([&] { file->ReadRecord(n); }), KILN_FILECORRUPT) << n;
    EXPECT_EQ(EngineCodeOf([&] { file->DeleteRecord(n); }), KILN_FILECORRUPT) << n;
  }
}

TEST_F(DataFileTest, HeaderWritesMoveTheChangeCounter) {
  Create("Shared", {Field("Name", FieldType::String, 10)})->Close();  // created exclusively
  auto writer = Open("Shared");
  auto reader = Open("Shared");
  std::uint32_t before = writer->ChangeCount();
  // With no change pending, WriteHeader(false) writes nothing and the counter stays put.
  writer->WriteHeader(false);
  EXPECT_EQ(writer->ChangeCount(), before) << "nothing changed, nothing written";
  EXPECT_FALSE(reader->HeaderChanged());

  InsertNamed(*writer, "new");
  EXPECT_EQ(writer->ChangeCount(), before) << "the counter moves when the header is written";
  Flush(*writer);
  EXPECT_EQ(writer->ChangeCount(), before + 1);
  EXPECT_TRUE(reader->HeaderChanged());
  EXPECT_EQ(reader->Header().record_count, 1);
  // HeaderChanged reloaded the header, and the reader then sees the new record. The next call
  // reports no change until another header write.
  EXPECT_EQ(NameOf(*reader, 1), "new");
  EXPECT_FALSE(reader->HeaderChanged());
  // true writes the header even with nothing changed, and readers see that as a change.
  writer->WriteHeader(true);
  EXPECT_TRUE(reader->HeaderChanged());
}

TEST_F(DataFileTest, ARestructuredTableIsReadAfresh) {
  Create("Shape", {Field("Name", FieldType::String, 10)})->Close();
  auto writer = Open("Shape");
  auto reader = Open("Shape");
  EXPECT_EQ(EngineCodeOf([&] { reader->ReadRecord(1); }), KILN_FILECORRUPT) << "no records yet";

  writer->SetFieldDefinitions({Field("Name", FieldType::String, 40), Field("Count", FieldType::Integer)});
  InsertNamed(*writer, "a longer name than before");
  Flush(*writer);

  // The reader still had the old one-field layout. HeaderChanged reloads the definitions and
  // record size before the record is read.
  ASSERT_TRUE(reader->HeaderChanged());
  EXPECT_EQ(reader->Fields().size(), 2u);
  EXPECT_EQ(reader->Header().record_size, writer->Header().record_size);
  EXPECT_EQ(NameOf(*reader, 1), "a longer name than before");
}

TEST_F(DataFileTest, EmptyDropsEveryRecord) {
  auto file = Create("E", {Field("Name", FieldType::String, 10)});
  for (int i = 0; i < 5; ++i) InsertNamed(*file, "x");
  file->DeleteRecord(2);
  Flush(*file);
  file->Empty();
  Flush(*file);
  // Only the header and the one definition are left, 512 + 768 bytes. The counters reset, so
  // numbering starts again at 1.
  EXPECT_EQ(fs::file_size(PathOf("E")), 512u + 768u);
  EXPECT_EQ(file->Header().record_count, 0);
  EXPECT_EQ(file->Header().first_free_record, 0);
  EXPECT_EQ(file->Header().last_record_id, 0);
  EXPECT_EQ(InsertNamed(*file, "again"), 1);
}

TEST_F(DataFileTest, EncryptedTableRoundTrip) {
  TTableProperties properties;
  properties.encrypted = true;
  properties.password = "Sesame";
  {
    auto file = Create("Secret", {Field("Name", FieldType::String, 20), Field("Note", FieldType::String, 30)},
                       properties);
    EXPECT_NE(session_.FindPasswordByText("Sesame"), nullptr) << "the password joins the session";
    InsertNamed(*file, "Confidential");
    InsertNamed(*file, "Classified");
    Flush(*file);
    file->Close();
  }
  Bytes raw = ReadFileBytes(PathOf("Secret"));
  // The encryption flag at 172 is set, and the check value made from the password follows from
  // 173.
  EXPECT_EQ(raw[172], 1);
  TDataPassword check_password = engine_.MakePassword("Sesame");
  TPasswordCheck check = engine_.MakeCheckValue(check_password);
  EXPECT_TRUE(std::equal(check.begin(), check.end(), raw.begin() + 173));
  EXPECT_FALSE(Contains(raw, "Confidential")) << "records are enciphered";
  EXPECT_FALSE(Contains(raw, "Note")) << "definitions are enciphered";

  // Another session knows no password.
  TDataSession& stranger = *engine_.CreateSession();
  auto locked = NewFile("Secret", &stranger);
  try {
    locked->Open();
    ADD_FAILURE() << "opened without the password";
  } catch (const EKilnEngineError& error) {
    // The error names the table that could not be opened.
    EXPECT_EQ(error.EngineCode(), KILN_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(error.ErrTable(), "Secret");
  }
  stranger.AddPassword("sesame");
  EXPECT_EQ(EngineCodeOf([&] { locked->Open(); }), KILN_NOTSUFFTABLERIGHTS) << "passwords are case-sensitive";

  // The password callback supplies the right one.
  stranger.SetPasswordCallback([](TDataSession& session, const std::string&) {
    session.AddPassword("Sesame");
    return true;
  });
  TDataPassword handle_password;
  TDataFile file(engine_, &table_, &stranger, handle_password);
  file.SetFileName(PathOf("Secret").string());
  file.Open();
  EXPECT_EQ(handle_password.Text(), "Sesame");
  EXPECT_EQ(file.Fields()[1].name, "Note");
  EXPECT_EQ(NameOf(file, 1), "Confidential");
  EXPECT_EQ(NameOf(file, 2), "Classified");

  // Records written later are enciphered too, each write the same way.
  Bytes image(file.Header().record_size, 0);
  TRecordView(image).SetString(file.Fields()[0], "Top secret");
  file.WriteRecord(1, image);
  Flush(file);
  raw = ReadFileBytes(PathOf("Secret"));
  EXPECT_FALSE(Contains(raw, "Top secret"));
  // Rewriting the same record gives identical ciphertext. The comparison starts after the header
  // and both definitions, at 512 + 2 * 768.
  file.WriteRecord(1, file.ReadRecord(1));
  Flush(file);
  Bytes again = ReadFileBytes(PathOf("Secret"));
  std::size_t first = 512 + 2 * 768;
  EXPECT_EQ(Bytes(again.begin() + first, again.end()), Bytes(raw.begin() + first, raw.end()));
}

TEST_F(DataFileTest, EveryPasswordOpensItsTable) {
  // "weak7054" has a weak Blowfish key; the empty-looking and long texts test the
  // rest of the range.
  for (std::string password : {std::string("weak7054"), std::string(" "), std::string(255, '\xe9')}) {
    TTableProperties properties;
    properties.encrypted = true;
    properties.password = password;
    auto created = Create("P", {Field("Name", FieldType::String, 20)}, properties);
    InsertNamed(*created, "payload");
    Flush(*created);
    created->Close();

    // Each password gets its own session, which is freed afterwards so it does not leak into the
    // next round.
    TDataSession& reader = *engine_.CreateSession();
    reader.AddPassword(password);
    auto file = Open("P", &reader);
    EXPECT_EQ(NameOf(*file, 1), "payload") << password.size();
    file->Close();
    engine_.FreeSession(&reader);
  }
}

TEST_F(DataFileTest, VerifyAndRepairOverTheFile) {
  {
    auto file = Create("R", {Field("Name", FieldType::String, 10)});
    InsertNamed(*file, "a");
    InsertNamed(*file, "b");
    Flush(*file);
    file->Close();
  }
  // Appends 7 bytes, which leaves the file length no longer a whole number of records.
  std::ofstream(PathOf("R"), std::ios::binary | std::ios::app) << "partial";
  auto file = Open("R");
  std::vector<std::string> lines;
  auto log = [&](const std::string& line) { lines.push_back(line); };
  EXPECT_FALSE(file->Verify(log));
  EXPECT_EQ(lines, std::vector<std::string>{"Physical records not aligned on even record size boundaries"});
  lines.clear();
  // Repair returns false because an error was found. It then cuts the file back to the header, one
  // definition and the two records.
  EXPECT_FALSE(file->Repair(log));
  EXPECT_EQ(lines,
            std::vector<std::string>{"Physical records not aligned on even record size boundaries, error fixed"});
  EXPECT_EQ(fs::file_size(PathOf("R")), 512u + 768u + 2u * file->Header().record_size);
  lines.clear();
  EXPECT_TRUE(file->Verify(log));
  EXPECT_EQ(NameOf(*file, 2), "b");
}

TEST_F(DataFileTest, CreateTableWritesTheDataFile) {
  TDataDirectory* directory = session_.OpenDirectory("Disk", dir_.string(), false, false);
  std::vector<TFieldDefinition> fields = {Field("Code", FieldType::String, 8), Field("Plan", FieldType::Integer)};
  directory->CreateTable("Plans", false, {}, fields);
  EXPECT_EQ(directory->GetTableFileNames(), std::vector<std::string>{"Plans"});
  auto file = Open("Plans");
  EXPECT_EQ(file->Fields().size(), 2u);
  EXPECT_EQ(file->Header().record_count, 0);
  EXPECT_EQ(file->Header().index_page_size, 4096);
  file->Close();

  // Definitions that could not be opened again are refused, and leave no file.
  struct Case {
    const char* what;
    std::vector<TFieldDefinition> fields;
    TTableProperties properties;
    EngineErrorCode code;
  } cases[] = {
      {"duplicate names", {Field("Code", FieldType::String, 8), Field("code", FieldType::Integer)}, {}, KILN_HEADERCORRUPT},
      {"string of size 0", {Field("Code", FieldType::String, 0)}, {}, KILN_HEADERCORRUPT},
      {"locale 1033", fields, {.locale_id = 1033}, KILN_CANNOTLOADLDDRV},
      {"encrypted without password", fields, {.encrypted = true}, KILN_INVALIDPASSWORD},
  };
  for (const Case& c : cases) {
    // Each bad definition set must fail before any file is written.
    EXPECT_EQ(EngineCodeOf([&] { directory->CreateTable("Bad", false, c.properties, c.fields); }), c.code) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "Bad.dat")) << c.what;
  }
}

TEST_F(DataFileTest, CreateTableInMemory) {
  TDataDirectory* memory = session_.OpenDirectory("Memory", "", false, false);
  memory->CreateTable("Scratch", false, {}, {Field("Name", FieldType::String, 10)});
  TDataFile file(engine_, &table_, &session_, password_);
  file.SetFileName(memory->TableFileName("Scratch", ".dat"));
  // Marks the file as in-memory before Open, so the name from TableFileName is looked up in the
  // engine's in-memory files.
  file.SetInMemory(true);
  file.Open();
  EXPECT_EQ(file.Fields()[0].name, "Name");
  EXPECT_EQ(InsertNamed(file, "kept"), 1);
}

TEST(DataEngineStop, InMemoryTablesLiveAsLongAsASessionOrTheRun) {
  TDataEngine engine;
  engine.Start();
  TDataSession* session = engine.CreateSession();
  TDataDirectory* memory = session->OpenDirectory("Memory", "", false, false);
  memory->CreateTable("Scratch", false, {}, {Field("Name", FieldType::String, 10)});
  std::string name = memory->TableFileName("Scratch", ".dat");
  engine.Stop();
  // The session that created the table is still alive, so Stop keeps its in-memory file.
  EXPECT_TRUE(engine.Files().FileExists(name, true)) << "a session may still use it";
  engine.Start();
  engine.FreeSession(session);
  // With the session freed, the next Stop drops the file.
  engine.Stop();
  EXPECT_FALSE(engine.Files().FileExists(name, true));
}

// The fixture tables, written by another implementation, read through the file.
class DataFileFixture : public DataFileTest, public ::testing::WithParamInterface<const char*> {};

fs::path FixtureTables() {
  // KILN_FIXTURES overrides the location; otherwise fixtures/tables two levels above this source
  // file is used.
  if (const char* dir = std::getenv("KILN_FIXTURES")) return fs::path(dir) / "tables";
  return fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "tables";
}

TEST_P(DataFileFixture, EveryRecordReads) {
  std::string table = GetParam();
  fs::copy_file(FixtureTables() / (table + ".dat"), PathOf(table));
  std::ifstream rows_file(FixtureTables() / (table + ".rows.json"));
  nlohmann::json rows = nlohmann::json::parse(rows_file);
  Bytes raw = ReadFileBytes(PathOf(table));

  auto file = Open(table);
  EXPECT_NO_THROW(file->CheckStructure());
  EXPECT_TRUE(file->Verify([](const std::string& line) { ADD_FAILURE() << line; }));
  ASSERT_EQ(file->BlockCount(), rows.size());
  const TFieldDefinition* code = file->FieldNamed("Code");
  ASSERT_NE(code, nullptr);
  for (std::int32_t n = 1; n <= static_cast<std::int32_t>(rows.size()); ++n) {
    Bytes record = file->ReadRecord(n);
    std::size_t at = static_cast<std::size_t>(file->Structure().RecordOffset(n));
    // Compares from byte 5. In memory the link holds the record number, while the file holds the
    // on-disk value.
    EXPECT_TRUE(std::equal(record.begin() + 5, record.end(), raw.begin() + at + 5)) << n;
    EXPECT_EQ(TConstRecordView(record).Link(), n);
    // The JSON holds UTF-8, so the expected value is converted to the ANSI form stored in the
    // record.
    EXPECT_EQ(TConstRecordView(record).GetString(*code), Utf8ToAnsi(rows[n - 1]["Code"].get<std::string>())) << n;
    EXPECT_EQ(TConstRecordView(record).RecordHash(), file->RecordHash(record)) << n;
  }
}

// Each name is a pair of fixture files, <name>.dat and <name>.rows.json.
INSTANTIATE_TEST_SUITE_P(Tables, DataFileFixture, ::testing::Values("Provider", "Address", "InsurancePlan"));

}  // namespace
}  // namespace kiln
