/*
 * Tests TRemoteConnection against a scripted fake server on a loopback socket. The fixture binds a
 * listener to a free port, and Serve runs one script on a thread. Each script accepts the client,
 * records every frame it reads in received_ (both the raw bytes and the parsed form) and answers
 * with Reply. The test body drives the client, joins the server thread and then checks received_
 * against the protocol. encrypted_ must be set before Serve and Settings. Connect and reconnect
 * requests are read and answered with plain = true, so the server key is not used for them.
 * Subclasses add login retries, refusals, exchanges on an open connection, and pings.
 */
#include "remote/remote_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/md5_digest.h"
#include "engine/core/data_engine.h"
#include "engine/table/table_format_support.h"
#include "remote/remote_message_builder.h"
#include "remote/remote_message_reader.h"
#include "remote/remote_request_names.h"
#include "remote/remote_transfer.h"

namespace kiln {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Session id that Welcome hands out; tests expect the client to report it and to send it back in
// its reconnect request.
constexpr std::int32_t kSessionId = 7;

// Copies raw bytes into a std::string so that they compare with text; for example, the bytes d, o,
// n, e become "done".
std::string Text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// What the fake server got: the frame as it travelled and its parsed form.
struct Received {
  // The frame exactly as it arrived, kept so that the test can scan it for a cleartext password.
  Bytes raw;
  TRemoteMessageReader message;
};

// A loopback listener and a server thread that plays a script against one client.
class RemoteConnectionTest : public ::testing::Test {
 protected:
  // Binding with a zeroed address, and so port 0, lets the system pick a free port, which
  // getsockname then reads back into port_. server_key_ is what the fake server uses to read and
  // write encrypted frames and to decipher login passwords.
  RemoteConnectionTest() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    BlowfishCryptoInit(server_key_, Md5Of(std::string("quillberrow")));
  }
  // The server thread must be joined before the listener closes; destroying a joinable std::thread
  // calls std::terminate.
  ~RemoteConnectionTest() override {
    if (server_.joinable()) server_.join();
    ::close(listener_);
  }

  // Points the client at the fake listener with a timeout of 5; encryption copies encrypted_, so a
  // test sets encrypted_ before calling this. No host is set here, and the tests expect errors to
  // name the server as 127.0.0.1.
  TRemoteConnectionSettings Settings() const {
    TRemoteConnectionSettings settings;
    settings.remote.port = port_;
    settings.remote.timeout = 5;
    settings.remote.encryption = encrypted_;
    return settings;
  }

  // One script per test; move-assigning onto a still-joinable server_ would call std::terminate.
  void Serve(std::function<void()> script) { server_ = std::thread(std::move(script)); }

  // ---- The server's side

  TDataSocket Accept() {
    // Waits up to 5000 ms for a client; on timeout it returns an unconnected socket after the
    // expectation fails.
    pollfd wait{listener_, POLLIN, 0};
    TDataSocket socket;
    if (::poll(&wait, 1, 5000) == 1) socket.Adopt(::accept(listener_, nullptr, nullptr));
    EXPECT_TRUE(socket.IsConnected()) << "no client came";
    return socket;
  }

  // The next request; false when the client closed or sent nothing in time.
  bool Read(TDataSocket& socket, bool plain = false) {
    // Frames must carry engine_.SignatureDigest(); any receive status other than Ok (closed, timed
    // out or rejected) returns false and records nothing. Parsing uses server_key_ only when
    // encrypted_ is set and plain is not.
    TTransferOptions options;
    options.timeout_ms = 5000;
    Received received;
    if (ReceiveMessage(socket, engine_.SignatureDigest(), options, received.raw).status != TReceiveStatus::Ok) {
      return false;
    }
    EXPECT_EQ(received.message.Parse(received.raw, encrypted_ && !plain ? &server_key_ : nullptr), 0);
    std::lock_guard guard(lock_);
    received_.push_back(std::move(received));
    return true;
  }

  // Needs at least one recorded frame; back() on an empty vector is undefined.
  TRemoteMessageReader& Last() { return received_.back().message; }

  // Builds a reply with `code`, lets `values` append the body, seals it with server_key_ unless
  // the reply is plain, and signs it with `digest` or the engine's own digest. If Finish fails,
  // the ASSERT returns early and nothing is sent.
  void Reply(TDataSocket& socket, std::uint16_t code, const std::function<void(TRemoteMessageBuilder&)>& values = {},
             bool plain = false, const TMd5Digest* digest = nullptr) {
    TRemoteMessageBuilder reply;
    reply.Begin(code);
    if (values) values(reply);
    Bytes frame;
    ASSERT_EQ(reply.Finish(0, 0, encrypted_ && !plain ? &server_key_ : nullptr,
                           digest != nullptr ? *digest : engine_.SignatureDigest(), frame),
              0);
    EXPECT_EQ(socket.SendAll(frame), 0);
  }

