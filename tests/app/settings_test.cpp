/*
 * Checks TSettings, which reads configuration values from an emulated registry: a folder that
 * holds one REGEDIT4 export file per root. The fixture writes those files directly and builds a
 * TSettings over the store, with a hook that collects every message it shows. The tests then
 * check, value by value, which roots and keys are tried and in what order, and which defaults
 * apply. They also check how malformed port text and values of a non-string type come out as
 * exceptions, and how an unreadable or unwritable file produces a permission message while the
 * lookup moves on to its next attempt.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "access/database_error.h"
#include "platform/registry_test_support.h"

namespace cxfix {
namespace {

namespace fs = std::filesystem;
using kiln::ERegistryException;
using kiln::RegistryRoot;
using kiln::testing::ReadBytes;
using kiln::testing::RunUnprivileged;
using kiln::testing::TempFolder;
using kiln::testing::WriteBytes;

constexpr RegistryRoot kCU = RegistryRoot::HKEY_CURRENT_USER;
constexpr RegistryRoot kLM = RegistryRoot::HKEY_LOCAL_MACHINE;

// Members are built in declaration order, so the temporary folder exists before the store takes
// its path, and the store exists before the settings object refers to it; each test starts from a
// fresh folder that holds no registry files.
class SettingsTest : public ::testing::Test {
 protected:
  // Writes a REGEDIT4 file for `root` with the given key sections.
  void Registry(RegistryRoot root, const std::string& sections) const {
    // Sections are appended as given, so callers supply their own CRLF line endings, and an empty
    // string still gives a valid export with no keys. Each call replaces the whole root, which
    // lets a test change the data between lookups on one settings object.
    WriteBytes(store_.FileOf(root), "REGEDIT4\r\n\r\n" + sections);
  }

  TempFolder temp_;
  kiln::TRegistryStore store_{temp_.Path()};
  std::vector<std::string> messages_;
  // Every message the settings object would show lands in messages_, so a test can check how many
  // were shown and that ordinary lookups show none.
  TSettings settings_{store_, [this](const std::string& text) { messages_.push_back(text); }};
};

// Reading from an empty store returns each default and shows nothing, and the lookups leave behind
// the keys they opened, in both roots.
TEST_F(SettingsTest, NoKeysAtAllGiveDefaultsAndCreateTheKeys) {
  EXPECT_EQ(settings_.ServerPort(), 12005);
  EXPECT_EQ(settings_.ConnectType(), "");
  EXPECT_EQ(settings_.DataDirectory(), "");
  EXPECT_EQ(settings_.ServerAddress(), "");
  EXPECT_EQ(settings_.RemoteDatabaseName(), "");
  EXPECT_EQ(settings_.RootDataPath(), "");
  EXPECT_TRUE(messages_.empty());
  for (const char* key : {"software\\Vantora\\server", "software\\Vantora\\data", "Software"})
    EXPECT_TRUE(store_.KeyExists(kCU, key)) << key;
  EXPECT_TRUE(store_.KeyExists(kLM, "software\\Vantora\\data"));
  EXPECT_FALSE(store_.KeyExists(kCU, "Software\\Clinidex"));  // the INI view only reads sections
}

// One row of the lookup table: the sections for each root, a lookup that returns its result as
// text, and the text expected.
struct LookupCase {
  const char* what;
  std::string current_user;   // sections of HKEY_CURRENT_USER.reg
  std::string local_machine;  // sections of HKEY_LOCAL_MACHINE.reg
  std::function<std::string(const TSettings&)> lookup;
  std::string expected;
};

// Turning the port into decimal text lets the integer lookup share the string comparison of the
// others; for example, the default port compares as "12005".
std::string Port(const TSettings& s) { return std::to_string(s.ServerPort()); }
std::string Connect(const TSettings& s) { return s.ConnectType(); }
std::string Directory(const TSettings& s) { return s.DataDirectory(); }
std::string Address(const TSettings& s) { return s.ServerAddress(); }
std::string RemoteDb(const TSettings& s) { return s.RemoteDatabaseName(); }
std::string RootPath(const TSettings& s) { return s.RootDataPath(); }

constexpr char kCuData[] = "[HKEY_CURRENT_USER\\Software\\Vantora\\Data]\r\n";
constexpr char kLmData[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantora\\Data]\r\n";

TEST_F(SettingsTest, LookupsFollowTheirAttemptOrder) {
  const std::string cu = kCuData, lm = kLmData;
  // The port comes only from the current-user server key, and an empty value gives the default.
  // Connection type, directory and remote database try the current-user data key before the
  // local-machine one, and an empty value counts as missing. The server address tries the
  // local-machine parent key, then the local-machine data key, then the current-user parent key,
  // and never the current-user data key. Values come back as stored, with blanks, letter case and
  // non-ASCII bytes kept.
  const LookupCase cases[] = {
      {"port whole number", "[HKEY_CURRENT_USER\\Software\\Vantora\\Server]\r\n\"Port\"=\"16000\"\r\n", "", Port,
       "16000"},
      {"port empty", "[HKEY_CURRENT_USER\\Software\\Vantora\\Server]\r\n\"Port\"=\"\"\r\n", "", Port, "12005"},
      {"port negative", "[HKEY_CURRENT_USER\\Software\\Vantora\\Server]\r\n\"Port\"=\"-1\"\r\n", "", Port, "-1"},
      {"port only in HKLM is not read", "",
       "[HKEY_LOCAL_MACHINE\\Software\\Vantora\\Server]\r\n\"Port\"=\"9\"\r\n", Port, "12005"},
      {"connect type HKLM only", "", (lm + "\"ConnectType\"=\"Remote\"\r\n"), Connect, "Remote"},
      {"connect type HKCU first", (cu + "\"ConnectType\"=\"Local\"\r\n"),
       (lm + "\"ConnectType\"=\"Remote\"\r\n"), Connect, "Local"},
      {"connect type empty in HKCU", (cu + "\"ConnectType\"=\"\"\r\n"),
       (lm + "\"ConnectType\"=\"Remote\"\r\n"), Connect, "Remote"},
      {"connect type kept as spelled", (cu + "\"ConnectType\"=\"remote\"\r\n"), "", Connect, "remote"},
      {"directory HKLM", "", (lm + "\"Directory\"=\"\\\\\\\\srv\\\\Vantora Data\"\r\n"), Directory,
       "\\\\srv\\Vantora Data"},
      {"directory blanks only", (cu + "\"Directory\"=\"   \"\r\n"),
       (lm + "\"Directory\"=\"/data\"\r\n"), Directory, "   "},
      {"directory in ANSI", (cu + "\"Directory\"=\"/data/Caf\xE9\"\r\n"), "", Directory, "/data/Caf\xE9"},
      {"server IP everywhere", "[HKEY_CURRENT_USER\\Software\\Vantora]\r\n\"Server IP\"=\"3.3.3.3\"\r\n",
       "[HKEY_LOCAL_MACHINE\\Software\\Vantora]\r\n\"Server IP\"=\"1.1.1.1\"\r\n\r\n"
       "[HKEY_LOCAL_MACHINE\\Software\\Vantora\\data]\r\n\"Server IP\"=\"2.2.2.2\"\r\n",
       Address, "1.1.1.1"},
      {"server IP HKLM data key", "[HKEY_CURRENT_USER\\Software\\Vantora]\r\n\"Server IP\"=\"3.3.3.3\"\r\n",
       "[HKEY_LOCAL_MACHINE\\Software\\Vantora\\data]\r\n\"Server IP\"=\"2.2.2.2\"\r\n", Address, "2.2.2.2"},
      {"server IP HKCU last", "[HKEY_CURRENT_USER\\Software\\Vantora]\r\n\"Server IP\"=\"3.3.3.3\"\r\n", "", Address,
       "3.3.3.3"},
      {"server IP not under HKCU data", (cu + "\"Server IP\"=\"4.4.4.4\"\r\n"), "", Address, ""},
      {"remote database HKCU", (cu + "\"RemoteDatabase\"=\"Main\"\r\n"),
       (lm + "\"RemoteDatabase\"=\"Other\"\r\n"), RemoteDb, "Main"},
      {"remote database HKLM before last practice", "",
       (lm + "\"RemoteDatabase\"=\"Other\"\r\n\"Last Practice\"=\"Last\"\r\n"), RemoteDb, "Other"},
      {"last practice fallback", (cu + "\"RemoteDatabase\"=\"\"\r\n"),
       (lm + "\"RemoteDatabase\"=\"\"\r\n\"Last Practice\"=\"Sample Practice\"\r\n"), RemoteDb,
       "Sample Practice"},
      {"last practice only under HKLM", (cu + "\"Last Practice\"=\"Mine\"\r\n"), "", RemoteDb, ""},
      {"root data path", "[HKEY_CURRENT_USER\\Software\\Clinidex]\r\n\"Root Data Path\"=\"C:\\\\CX\\\\Data\"\r\n",
       "", RootPath, "C:\\CX\\Data"},
      {"root data path missing value", "[HKEY_CURRENT_USER\\Software\\Clinidex]\r\n\"Other\"=\"x\"\r\n", "",
       RootPath, ""},
      {"root data path only in HKLM", "",
       "[HKEY_LOCAL_MACHINE\\Software\\Clinidex]\r\n\"Root Data Path\"=\"/lm\"\r\n", RootPath, ""},
  };
  // Both files are rewritten for each case while the same settings_ object is reused, so the
  // expectations hold only if every lookup reads the files afresh. In the directory case the
  // export doubles each backslash, so the four written before the server name read back as two.
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.what);
    Registry(kCU, c.current_user);
    Registry(kLM, c.local_machine);
    EXPECT_EQ(c.lookup(settings_), c.expected);
  }
  EXPECT_TRUE(messages_.empty());
}

// Key path and value name match whatever their letter case; an existing empty value yields the
// default just as a missing one does; and reading from a key that does not exist creates it, as
// the last check shows.
TEST_F(SettingsTest, ReadRegistryStringAppliesItsDefaultToEmptyValues) {
  Registry(kCU, "[HKEY_CURRENT_USER\\Software\\A]\r\n\"Set\"=\"v\"\r\n\"Empty\"=\"\"\r\n");
  EXPECT_EQ(settings_.ReadRegistryString(kCU, "software\\a", "set", "d"), "v");
  EXPECT_EQ(settings_.ReadRegistryString(kCU, "Software\\A", "Empty", "d"), "d");
  EXPECT_EQ(settings_.ReadRegistryString(kCU, "Software\\A", "Missing", "d"), "d");
  EXPECT_EQ(settings_.ReadRegistryString(kCU, "Software\\B", "Missing", ""), "");
  EXPECT_TRUE(store_.KeyExists(kCU, "Software\\B"));
}

// Port text must be a whole number in int range with nothing after it; a trailing space, blanks
// only, a hex prefix or too many digits each raise EConvertError, whose message quotes the text
// exactly as stored.
TEST_F(SettingsTest, PortThatIsNotAWholeNumberRaises) {
  for (const char* port : {"12a", "  ", "12005 ", "0x2ee5", "99999999999"}) {
    Registry(kCU, std::string("[HKEY_CURRENT_USER\\Software\\Vantora\\server]\r\n\"Port\"=\"") + port + "\"\r\n");
    try {
      settings_.ServerPort();
      ADD_FAILURE() << port;
    } catch (const kiln::EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(port) + "' is not a valid integer value");
    }
  }
}

// StrToInt accepts leading spaces but not a tab, one optional sign and leading zeros. It rejects
// any trailing character, empty or sign-only text, a decimal point, and anything outside int
// range. The minimum is written as -2147483647 - 1 because 2147483648 alone does not fit in int.
TEST(StrToIntTest, WholeNumbersOnly) {
  struct Case {
    const char* text;
    // An empty value means the text must raise EConvertError instead of converting.
    std::optional<int> value;
  } cases[] = {
      {"0", 0},          {"12005", 12005}, {"+7", 7},           {"-7", -7},   {" 42", 42},
      {"2147483647", 2147483647},         {"-2147483648", -2147483647 - 1},  {"2147483648", {}},
      {"-2147483649", {}}, {"", {}},       {"-", {}},           {"42 ", {}},  {"4 2", {}},
      {"\t1", {}},       {"1.0", {}},      {"00012", 12},
  };
  for (const Case& c : cases) {
    if (c.value) {
      EXPECT_EQ(StrToInt(c.text), *c.value) << c.text;
    } else {
      EXPECT_THROW(StrToInt(c.text), kiln::EConvertError) << c.text;
    }
  }
}

// A dword or hex value where text is expected raises ERegistryException naming the value, rather
// than counting as missing and falling through to the default, and no message is shown for it.
TEST_F(SettingsTest, NonStringValuesReachTheCaller) {
  Registry(kCU, "[HKEY_CURRENT_USER\\Software\\Vantora\\server]\r\n\"Port\"=dword:00002ee5\r\n");
  Registry(kLM, std::string(kLmData) + "\"ConnectType\"=hex:01\r\n");
  try {
    settings_.ServerPort();
    ADD_FAILURE();
  } catch (const ERegistryException& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid data type for 'Port'");
  }
  EXPECT_THROW(settings_.ConnectType(), ERegistryException);
  Registry(kCU, "[HKEY_CURRENT_USER\\Software\\Clinidex]\r\n\"Root Data Path\"=dword:00000001\r\n");
  EXPECT_THROW(settings_.RootDataPath(), ERegistryException);
  EXPECT_TRUE(messages_.empty());
}

// A root whose file cannot be used shows the message once per attempt and the chain
// goes on with the next attempt.
TEST_F(SettingsTest, UnusableRegistryFileShowsPermissionMessageAndGoesOn) {
  // Only the local-machine file holds values; each case then makes the current-user file unusable
  // in its own way.
  Registry(kLM, std::string(kLmData) + "\"ConnectType\"=\"Remote\"\r\n\"Directory\"=\"/lm\"\r\n");
  struct Case {
    const char* what;
    std::function<void(const fs::path& cu_file)> spoil;
  } cases[] = {
      {"file is a folder", [](const fs::path& f) { fs::create_directory(f); }},
      {"not an export", [](const fs::path& f) { WriteBytes(f, "junk\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all clears whatever the previous case left at that path, a file or a folder, before
    // the next spoil.
    fs::remove_all(store_.FileOf(kCU));
    c.spoil(store_.FileOf(kCU));
    messages_.clear();
    EXPECT_EQ(settings_.ConnectType(), "Remote");
    EXPECT_EQ(settings_.DataDirectory(), "/lm");
    EXPECT_EQ(settings_.ServerPort(), 12005);
    // There is one message per lookup that tried the current-user file. ConnectType and
    // DataDirectory then find their values in the local-machine file, and ServerPort, which has no
    // other attempt, returns its default.
    EXPECT_EQ(messages_, std::vector<std::string>(3, "Permission to registry denied (002)"));
    // RootDataPath's only attempt is the current-user file, and here it raises rather than
    // returning a value.
    EXPECT_THROW(settings_.RootDataPath(), ERegistryException);
  }
}

// Read-only files and folders need an unprivileged process: root writes anyway.
TEST_F(SettingsTest, ReadOnlyRegistryShowsPermissionMessageAndGoesOn) {
  // The current-user file holds an empty ConnectType, which counts as missing, so the lookup moves
  // to the local-machine file when that one can be used.
  const std::string cu_text = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Vantora\\data]\r\n\"ConnectType\"=\"\"\r\n";
  struct Case {
    const char* what;
    mode_t cu_mode;
    mode_t folder_mode;
    const char* connect_type;
    int messages;  // ConnectType, then ServerPort
  } cases[] = {{"read-only HKCU file", 0444, 0777, "Remote", 2},
               {"read-only folder: both roots fail", 0666, 0555, "", 3}};
  // With only the current-user file read-only, ConnectType shows one message and finds Remote in
  // the other root, and ServerPort shows one more: two in all. With the folder read-only both
  // roots fail, so ConnectType shows two messages and returns its empty default, and ServerPort
  // shows a third.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(temp_.Path().c_str(), 0777);
    // The folder was made writable again just before this, because the previous case may have left
    // it at 0555, and then the files could not be rewritten.
    WriteBytes(store_.FileOf(kCU), cu_text);
    Registry(kLM, std::string(kLmData) + "\"ConnectType\"=\"Remote\"\r\n");
    ::chmod(store_.FileOf(kCU).c_str(), c.cu_mode);
    ::chmod(store_.FileOf(kLM).c_str(), 0666);
    ::chmod(temp_.Path().c_str(), c.folder_mode);
    // The checks run in a separate unprivileged process with its own TSettings and message list.
    // Only the returned number reaches this test, so each nonzero code names the first check that
    // failed.
    int result = RunUnprivileged([&] {
      std::vector<std::string> shown;
      TSettings settings(store_, [&](const std::string& text) { shown.push_back(text); });
      if (settings.ConnectType() != c.connect_type) return 1;
      if (settings.ServerPort() != 12005) return 2;
      if (static_cast<int>(shown.size()) != c.messages) return 3;
      for (const std::string& text : shown)
        if (text != "Permission to registry denied (002)") return 4;
      return 0;
    });
    EXPECT_EQ(result, 0);
    ::chmod(temp_.Path().c_str(), 0777);
    // The current-user file is byte for byte what was written, so the failed attempts left it
    // untouched.
    EXPECT_EQ(ReadBytes(store_.FileOf(kCU)), cu_text);
  }
}

TEST_F(SettingsTest, WithoutHookTheMessageGoesToStandardError) {
  // A folder at the path of the current-user file makes that root unusable. With no hook given,
  // the message goes to standard error with a newline, and the port still falls back to its
  // default.
  fs::create_directory(store_.FileOf(kCU));
  TSettings settings(store_);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(settings.ServerPort(), 12005);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Permission to registry denied (002)\n");
}

TEST(SettingsFolder, ForDefaultFolderUsesTheRegistryFolderSetting) {
  TempFolder temp;
  // The following setenv may overwrite the string getenv returns, so the old value is copied into
  // an optional first. It is put back, or the variable removed, at the end so later tests see the
  // environment as before.
  const char* old = std::getenv("CXFIX_REGISTRY_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("CXFIX_REGISTRY_DIR", temp.Path().c_str(), 1);
  WriteBytes(temp.Path() / "HKEY_CURRENT_USER.reg",
             "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Vantora\\server]\r\n\"Port\"=\"7000\"\r\n");
  TSettings settings = TSettings::ForDefaultFolder();
  // ForDefaultFolder takes its folder from CXFIX_REGISTRY_DIR, and reading the port written there
  // shows the store really uses that folder.
  EXPECT_EQ(settings.Store().Folder(), temp.Path());
  EXPECT_EQ(settings.ServerPort(), 7000);
  if (saved)
    ::setenv("CXFIX_REGISTRY_DIR", saved->c_str(), 1);
  else
    ::unsetenv("CXFIX_REGISTRY_DIR");
}

}  // namespace
}  // namespace cxfix
