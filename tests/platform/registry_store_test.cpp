/*
 * Exercises TRegistryStore, which keeps each registry root in its own .reg export file inside a
 * folder, along with the TRegistry and TRegistryIniFile accessors built on it. Fixture tests write
 * a root's file directly with Write and then query it through ReadValue, KeyExists and CreateKey.
 * This checks the parser against UTF-16 LE, ANSI and UTF-8 input, deletion lines, case-insensitive
 * lookups and malformed files. Rewrite tests compare the exact bytes CreateKey produces, and check
 * that values survive a round trip and that file mode, symbolic links and concurrent writers are
 * respected. The remaining tests cover permission failures, the accessor classes and how
 * environment variables choose the default folder.
 */
#include "platform/registry_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry_test_support.h"

namespace kiln {
namespace {

namespace fs = std::filesystem;
using ::kiln::testing::ReadBytes;
using ::kiln::testing::RunUnprivileged;
using ::kiln::testing::TempFolder;
using ::kiln::testing::Utf16LeFile;
using ::kiln::testing::WriteBytes;
using ::testing::HasSubstr;

// Shorthands for the two roots; each root is read from its own file through FileOf, so a section
// for the other root inside a file is not seen from that other root.
constexpr RegistryRoot kCU = RegistryRoot::HKEY_CURRENT_USER;
constexpr RegistryRoot kLM = RegistryRoot::HKEY_LOCAL_MACHINE;

// Line ends of a literal turned into CRLF, as the registry editor writes them.
std::u16string Crlf(std::u16string_view text) {
  // A CR is inserted before every LF, even one already preceded by CR, so inputs must use bare LF;
  // "a\nb" becomes "a\r\nb".
  std::u16string out;
  for (char16_t c : text) {
    if (c == u'\n') out += u'\r';
    out += c;
  }
  return out;
}

// Byte-string twin of the overload above, used for ANSI (REGEDIT4) fixtures, with the same rule
// that an existing CR would be doubled.
std::string Crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Each test gets a fresh temporary folder and a store rooted there; the helpers read back through
// the store, so tests check parsing rather than file layout.
class RegistryStoreTest : public ::testing::Test {
 protected:
  fs::path File(RegistryRoot root) const { return store_.FileOf(root); }
  // Replaces the whole root file with raw bytes, bypassing the store, so each test controls the
  // exact encoding and line ends.
  void Write(RegistryRoot root, std::string_view bytes) const { WriteBytes(File(root), bytes); }
  std::optional<RegistryValue> Value(std::string_view path, std::string_view name, RegistryRoot root = kCU) const {
    return store_.ReadValue(root, path, name);
  }
  // An absent value becomes the marker "<missing>", so one string comparison checks both presence
  // and content.
  std::string Text(std::string_view path, std::string_view name, RegistryRoot root = kCU) const {
    auto value = Value(path, name, root);
    return value ? value->text : "<missing>";
  }

