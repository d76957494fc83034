/*
 * Binds a listening socket, accepts clients on a thread of its own and serves each connection on a
 * further thread. Start calls Listen, makes a wake pipe and launches AcceptLoop, which polls the
 * listener and the pipe. Each accepted socket gets a TSlot in slots_ and a thread running Serve,
 * which marks the slot done when its connection ends; ReapFinished joins those threads the next
 * time the acceptor wakes. Stop writes to the pipe, joins the acceptor, shuts the open sockets
 * down and joins every connection thread. lock_ is shared by the acceptor, the connection threads
 * and the callers of Stop, DropConnections and ConnectionCount.
 */
#include "server/remote_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "engine/base/md5_digest.h"

namespace kiln {

namespace {

constexpr int kListenBacklog = 64;

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string PeerAddress(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return "?";
  }
  return host;
}

void CloseDescriptor(int& descriptor) {
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
}

}  // namespace

// An idle timeout of 0 or below falls back to 3600 seconds. context_ holds key_ by reference, so
// filling key_ in the body still reaches the context.
TRemoteServer::TRemoteServer(TServerConfig config, std::ostream& log)
    : config_(std::move(config)),
      log_(log),
      sessions_(std::chrono::seconds(config_.idle_timeout_seconds > 0 ? config_.idle_timeout_seconds : 3600)),
      context_{config_, engine_.SignatureDigest(), key_, sessions_, log_, &twins_} {
  BlowfishCryptoInit(key_, Md5Of(config_.encryption_password));
  engine_.Start();
  // When a session expires, the twins kept under its id are freed.
  sessions_.SetExpiredHandler([this](std::int32_t id) { twins_.Free(id); });
}

TRemoteServer::~TRemoteServer() { Stop(); }

void TRemoteServer::Listen() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string port = std::to_string(config_.port);
  if (int error = ::getaddrinfo(config_.listen_address.c_str(), port.c_str(), &hints, &found); error != 0) {
    throw std::system_error(EADDRNOTAVAIL, std::generic_category(),
                            "cannot resolve " + config_.listen_address + ": " + ::gai_strerror(error));
  }
  // Frees the address list on every way out, the throw below included.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  // Keeps the errno of the last failed bind or listen; failed socket calls are skipped without
  // changing it.
  int last_error = EADDRNOTAVAIL;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    int descriptor = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (descriptor < 0) continue;
    int on = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(descriptor, at->ai_addr, at->ai_addrlen) == 0 && ::listen(descriptor, kListenBacklog) == 0) {
      listener_ = descriptor;
      break;
    }
    last_error = errno;
    ::close(descriptor);
  }
  if (listener_ < 0) {
    errno = last_error;
    ThrowErrno("cannot listen on " + config_.listen_address + ":" + port);
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
  // With port 0 the kernel picks the port, and this reads it back for Port.
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

void TRemoteServer::Start() {
  Listen();
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    // Closes the listener so a failed Start does not leave it open.
    CloseDescriptor(listener_);
    ThrowErrno("cannot create the stop pipe");
  }
  wake_read_ = pipe_ends[0];
  wake_write_ = pipe_ends[1];
  log_.Write("listening on " + config_.listen_address + " port " + std::to_string(Port()));
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void TRemoteServer::AcceptLoop() {
  for (;;) {
    pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe ends the loop, even when a client is waiting on the listener.
    if (waits[1].revents != 0) return;
    // Reaping runs only when poll wakes, so finished threads wait for the next connection or for
    // Stop.
    ReapFinished();
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int descriptor = ::accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (descriptor < 0) continue;
    std::string peer = PeerAddress(address, length);
    std::lock_guard guard(lock_);
    // Stop may have begun while accept ran; the new socket is closed instead of served.
    if (stopping_) {
      ::close(descriptor);
      return;
    }
    // Each slot lives behind a unique_ptr in a list, so the reference the thread keeps stays valid
    // while other slots are spliced away.
    auto& slot = *slots_.emplace_back(std::make_unique<TSlot>());
    slot.descriptor = descriptor;
    std::uint64_t serial = next_serial_++;
    try {
      slot.thread = std::thread([this, &slot, descriptor, peer, serial] { Serve(slot, descriptor, peer, serial); });
    } catch (const std::system_error&) {
      ::close(descriptor);
      // The lock is still held, so the slot just added is still the last one.
      slots_.pop_back();
      log_.Write("refused " + peer + ": no thread for the connection");
    }
  }
}

void TRemoteServer::Serve(TSlot& slot, int descriptor, std::string peer, std::uint64_t serial) {
  TDataSocket socket(descriptor);
  {
    TServerConnection connection(context_, socket, std::move(peer), serial);
    connection.Run();
  }
  // Stop and DropConnections shut down only descriptors still listed here.
  std::lock_guard guard(lock_);
  slot.descriptor = -1;
  socket.Close();
  // done is set last, under the lock, so a reaped thread has nothing left to do but return.
  slot.done = true;
}

void TRemoteServer::ReapFinished() {
  std::list<std::unique_ptr<TSlot>> finished;
  {
    std::lock_guard guard(lock_);
    for (auto at = slots_.begin(); at != slots_.end();) {
      auto next = std::next(at);
      if ((*at)->done) finished.splice(finished.end(), slots_, at);
      at = next;
    }
  }
  // Joins outside the lock so that other connection threads can take it and record their end
  // meanwhile.
  for (auto& slot : finished) slot->thread.join();
}

void TRemoteServer::DropConnections() {
  std::lock_guard guard(lock_);
  for (auto& slot : slots_) {
    if (slot->descriptor >= 0) ::shutdown(slot->descriptor, SHUT_RDWR);
  }
}

int TRemoteServer::ConnectionCount() const {
  std::lock_guard guard(lock_);
  int count = 0;
  for (const auto& slot : slots_) count += slot->done ? 0 : 1;
  return count;
}

void TRemoteServer::Stop() {
  {
    std::lock_guard guard(lock_);
    // Returns when already stopping or never started, which makes repeated calls and the
    // destructor harmless.
    if (stopping_ || !acceptor_.joinable()) return;
    stopping_ = true;
  }
  char wake = 1;
  while (::write(wake_write_, &wake, 1) < 0 && errno == EINTR) {
  }
  // Joining the acceptor first means no slot is added after this point.
  acceptor_.join();
  DropConnections();
  // The slots are taken out under the lock and joined outside it: each Serve takes lock_ before
  // returning, so joining while holding it would deadlock.
  std::list<std::unique_ptr<TSlot>> slots;
  {
    std::lock_guard guard(lock_);
    slots.swap(slots_);
  }
  for (auto& slot : slots) slot->thread.join();
  CloseDescriptor(listener_);
  CloseDescriptor(wake_read_);
  CloseDescriptor(wake_write_);
  log_.Write("stopped");
}

}  // namespace kiln
