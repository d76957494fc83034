/*
 * Reads the server's JSON configuration into a TServerConfig and throws TServerConfigError, with
 * the path of the bad member such as "users[2].salt", on any malformed value. ParseServerConfig
 * reads the root's members in a fixed order, whatever their order in the text: listen, port,
 * databases, limits, encryption, then users. Users come last because each user's rights are
 * checked against the databases already read and each name against the users before it. Members
 * left out keep TServerConfig's defaults. LoadServerConfig reads a whole file and hands its text
 * to ParseServerConfig.
 */
#include "server/server_config.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kiln {
namespace {

using nlohmann::json;

[[noreturn]] void Fail(const std::string& what) { throw TServerConfigError("server configuration: " + what); }

// Returns null when the member is absent; callers check that the value is an object first where
// that matters.
const json* Member(const json& object, const char* name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

template <typename T>
T Get(const json& value, const std::string& where) {
  try {
    // A value of another JSON type, such as a number where text is expected, throws
    // json::exception, turned into a configuration error that names where.
    return value.get<T>();
  } catch (const json::exception&) {
    Fail(where + " has the wrong type");
  }
}

int GetCount(const json& value, const std::string& where, int low, int high) {
  // Only integers pass, so 3.0 is refused; the range check runs on the long long before it narrows
  // to int. Example: port 70000 against 0..65535 fails as out of range.
  if (!value.is_number_integer()) Fail(where + " must be a whole number");
  long long number = value.get<long long>();
  if (number < low || number > high) Fail(where + " is out of range");
  return static_cast<int>(number);
}

std::string GetHex(const json& user, const char* name, const std::string& where) {
  const json* value = Member(user, name);
  if (value == nullptr) Fail(where + "." + name + " is missing");
  std::string bytes;
  // A missing member, a non-string and text that FromHex refuses each give their own message.
  if (!TServerPasswordHash::FromHex(Get<std::string>(*value, where + "." + name), bytes)) {
    Fail(where + "." + name + " is not hex");
  }
  return bytes;
}

TDatabaseRights ReadRights(const json& list, const std::string& where) {
  if (!list.is_array()) Fail(where + " must be a list");
  TDatabaseRights rights;
  for (const json& item : list) {
    std::string right = Get<std::string>(item, where);
    // Repeating a right is allowed; an empty list grants nothing. "delete" sets the remove field.
    if (right == "read") rights.read = true;
    else if (right == "insert") rights.insert = true;
    else if (right == "update") rights.update = true;
    else if (right == "delete") rights.remove = true;
    else Fail(where + ": unknown right '" + right + "'");
  }
  return rights;
}

TServerUser ReadUser(const json& entry, const TServerConfig& config, std::size_t index) {
  std::string where = "users[" + std::to_string(index) + "]";
  if (!entry.is_object()) Fail(where + " must be an object");
  TServerUser user;
  const json* name = Member(entry, "name");
  if (name == nullptr) Fail(where + ".name is missing");
  user.name = Get<std::string>(*name, where + ".name");
  if (user.name.empty() || user.name.size() > 255) Fail(where + ".name must have 1 to 255 characters");
  // config holds only the users already read, so entry i is compared with entries 0 to i-1.
  if (config.FindUser(user.name) != nullptr) Fail(where + ": user '" + user.name + "' appears twice");
  // A plain password member is refused outright rather than ignored.
  if (Member(entry, "password") != nullptr) Fail(where + ": passwords are kept only as salt and hash");
  user.password.salt = GetHex(entry, "salt", where);
  user.password.digest = GetHex(entry, "hash", where);
  const json* iterations = Member(entry, "iterations");
  user.password.iterations = iterations == nullptr
                                 ? TServerPasswordHash::kIterations
                                 : static_cast<std::uint32_t>(GetCount(*iterations, where + ".iterations", 1,
                                                                       std::numeric_limits<int>::max()));
  if (const json* rights = Member(entry, "rights")) {
    if (!rights->is_object()) Fail(where + ".rights must be an object");
    for (const auto& [database, list] : rights->items()) {
      // A database the user's rights do not list gets no entry for that user.
      if (!config.databases.contains(database)) Fail(where + ".rights: unknown database '" + database + "'");
      user.rights[database] = ReadRights(list, where + ".rights." + database);
    }
  }
  return user;
}

void ReadDatabases(const json& databases, TServerConfig& config) {
  if (!databases.is_object()) Fail("databases must be an object");
  for (const auto& [name, entry] : databases.items()) {
    // A non-object entry is reported as a missing path.
    const json* path = entry.is_object() ? Member(entry, "path") : nullptr;
    if (path == nullptr) Fail("databases." + name + ".path is missing");
    config.databases[name] = Get<std::string>(*path, "databases." + name + ".path");
  }
}

void ReadLimits(const json& limits, TServerConfig& config) {
  if (!limits.is_object()) Fail("limits must be an object");
  if (const json* value = Member(limits, "max_connections")) {
    config.max_connections = GetCount(*value, "limits.max_connections", 1, 100000);
  }
  if (const json* value = Member(limits, "idle_timeout")) {
    // The upper bound is one year in seconds; 0 makes TRemoteServer use its 3600-second fallback.
    config.idle_timeout_seconds = GetCount(*value, "limits.idle_timeout", 0, 24 * 3600 * 365);
  }
  if (const json* value = Member(limits, "blocked_addresses")) {
    config.blocked_addresses = Get<std::vector<std::string>>(*value, "limits.blocked_addresses");
  }
}

void ReadEncryption(const json& encryption, TServerConfig& config) {
  if (!encryption.is_object()) Fail("encryption must be an object");
  if (const json* value = Member(encryption, "required")) {
    config.encryption_required = Get<bool>(*value, "encryption.required");
  }
  if (const json* value = Member(encryption, "password")) {
    config.encryption_password = Get<std::string>(*value, "encryption.password");
  }
}

}  // namespace

const TServerUser* TServerConfig::FindUser(std::string_view name) const {
  auto found = std::find_if(users.begin(), users.end(), [&](const TServerUser& user) { return user.name == name; });
  return found == users.end() ? nullptr : &*found;
}

bool TServerConfig::IsBlocked(std::string_view address) const {
  // Exact, case-sensitive text comparison: an entry matches only when written the same way as the
  // address it is checked against.
  return std::find(blocked_addresses.begin(), blocked_addresses.end(), address) != blocked_addresses.end();
}

TServerConfig ParseServerConfig(std::string_view json_text) {
  // With exceptions off, a syntax error yields a discarded value instead of throwing, so every
  // failure leaves through Fail.
  json root = json::parse(json_text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) Fail("not a JSON object");
  TServerConfig config;
  if (const json* value = Member(root, "listen")) config.listen_address = Get<std::string>(*value, "listen");
  if (const json* value = Member(root, "port")) config.port = static_cast<std::uint16_t>(GetCount(*value, "port", 0, 65535));
  if (const json* value = Member(root, "databases")) ReadDatabases(*value, config);
  if (const json* value = Member(root, "limits")) ReadLimits(*value, config);
  if (const json* value = Member(root, "encryption")) ReadEncryption(*value, config);
  if (const json* users = Member(root, "users")) {
    if (!users->is_array()) Fail("users must be a list");
    for (std::size_t i = 0; i < users->size(); ++i) config.users.push_back(ReadUser((*users)[i], config, i));
  }
  return config;
}

TServerConfig LoadServerConfig(const std::string& path) {
  // Binary mode passes the file's bytes to the parser unchanged.
  std::ifstream file(path, std::ios::binary);
  if (!file) Fail("cannot read " + path);
  std::ostringstream text;
  text << file.rdbuf();
  return ParseServerConfig(text.str());
}

}  // namespace kiln
