/*
 * Tests TServerDispatcher directly, with no socket. The fixture builds signed request frames and
 * feeds them in order to one dispatcher. Each reply frame passed to the dispatcher's send callback
 * is parsed and its result code recorded, and the test also returns what the last HandleFrame call
 * asked for next. Cases cover connecting, ping, requests out of order, malformed frames and size
 * limits before login, with the log text each leaves. All cases share sessions_, which must end
 * with no admitted connection.
 */
#include "server/server_dispatcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/table/table_header.h"
#include "remote/remote_request_names.h"

namespace kiln {
namespace {

using Bytes = std::vector<std::uint8_t>;
using TNext = TServerDispatcher::TNext;

// A dispatcher fed frames directly; its replies are collected and parsed.
class ServerDispatcherTest : public ::testing::Test {
 protected:
  // key_ is derived from the configured encryption password before any dispatcher runs.
  ServerDispatcherTest() { BlowfishCryptoInit(key_, Md5Of(config_.encryption_password)); }

  // level is handed to Finish unchanged; only the large payload case passes anything but 0, and
  // any nonzero Finish result fails the test.
  static Bytes Frame(std::uint16_t code, const std::function<void(TRemoteMessageBuilder&)>& values, int level = 0) {
    TRemoteMessageBuilder request;
    request.Begin(code);
    // An empty callback, as in Frame(REQUEST_PING, {}), gives a frame carrying only its code.
    if (values) values(request);
    Bytes frame;
    EXPECT_EQ(request.Finish(level, kServerVersion, nullptr, kBuiltInSignatureDigest, frame), 0);
    return frame;
  }

  // Every case that must get past the handshake starts with this frame.
  static Bytes Connect() {
    return Frame(REQUEST_CONNECTPARAMS, [](TRemoteMessageBuilder& request) {
      request.AddNumber<std::int64_t>(42600);
      request.AddNumber<std::uint8_t>(0);
      request.AddValue(std::string_view("host1234"));
      request.AddNumber<std::uint32_t>(1);
    });
  }

  // The result codes of the replies that `frames` drew, and what the last one left.
  std::pair<std::vector<std::uint16_t>, TNext> Run(std::vector<Bytes> frames) {
    std::vector<std::uint16_t> codes;
    // A fresh dispatcher per Run keeps connection state from carrying between cases; its address
    // is the one expected in the "connect" log line.
    TServerDispatcher dispatcher(context_, "10.0.0.5", 1, [&codes](std::span<const std::uint8_t> frame) {
      TRemoteMessageReader reply;
      EXPECT_EQ(reply.Parse(Bytes(frame.begin(), frame.end()), nullptr), 0);
      codes.push_back(reply.Code());
    });
    TNext next = TNext::Continue;
    // Frames after a Close are still fed, and only the last frame's result is returned.
    for (Bytes& frame : frames) next = dispatcher.HandleFrame(std::move(frame));
    return {codes, next};
  }

  TServerConfig config_;
  TCipherContext key_{};
  std::ostringstream log_stream_;
  TServerLog log_{log_stream_};
  TServerSessions sessions_{std::chrono::seconds(60)};
  TServerContext context_{config_, kBuiltInSignatureDigest, key_, sessions_, log_};
};

TEST_F(ServerDispatcherTest, AnswersFramesWithoutASocket) {
  // A value of exactly the before-login limit, plus the frame's own overhead, pushes the LOGIN
  // request past that limit.
  const Bytes big(kMaxRequestBeforeLogin, 0);
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    std::vector<std::uint16_t> replies;
    TNext next;
    const char* logged;  // nullptr: nothing in particular
  };
  // Ping draws no reply, so only connect's 0 is recorded; settings before login are refused but
  // the connection continues; 40 zero bytes are not a frame and draw no reply before closing.
  const Case cases[] = {
      {"connect", {Connect()}, {0}, TNext::Continue, "connect 10.0.0.5"},
      {"ping has no reply", {Connect(), Frame(REQUEST_PING, {})}, {0}, TNext::Continue, nullptr},
      {"request before connect", {Frame(REQUEST_PING, {})}, {KILN_REMOTEINVREQUEST}, TNext::Close, "before connecting"},
      {"settings before login", {Connect(), Frame(REQUEST_SESSIONPARAMS, {})}, {0, KILN_REMOTEINVLOGIN},
       TNext::Continue, nullptr},
      {"not a frame", {Bytes(40, 0)}, {}, TNext::Close, "malformed request"},
      {"large frame before login",
       {Connect(), Frame(REQUEST_LOGIN, [&](TRemoteMessageBuilder& r) { r.AddValue(big); })},
       {0},
       TNext::Close,
       "request too large"},
      // Small on the wire, but more than a request before login may unpack to.
      {"large payload before login",
       {Connect(), Frame(REQUEST_LOGIN, [&](TRemoteMessageBuilder& r) { r.AddValue(big); }, 9)},
       {0},
       TNext::Close,
       "malformed request"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    log_stream_.str("");
    auto [replies, next] = Run(test.frames);
    EXPECT_EQ(replies, test.replies);
    EXPECT_EQ(next, test.next);
    if (test.logged != nullptr) {
      EXPECT_NE(log_stream_.str().find(test.logged), std::string::npos) << log_stream_.str();
    }
  }
  // Each dispatcher is destroyed at the end of Run, so the shared count must be back to zero after
  // every case.
  EXPECT_EQ(sessions_.Admitted(), 0) << "every dispatcher gave its admission back";
}

}  // namespace
}  // namespace kiln
