/*
 * Runs a real TRemoteServer on a loopback port the system chooses and drives TKilnSession in
 * remote mode against it. The tests cover login by properties or by the OnRemoteLogin event, ping
 * scheduling, the trace and progress events, and the reconnect event. The fixture starts the
 * server in its constructor with one user, 'ann', and the server writes its log to log_, which
 * tests read only after Stop. TearDown deactivates the TKilnEngine singleton that every session
 * here works through.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>

#include "access/kiln_engine_component.h"
#include "access/kiln_session.h"
#include "engine/table/table_format_support.h"
#include "server/remote_server.h"

namespace kiln {
namespace {

using test::EngineCodeOf;

// Overlapping matches count too, since each search restarts one character after the last match,
// not after its end.
int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

struct TRemoteSessionCase {
  const char* name;
  const char* user;      // RemoteUser
  const char* password;  // RemotePassword
  // OnRemoteLogin's answer; nullptr: no handler.
  const char* login_event_password;
  // 0 means activation must succeed; any other value is the engine code it must fail with.
  EngineErrorCode expected;
};

// A server on an ephemeral loopback port knows "ann"; each case activates and
// deactivates a remote session against it. The log is read after Stop.
class KilnRemoteSession : public ::testing::Test {
 protected:
  KilnRemoteSession() {
    TServerConfig config;
    // Port 0 lets the server pick a free port, which tests read back with Port().
    config.port = 0;
    TServerUser user;
    user.name = "ann";
    user.password = TServerPasswordHash::Make("Secret-7t9", 1000);
    config.users.push_back(user);
    server_ = std::make_unique<TRemoteServer>(config, log_);
    server_->Start();
  }
  void TearDown() override { TKilnEngine::Instance().SetActive(false); }

  std::ostringstream log_;
  std::unique_ptr<TRemoteServer> server_;
};

TEST_F(KilnRemoteSession, ActivationLogsInAndDeactivationLogsOut) {
  // Two cases succeed and log in once each. Of the failures, only the wrong password reaches the
  // server as a login attempt; a declining event and a session with no login data end on the
  // client, as the single "login failed" at the end shows.
  const TRemoteSessionCase cases[] = {
      {"properties", "ann", "Secret-7t9", nullptr, 0},
      {"login event", "", "", "Secret-7t9", 0},
      {"wrong password", "ann", "nope", nullptr, KILN_REMOTEINVLOGIN},
      {"login event declines", "", "", "", KILN_REMOTEINVLOGIN},
      {"no login data", "", "", nullptr, KILN_REMOTEINVLOGIN},
  };
  // Activating the default session first fixes the engine's session count, so each remote session
  // can be shown to leave it as it was, whether it logged in or failed.
  const std::size_t engine_sessions_before = [] {
    TKilnEngine::Instance().DefaultSession().SetActive(true);
    return TKilnEngine::Instance().Core().SessionCount();
  }();
  for (const TRemoteSessionCase& test : cases) {
    SCOPED_TRACE(test.name);
    TKilnSession session("remote");
    session.SetSessionType(stRemote);
    session.SetRemoteAddress("127.0.0.1");
    session.SetRemotePort(server_->Port());
    session.SetRemoteUser(test.user);
    session.SetRemotePassword(test.password);
    int asked = 0;
    if (test.login_event_password != nullptr) {
      std::string answer = test.login_event_password;
      // The handler counts its calls and treats an empty answer as declining by returning false;
      // otherwise it supplies user and password.
      session.SetOnRemoteLogin([&asked, answer](TKilnSession&, std::string& user, std::string& password) {
        ++asked;
        if (answer.empty()) return false;
        user = "ann";
        password = answer;
        return true;
      });
    }
    EXPECT_EQ(EngineCodeOf([&] { session.SetActive(true); }), test.expected);
    // A failed activation leaves the session inactive.
    EXPECT_EQ(session.Active(), test.expected == 0);
    if (session.Active()) {
      ASSERT_NE(session.RemoteConnection(), nullptr);
      EXPECT_TRUE(session.RemoteConnection()->LoggedIn());
      EXPECT_TRUE(session.Core()->Remote());
      // A successful login asks the event at most once.
      EXPECT_EQ(asked, test.login_event_password != nullptr ? 1 : 0);
      session.SetActive(false);
    }
    // Checked for every case: a failed activation leaves no connection behind either.
    EXPECT_EQ(session.RemoteConnection(), nullptr);
    EXPECT_EQ(TKilnEngine::Instance().Core().SessionCount(), engine_sessions_before);
  }
  server_->Stop();
  std::string log = log_.str();
  // The two successful cases give two logins and two logouts.
  EXPECT_EQ(Occurrences(log, "login 127.0.0.1 user 'ann'"), 2) << log;
  EXPECT_EQ(Occurrences(log, "logout 127.0.0.1 user 'ann'"), 2) << log;
  // "nope" is tried once: the client then has no login data left and no event to ask.
  EXPECT_EQ(Occurrences(log, "login failed"), 1) << log;
}

// Pings run only while RemotePing is on and the session is logged in; changes while
// active take effect at once, and deactivation stops them before logging out.
TEST_F(KilnRemoteSession, RemotePingStartsAndStopsWithItsSettings) {
  TKilnSession session("pinging");
  session.SetSessionType(stRemote);
  session.SetRemotePort(server_->Port());
  session.SetRemoteUser("ann");
  session.SetRemotePassword("Secret-7t9");
  session.SetRemotePing(true);
  // Ping is set before activation, so it starts with the login at the default interval of 60.
  session.SetActive(true);
  TRemoteConnection* connection = session.RemoteConnection();
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(connection->PingRunning());
  EXPECT_EQ(connection->Settings().remote.ping_interval, 60);

  // Switching ping off while active stops it at once.
  session.SetRemotePing(false);
  EXPECT_FALSE(connection->PingRunning());
  // An interval below 30 is raised to 30, as 5 shows; the raised value is what the connection gets
  // when ping restarts.
  session.SetRemotePingInterval(5);
  EXPECT_EQ(session.RemotePingInterval(), 30);
  EXPECT_FALSE(connection->PingRunning());
  session.SetRemotePing(true);
  EXPECT_TRUE(connection->PingRunning());
  EXPECT_EQ(connection->Settings().remote.ping_interval, 30);
  // Changing the interval while pinging keeps ping running and passes 45 straight to the
  // connection.
  session.SetRemotePingInterval(45);
  EXPECT_TRUE(connection->PingRunning());
  EXPECT_EQ(connection->Settings().remote.ping_interval, 45);

  session.SetActive(false);
  EXPECT_EQ(session.RemoteConnection(), nullptr);
  EXPECT_TRUE(session.RemotePing()) << "the setting outlives the connection";
  server_->Stop();
  EXPECT_EQ(Occurrences(log_.str(), "logout 127.0.0.1 user 'ann'"), 1) << log_.str();
}

// A remote session whose events are recorded: trace records and progress reports.
class KilnRemoteSessionEvents : public KilnRemoteSession {
 protected:
  // Handlers are set before any test activates the session; the trace handler also checks it is
  // handed session_ itself.
  KilnRemoteSessionEvents() {
    session_.SetSessionType(stRemote);
    session_.SetRemotePort(server_->Port());
    session_.SetRemoteUser("ann");
    session_.SetRemotePassword("Secret-7t9");
    session_.SetOnRemoteTrace([this](TKilnSession& session, const TRemoteTraceRecord& record) {
      EXPECT_EQ(&session, &session_);
      trace_.push_back(record);
    });
    // Each progress handler counts only reports reaching 100 percent, so sent_ and received_ count
    // whole messages.
    session_.SetOnRemoteSendProgress([this](TKilnSession&, std::size_t, int percent) { sent_ += percent == 100; });
    session_.SetOnRemoteReceiveProgress([this](TKilnSession&, std::size_t, int percent) {
      received_ += percent == 100;
    });
  }

  // Counts trace records that match both the event and the request code.
  int Traced(TRemoteTraceEvent event, std::uint16_t code) const {
    return static_cast<int>(std::count_if(trace_.begin(), trace_.end(), [&](const TRemoteTraceRecord& record) {
      return record.event == event && record.code == code;
    }));
  }

  TKilnSession session_{"traced"};
  std::vector<TRemoteTraceRecord> trace_;
  int sent_ = 0;      // messages whose sending reached 100 percent
  int received_ = 0;  // likewise received
};

TEST_F(KilnRemoteSessionEvents, TraceAndProgressFollowTheTrafficWhileRemoteTraceIsOn) {
  session_.SetRemoteTrace(true);
  session_.SetActive(true);
  // Connect (plain, no progress), login, session settings.
  EXPECT_EQ(trace_.front().event, TRemoteTraceEvent::Connect);
  // Trace records are counted per code and progress per message, so the two tallies are checked
  // separately.
  EXPECT_EQ(Traced(TRemoteTraceEvent::Send, 20), 1);
  EXPECT_EQ(Traced(TRemoteTraceEvent::Send, 40), 1);
  EXPECT_EQ(Traced(TRemoteTraceEvent::Receive, 0), 2);
  EXPECT_EQ(sent_, 3);
  EXPECT_EQ(received_, 3);

  // Turning RemoteTrace off while connected stops records at once but not progress, so the extra
  // settings message raises sent_ to 4 with no new code-40 record.
  session_.SetRemoteTrace(false);
  session_.RemoteConnection()->SendSessionParams({});
  EXPECT_EQ(Traced(TRemoteTraceEvent::Send, 40), 1) << "no records while RemoteTrace is off";
  EXPECT_EQ(sent_, 4) << "progress does not depend on RemoteTrace";
  // Once RemoteTrace is back on, the next settings message is traced again.
  session_.SetRemoteTrace(true);
  session_.RemoteConnection()->SendSessionParams({});
  EXPECT_EQ(Traced(TRemoteTraceEvent::Send, 40), 2);

  session_.SetActive(false);
  // Deactivation sends one request with code 30 before the final Disconnect record.
  EXPECT_EQ(Traced(TRemoteTraceEvent::Send, 30), 1);
  EXPECT_EQ(trace_.back().event, TRemoteTraceEvent::Disconnect);
  // Every record carries the user and address, and none of its text fields contains the password.
  for (const TRemoteTraceRecord& record : trace_) {
    EXPECT_EQ(record.user, "ann");
    EXPECT_EQ(record.address, "127.0.0.1");
    for (const std::string& text : {record.user, record.address, record.port, record.code_name})
      EXPECT_EQ(text.find("Secret-7t9"), std::string::npos) << "a trace record shows the password";
  }
}

TEST_F(KilnRemoteSessionEvents, ReconnectEventAllowsOrRefusesALostConnection) {
  // The same session_ is activated in both rounds; each round sets its own handler in place of the
  // last.
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "allowed" : "refused");
    int asked = 0;
    session_.SetOnRemoteReconnect([&](TKilnSession& session, bool& reconnect) {
      EXPECT_EQ(&session, &session_);
      ++asked;
      reconnect = allow;
    });
    session_.SetActive(true);
    // The server closes its side, so the next request finds the connection lost and asks the
    // event.
    server_->DropConnections();
    TRemoteConnection& connection = *session_.RemoteConnection();
    if (allow) {
      // When allowed, the request succeeds over a new connection. No Reconnect record appears
      // because this test never turns RemoteTrace on.
      EXPECT_EQ(EngineCodeOf([&] { connection.SendSessionParams({}); }), 0);
      EXPECT_TRUE(connection.Connected());
      EXPECT_EQ(Traced(TRemoteTraceEvent::Reconnect, 10), 0) << "RemoteTrace is off";
    } else {
      // When refused, the request throws ERemoteAbort and the connection stays down.
      EXPECT_THROW(connection.SendSessionParams({}), ERemoteAbort);
      EXPECT_FALSE(connection.Connected());
    }
    EXPECT_EQ(asked, 1);
    // Deactivating in both rounds lets the second round start from an inactive session.
    session_.SetActive(false);
  }
}

}  // namespace
}  // namespace kiln