  // Declared before store_ so it is constructed first; store_ uses its path in its initializer.
  TempFolder temp_;
  TRegistryStore store_{temp_.Path()};
};

// A 5.00 export as the registry editor writes it: UTF-16 LE with byte-order mark.
const std::u16string kUnicodeExport = Crlf(uR"(Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Vantora\Data]
"Directory"="C:\\VantoraData\\Café"
"Quote"="say \"hi\""
@="default"
"Count"=dword:00002ee5
"Blob"=hex:01,02,ff,\
  10,20
"Path"=hex(2):25,00,54,00,00,00
"Lines"=hex(1):61,00,0a,00,62,00,00,00
"Omega"="Ωx"
"Blanks"="   "
"Empty"=""
"Wide"=hex(b):01,00,00,00,00,00,00,00
)");

// Each case pins both the type and the text decoded to Windows-1252: é comes back as byte E9, and
// hex(2) UTF-16 bytes 25,00,54,00,00,00 give "%T" with the terminator dropped.
TEST_F(RegistryStoreTest, ReadsUnicodeExport) {
  Write(kCU, Utf16LeFile(kUnicodeExport));
  const std::string key = "Software\\Vantora\\Data";
  struct Case {
    const char* name;
    RegistryDataType type;
    std::string text;
  } cases[] = {
      {"Directory", RegistryDataType::rdString, "C:\\VantoraData\\Caf\xE9"},
      {"Quote", RegistryDataType::rdString, "say \"hi\""},
      {"", RegistryDataType::rdString, "default"},
      {"Path", RegistryDataType::rdExpandString, "%T"},
      {"Lines", RegistryDataType::rdString, "a\nb"},
      {"Omega", RegistryDataType::rdString, "?x"},  // no Windows-1252 form
      {"Blanks", RegistryDataType::rdString, "   "},
      {"Empty", RegistryDataType::rdString, ""},
  };
  for (const Case& c : cases) {
    auto value = Value(key, c.name);
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(value->type, c.type) << c.name;
    EXPECT_EQ(value->text, c.text) << c.name;
  }
  // dword text is held as four little-endian bytes: 00002ee5 becomes e5,2e,00,00.
  auto count = Value(key, "Count");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->type, RegistryDataType::rdInteger);
  EXPECT_EQ(count->data, (std::vector<std::uint8_t>{0xe5, 0x2e, 0, 0}));
  // The trailing backslash continuation joins both hex lines into one five-byte value.
  auto blob = Value(key, "Blob");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->type, RegistryDataType::rdBinary);
  EXPECT_EQ(blob->data, (std::vector<std::uint8_t>{1, 2, 0xff, 0x10, 0x20}));
  // hex(b) has no named type here, so it is kept as rdUnknown with raw code 11 and all eight
  // bytes.
  auto wide = Value(key, "Wide");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->type, RegistryDataType::rdUnknown);
  EXPECT_EQ(wide->type_code, 11u);
  EXPECT_EQ(wide->data.size(), 8u);
}

// REGEDIT4 files are read as single-byte text: byte 80 passes through unchanged, and hex(2) is
// decoded byte by byte rather than as UTF-16, so 25,54,00 gives "%T".
TEST_F(RegistryStoreTest, ReadsAnsiExport) {
  Write(kLM, Crlf("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Caf\xE9]\n\"Name\"=\"Ren\xE9 \x80\"\n"
                  "\"Exp\"=hex(2):25,54,00\n\"Multi\"=hex(7):61,00,62,63,00,00\n"));
  // The lookup also ignores case for the non-ASCII letter: C9 and E9 are the upper and lower forms
  // in Windows-1252, and they still match.
  EXPECT_EQ(Text("SOFTWARE\\CAF\xC9", "NAME", kLM), "Ren\xE9 \x80");
  auto exp = Value("Software\\Caf\xE9", "Exp", kLM);
  ASSERT_TRUE(exp);
  EXPECT_EQ(exp->type, RegistryDataType::rdExpandString);
  EXPECT_EQ(exp->text, "%T");
  // hex(7) stays rdUnknown; its text keeps the inner NUL but loses the trailing terminators, so
  // 61,00,62,63,00,00 gives "a\0bc".
  auto multi = Value("Software\\Caf\xE9", "Multi", kLM);
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->type, RegistryDataType::rdUnknown);
  EXPECT_EQ(multi->text, std::string("a\0bc", 4));
}

TEST_F(RegistryStoreTest, ReadsUtf8ExportWithoutByteOrderMark) {
  // A 5.00 header without a byte-order mark is decoded as UTF-8 and returned as Windows-1252, so
  // C3 A9 becomes E9.
  Write(kCU, "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\A]\n\"N\"=\"R\xC3\xA9mi\"\n");
  EXPECT_EQ(Text("Software\\A", "N"), "R\xE9mi");
}

