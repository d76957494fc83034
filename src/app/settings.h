// The program's settings, looked up in the registry keys of the target product
// (Vantora: where the target database lives and how it is reached) and of the source
// product (Clinidex: where its list of practices lives). The program writes no values;
// opening a key that does not exist creates it, empty.
//
// Each lookup is an ordered chain of attempts (root, key, value); the first attempt
// that yields a non-empty string wins, otherwise the lookup's default applies:
//   ServerPort          HKCU software\Vantora\server "Port"                   12005
//   ConnectType         HKCU, then HKLM software\Vantora\data "ConnectType"   ""
//   DataDirectory       HKCU, then HKLM software\Vantora\data "Directory"     ""
//   ServerAddress       HKLM software\Vantora, HKLM software\Vantora\Data,
//                       HKCU software\Vantora, each "Server IP"               ""
//   RemoteDatabaseName  HKCU, then HKLM software\Vantora\data "RemoteDatabase",
//                       then HKLM software\Vantora\data "Last Practice"       ""
//   RootDataPath        HKCU Software, section Clinidex, "Root Data Path"      ""
//   SourceUser          HKCU Software, section Clinidex, "Dictionary User"     "user"
//   SourcePassword      HKCU Software, section Clinidex, "Dictionary Password" "marigold"
// The last two are the credentials the source connection sends to a practice's data
// dictionary; a value that exists (even empty) replaces the default.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_store.h"

namespace cxfix {

// Shows a message to the operator and returns when it has been acknowledged.
using MessageBoxHook = std::function<void(const std::string& text)>;

inline constexpr char kRegistryDeniedMessage[] = "Permission to registry denied (002)";
inline constexpr int kDefaultServerPort = 12005;
inline constexpr char kDefaultSourceUser[] = "user";
inline constexpr char kDefaultSourcePassword[] = "marigold";

// One attempt of a lookup chain.
struct TRegistryAttempt {
  kiln::RegistryRoot root;
  const char* key;
  const char* value;
};

// A lookup chain as data, for the lookups below and for showing which attempt
// answered (`clinidex-fix settings`).
struct TRegistryChain {
  const char* lookup;  // "ServerPort", "ConnectType", ...
  std::vector<TRegistryAttempt> attempts;
  const char* default_value;
};
const std::vector<TRegistryChain>& RegistryChains();

// The outcome of one chain: the value and the attempt that gave it (-1: the default).
struct TChainResult {
  std::string value;
  int attempt = -1;
};

// TSettings: the settings lookups over one registry store.
//
// A key that cannot be opened (its file cannot be read or written) is reported
// through the message hook with "Permission to registry denied (002)", reads as
// empty, and the chain goes on. A value that is not a string raises
// kiln::ERegistryException "Invalid data type for '<name>'"; a "Port" that is not
// a whole number raises kiln::EConvertError. Both reach the caller.
// Strings are returned unchanged (no trimming), in Windows-1252.
//
// Thread-safety: the lookups keep no state of their own; they may run on several
// threads when the message hook allows it.
class TSettings {
 public:
  // An empty hook writes the message to standard error.
  explicit TSettings(kiln::TRegistryStore store, MessageBoxHook message_box = {});
  // The store in its default folder (kiln::TRegistryStore::DefaultFolder).
  static TSettings ForDefaultFolder(MessageBoxHook message_box = {});

  const kiln::TRegistryStore& Store() const { return store_; }

  // One attempt: the value as a string, or `default_value` when it is empty.
  std::string ReadRegistryString(kiln::RegistryRoot root, std::string_view key, std::string_view value,
                                 std::string_view default_value) const;

  // Runs a chain of RegistryChains().
  TChainResult Lookup(const TRegistryChain& chain) const;

  int ServerPort() const;
  std::string ConnectType() const;
  std::string DataDirectory() const;
  std::string ServerAddress() const;
  std::string RemoteDatabaseName() const;
  // Raises kiln::ERegistryException when the HKEY_CURRENT_USER file cannot be read
  // or written.
  std::string RootDataPath() const;
  std::string SourceUser() const;
  std::string SourcePassword() const;

 private:
  void ShowMessage(const std::string& text) const;

  kiln::TRegistryStore store_;
  MessageBoxHook message_box_;
};

// The integer conversion of setting texts: optional leading spaces, an optional sign
// and decimal digits that fit a 32-bit integer; anything else (trailing blanks
// included) raises kiln::EConvertError "'<text>' is not a valid integer value".
int StrToInt(const std::string& text);

}  // namespace cxfix
