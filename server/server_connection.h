// TServerConnection: the server's side of one client connection.
//
// Run reads requests and answers them until the client logs out, stays silent for
// the idle time-out, breaks the connection, sends something that is not a request,
// is refused, or the server shuts the socket down. The first request must introduce
// the client (connect 0 or reconnect 10), plain; from then on frames are enciphered
// when the client asked for it. Served here: 0, 1 (ping, no reply), 10, 20 (login),
// 30 (logout, no reply, then closed), 40 (session settings). Before login only these
// are accepted (others get 11287); after it, any other code gets 11308.
//
// Refusals of an introduction: 11286 client version, 11277 encryption required,
// 11282 connection limit, 11283 blocked address, 11308 unknown session (reconnect).
// Each closes the connection after the reply. Three failed logins (11287 each) close
// it too. Error replies carry eight context texts, line and column.
//
// The log gets one line per connect, reconnect, login, logout, refusal, failed login,
// time-out and lost connection; never a password or a login buffer.
//
// Thread-safety: one object per connection thread. Shared state lives in the
// context's session registry and log, which guard themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/base/cipher_context.h"
#include "engine/base/md5_digest.h"
#include "platform/data_socket.h"
#include "remote/remote_message_builder.h"
#include "remote/remote_message_reader.h"
#include "server/server_config.h"
#include "server/server_log.h"
#include "server/server_sessions.h"

namespace kiln {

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
};

// The context texts of an error reply.
struct TServerErrorContext {
  std::string user, database, table, field, index, detail, procedure, event;
  std::int32_t line = 0;
  std::int32_t column = 0;
};

class TServerConnection {
 public:
  TServerConnection(TServerContext& context, TDataSocket& socket, std::string peer, std::uint64_t serial);
  TServerConnection(const TServerConnection&) = delete;
  TServerConnection& operator=(const TServerConnection&) = delete;
  ~TServerConnection();

  void Run();

 private:
  enum class TNext { Continue, Close };
  using TValues = std::function<void(TRemoteMessageBuilder&)>;

  bool ReceiveRequest(TRemoteMessageReader& request);
  TNext Dispatch(TRemoteMessageReader& request);
  TNext Introduce(TRemoteMessageReader& request, bool reconnect);
  EngineErrorCode Admission(std::int64_t client_version, bool encryption);
  TNext Login(TRemoteMessageReader& request);
  TNext SessionParams(TRemoteMessageReader& request);
  TNext Logout();

  void Reply(std::uint16_t code, const TValues& values, bool plain = false);
  void ReplyError(EngineErrorCode code, const TServerErrorContext& context = {}, bool plain = false);
  bool LoggedIn() const;

  TServerContext& context_;
  TDataSocket& socket_;
  std::string peer_;
  std::uint64_t serial_;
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
