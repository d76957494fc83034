// TServerConnection: one client connection of the server: receives request frames
// from the socket and hands them to its TServerDispatcher, whose replies go back
// over the same socket.
//
// Run returns when the dispatcher ends the conversation (logout, refusal, malformed
// request), when the client stays silent for the idle time-out, breaks the
// connection or sends something that is not one of our frames, or when the server
// shuts the socket down. The frame size accepted next is the dispatcher's
// MaxRequestSize; the buffer for a frame grows only as its bytes arrive.
//
// The log gets a line for an idle time-out, a lost connection and a frame that is
// not ours; the dispatcher logs the rest.
//
// Thread-safety: one object per connection thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/data_socket.h"
#include "server/server_dispatcher.h"

namespace kiln {

class TServerConnection {
 public:
  TServerConnection(TServerContext& context, TDataSocket& socket, std::string peer, std::uint64_t serial);
  TServerConnection(const TServerConnection&) = delete;
  TServerConnection& operator=(const TServerConnection&) = delete;

  void Run();

 private:
  bool ReceiveFrame(std::vector<std::uint8_t>& frame);

  TServerContext& context_;
  TDataSocket& socket_;
  std::string peer_;
  TServerDispatcher dispatcher_;
};

}  // namespace kiln
