// TServerDispatcher: the server's side of the conversation with one client, apart
// from the socket: it takes each request frame as it came off the wire, answers it
// through the reply sink and says whether the connection goes on.
//
// The first request must introduce the client (connect 0 or reconnect 10), plain;
// from then on frames are enciphered when the client asked for it. Served here: 0,
// 1 (ping, no reply), 10, 20 (login), 30 (logout, no reply, then closed), 40
// (session settings), and after login the requests of a table user (see
// server_table_requests.h) on the session's twins. Before login only the first
// ones are accepted (others get 11287); after it, any other code gets 11308.
// Logout frees the session's twins; a connection that breaks cancels their edits
// and releases their table locks at once and leaves the rest for a reconnect.
//
// Refusals of an introduction: 11286 client version, 11277 encryption required,
// 11282 connection limit, 11283 blocked address, 11308 unknown session (reconnect).
// Each closes the connection after the reply. Three failed logins (11287 each) close
// it too, and so does a frame that does not parse. Error replies carry eight context
// texts, line and column.
//
// Size limits: until a login succeeds a request frame, and the payload it unpacks
// to, may not exceed kMaxRequestBeforeLogin (MaxRequestSize tells the receiver
// what to accept next); afterwards kMaxFrameSize.
//
// The log gets one line per connect, reconnect, login, logout, refusal, failed login
// and malformed request; never a password or a login buffer.
//
// Thread-safety: one object per connection thread. Shared state lives in the
// context's session registry and log, which guard themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/cipher_context.h"
#include "engine/base/md5_digest.h"
#include "remote/remote_message_builder.h"
#include "remote/remote_message_reader.h"
#include "server/server_config.h"
#include "server/server_log.h"
#include "server/server_request_error.h"
#include "server/server_sessions.h"

namespace kiln {

class TServerTwins;

inline constexpr std::int64_t kServerVersion = 42600;
inline constexpr std::int32_t kServerEdition = 3;
inline constexpr std::string_view kServerEditionText = "Kiln Server";  // 11 characters
inline constexpr int kServerLoginTries = 3;
// Until a login succeeds a request is small; larger frames are refused unread.
inline constexpr std::size_t kMaxRequestBeforeLogin = 4096;

// What every connection shares; owned by the server.
struct TServerContext {
  const TServerConfig& config;
  const TMd5Digest& digest;
  const TCipherContext& key;  // from the configured encryption password
  TServerSessions& sessions;
  TServerLog& log;
  // The engine objects of the sessions' table requests; without them every table
  // request is refused with 11308.
  TServerTwins* twins = nullptr;
};

class TServerDispatcher {
 public:
  enum class TNext { Continue, Close };
  // Gets every reply frame, whole; a failure to pass it on shows at the next receive.
  using TReplySink = std::function<void(std::span<const std::uint8_t> frame)>;

  TServerDispatcher(TServerContext& context, std::string peer, std::uint64_t serial, TReplySink send);
  TServerDispatcher(const TServerDispatcher&) = delete;
  TServerDispatcher& operator=(const TServerDispatcher&) = delete;
  // Gives back the admission and leaves a session that did not log out for a
  // reconnect.
  ~TServerDispatcher();

  // `frame`: T bytes whose digest and length the receiver has checked.
  TNext HandleFrame(std::vector<std::uint8_t> frame);

  std::size_t MaxRequestSize() const;
  // Whether the next request must come enciphered with the message key.
  bool EnciphersRequests() const { return introduced_ && encrypted_; }
  bool Introduced() const { return introduced_; }
  std::int32_t SessionId() const { return session_id_; }

 private:
  using TValues = std::function<void(TRemoteMessageBuilder&)>;

  TNext Dispatch(TRemoteMessageReader& request);
  TNext Introduce(TRemoteMessageReader& request, bool reconnect);
  EngineErrorCode Admission(std::int64_t client_version, bool encryption);
  TNext Login(TRemoteMessageReader& request);
  TNext SessionParams(TRemoteMessageReader& request);
  TNext Logout();
  TNext ServeTable(TRemoteMessageReader& request);

  void Reply(std::uint16_t code, const TValues& values, bool plain = false);
  void ReplyError(EngineErrorCode code, const TServerErrorContext& context = {}, bool plain = false);
  void Send(TRemoteMessageBuilder& reply, bool plain);
  bool LoggedIn() const;

  TServerContext& context_;
  std::string peer_;
  std::uint64_t serial_;
  TReplySink send_;
  TCipherContext key_;
  bool introduced_ = false;
  bool admitted_ = false;
  bool encrypted_ = false;
  bool logged_out_ = false;
  std::int32_t session_id_ = 0;
  std::string user_;
  int failed_logins_ = 0;
};

}  // namespace kiln
