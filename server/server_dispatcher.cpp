/*
 * Runs one connection's requests: HandleFrame bounds and parses each frame, and Dispatch routes it
 * by code. A connection must first connect or reconnect. That step checks the client version,
 * encryption, the connection limit and blocked addresses, then opens or reattaches a session. The
 * client must then log in before settings or table requests are served. Table requests run under
 * the session's twin lock with the reply built in memory, and refusals, engine errors and standard
 * exceptions become error replies that keep the connection open. The destructor returns the
 * admission slot and, unless the client logged out, detaches the session.
 */
#include "server/server_dispatcher.h"

#include <string>

#include "access/engine_error.h"
#include "remote/remote_request_names.h"
#include "server/server_login.h"
#include "server/server_password_hash.h"
#include "server/server_table_requests.h"
#include "server/server_twins.h"

namespace kiln {

namespace {

// An identity longer than this makes the introduction unreadable rather than being cut.
constexpr std::size_t kMaxIdentityText = 255;

std::string CodeText(EngineErrorCode code) { return std::to_string(code) + " " + EngineErrorName(code); }

std::string RequestText(std::uint16_t code) {
  std::string_view name = RemoteRequestName(code);
  std::string text = "request " + std::to_string(code);
  return name.empty() ? text : text + " (" + std::string(name) + ")";
}

// The items that open requests 0 and 10, in their order; nullopt when one is missing
// or has the wrong width.
struct TIntroduction {
  std::int64_t client_version = 0;
  std::int32_t session_id = 0;
  bool encryption = false;
  std::string identity;
};

// Reads the version, then a session id for a reconnect, then the encryption flag, the identity and
// a client thread id; any missing item, or an overlong identity, yields nullopt.
std::optional<TIntroduction> ReadIntroduction(TRemoteMessageReader& request, bool reconnect) {
  TIntroduction introduction;
  std::optional<std::int64_t> version = request.ReadNumber<std::int64_t>();
  if (!version) return std::nullopt;
  introduction.client_version = *version;
  if (reconnect) {
    std::optional<std::int32_t> id = request.ReadNumber<std::int32_t>();
    if (!id) return std::nullopt;
    introduction.session_id = *id;
  }
  std::optional<std::uint8_t> flag = request.ReadNumber<std::uint8_t>();
  std::optional<std::span<const std::uint8_t>> identity = request.ReadValue();
  if (!flag || !identity || identity->size() > kMaxIdentityText) return std::nullopt;
  if (!request.ReadNumber<std::uint32_t>()) return std::nullopt;  // client thread id: not used
  introduction.encryption = *flag != 0;
  introduction.identity.assign(identity->begin(), identity->end());
  return introduction;
}

// An engine failure's context as an error reply carries it.
TServerErrorContext ErrorContextOf(const EKilnEngineError& error, const std::string& user) {
  // The engine's own user wins, and the connection's user fills in when the error names none; line
  // and column are narrowed to 32 bits.
  return {.user = error.ErrUser().empty() ? user : error.ErrUser(),
          .database = error.ErrDatabase(),
          .table = error.ErrTable(),
          .field = error.ErrField(),
          .index = error.ErrIndex(),
          .detail = error.ErrDetail(),
          .procedure = error.ErrProcedure(),
          .event = error.ErrEvent(),
          .line = static_cast<std::int32_t>(error.ErrLine()),
          .column = static_cast<std::int32_t>(error.ErrColumn())};
}

}  // namespace

TServerDispatcher::TServerDispatcher(TServerContext& context, std::string peer, std::uint64_t serial,
                                     TReplySink send)
    : context_(context), peer_(std::move(peer)), serial_(serial), send_(std::move(send)), key_(context.key) {}

TServerDispatcher::~TServerDispatcher() {
  // admitted_ is set once Admission took a slot, even when a blocked address refused the
  // connection afterwards, so the slot is returned here.
  if (admitted_) context_.sessions.Release();
  // Only a connection that got a session id and did not log out detaches it. When Detach succeeds,
  // the twins release its locks, given a check whether the session can still be found under
  // kDetachedOwner.
  if (session_id_ != 0 && !logged_out_ && context_.sessions.Detach(session_id_, serial_) && context_.twins) {
    context_.twins->ReleaseLocks(session_id_,
                                 [this] { return context_.sessions.Get(session_id_, kDetachedOwner).has_value(); });
  }
}

bool TServerDispatcher::LoggedIn() const { return !user_.empty(); }

std::size_t TServerDispatcher::MaxRequestSize() const { return LoggedIn() ? kMaxFrameSize : kMaxRequestBeforeLogin; }

// The size is checked before parsing, and the limit rises to kMaxFrameSize once a user logs in. A
// frame that fails to parse closes the connection.
TServerDispatcher::TNext TServerDispatcher::HandleFrame(std::vector<std::uint8_t> frame) {
  if (frame.size() > MaxRequestSize()) {
    context_.log.Write("request too large: " + peer_ + " closed");
    return TNext::Close;
  }
  TRemoteMessageReader request;
  if (request.Parse(std::move(frame), EnciphersRequests() ? &key_ : nullptr, MaxRequestSize()) != 0) {
    context_.log.Write("malformed request: " + peer_ + " closed");
    return TNext::Close;
  }
  return Dispatch(request);
}

TServerDispatcher::TNext TServerDispatcher::Dispatch(TRemoteMessageReader& request) {
  std::uint16_t code = request.Code();
  // Before introduction only connect and reconnect are served; anything else gets a plain error
  // reply and the connection closes.
  if (!introduced_) {
    if (code == REQUEST_CONNECTPARAMS || code == REQUEST_RECONNECT) return Introduce(request, code == REQUEST_RECONNECT);
    context_.log.Write("refused " + peer_ + ": " + RequestText(code) + " before connecting");
    ReplyError(KILN_REMOTEINVREQUEST, {.detail = RequestText(code)}, true);
    return TNext::Close;
  }
  switch (code) {
    // A ping gets no reply. Login and logout are served before login; other requests from a
    // connection that is not logged in get an error but keep the connection open.
    case REQUEST_PING:
      return TNext::Continue;
    case REQUEST_LOGIN:
      return Login(request);
    case REQUEST_LOGOUT:
      return Logout();
    default:
      break;
  }
  if (!LoggedIn()) {
    ReplyError(KILN_REMOTEINVLOGIN, {.detail = RequestText(code)});
    return TNext::Continue;
  }
  if (code == REQUEST_SESSIONPARAMS) return SessionParams(request);
  // Table requests need the shared twins; without them every such request gets the invalid-request
  // error.
  if (context_.twins != nullptr && IsTableRequest(code)) return ServeTable(request);
  ReplyError(KILN_REMOTEINVREQUEST, {.user = user_, .detail = RequestText(code)});
  return TNext::Continue;
}

// The checks run in order and the first failure is returned. A version passes only when integer
// division by 10000 gives 4: 40210 passes, while 50000 gives 5. The address block is checked after
// a slot is taken, so that refusal holds the slot until the destructor.
EngineErrorCode TServerDispatcher::Admission(std::int64_t client_version, bool encryption) {
  const TServerConfig& config = context_.config;
  if (client_version / 10000 != 4) return KILN_REMOTEVERSION;
  if (config.encryption_required && !encryption) return KILN_REMOTEENCRYPTREQ;
  if (!context_.sessions.Admit(config.max_connections)) return KILN_REMOTEMAXCONNECT;
  admitted_ = true;
  if (config.IsBlocked(peer_)) return KILN_REMOTEADDRESSBLOCK;
  return 0;
}

TServerDispatcher::TNext TServerDispatcher::Introduce(TRemoteMessageReader& request, bool reconnect) {
  std::optional<TIntroduction> introduction = ReadIntroduction(request, reconnect);
  EngineErrorCode refusal = introduction ? Admission(introduction->client_version, introduction->encryption)
                                         : KILN_REMOTEINVREQUEST;
  // A reconnect must also attach to its session by id, identity and this connection's serial;
  // failing that, it is refused like a bad introduction.
  if (refusal == 0 && reconnect &&
      !context_.sessions.Attach(introduction->session_id, peer_, introduction->identity, serial_)) {
    refusal = KILN_REMOTEINVREQUEST;
  }
  if (refusal != 0) {
    context_.log.Write("refused " + peer_ + ": " + CodeText(refusal));
    ReplyError(refusal, {}, true);
    return TNext::Close;
  }
  // encrypted_ is set only once admitted, and the reply below is plain too, so the first
  // enciphered reply comes after the introduction.
  encrypted_ = introduction->encryption;
  if (reconnect) {
    session_id_ = introduction->session_id;
    std::optional<TServerSession> session = context_.sessions.Get(session_id_, serial_);
    // A reconnect takes over the session's user, so a session that had logged in stays logged in.
    user_ = session ? session->user : std::string();
  } else {
    session_id_ = context_.sessions.Open(peer_, introduction->identity, serial_);
  }
  introduced_ = true;
  context_.log.Write(std::string(reconnect ? "reconnect " : "connect ") + peer_ + " session " +
                     std::to_string(session_id_) + " (" + TServerLog::Printable(introduction->identity) + ", " +
                     (encrypted_ ? "encrypted" : "plain") + ")");
  Reply(
      0,
      [this](TRemoteMessageBuilder& reply) {
        reply.AddNumber<std::int32_t>(session_id_);
        reply.AddNumber<std::int64_t>(kServerVersion);
        reply.AddNumber<std::int32_t>(kServerEdition);
        reply.AddValue(kServerEditionText);
      },
      true);
  return TNext::Continue;
}

TServerDispatcher::TNext TServerDispatcher::Login(TRemoteMessageReader& request) {
  std::optional<std::int32_t> length = request.ReadNumber<std::int32_t>();
  std::optional<std::span<const std::uint8_t>> buffer = request.ReadValue();
  std::optional<TRemoteLogin> login;
  // The login buffer is opened only when the stated length equals the value's size; otherwise,
  // like an unknown user or a wrong password, the attempt fails.
  if (length && buffer && static_cast<std::size_t>(*length) == buffer->size()) {
    login = OpenLoginBuffer(*buffer, key_);
  }
  const TServerUser* user = login ? context_.config.FindUser(login->user) : nullptr;
  bool valid = user != nullptr && TServerPasswordHash::Verify(login->password, user->password);
  if (login) WipeSecret(login->password);
  std::string name = login ? login->user : std::string();
  if (valid) {
    user_ = name;
    failed_logins_ = 0;
    context_.sessions.SetUser(session_id_, serial_, user_);
    context_.log.Write("login " + peer_ + " user '" + TServerLog::Printable(user_) + "' session " + std::to_string(session_id_));
    Reply(0, {});
    return TNext::Continue;
  }
  // Failures are counted per connection and reset on success; reaching kServerLoginTries closes
  // the connection after the error reply.
  ++failed_logins_;
  context_.log.Write("login failed " + peer_ + " user '" + TServerLog::Printable(name) + "' session " + std::to_string(session_id_) +
                     " (try " + std::to_string(failed_logins_) + " of " + std::to_string(kServerLoginTries) + ")");
  ReplyError(KILN_REMOTEINVLOGIN, {.user = name});
  return failed_logins_ >= kServerLoginTries ? TNext::Close : TNext::Continue;
}

TServerDispatcher::TNext TServerDispatcher::SessionParams(TRemoteMessageReader& request) {
  std::optional<std::uint8_t> flush = request.ReadNumber<std::uint8_t>();
  std::optional<std::uint8_t> strict = request.ReadNumber<std::uint8_t>();
  std::optional<std::uint8_t> retries = request.ReadNumber<std::uint8_t>();
  std::optional<std::uint16_t> wait = request.ReadNumber<std::uint16_t>();
  std::optional<std::uint8_t> protocol = request.ReadNumber<std::uint8_t>();
  std::optional<std::uint16_t> steps = request.ReadNumber<std::uint16_t>();
  // All six items must be present in this order; a short request gets an error while the
  // connection stays open.
  if (!flush || !strict || !retries || !wait || !protocol || !steps) {
    ReplyError(KILN_REMOTEINVREQUEST, {.user = user_, .detail = RequestText(REQUEST_SESSIONPARAMS)});
    return TNext::Continue;
  }
  const TRemoteSessionParams params{.force_buffer_flush = *flush != 0,
                                    .strict_change_detection = *strict != 0,
                                    .lock_retry_count = *retries,
                                    .lock_wait_time = *wait,
                                    .lock_protocol = *protocol,
                                    .progress_steps = *steps};
  context_.sessions.SetParams(session_id_, serial_, params);
  // Settings are stored on the session and, when twins already exist, also applied under the
  // session lock; ServeTable hands the stored settings to Of on each table request.
  if (std::shared_ptr<TSessionTwins> twins = context_.twins ? context_.twins->Find(session_id_) : nullptr) {
    std::lock_guard guard(twins->SessionLock());
    twins->ApplySettings(params);
  }
  Reply(0, {});
  return TNext::Continue;
}

TServerDispatcher::TNext TServerDispatcher::Logout() {
  // The session ends and its twins are freed, and logged_out_ stops the destructor from detaching
  // it; no reply is sent.
  context_.sessions.End(session_id_, serial_);
  if (context_.twins != nullptr) context_.twins->Free(session_id_);
  logged_out_ = true;
  context_.log.Write("logout " + peer_ + " user '" + TServerLog::Printable(user_) + "' session " + std::to_string(session_id_));
  return TNext::Close;
}

TServerDispatcher::TNext TServerDispatcher::ServeTable(TRemoteMessageReader& request) {
  // The session is looked up on every table request, so one that ended meanwhile gets an error
  // instead of service.
  std::optional<TServerSession> session = context_.sessions.Get(session_id_, serial_);
  if (!session) {
    ReplyError(KILN_REMOTEINVREQUEST, {.user = user_, .detail = "session " + std::to_string(session_id_) + " ended"});
    return TNext::Continue;
  }
  std::shared_ptr<TSessionTwins> twins = context_.twins->Of(session_id_, session->params);
  // The session lock is held for the whole request, including building the reply.
  std::lock_guard guard(twins->SessionLock());
  TTableRequestContext table{*twins, context_.config, context_.log, user_, peer_, kServerVersion, encrypted_};
  TRemoteMessageBuilder reply;
  // The reply is built in memory and sent only on success, so a request that fails partway sends
  // only the error reply.
  reply.Begin(0);
  try {
    ServeTableRequest(table, request, reply);
  } catch (const TRequestRefusal& refusal) {
    TServerErrorContext context = refusal.context;
    if (context.user.empty()) context.user = user_;
    ReplyError(refusal.code, context);
    return TNext::Continue;
  } catch (const EKilnEngineError& error) {
    ReplyError(error.EngineCode(), ErrorContextOf(error, user_));
    return TNext::Continue;
  } catch (const std::exception& error) {
    ReplyError(ErrorCodeOf(error), {.user = user_, .detail = error.what()});
    return TNext::Continue;
  }
  Send(reply, false);
  return TNext::Continue;
}

void TServerDispatcher::Reply(std::uint16_t code, const TValues& values, bool plain) {
  TRemoteMessageBuilder reply;
  reply.Begin(code);
  if (values) values(reply);
  Send(reply, plain);
}

void TServerDispatcher::Send(TRemoteMessageBuilder& reply, bool plain) {
  std::vector<std::uint8_t> frame;
  // Only an encrypted connection enciphers, and plain forces a plain frame even then; when Finish
  // returns nonzero, nothing is sent.
  TCipherContext* key = encrypted_ && !plain ? &key_ : nullptr;
  if (reply.Finish(0, kServerVersion, key, context_.digest, frame) != 0) return;
  send_(frame);
}

void TServerDispatcher::ReplyError(EngineErrorCode code, const TServerErrorContext& context, bool plain) {
  Reply(
      code,
      [&context](TRemoteMessageBuilder& reply) {
        // Eight texts go out in this fixed order, each cut to its first 255 bytes, followed by
        // line and column.
        for (const std::string* text : {&context.user, &context.database, &context.table, &context.field,
                                        &context.index, &context.detail, &context.procedure, &context.event}) {
          reply.AddValue(std::string_view(*text).substr(0, 255));
        }
        reply.AddNumber<std::int32_t>(context.line);
        reply.AddNumber<std::int32_t>(context.column);
      },
      plain);
}

}  // namespace kiln
