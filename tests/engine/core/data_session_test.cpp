// The engine object, its sessions, directories and password lists.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/table/table_format_support.h"
#include "engine/table/table_header.h"

namespace kiln {
namespace {

namespace fs = std::filesystem;
using test::EngineCodeOf;

// Each case uses a fresh engine, so the limits are derived at Start from large_file_support alone
// and not from an earlier case.
TEST(DataEngine, LimitsFollowLargeFileSupport) {
  struct Case {
    bool large;
    std::uint64_t max_file_size;
    std::int32_t max_record_count;
    std::uint64_t lock_base;
  };
  for (Case c : {Case{false, 4'000'000'000ULL, 200'000'000, 4'294'967'295ULL},
                 Case{true, 128'000'000'000ULL, 1'000'000'000, 9'223'372'036'854'775'807ULL}}) {
    TDataEngine engine;
    TEngineSettings settings;
    settings.large_file_support = c.large;
    engine.SetSettings(settings);
    engine.Start();
    EXPECT_EQ(engine.Limits().max_file_size, c.max_file_size);
    EXPECT_EQ(engine.Limits().max_record_count, c.max_record_count);
    EXPECT_EQ(engine.Limits().lock_base, c.lock_base);
  }
}

// While the engine is active, only a change of value is refused. Assigning identical settings
// passes, and after Stop the changed settings are accepted.
TEST(DataEngine, SettingsChangeOnlyWhileInactive) {
  TDataEngine engine;
  EXPECT_EQ(engine.Settings().lock_file_name, "kiln.lck");
  EXPECT_EQ(engine.Settings().max_table_index_buffer_size, 65536);
  engine.Start();
  EXPECT_TRUE(engine.Active());
  TEngineSettings same = engine.Settings();
  EXPECT_NO_THROW(engine.SetSettings(same)) << "assigning the current value never fails";
  TEngineSettings changed = same;
  changed.table_data_extension = ".tbl";
  EXPECT_THROW(engine.SetSettings(changed), EDatabaseError);
  EXPECT_THROW(engine.SetSignature("other"), EDatabaseError);
  engine.Stop();
  engine.SetSettings(changed);
  EXPECT_EQ(engine.Settings().table_data_extension, ".tbl");
}

// Only the first 16 bytes of the digest are compared. Setting an empty signature gives back
// kBuiltInSignatureDigest.
TEST(DataEngine, SignatureDigest) {
  TDataEngine engine;
  EXPECT_EQ(test::ToHex(engine.SignatureDigest().data(), 16), "8a be 8e 59 23 64 cb 40 3d 71 d2 e3 bc 64 d0 01");
  engine.SetSignature("abc");
  EXPECT_EQ(test::ToHex(engine.SignatureDigest().data(), 16), "90 01 50 98 3c d2 4f b0 d6 96 3f 7d 28 e1 7f 72");
  engine.SetSignature("");
  EXPECT_EQ(engine.SignatureDigest(), kBuiltInSignatureDigest);
}

// 1033 is not a known locale id, yet GetCollation still returns a table that maps 'a' to 'a' and
// 0xe9 to 0xe9.
TEST(DataEngine, OnlyTheAnsiStandardLocaleExists) {
  TDataEngine engine;
  ASSERT_EQ(engine.Locales().size(), 1u);
  const TDataLocale* ansi = engine.FindLocaleByName("ansi standard");
  ASSERT_NE(ansi, nullptr);
  EXPECT_EQ(ansi->id, 0u);
  EXPECT_EQ(ansi->display_name, "ANSI");
  EXPECT_EQ(engine.FindLocaleByName("German (German Phone Book)"), nullptr);
  EXPECT_TRUE(engine.LocaleIdExists(0));
  EXPECT_FALSE(engine.LocaleIdExists(1033));
  EXPECT_EQ(engine.GetCollation(1033)['a'], 'a') << "unknown ids sort as ANSI Standard";
  EXPECT_EQ(engine.GetCollation(0)[0xe9], 0xe9);
}

// Freeing a session the engine no longer knows is ignored. FreeAllSessions also frees a session
// that still has a directory open.
TEST(DataEngine, SessionsAreOwnedByTheEngine) {
  TDataEngine engine;
  TDataSession* a = engine.CreateSession();
  TDataSession* b = engine.CreateSession();
  EXPECT_EQ(engine.SessionCount(), 2u);
  EXPECT_EQ(&a->Engine(), &engine);
  engine.FreeSession(a);
  engine.FreeSession(a);  // no longer known: ignored
  EXPECT_EQ(engine.SessionCount(), 1u);
  b->OpenDirectory("Memory", "", false, false);
  engine.FreeAllSessions();
  EXPECT_EQ(engine.SessionCount(), 0u);
}

// The private directory always ends with a slash, so file names can be appended to it directly.
TEST(DataSession, Defaults) {
  TDataEngine engine;
  TDataSession& session = *engine.CreateSession();
  EXPECT_EQ(session.LockRetryCount(), 15);
  EXPECT_EQ(session.LockWaitTime(), 100);
  EXPECT_EQ(session.LockProtocol(), TLockProtocol::Pessimistic);
  EXPECT_FALSE(session.ForceBufferFlush());
  EXPECT_FALSE(session.StrictChangeDetection());
  EXPECT_EQ(session.ProgressSteps(), 20);
  EXPECT_EQ(session.RemoteSettings().encryption_password, "quillberrow");
  EXPECT_EQ(session.RemoteSettings().port, 12005);
  EXPECT_EQ(session.RemoteSettings().timeout, 300);
  EXPECT_EQ(session.PrivateDirectory().back(), '/');
}

// Each test gets its own folder, named by process id and test name, so concurrent runs and tests
// do not share files. The folder is removed both before and after the test.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kiln_dir_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  TDataEngine engine_;
  // engine_ is declared before session_, so it is constructed before this initializer uses it.
  TDataSession& session_ = *engine_.CreateSession();
  fs::path root_;
};

// The name "Memory" is matched without regard to case. Each open adds a reference, and the
// directory stays valid until the last close brings the count to zero.
TEST_F(DirectoryTest, MemoryIsOpenedOnceAndCounted) {
  TDataDirectory* first = session_.OpenDirectory("Memory", "", false, false);
  TDataDirectory* second = session_.OpenDirectory("MEMORY", "", false, true);
  ASSERT_EQ(first, second);
  EXPECT_EQ(first->ReferenceCount(), 2);
  EXPECT_TRUE(first->IsMemory());
  EXPECT_TRUE(first->KeepTablesOpen()) << "set from the latest call";
  EXPECT_EQ(first->Path(), "");
  EXPECT_EQ(first->DisplayName(), "Memory");
  session_.CloseDirectory(first);
  EXPECT_EQ(session_.DirectoryCount(), 1u);
  EXPECT_TRUE(TSafeObject::IsValid(first));
  session_.CloseDirectory(first);
  EXPECT_EQ(session_.DirectoryCount(), 0u);
  EXPECT_FALSE(TSafeObject::IsValid(first));
}

// Neither spelling matches the created "Data" folder exactly, yet both resolve to it once the
// surrounding spaces and trailing slash are dropped. The stored path keeps the first caller's
// spelling with a slash added.
TEST_F(DirectoryTest, PathSpellingsOfOneDirectoryShareIt) {
  fs::create_directories(root_ / "Data");
  std::string upper = (root_ / "DATA").string();
  std::string lower = " " + (root_ / "data").string() + "/ ";
  TDataDirectory* a = session_.OpenDirectory("A", upper, false, false);
  TDataDirectory* b = session_.OpenDirectory("B", lower, false, false);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->ReferenceCount(), 2);
  EXPECT_EQ(a->Path(), upper + "/");
  EXPECT_EQ(a->DisplayName(), upper + "/");
  // Matching by name as well keeps them apart.
  TDataDirectory* c = session_.OpenDirectory("C", upper, true, false);
  // Because the third argument asks for a name match too, "C" gets a new directory even though its
  // path is the same.
  EXPECT_NE(a, c);
  EXPECT_EQ(session_.DirectoryCount(), 2u);
}

