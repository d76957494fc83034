// The registry: keys and values kept in files in the text form that the Windows
// registry editor exports, so that keys exported on Windows can be used as they are.
//
// One file per root in one folder: HKEY_CURRENT_USER.reg and HKEY_LOCAL_MACHINE.reg.
// Both export forms are read: "Windows Registry Editor Version 5.00" (UTF-16 LE with
// byte-order mark; UTF-8 is accepted as well) and "REGEDIT4" (Windows-1252). Files are
// always written in the 5.00 form, UTF-16 LE with byte-order mark, CRLF line ends.
//
// Key paths and value names compare without regard to letter case. A key exists when
// its file names it or names a key below it. "[-key]" and "\"name\"=-" lines delete, as
// they do on import. Comment lines (";") are not kept when a file is rewritten.
//
// Text crosses this interface as Windows-1252; inside a file model it is kept as
// Unicode, so rewriting a file never loses characters that have no Windows-1252 form.
// A file that cannot be parsed is never rewritten: every operation on its root fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

// Failures of the registry layer: a file that cannot be read, parsed or replaced,
// a value of the wrong type.
class ERegistryException : public std::runtime_error {
 public:
  explicit ERegistryException(const std::string& message) : std::runtime_error(message) {}
};

enum class RegistryRoot { HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE };

// "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE".
std::string_view RootName(RegistryRoot root);

// What an accessor asks of a root's file: reading only, or reading and writing.
enum class RegistryAccess { kRead, kReadWrite };

// The kinds of value callers tell apart (REG_SZ, REG_EXPAND_SZ, REG_DWORD,
// REG_BINARY; every other registry type is rdUnknown).
enum class RegistryDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

// One value as read. `text` holds string values (rdString, rdExpandString) in
// Windows-1252; `data` holds the stored bytes of every other type (REG_DWORD as
// 4 bytes little-endian). `type_code` is the registry's own type number.
struct RegistryValue {
  RegistryDataType type = RegistryDataType::rdString;
  std::uint32_t type_code = 1;
  std::string text;
  std::vector<std::uint8_t> data;
};

// TRegistryStore: the two root files in one folder.
//
// Every operation reads the file afresh; nothing is cached. Creating a key rewrites
// the file atomically (temporary file in the same folder, then rename) while holding
// an exclusive lock on the folder, so that concurrent creators (threads or processes)
// do not lose each other's keys; readers never see a half-written file.
// A missing file is an empty root. Failures raise ERegistryException.
//
// Thread-safety: immutable after construction; any method may be called from any
// thread.
class TRegistryStore {
 public:
  explicit TRegistryStore(std::filesystem::path folder);

  // $CXFIX_REGISTRY_DIR when set, else $XDG_CONFIG_HOME/clinidex-fix, else
  // ~/.config/clinidex-fix.
  static std::filesystem::path DefaultFolder();

  const std::filesystem::path& Folder() const { return folder_; }
  std::filesystem::path FileOf(RegistryRoot root) const;

  // Raises ERegistryException unless the root's file can be read (or does not exist)
  // and, for kReadWrite, the file and its folder can be written.
  void CheckAccess(RegistryRoot root, RegistryAccess access) const;

  // `path` is relative to the root ("Software\\Vantora"); leading and trailing
  // backslashes are ignored, and the empty path is the root key, which always exists.
  bool KeyExists(RegistryRoot root, std::string_view path) const;
  // Creates the key when it does not exist (the folder too); the new key takes the
  // spelling of the ancestors that already exist. True when it was created. Raises
  // when the key is missing and the file or its folder cannot be written.
  bool CreateKey(RegistryRoot root, std::string_view path) const;
  // The value `name` ("" is the key's default value) of the key; nullopt when the key
  // or the value does not exist.
  std::optional<RegistryValue> ReadValue(RegistryRoot root, std::string_view path, std::string_view name) const;

 private:
  std::filesystem::path folder_;
};

// TRegistry: an accessor on one key at a time, in the way settings code uses the
// registry: choose a root, open a key (optionally creating it), read values.
//
// OpenKey raises ERegistryException when the root's file cannot be read, or, with
// kReadWrite access, cannot be written (the "permission denied" case); it returns
// false when the key does not exist and may not be created. Reads go to the file each
// time.
//
// Thread-safety: not thread-safe; one accessor per thread.
class TRegistry {
 public:
  explicit TRegistry(TRegistryStore store, RegistryAccess access = RegistryAccess::kReadWrite);

  RegistryRoot RootKey() const { return root_; }
  // Closes the open key.
  void SetRootKey(RegistryRoot root);

  // A path starting with a backslash is taken from the root, any other path from the
  // open key (or the root when none is open).
  bool OpenKey(std::string_view path, bool can_create);
  void CloseKey();
  bool HasOpenKey() const { return open_; }
  // The open key's path below the root, without leading backslash.
  const std::string& CurrentPath() const { return current_path_; }

  // False when no key is open.
  bool ValueExists(std::string_view name) const;
  // The string value `name` of the open key, unchanged; "" when no key is open or the
  // value does not exist. Raises ERegistryException "Invalid data type for '<name>'"
  // when the value is not a string (REG_SZ or REG_EXPAND_SZ).
  std::string ReadString(std::string_view name) const;

 private:
  TRegistryStore store_;
  RegistryAccess access_;
  RegistryRoot root_ = RegistryRoot::HKEY_CURRENT_USER;
  std::string current_path_;
  bool open_ = false;
};

// TRegistryIniFile: an INI-style view of one key: a section is a subkey, an entry a
// value of that subkey.
//
// The constructor opens the key with read-and-write access, creating it when it does
// not exist, and raises ERegistryException as TRegistry::OpenKey does.
//
// Thread-safety: not thread-safe; one view per thread.
class TRegistryIniFile {
 public:
  TRegistryIniFile(TRegistryStore store, std::string_view path,
                   RegistryRoot root = RegistryRoot::HKEY_CURRENT_USER);

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view name) const;
  // `default_value` when the section or the value does not exist; otherwise as
  // TRegistry::ReadString (a non-string value raises).
  std::string ReadString(std::string_view section, std::string_view name, std::string_view default_value) const;

 private:
  std::string SectionPath(std::string_view section) const;

  TRegistryStore store_;
  RegistryRoot root_;
  std::string path_;
};

}  // namespace kiln
