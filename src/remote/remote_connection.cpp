// TRemoteConnection: requests, replies, server callbacks and the errors they raise.
// Connecting, login and logout are in remote_connection_setup.cpp.
#include "remote/remote_connection.h"

#include <algorithm>
#include <cerrno>

#include "access/database_error.h"
#include "engine/core/data_engine.h"
#include "remote/remote_request_names.h"

namespace kiln {

namespace {

// Carries one connection's requests to the server and its replies back. A caller builds a request
// in builder_, FinishRequest seals it into request_, and Exchange sends it, receives into
// reply_frame_, parses that into reply_ and raises any non-zero result. Receive keeps looping
// while the server sends callback frames, answering each with a response message of its own. A
// send or receive failure comes back as TAttempt::Failed with its socket error, so ExchangeRaw can
// reconnect once and resend the same request_. Send, Receive and ExchangeRaw take no lock
// themselves; every caller shown here already holds lock_.
constexpr std::size_t kMaxContextText = 255;

// An absent value gives empty text, and a long one is cut to 255 bytes: a 300-byte table name
// keeps its first 255 bytes.
std::string ContextText(std::optional<std::span<const std::uint8_t>> value) {
  if (!value) return {};
  std::size_t size = std::min(value->size(), kMaxContextText);
  return std::string(reinterpret_cast<const char*>(value->data()), size);
}

}  // namespace

// lock_ binds to the shared lock when one is given, else to own_lock_, which is declared before
// it; every member function locks through lock_ alone.
TRemoteConnection::TRemoteConnection(TDataEngine& engine, TRemoteConnectionSettings settings,
                                     std::recursive_mutex* shared_lock)
    : engine_(engine), lock_(shared_lock != nullptr ? *shared_lock : own_lock_), settings_(std::move(settings)) {}

// Stops the ping thread before closing, so no Ping call runs against a socket being closed;
// Disconnect does nothing on a socket that is already closed.
TRemoteConnection::~TRemoteConnection() {
  StopPing();
  Disconnect();
}

void TRemoteConnection::SetSettings(TRemoteConnectionSettings settings) {
  std::lock_guard guard(lock_);
  settings_ = std::move(settings);
}

void TRemoteConnection::SetHooks(TRemoteHooks hooks) {
  std::lock_guard guard(lock_);
  hooks_ = std::move(hooks);
}

bool TRemoteConnection::Connected() const {
  std::lock_guard guard(lock_);
  return socket_.IsConnected();
}

bool TRemoteConnection::LoggedIn() const {
  std::lock_guard guard(lock_);
  return logged_in_;
}

std::int32_t TRemoteConnection::ServerSessionId() const {
  std::lock_guard guard(lock_);
  return session_id_;
}

std::int64_t TRemoteConnection::ServerVersion() const {
  std::lock_guard guard(lock_);
  return server_version_;
}

std::int32_t TRemoteConnection::ServerEdition() const {
  std::lock_guard guard(lock_);
  return edition_;
}

const std::string& TRemoteConnection::ServerName() const {
  // The reference points into settings_ and follows any later SetSettings.
  return settings_.remote.host.empty() ? settings_.remote.address : settings_.remote.host;
}

std::string TRemoteConnection::ServiceName() const {
  // With no service name the port is used as text: port 5000 gives "5000".
  return settings_.remote.service.empty() ? std::to_string(settings_.remote.port) : settings_.remote.service;
}

// Null when encryption is off, so Finish and Parse get no key and callers need no branch of their
// own.
TCipherContext* TRemoteConnection::MessageKey() { return settings_.remote.encryption ? &key_ : nullptr; }

TTransferOptions TRemoteConnection::Options(bool sending) const {
  TTransferOptions options;
  options.progress_steps = settings_.progress_steps;
  options.progress = sending ? hooks_.send_progress : hooks_.receive_progress;
  // The settings' time-out is in seconds: 30 becomes 30000 ms.
  options.timeout_ms = settings_.remote.timeout * 1000;
  return options;
}

void TRemoteConnection::Trace(TRemoteTraceEvent event, std::uint16_t code, std::size_t size,
                              std::chrono::steady_clock::time_point started) const {
  // Without a trace hook nothing is built; a record carries sizes and settings, never message
  // bytes.
  if (!hooks_.trace) return;
  TRemoteTraceRecord record;
  record.event = event;
  record.time = std::chrono::system_clock::now();
  record.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  record.encryption = settings_.remote.encryption;
  record.compression = settings_.remote.compression;
  record.address = ServerName();
  record.port = ServiceName();
  record.user = settings_.remote.user;
  record.code = code;
  // Replies carry engine result codes, requests their request codes.
  record.code_name = event == TRemoteTraceEvent::Receive ? EngineErrorName(code) : std::string(RemoteRequestName(code));
  record.size = size;
  hooks_.trace(record);
}

// ---- Errors

void TRemoteConnection::RaiseMalformed() {
  // Closes the connection before raising, so the caller gets the error with the socket already
  // down.
  Disconnect();
  engine_.RaiseError(KILN_UNCOMPRESS, {.server = ServerName()});
}

void TRemoteConnection::RaiseLost(int socket_error) {
  Disconnect();
  if (socket_error != 0) {
    // The engine's socket failure hook records the number for the error that follows.
    try {
      // A socket error thrown by the hook is swallowed, so the communication-lost error below is
      // the one that reaches the caller.
      engine_.SocketFailure(socket_error);
    } catch (const ESocketError&) {
    }
  }
  engine_.RaiseError(KILN_REMOTECOMMLOST, {.server = ServerName()});
}

void TRemoteConnection::RaiseCannotConnect(int socket_error) {
  // Same shape as RaiseLost, but raises the cannot-connect code used while a connection is being
  // set up.
  Disconnect();
  if (socket_error != 0) {
    try {
      engine_.SocketFailure(socket_error);
    } catch (const ESocketError&) {
    }
  }
  engine_.RaiseError(KILN_REMOTECONNECT, {.server = ServerName()});
}

void TRemoteConnection::RaiseResult(std::uint16_t code) { engine_.RaiseError(code, {.server = ServerName()}); }

// The payload of an error reply: user, database, table, field, index, detail,
// procedure and event, then line and column from servers that send them. Whatever is
// missing stays empty: the server's code is raised either way.
void TRemoteConnection::RaiseReplyError() {
  ErrorArgs args{.server = ServerName()};
  args.user = ContextText(reply_.ReadValue());
  args.database = ContextText(reply_.ReadValue());
  args.table = ContextText(reply_.ReadValue());
  args.field = ContextText(reply_.ReadValue());
  args.index = ContextText(reply_.ReadValue());
  args.detail = ContextText(reply_.ReadValue());
  args.procedure = ContextText(reply_.ReadValue());
  args.event = ContextText(reply_.ReadValue());
  // Older servers end the payload after the event text; a missing number reads as 0 in either
  // case.
  if (server_version_ >= kRemoteErrorPositionServerVersion) {
    args.line = static_cast<std::uint32_t>(reply_.ReadNumber<std::int32_t>().value_or(0));
    args.column = static_cast<std::uint32_t>(reply_.ReadNumber<std::int32_t>().value_or(0));
  }
  // Raised with the server's own code, without a Disconnect, so the connection stays usable.
  engine_.RaiseError(reply_.Code(), args);
}

// ---- Requests and replies

void TRemoteConnection::BeginRequest(std::uint16_t code) {
  std::lock_guard guard(lock_);
  builder_.Begin(code);
}

void TRemoteConnection::AddValue(std::span<const std::uint8_t> bytes) {
  std::lock_guard guard(lock_);
  builder_.AddValue(bytes);
}

void TRemoteConnection::AddValue(std::string_view text) {
  std::lock_guard guard(lock_);
  builder_.AddValue(text);
}

void TRemoteConnection::FinishRequest() {
  std::lock_guard guard(lock_);
  // Seals builder_ into request_ with the compression level, the server version, the message key
  // and the digest; request_ is kept so that a retry can send the same bytes.
  EngineErrorCode error = builder_.Finish(settings_.remote.compression, server_version_, MessageKey(),
                                          engine_.SignatureDigest(), request_);
  if (error != 0) RaiseResult(error);
}

TRemoteConnection::TAttempt TRemoteConnection::Send(std::span<const std::uint8_t> message, std::uint16_t code,
                                                    int& socket_error) {
  auto started = std::chrono::steady_clock::now();
  // On failure the socket is closed at once, so the retry in ExchangeRaw goes through Reconnect;
  // only a successful send is traced.
  socket_error = SendMessage(socket_, message, Options(true));
  if (socket_error != 0) {
    Disconnect();
    return TAttempt::Failed;
  }
  Trace(TRemoteTraceEvent::Send, code, message.size(), started);
  return TAttempt::Ok;
}

TRemoteConnection::TAttempt TRemoteConnection::Receive(int& socket_error) {
  // Each pass reads one frame; a Wait answer to a time-out, or an answered callback, starts the
  // next pass.
  for (;;) {
    auto started = std::chrono::steady_clock::now();
    TReceiveResult result = ReceiveMessage(socket_, engine_.SignatureDigest(), Options(false), reply_frame_);
    if (result.status == TReceiveStatus::Failed) {
      socket_error = result.socket_error;
      Disconnect();
      return TAttempt::Failed;
    }
    if (result.status == TReceiveStatus::TimedOut) {
      // With no hook the answer is Stop, which raises communication lost with ETIMEDOUT and no
      // retry.
      TRemoteTimeoutAnswer answer = hooks_.timeout ? hooks_.timeout() : TRemoteTimeoutAnswer::Stop;
      if (answer == TRemoteTimeoutAnswer::Wait) continue;
      if (answer == TRemoteTimeoutAnswer::NoAnswer) {
        Disconnect();
        throw ERemoteAbort();
      }
      RaiseLost(ETIMEDOUT);
    }
    std::size_t size = reply_frame_.size();
    // Parse takes the frame by move, and the clear leaves reply_frame_ empty for the next receive
    // whatever the move left in it.
    if (reply_.Parse(std::move(reply_frame_), MessageKey()) != 0) RaiseMalformed();
    reply_frame_.clear();
    Trace(TRemoteTraceEvent::Receive, reply_.Code(), size, started);
    // Any non-callback code, errors included, counts as a delivered reply; Exchange decides
    // whether to raise.
    if (reply_.Code() != KILN_REMOTECALLBACK) return TAttempt::Ok;
    TAttempt attempt = TAttempt::Ok;
    // An unknown callback kind stays as the reply, so Exchange then sees the callback code as a
    // non-zero result.
    if (!ServeCallback(socket_error, attempt)) return TAttempt::Ok;
    if (attempt == TAttempt::Failed) return attempt;
  }
}

bool TRemoteConnection::ServeCallback(int& socket_error, TAttempt& attempt) {
  // The callback's first item is its kind; a payload too short for it is malformed.
  std::optional<std::uint16_t> kind = reply_.ReadNumber<std::uint16_t>();
  if (!kind) RaiseMalformed();
  bool answer;
  if (*kind == kRemoteCallbackPassword) {
    answer = hooks_.server_password ? hooks_.server_password() : false;
  } else if (*kind == kRemoteCallbackProcedureProgress) {
    std::vector<std::vector<std::uint8_t>> values;
    // The three values are copied, so the hook gets bytes of its own instead of spans into reply_.
    for (int i = 0; i < 3; ++i) {
      std::optional<std::span<const std::uint8_t>> value = reply_.ReadValue();
      if (!value) RaiseMalformed();
      values.emplace_back(value->begin(), value->end());
    }
    answer = hooks_.procedure_progress ? hooks_.procedure_progress(values) : true;
  } else {
    return false;
  }
  // Uses a builder and buffer of its own, so builder_ and request_ still hold the user's request
  // for any retry.
  TRemoteMessageBuilder response;
  response.Begin(REQUEST_CALLBACKRESPONSE);
  // The hook's answer travels as one byte, 1 or 0.
  response.AddNumber<std::uint8_t>(answer ? 1 : 0);
  std::vector<std::uint8_t> message;
  EngineErrorCode error = response.Finish(settings_.remote.compression, server_version_, MessageKey(),
                                          engine_.SignatureDigest(), message);
  if (error != 0) RaiseResult(error);
  // A send failure is handed back through attempt, and Receive then returns Failed with
  // socket_error set.
  attempt = Send(message, response.Code(), socket_error);
  return true;
}

TRemoteConnection::TAttempt TRemoteConnection::SendAndReceive(int& socket_error) {
  // builder_.Code() supplies the request code for the trace record.
  if (Send(request_, builder_.Code(), socket_error) == TAttempt::Failed) return TAttempt::Failed;
  return Receive(socket_error);
}

void TRemoteConnection::ExchangeRaw() {
  // A connection closed by an earlier failure is reopened through Reconnect before the first
  // attempt.
  if (!Connected()) Reconnect();
  int socket_error = 0;
  if (SendAndReceive(socket_error) == TAttempt::Ok) return;
  // A peer whose frames are not ours (digest, length) is not worth a second connection.
  if (socket_error == EPROTO) RaiseLost(socket_error);
  // One reconnect, then the same request_ is sent again; a second failure raises communication
  // lost with the last socket error.
  Reconnect();
  if (SendAndReceive(socket_error) == TAttempt::Ok) return;
  RaiseLost(socket_error);
}

void TRemoteConnection::Exchange() {
  std::lock_guard guard(lock_);
  ExchangeRaw();
  // A non-zero result is raised with the reply's context while the connection stays open.
  if (reply_.Code() != 0) RaiseReplyError();
}

std::uint16_t TRemoteConnection::ReplyCode() const {
  std::lock_guard guard(lock_);
  return reply_.Code();
}

std::span<const std::uint8_t> TRemoteConnection::ReadValue() {
  std::lock_guard guard(lock_);
  std::optional<std::span<const std::uint8_t>> value = reply_.ReadValue();
  // Reading past the reply's end disconnects and raises, so callers never get a partial value.
  if (!value) RaiseMalformed();
  return *value;
}

std::size_t TRemoteConnection::ReadValue(std::span<std::uint8_t> into) {
  std::lock_guard guard(lock_);
  // Reenters the recursive lock through the other ReadValue, which raises on a missing value.
  std::span<const std::uint8_t> value = ReadValue();
  if (value.size() > into.size()) RaiseMalformed();
  std::copy(value.begin(), value.end(), into.begin());
  return value.size();
}

std::string TRemoteConnection::ReadText() {
  std::lock_guard guard(lock_);
  std::span<const std::uint8_t> value = ReadValue();
  // The bytes are copied as they are; a zero byte does not end the text.
  return std::string(reinterpret_cast<const char*>(value.data()), value.size());
}

void TRemoteConnection::ReleaseBuffers() {
  std::lock_guard guard(lock_);
  // Builder and request buffer are dropped together; buffers up to 64 KiB are kept for reuse,
  // while a 100000-byte payload is given back.
  if (request_.capacity() > kRemoteKeptBufferSize || builder_.Payload().size() > kRemoteKeptBufferSize) {
    request_ = {};
    builder_ = {};
  }
  if (reply_.Payload().size() > kRemoteKeptBufferSize) reply_ = {};
  // The raw frame is judged by its capacity, which can stay large after the clear in Receive.
  if (reply_frame_.capacity() > kRemoteKeptBufferSize) reply_frame_ = {};
}

}  // namespace kiln
