/*
 * Runs a TRemoteServer on a loopback port the system picks and drives it with TRemoteConnection
 * clients, or with RawRequest for hand-built frames. The tests check the connect, login, session,
 * reconnect, idle, admission and stop rules. The fixture's config holds one user with read rights
 * on 'main', and each StartServer builds a fresh server from the current config_, so tests change
 * config_ first. Server messages go to log_, which tests read only through StopAndLog, after the
 * server threads have stopped. Counts of log lines then show how many logins, refusals and
 * reconnects the server saw.
 */
#include "server/remote_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/lock/lock_test_support.h"
#include "engine/table/table_format_support.h"
#include "remote/remote_connection.h"
#include "remote/remote_request_names.h"
#include "remote/remote_transfer.h"

namespace kiln {
namespace {

using namespace std::chrono_literals;

constexpr char kUser[] = "ann";
constexpr char kPassword[] = "Secret-7t9";

// The condition is checked before each 10 ms sleep, so one that is already true returns at once;
// false means the limit passed without it becoming true.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  // The search restarts one byte after each match, so overlapping matches count: 'aa' occurs twice
  // in 'aaa'.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A server on an ephemeral loopback port with one user, and clients for it. The log is
// read only after Stop, when no server thread writes to it any more.
class RemoteServerTest : public ::testing::Test {
 protected:
  RemoteServerTest() {
    // Port 0 lets the system choose, and Settings reads the actual port back from the server; the
    // test that opens 'main' points it at a temporary folder first.
    config_.port = 0;
    config_.databases["main"] = "/nonexistent/main";
    TServerUser user;
    user.name = kUser;
    user.password = TServerPasswordHash::Make(kPassword, 1000);
    user.rights["main"] = {.read = true};
    config_.users.push_back(user);
  }

  void StartServer() {
    // Assigning server_ destroys any previous server; the tests that loop over configurations stop
    // each one before this.
    server_ = std::make_unique<TRemoteServer>(config_, log_);
    server_->Start();
  }

  std::string StopAndLog() {
    server_->Stop();
    return log_.str();
  }

  TRemoteConnectionSettings Settings(bool encryption = false) const {
    TRemoteConnectionSettings settings;
    settings.remote.address = "127.0.0.1";
    settings.remote.port = server_->Port();
    settings.remote.timeout = 5;
    settings.remote.encryption = encryption;
    settings.remote.user = kUser;
    settings.remote.password = kPassword;
    return settings;
  }

  std::unique_ptr<TRemoteConnection> Client(bool encryption = false) {
    return std::make_unique<TRemoteConnection>(engine_, Settings(encryption));
  }

  // Sends one plain request on a socket of its own and returns the reply's result code
  // (-1 when no reply came).
  int RawRequest(std::uint16_t code, const std::function<void(TRemoteMessageBuilder&)>& values) {
    TDataSocket socket;
    // A socket of its own keeps the raw frame apart from any client's stream; the request is
    // plain, at level 0 and version 0, and signed with the engine's digest.
    if (socket.Open("127.0.0.1", std::to_string(server_->Port())) != 0) return -1;
    TRemoteMessageBuilder request;
    request.Begin(code);
    values(request);
    std::vector<std::uint8_t> frame;
    if (request.Finish(0, 0, nullptr, engine_.SignatureDigest(), frame) != 0) return -1;
    if (SendMessage(socket, frame, {}) != 0) return -1;
    TTransferOptions options;
    options.timeout_ms = 5000;
    std::vector<std::uint8_t> reply_frame;
    if (ReceiveMessage(socket, engine_.SignatureDigest(), options, reply_frame).status != TReceiveStatus::Ok) return -1;
    TRemoteMessageReader reply;
    if (reply.Parse(std::move(reply_frame), nullptr) != 0) return -1;
    // The reply's code field carries the result, 0 when the server accepted the request, and -1
    // above marks a missing reply.
    return reply.Code();
  }

