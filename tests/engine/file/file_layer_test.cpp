// Base files, the engine's file registry and engine files: sharing of one base file,
// share modes in and between processes, the read-only attribute, range locks between
// two users of one process and between processes, memory files, renames, deletes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/file/base_file.h"
#include "engine/file/engine_file.h"
#include "engine/file/memory_file.h"
#include "platform/registry_test_support.h"

namespace kiln {
namespace {

using testing::ReadBytes;
using testing::RunUnprivileged;
using testing::TempFolder;
using testing::WriteBytes;

// The engine code raised by `action`, or 0 when it raised nothing.
EngineErrorCode CodeRaisedBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const EKilnEngineError& error) {
    return error.EngineCode();
  }
  return 0;
}

// Runs check in a forked child and returns its exit status. 101 means fork failed, 102 that check
// threw, 103 that waitpid failed, and 104 that the child did not exit normally. Only the low 8
// bits of a status survive, so check should return 0 to 255.
int InChild(const std::function<int()>& check) {
  pid_t pid = ::fork();
  if (pid < 0) return 101;
  // In the child, _exit ends the process without running exit handlers or static destructors on
  // the state it copied from the parent.
  if (pid == 0) {
    int result = 102;
    try {
      result = check();
    } catch (...) {
    }
    ::_exit(result);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return 103;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 104;
}

class FileLayerTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return (folder_.Path() / name).string(); }

  // An engine file of `name`, not yet opened.
  std::unique_ptr<TEngineFile> FileOf(const std::string& name, bool in_memory = false) {
    auto file = std::make_unique<TEngineFile>(engine_);
    // Memory names stay as given; physical names are joined to the test folder.
    file->SetFileName(in_memory ? name : PathOf(name));
    file->SetInMemory(in_memory);
    return file;
  }

  TempFolder folder_;
  TDataEngine engine_;
};

TEST_F(FileLayerTest, OpenersOfOneNameShareOneBaseFileUntilTheLastCloses) {
  WriteBytes(PathOf("Provider.dat"), "0123456789");
  auto first = FileOf("Provider.dat");
  auto second = FileOf("PROVIDER.DAT ");  // other case, trailing blank
  first->Open();
  second->Open();
  // Names match without regard to case or trailing blanks, so both handles share one base file and
  // one registry entry. Handles are numbered in the order they open.
  EXPECT_EQ(first->BaseFile(), second->BaseFile());
  EXPECT_EQ(first->Handle(), 1u);
  EXPECT_EQ(second->Handle(), 2u);
  EXPECT_EQ(engine_.Files().RegisteredCount(false), 1u);

  char bytes[4] = {};
  // Positions belong to handles: second's ReadAt at 2 leaves first's position at 6, so first's
  // Read gets bytes 6 to 9.
  first->Seek(kSeekFromStart, 6);
  EXPECT_EQ(second->ReadAt(2, bytes, 3), 3u);
  EXPECT_EQ(std::string(bytes, 3), "234");
  EXPECT_EQ(first->Read(bytes, 4), 4u) << "each handle keeps its own position";
  EXPECT_EQ(std::string(bytes, 4), "6789");
  EXPECT_EQ(first->GetSize(), 10u);
  // Seek returns the new position: 6 plus the 4 bytes read gives 10.
  EXPECT_EQ(first->Seek(kSeekFromCurrent, 0), 10u) << "GetSize keeps the position";

  first->Close();
  // The base file stays registered until its last handle closes.
  EXPECT_EQ(engine_.Files().RegisteredCount(false), 1u);
  second->Close();
  EXPECT_EQ(engine_.Files().RegisteredCount(false), 0u);
}

TEST_F(FileLayerTest, ExclusiveOpeningExcludesEveryOtherInTheProcess) {
  WriteBytes(PathOf("t.dat"), "x");
  struct Case {
    bool first_exclusive, second_exclusive;
    EngineErrorCode expected;
  } cases[] = {{false, false, 0}, {false, true, KILN_OSEACCES}, {true, false, KILN_OSEACCES}, {true, true, KILN_OSEACCES}};
  for (const Case& c : cases) {
    auto first = FileOf("t.dat");
    auto second = FileOf("t.dat");
    first->SetExclusive(c.first_exclusive);
    second->SetExclusive(c.second_exclusive);
    first->Open();
    EXPECT_EQ(CodeRaisedBy([&] { second->Open(); }), c.expected) << c.first_exclusive << c.second_exclusive;
  }
}

