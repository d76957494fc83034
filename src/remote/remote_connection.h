// TRemoteConnection: the client side of one connection to a database server.
//
// Lifecycle: disconnected -> Connect -> connected -> Login -> logged in -> Logout or
// Disconnect -> disconnected. A failed exchange may pass through Reconnect, which keeps
// the server session id, the login and the request being sent.
//
// Requests: BeginRequest, AddValue/AddNumber, FinishRequest, Exchange, then the reply's
// values with ReadValue/ReadNumber/ReadText and finally ReleaseBuffers. Exchange sends,
// receives (serving server callbacks) and, after a send or receive failure, reconnects
// once and sends the same finished request again. No retry follows a time-out (the hook
// or its absence has decided) or a reply that is not one of our frames. A non-zero
// reply result is raised with the context the reply carries; the connection stays up.
//
// Errors are raised through the engine (EKilnEngineError) with the server name
// (host name when set, else the address) as context:
//   11280 the connection cannot be set up: the socket does not open, or the connect or
//         reconnect request fails or gets no reply within the time-out (no hook asked);
//   11276 the connection was lost (send or receive failure, a frame that is not ours,
//         a time-out that the time-out hook ends or that has no hook);
//   11287 login invalid; 15002 a reply payload that does not hold what is read from it;
//   a server's refusal or error result with its own code.
// Every other failure leaves the connection disconnected. The silent abort: when the
// time-out hook gives no answer or the reconnect hook refuses, the connection is closed
// and ERemoteAbort is thrown, which callers end the operation on without a message.
//
// Secrets: the password travels only inside the enciphered login buffer; trace records
// carry settings, user name, code and size, never payload bytes.
//
// LoggedIn stays set across a lost connection (the server keeps the session for a
// Reconnect); Connect starts a new session and Logout ends it.
//
// Ping: with ping on in the settings, a successful Login starts a TPingThread that
// sends request 1 every ping interval (Ping); the server does not answer it, so no
// reply is left to skip. Logout, SetPing and the destructor stop the thread.
//
// Thread-safety: every operation takes the connection's lock: the session's lock when
// one is given, else one of its own (recursive). A caller that builds a request and
// reads its reply holds Lock() from BeginRequest to ReleaseBuffers, so that no other
// user gets in between; the ping thread needs no more than the lock of one call,
// since it sends with message objects of its own. The hooks run under the lock on the
// calling thread, which for a ping is the ping thread. Because the ping waits for the
// lock, Logout, SetPing, StopPing and the destructor must not be called by a thread
// that holds it, nor from a hook.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/cipher_context.h"
#include "engine/core/data_session.h"
#include "platform/data_socket.h"
#include "remote/remote_message_builder.h"
#include "remote/remote_message_reader.h"
#include "remote/remote_ping_thread.h"
#include "remote/remote_transfer.h"

namespace kiln {

class TDataEngine;

inline constexpr std::int64_t kRemoteClientVersion = 42600;
// Servers from this version send the edition after their version.
inline constexpr std::int64_t kRemoteEditionServerVersion = 42300;
// Servers from this version add line and column to an error reply.
inline constexpr std::int64_t kRemoteErrorPositionServerVersion = 40900;
inline constexpr std::size_t kRemoteEditionTextSize = 11;
inline constexpr std::size_t kRemoteKeptBufferSize = 65536;
inline constexpr int kRemoteLoginTries = 3;
inline constexpr std::uint16_t kRemoteCallbackPassword = 0;
inline constexpr std::uint16_t kRemoteCallbackProcedureProgress = 7;

// The silent abort: the user chose to end the operation without an error message.
class ERemoteAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "Operation aborted"; }
};

struct TRemoteConnectionSettings {
  TRemoteSettings remote;  // address, port, encryption, its password, compression, ...
  std::int32_t progress_steps = 20;
};

// Request 40's items, in their wire widths.
struct TRemoteSessionParams {
  bool force_buffer_flush = false;
  bool strict_change_detection = false;
  std::uint8_t lock_retry_count = 15;
  std::uint16_t lock_wait_time = 100;
  std::uint8_t lock_protocol = 0;
  std::uint16_t progress_steps = 20;
};

enum class TRemoteTraceEvent { Connect, Reconnect, Disconnect, Send, Receive };

struct TRemoteTraceRecord {
  TRemoteTraceEvent event = TRemoteTraceEvent::Connect;
  std::chrono::system_clock::time_point time;
  std::int64_t elapsed_ms = 0;  // duration of the traced step
  bool encryption = false;
  int compression = 0;
  std::string address;
  std::string port;
  std::string user;
  std::uint16_t code = 0;  // request code, or reply result code
  std::string code_name;
  std::size_t size = 0;  // message bytes
};

enum class TRemoteTimeoutAnswer { Stop, Wait, NoAnswer };

struct TRemoteLogin {
  std::string user;
  std::string password;
};

struct TRemoteHooks {
  // Asked for user and password when none are set; nullopt declines.
  std::function<std::optional<TRemoteLogin>()> login;
  std::function<TRemoteTimeoutAnswer()> timeout;
  // false refuses the reconnect (silent abort).
  std::function<bool()> reconnect;
  // Server callback asking for a password: true when one was supplied. Absent: false.
  std::function<bool()> server_password;
  // Progress of a server procedure (the callback's three values): true to go on.
  // Absent: go on.
  std::function<bool(std::span<const std::vector<std::uint8_t>>)> procedure_progress;
  std::function<void(std::size_t bytes, int percent)> send_progress;
  std::function<void(std::size_t bytes, int percent)> receive_progress;
  std::function<void(const TRemoteTraceRecord&)> trace;
};