// When folders differing only in case both exist, each path names its own directory.
TEST_F(DirectoryTest, DistinctDirectoriesDifferingInCaseStayApart) {
  fs::create_directories(root_ / "x");
  fs::create_directories(root_ / "X");
  TDataDirectory* a = session_.OpenDirectory("A", (root_ / "x").string(), false, false);
  TDataDirectory* b = session_.OpenDirectory("B", (root_ / "X").string(), false, false);
  EXPECT_NE(a, b);
}

TEST_F(DirectoryTest, EmptyPathIsTheCurrentDirectory) {
  // Opening a directory creates its lock file: keep it out of the working directory.
  const fs::path previous = fs::current_path();
  fs::current_path(root_);
  // A path of only spaces is taken as the current directory. The original working directory is
  // restored afterwards.
  TDataDirectory* directory = session_.OpenDirectory("Here", "  ", false, false);
  EXPECT_EQ(directory->Path(), fs::current_path().string() + "/");
  session_.CloseDirectory(directory);
  fs::current_path(previous);
}

TEST_F(DirectoryTest, TableFileNamesAreTheDataFiles) {
  for (const char* name : {"Provider.dat", "address.DAT", "Provider.idx", "notes.txt"}) {
    std::ofstream(root_ / name) << "x";
  }
  fs::create_directories(root_ / "folder.dat");
  TDataDirectory* directory = session_.OpenDirectory("D", root_.string(), false, false);
  // Only regular files ending in .dat, in any case, are listed, and without the extension. The
  // folder named folder.dat is left out. "address" comes before "Provider", so the list is not in
  // byte order.
  EXPECT_EQ(directory->GetTableFileNames(), (std::vector<std::string>{"address", "Provider"}));
}