TEST_F(FileLayerTest, ExclusiveOpeningExcludesOtherProcesses) {
  WriteBytes(PathOf("t.dat"), "x");
  // The child opens the file through its own engine, apart from this process's registry. 13 marks
  // a KILN_OSEACCES refusal and 0 any other outcome.
  auto open_in_child = [&](bool exclusive) {
    return InChild([&] {
      TDataEngine engine;
      TEngineFile file(engine);
      file.SetFileName(PathOf("t.dat"));
      file.SetExclusive(exclusive);
      return static_cast<int>(CodeRaisedBy([&] { file.Open(); }) == KILN_OSEACCES ? 13 : 0);
    });
  };
  auto shared = FileOf("t.dat");
  shared->Open();
  EXPECT_EQ(open_in_child(false), 0);
  EXPECT_EQ(open_in_child(true), 13);
  shared->Close();
  auto exclusive = FileOf("t.dat");
  exclusive->SetExclusive(true);
  exclusive->Open();
  // The exclusive opener now refuses even a shared open from the other process.
  EXPECT_EQ(open_in_child(false), 13);
}

TEST_F(FileLayerTest, MissingFileRaises11010WithTheFileName) {
  auto file = FileOf("absent.dat");
  try {
    file->Open();
    FAIL() << "opened a missing file";
  } catch (const EKilnEngineError& error) {
    EXPECT_EQ(error.EngineCode(), KILN_OSENOENT);
    // The error names the file in ErrTable and repeats the code as FileFailureCode.
    EXPECT_EQ(error.ErrTable(), PathOf("absent.dat"));
    EXPECT_EQ(error.FileFailureCode(), KILN_OSENOENT);
  }
}

TEST_F(FileLayerTest, FileWithTheReadOnlyAttributeOpensReadOnlyAndSaysSo) {
  WriteBytes(PathOf("ro.dat"), "abc");
  // Only read permission is left, for owner, group and others.
  std::filesystem::permissions(PathOf("ro.dat"), std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::group_read |
                                                      std::filesystem::perms::others_read);
  EXPECT_EQ(RunUnprivileged([&] {
              TDataEngine engine;
              TEngineFile file(engine);
              file.SetFileName(PathOf("ro.dat"));
              // Write access is asked for, yet the open succeeds read-only and reports the
              // attribute as the cause. Returns 1 to 4 name the step that failed.
              file.SetReadOnly(false);
              file.Open();
              if (!file.ReadOnly()) return 1;
              if (!file.ReadOnlyByAttribute()) return 2;
              if (CodeRaisedBy([&] { file.WriteAt(0, "z", 1); }) != KILN_WRITEERR) return 3;
              TEngineFile second(engine);
              second.SetFileName(PathOf("ro.dat"));
              second.Open();
              if (!second.ReadOnly()) return 4;  // one descriptor: nobody writes it
              return 0;
            }),
            0);
}

TEST_F(FileLayerTest, ShortReadsAndWritesRaise) {
  WriteBytes(PathOf("s.dat"), "12345");
  auto file = FileOf("s.dat");
  file->Open();
  char bytes[8];
  // Asking 8 bytes at offset 2 of a 5-byte file finds only 3. By default that short read raises;
  // with the last argument true it returns the 3.
  EXPECT_EQ(CodeRaisedBy([&] { file->ReadAt(2, bytes, 8); }), KILN_READERR);
  EXPECT_EQ(file->ReadAt(2, bytes, 8, true), 3u);
  auto read_only = FileOf("s.dat");
  file->Close();
  read_only->SetReadOnly(true);
  read_only->Open();
  EXPECT_EQ(CodeRaisedBy([&] { read_only->WriteAt(0, "x", 1); }), KILN_WRITEERR);
  // WriteAt with no data truncates at the offset. On a read-only file that fails as well, and the
  // file keeps all five bytes.
  EXPECT_EQ(CodeRaisedBy([&] { read_only->WriteAt(1, nullptr, 0); }), KILN_WRITEERR) << "a failed truncation";
  EXPECT_EQ(ReadBytes(PathOf("s.dat")), "12345");
}

