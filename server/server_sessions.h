// TServerSessions: the server sessions and the count of admitted connections.
//
// A session starts with a connect request (Open) and ends with a logout (End). A
// connection that breaks leaves its session detached so that the client can come
// back with a reconnect request (Attach); a detached session older than the idle
// time-out is dropped at the next Open. Session ids are random, and a reconnect is
// accepted only from the peer address and client identity (computer name and
// process) that opened the session, so that a guessed id gives no one else the
// session's login.
//
// A reconnect may arrive before the server has noticed that the old connection
// broke; the session then moves to the new connection (its owner token), and the
// old connection no longer touches it.
//
// Thread-safety: every member takes the registry's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote/remote_connection.h"

namespace kiln {

// The owner token of a session that waits for a reconnect.
inline constexpr std::uint64_t kDetachedOwner = 0;

struct TServerSession {
  std::string peer;
  std::string identity;  // computer name + process id, as the client sent it
  std::string user;      // empty until logged in
  TRemoteSessionParams params;
  std::uint64_t owner = 0;  // connection serial; 0 while detached
  std::chrono::steady_clock::time_point detached_at;
};

class TServerSessions {
 public:
  explicit TServerSessions(std::chrono::seconds detached_lifetime) : detached_lifetime_(detached_lifetime) {}

  // Called, outside the registry's lock, with the id of every detached session that
  // expired and was dropped. Set before the registry is shared.
  void SetExpiredHandler(std::function<void(std::int32_t)> handler) { expired_handler_ = std::move(handler); }

  // Counts a connection in when fewer than `limit` are; false at the limit.
  bool Admit(int limit);
  void Release();
  int Admitted() const;

  std::int32_t Open(const std::string& peer, const std::string& identity, std::uint64_t owner);
  bool Attach(std::int32_t id, const std::string& peer, const std::string& identity, std::uint64_t owner);
  // Leaves the session for a reconnect, when `owner` still holds it (true then).
  bool Detach(std::int32_t id, std::uint64_t owner);
  void End(std::int32_t id, std::uint64_t owner);

  // The session as `owner` holds it; nullopt when it has moved on or ended.
  std::optional<TServerSession> Get(std::int32_t id, std::uint64_t owner) const;
  void SetUser(std::int32_t id, std::uint64_t owner, const std::string& user);
  void SetParams(std::int32_t id, std::uint64_t owner, const TRemoteSessionParams& params);

 private:
  TServerSession* Owned(std::int32_t id, std::uint64_t owner);
  // Drops the expired sessions and returns their ids.
  std::vector<std::int32_t> DropExpired();
  std::int32_t NewId();

  mutable std::mutex lock_;
  std::chrono::seconds detached_lifetime_;
  int admitted_ = 0;
  std::uint32_t fallback_id_ = 0;
  std::map<std::int32_t, TServerSession> sessions_;
  std::function<void(std::int32_t)> expired_handler_;
};

}  // namespace kiln
