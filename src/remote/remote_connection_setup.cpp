// TRemoteConnection: connect, reconnect, login, session settings, logout.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/base/md5_digest.h"
#include "engine/core/data_engine.h"
#include "remote/remote_connection.h"
#include "remote/remote_request_names.h"

namespace kiln {

namespace {

// Sets up and ends the server connection. Connect clears the session state, derives the message
// key from the encryption password and introduces the client in plain form. Reconnect introduces
// it again with the stored session id and leaves builder_, request_ and reply_ as they were. Login
// sends an enciphered user and password buffer through ExchangeRaw up to kRemoteLoginTries times,
// then starts the ping thread. Logout stops the ping, sends its request without waiting for a
// reply and always ends disconnected. Ping runs on the ping thread under the same lock and
// swallows its errors.
constexpr std::size_t kMaxLoginText = 255;

// Identifies this client process to the server: computer name and process id.
std::string ComputerAndProcess() {
  char name[256] = {};
  // gethostname gets one byte less than the buffer, so the zeroed last byte keeps the name
  // terminated; on failure the name is empty. Name and pid are joined with no separator: "db1" and
  // 4242 give "db14242".
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return std::string(name) + std::to_string(::getpid());
}

// The kernel's id of the calling thread, read through a raw syscall.
std::uint32_t CallingThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// Overwrites a secret before its memory is given back.
void Wipe(std::string& text) {
  // The characters are zeroed before clear, so the secret is not left in the string's memory.
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

}  // namespace

void TRemoteConnection::Disconnect() {
  std::lock_guard guard(lock_);
  // Does nothing when already closed, so every failure path can call it freely; only a real close
  // is traced.
  if (!socket_.IsConnected()) return;
  auto started = std::chrono::steady_clock::now();
  socket_.Close();
  Trace(TRemoteTraceEvent::Disconnect, 0, 0, started);
}

TRemoteMessageReader TRemoteConnection::OpenAndIntroduce(std::uint16_t code) {
  auto started = std::chrono::steady_clock::now();
  // Any earlier socket is closed first, so Connect and Reconnect always start from a fresh socket.
  Disconnect();
  if (int error = socket_.Open(ServerName(), ServiceName()); error != 0) RaiseCannotConnect(error);

  // Both travel plain: the server learns from them whether the key is in use.
  TRemoteMessageBuilder request;
  request.Begin(code);
  request.AddNumber<std::int64_t>(kRemoteClientVersion);
  // Only a reconnect carries the stored session id, placed between the client version and the
  // encryption flag.
  if (code == REQUEST_RECONNECT) request.AddNumber<std::int32_t>(session_id_);
  request.AddNumber<std::uint8_t>(settings_.remote.encryption ? 1 : 0);
  request.AddValue(ComputerAndProcess());
  request.AddNumber<std::uint32_t>(CallingThreadId());
  std::vector<std::uint8_t> message;
  // A null key keeps the introduction plain whatever the encryption setting.
  if (EngineErrorCode error = request.Finish(settings_.remote.compression, server_version_, nullptr,
                                             engine_.SignatureDigest(), message);
      error != 0) {
    Disconnect();
    RaiseResult(error);
  }
  if (int error = SendMessage(socket_, message, Options(true)); error != 0) RaiseCannotConnect(error);
  std::vector<std::uint8_t> frame;
  TReceiveResult received = ReceiveMessage(socket_, engine_.SignatureDigest(), Options(false), frame);
  // A time-out here raises cannot-connect at once; the time-out hook is not asked.
  if (received.status == TReceiveStatus::TimedOut) RaiseCannotConnect(ETIMEDOUT);
  if (received.status == TReceiveStatus::Failed) RaiseCannotConnect(received.socket_error);

  TRemoteMessageReader reply;
  if (reply.Parse(std::move(frame), nullptr) != 0) RaiseMalformed();
  // Traced before the result check, so a refused connect is recorded too.
  Trace(code == REQUEST_RECONNECT ? TRemoteTraceEvent::Reconnect : TRemoteTraceEvent::Connect, code,
        message.size(), started);
  if (reply.Code() != 0) {
    Disconnect();
    RaiseResult(reply.Code());
  }
  return reply;
}

void TRemoteConnection::ReadConnectReply(TRemoteMessageReader& reply) {
  // The session id comes first, then the version; only servers from 42300 on add an edition and
  // its text.
  std::optional<std::int32_t> session_id = reply.ReadNumber<std::int32_t>();
  std::optional<std::int64_t> version = reply.ReadNumber<std::int64_t>();
  if (!session_id || !version) RaiseMalformed();
  std::int32_t edition = 0;
  if (*version >= kRemoteEditionServerVersion) {
    std::optional<std::int32_t> value = reply.ReadNumber<std::int32_t>();
    if (!value) RaiseMalformed();
    edition = *value;
    // The edition text follows; nothing here depends on it.
    reply.ReadValue();
  }
  // Stored only after every read succeeded, so a malformed reply leaves the earlier values in
  // place.
  session_id_ = *session_id;
  server_version_ = *version;
  edition_ = edition;
}

void TRemoteConnection::Connect() {
  std::lock_guard guard(lock_);
  Disconnect();
  // A new session begins: the login is forgotten, and Login must run again after Connect.
  logged_in_ = false;
  session_id_ = 0;
  server_version_ = 0;
  edition_ = 0;
  // The key is the MD5 of the encryption password, set before the introduction and reused
  // unchanged by Reconnect.
  BlowfishCryptoInit(key_, Md5Of(settings_.remote.encryption_password));
  TRemoteMessageReader reply = OpenAndIntroduce(REQUEST_CONNECTPARAMS);
  ReadConnectReply(reply);
}

// Uses its own message objects, so the interrupted request and its reply stay as they
// were for the retry.
void TRemoteConnection::Reconnect() {
  std::lock_guard guard(lock_);
  // A hook that returns false ends the operation silently; with no hook the reconnect goes ahead.
  if (hooks_.reconnect && !hooks_.reconnect()) {
    Disconnect();
    throw ERemoteAbort();
  }
  // The reply's content is not read: the session id, version and edition stay those from Connect.
  OpenAndIntroduce(REQUEST_RECONNECT);
}

bool TRemoteConnection::TakeLogin(TRemoteLogin& login) {
  // Stored credentials win; the hook is asked only when the user is empty, which AttemptLogins
  // ensures after a refused try.
  if (!settings_.remote.user.empty()) {
    login = {settings_.remote.user, settings_.remote.password};
    return true;
  }
  if (!hooks_.login) return false;
  std::optional<TRemoteLogin> answer = hooks_.login();
  if (!answer) return false;
  login = std::move(*answer);
  return true;
}

// [user length, user, password length, password], zero-padded to whole blocks and
// enciphered with the message key whether or not messages are.
std::vector<std::uint8_t> TRemoteConnection::LoginBuffer(const TRemoteLogin& login) {
  std::vector<std::uint8_t> buffer;
  // Room for both lengths, both texts and at most one block of padding.
  buffer.reserve(2 + login.user.size() + login.password.size() + kCipherBlockSize);
  // Each length is one byte, which is why AttemptLogins refuses texts over 255 bytes.
  buffer.push_back(static_cast<std::uint8_t>(login.user.size()));
  buffer.insert(buffer.end(), login.user.begin(), login.user.end());
  buffer.push_back(static_cast<std::uint8_t>(login.password.size()));
  buffer.insert(buffer.end(), login.password.begin(), login.password.end());
  // Rounds up to whole blocks: with 8-byte blocks, a 5-byte user and an 8-byte password give 15
  // bytes, padded to 16.
  buffer.resize((buffer.size() + kCipherBlockSize - 1) / kCipherBlockSize * kCipherBlockSize, 0);
  BlowfishCryptoReset(key_);
  for (std::size_t at = 0; at < buffer.size(); at += kCipherBlockSize) {
    BlowfishEncryptBlock(key_, TCipherBlock(buffer.data() + at, kCipherBlockSize));
  }
  BlowfishCryptoReset(key_);
  return buffer;
}

// The ping starts outside the lock: a ping thread of an earlier login may be waiting
// for it.
void TRemoteConnection::Login() {
  AttemptLogins();
  // A ping thread still running from an earlier login is kept as it is.
  if (!PingRunning()) StartPing();
}

void TRemoteConnection::AttemptLogins() {
  std::lock_guard guard(lock_);
  std::string user;
  // After each refusal the stored user is cleared, so the next try asks the login hook.
  for (int attempt = 0; attempt < kRemoteLoginTries; ++attempt) {
    TRemoteLogin login;
    // No login, or a user or password over 255 bytes, raises invalid login at once, with no
    // further try.
    if (!TakeLogin(login) || login.user.size() > kMaxLoginText || login.password.size() > kMaxLoginText) {
      Disconnect();
      engine_.RaiseError(KILN_REMOTEINVLOGIN, {.server = ServerName(), .user = login.user});
    }
    user = login.user;
    std::vector<std::uint8_t> buffer = LoginBuffer(login);
    BeginRequest(REQUEST_LOGIN);
    AddNumber<std::int32_t>(static_cast<std::int32_t>(buffer.size()));
    AddValue(buffer);
    FinishRequest();
    // ExchangeRaw does not raise on a non-zero result, so a refused login comes back here to be
    // tried again.
    ExchangeRaw();
    std::uint16_t result = reply_.Code();
    if (result == 0) {
      // Accepted credentials are kept in settings, so a later Login takes them without asking the
      // hook.
      settings_.remote.user = std::move(login.user);
      settings_.remote.password = std::move(login.password);
      logged_in_ = true;
      ReleaseBuffers();
      return;
    }
    Wipe(login.password);
    // Any result other than invalid login is raised with the reply's context; reply_ still holds
    // that reply after the Disconnect.
    if (result != KILN_REMOTEINVLOGIN) {
      Disconnect();
      RaiseReplyError();
    }
    // Without a login hook the next TakeLogin returns false, ending the loop with invalid login at
    // once.
    settings_.remote.user.clear();
    Wipe(settings_.remote.password);
  }
  // Reached after three refused tries, and raised with the last user that was tried.
  Disconnect();
  engine_.RaiseError(KILN_REMOTEINVLOGIN, {.server = ServerName(), .user = user});
}

void TRemoteConnection::SendSessionParams(const TRemoteSessionParams& params) {
  std::lock_guard guard(lock_);
  BeginRequest(REQUEST_SESSIONPARAMS);
  // The items go in a fixed order and in their wire widths of one or two bytes.
  AddNumber<std::uint8_t>(params.force_buffer_flush ? 1 : 0);
  AddNumber<std::uint8_t>(params.strict_change_detection ? 1 : 0);
  AddNumber<std::uint8_t>(params.lock_retry_count);
  AddNumber<std::uint16_t>(params.lock_wait_time);
  AddNumber<std::uint8_t>(params.lock_protocol);
  AddNumber<std::uint16_t>(params.progress_steps);
  FinishRequest();
  // Unlike a login, a non-zero result is raised here.
  Exchange();
  ReleaseBuffers();
}

void TRemoteConnection::SendWithRetry(std::span<const std::uint8_t> message, std::uint16_t code) {
  // Like ExchangeRaw, but it only sends, and it retries after any send failure.
  if (!Connected()) Reconnect();
  int socket_error = 0;
  if (Send(message, code, socket_error) == TAttempt::Ok) return;
  Reconnect();
  if (Send(message, code, socket_error) == TAttempt::Ok) return;
  RaiseLost(socket_error);
}

// Request 30 expects no reply. Whatever happens, the connection ends closed and
// logged out. The ping stops first, outside the lock it may be waiting for.
void TRemoteConnection::Logout() {
  StopPing();
  std::lock_guard guard(lock_);
  // Nothing is sent when the connection is neither logged in nor connected, though the closer
  // still runs.
  bool was_open = logged_in_ || Connected();
  logged_in_ = false;
  // The closer's destructor runs on every exit, a throw from SendWithRetry included, so the
  // connection always ends closed.
  struct TCloser {
    TRemoteConnection& connection;
    ~TCloser() { connection.Disconnect(); }
  } closer{*this};
  if (!was_open) return;
  BeginRequest(REQUEST_LOGOUT);
  FinishRequest();
  // Sent without waiting for a reply, with one reconnect if the send fails.
  SendWithRetry(request_, builder_.Code());
  ReleaseBuffers();
}

// ---- Ping

// Its own message objects leave a request or reply of the user's untouched.
bool TRemoteConnection::Ping() {
  std::lock_guard guard(lock_);
  // Returns false without sending anything when there is no login.
  if (!logged_in_) return false;
  TRemoteMessageBuilder ping;
  ping.Begin(REQUEST_PING);
  std::vector<std::uint8_t> message;
  // Built in a builder of its own; a failed Finish returns false instead of raising.
  if (ping.Finish(settings_.remote.compression, server_version_, MessageKey(), engine_.SignatureDigest(), message) != 0)
    return false;
  try {
    SendWithRetry(message, REQUEST_PING);
    return true;
  } catch (const EKilnEngineError&) {
  } catch (const ERemoteAbort&) {
  }
  return false;
}

void TRemoteConnection::SetPing(bool on, std::uint16_t interval_seconds) {
  {
    // Only the settings change happens under the lock; stopping and starting happen outside it,
    // since the ping thread may be waiting for the lock.
    std::lock_guard guard(lock_);
    settings_.remote.ping = on;
    settings_.remote.ping_interval = interval_seconds;
  }
  StopPing();
  // StartPing does nothing when logged out or when ping is off, so SetPing(false, ...) only stops
  // the thread.
  StartPing();
}

void TRemoteConnection::StartPing() {
  std::chrono::seconds interval;
  {
    std::lock_guard guard(lock_);
    // The interval is read under the lock, and the thread is started after the lock is released.
    if (!logged_in_ || !settings_.remote.ping) return;
    interval = std::chrono::seconds(settings_.remote.ping_interval);
  }
  ping_thread_.Start(interval);
}

void TRemoteConnection::StopPing() { ping_thread_.Stop(); }

}  // namespace kiln
