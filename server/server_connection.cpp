/*
 * Serves one client connection. Run alternates ReceiveFrame and the dispatcher's HandleFrame until
 * either one says stop. The dispatcher's replies leave through the send callback built in the
 * constructor. ReceiveFrame takes the wait and the size limit of each receive from the config and
 * the dispatcher, and logs why a connection ended.
 */
#include "server/server_connection.h"

#include <cerrno>
#include <string>

#include "remote/remote_transfer.h"

namespace kiln {

// Members initialize in declaration order, so peer_ copies peer before it is moved into
// dispatcher_, and socket_ is set before the callback can use it.
TServerConnection::TServerConnection(TServerContext& context, TDataSocket& socket, std::string peer,
                                     std::uint64_t serial)
    : context_(context),
      socket_(socket),
      peer_(peer),
      // A failed send shows at the next receive, which ends the connection.
      dispatcher_(context, std::move(peer), serial,
                  [this](std::span<const std::uint8_t> frame) { SendMessage(socket_, frame, TTransferOptions{}); }) {}

void TServerConnection::Run() {
  for (;;) {
    std::vector<std::uint8_t> frame;
    if (!ReceiveFrame(frame)) return;
    if (dispatcher_.HandleFrame(std::move(frame)) == TServerDispatcher::TNext::Close) return;
  }
}

bool TServerConnection::ReceiveFrame(std::vector<std::uint8_t>& frame) {
  TTransferOptions options;
  int idle = context_.config.idle_timeout_seconds;
  // 3600 seconds gives 3,600,000 ms; 0 or less gives -1, which waits without limit.
  options.timeout_ms = idle > 0 ? idle * 1000 : -1;
  options.max_message = dispatcher_.MaxRequestSize();
  TReceiveResult received = ReceiveMessage(socket_, context_.digest, options, frame);
  std::string session = std::to_string(dispatcher_.SessionId());
  if (received.status == TReceiveStatus::TimedOut) {
    context_.log.Write("idle time-out: " + peer_ + " session " + session + " closed");
    return false;
  }
  if (received.status == TReceiveStatus::Failed) {
    if (received.socket_error == EPROTO) {
      context_.log.Write("not a request: " + peer_ + " closed");
    } else if (dispatcher_.Introduced()) {
      context_.log.Write("connection lost: " + peer_ + " session " + session);
    }
    return false;
  }
  return true;
}

}  // namespace kiln