// Leading and trailing backslashes on a query path are ignored, while a prefix of a key or value
// name does not match.
TEST_F(RegistryStoreTest, KeyPathsAndValueNamesIgnoreCase) {
  Write(kCU, "REGEDIT4\n\n[hkey_current_user\\Software\\Vantora\\data]\n\"ConnectType\"=\"Remote\"\n");
  struct Case {
    const char* path;
    const char* name;
    const char* expected;
  } cases[] = {
      {"software\\vantora\\DATA", "connecttype", "Remote"},
      {"\\Software\\Vantora\\Data\\", "CONNECTTYPE", "Remote"},
      {"Software\\Vantora\\Dat", "ConnectType", "<missing>"},
      {"Software\\Vantora\\Data\\X", "ConnectType", "<missing>"},
      {"Software\\Vantora\\Data", "ConnectTyp", "<missing>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.path, c.name), c.expected) << c.path << " " << c.name;
}

// A key exists if a section header names it or if it is an ancestor of one; the empty path is the
// root itself and exists even when the file has no section for that root.
TEST_F(RegistryStoreTest, KeysExistWhenNamedOrBelowANamedKey) {
  Write(kCU, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Vantora\\Data]\n\n"
             "[HKEY_LOCAL_MACHINE\\Software\\Other]\n");
  struct Case {
    RegistryRoot root;
    const char* path;
    bool exists;
  } cases[] = {
      {kCU, "", true},         {kCU, "Software", true},           {kCU, "software\\vantora", true},
      {kCU, "Software\\Vantora\\Data", true},  {kCU, "Software\\Vant", false},
      {kCU, "Software\\Other", false},  // a key of the other root in this file
      {kLM, "Software\\Other", false},  {kLM, "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(store_.KeyExists(c.root, c.path), c.exists) << c.path;
  // Implied ancestor keys hold no values.
  EXPECT_FALSE(Value("Software", "x"));  // implied key: no values
}

// Sections are applied in file order: a repeated header in different case adds to the same key,
// "=-" deletes a value, a later "X" overwrites "x", and a "[-...]" header removes the key.
TEST_F(RegistryStoreTest, DeletionLinesAndRepeatedKeysAreHonoured) {
  Write(kCU, R"(REGEDIT4

[HKEY_CURRENT_USER\Software\A]
"x"="1"
"y"="2"

[HKEY_CURRENT_USER\Software\A\B]
"z"="3"

[HKEY_CURRENT_USER\Software\a]
"y"=-
"X"="one"

[-HKEY_CURRENT_USER\Software\A\B]
)");
  EXPECT_EQ(Text("Software\\A", "x"), "one");
  EXPECT_EQ(Text("Software\\A", "y"), "<missing>");
  EXPECT_FALSE(store_.KeyExists(kCU, "Software\\A\\B"));
  EXPECT_TRUE(store_.KeyExists(kCU, "Software\\A"));
}

TEST_F(RegistryStoreTest, EmptyFileIsAnEmptyRoot) {
  // A file holding only whitespace parses as an empty root rather than an error, and CreateKey can
  // then write into it.
  Write(kCU, " \r\n");
  EXPECT_FALSE(store_.KeyExists(kCU, "Software"));
  EXPECT_TRUE(store_.CreateKey(kCU, "Software"));
  EXPECT_TRUE(store_.KeyExists(kCU, "Software"));
}

TEST_F(RegistryStoreTest, MalformedFilesRaiseAndAreNeverRewritten) {
  // Cases cover a bad header, an unclosed section, a value before any section, a dword over eight
  // hex digits, a bad hex byte, a broken hex( type, an unknown type prefix, unterminated and
  // trailing-junk strings, a continuation at end of file, a non-value line, a missing '=', and an
  // odd-length UTF-16 body.
  struct Case {
    std::string body;
    const char* where;
  } cases[] = {
      {"Hello\n", "line 1"},
      {"REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\n", "line 3"},
      {"REGEDIT4\n\n\"x\"=\"1\"\n", "line 3"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"x\"=dword:123456789\n", "line 3"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"x\"=hex:1,zz\n", "line 3"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"x\"=hex(2:00\n", "line 3"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"x\"=foo:1\n", "line 3"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"x\"=\"abc\n", "line 3"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"x\"=\"abc\" junk\n", "line 3"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"x\"=hex:01,\\", "line 3"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\ngarbage\n", "line 3"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"x\" \"1\"\n", "line 3"},
      {"\xFF\xFEW\x00x", "line 1"},  // odd length of UTF-16 text
  };
  // For each body, the message must name the failing line, CreateKey must also throw, and the file
  // bytes must be left untouched.
  for (const Case& c : cases) {
    Write(kCU, c.body);
    try {
      store_.KeyExists(kCU, "A");
      ADD_FAILURE() << "no error for: " << c.body;
    } catch (const ERegistryException& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.where)) << c.body;
      EXPECT_THAT(e.what(), HasSubstr("Invalid registry file")) << c.body;
    }
    EXPECT_THROW(store_.CreateKey(kCU, "New"), ERegistryException);
    EXPECT_EQ(ReadBytes(File(kCU)), c.body);
  }
}

TEST_F(RegistryStoreTest, CreateKeyMakesFolderAndWritesUnicodeExport) {
  // Missing parent folders are created, and a fresh file is written as UTF-16 LE with the 5.00
  // header and the key spelled as given.
  TRegistryStore store(temp_.Path() / "a" / "b");
  EXPECT_TRUE(store.CreateKey(kCU, "software\\Vantora\\server"));
  std::string written = ReadBytes(store.FileOf(kCU));
  EXPECT_EQ(written, Utf16LeFile(u"Windows Registry Editor Version 5.00\r\n\r\n"
                                 u"[HKEY_CURRENT_USER\\software\\Vantora\\server]\r\n\r\n"));
  // CreateKey returns false and writes nothing when the key already exists, whether it is named in
  // another case or only implied as an ancestor.
  EXPECT_FALSE(store.CreateKey(kCU, "SOFTWARE\\VANTORA\\SERVER"));
  EXPECT_FALSE(store.CreateKey(kCU, "Software"));  // exists below a named key
  EXPECT_EQ(ReadBytes(store.FileOf(kCU)), written);
  // Only the touched root's file is created.
  EXPECT_FALSE(fs::exists(store.FileOf(kLM)));
}

// Rewriting keeps every value, with the spelling of existing ancestors for the new key.
TEST_F(RegistryStoreTest, CreateKeyRewritesEverythingTheFileHeld) {
  // A REGEDIT4 input with a comment and a section for another root; the rewrite widens the hex(2)
  // and hex(7) bytes to UTF-16 (61,00,62,00,00 becomes 61,00,00,00,62,00,00,00,00,00) and drops
  // the comment line.
  Write(kCU, Crlf("REGEDIT4\n\n"
                  "[HKEY_CURRENT_USER\\Software\\Vantora]\n"
                  "@=\"main\"\n"
                  "\"Server IP\"=\"10.0.0.5\"\n"
                  "\"Esc \\\"q\\\"\"=\"C:\\\\Data\\\\\"\n"
                  "\"Port\"=dword:00002ee5\n"
                  "\"Bin\"=hex:00,ff\n"
                  "\"Exp\"=hex(2):25,54,00\n"
                  "\"Multi\"=hex(7):61,00,62,00,00\n"
                  "\"Name\"=\"Caf\xE9\"\n"
                  "\"Tab\"=\"a\tb\"\n"
                  "; a comment\n\n"
                  "[HKEY_LOCAL_MACHINE\\Elsewhere]\n"
                  "\"k\"=\"v\"\n"));
  // The new key is appended after all existing sections, including the other root's section, and
  // the other sections keep their order.
  EXPECT_TRUE(store_.CreateKey(kCU, "software\\vantora\\data"));
  EXPECT_EQ(ReadBytes(File(kCU)), Utf16LeFile(Crlf(uR"(Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Vantora]
@="main"
"Server IP"="10.0.0.5"
"Esc \"q\""="C:\\Data\\"
"Port"=dword:00002ee5
"Bin"=hex:00,ff
"Exp"=hex(2):25,00,54,00,00,00
"Multi"=hex(7):61,00,00,00,62,00,00,00,00,00
"Name"="Café"
)" u"\"Tab\"=\"a\tb\"\n" uR"(
[HKEY_LOCAL_MACHINE\Elsewhere]
"k"="v"

[HKEY_CURRENT_USER\Software\Vantora\data]

)")));
  // Reading back after the rewrite decodes the escaped quotes and backslashes, and the UTF-16 é
  // comes back as byte E9.
  EXPECT_EQ(Text("Software\\Vantora", "Esc \"q\""), "C:\\Data\\");
  EXPECT_EQ(Text("Software\\Vantora", "Name"), "Caf\xE9");
}

TEST_F(RegistryStoreTest, RewriteKeepsValuesWithoutAnsiFormAndLongBinaryData) {
  // Builds a 100-byte blob so the rewrite must wrap long hex data without truncating it.
  std::u16string blob = u"\"Blob\"=hex:";
  for (int i = 0; i < 100; ++i) blob += (i == 0 ? u"" : u",") + std::u16string(u"a5");
  Write(kCU, Utf16LeFile(kUnicodeExport + blob + u"\r\n"));
  // Every value is captured before the rewrite, so the comparison is against what the store itself
  // decoded, not hand-written expectations.
  std::vector<std::optional<RegistryValue>> before;
  const char* names[] = {"Directory", "Quote", "", "Count", "Path", "Lines", "Omega", "Blanks", "Empty", "Wide", "Blob"};
  for (const char* name : names) before.push_back(Value("Software\\Vantora\\Data", name));

  ASSERT_TRUE(store_.CreateKey(kCU, "Software\\New"));
  std::string written = ReadBytes(File(kCU));
  EXPECT_NE(written.find(std::string("\xA9\x03x\x00", 4)), std::string::npos);  // Ω kept as UTF-16
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto after = Value("Software\\Vantora\\Data", names[i]);
    ASSERT_TRUE(after && before[i]) << names[i];
    EXPECT_EQ(after->type_code, before[i]->type_code) << names[i];
    EXPECT_EQ(after->text, before[i]->text) << names[i];
    EXPECT_EQ(after->data, before[i]->data) << names[i];
  }
  EXPECT_EQ(Value("Software\\Vantora\\Data", "Blob")->data.size(), 100u);
  // Hex data is wrapped into lines of at most 80 characters.
  std::string ascii;
  // Each UTF-16 unit after the two-byte mark becomes one char (its low byte), so line lengths are
  // counted in units.
  for (std::size_t i = 2; i + 1 < written.size(); i += 2) ascii += written[i];
  std::size_t start = 0, longest = 0;
  // Measures the text between successive CRLFs; any text after the last CRLF is not measured.
  for (std::size_t end; (end = ascii.find("\r\n", start)) != std::string::npos; start = end + 2)
    longest = std::max(longest, end - start);
  EXPECT_LE(longest, 80u);
}

// The root file is a symlink to a 0640 file in another folder. After a rewrite the link must
// remain a link, the target must keep its mode and hold both old and new data, and neither folder
// may keep a .tmp file.
TEST_F(RegistryStoreTest, RewriteKeepsModeAndSymbolicLinkAndLeavesNoTemporaryFile) {
  fs::create_directory(temp_.Path() / "real");
  fs::path real = temp_.Path() / "real" / "cu.reg";
  WriteBytes(real, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software]\n\"a\"=\"1\"\n");
  ::chmod(real.c_str(), 0640);
  fs::create_symlink(real, File(kCU));

  ASSERT_TRUE(store_.CreateKey(kCU, "Software\\X"));
  EXPECT_TRUE(fs::is_symlink(File(kCU)));
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Text("Software", "a"), "1");
  EXPECT_TRUE(store_.KeyExists(kCU, "Software\\X"));
  // Both the link's folder and the target's folder are scanned, since a temporary file could sit
  // next to either.
  for (const fs::path& dir : {temp_.Path(), temp_.Path() / "real"})
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

