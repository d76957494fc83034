/*
 * Keeps the admission count and the session map under one mutex. A session is owned by a
 * connection serial, becomes unowned (0, time-stamped) when detached, can be claimed by a new
 * serial whose peer and identity match, and is erased on End or on expiry. Owned, DropExpired and
 * NewId expect the caller to hold the lock.
 */
#include "server/server_sessions.h"

#include <sys/random.h>

namespace kiln {

bool TServerSessions::Admit(int limit) {
  std::lock_guard guard(lock_);
  if (admitted_ >= limit) return false;
  ++admitted_;
  return true;
}

void TServerSessions::Release() {
  std::lock_guard guard(lock_);
  // Never goes below zero, so an extra Release does nothing.
  if (admitted_ > 0) --admitted_;
}

int TServerSessions::Admitted() const {
  std::lock_guard guard(lock_);
  return admitted_;
}

// Positive, unused; the kernel's random source, with a counter behind it should it fail.
std::int32_t TServerSessions::NewId() {
  for (;;) {
    std::uint32_t bits = 0;
    // When getrandom does not return all four bytes, the next counter value is used instead.
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) bits = ++fallback_id_;
    // The top bit is masked off so ids are non-negative, e.g. bits 0x80000005 give 5; 0 and ids
    // already in the map are drawn again.
    auto id = static_cast<std::int32_t>(bits & 0x7fffffffu);
    if (id != 0 && !sessions_.contains(id)) return id;
  }
}

std::vector<std::int32_t> TServerSessions::DropExpired() {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::int32_t> dropped;
  std::erase_if(sessions_, [&](const auto& entry) {
    // Only detached sessions expire: with a 60-second lifetime, one detached 61 seconds ago is
    // dropped, while an owned one never is.
    bool expired = entry.second.owner == 0 && now - entry.second.detached_at > detached_lifetime_;
    if (expired) dropped.push_back(entry.first);
    return expired;
  });
  return dropped;
}

std::int32_t TServerSessions::Open(const std::string& peer, const std::string& identity, std::uint64_t owner) {
  std::vector<std::int32_t> dropped;
  std::int32_t id = 0;
  {
    std::lock_guard guard(lock_);
    dropped = DropExpired();
    id = NewId();
    sessions_[id] = TServerSession{.peer = peer, .identity = identity, .owner = owner};
  }
  // The handler runs after the lock is released, so it may call back into the registry without
  // blocking on the mutex this thread held.
  if (expired_handler_) {
    for (std::int32_t expired : dropped) expired_handler_(expired);
  }
  return id;
}

bool TServerSessions::Attach(std::int32_t id, const std::string& peer, const std::string& identity,
                             std::uint64_t owner) {
  std::lock_guard guard(lock_);
  auto found = sessions_.find(id);
  // The owner is replaced even while another connection still holds the session; that connection's
  // later calls then find nothing.
  if (found == sessions_.end() || found->second.peer != peer || found->second.identity != identity) return false;
  found->second.owner = owner;
  return true;
}

TServerSession* TServerSessions::Owned(std::int32_t id, std::uint64_t owner) {
  auto found = sessions_.find(id);
  return found == sessions_.end() || found->second.owner != owner ? nullptr : &found->second;
}

bool TServerSessions::Detach(std::int32_t id, std::uint64_t owner) {
  std::lock_guard guard(lock_);
  TServerSession* session = Owned(id, owner);
  if (session == nullptr) return false;
  session->owner = 0;
  session->detached_at = std::chrono::steady_clock::now();
  return true;
}

void TServerSessions::End(std::int32_t id, std::uint64_t owner) {
  std::lock_guard guard(lock_);
  if (Owned(id, owner) != nullptr) sessions_.erase(id);
}

std::optional<TServerSession> TServerSessions::Get(std::int32_t id, std::uint64_t owner) const {
  std::lock_guard guard(lock_);
  auto found = sessions_.find(id);
  if (found == sessions_.end() || found->second.owner != owner) return std::nullopt;
  // Returns a copy, so the caller reads the session outside the lock.
  return found->second;
}

void TServerSessions::SetUser(std::int32_t id, std::uint64_t owner, const std::string& user) {
  std::lock_guard guard(lock_);
  if (TServerSession* session = Owned(id, owner)) session->user = user;
}

void TServerSessions::SetParams(std::int32_t id, std::uint64_t owner, const TRemoteSessionParams& params) {
  std::lock_guard guard(lock_);
  if (TServerSession* session = Owned(id, owner)) session->params = params;
}

}  // namespace kiln