  // Accepts a client and answers its connect request as a server of `version`.
  TDataSocket Welcome(std::int64_t version = 42600) {
    // The connect request is read plain, and the answer goes back plain with the layout session
    // id, server version, edition number 3 and edition text.
    TDataSocket socket = Accept();
    EXPECT_TRUE(Read(socket, true));
    Reply(
        socket, 0,
        [version](TRemoteMessageBuilder& reply) {
          reply.AddNumber<std::int32_t>(kSessionId);
          reply.AddNumber<std::int64_t>(version);
          reply.AddNumber<std::int32_t>(3);
          reply.AddValue(std::string_view("Edition 3  "));
        },
        true);
    return socket;
  }

  // The password inside a login request, deciphered as the server does.
  std::string LoginPassword(TRemoteMessageReader& login) {
    // The login body must be an int32 length equal to the value's size, and that size must be a
    // multiple of 8; anything else gives "?".
    std::optional<std::int32_t> length = login.ReadNumber<std::int32_t>();
    std::optional<std::span<const std::uint8_t>> value = login.ReadValue();
    if (!length || !value || static_cast<std::size_t>(*length) != value->size() || value->size() % 8 != 0) return "?";
    Bytes buffer(value->begin(), value->end());
    // Each 8-byte block is deciphered in place, with server_key_ reset before and after. The plain
    // layout is byte 0 = user length u, then u user bytes, then a password length byte at u + 1,
    // then the password. For "ann" and "secret" that is 3, "ann", 6, "secret", so the password
    // sits at bytes 5 to 10.
    BlowfishCryptoReset(server_key_);
    for (std::size_t at = 0; at < buffer.size(); at += 8) {
      BlowfishDecryptBlock(server_key_, TCipherBlock(buffer.data() + at, 8));
    }
    BlowfishCryptoReset(server_key_);
    std::size_t user = buffer[0];
    // Bounds checks against the deciphered length; a length byte that runs past the buffer gives
    // "?" instead of reading out of range.
    if (user + 2 > buffer.size() || user + 2 + buffer[user + 1] > buffer.size()) return "?";
    last_login_user_ = std::string(buffer.begin() + 1, buffer.begin() + 1 + user);
    return std::string(buffer.begin() + user + 2, buffer.begin() + user + 2 + buffer[user + 1]);
  }

  // Supplies the signature digest that client and server frames share.
  TDataEngine engine_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  bool encrypted_ = false;
  TCipherContext server_key_{};
  std::thread server_;
  std::mutex lock_;
  // Filled only by Read; tests inspect it after joining the server thread.
  std::vector<Received> received_;
  // Set as a side effect of LoginPassword.
  std::string last_login_user_;
};