// Six forked children each create five keys in the same file; for every key to survive, each
// read-modify-write must see the others' results.
TEST_F(RegistryStoreTest, ConcurrentCreatorsKeepEachOthersKeys) {
  constexpr int kProcesses = 6, kKeysEach = 5;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, the count of thrown CreateKey calls becomes the exit status; _exit skips the
    // destructors of the fixture copied from the parent.
    if (pid == 0) {
      int failures = 0;
      for (int k = 0; k < kKeysEach; ++k) {
        try {
          store_.CreateKey(kCU, "Software\\P" + std::to_string(p) + "\\K" + std::to_string(k));
        } catch (...) {
          ++failures;
        }
      }
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // A zero exit status means no CreateKey in that child threw.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // All thirty keys must be present once every child has finished.
  for (int p = 0; p < kProcesses; ++p)
    for (int k = 0; k < kKeysEach; ++k)
      EXPECT_TRUE(store_.KeyExists(kCU, "Software\\P" + std::to_string(p) + "\\K" + std::to_string(k)));
}

TEST_F(RegistryStoreTest, UnreadableFilesRaise) {
  // A directory at the file's path makes every read throw, while a root whose file is simply
  // absent counts as empty and passes even a read-write check.
  fs::create_directory(File(kCU));  // a folder where the file should be
  EXPECT_THROW(store_.CheckAccess(kCU, RegistryAccess::kRead), ERegistryException);
  EXPECT_THROW(store_.KeyExists(kCU, "Software"), ERegistryException);
  EXPECT_THROW(store_.ReadValue(kCU, "Software", "x"), ERegistryException);
  EXPECT_NO_THROW(store_.CheckAccess(kLM, RegistryAccess::kReadWrite));  // missing: an empty root

  // A store whose folder path is a plain file fails both the access check and key creation.
  fs::path not_a_folder = temp_.Path() / "plain";
  WriteBytes(not_a_folder, "x");
  TRegistryStore store(not_a_folder);
  EXPECT_THROW(store.CheckAccess(kCU, RegistryAccess::kRead), ERegistryException);
  EXPECT_THROW(store.CreateKey(kCU, "Software"), ERegistryException);
}

// Read access is enough to read a read-only file or folder; read-write access and
// creating keys fail, and the file stays as it was.
TEST_F(RegistryStoreTest, ReadOnlyFileOrFolderCannotBeOpenedForWriting) {
  const std::string original = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\A]\n\"x\"=\"1\"\n";
  struct Case {
    const char* what;
    mode_t file_mode;
    mode_t folder_mode;
  } cases[] = {{"read-only file", 0444, 0777}, {"read-only folder", 0666, 0555}};
  // The folder is made writable before each Write, so the previous case's read-only folder cannot
  // block replacing the file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(temp_.Path().c_str(), 0777);
    Write(kCU, original);
    ::chmod(File(kCU).c_str(), c.file_mode);
    ::chmod(temp_.Path().c_str(), c.folder_mode);
    // Return codes 1 to 6 each mark one step that behaved wrongly, and 0 means every step passed.
    int result = RunUnprivileged([&] {
      try {
        store_.CheckAccess(kCU, RegistryAccess::kReadWrite);
        return 1;
      } catch (const ERegistryException& e) {
        if (std::string(e.what()).find("Cannot write registry file") == std::string::npos) return 2;
      }
      store_.CheckAccess(kCU, RegistryAccess::kRead);
      if (store_.ReadValue(kCU, "Software\\A", "x")->text != "1") return 3;
      try {
        store_.CreateKey(kCU, "Software\\B");
        return 4;
      } catch (const ERegistryException&) {
      }
      // A read-only TRegistry can open the existing key, but a read-write one throws on OpenKey
      // even with create set to false.
      TRegistry reader(store_, RegistryAccess::kRead);
      if (!reader.OpenKey("Software\\A", false) || reader.ReadString("x") != "1") return 5;
      TRegistry writer(store_, RegistryAccess::kReadWrite);
      try {
        writer.OpenKey("Software\\A", false);
        return 6;
      } catch (const ERegistryException&) {
      }
      return 0;
    });
    EXPECT_EQ(result, 0);
    ::chmod(temp_.Path().c_str(), 0777);
    // After all the failed write attempts, the file must still hold exactly its original bytes.
    EXPECT_EQ(ReadBytes(File(kCU)), original);
  }
}