  static void Introduction(TRemoteMessageBuilder& request, std::int64_t version, std::optional<std::int32_t> session,
                           std::string_view identity) {
    // Fields in order: the client version, a session id only when one is given, a byte 0, the
    // identity string and a uint32 1.
    request.AddNumber<std::int64_t>(version);
    if (session) request.AddNumber<std::int32_t>(*session);
    request.AddNumber<std::uint8_t>(0);
    request.AddValue(identity);
    request.AddNumber<std::uint32_t>(1);
  }

  TServerConfig config_;
  std::ostringstream log_;
  std::unique_ptr<TRemoteServer> server_;
  // Clients and raw requests take their signature digest from this engine.
  TDataEngine engine_;
};

TEST_F(RemoteServerTest, ConnectLoginSettingsAndLogoutPlainAndEncrypted) {
  StartServer();
  for (bool encryption : {false, true}) {
    SCOPED_TRACE(encryption ? "encrypted" : "plain");
    auto client = Client(encryption);
    client->Connect();
    EXPECT_GT(client->ServerSessionId(), 0);
    EXPECT_EQ(client->ServerVersion(), 42600);
    EXPECT_EQ(client->ServerEdition(), 3);
    client->Login();
    EXPECT_TRUE(client->LoggedIn());
    // Session settings need a login, so this request passing shows Login took effect for both the
    // plain and the encrypted client.
    client->SendSessionParams({.lock_retry_count = 3, .lock_wait_time = 250});
    client->Logout();
  }
  EXPECT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 0; })) << "logout closes the connection";
  std::string log = StopAndLog();
  // One login and one logout line per run, and there are two runs.
  EXPECT_EQ(Occurrences(log, "login 127.0.0.1 user 'ann'"), 2) << log;
  EXPECT_EQ(Occurrences(log, "logout 127.0.0.1 user 'ann'"), 2) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << "the log never shows a password";
}

TEST_F(RemoteServerTest, RequestsBeforeLoginAndUnknownRequestsAreRefusedAndTheConnectionStays) {
  StartServer();
  auto client = Client();
  client->Connect();
  // The refusal before login leaves the connection open, as Login on it succeeds next.
  EXPECT_EQ(test::EngineCodeOf([&] { client->SendSessionParams({}); }), KILN_REMOTEINVLOGIN);
  client->Login();
  EKilnEngineError error(EngineErrorContext{});
  // Request code 50 is sent with no values; the refusal carries the logged-in user in its context
  // and the request's name in its detail.
  EXPECT_EQ(test::EngineCodeOf(
                [&] {
                  client->BeginRequest(50);
                  client->FinishRequest();
                  client->Exchange();
                },
                &error),
            KILN_REMOTEINVREQUEST);
  EXPECT_EQ(error.Context().user, kUser);
  EXPECT_NE(error.ErrDetail().find("REQUEST_GETTABLENAMES"), std::string::npos) << error.ErrDetail();
  EXPECT_EQ(test::EngineCodeOf([&] { client->SendSessionParams({}); }), 0) << "the connection is still usable";
  client->Logout();
}

struct TLoginCase {
  const char* name;
  const char* user;
  const char* password;
};

