/*
 * Implements the registry lookups. RegistryChains holds each lookup's ordered attempts as static
 * data, and Chain finds one by name. Lookup tries each attempt through ReadRegistryString and
 * reports which index answered. The typed getters sit on top of that, while the three source
 * values are read through an ini-style view of the current-user root instead. StrToInt converts
 * the port text with a 32-bit range check.
 */
#include "app/settings.h"

#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>

#include "access/database_error.h"

namespace cxfix {

using kiln::RegistryRoot;

namespace {

constexpr RegistryRoot kCurrentUser = RegistryRoot::HKEY_CURRENT_USER;
constexpr RegistryRoot kLocalMachine = RegistryRoot::HKEY_LOCAL_MACHINE;

constexpr char kServerKey[] = "software\\Vantora\\server";
constexpr char kDataKey[] = "software\\Vantora\\data";

}  // namespace

const std::vector<TRegistryChain>& RegistryChains() {
  // A function-local static, built once on the first call and shared by every lookup after that.
  static const std::vector<TRegistryChain> chains = {
      {"ServerPort", {{kCurrentUser, kServerKey, "Port"}}, "12005"},
      {"ConnectType", {{kCurrentUser, kDataKey, "ConnectType"}, {kLocalMachine, kDataKey, "ConnectType"}}, ""},
      {"DataDirectory", {{kCurrentUser, kDataKey, "Directory"}, {kLocalMachine, kDataKey, "Directory"}}, ""},
      {"ServerAddress",
       {{kLocalMachine, "software\\Vantora", "Server IP"},
        {kLocalMachine, "software\\Vantora\\Data", "Server IP"},
        {kCurrentUser, "software\\Vantora", "Server IP"}},
       ""},
      {"RemoteDatabaseName",
       {{kCurrentUser, kDataKey, "RemoteDatabase"},
        {kLocalMachine, kDataKey, "RemoteDatabase"},
        {kLocalMachine, kDataKey, "Last Practice"}},
       ""},
  };
  return chains;
}

// Worked example: for " -12", the space is skipped, the '-' sets negative and moves i to 2, the
// digits give 12, and the result is -12. Empty text, blanks only, or a lone sign leaves valid
// false and throws.
int StrToInt(const std::string& text) {
  std::size_t i = text.find_first_not_of(' ');
  bool negative = false;
  if (i != std::string::npos && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool valid = i != std::string::npos && i < text.size();
  std::int64_t magnitude = 0;
  for (; valid && i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      valid = false;
      break;
    }
    magnitude = magnitude * 10 + (text[i] - '0');
    // The limit is INT32_MAX + 1, so "-2147483648" still passes here, while "2147483648" is
    // refused by the check after the loop. The loop stops right after the limit is crossed, so
    // magnitude cannot overflow.
    if (magnitude > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) valid = false;
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  if (!valid || value > std::numeric_limits<std::int32_t>::max())
    throw kiln::EConvertError("'" + text + "' is not a valid integer value");
  return static_cast<int>(value);
}

TSettings::TSettings(kiln::TRegistryStore store, MessageBoxHook message_box)
    : store_(std::move(store)), message_box_(std::move(message_box)) {}

TSettings TSettings::ForDefaultFolder(MessageBoxHook message_box) {
  return TSettings(kiln::TRegistryStore(kiln::TRegistryStore::DefaultFolder()), std::move(message_box));
}

void TSettings::ShowMessage(const std::string& text) const {
  if (message_box_)
    message_box_(text);
  else
    std::cerr << text << '\n';
}

std::string TSettings::ReadRegistryString(RegistryRoot root, std::string_view key, std::string_view value,
                                          std::string_view default_value) const {
  // Each attempt opens its own registry object on the shared store.
  kiln::TRegistry registry(store_, kiln::RegistryAccess::kReadWrite);
  bool opened = false;
  try {
    registry.SetRootKey(root);
    opened = registry.OpenKey(key, true);
  } catch (const kiln::ERegistryException&) {
    ShowMessage(kRegistryDeniedMessage);
  }
  std::string text = opened ? registry.ReadString(value) : std::string();
  // An unopened key and an empty value both give the default.
  return text.empty() ? std::string(default_value) : text;
}

static const TRegistryChain& Chain(const char* lookup) {
  for (const TRegistryChain& chain : RegistryChains())
    if (std::string_view(chain.lookup) == lookup) return chain;
  // Asking for a name that is not in RegistryChains is a programming error, not a registry
  // condition.
  throw std::logic_error(std::string("no registry chain ") + lookup);
}

TChainResult TSettings::Lookup(const TRegistryChain& chain) const {
  for (std::size_t i = 0; i < chain.attempts.size(); ++i) {
    const TRegistryAttempt& attempt = chain.attempts[i];
    std::string text = ReadRegistryString(attempt.root, attempt.key, attempt.value, "");
    // The index tells which attempt answered. ConnectType found only under HKEY_LOCAL_MACHINE
    // gives attempt 1.
    if (!text.empty()) return {std::move(text), static_cast<int>(i)};
  }
  // When no attempt yields text, the chain's default comes back with attempt -1.
  return {chain.default_value, -1};
}

int TSettings::ServerPort() const {
  TChainResult port = Lookup(Chain("ServerPort"));
  // The default is recognised by attempt -1, so the constant is used without parsing. A stored
  // port that is not a whole number throws from StrToInt.
  return port.attempt < 0 ? kDefaultServerPort : StrToInt(port.value);
}

std::string TSettings::ConnectType() const { return Lookup(Chain("ConnectType")).value; }
std::string TSettings::DataDirectory() const { return Lookup(Chain("DataDirectory")).value; }
std::string TSettings::ServerAddress() const { return Lookup(Chain("ServerAddress")).value; }
std::string TSettings::RemoteDatabaseName() const { return Lookup(Chain("RemoteDatabaseName")).value; }

std::string TSettings::RootDataPath() const {
  // These three values come from section Clinidex of the ini-style view under Software, not from a
  // chain, so they have no attempt index.
  kiln::TRegistryIniFile ini(store_, "Software", kCurrentUser);
  return ini.ReadString("Clinidex", "Root Data Path", "");
}

std::string TSettings::SourceUser() const {
  kiln::TRegistryIniFile ini(store_, "Software", kCurrentUser);
  return ini.ReadString("Clinidex", "Dictionary User", kDefaultSourceUser);
}

std::string TSettings::SourcePassword() const {
  kiln::TRegistryIniFile ini(store_, "Software", kCurrentUser);
  return ini.ReadString("Clinidex", "Dictionary Password", kDefaultSourcePassword);
}

}  // namespace cxfix
