// TRemoteServer: listens for clients of the remote protocol and serves each
// connection on a thread of its own (see TServerConnection).
//
// Start binds the configured address and port (port 0: any free port, see Port) and
// starts the accepting thread; it throws std::system_error when the address cannot
// be bound. Stop ends the accepting thread, shuts every connection's socket down and
// joins every thread; it is idempotent and the destructor calls it. DropConnections
// shuts the sockets down but leaves the server running and the sessions in place,
// so that clients can come back with a reconnect.
//
// Thread-safety: Start, Stop and the destructor from the owning thread;
// Port, ConnectionCount and DropConnections from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "engine/core/data_engine.h"
#include "server/server_config.h"
#include "server/server_connection.h"
#include "server/server_log.h"
#include "server/server_sessions.h"
#include "server/server_twins.h"

namespace kiln {

class TRemoteServer {
 public:
  TRemoteServer(TServerConfig config, std::ostream& log);
  TRemoteServer(const TRemoteServer&) = delete;
  TRemoteServer& operator=(const TRemoteServer&) = delete;
  ~TRemoteServer();

  void Start();
  void Stop();
  void DropConnections();

  std::uint16_t Port() const { return port_.load(); }
  // Connections whose thread is still running.
  int ConnectionCount() const;
  const TServerConfig& Config() const { return config_; }

 private:
  struct TSlot {
    std::thread thread;
    int descriptor = -1;  // -1 once the connection has closed its socket
    bool done = false;
  };

  void Listen();
  void AcceptLoop();
  void Serve(TSlot& slot, int descriptor, std::string peer, std::uint64_t serial);
  void ReapFinished();

  TServerConfig config_;
  TDataEngine engine_;
  TCipherContext key_{};
  TServerLog log_;
  TServerSessions sessions_;
  TServerTwins twins_{engine_};
  TServerContext context_;

  int listener_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::atomic<std::uint16_t> port_{0};
  std::thread acceptor_;

  mutable std::mutex lock_;  // guards the members below
  bool stopping_ = false;
  std::uint64_t next_serial_ = 1;
  std::list<std::unique_ptr<TSlot>> slots_;
};

}  // namespace kiln