TEST_F(RemoteServerTest, InvalidLoginFailsAfterThreeTries) {
  const TLoginCase cases[] = {
      {"wrong password", kUser, "Wrong-pass-1"},
      {"unknown user", "bob", kPassword},
      {"empty password", kUser, ""},
  };
  StartServer();
  for (const TLoginCase& test : cases) {
    SCOPED_TRACE(test.name);
    TRemoteConnectionSettings settings = Settings();
    settings.remote.user.clear();
    settings.remote.password.clear();
    TRemoteConnection client(engine_, settings);
    int asked = 0;
    // The settings hold no user or password, so Login asks the hook, once per try; after the third
    // failure Login ends with KILN_REMOTEINVLOGIN.
    client.SetHooks({.login = [&]() -> std::optional<TRemoteLogin> {
      ++asked;
      return TRemoteLogin{test.user, test.password};
    }});
    client.Connect();
    EXPECT_EQ(test::EngineCodeOf([&] { client.Login(); }), KILN_REMOTEINVLOGIN);
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(client.LoggedIn());
  }
  std::string log = StopAndLog();
  // Three cases of three tries give nine 'login failed' lines, one per case marked as the last
  // try, and neither password may appear.
  EXPECT_EQ(Occurrences(log, "login failed"), 9) << log;
  EXPECT_EQ(Occurrences(log, "(try 3 of 3)"), 3) << log;
  EXPECT_EQ(log.find("Wrong-pass-1"), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

struct TAdmissionCase {
  const char* name;
  std::function<void(TServerConfig&)> configure;
  bool encryption;
  int occupying_clients;  // connected and logged in before the one under test
  EngineErrorCode expected;
};

TEST_F(RemoteServerTest, ConnectRequestsAreAdmittedOrRefused) {
  const TAdmissionCase cases[] = {
      {"ordinary", [](TServerConfig&) {}, false, 0, 0},
      {"at the connection limit", [](TServerConfig& c) { c.max_connections = 2; }, false, 2, KILN_REMOTEMAXCONNECT},
      {"below the connection limit", [](TServerConfig& c) { c.max_connections = 2; }, false, 1, 0},
      {"blocked address", [](TServerConfig& c) { c.blocked_addresses = {"10.1.1.1", "127.0.0.1"}; }, false, 0,
       KILN_REMOTEADDRESSBLOCK},
      {"other address blocked", [](TServerConfig& c) { c.blocked_addresses = {"10.1.1.1"}; }, false, 0, 0},
      {"encryption required, plain client", [](TServerConfig& c) { c.encryption_required = true; }, false, 0,
       KILN_REMOTEENCRYPTREQ},
      {"encryption required, encrypted client", [](TServerConfig& c) { c.encryption_required = true; }, true, 0, 0},
  };
  // Each case starts a server from a fresh copy of the base config; the occupying clients connect
  // and log in first, so they count against max_connections.
  TServerConfig base = config_;
  for (const TAdmissionCase& test : cases) {
    SCOPED_TRACE(test.name);
    config_ = base;
    test.configure(config_);
    StartServer();
    std::vector<std::unique_ptr<TRemoteConnection>> occupying;
    for (int i = 0; i < test.occupying_clients; ++i) {
      occupying.push_back(Client(test.encryption));
      occupying.back()->Connect();
      occupying.back()->Login();
    }
    auto client = Client(test.encryption);
    EXPECT_EQ(test::EngineCodeOf([&] {
                client->Connect();
                client->Login();
              }),
              test.expected);
    // The client under test stays connected only when admission succeeded.
    EXPECT_EQ(client->Connected(), test.expected == 0);
    // Stopping before the next StartServer ends this server's connections; the occupying clients
    // are destroyed at the end of the iteration.
    server_->Stop();
  }
}

TEST_F(RemoteServerTest, TheLimitCountsOnlyLiveConnections) {
  config_.max_connections = 1;
  StartServer();
  for (int round = 0; round < 3; ++round) {
    auto client = Client();
    ASSERT_EQ(test::EngineCodeOf([&] { client->Connect(); }), 0) << "round " << round;
    client->Login();
    client->Logout();
    // Each round waits until the logged-out connection is gone, so a limit of 1 admits the next
    // round.
    ASSERT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 0; }));
  }
  auto refused = Client();
  // This client takes the only slot and keeps it, so the next Connect exceeds the limit.
  ASSERT_EQ(test::EngineCodeOf([&] { refused->Connect(); }), 0);
  EXPECT_EQ(test::EngineCodeOf([&] { Client()->Connect(); }), KILN_REMOTEMAXCONNECT);
}

struct TRawIntroductionCase {
  const char* name;
  std::uint16_t code;
  std::int64_t version;
  std::optional<std::int32_t> session;
  int expected;
};