// Seeds two keys holding string, dword, expand-string and binary values for the accessor classes.
class RegistryAccessorTest : public RegistryStoreTest {
 protected:
  void SetUp() override {
    Write(kCU, R"(REGEDIT4

[HKEY_CURRENT_USER\Software\Vantora\server]
"Port"=dword:00000050
"Text"="8080"
"Exp"=hex(2):25,54,00
"Bin"=hex:01

[HKEY_CURRENT_USER\Software\Clinidex]
"Root Data Path"="C:\\Clinidex\\Data"
"Empty"=""
"Count"=dword:00000001
)");
  }
};

// With no key open, ReadString yields an empty string and ValueExists yields false instead of
// throwing.
TEST_F(RegistryAccessorTest, OpenKeyRelativeAbsoluteAndCreate) {
  TRegistry reg(store_);
  EXPECT_FALSE(reg.OpenKey("Software\\Missing", false));
  EXPECT_FALSE(reg.HasOpenKey());
  EXPECT_EQ(reg.ReadString("Text"), "");
  EXPECT_FALSE(reg.ValueExists("Text"));

  ASSERT_TRUE(reg.OpenKey("Software", false));
  // A path without a leading backslash is taken relative to the open key, and a leading backslash
  // makes it absolute from the root.
  ASSERT_TRUE(reg.OpenKey("Vantora\\server", false));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Vantora\\server");
  EXPECT_EQ(reg.ReadString("TEXT"), "8080");
  EXPECT_TRUE(reg.ValueExists("text"));
  EXPECT_FALSE(reg.ValueExists("Missing"));
  EXPECT_EQ(reg.ReadString("Missing"), "");

  ASSERT_TRUE(reg.OpenKey("\\Software\\Clinidex", false));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Clinidex");
  EXPECT_EQ(reg.ReadString("Root Data Path"), "C:\\Clinidex\\Data");

  // With create set to true, the missing key is written through the store and is visible to it
  // straight away.
  ASSERT_TRUE(reg.OpenKey("\\Software\\Vantora\\data", true));
  EXPECT_TRUE(store_.KeyExists(kCU, "Software\\Vantora\\Data"));
  // Changing the root closes the current key, and the key just created exists only in the
  // current-user file.
  reg.SetRootKey(kLM);
  EXPECT_FALSE(reg.HasOpenKey());
  EXPECT_FALSE(reg.OpenKey("Software\\Vantora\\data", false));
}