// A whole encrypted session: connect, login, session parameters, logout. After the logout frame
// the client must close the socket, so a fourth Read has to fail.
TEST_F(RemoteConnectionTest, ConnectLoginSettingsAndLogoutOverAnEncryptedConnection) {
  encrypted_ = true;
  Serve([this] {
    TDataSocket socket = Welcome();
    ASSERT_TRUE(Read(socket));
    EXPECT_EQ(LoginPassword(Last()), "secret");
    Reply(socket, 0);
    ASSERT_TRUE(Read(socket));
    Reply(socket, 0);
    ASSERT_TRUE(Read(socket));
    EXPECT_FALSE(Read(socket)) << "the socket stays open after logout";
  });
  TRemoteConnectionSettings settings = Settings();
  settings.remote.user = "ann";
  settings.remote.password = "secret";
  settings.remote.ping = true;
  // The pinger runs but never fires, which keeps received_ at exactly four frames.
  settings.remote.ping_interval = 3600;  // running, but no ping within the test
  TRemoteConnection connection(engine_, settings);
  std::vector<TRemoteTraceRecord> trace;
  connection.SetHooks({.trace = [&](const TRemoteTraceRecord& record) { trace.push_back(record); }});

  connection.Connect();
  EXPECT_TRUE(connection.Connected());
  EXPECT_EQ(connection.ServerSessionId(), kSessionId);
  EXPECT_EQ(connection.ServerVersion(), 42600);
  EXPECT_EQ(connection.ServerEdition(), 3);
  // The ping thread starts only at login and stops at logout.
  EXPECT_FALSE(connection.PingRunning());
  connection.Login();
  EXPECT_TRUE(connection.LoggedIn());
  EXPECT_TRUE(connection.PingRunning());
  connection.SendSessionParams({.force_buffer_flush = true,
                                .strict_change_detection = false,
                                .lock_retry_count = 9,
                                .lock_wait_time = 300,
                                .lock_protocol = 1,
                                .progress_steps = 25});
  connection.Logout();
  EXPECT_FALSE(connection.Connected());
  EXPECT_FALSE(connection.LoggedIn());
  EXPECT_FALSE(connection.PingRunning());
  server_.join();

  // The four frames are connect, login, session parameters and logout.
  ASSERT_EQ(received_.size(), 4u);
  TRemoteMessageReader& hello = received_[0].message;
  EXPECT_EQ(hello.Code(), REQUEST_CONNECTPARAMS);
  // Connect layout: the int64 42600, a byte 1, an id text that ends with this process's id and has
  // something before it, and an unsigned 32-bit number of any value.
  EXPECT_EQ(hello.ReadNumber<std::int64_t>(), 42600);
  EXPECT_EQ(hello.ReadNumber<std::uint8_t>(), 1);
  std::string id = Text(*hello.ReadValue());
  std::string pid = std::to_string(::getpid());
  EXPECT_TRUE(id.size() > pid.size() && id.ends_with(pid)) << id;
  EXPECT_TRUE(hello.ReadNumber<std::uint32_t>().has_value());
  EXPECT_TRUE(hello.AtEnd());

  EXPECT_EQ(received_[1].message.Code(), REQUEST_LOGIN);
  EXPECT_EQ(last_login_user_, "ann");
  // No frame, including the login frame itself, may contain the password bytes in clear.
  std::string password = "secret";
  for (const Received& received : received_) {
    EXPECT_EQ(std::search(received.raw.begin(), received.raw.end(), password.begin(), password.end()),
              received.raw.end());
  }
  TRemoteMessageReader& params = received_[2].message;
  EXPECT_EQ(params.Code(), REQUEST_SESSIONPARAMS);
  // Session parameters go in declaration order: the two flags as bytes 1 and 0, retry count 9 as a
  // byte, wait time 300 as uint16, protocol as a byte, and progress steps 25 as uint16.
  EXPECT_EQ(params.ReadNumber<std::uint8_t>(), 1);
  EXPECT_EQ(params.ReadNumber<std::uint8_t>(), 0);
  EXPECT_EQ(params.ReadNumber<std::uint8_t>(), 9);
  EXPECT_EQ(params.ReadNumber<std::uint16_t>(), 300);
  EXPECT_EQ(params.ReadNumber<std::uint8_t>(), 1);
  EXPECT_EQ(params.ReadNumber<std::uint16_t>(), 25);
  EXPECT_TRUE(params.AtEnd());
  EXPECT_EQ(received_[3].message.Code(), REQUEST_LOGOUT);

  // The trace starts with Connect and ends with Disconnect, and the Send record for login carries
  // the code's name as text.
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front().event, TRemoteTraceEvent::Connect);
  EXPECT_EQ(trace.back().event, TRemoteTraceEvent::Disconnect);
  auto login = std::find_if(trace.begin(), trace.end(), [](const TRemoteTraceRecord& record) {
    return record.event == TRemoteTraceEvent::Send && record.code == REQUEST_LOGIN;
  });
  ASSERT_NE(login, trace.end());
  EXPECT_EQ(login->code_name, "REQUEST_LOGIN");
}

struct LoginCase {
  const char* name;
  // Each entry is handed out once; when they run out the hook returns nullopt.
  std::vector<std::string> answers;  // the login hook's passwords, in order
  EngineErrorCode expected;
  // How many login frames the server must see.
  std::size_t login_requests;
};

class RemoteLoginTest : public RemoteConnectionTest, public ::testing::WithParamInterface<LoginCase> {};