TEST_F(RemoteServerTest, IntroductionsAreCheckedBeforeAnythingElse) {
  // 40000 and 42600 are accepted while 39999 and 50000 are refused. A reconnect naming a session
  // that was never made, and a login before any connect, are both invalid requests.
  const TRawIntroductionCase cases[] = {
      {"this version", REQUEST_CONNECTPARAMS, 42600, std::nullopt, 0},
      {"another 4.x version", REQUEST_CONNECTPARAMS, 40000, std::nullopt, 0},
      {"older client", REQUEST_CONNECTPARAMS, 39999, std::nullopt, KILN_REMOTEVERSION},
      {"newer client", REQUEST_CONNECTPARAMS, 50000, std::nullopt, KILN_REMOTEVERSION},
      {"reconnect to no session", REQUEST_RECONNECT, 42600, 12345, KILN_REMOTEINVREQUEST},
      {"login before connecting", REQUEST_LOGIN, 42600, std::nullopt, KILN_REMOTEINVREQUEST},
  };
  StartServer();
  for (const TRawIntroductionCase& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(RawRequest(test.code,
                         [&](TRemoteMessageBuilder& request) {
                           Introduction(request, test.version, test.session, "probe1");
                         }),
              test.expected);
  }
  std::string log = StopAndLog();
  EXPECT_EQ(Occurrences(log, "refused 127.0.0.1: 11286"), 2) << log;
}

TEST_F(RemoteServerTest, ReconnectKeepsTheSessionAndItsLogin) {
  StartServer();
  auto client = Client();
  client->Connect();
  client->Login();
  std::int32_t session = client->ServerSessionId();

  // Someone else naming the same session gets nothing.
  EXPECT_EQ(RawRequest(REQUEST_RECONNECT,
                       [&](TRemoteMessageBuilder& request) { Introduction(request, 42600, session, "intruder1"); }),
            KILN_REMOTEINVREQUEST);

  // DropConnections cuts the sockets but keeps the session and its login, so the client's next
  // request has to reconnect.
  server_->DropConnections();
  ASSERT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 0; }));
  int reconnects = 0;
  // The hook returning true lets the client reconnect; counting its calls shows that exactly one
  // reconnect happened.
  client->SetHooks({.reconnect = [&] {
    ++reconnects;
    return true;
  }});
  // Session settings need a logged-in session: passing shows the login survived.
  EXPECT_EQ(test::EngineCodeOf([&] { client->SendSessionParams({.progress_steps = 10}); }), 0);
  EXPECT_EQ(reconnects, 1);
  // The same session id shows the reconnect joined the old session rather than starting a new one.
  EXPECT_EQ(client->ServerSessionId(), session);
  client->Logout();
  ASSERT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 0; }));

  // After logout the session is gone.
  EXPECT_EQ(test::EngineCodeOf([&] { client->Reconnect(); }), KILN_REMOTEINVREQUEST);
  std::string log = StopAndLog();
  // Exactly one reconnect line and one lost-connection line name this session, so the intruder's
  // refused request added neither.
  EXPECT_EQ(Occurrences(log, "reconnect 127.0.0.1 session " + std::to_string(session)), 1) << log;
  EXPECT_EQ(Occurrences(log, "connection lost: 127.0.0.1 session " + std::to_string(session)), 1) << log;
}

TEST_F(RemoteServerTest, ADatabaseHandleOfTheServersEngineSurvivesAReconnect) {
  testing::TTempDir folder;
  config_.databases["main"] = folder.Path();
  StartServer();
  auto client = Client();
  client->Connect();
  client->Login();
  // The temporary folder lets REQUEST_OPENDATADIR open 'main'; the reply gives a uint32 handle
  // followed by a uint8.
  client->BeginRequest(REQUEST_OPENDATADIR);
  client->AddValue(std::string_view("main"));
  client->AddNumber<std::uint8_t>(0);
  client->FinishRequest();
  client->Exchange();
  auto database = client->ReadNumber<std::uint32_t>();
  EXPECT_EQ(client->ReadNumber<std::uint8_t>(), 0) << "locking works in the database folder";
  // Sends the handle with REQUEST_GETTABLENAMES and reads back the int32 count, which is 0 for the
  // empty folder.
  auto table_count = [&] {
    client->BeginRequest(REQUEST_GETTABLENAMES);
    client->AddNumber(database);
    client->FinishRequest();
    client->Exchange();
    return client->ReadNumber<std::int32_t>();
  };
  EXPECT_EQ(table_count(), 0);

  server_->DropConnections();
  ASSERT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 0; }));
  // The first exchange after the drop triggers the reconnect, and a count of 0 again shows the
  // server still maps the old handle to this database.
  client->SetHooks({.reconnect = [] { return true; }});
  EXPECT_EQ(table_count(), 0) << "the handle names the same database after the reconnect";
  client->Logout();
  StopAndLog();
}