// hex(2) counts as a string type, while dword and binary values throw with a message naming the
// value.
TEST_F(RegistryAccessorTest, ReadStringAcceptsOnlyStringTypes) {
  TRegistry reg(store_);
  ASSERT_TRUE(reg.OpenKey("Software\\Vantora\\server", false));
  EXPECT_EQ(reg.ReadString("Exp"), "%T");
  for (const char* name : {"Port", "Bin"}) {
    try {
      reg.ReadString(name);
      ADD_FAILURE() << name;
    } catch (const ERegistryException& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid data type for '" + std::string(name) + "'");
    }
  }
}

// Sections are paths under the base key, including nested ones with backslashes. Missing sections
// or names give the default, an empty string is returned as it is rather than as the default, and
// a non-string value throws.
TEST_F(RegistryAccessorTest, IniViewReadsSubkeysAsSections) {
  TRegistryIniFile ini(store_, "Software");
  struct Case {
    const char* section;
    const char* name;
    const char* expected;
  } cases[] = {
      {"Clinidex", "Root Data Path", "C:\\Clinidex\\Data"},
      {"clinidex", "ROOT DATA PATH", "C:\\Clinidex\\Data"},
      {"Clinidex", "Empty", ""},
      {"Clinidex", "Missing", "dflt"},
      {"Missing", "Root Data Path", "dflt"},
      {"Vantora\\server", "Text", "8080"},
  };
  for (const Case& c : cases) EXPECT_EQ(ini.ReadString(c.section, c.name, "dflt"), c.expected) << c.name;
  EXPECT_TRUE(ini.SectionExists("Vantora"));
  EXPECT_FALSE(ini.SectionExists("Missing"));
  EXPECT_TRUE(ini.ValueExists("Clinidex", "Empty"));
  EXPECT_THROW(ini.ReadString("Clinidex", "Count", ""), ERegistryException);
}