// The server accepts only the password "right" and answers every other login with
// KILN_REMOTEINVLOGIN until the client closes. For "threeWrong", the fourth answer, "right", is
// never asked for, because the client stops after three tries. For "declined", the second ask
// returns nullopt, so only one login frame travels.
TEST_P(RemoteLoginTest, TriesAtMostThreeTimes) {
  const LoginCase& test = GetParam();
  Serve([this] {
    TDataSocket socket = Welcome();
    while (Read(socket)) Reply(socket, LoginPassword(Last()) == "right" ? 0 : KILN_REMOTEINVLOGIN);
  });
  TRemoteConnection connection(engine_, Settings());
  std::size_t asked = 0;
  connection.SetHooks({.login = [&]() -> std::optional<TRemoteLogin> {
    if (asked == test.answers.size()) return std::nullopt;
    return TRemoteLogin{"ann", test.answers[asked++]};
  }});
  connection.Connect();
  EKilnEngineError error{EngineErrorContext{}};
  // EngineCodeOf yields the code of the engine error thrown and fills `error`; 0 means none. A
  // failed login must also leave the client disconnected.
  EXPECT_EQ(test::EngineCodeOf([&] { connection.Login(); }, &error), test.expected);
  EXPECT_EQ(connection.LoggedIn(), test.expected == 0);
  EXPECT_EQ(connection.Connected(), test.expected == 0);
  if (test.expected != 0) {
    EXPECT_EQ(error.ErrServer(), "127.0.0.1");
  }
  connection.Disconnect();
  server_.join();
  // The subtraction removes the connect request, leaving only the login frames.
  EXPECT_EQ(received_.size() - 1, test.login_requests);
}