TEST_F(RemoteServerTest, IdleConnectionsAreClosed) {
  // With a one-second limit, the connection must survive 300 ms and be gone only after at least
  // 900 ms.
  config_.idle_timeout_seconds = 1;
  StartServer();
  auto client = Client();
  client->Connect();
  client->Login();
  auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->ConnectionCount(), 1) << "closed before the time-out";
  ASSERT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  // The session waits for a reconnect.
  EXPECT_EQ(test::EngineCodeOf([&] { client->SendSessionParams({}); }), 0);
  client->Logout();
  std::string log = StopAndLog();
  EXPECT_EQ(Occurrences(log, "idle time-out: 127.0.0.1"), 1) << log;
}

TEST_F(RemoteServerTest, StopEndsEveryConnection) {
  StartServer();
  std::vector<std::unique_ptr<TRemoteConnection>> clients;
  for (int i = 0; i < 3; ++i) {
    // The second client uses encryption, so Stop is checked against plain, encrypted and
    // not-logged-in connections.
    clients.push_back(Client(i == 1));
    clients.back()->Connect();
    if (i != 2) clients.back()->Login();  // one stays waiting for its login
  }
  ASSERT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 3; }));
  auto started = std::chrono::steady_clock::now();
  server_->Stop();
  // Stop must end all three open connections within two seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(server_->ConnectionCount(), 0);
  for (auto& client : clients) {
    EngineErrorCode code = test::EngineCodeOf([&] { client->SendSessionParams({}); });
    // After the stop the client cannot reach the server, and either code is accepted for that.
    EXPECT_TRUE(code == KILN_REMOTECOMMLOST || code == KILN_REMOTECONNECT) << code;
  }
  server_->Stop();  // a second stop does nothing
}

// The ping thread and the user share one connection: with the lock, their frames never
// interleave, and the server answers every request of the user's.
TEST_F(RemoteServerTest, PingsFromAnotherThreadAndRequestsShareTheConnection) {
  constexpr int kRounds = 200;
  StartServer();
  for (bool encryption : {false, true}) {
    SCOPED_TRACE(encryption ? "encrypted" : "plain");
    auto client = Client(encryption);
    client->Connect();
    client->Login();
    int pings_sent = 0;
    // 200 pings on another thread race 200 session-settings requests on this one; pings_sent is
    // written only by the pinger thread and read after join.
    std::thread pinger([&] {
      for (int i = 0; i < kRounds; ++i) pings_sent += client->Ping() ? 1 : 0;
    });
    int answered = 0;
    for (int i = 0; i < kRounds; ++i) {
      // progress_steps changes with each request, so consecutive frames differ.
      answered += test::EngineCodeOf([&] { client->SendSessionParams({.progress_steps = static_cast<std::uint16_t>(i % 100)}); }) == 0;
    }
    pinger.join();
    EXPECT_EQ(pings_sent, kRounds);
    EXPECT_EQ(answered, kRounds);
    client->Logout();
  }
  std::string log = StopAndLog();
  EXPECT_EQ(Occurrences(log, "logout 127.0.0.1 user 'ann'"), 2) << log;
  // For both the plain and the encrypted run, the log must show the two logouts and none of these
  // error lines.
  EXPECT_EQ(log.find("malformed"), std::string::npos) << log;
  EXPECT_EQ(log.find("not a request"), std::string::npos) << log;
  EXPECT_EQ(log.find("connection lost"), std::string::npos) << log;
}

}  // namespace
}  // namespace kiln