TEST_F(RegistryStoreTest, IniViewCreatesItsKey) {
  // Constructing an ini view creates its base key in the given root.
  TRegistryIniFile ini(store_, "Software\\Fresh", kLM);
  EXPECT_TRUE(store_.KeyExists(kLM, "Software\\Fresh"));
  EXPECT_EQ(ini.ReadString("S", "v", "d"), "d");
}

TEST(RegistryStoreFolder, DefaultFolderFollowsEnvironment) {
  // Current values are saved first and restored at the end, so later tests see the original
  // environment.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  } saved[] = {{"CXFIX_REGISTRY_DIR", {}}, {"XDG_CONFIG_HOME", {}}, {"HOME", {}}};
  for (Saved& s : saved)
    if (const char* v = std::getenv(s.name)) s.value = v;

  // An empty CXFIX_REGISTRY_DIR counts as unset, and a relative XDG_CONFIG_HOME falls back to
  // HOME/.config; the application subfolder is added to either base but not to an explicit
  // registry folder.
  struct Case {
    const char* registry_dir;
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/r", "/x", "/h", "/r"},
      {"", "/x", "/h", "/x/clinidex-fix"},
      {nullptr, "/x", "/h", "/x/clinidex-fix"},
      {nullptr, "relative", "/h", "/h/.config/clinidex-fix"},
      {nullptr, nullptr, "/h", "/h/.config/clinidex-fix"},
  };
  // A null value unsets the variable, so absent and empty can be tested separately.
  auto set = [](const char* name, const char* value) {
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  for (const Case& c : cases) {
    set("CXFIX_REGISTRY_DIR", c.registry_dir);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(TRegistryStore::DefaultFolder(), fs::path(c.expected));
  }
  // Restores each variable, unsetting any that was absent before the test.
  for (const Saved& s : saved) set(s.name, s.value ? s.value->c_str() : nullptr);
}

}  // namespace
}  // namespace kiln
