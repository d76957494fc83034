/*
 * Wraps one blocking TCP client descriptor. Open resolves names with getaddrinfo, tries each
 * address through ConnectTo and keeps the first connection; Adopt takes a ready descriptor
 * instead. The wait, send and receive calls check descriptor_ first and record any errno in
 * last_error_. Close, the destructor and both move operations keep a single owner for the
 * descriptor.
 */
#include "platform/data_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace kiln {

namespace {

// Lets unique_ptr free the getaddrinfo list on every return path of Open.
struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// 0 and the connected descriptor, or the errno of the attempt.
int ConnectTo(const addrinfo& address, int& descriptor) {
  // On connect failure the descriptor is closed, so only a connected one leaves this function.
  // SOCK_CLOEXEC keeps it out of processes started with exec.
  int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return errno;
  int result;
  do {
    result = ::connect(fd, address.ai_addr, address.ai_addrlen);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    int error = errno;
    ::close(fd);
    return error;
  }
  descriptor = fd;
  return 0;
}

}  // namespace

TDataSocket::~TDataSocket() { Close(); }

TDataSocket::TDataSocket(TDataSocket&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), last_error_(other.last_error_) {}

TDataSocket& TDataSocket::operator=(TDataSocket&& other) noexcept {
  if (this != &other) {
    Close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    last_error_ = other.last_error_;
  }
  return *this;
}

int TDataSocket::Open(const std::string& host, const std::string& service) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  int lookup = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (lookup != 0) {
    // getaddrinfo returns its own codes, not errno values. Only EAI_SYSTEM carries an errno; every
    // other failure becomes EHOSTUNREACH.
    last_error_ = lookup == EAI_SYSTEM ? errno : EHOSTUNREACH;
    return last_error_;
  }
  AddrInfoList list(found);
  // Preset so that an empty address list still reports EHOSTUNREACH. Each attempt overwrites it,
  // and descriptor_ changes only on success.
  last_error_ = EHOSTUNREACH;
  for (const addrinfo* address = list.get(); address != nullptr; address = address->ai_next) {
    last_error_ = ConnectTo(*address, descriptor_);
    if (last_error_ == 0) break;
  }
  return last_error_;
}

void TDataSocket::Adopt(int descriptor) {
  Close();
  descriptor_ = descriptor;
  last_error_ = 0;
}

void TDataSocket::Close() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

TSocketWait TDataSocket::WaitReadable(int timeout_ms) {
  if (descriptor_ < 0) {
    last_error_ = ENOTCONN;
    return TSocketWait::Failed;
  }
  pollfd entry{descriptor_, POLLIN, 0};
  int result;
  do {
    result = ::poll(&entry, 1, timeout_ms);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    last_error_ = errno;
    return TSocketWait::Failed;
  }
  if (result == 0) return TSocketWait::TimedOut;
  // A hang-up or error still lets the following receive report it (0 or -1).
  return TSocketWait::Readable;
}

int TDataSocket::SendAll(std::span<const std::uint8_t> bytes) {
  if (descriptor_ < 0) return last_error_ = ENOTCONN;
  std::size_t sent = 0;
  // send may take fewer bytes than offered, so the loop resumes after the last byte sent.
  while (sent < bytes.size()) {
    ssize_t count = ::send(descriptor_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) continue;
      return last_error_ = errno;
    }
    sent += static_cast<std::size_t>(count);
  }
  return 0;
}

std::ptrdiff_t TDataSocket::Receive(std::span<std::uint8_t> buffer) {
  if (descriptor_ < 0) {
    last_error_ = ENOTCONN;
    return -1;
  }
  for (;;) {
    ssize_t count = ::recv(descriptor_, buffer.data(), buffer.size(), 0);
    if (count >= 0) return count;
    if (errno != EINTR) {
      last_error_ = errno;
      return -1;
    }
  }
}

}  // namespace kiln