// Closing a directory through a session that did not open it, or closing nullptr, leaves the
// reference count at 1.
TEST_F(DirectoryTest, ClosingAnUnknownDirectoryIsIgnored) {
  TDataSession& other = *engine_.CreateSession();
  TDataDirectory* directory = other.OpenDirectory("Memory", "", false, false);
  session_.CloseDirectory(directory);
  session_.CloseDirectory(nullptr);
  EXPECT_EQ(directory->ReferenceCount(), 1);
}

// An empty text is not added, and adding a text twice keeps one entry. A removed entry moves to
// the pool, and adding the same text again brings back the same object. RemoveAllPasswords pools
// every active entry.
TEST(SessionPasswords, ActiveListAndPool) {
  TDataEngine engine;
  TDataSession& session = *engine.CreateSession();
  session.AddPassword("");
  EXPECT_EQ(session.PasswordCount(), 0u);
  session.AddPassword("alpha");
  session.AddPassword("alpha");
  EXPECT_EQ(session.PasswordCount(), 1u);
  TDataPassword* entry = session.FindPasswordByText("alpha");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Session(), &session);
  EXPECT_EQ(session.FindPasswordByText("ALPHA"), nullptr) << "texts compare with regard to case";

  session.RemovePassword("alpha");
  EXPECT_EQ(session.PasswordCount(), 0u);
  EXPECT_EQ(session.PooledPasswordCount(), 1u);
  session.AddPassword("alpha");
  EXPECT_EQ(session.FindPasswordByText("alpha"), entry) << "the pooled entry comes back";
  EXPECT_EQ(session.PooledPasswordCount(), 0u);

  session.AddPassword("beta");
  session.RemoveAllPasswords();
  EXPECT_EQ(session.PasswordCount(), 0u);
  EXPECT_EQ(session.PooledPasswordCount(), 2u);
}

// The check value comes from a password built by the engine. Only a session entry with the same
// text matches it.
TEST(SessionPasswords, FindByCheckValue) {
  TDataEngine engine;
  TDataSession& session = *engine.CreateSession();
  TDataPassword table_password = engine.MakePassword("gamma");
  TPasswordCheck check = engine.MakeCheckValue(table_password);
  session.AddPassword("alpha");
  EXPECT_EQ(session.FindPasswordByCheckValue(check), nullptr);
  session.AddPassword("gamma");
  TDataPassword* found = session.FindPasswordByCheckValue(check);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Text(), "gamma");
}

TEST(SessionPasswords, TheCallbackMaySupplyTheTablePassword) {
  TDataEngine engine;
  TDataSession& session = *engine.CreateSession();
  TDataPassword table_password = engine.MakePassword("gamma");
  TPasswordCheck check = engine.MakeCheckValue(table_password);

  // With no matching password and no callback, the error names the table that was asked for.
  try {
    session.FindTablePassword(check, "Provider");
    ADD_FAILURE() << "no password and no callback";
  } catch (const EKilnEngineError& error) {
    EXPECT_EQ(error.EngineCode(), KILN_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(error.ErrTable(), "Provider");
  }

  int calls = 0;
  // The callback is asked again while it keeps supplying new passwords. Its first answer is wrong
  // and its second is right, so it is called twice.
  session.SetPasswordCallback([&](TDataSession& asked, const std::string& table) {
    EXPECT_EQ(table, "Provider");
    asked.AddPassword(++calls == 1 ? "wrong" : "gamma");
    return true;
  });
  EXPECT_EQ(session.FindTablePassword(check, "Provider").Text(), "gamma");
  EXPECT_EQ(calls, 2);

  // Answering true without supplying anything new ends the search.
  session.RemoveAllPasswords();
  calls = 0;
  session.SetPasswordCallback([&](TDataSession&, const std::string&) {
    ++calls;
    return true;
  });
  EXPECT_EQ(EngineCodeOf([&] { session.FindTablePassword(check, "Provider"); }), KILN_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(calls, 1);

  // Returning false ends the search, even though the matching password was added.
  session.SetPasswordCallback([](TDataSession& asked, const std::string&) {
    asked.AddPassword("gamma");
    return false;
  });
  EXPECT_EQ(EngineCodeOf([&] { session.FindTablePassword(check, "Provider"); }), KILN_NOTSUFFTABLERIGHTS);
}

}  // namespace
}  // namespace kiln
