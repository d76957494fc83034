/*
 * Tests SendMessage and ReceiveMessage over a connected UNIX socket pair. client_ is the end under
 * test, and peer_ writes or reads the other side, sometimes from peer_thread_. Frames come either
 * from TRemoteMessageBuilder or from Head, a bare 20-byte digest-and-length header. Each of the
 * receiver's checks on digest, length, progress, time-out, early close and memory use can
 * therefore be reached. Reconnect swaps in a fresh pair when a test needs a clean stream, and the
 * destructor joins the peer thread before the sockets are destroyed.
 */
#include "remote/remote_transfer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/cipher_context.h"
#include "engine/base/md5_digest.h"
#include "engine/table/table_header.h"
#include "remote/remote_message_builder.h"
#include "remote/remote_message_reader.h"

namespace kiln {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Report {
  std::size_t bytes;
  int percent;
};

// A connected pair: the client end under test and the peer end a thread drives.
class RemoteTransferTest : public ::testing::Test {
 protected:
  RemoteTransferTest() { Reconnect(); }
  ~RemoteTransferTest() override {
    if (peer_thread_.joinable()) peer_thread_.join();
  }

  // A fresh pair in place of the current one.
  void Reconnect() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_.Adopt(fds[0]);
    peer_.Adopt(fds[1]);
  }

