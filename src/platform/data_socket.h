// TDataSocket: one blocking TCP client socket.
//
// Open resolves a host name or numeric address and a port number or service name
// (getaddrinfo) and connects to the first address that accepts. Failures are returned
// as errno values (0 = success); a name that does not resolve gives EHOSTUNREACH, so
// that every failure is one number the caller can report. Nothing here throws.
//
// Sends never raise SIGPIPE (MSG_NOSIGNAL): a peer that has gone away is EPIPE.
// Receive returns what arrived, which may be less than asked; 0 means the peer
// closed the connection. Interrupted calls (EINTR) are repeated.
//
// Adopt wraps a descriptor that is already connected (an accepted connection or one
// end of socketpair); the object owns it from then on and closes it.
//
// Thread-safety: none; one thread at a time uses an object. Close may not race with
// a send or receive on the same object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kiln {

// How long WaitReadable waited, or why it stopped.
enum class TSocketWait { Readable, TimedOut, Failed };

class TDataSocket {
 public:
  TDataSocket() = default;
  explicit TDataSocket(int descriptor) { Adopt(descriptor); }
  ~TDataSocket();
  TDataSocket(const TDataSocket&) = delete;
  TDataSocket& operator=(const TDataSocket&) = delete;
  TDataSocket(TDataSocket&& other) noexcept;
  TDataSocket& operator=(TDataSocket&& other) noexcept;

  // Closes any open connection first. 0, or the errno of the last address tried.
  int Open(const std::string& host, const std::string& service);
  // Closes any open connection first and takes ownership of `descriptor`.
  void Adopt(int descriptor);
  void Close();
  bool IsConnected() const { return descriptor_ >= 0; }
  int Descriptor() const { return descriptor_; }

  // Waits at most `timeout_ms` (negative: without limit) until a receive would not
  // block: data has arrived or the peer has closed. A failure leaves its errno in
  // LastError().
  TSocketWait WaitReadable(int timeout_ms);

  // Sends every byte; 0, or the errno of the failing send (EPIPE, ECONNRESET, ...).
  int SendAll(std::span<const std::uint8_t> bytes);
  // Receives at most `buffer.size()` bytes (which must not be 0): the count that
  // arrived, 0 when the peer has closed, -1 on failure (errno in LastError()).
  std::ptrdiff_t Receive(std::span<std::uint8_t> buffer);

  int LastError() const { return last_error_; }

 private:
  int descriptor_ = -1;
  int last_error_ = 0;
};

}  // namespace kiln
