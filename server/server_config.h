// TServerConfig: what kilnsrv serves and to whom, read from a JSON file.
//
//   {
//     "listen": "127.0.0.1", "port": 12005,
//     "databases": { "main": { "path": "/srv/kiln/main" } },
//     "users": [ { "name": "ann", "salt": "<hex>", "iterations": 20000, "hash": "<hex>",
//                  "rights": { "main": ["read", "insert", "update", "delete"] } } ],
//     "limits": { "max_connections": 64, "blocked_addresses": ["10.0.0.9"],
//                 "idle_timeout": 3600 },
//     "encryption": { "required": false, "password": "quillberrow" }
//   }
//
// Every member is optional; the defaults are those of TServerConfig. Passwords are
// kept only as salted hashes (see TServerPasswordHash). A client names databases
// only by these names; their paths never come from the wire. An idle time-out of 0
// waits without limit. Malformed input throws TServerConfigError naming the member.
//
// Thread-safety: a plain value; the server reads it from many threads, never writes.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/server_password_hash.h"

namespace kiln {

class TServerConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TDatabaseRights {
  bool read = false;
  bool insert = false;
  bool update = false;
  bool remove = false;  // "delete"
};

struct TServerUser {
  std::string name;
  TServerPasswordRecord password;
  std::map<std::string, TDatabaseRights> rights;  // by database name
};

struct TServerConfig {
  std::string listen_address = "127.0.0.1";
  std::uint16_t port = 12005;
  std::map<std::string, std::string> databases;  // name -> path
  std::vector<TServerUser> users;
  int max_connections = 64;
  std::vector<std::string> blocked_addresses;  // numeric, as the peer's address prints
  int idle_timeout_seconds = 3600;
  bool encryption_required = false;
  std::string encryption_password = "quillberrow";

  // nullptr when no user has that name (names compare exactly).
  const TServerUser* FindUser(std::string_view name) const;
  bool IsBlocked(std::string_view address) const;
};

TServerConfig ParseServerConfig(std::string_view json_text);
TServerConfig LoadServerConfig(const std::string& path);

}  // namespace kiln
