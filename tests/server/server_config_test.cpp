/*
 * Checks that ParseServerConfig fills every member from a JSON text, keeps the defaults when an
 * empty object is given, and refuses unusable input by throwing TServerConfigError with a message
 * that names the fault. UserEntry builds a user object from a freshly salted hash, so no test
 * places a clear password in the JSON. The first test reads a full config back through FindUser,
 * TServerPasswordHash::Verify and the per-database rights. The second test runs a table of bad
 * texts through the parser and matches each error message against a fragment.
 */
#include "server/server_config.h"

#include <gtest/gtest.h>

#include <string>

namespace kiln {
namespace {

// Builds one user object as JSON text from a new salt and digest for "pw" with 10 iterations. The
// extra text is spliced in just before the closing brace, so a non-empty extra must begin with a
// comma, as in ", \"rights\": {...}".
std::string UserEntry(const std::string& extra) {
  TServerPasswordRecord record = TServerPasswordHash::Make("pw", 10);
  return R"({"name": "ann", "salt": ")" + TServerPasswordHash::ToHex(record.salt) + R"(", "iterations": 10, "hash": ")" +
         TServerPasswordHash::ToHex(record.digest) + "\"" + extra + "}";
}

TEST(ServerConfig, ReadsEveryMemberAndKeepsDefaults) {
  // An empty object sets no member, so each field shown here keeps its default value.
  TServerConfig defaults = ParseServerConfig("{}");
  EXPECT_EQ(defaults.listen_address, "127.0.0.1");
  EXPECT_EQ(defaults.encryption_password, "quillberrow");
  EXPECT_FALSE(defaults.encryption_required);

  TServerConfig config = ParseServerConfig(R"({
    "listen": "0.0.0.0", "port": 12010,
    "databases": {"main": {"path": "/srv/main"}, "archive": {"path": "/srv/archive"}},
    "users": [)" + UserEntry(R"(, "rights": {"main": ["read", "update"], "archive": ["delete"]})") + R"(],
    "limits": {"max_connections": 5, "blocked_addresses": ["10.0.0.9"], "idle_timeout": 30},
    "encryption": {"required": true, "password": "other"}})");
  EXPECT_EQ(config.port, 12010);
  EXPECT_EQ(config.databases.at("archive"), "/srv/archive");
  EXPECT_EQ(config.max_connections, 5);
  EXPECT_EQ(config.idle_timeout_seconds, 30);
  EXPECT_TRUE(config.IsBlocked("10.0.0.9"));
  EXPECT_FALSE(config.IsBlocked("10.0.0.90"));
  EXPECT_TRUE(config.encryption_required);
  EXPECT_EQ(config.encryption_password, "other");
  const TServerUser* ann = config.FindUser("ann");
  ASSERT_NE(ann, nullptr);
  // User names are compared case-sensitively, so "Ann" does not find "ann".
  EXPECT_EQ(config.FindUser("Ann"), nullptr);
  EXPECT_TRUE(TServerPasswordHash::Verify("pw", ann->password));
  EXPECT_FALSE(TServerPasswordHash::Verify("pW", ann->password));
  const TDatabaseRights& main = ann->rights.at("main");
  // Only the listed rights are set. The JSON word "delete" turns into the remove flag, as the
  // archive check below shows.
  EXPECT_TRUE(main.read && main.update && !main.insert && !main.remove);
  EXPECT_TRUE(ann->rights.at("archive").remove);
}

// One refused input: the JSON text, plus a fragment that the error message must contain.
struct TBadConfigCase {
  const char* name;
  std::string json;
  const char* message_part;
};

TEST(ServerConfig, RefusesWhatItCannotUse) {
  // Declares "main" so that the unknown-right case fails on the word "drop" and not on an unknown
  // database.
  const std::string databases = R"("databases": {"main": {"path": "/srv/main"}}, )";
  const TBadConfigCase cases[] = {
      {"not json", "{", "not a JSON object"},
      {"password in clear", R"({"users": [{"name": "ann", "password": "pw"}]})", "only as salt and hash"},
      {"hash not hex", R"({"users": [{"name": "ann", "salt": "00", "hash": "zz"}]})", "users[0].hash is not hex"},
      {"right on an unknown database", "{\"users\": [" + UserEntry(R"(, "rights": {"main": ["read"]})") + "]}",
       "unknown database 'main'"},
      {"unknown right", "{" + databases + "\"users\": [" + UserEntry(R"(, "rights": {"main": ["drop"]})") + "]}",
       "unknown right 'drop'"},
      {"user twice", "{\"users\": [" + UserEntry("") + ", " + UserEntry("") + "]}", "appears twice"},
      {"port out of range", R"({"port": 70000})", "port is out of range"},
      {"no connections allowed", R"({"limits": {"max_connections": 0}})", "max_connections is out of range"},
      {"database without path", R"({"databases": {"main": {}}})", "databases.main.path is missing"},
  };
  // Each case must throw TServerConfigError. A parse that returns normally is recorded as a
  // failure. An exception of any other type escapes the loop and fails the whole test.
  for (const TBadConfigCase& test : cases) {
    SCOPED_TRACE(test.name);
    try {
      ParseServerConfig(test.json);
      ADD_FAILURE() << "accepted";
    } catch (const TServerConfigError& error) {
      EXPECT_NE(std::string(error.what()).find(test.message_part), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace kiln
