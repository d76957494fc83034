// Moving whole frames over a TDataSocket: one send, and one receive attempt.
//
// Both move at most kTransferPieceSize bytes per socket call and report progress
// (bytes so far, percentage of the frame) each time the percentage has grown by at
// least 100 / progress steps since the last report (100 when progress steps is 0 or
// less), and always at 100.
//
// Receiving accepts a frame whose first 16 bytes are the engine's signature digest or
// the built-in one, and whose total length is a multiple of 8 between 32 and
// `max_message`. It waits at most the time-out before each socket read. Memory for
// the frame is taken as its bytes arrive, never on the strength of its length alone. The attempt
// ends in a time-out only when nothing at all has arrived; a time-out inside a frame
// is a failure, since the stream can no longer be resynchronised.
//
// Failures carry an errno-like number for the session's socket failure hook: the
// socket's own error, ECONNRESET when the peer closed early, EPROTO for a frame that
// is not ours (digest or length), ETIMEDOUT for a time-out inside a frame.
//
// Thread-safety: the functions use only their arguments; callers serialise use of a
// socket (the session lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/base/md5_digest.h"
#include "platform/data_socket.h"
#include "remote/remote_message.h"

namespace kiln {

inline constexpr std::size_t kTransferPieceSize = 65536;

using TTransferProgress = std::function<void(std::size_t bytes, int percent)>;

struct TTransferOptions {
  int progress_steps = 20;
  TTransferProgress progress;  // may be empty
  int timeout_ms = 300'000;    // receive: wait before each read; negative: without limit
  std::size_t max_message = kMaxFrameSize;
};

enum class TReceiveStatus { Ok, TimedOut, Failed };

struct TReceiveResult {
  TReceiveStatus status = TReceiveStatus::Failed;
  int socket_error = 0;  // set when failed
};

// Sends the whole frame; 0, or the errno of the failure (ENOTCONN when the socket is
// not connected). A failure can leave part of the frame sent.
int SendMessage(TDataSocket& socket, std::span<const std::uint8_t> message, const TTransferOptions& options);

// One receive attempt; on success `message` holds the whole frame (T bytes, still
// enciphered when the sender used a key).
TReceiveResult ReceiveMessage(TDataSocket& socket, const TMd5Digest& engine_digest, const TTransferOptions& options,
                              std::vector<std::uint8_t>& message);

}  // namespace kiln