// Each case's name becomes the test's name.
INSTANTIATE_TEST_SUITE_P(Cases, RemoteLoginTest,
                         ::testing::Values(LoginCase{"first", {"right"}, 0, 1},
                                           LoginCase{"third", {"wrong1", "wrong2", "right"}, 0, 3},
                                           LoginCase{"threeWrong", {"a", "b", "c", "right"}, KILN_REMOTEINVLOGIN, 3},
                                           LoginCase{"declined", {"a"}, KILN_REMOTEINVLOGIN, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

class RemoteRefusalTest : public RemoteConnectionTest, public ::testing::WithParamInterface<EngineErrorCode> {};

// The server answers the plain connect request with the parameter's code. The client must raise
// that same code, name the server in the error and in its quoted message, and stay disconnected.
TEST_P(RemoteRefusalTest, RaisesTheServersCodeAndStaysDisconnected) {
  Serve([this] {
    TDataSocket socket = Accept();
    ASSERT_TRUE(Read(socket, true));
    Reply(socket, GetParam(), {}, true);
  });
  TRemoteConnection connection(engine_, Settings());
  EKilnEngineError error{EngineErrorContext{}};
  EXPECT_EQ(test::EngineCodeOf([&] { connection.Connect(); }, &error), GetParam());
  EXPECT_EQ(error.ErrServer(), "127.0.0.1");
  EXPECT_NE(std::string(error.what()).find("'127.0.0.1'"), std::string::npos) << error.what();
  EXPECT_FALSE(connection.Connected());
}

INSTANTIATE_TEST_SUITE_P(Codes, RemoteRefusalTest,
                         ::testing::Values(KILN_REMOTEVERSION, KILN_REMOTEENCRYPTREQ, KILN_REMOTEMAXCONNECT,
                                           KILN_REMOTEADDRESSBLOCK));

TEST_F(RemoteConnectionTest, ClosedPortCannotConnectAndNamesTheServer) {
  // Settings are taken while port_ still refers to the old listener. The new socket is never
  // bound, so the port refuses connections and the destructor still has a socket to close.
  TRemoteConnectionSettings settings = Settings();
  ::close(listener_);
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);  // the port now has no listener
  // A host name rather than an address shows that the error names the host as configured.
  settings.remote.host = "localhost";
  TRemoteConnection connection(engine_, settings);
  EKilnEngineError error{EngineErrorContext{}};
  EXPECT_EQ(test::EngineCodeOf([&] { connection.Connect(); }, &error), KILN_REMOTECONNECT);
  EXPECT_EQ(error.ErrServer(), "localhost");
  EXPECT_NE(error.SocketFailureCode(), 0u);
  EXPECT_FALSE(connection.Connected());
}

// ---- Exchanges on an established connection

class RemoteExchangeTest : public RemoteConnectionTest {
 protected:
  // Connects, then sends request 50 with one value.
  EngineErrorCode Ask(TRemoteConnection& connection, EKilnEngineError* error = nullptr) {
    // Connects, then sends request 50 with the int32 1234 and waits in Exchange; any engine error
    // becomes its code.
    connection.Connect();
    return test::EngineCodeOf(
        [&] {
          connection.BeginRequest(50);
          connection.AddNumber<std::int32_t>(1234);
          connection.FinishRequest();
          connection.Exchange();
        },
        error);
  }

  // Reply body holding the single text "done".
  static void Done(TRemoteMessageBuilder& reply) { reply.AddValue(std::string_view("done")); }
};

// A reply signed with another digest counts as lost communication. The connection drops, and the
// reconnect hook is never consulted even though it would agree.
TEST_F(RemoteExchangeTest, ForeignDigestDropsTheConnection) {
  Serve([this] {
    TDataSocket socket = Welcome();
    ASSERT_TRUE(Read(socket));
    TMd5Digest foreign = Md5Of(std::string("another engine"));
    Reply(socket, 0, Done, false, &foreign);
  });
  TRemoteConnection connection(engine_, Settings());
  int reconnects = 0;
  connection.SetHooks({.reconnect = [&] { return ++reconnects > 0; }});
  EXPECT_EQ(Ask(connection), KILN_REMOTECOMMLOST);
  EXPECT_FALSE(connection.Connected());
  EXPECT_EQ(reconnects, 0);
}

struct CallbackCase {
  const char* name;
  // Kind number sent in the callback reply and checked against kRemoteCallbackPassword or
  // kRemoteCallbackProcedureProgress.
  std::uint16_t kind;
  bool hooked;      // whether the matching hook is set
  bool hook_says;   // its answer
  // Expected one-byte answer in the client's callback response.
  std::uint8_t answer;  // the byte request 780 must carry
};

class RemoteCallbackTest : public RemoteExchangeTest, public ::testing::WithParamInterface<CallbackCase> {};

// The server first answers request 50 with KILN_REMOTECALLBACK carrying the kind; a progress kind
// adds an int32 40, a text and a byte. Only after it has read the client's callback response does
// it send the real reply. Within one Exchange the client must answer the callback and then return
// the later reply.
TEST_P(RemoteCallbackTest, IsAnsweredThenTheRealReplyCounts) {
  const CallbackCase& test = GetParam();
  encrypted_ = true;
  Serve([this, &test] {
    TDataSocket socket = Welcome();
    ASSERT_TRUE(Read(socket));
    Reply(socket, KILN_REMOTECALLBACK, [&test](TRemoteMessageBuilder& reply) {
      reply.AddNumber<std::uint16_t>(test.kind);
      if (test.kind == kRemoteCallbackProcedureProgress) {
        reply.AddNumber<std::int32_t>(40);
        reply.AddValue(std::string_view("importing"));
        reply.AddNumber<std::uint8_t>(1);
      }
    });
    ASSERT_TRUE(Read(socket));
    Reply(socket, 0, Done);
  });
  TRemoteConnection connection(engine_, Settings());
  int asked = 0;
  std::vector<std::string> progress;
  TRemoteHooks hooks;
  if (test.hooked && test.kind == kRemoteCallbackPassword) {
    hooks.server_password = [&] {
      ++asked;
      return test.hook_says;
    };
  }
  if (test.hooked && test.kind == kRemoteCallbackProcedureProgress) {
    hooks.procedure_progress = [&](std::span<const std::vector<std::uint8_t>> values) {
      ++asked;
      for (const auto& value : values) progress.push_back(Text(value));
      return test.hook_says;
    };
  }
  connection.SetHooks(hooks);
  EXPECT_EQ(Ask(connection), 0);
  EXPECT_EQ(connection.ReadText(), "done");
  EXPECT_EQ(asked, test.hooked ? 1 : 0);
  if (test.hooked && test.kind == kRemoteCallbackProcedureProgress) {
    // The hook gets each value raw, so the int32 40 arrives as its four bytes 0x28 0 0 0, followed
    // by the text and the byte 1.
    EXPECT_EQ(progress, (std::vector<std::string>{std::string("\x28\0\0\0", 4), "importing", "\x01"}));
  }
  server_.join();
  // The frames are connect, request 50 and the callback response. Without a hook, the password
  // kind answers 0 and the progress kind answers 1.
  ASSERT_EQ(received_.size(), 3u);
  TRemoteMessageReader& answer = received_[2].message;
  EXPECT_EQ(answer.Code(), REQUEST_CALLBACKRESPONSE);
  EXPECT_EQ(answer.ReadNumber<std::uint8_t>(), test.answer);
  EXPECT_TRUE(answer.AtEnd());
}

INSTANTIATE_TEST_SUITE_P(Kinds, RemoteCallbackTest,
                         ::testing::Values(CallbackCase{"passwordGiven", 0, true, true, 1},
                                           CallbackCase{"passwordNotGiven", 0, true, false, 0},
                                           CallbackCase{"passwordWithoutHook", 0, false, false, 0},
                                           CallbackCase{"progressGoOn", 7, true, true, 1},
                                           CallbackCase{"progressStop", 7, true, false, 0},
                                           CallbackCase{"progressWithoutHook", 7, false, false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ErrorReplyCase {
  std::int64_t server_version;
  // Expected line and column; zero when the server's version sends none.
  std::uint32_t line, column;  // expected
};

class RemoteErrorReplyTest : public RemoteExchangeTest, public ::testing::WithParamInterface<ErrorReplyCase> {};

TEST_P(RemoteErrorReplyTest, RaisesTheServersCodeWithItsContext) {
  std::int64_t version = GetParam().server_version;
  Serve([this, version] {
    TDataSocket socket = Welcome(version);
    ASSERT_TRUE(Read(socket));
    Reply(socket, KILN_KEYVIOL, [version](TRemoteMessageBuilder& reply) {
      for (const char* text : {"ann", "Practice", "Provider", "Code", "ByCode", "detail", "proc", "event"}) {
        reply.AddValue(std::string_view(text));
      }
      if (version >= 40900) {
        reply.AddNumber<std::int32_t>(3);
        reply.AddNumber<std::int32_t>(14);
      }
    });
    Read(socket);  // until the client goes
  });
  TRemoteConnection connection(engine_, Settings());
  EKilnEngineError error{EngineErrorContext{}};
  EXPECT_EQ(Ask(connection, &error), KILN_KEYVIOL);
  EXPECT_EQ(error.ErrServer(), "127.0.0.1");
  EXPECT_EQ(error.ErrUser(), "ann");
  EXPECT_EQ(error.ErrDatabase(), "Practice");
  EXPECT_EQ(error.ErrTable(), "Provider");
  EXPECT_EQ(error.ErrField(), "Code");
  EXPECT_EQ(error.ErrIndex(), "ByCode");
  EXPECT_EQ(error.ErrDetail(), "detail");
  EXPECT_EQ(error.ErrProcedure(), "proc");
  EXPECT_EQ(error.ErrEvent(), "event");
  EXPECT_EQ(error.ErrLine(), GetParam().line);
  EXPECT_EQ(error.ErrColumn(), GetParam().column);
  EXPECT_NE(std::string(error.what()).find("'ByCode'"), std::string::npos) << error.what();
  EXPECT_TRUE(connection.Connected()) << "a server's error result keeps the connection";
  connection.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Versions, RemoteErrorReplyTest,
                         ::testing::Values(ErrorReplyCase{40800, 0, 0}, ErrorReplyCase{40900, 3, 14}));

struct TimeoutCase {
  const char* name;
  TRemoteTimeoutAnswer answer;
  // Whether the server replies after a delay or waits for the client to go.
  bool server_answers;  // after 1.5 s; otherwise never
  EngineErrorCode expected;
  // Whether ERemoteAbort is expected instead of an engine code.
  bool aborted;
};

class RemoteTimeoutTest : public RemoteExchangeTest, public ::testing::WithParamInterface<TimeoutCase> {};

// With a timeout of 1, the hook must fire exactly once before the 1500 ms reply. Wait keeps
// waiting and gets "done". Stop gives KILN_REMOTECOMMLOST. NoAnswer throws ERemoteAbort, which
// passes through Ask uncaught and leaves code at 0. Both failing answers leave the client
// disconnected.
TEST_P(RemoteTimeoutTest, FollowsTheHooksAnswer) {
  const TimeoutCase& test = GetParam();
  Serve([this, &test] {
    TDataSocket socket = Welcome();
    ASSERT_TRUE(Read(socket));
    if (!test.server_answers) {
      Read(socket);  // until the client goes
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Reply(socket, 0, Done);
  });
  TRemoteConnectionSettings settings = Settings();
  settings.remote.timeout = 1;
  TRemoteConnection connection(engine_, settings);
  int asked = 0;
  connection.SetHooks({.timeout = [&] {
    ++asked;
    return test.answer;
  }});
  bool aborted = false;
  EngineErrorCode code = 0;
  try {
    code = Ask(connection);
  } catch (const ERemoteAbort&) {
    aborted = true;
  }
  EXPECT_EQ(code, test.expected);
  if (code == 0 && !aborted) {
    EXPECT_EQ(connection.ReadText(), "done");
  }
  EXPECT_EQ(aborted, test.aborted);
  EXPECT_EQ(connection.Connected(), test.expected == 0 && !test.aborted);
  EXPECT_EQ(asked, 1);
  connection.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Answers, RemoteTimeoutTest,
                         ::testing::Values(TimeoutCase{"wait", TRemoteTimeoutAnswer::Wait, true, 0, false},
                                           TimeoutCase{"stop", TRemoteTimeoutAnswer::Stop, false,
                                                       KILN_REMOTECOMMLOST, false},
                                           TimeoutCase{"noAnswer", TRemoteTimeoutAnswer::NoAnswer, false, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first socket closes when its scope ends, after the request was read but before any reply.
// The server then accepts a new client, answers its plain reconnect request, and replies to the
// request that is sent again.
TEST_F(RemoteExchangeTest, DroppedConnectionReconnectsOnceAndResendsTheRequest) {
  encrypted_ = true;
  Serve([this] {
    {
      TDataSocket socket = Welcome();
      ASSERT_TRUE(Read(socket));
    }  // dropped before the reply
    TDataSocket socket = Accept();
    ASSERT_TRUE(Read(socket, true));
    Reply(socket, 0, {}, true);
    ASSERT_TRUE(Read(socket));
    Reply(socket, 0, Done);
  });
  TRemoteConnection connection(engine_, Settings());
  int reconnects = 0;
  connection.SetHooks({.reconnect = [&] { return ++reconnects > 0; }});
  EXPECT_EQ(Ask(connection), 0);
  EXPECT_EQ(connection.ReadText(), "done");
  EXPECT_EQ(reconnects, 1);
  EXPECT_EQ(connection.ServerSessionId(), kSessionId);
  server_.join();

  // The frames are connect, request 50, reconnect and request 50 again. The reconnect carries the
  // int64 42600, the kept session id and a byte 1, and the resent payload must equal the first.
  ASSERT_EQ(received_.size(), 4u);
  TRemoteMessageReader& again = received_[2].message;
  EXPECT_EQ(again.Code(), REQUEST_RECONNECT);
  EXPECT_EQ(again.ReadNumber<std::int64_t>(), 42600);
  EXPECT_EQ(again.ReadNumber<std::int32_t>(), kSessionId);
  EXPECT_EQ(again.ReadNumber<std::uint8_t>(), 1);
  EXPECT_EQ(received_[3].message.Code(), 50);
  EXPECT_TRUE(std::ranges::equal(received_[3].message.Payload(), received_[1].message.Payload()));
}

// The reply holds only "done", so reading a further value runs past its end. That raises
// KILN_UNCOMPRESS and drops the connection.
TEST_F(RemoteExchangeTest, ReadingBeyondTheReplyIsMalformed) {
  Serve([this] {
    TDataSocket socket = Welcome();
    ASSERT_TRUE(Read(socket));
    Reply(socket, 0, Done);
  });
  TRemoteConnection connection(engine_, Settings());
  ASSERT_EQ(Ask(connection), 0);
  EXPECT_EQ(connection.ReadText(), "done");
  std::uint8_t small[2];
  EXPECT_EQ(test::EngineCodeOf([&] { connection.ReadValue(std::span(small)); }), KILN_UNCOMPRESS);
  EXPECT_FALSE(connection.Connected());
}

// ---- Pings

class RemotePingTest : public RemoteConnectionTest {
 protected:
  // The fake server accepts any password, so these fields only need to be present.
  TRemoteConnectionSettings LoginSettings() const {
    TRemoteConnectionSettings settings = Settings();
    settings.remote.user = "ann";
    settings.remote.password = "secret";
    return settings;
  }

  // Welcomes a client and accepts its login.
  TDataSocket WelcomeAndLogIn() {
    TDataSocket socket = Welcome();
    EXPECT_TRUE(Read(socket));
    Reply(socket, 0);
    return socket;
  }

  // Request codes of every recorded frame, in arrival order.
  std::vector<std::uint16_t> Codes() {
    std::vector<std::uint16_t> codes;
    for (const Received& received : received_) codes.push_back(received.message.Code());
    return codes;
  }
};

// A ping before login returns false and sends nothing. A ping sent between FinishRequest and
// Exchange gets no reply and must leave the built request intact, so request 50 still carries 1234
// and the ping's payload is empty.
TEST_F(RemotePingTest, PingTravelsWithoutAReplyAndLeavesTheUsersRequestAlone) {
  encrypted_ = true;
  Serve([this] {
    TDataSocket socket = WelcomeAndLogIn();
    ASSERT_TRUE(Read(socket));  // the ping: no reply
    ASSERT_TRUE(Read(socket));
    Reply(socket, 0, [](TRemoteMessageBuilder& reply) { reply.AddValue(std::string_view("done")); });
    Read(socket);  // until the client goes
  });
  TRemoteConnection connection(engine_, LoginSettings());
  connection.Connect();
  EXPECT_FALSE(connection.Ping()) << "no ping before login";
  connection.Login();
  connection.BeginRequest(50);
  connection.AddNumber<std::int32_t>(1234);
  connection.FinishRequest();
  EXPECT_TRUE(connection.Ping());
  connection.Exchange();
  EXPECT_EQ(connection.ReadText(), "done");
  connection.Disconnect();
  server_.join();

  EXPECT_EQ(Codes(), (std::vector<std::uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_PING, 50}));
  EXPECT_TRUE(received_[2].message.Payload().empty());
  EXPECT_EQ(received_[3].message.ReadNumber<std::int32_t>(), 1234);
}

// After Disconnect, Ping first reconnects through the hook, which the server answers plainly, and
// then sends the ping, which gets no reply.
TEST_F(RemotePingTest, PingWhileDisconnectedReconnectsFirst) {
  Serve([this] {
    {
      TDataSocket socket = WelcomeAndLogIn();
      EXPECT_FALSE(Read(socket)) << "the client disconnects";
    }
    TDataSocket socket = Accept();
    ASSERT_TRUE(Read(socket, true));
    Reply(socket, 0, {}, true);
    ASSERT_TRUE(Read(socket));
    Read(socket);  // until the client goes
  });
  TRemoteConnection connection(engine_, LoginSettings());
  int reconnects = 0;
  connection.SetHooks({.reconnect = [&] { return ++reconnects > 0; }});
  connection.Connect();
  connection.Login();
  connection.Disconnect();
  EXPECT_TRUE(connection.Ping());
  EXPECT_TRUE(connection.Connected());
  EXPECT_EQ(reconnects, 1);
  connection.Disconnect();
  server_.join();

  EXPECT_EQ(Codes(), (std::vector<std::uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_RECONNECT, REQUEST_PING}));
}

// With nothing listening on the port, Ping returns false without throwing. The client stays logged
// in so that a later request can reconnect to the same session.
TEST_F(RemotePingTest, PingThatCannotReachTheServerFailsQuietly) {
  Serve([this] {
    TDataSocket socket = WelcomeAndLogIn();
    Read(socket);  // until the client goes
  });
  TRemoteConnection connection(engine_, LoginSettings());
  connection.Connect();
  connection.Login();
  connection.Disconnect();
  server_.join();
  ::close(listener_);
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);  // the port now has no listener

  bool sent = true;
  EXPECT_NO_THROW(sent = connection.Ping());
  EXPECT_FALSE(sent);
  EXPECT_FALSE(connection.Connected());
  EXPECT_TRUE(connection.LoggedIn()) << "the next request reconnects to the same session";
}

// With a 1-second interval, the server fulfils the promise at the first ping; `first` keeps
// set_value from running twice, which would throw. Logout stops the thread.
TEST_F(RemotePingTest, ThePingThreadPingsAtTheIntervalUntilLogout) {
  std::promise<void> pinged;
  Serve([this, &pinged] {
    TDataSocket socket = WelcomeAndLogIn();
    bool first = true;
    while (Read(socket)) {
      std::uint16_t code = Last().Code();
      if (code == REQUEST_PING && first) {
        first = false;
        pinged.set_value();
      }
      if (code == REQUEST_LOGOUT) break;
    }
  });
  TRemoteConnectionSettings settings = LoginSettings();
  settings.remote.ping = true;
  settings.remote.ping_interval = 1;
  TRemoteConnection connection(engine_, settings);
  connection.Connect();
  connection.Login();
  EXPECT_TRUE(connection.PingRunning());
  EXPECT_EQ(pinged.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  connection.Logout();
  EXPECT_FALSE(connection.PingRunning());
  server_.join();

  std::vector<std::uint16_t> codes = Codes();
  ASSERT_GE(codes.size(), 4u);
  EXPECT_EQ(codes.back(), REQUEST_LOGOUT);
  // Skipping connect and login, everything up to the closing logout must be a ping.
  EXPECT_TRUE(std::all_of(codes.begin() + 2, codes.end() - 1, [](std::uint16_t code) { return code == REQUEST_PING; }));
}

}  // namespace
}  // namespace kiln
