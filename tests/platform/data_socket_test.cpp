/*
 * Checks TDataSocket over real sockets: a loopback TCP listener for opening by address and by host
 * name, and a connected socketpair for waiting, partial receives, sending to a closed peer and
 * calls on a moved-from object. Open and SendAll return 0 or an errno value, Receive returns a
 * byte count, 0 at end of stream or -1, and LastError keeps the last error.
 */
#include "platform/data_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace kiln {
namespace {

// A loopback listener on a free port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The zeroed address leaves port 0, so bind takes any free port and getsockname reads back the
    // one chosen.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "listener: errno " << errno;
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { Stop(); }
  void Stop() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor closed so the destructor does not close it a second time after Stop.
    fd_ = -1;
  }
  int Accept() { return ::accept(fd_, nullptr, nullptr); }
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Both ends of a connected stream pair, each wrapped.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    near.Adopt(fds[0]);
    far.Adopt(fds[1]);
  }
  TDataSocket near;
  TDataSocket far;
};

std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t first = 0) {
  std::vector<std::uint8_t> bytes(count);
  // Values count up from first and wrap at 256: Bytes(3, 7) is 7, 8, 9.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

TEST(DataSocket, OpensALoopbackListenerByAddressAndByName) {
  Listener listener;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    TDataSocket socket;
    ASSERT_EQ(socket.Open(host, listener.Port()), 0) << host;
    EXPECT_TRUE(socket.IsConnected());
    TDataSocket accepted(listener.Accept());
    ASSERT_TRUE(accepted.IsConnected());
    ASSERT_EQ(socket.SendAll(Bytes(3, 7)), 0);
    std::array<std::uint8_t, 8> buffer{};
    ASSERT_EQ(accepted.Receive(buffer), 3);
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(buffer[2], 9);
  }
}

TEST(DataSocket, OpenFailuresReturnAnErrnoAndLeaveItClosed) {
  Listener listener;
  // The port is read and then the listener closed, so a connect to it is refused.
  std::string closed_port = listener.Port();
  listener.Stop();
  struct Case {
    std::string host, service;
    int expected;  // 0: any non-zero value
  } cases[] = {
      {"127.0.0.1", closed_port, ECONNREFUSED},
      {"127.0.0.1", "no-such-kiln-service", 0},
  };
  for (const Case& c : cases) {
    TDataSocket socket;
    int error = socket.Open(c.host, c.service);
    if (c.expected != 0) {
      EXPECT_EQ(error, c.expected) << c.service;
    } else {
      EXPECT_NE(error, 0) << c.service;
    }
    EXPECT_FALSE(socket.IsConnected());
    EXPECT_EQ(socket.LastError(), error);
  }
}

TEST(DataSocket, WaitReadableTimesOutThenSeesDataAndPeerClose) {
  SocketPair pair;
  EXPECT_EQ(pair.near.WaitReadable(20), TSocketWait::TimedOut);
  ASSERT_EQ(pair.far.SendAll(Bytes(1)), 0);
  EXPECT_EQ(pair.near.WaitReadable(1000), TSocketWait::Readable);
  std::array<std::uint8_t, 4> buffer{};
  ASSERT_EQ(pair.near.Receive(buffer), 1);
  pair.far.Close();
  EXPECT_EQ(pair.near.WaitReadable(1000), TSocketWait::Readable);
  // After the peer closes, the socket reports readable and Receive returns 0 for the end of the
  // stream.
  EXPECT_EQ(pair.near.Receive(buffer), 0);
}

TEST(DataSocket, ReceiveReturnsWhatHasArrived) {
  SocketPair pair;
  ASSERT_EQ(pair.far.SendAll(Bytes(10)), 0);
  std::array<std::uint8_t, 100> buffer{};
  ASSERT_EQ(pair.near.Receive(buffer), 10);
  ASSERT_EQ(pair.far.SendAll(Bytes(10, 10)), 0);
  // Receive takes only what fits the span: 4 of the 10 waiting bytes, values 10 to 13, leaving 14
  // to 19 for the next call.
  ASSERT_EQ(pair.near.Receive(std::span(buffer).first(4)), 4);
  EXPECT_EQ(buffer[0], 10);
  ASSERT_EQ(pair.near.Receive(buffer), 6);
  EXPECT_EQ(buffer[0], 14);
}

TEST(DataSocket, SendingToAClosedPeerFailsWithoutASignal) {
  SocketPair pair;
  pair.far.Close();
  int error = 0;
  // The first send may still be buffered on some systems; a later one must fail.
  for (int attempt = 0; attempt < 4 && error == 0; ++attempt) error = pair.near.SendAll(Bytes(4096));
  // A send to a closed peer raises SIGPIPE by default, which would end the test process, so
  // reaching this check shows SendAll returns an errno value instead.
  EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
}

TEST(DataSocket, ClosedObjectsRefuseEveryCall) {
  SocketPair pair;
  TDataSocket moved(std::move(pair.near));
  EXPECT_TRUE(moved.IsConnected());
  // The moved-from object no longer holds a descriptor.
  EXPECT_FALSE(pair.near.IsConnected());
  std::array<std::uint8_t, 4> buffer{};
  EXPECT_EQ(pair.near.SendAll(buffer), ENOTCONN);
  EXPECT_EQ(pair.near.Receive(buffer), -1);
  EXPECT_EQ(pair.near.LastError(), ENOTCONN);
  EXPECT_EQ(pair.near.WaitReadable(0), TSocketWait::Failed);
}

}  // namespace
}  // namespace kiln
