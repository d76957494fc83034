/*
 * Checks TOSFile and the file helpers on files in a temporary folder: positioned reads and writes,
 * reads through a memory mapping that follows the file's size, errno results, names found without
 * regard to case, renames that never replace, temporary files, byte-range locks, share modes and
 * ShareLockOffset. Conflicts with another process are seen by forking: InChild runs a check in the
 * child, which opens its own TOSFile, and hands back its int result as the exit status, of which
 * only the low 8 bits survive.
 */
#include "platform/os_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/registry_test_support.h"

namespace kiln {
namespace {

using testing::ReadBytes;
using testing::RunUnprivileged;
using testing::TempFolder;
using testing::WriteBytes;

// The largest value a signed 64-bit file offset can hold.
constexpr std::uint64_t kTopByte = 9'223'372'036'854'775'807ULL;  // 2^63 - 1

// Runs `check` in a forked child (which opens its own descriptors) and returns its
// result, or 100 + n when it could not run.
int InChild(const std::function<int()>& check) {
  pid_t pid = ::fork();
  // 101 to 104 mark a fork that failed, a check that threw, a wait that failed and a child that
  // did not exit normally; the checks themselves return 50 for an open that failed.
  if (pid < 0) return 101;
  if (pid == 0) {
    // _exit ends the child without running atexit handlers or flushing stdio; a thrown exception
    // leaves 102.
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

class OSFileTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return (folder_.Path() / name).string(); }
  TempFolder folder_;
};

TEST_F(OSFileTest, WritesReadsTruncatesAndSyncsAtPositions) {
  TOSFile file;
  ASSERT_EQ(file.Open(PathOf("a.dat"), {.create = true}), 0);
  std::size_t done = 0;
  // Writing 5 bytes at 10 grows the file to 15 with bytes 0 to 9 zero; a read of 20 at 8 then gets
  // 15 - 8 = 7 bytes, and truncating to 12 keeps "he".
  ASSERT_EQ(file.WriteAt(10, "hello", 5, done), 0);
  EXPECT_EQ(done, 5u);
  std::uint64_t size = 0;
  ASSERT_EQ(file.Size(size), 0);
  EXPECT_EQ(size, 15u);
  char buffer[20] = {};
  ASSERT_EQ(file.ReadAt(8, buffer, sizeof buffer, done), 0);
  EXPECT_EQ(done, 7u) << "a read past the end is short, not an error";
  EXPECT_EQ(std::string(buffer, 7), std::string("\0\0hello", 7));
  ASSERT_EQ(file.Truncate(12), 0);
  ASSERT_EQ(file.Sync(), 0);
  ASSERT_EQ(file.Close(), 0);
  EXPECT_EQ(ReadBytes(PathOf("a.dat")), std::string("\0\0\0\0\0\0\0\0\0\0he", 12));
}

// The mapping shows later writes and never serves bytes past the end; a prefetch
// of bytes that are not mapped (yet, or at all) is a harmless no-op.
TEST_F(OSFileTest, MappedReadsFollowWritesAndPrefetchIgnoresWhatIsNotMapped) {
  TOSFile file;
  ASSERT_EQ(file.Open(PathOf("m.dat"), {.create = true}), 0);
  file.PrefetchMapped(0, 64);  // nothing mapped yet
  std::size_t done = 0;
  ASSERT_EQ(file.WriteAt(0, "abcdef", 6, done), 0);
  char got[6] = {};
  ASSERT_TRUE(file.ReadMapped(0, got, 6));
  EXPECT_EQ(std::string(got, 6), "abcdef");
  ASSERT_EQ(file.WriteAt(2, "XY", 2, done), 0);
  ASSERT_TRUE(file.ReadMapped(0, got, 6));
  EXPECT_EQ(std::string(got, 6), "abXYef");
  // Offset 4 plus 6 bytes reaches 10, past the 6-byte file.
  EXPECT_FALSE(file.ReadMapped(4, got, 6));  // past the end
  // Offsets and counts at the top of their range, including pairs whose sum overflows, and a zero
  // count, each leave the mapped reads unchanged.
  for (auto [offset, count] : {std::pair<std::uint64_t, std::size_t>{0, 6}, {5, 2}, {6, 1}, {kTopByte, 64},
                               {1, SIZE_MAX}, {0, 0}})
    file.PrefetchMapped(offset, count);
  ASSERT_TRUE(file.ReadMapped(0, got, 6));
  EXPECT_EQ(std::string(got, 6), "abXYef");
}

// The mapping leaves room for the file to grow: bytes another descriptor appends
// are read through it; after a truncation nothing past the new end is served.
TEST_F(OSFileTest, MappedReadsFollowTheFileAsItGrowsAndShrinks) {
  TOSFile file;
  ASSERT_EQ(file.Open(PathOf("g.dat"), {.create = true}), 0);
  // A second plain descriptor writes behind TOSFile, so growth is seen only through the file on
  // disk.
  const int other = ::open(PathOf("g.dat").c_str(), O_WRONLY);
  ASSERT_GE(other, 0);
  std::size_t done = 0;
  ASSERT_EQ(file.WriteAt(0, "head", 4, done), 0);
  char got[4] = {};
  ASSERT_TRUE(file.ReadMapped(0, got, 4));
  // Each offset is first past the end, then readable once the other descriptor has written there.
  for (std::uint64_t offset : {std::uint64_t{4096}, std::uint64_t{70'000}, std::uint64_t{5'000'000}}) {
    SCOPED_TRACE(offset);
    EXPECT_FALSE(file.ReadMapped(offset, got, 4));
    ASSERT_EQ(::pwrite(other, "tail", 4, static_cast<off_t>(offset)), 4);
    ASSERT_TRUE(file.ReadMapped(offset, got, 4));
    EXPECT_EQ(std::string(got, 4), "tail");
  }
  // After truncating to 8 bytes, offset 4096 is past the end again; writing there once more grows
  // the file and makes it readable.
  ASSERT_EQ(file.Truncate(8), 0);
  EXPECT_FALSE(file.ReadMapped(4096, got, 4));
  ASSERT_TRUE(file.ReadMapped(0, got, 4));
  EXPECT_EQ(std::string(got, 4), "head");
  ASSERT_EQ(::pwrite(other, "back", 4, 4096), 4);
  ASSERT_TRUE(file.ReadMapped(4096, got, 4));
  EXPECT_EQ(std::string(got, 4), "back");
  ::close(other);
}

TEST_F(OSFileTest, MissingFileAndReadOnlyWritesReportErrno) {
  TOSFile file;
  EXPECT_EQ(file.Open(PathOf("missing.dat"), {}), ENOENT);
  WriteBytes(PathOf("r.dat"), "abc");
  ASSERT_EQ(file.Open(PathOf("r.dat"), {.read_only = true}), 0);
  std::size_t done = 0;
  // A read-only opening refuses writes with EBADF, as write(2) does on a descriptor not open for
  // writing.
  EXPECT_EQ(file.WriteAt(0, "x", 1, done), EBADF);
  EXPECT_FALSE(file.Writable());
}

TEST_F(OSFileTest, NameThatDoesNotExistAsSpelledIsFoundWithoutRegardToCase) {
  WriteBytes(PathOf("Provider.DAT"), "content");
  // When the name as spelled is absent, the existing file whose name differs only in case is used;
  // with no such file the name comes back unchanged.
  EXPECT_EQ(ResolveFileName(PathOf("provider.dat")), PathOf("Provider.DAT"));
  EXPECT_EQ(ResolveFileName(PathOf("absent.dat")), PathOf("absent.dat"));
  EXPECT_TRUE(IsExistingFile(PathOf("PROVIDER.dat")));
  EXPECT_FALSE(IsExistingFile(folder_.Path().string())) << "a directory is no file";

  TOSFile file;
  ASSERT_EQ(file.Open(PathOf("PROVIDER.DAT"), {}), 0);
  // Path reports the spelling on disk, not the one asked for.
  EXPECT_EQ(file.Path(), PathOf("Provider.DAT"));
  file.Close();
  ASSERT_EQ(file.Open(PathOf("provider.dat"), {.create = true}), 0) << "a create reuses the existing spelling";
  file.Close();
  // A single entry shows that the create opened Provider.DAT rather than making provider.dat.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.Path()), {}), 1);
  EXPECT_EQ(RenameFile(PathOf("PROVIDER.DAT"), PathOf("Moved.dat")), 0);
  EXPECT_TRUE(std::filesystem::exists(PathOf("Moved.dat")));
  // Removal also resolves the name without regard to case; once removed, a second call gets
  // ENOENT.
  EXPECT_EQ(RemoveFile(PathOf("moved.DAT")), 0);
  EXPECT_EQ(RemoveFile(PathOf("moved.DAT")), ENOENT);
}

TEST_F(OSFileTest, RenameNeverReplacesAFile) {
  WriteBytes(PathOf("a.dat"), "a");
  WriteBytes(PathOf("b.dat"), "b");
  // EEXIST leaves both files as they were.
  EXPECT_EQ(RenameFile(PathOf("a.dat"), PathOf("b.dat")), EEXIST);
  EXPECT_EQ(ReadBytes(PathOf("b.dat")), "b");
}

TEST_F(OSFileTest, TemporaryFileIsRemovedWhenClosed) {
  TOSFile file;
  ASSERT_EQ(file.Open(PathOf("t.dat"), {.create = true, .temporary = true}), 0);
  EXPECT_TRUE(std::filesystem::exists(PathOf("t.dat")));
  file.Close();
  EXPECT_FALSE(std::filesystem::exists(PathOf("t.dat")));
}

TEST_F(OSFileTest, ReadOnlyAttributeIsAFileWeMayNotWrite) {
  WriteBytes(PathOf("ro.dat"), "x");
  WriteBytes(PathOf("rw.dat"), "x");
  std::filesystem::permissions(PathOf("ro.dat"), std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::group_read |
                                                      std::filesystem::perms::others_read);
  std::filesystem::permissions(PathOf("rw.dat"), std::filesystem::perms::all);
  EXPECT_EQ(RunUnprivileged([&] {
              bool read_only = false;
              // The check returns 1, 2 or 3 to name the step that failed and 0 when all pass; the
              // missing file gives ENOENT.
              if (FileReadOnlyAttribute(PathOf("ro.dat"), read_only) != 0 || !read_only) return 1;
              if (FileReadOnlyAttribute(PathOf("rw.dat"), read_only) != 0 || read_only) return 2;
              if (FileReadOnlyAttribute(PathOf("none.dat"), read_only) != ENOENT) return 3;
              return 0;
            }),
            0);
}

// Range locks between descriptors: a conflict in another process and between two
// objects of one process; none with the holder itself.
TEST_F(OSFileTest, RangeLocksConflictAcrossProcessesAndDescriptors) {
  WriteBytes(PathOf("l.dat"), "");
  TOSFile holder;
  ASSERT_EQ(holder.Open(PathOf("l.dat"), {}), 0);
  // Holds 10 bytes, 4,294,967,194 to 4,294,967,203; the cases below sit on that range, across its
  // last byte, just before it and just after it.
  ASSERT_EQ(holder.LockRange(4'294'967'294ULL - 100, 10), 0);
  EXPECT_EQ(holder.LockRange(4'294'967'294ULL - 95, 1), 0) << "the holder's own descriptor never conflicts";
  holder.UnlockRange(4'294'967'294ULL - 95, 1);

  struct Case {
    std::uint64_t offset, length;
    int expected;
  } cases[] = {
      {4'294'967'294ULL - 100, 10, EAGAIN},  // the same range
      {4'294'967'294ULL - 91, 5, EAGAIN},    // overlapping its last byte
      {4'294'967'294ULL - 105, 5, 0},        // just before it
      {4'294'967'294ULL - 90, 1, 0},         // just after it
  };
  for (const Case& c : cases) {
    // A forked child and a second TOSFile of this process must each see the same result.
    EXPECT_EQ(InChild([&] {
                TOSFile other;
                if (other.Open(PathOf("l.dat"), {}) != 0) return 50;
                return other.LockRange(c.offset, c.length);
              }),
              c.expected)
        << c.offset;
    TOSFile same_process;
    ASSERT_EQ(same_process.Open(PathOf("l.dat"), {}), 0);
    EXPECT_EQ(same_process.LockRange(c.offset, c.length), c.expected) << c.offset;
  }

  // Once released, a child can take the whole range.
  ASSERT_EQ(holder.UnlockRange(4'294'967'294ULL - 100, 10), 0);
  EXPECT_EQ(InChild([&] {
              TOSFile other;
              if (other.Open(PathOf("l.dat"), {}) != 0) return 50;
              return other.LockRange(4'294'967'294ULL - 100, 10);
            }),
            0);
}

TEST_F(OSFileTest, LocksReachUpToTheLastByteBelow2To63) {
  WriteBytes(PathOf("big.dat"), "");
  TOSFile holder;
  ASSERT_EQ(holder.Open(PathOf("big.dat"), {}), 0);
  // Holds the billion bytes ending just below kTopByte: the child finds the last of them taken,
  // while the byte below the range and kTopByte itself are free.
  ASSERT_EQ(holder.LockRange(kTopByte - 1'000'000'000ULL, 1'000'000'000ULL), 0);  // [B - M, B)
  EXPECT_EQ(InChild([&] {
              TOSFile other;
              if (other.Open(PathOf("big.dat"), {}) != 0) return 50;
              if (other.LockRange(kTopByte - 1, 1) != EAGAIN) return 1;                 // record 1
              if (other.LockRange(kTopByte - 1'000'000'000ULL - 1, 1) != 0) return 2;  // semaphore 1
              if (other.LockRange(kTopByte, 1) != 0) return 3;                         // the top byte itself
              return 0;
            }),
            0);
  // Two bytes from kTopByte would end past 2^63 - 1.
  EXPECT_EQ(holder.LockRange(kTopByte, 2), EINVAL) << "past 2^63 - 1";
  EXPECT_EQ(holder.LockRange(100, 0), EINVAL) << "a length of 0 would mean 'to the end' to POSIX";
}

TEST_F(OSFileTest, ReadOnlyOpeningsOfAWritableFileStillLockExclusively) {
  WriteBytes(PathOf("r.dat"), "");
  TOSFile reader;
  ASSERT_EQ(reader.Open(PathOf("r.dat"), {.read_only = true}), 0);
  // Even a read-only opening's lock keeps another process's lock on the same byte out, and its
  // open makes an exclusive open fail with EBUSY.
  ASSERT_EQ(reader.LockRange(500, 1), 0);
  EXPECT_EQ(InChild([&] {
              TOSFile other;
              if (other.Open(PathOf("r.dat"), {.read_only = true}) != 0) return 50;
              return other.LockRange(500, 1);
            }),
            EAGAIN);
  EXPECT_EQ(InChild([&] {
              TOSFile other;
              return other.Open(PathOf("r.dat"), {.exclusive = true});
            }),
            EBUSY);
  reader.Close();
  EXPECT_EQ(InChild([&] {
              TOSFile other;
              if (other.Open(PathOf("r.dat"), {.read_only = true}) != 0) return 50;
              return other.LockRange(500, 1);
            }),
            0);
}

TEST_F(OSFileTest, ClosingReleasesTheDescriptorsLocks) {
  TOSFile holder;
  ASSERT_EQ(holder.Open(PathOf("c.dat"), {.create = true}), 0);
  ASSERT_EQ(holder.LockRange(1'000, 1), 0);
  holder.Close();
  TOSFile other;
  ASSERT_EQ(other.Open(PathOf("c.dat"), {}), 0);
  // Close dropped the lock on byte 1000, so a new opening takes it.
  EXPECT_EQ(other.LockRange(1'000, 1), 0);
}

// Share modes between processes: exclusive against shared both ways, shared with
// shared, and a create that must not empty a file someone has open.
TEST_F(OSFileTest, ShareModesAcrossProcesses) {
  WriteBytes(PathOf("s.dat"), "keep me");
  auto open_in_child = [&](OSFileOptions options) {
    return InChild([&] {
      TOSFile other;
      return other.Open(PathOf("s.dat"), options);
    });
  };
  {
    TOSFile shared;
    ASSERT_EQ(shared.Open(PathOf("s.dat"), {}), 0);
    EXPECT_EQ(open_in_child({}), 0);
    EXPECT_EQ(open_in_child({.read_only = true}), 0);
    EXPECT_EQ(open_in_child({.exclusive = true}), EBUSY);
    // A create is refused like an exclusive open, and the file keeps its content.
    EXPECT_EQ(open_in_child({.create = true}), EBUSY);
  }
  EXPECT_EQ(ReadBytes(PathOf("s.dat")), "keep me");
  {
    TOSFile exclusive;
    ASSERT_EQ(exclusive.Open(PathOf("s.dat"), {.exclusive = true}), 0);
    EXPECT_EQ(open_in_child({}), EBUSY);
    EXPECT_EQ(open_in_child({.read_only = true}), EBUSY);
    TOSFile same_process;
    EXPECT_EQ(same_process.Open(PathOf("s.dat"), {}), EBUSY) << "descriptors of one process exclude each other too";
  }
  EXPECT_EQ(open_in_child({.exclusive = true}), 0) << "closed: free again";
}

TEST(ShareLockOffset, LiesBelowEveryProtocolLockOfBothLimitSets) {
  struct Case {
    std::uint64_t lock_base, max_records, expected;
  } cases[] = {
      // The lock file's table ranges reach lower than B - M - 1,025 with the small limits.
      {4'294'967'295ULL, 200'000'000ULL, 4'294'967'295ULL - 268'500'991ULL - 1},
      {kTopByte, 1'000'000'000ULL, kTopByte - 1'000'000'000ULL - 1'025ULL},
  };
  // In the first case the distance below the base, 268,500,992 bytes, is more than M + 1,025 =
  // 200,001,025; in the second it is exactly M + 1,025.
  for (const Case& c : cases) EXPECT_EQ(ShareLockOffset(c.lock_base, c.max_records), c.expected);
}

}  // namespace
}  // namespace kiln
