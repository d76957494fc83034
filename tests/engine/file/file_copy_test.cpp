// Copies of engine files: backups and restores, plain and compressed, copies into and
// out of streams, progress reports.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/file/engine_file.h"
#include "platform/registry_test_support.h"

namespace kiln {
namespace {

using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

// Returns the engine code of an EKilnEngineError thrown by action, or 0 when action returns
// normally; exceptions of any other type pass through.
EngineErrorCode CodeRaisedBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const EKilnEngineError& error) {
    return error.EngineCode();
  }
  return 0;
}

// 200,000 bytes: three full chunks and a short one; compressible but not uniform.
std::string Content() {
  std::string bytes(200'000, '\0');
  // The i / 1000 term shifts the pattern every thousand bytes, so the content does not simply
  // repeat: byte 1000 is (7000 + 1) % 251 = 224.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 1000) % 251);
  return bytes;
}

std::uint32_t Int32At(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Little-endian: byte at + i fills bits 8i to 8i + 7. Casting to unsigned char first keeps bytes
  // of 0x80 and up from sign-extending. Bytes 10 27 00 00 (hex) give 10,000.
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

class FileCopyTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return (folder_.Path() / name).string(); }
  std::unique_ptr<TEngineFile> Opened(const std::string& name, const std::string& content) {
    WriteBytes(PathOf(name), content);
    auto file = std::make_unique<TEngineFile>(engine_);
    file->SetFileName(PathOf(name));
    file->Open();
    return file;
  }

  TempFolder folder_;
  TDataEngine engine_;
};

TEST_F(FileCopyTest, PlainBackupIsTheFileAsItIs) {
  auto file = Opened("t.dat", Content());
  file->BackupTo(PathOf("t.dbk"), 0);
  EXPECT_EQ(ReadBytes(PathOf("t.dbk")), Content());
  EXPECT_EQ(engine_.Files().RegisteredCount(false), 1u) << "the backup file is closed again";
}

TEST_F(FileCopyTest, CompressedBackupHasMarkerLevelAndOneZlibStreamPerChunk) {
  auto file = Opened("t.dat", Content());
  file->BackupTo(PathOf("t.dbk"), 6);
  std::string backup = ReadBytes(PathOf("t.dbk"));
  // The header is the 16-byte marker plus one level byte, so any longer file holds chunk data.
  ASSERT_GT(backup.size(), 17u);
  EXPECT_EQ(std::memcmp(backup.data(), kCompressedCopyMarker, 16), 0);
  EXPECT_EQ(backup[16], 6);
  std::string restored;
  std::size_t at = 17;
  int chunks = 0;
  // Each chunk is a 4-byte length followed by that many bytes of one zlib stream. Each stream must
  // inflate into the 65,536-byte buffer, and the chunks run to the end of the file.
  while (at < backup.size()) {
    std::uint32_t length = Int32At(backup, at);
    std::vector<unsigned char> plain(65'536);
    uLongf plain_length = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &plain_length, reinterpret_cast<const Bytef*>(backup.data() + at + 4), length),
              Z_OK);
    restored.append(reinterpret_cast<const char*>(plain.data()), plain_length);
    at += 4 + length;
    ++chunks;
  }
  // At up to 65,536 plain bytes per chunk, 200,000 bytes split into 3 × 65,536 = 196,608 plus a
  // last chunk of 3,392.
  EXPECT_EQ(chunks, 4);
  EXPECT_EQ(restored, Content());
}