class TRemoteConnection {
 public:
  // `shared_lock`: the lock that serialises the connection (the session's); null: a
  // lock of its own. A shared lock must outlive the connection.
  TRemoteConnection(TDataEngine& engine, TRemoteConnectionSettings settings,
                    std::recursive_mutex* shared_lock = nullptr);
  TRemoteConnection(const TRemoteConnection&) = delete;
  TRemoteConnection& operator=(const TRemoteConnection&) = delete;
  ~TRemoteConnection();

  std::recursive_mutex& Lock() const { return lock_; }
  TDataEngine& Engine() const { return engine_; }

  const TRemoteConnectionSettings& Settings() const { return settings_; }
  // Takes effect at the next Connect (key, address) or request (level, time-out); the
  // ping settings at the next Login (see SetPing).
  void SetSettings(TRemoteConnectionSettings settings);
  void SetHooks(TRemoteHooks hooks);

  bool Connected() const;
  bool LoggedIn() const;
  std::int32_t ServerSessionId() const;
  std::int64_t ServerVersion() const;
  std::int32_t ServerEdition() const;
  // Host name when set, else the address.
  const std::string& ServerName() const;

  void Connect();
  void Login();
  void Reconnect();
  void SendSessionParams(const TRemoteSessionParams& params);
  void Logout();
  void Disconnect();

  // One keep-alive while logged in: reconnects when disconnected and sends request 1
  // without waiting for a reply, with one reconnect-and-retry. Failures are not
  // raised: they leave the connection disconnected for the next request to reconnect.
  // False when nothing was sent.
  bool Ping();
  // Stores the ping settings and restarts the ping thread with them when logged in
  // (stops it when ping is off).
  void SetPing(bool on, std::uint16_t interval_seconds);
  void StartPing();
  void StopPing();
  bool PingRunning() const { return ping_thread_.Running(); }

  void BeginRequest(std::uint16_t code);
  void AddValue(std::span<const std::uint8_t> bytes);
  void AddValue(std::string_view text);
  template <typename T>
  void AddNumber(T value) {
    std::lock_guard guard(lock_);
    builder_.AddNumber(value);
  }
  void FinishRequest();
  void Exchange();

  // The reply's result code (0 after Exchange returned).
  std::uint16_t ReplyCode() const;
  std::span<const std::uint8_t> ReadValue();
  // Copies the next value into `into`; its count, which may not exceed into.size().
  std::size_t ReadValue(std::span<std::uint8_t> into);
  std::string ReadText();
  template <typename T>
  T ReadNumber() {
    std::lock_guard guard(lock_);
    std::optional<T> number = reply_.ReadNumber<T>();
    if (!number) RaiseMalformed();
    return *number;
  }

  // Frees request and reply memory beyond kRemoteKeptBufferSize; ends an exchange.
  void ReleaseBuffers();

  // The request being built and the reply being read, for writers and readers of
  // whole blocks; the caller holds Lock().
  TRemoteMessageBuilder& Request() { return builder_; }
  TRemoteMessageReader& Reply() { return reply_; }
  // A reply that does not hold what is read from it: disconnects and raises 15002.
  [[noreturn]] void RaiseMalformed();

 private:
  enum class TAttempt { Ok, Failed };

  [[noreturn]] void RaiseLost(int socket_error);
  [[noreturn]] void RaiseCannotConnect(int socket_error);
  [[noreturn]] void RaiseReplyError();
  [[noreturn]] void RaiseResult(std::uint16_t code);

  std::string ServiceName() const;
  TCipherContext* MessageKey();
  TTransferOptions Options(bool sending) const;
  void Trace(TRemoteTraceEvent event, std::uint16_t code, std::size_t size,
             std::chrono::steady_clock::time_point started) const;

  // Opens the socket and runs request 0 or 10 in plain form; the reply, result 0.
  TRemoteMessageReader OpenAndIntroduce(std::uint16_t code);
  void ReadConnectReply(TRemoteMessageReader& reply);

  TAttempt Send(std::span<const std::uint8_t> message, std::uint16_t code, int& socket_error);
  TAttempt Receive(int& socket_error);
  TAttempt SendAndReceive(int& socket_error);
  // After a callback reply: answers it (true) or leaves it as the reply (false).
  bool ServeCallback(int& socket_error, TAttempt& attempt);
  // Send and receive with one reconnect-and-retry; the reply may carry any result.
  void ExchangeRaw();
  void SendWithRetry(std::span<const std::uint8_t> message, std::uint16_t code);
  void AttemptLogins();
  std::vector<std::uint8_t> LoginBuffer(const TRemoteLogin& login);
  bool TakeLogin(TRemoteLogin& login);

  TDataEngine& engine_;
  mutable std::recursive_mutex own_lock_;
  std::recursive_mutex& lock_;
  TRemoteConnectionSettings settings_;
  TRemoteHooks hooks_;
  TDataSocket socket_;
  bool logged_in_ = false;
  std::int32_t session_id_ = 0;
  std::int64_t server_version_ = 0;
  std::int32_t edition_ = 0;
  TCipherContext key_{};
  TRemoteMessageBuilder builder_;
  std::vector<std::uint8_t> request_;
  std::vector<std::uint8_t> reply_frame_;
  TRemoteMessageReader reply_;
  // Last member: its thread stops before anything it uses goes.
  TPingThread ping_thread_{[this] { Ping(); }};
};

}  // namespace kiln