// Two users of one process (two sessions) hold locks through one base file: they
// exclude each other exactly as two processes do.
TEST_F(FileLayerTest, RangeLocksExcludeTwoUsersOfOneProcess) {
  WriteBytes(PathOf("lock.dat"), "");
  auto first = FileOf("lock.dat");
  auto second = FileOf("lock.dat");
  first->Open();
  second->Open();
  constexpr std::uint64_t kRecord1 = 4'294'967'294ULL;
  // The first argument is the length and the second the start, as LockRanges()[0].start shows
  // below, so first holds one byte at kRecord1.
  EXPECT_TRUE(first->LockRange(1, kRecord1));
  EXPECT_FALSE(second->LockRange(1, kRecord1));
  EXPECT_FALSE(first->LockRange(1, kRecord1)) << "a second lock fails even for the holder";
  // This range runs from kRecord1 + 1 - 200,000,000 up to kRecord1, so it overlaps first's byte.
  EXPECT_FALSE(second->LockRange(200'000'000, kRecord1 + 1 - 200'000'000)) << "the whole-table lock overlaps";
  // kRecord1 - 1 is a different byte, so this lock succeeds.
  EXPECT_TRUE(second->LockRange(1, kRecord1 - 1));
  EXPECT_FALSE(second->UnlockRange(1, kRecord1 - 5)) << "no lock starts there";
  EXPECT_FALSE(second->UnlockRange(2, kRecord1 - 1)) << "not the length that was locked";
  EXPECT_TRUE(first->UnlockRange(1, kRecord1));
  EXPECT_TRUE(second->LockRange(1, kRecord1));
  // Both ranges were taken through second, yet first sees them: the locks belong to the shared
  // base file.
  ASSERT_EQ(first->BaseFile()->LockRanges().size(), 2u);
  EXPECT_EQ(first->BaseFile()->LockRanges()[0].start, kRecord1 - 1);

  // The other process sees the locks the base file holds.
  EXPECT_EQ(InChild([&] {
              TDataEngine engine;
              TEngineFile file(engine);
              file.SetFileName(PathOf("lock.dat"));
              file.Open();
              // The child's own engine is refused the byte the parent holds, but it gets kRecord1
              // - 2, which nobody locks.
              if (file.LockRange(1, kRecord1)) return 1;
              if (!file.LockRange(1, kRecord1 - 2)) return 2;
              return 0;
            }),
            0);

  TEngineFile closed(engine_);
  EXPECT_FALSE(closed.LockRange(1, 10)) << "no base file attached";
}