TEST_F(FileCopyTest, RestoreTakesCompressedAndPlainCopies) {
  for (int level : {0, 1, 9}) {
    auto source = Opened("s.dat", Content());
    source->BackupTo(PathOf("s.dbk"), level);
    source->Close();
    // The target is 100,000 bytes longer than the copy, so the exact comparison below also proves
    // the restore cuts the file to the copy's length. Level 0 gives a plain copy, levels 1 and 9
    // compressed ones.
    auto target = Opened("t.dat", std::string(300'000, 'x'));
    target->RestoreFrom(PathOf("s.dbk"));
    target->Close();
    EXPECT_EQ(ReadBytes(PathOf("t.dat")), Content()) << level;
    std::filesystem::remove(PathOf("s.dbk"));
  }
}

TEST_F(FileCopyTest, ReadingAcompressedCopyStopsAtALengthOfZero) {
  // The copy is built by hand: marker, level 1, one chunk holding "hello", a zero length, then
  // bytes that are no chunk, which the restore must leave unread.
  std::string compressed(reinterpret_cast<const char*>(kCompressedCopyMarker), 16);
  compressed += '\1';
  std::vector<unsigned char> packed(128);
  uLongf packed_length = packed.size();
  ASSERT_EQ(compress2(packed.data(), &packed_length, reinterpret_cast<const Bytef*>("hello"), 5, 1), Z_OK);
  // The length goes in little-endian, as Int32At reads it back.
  for (int i = 0; i < 4; ++i) compressed += static_cast<char>(packed_length >> (8 * i));
  compressed.append(reinterpret_cast<const char*>(packed.data()), packed_length);
  compressed += std::string(4, '\0');
  compressed += "trailing bytes that are no chunk";
  WriteBytes(PathOf("c.dbk"), compressed);
  auto target = Opened("t.dat", "old content");
  target->RestoreFrom(PathOf("c.dbk"));
  target->Close();
  EXPECT_EQ(ReadBytes(PathOf("t.dat")), "hello");
}

TEST_F(FileCopyTest, DamagedCompressedCopyRaises15002) {
  auto source = Opened("s.dat", Content());
  source->BackupTo(PathOf("s.dbk"), 5);
  std::string backup = ReadBytes(PathOf("s.dbk"));
  // The flipped byte at offset 30 lies in the first chunk's zlib data, which starts at offset 21.
  // The cut copy ends 19 bytes into that data. The huge length claims far more bytes than the file
  // holds.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"flipped byte", backup.substr(0, 30) + static_cast<char>(backup[30] ^ 0x55) + backup.substr(31)},
      {"cut chunk", backup.substr(0, 40)},
      {"huge length", backup.substr(0, 17) + std::string("\xff\xff\xff\x7f", 4) + backup.substr(21)},
  };
  for (const Case& c : cases) {
    WriteBytes(PathOf("bad.dbk"), c.bytes);
    auto target = Opened("t.dat", "");
    EXPECT_EQ(CodeRaisedBy([&] { target->RestoreFrom(PathOf("bad.dbk")); }), KILN_UNCOMPRESS) << c.what;
  }
}

TEST_F(FileCopyTest, ProgressIsReportedAtZeroAtHundredAndInSteps) {
  auto file = Opened("t.dat", Content());
  std::vector<std::pair<std::string, int>> reports;
  // 30 is the step: reports between the first and the last must lie at least 30 points apart.
  TCopyProgress progress{[&](const std::string& name, int percent) { reports.emplace_back(name, percent); }, 30};
  file->BackupTo(PathOf("t.dbk"), 1, progress);
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().second, 0);
  EXPECT_EQ(reports.back().second, 100);
  EXPECT_EQ(reports.front().first, PathOf("t.dat"));
  // The closing 100 is left out of the step check, because after 98 it is only 2 points on.
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) EXPECT_GE(reports[i].second - reports[i - 1].second, 30);
  std::vector<int> percents;
  for (const auto& report : reports) percents.push_back(report.second);
  // Percents truncate: chunk ends at 65,536, 131,072 and 196,608 of 200,000 bytes give 32.768,
  // 65.536 and 98.304.
  EXPECT_EQ(percents, (std::vector<int>{0, 32, 65, 98, 100})) << "chunks end at 32 %, 65 % and 98 %";

  reports.clear();
  auto empty = Opened("e.dat", "");
  empty->BackupTo(PathOf("e.dbk"), 0, progress);
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, int>>{{PathOf("e.dat"), 0}, {PathOf("e.dat"), 100}}));
}

TEST_F(FileCopyTest, StreamCopiesFollowEachOtherAndCanBeSkipped) {
  auto first = Opened("a.dat", Content());
  auto second = Opened("b.dat", "second file");
  std::stringstream stream;
  first->CopyToStream(stream, 3);
  second->CopyToStream(stream, 0);
  stream.seekg(0);
  auto target = Opened("t.dat", "");
  // SkipInStream passes over the first, level-3 copy without writing it anywhere, leaving the
  // stream at the plain second copy.
  first->SkipInStream(stream);
  target->CopyFromStream(stream);
  target->Close();
  EXPECT_EQ(ReadBytes(PathOf("t.dat")), "second file");

  // clear resets the end and fail flags that reading may have set, so the seek back to 0 and the
  // next reads work.
  stream.clear();
  stream.seekg(0);
  auto again = Opened("u.dat", "");
  again->CopyFromStream(stream);
  again->Close();
  EXPECT_EQ(ReadBytes(PathOf("u.dat")), Content());

  // Only the first 50 bytes: the copy breaks off early, and any nonzero engine code passes.
  std::istringstream truncated(stream.str().substr(0, 50));
  auto cut = Opened("v.dat", "");
  EXPECT_NE(CodeRaisedBy([&] { cut->CopyFromStream(truncated); }), 0);
}

TEST_F(FileCopyTest, MemoryFilesBackUpIntoMemory) {
  TEngineFile file(engine_);
  file.SetFileName("t.dat");
  file.SetInMemory(true);
  file.CreateNew();
  file.WriteAt(0, "memory content", 14);
  file.BackupTo("t.dbk", 9);
  EXPECT_TRUE(engine_.Files().FileExists("t.dbk", true));
  // No data and length 0 cut the file to size 0, so the restore must bring back all 14 bytes.
  file.WriteAt(0, nullptr, 0);
  file.RestoreFrom("t.dbk");
  char bytes[14];
  file.ReadAt(0, bytes, 14);
  EXPECT_EQ(std::string(bytes, 14), "memory content");
}

}  // namespace
}  // namespace kiln