  // The peer writes `bytes` in pieces of `piece` bytes, pausing between them.
  void PeerSends(Bytes bytes, std::size_t piece = SIZE_MAX) {
    // The bytes are moved into the lambda, so the thread owns them. With the default piece of
    // SIZE_MAX, the first count is the whole buffer, so it is sent at once and the pause is
    // skipped.
    peer_thread_ = std::thread([this, bytes = std::move(bytes), piece] {
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        std::size_t count = std::min(piece, bytes.size() - at);
        ASSERT_EQ(peer_.SendAll(std::span(bytes).subspan(at, count)), 0);
        if (count < bytes.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }

  TReceiveResult Receive(Bytes& message, int timeout_ms = 5000, std::vector<Report>* reports = nullptr,
                         int progress_steps = 20) {
    TTransferOptions options;
    options.timeout_ms = timeout_ms;
    options.progress_steps = progress_steps;
    // Reports are recorded only when the caller passes a vector; progress_steps sets how many
    // steps make up the full 100 %.
    if (reports != nullptr) options.progress = [reports](std::size_t b, int p) { reports->push_back({b, p}); };
    return ReceiveMessage(client_, engine_digest_, options, message);
  }

  // A header of a frame that claims `total` bytes.
  Bytes Head(const TMd5Digest& digest, std::int32_t total) {
    // Only 20 bytes: the digest and T at offset 16, with no compression byte, code or payload.
    Bytes head(digest.begin(), digest.end());
    head.resize(20);
    std::memcpy(head.data() + 16, &total, 4);
    return head;
  }

  TDataSocket client_;
  TDataSocket peer_;
  std::thread peer_thread_;
  TMd5Digest engine_digest_ = Md5Of(std::string("our signature"));
};

Bytes Frame(std::size_t payload_size, const TMd5Digest& digest, int level = 0, TCipherContext* key = nullptr) {
  // Seeding with the payload size gives bytes that compress poorly and are the same for the same
  // size.
  std::mt19937 random(static_cast<unsigned>(payload_size));
  Bytes payload(payload_size);
  for (auto& byte : payload) byte = static_cast<std::uint8_t>(random());
  TRemoteMessageBuilder builder;
  builder.Begin(1270);
  builder.AddValue(payload);
  Bytes frame;
  EXPECT_EQ(builder.Finish(level, 42600, key, digest, frame), 0);
  return frame;
}

TEST_F(RemoteTransferTest, SendReportsProgressByStepsAndAt100) {
  // 199,968 payload bytes, plus the 4-byte count and the 27-byte header, make 199,999, which
  // rounds up to exactly 200,000.
  Bytes frame = Frame(200000 - 32, engine_digest_);
  ASSERT_EQ(frame.size(), 200000u);
  // Sending goes out in 65,536-byte pieces: 65,536, 131,072 and 196,608 bytes are 32.8 %, 65.5 %
  // and 98.3 % of 200,000. With 20 steps of 5 %, each piece crosses a step. With 2 steps of 50 %,
  // only the second piece does. With 0 or fewer steps, only the closing 100 % report is made.
  struct Case {
    int steps;
    std::vector<int> percents;
  } cases[] = {
      {20, {32, 65, 98, 100}},  // pieces of 65,536 bytes
      {2, {65, 100}},
      {0, {100}},
      {-1, {100}},
  };
  for (const Case& c : cases) {
    std::vector<Report> reports;
    TTransferOptions options;
    options.progress_steps = c.steps;
    options.progress = [&](std::size_t b, int p) { reports.push_back({b, p}); };
    Bytes received;
    // The receiver runs on its own thread so that SendMessage is never left blocking on 200,000
    // unread bytes.
    std::thread reader([&] { EXPECT_EQ(Receive(received).status, TReceiveStatus::Ok); });
    EXPECT_EQ(SendMessage(peer_, frame, options), 0);
    reader.join();
    EXPECT_EQ(received, frame);
    std::vector<int> percents;
    for (const Report& r : reports) {
      percents.push_back(r.percent);
      // Every report but the last falls on a piece boundary.
      EXPECT_TRUE(r.bytes % 65536 == 0 || r.bytes == frame.size()) << r.bytes;
    }
    EXPECT_EQ(percents, c.percents) << "steps " << c.steps;
  }
}

TEST_F(RemoteTransferTest, ReceivesLargeEncipheredFramesInPiecesWithProgress) {
  TCipherContext key;
  BlowfishCryptoInit(key, Md5Of(std::string("quillberrow")));
  Bytes frame = Frame(300000, engine_digest_, 0, &key);
  PeerSends(frame);
  // Steps of 0.1 %: every read that moves the whole percentage is reported, so two
  // reports lie at most one piece and less than 1 % of the frame apart.
  std::vector<Report> reports;
  Bytes received;
  ASSERT_EQ(Receive(received, 5000, &reports, 1000).status, TReceiveStatus::Ok);
  EXPECT_EQ(received, frame);

  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().percent, 100);
  EXPECT_EQ(reports.back().bytes, frame.size());
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_LE(reports[i].bytes - reports[i - 1].bytes, 65536u + frame.size() / 100);
    EXPECT_GT(reports[i].percent, reports[i - 1].percent);
  }
  TRemoteMessageReader reader;
  // The received bytes are the enciphered frame as sent; parsing them with the same key yields its
  // one value and nothing after it.
  ASSERT_EQ(reader.Parse(received, &key), 0);
  ASSERT_TRUE(reader.ReadValue());
  EXPECT_EQ(reader.ReadValue(), std::nullopt);
}

TEST_F(RemoteTransferTest, AcceptsTheBuiltInDigestButNoOther) {
  struct Case {
    TMd5Digest digest;
    TReceiveStatus status;
  } cases[] = {
      {engine_digest_, TReceiveStatus::Ok},
      {kBuiltInSignatureDigest, TReceiveStatus::Ok},
      {Md5Of(std::string("another engine")), TReceiveStatus::Failed},
  };
  for (const Case& c : cases) {
    // Frame(10) is 10 + 4 + 27 = 41 bytes rounded to 48, sent in full before Receive runs on this
    // same thread.
    Bytes frame = Frame(10, c.digest);
    ASSERT_EQ(peer_.SendAll(frame), 0);
    Bytes received;
    TReceiveResult result = Receive(received);
    EXPECT_EQ(result.status, c.status);
    // A digest that is neither the engine's nor the built-in one gives EPROTO and leaves the
    // output empty.
    if (c.status == TReceiveStatus::Failed) {
      EXPECT_EQ(result.socket_error, EPROTO);
      EXPECT_TRUE(received.empty());
    }
  }
}

TEST_F(RemoteTransferTest, AssemblesAFrameThatArrivesInFragments) {
  Bytes frame = Frame(500, engine_digest_);
  PeerSends(frame, 7);
  Bytes received;
  ASSERT_EQ(Receive(received).status, TReceiveStatus::Ok);
  EXPECT_EQ(received, frame);
}

TEST_F(RemoteTransferTest, LengthsThatAreNotOursFailTheAttempt) {
  // Each total breaks a rule: 0 and 16 are shorter than the 27-byte header, 27, 33 and 36 are not
  // multiples of 8, -8 is negative, and 0x7FFFFFF8 exceeds max_message of 1 MiB. All cases share
  // one socket, and each sends only its 20-byte head.
  for (std::int32_t total : {0, 16, 27, 33, 36, -8, 0x7FFFFFF8}) {
    ASSERT_EQ(peer_.SendAll(Head(engine_digest_, total)), 0);
    Bytes received;
    TTransferOptions options;
    options.max_message = 1 << 20;
    TReceiveResult result = ReceiveMessage(client_, engine_digest_, options, received);
    EXPECT_EQ(result.status, TReceiveStatus::Failed) << total;
    EXPECT_EQ(result.socket_error, EPROTO) << total;
  }
}

TEST_F(RemoteTransferTest, SilenceIsATimeOutOnlyBeforeTheFirstByte) {
  Bytes received;
  // With nothing sent, a 20 ms wait ends as TimedOut; once the 16 digest bytes have arrived, the
  // same silence is a failure with ETIMEDOUT.
  EXPECT_EQ(Receive(received, 20).status, TReceiveStatus::TimedOut);

  ASSERT_EQ(peer_.SendAll(Bytes(engine_digest_.begin(), engine_digest_.end())), 0);
  TReceiveResult result = Receive(received, 20);
  EXPECT_EQ(result.status, TReceiveStatus::Failed);
  EXPECT_EQ(result.socket_error, ETIMEDOUT);
}

TEST_F(RemoteTransferTest, APeerClosingEarlyFailsTheAttempt) {
  struct Case {
    const char* what;
    Bytes sent;
  } cases[] = {
      {"nothing", {}},
      {"part of the digest", Bytes(engine_digest_.begin(), engine_digest_.begin() + 5)},
      {"header only", Head(engine_digest_, 4096)},
      {"part of the body", [&] {
         Bytes head = Head(engine_digest_, 4096);
         head.resize(1000, 7);
         return head;
       }()},
  };
  for (const Case& c : cases) {
    // Each case needs a pair of its own, because Close ends the peer side for good.
    Reconnect();
    ASSERT_EQ(peer_.SendAll(c.sent), 0);
    peer_.Close();
    Bytes received;
    TReceiveResult result = Receive(received);
    EXPECT_EQ(result.status, TReceiveStatus::Failed) << c.what;
    EXPECT_EQ(result.socket_error, ECONNRESET) << c.what;
  }
}

// A peer announcing a frame of nearly the largest size and sending a few bytes costs
// the receiver those bytes, not the announced size.
TEST_F(RemoteTransferTest, AnAnnouncedLengthClaimsNoMemoryBeforeItsBytesArrive) {
  // The claim is one alignment step below kMaxFrameSize; the ECONNRESET result shows the header
  // was accepted and only the early close ended the read.
  constexpr auto kAnnounced = static_cast<std::int32_t>(kMaxFrameSize - kFrameAlignment);
  Bytes sent = Head(engine_digest_, kAnnounced);
  sent.resize(1000, 7);
  ASSERT_EQ(peer_.SendAll(sent), 0);
  peer_.Close();
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  Bytes received;
  TReceiveResult result = Receive(received);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(result.status, TReceiveStatus::Failed);
  EXPECT_EQ(result.socket_error, ECONNRESET);
  // On Linux ru_maxrss is the peak resident size in KiB, so growth under 64 MiB shows the
  // announced length was not reserved up front.
  const long grown_kib = after.ru_maxrss - before.ru_maxrss;
  EXPECT_LT(grown_kib, 64 * 1024) << "the receiver took memory for the announced length";
}

TEST_F(RemoteTransferTest, SendFailsOnAClosedSocketOrPeer) {
  Bytes frame = Frame(100, engine_digest_);
  peer_.Close();
  int error = 0;
  // The first sends after the peer closes may still be accepted, so up to four are tried until one
  // reports EPIPE or ECONNRESET.
  for (int attempt = 0; attempt < 4 && error == 0; ++attempt) error = SendMessage(client_, frame, {});
  EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
  client_.Close();
  // Sending on our own closed socket gives ENOTCONN.
  EXPECT_EQ(SendMessage(client_, frame, {}), ENOTCONN);
}

}  // namespace
}  // namespace kiln