TEST_F(FileLayerTest, MemoryFilesKeepContentAndStorageAsSpecifiedForInMemoryTables) {
  auto file = FileOf("Memory/Table.dat", true);
  // A memory file that was never created cannot be opened.
  EXPECT_EQ(CodeRaisedBy([&] { file->Open(); }), KILN_OSENOENT);
  file->CreateNew();
  std::string payload(70'000, 'x');
  file->WriteAt(0, payload.data(), static_cast<std::uint32_t>(payload.size()));
  auto* memory = static_cast<TMemoryFile*>(file->BaseFile());
  // 70,000 bytes need two 65,536-byte blocks, giving 131,072 bytes of storage.
  EXPECT_EQ(memory->AllocatedSize(), 2u * 65'536);
  file->WriteAt(100, nullptr, 0);
  EXPECT_EQ(file->GetSize(), 100u);
  EXPECT_EQ(memory->AllocatedSize(), 2u * 65'536) << "a shrink keeps the storage";
  file->WriteAt(200, "y", 1);
  char gap[100];
  // Bytes 100 to 199 once held 'x'. After the shrink to 100 and the write at 200 they must read as
  // zero.
  file->ReadAt(100, gap, 100);
  EXPECT_EQ(std::string(gap, 100), std::string(100, '\0')) << "bytes beyond the old end read as zero";
  file->Close();

  // Another case of the name reaches the same memory file. Its content outlived the close, so
  // bytes 98, 99 and 100 read 'x', 'x' and zero.
  auto again = FileOf("memory/table.dat", true);
  again->Open();
  char bytes[3];
  EXPECT_EQ(again->ReadAt(98, bytes, 3), 3u);
  EXPECT_EQ(std::string(bytes, 3), std::string("xx\0", 3));
  again->WriteAt(0, nullptr, 0);
  EXPECT_EQ(static_cast<TMemoryFile*>(again->BaseFile())->AllocatedSize(), 0u) << "size 0 returns the storage";
  again->Close();
  // The memory file stays registered after its last close.
  EXPECT_EQ(engine_.Files().RegisteredCount(true), 1u);

  auto temporary = FileOf("temp.dat", true);
  temporary->SetTemporary(true);
  temporary->CreateNew();
  temporary->Close();
  // A temporary memory file goes away with its close, leaving only the earlier file's entry.
  EXPECT_FALSE(engine_.Files().FileExists("temp.dat", true));
  EXPECT_EQ(engine_.Files().RegisteredCount(true), 1u);
}

TEST_F(FileLayerTest, TemporaryPhysicalFileGoesWithItsLastHandle) {
  auto file = FileOf("tmp.dat");
  file->SetTemporary(true);
  file->CreateNew();
  EXPECT_TRUE(std::filesystem::exists(PathOf("tmp.dat")));
  file->Close();
  EXPECT_FALSE(std::filesystem::exists(PathOf("tmp.dat")));
  EXPECT_EQ(engine_.Files().RegisteredCount(false), 0u);
}

TEST_F(FileLayerTest, RenameAndDeleteRefuseOpenOrTakenNames) {
  WriteBytes(PathOf("a.dat"), "a");
  WriteBytes(PathOf("b.dat"), "b");
  auto a = FileOf("a.dat");
  auto b = FileOf("b.dat");
  b->Open();
  // B.DAT matches the open b.dat without regard to case.
  EXPECT_EQ(CodeRaisedBy([&] { a->Rename(PathOf("B.DAT")); }), KILN_OSEACCES) << "the new name is registered";
  EXPECT_EQ(CodeRaisedBy([&] { b->Rename(PathOf("c.dat")); }), KILN_OSEACCES) << "the old name is open";
  EXPECT_EQ(CodeRaisedBy([&] { b->Delete(); }), KILN_OSEACCES);
  a->Rename(PathOf("c.dat"));
  EXPECT_EQ(a->GetFileName(), PathOf("c.dat"));
  EXPECT_EQ(ReadBytes(PathOf("c.dat")), "a");
  a->Delete();
  EXPECT_FALSE(std::filesystem::exists(PathOf("c.dat")));
  // The deleted file is gone, so a second delete finds nothing.
  EXPECT_EQ(CodeRaisedBy([&] { a->Delete(); }), KILN_OSENOENT);

  auto memory = FileOf("m.dat", true);
  EXPECT_EQ(CodeRaisedBy([&] { memory->Delete(); }), KILN_OSENOENT);
  memory->CreateNew();
  memory->WriteAt(0, "m", 1);
  memory->Close();
  // Renaming a closed memory file moves its content to the new name.
  memory->Rename("n.dat");
  EXPECT_FALSE(engine_.Files().FileExists("m.dat", true));
  memory->Open();
  char byte = 0;
  memory->ReadAt(0, &byte, 1);
  EXPECT_EQ(byte, 'm');
}

TEST_F(FileLayerTest, TemporaryNamesSkipNamesInUse) {
  // The folder's trailing blank is dropped, so the name begins with the folder and a slash.
  std::string first = engine_.Files().MakeTempFileName(folder_.Path().string() + " ", ".dat", false);
  std::string prefix = folder_.Path().string() + "/";
  ASSERT_EQ(first.compare(0, prefix.size(), prefix), 0);
  ASSERT_GE(first.size(), prefix.size() + 6);
  // The first free name ends in 0.dat. Once that file exists, the next call keeps the stem and
  // ends in 1.dat.
  EXPECT_EQ(first.substr(first.size() - 5), "0.dat");
  WriteBytes(first, "");
  std::string second = engine_.Files().MakeTempFileName(folder_.Path().string(), ".dat", false);
  EXPECT_EQ(second.substr(0, second.size() - 5), first.substr(0, first.size() - 5));
  EXPECT_EQ(second.substr(second.size() - 5), "1.dat");
}

// Sessions on several threads open, use and close the same names at once: the
// registry keeps one base file per name and lets it go with the last handle.
TEST_F(FileLayerTest, ThreadsShareTheRegistryAndTheBaseFiles) {
  WriteBytes(PathOf("shared.dat"), std::string(4 * 1'000, '\0'));
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        TEngineFile file(engine_);
        file.SetFileName(PathOf("shared.dat"));
        file.Open();
        std::uint32_t value = static_cast<std::uint32_t>(round);
        // Each thread owns 1,000 bytes: thread t writes at t × 1,000 + (round % 250) × 4. Thread 2
        // in round 10 writes at 2,040, and 200 rounds stay below t × 1,000 + 800.
        file.WriteAt(static_cast<std::uint64_t>(t) * 1'000 + (round % 250) * 4, &value, 4);
        std::uint32_t back = 0;
        file.ReadAt(static_cast<std::uint64_t>(t) * 1'000 + (round % 250) * 4, &back, 4);
        // Each thread touches only failures[t], so the counters need no lock of their own.
        if (back != value) ++failures[t];
        // Lock starts differ by thread, so the threads' locks never overlap, and any refused lock
        // counts as a failure.
        if (file.LockRange(1, 4'000'000'000ULL + static_cast<std::uint64_t>(t))) {
          file.UnlockRange(1, 4'000'000'000ULL + static_cast<std::uint64_t>(t));
        } else {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_EQ(engine_.Files().RegisteredCount(false), 0u);
}

TEST_F(FileLayerTest, EngineStopFreesEveryBaseFile) {
  WriteBytes(PathOf("a.dat"), "");
  auto physical = FileOf("a.dat");
  physical->Open();
  auto memory = FileOf("m.dat", true);
  memory->CreateNew();
  memory->Close();
  physical->Close();
  // FreeAll releases what stays registered after the closes, here the memory file.
  engine_.Files().FreeAll();
  EXPECT_EQ(engine_.Files().RegisteredCount(true), 0u);
}

}  // namespace
}  // namespace kiln
