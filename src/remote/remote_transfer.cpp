/*
 * Sends and receives whole frames over a TDataSocket in pieces of at most kTransferPieceSize
 * bytes, while TProgressMeter turns bytes done into throttled percentage reports. ReceiveMessage
 * reads the digest and checks it, then reads the length field and checks it, and only then reads
 * the rest of the frame piece by piece, growing its buffer as it goes. ReceiveExactly does all the
 * waiting and reading and maps socket outcomes to a TReceiveResult. SendMessage checks the
 * connection before each piece.
 */
#include "remote/remote_transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/base/image_bytes.h"
#include "engine/table/table_header.h"

namespace kiln {

namespace {

// Reports progress over a transfer of `total` bytes as the header describes.
class TProgressMeter {
 public:
  // step_ is the percentage gain needed between reports: 20 steps give 5.0, and zero or negative
  // steps give 100.0, which leaves only the final report. progress_ refers to the options'
  // function, so the meter must not outlive the options.
  TProgressMeter(const TTransferOptions& options, std::size_t total)
      : progress_(options.progress),
        step_(options.progress_steps > 0 ? 100.0 / options.progress_steps : 100.0),
        total_(total) {}

  void Advance(std::size_t done) {
    if (!progress_ || total_ == 0) return;
    // Widening before multiplying keeps done * 100 from overflowing a 32-bit size_t. For example,
    // 32768 of 65536 bytes gives 50.
    int percent = static_cast<int>(static_cast<unsigned long long>(done) * 100 / total_);
    // With a step of 5 and the last report at 0, 4% is skipped and 5% is reported. 100% is
    // reported once even when the gain since the last report is below the step.
    if (percent - reported_ >= step_ || (percent == 100 && reported_ < 100)) {
      reported_ = percent;
      progress_(done, percent);
    }
  }

 private:
  const TTransferProgress& progress_;
  double step_;
  std::size_t total_;
  // Starts at 0, so 0% itself is never reported.
  int reported_ = 0;
};

TReceiveResult Failed(int error) { return {TReceiveStatus::Failed, error}; }

// Fills `into` with waits before every read. `first` marks the very first bytes of a
// frame: only their time-out is the attempt's time-out.
TReceiveResult ReceiveExactly(TDataSocket& socket, std::span<std::uint8_t> into, int timeout_ms, bool first,
                              TProgressMeter* meter, std::size_t done_before) {
  std::size_t done = 0;
  while (done < into.size()) {
    switch (socket.WaitReadable(timeout_ms)) {
      case TSocketWait::Readable:
        break;
      case TSocketWait::TimedOut:
        // Only a wait with no byte yet, on the first read of a frame, is a plain time-out the
        // caller may retry. Anywhere else the stream is out of step, so the read fails with
        // ETIMEDOUT.
        if (first && done == 0) return {TReceiveStatus::TimedOut, 0};
        return Failed(ETIMEDOUT);
      case TSocketWait::Failed:
        return Failed(socket.LastError());
    }
    std::size_t piece = std::min(into.size() - done, kTransferPieceSize);
    std::ptrdiff_t count = socket.Receive(into.subspan(done, piece));
    if (count < 0) return Failed(socket.LastError());
    // Zero bytes after a readable wait means the peer closed the connection.
    if (count == 0) return Failed(ECONNRESET);
    done += static_cast<std::size_t>(count);
    // The meter tracks the position within the whole frame, so done_before adds the bytes received
    // before this call.
    if (meter != nullptr) meter->Advance(done_before + done);
  }
  return {TReceiveStatus::Ok, 0};
}

bool AcceptedDigest(std::span<const std::uint8_t> digest, const TMd5Digest& engine_digest) {
  // The digest is accepted when it matches either the engine's digest or the built-in one,
  // compared over the digest's own length.
  return std::equal(digest.begin(), digest.end(), engine_digest.begin()) ||
         std::equal(digest.begin(), digest.end(), kBuiltInSignatureDigest.begin());
}

bool AcceptedLength(std::int32_t total, std::size_t max_message) {
  // A negative length fails the first comparison, so the later cast to size_t never sees one.
  return total >= static_cast<std::int32_t>(kMinFrameSize) && total % kFrameAlignment == 0 &&
         static_cast<std::size_t>(total) <= max_message;
}

}  // namespace

int SendMessage(TDataSocket& socket, std::span<const std::uint8_t> message, const TTransferOptions& options) {
  TProgressMeter meter(options, message.size());
  std::size_t sent = 0;
  while (sent < message.size()) {
    // The connection is rechecked before each piece; a failure can leave earlier pieces already
    // sent.
    if (!socket.IsConnected()) return ENOTCONN;
    std::size_t piece = std::min(message.size() - sent, kTransferPieceSize);
    if (int error = socket.SendAll(message.subspan(sent, piece)); error != 0) return error;
    sent += piece;
    meter.Advance(sent);
  }
  return 0;
}

TReceiveResult ReceiveMessage(TDataSocket& socket, const TMd5Digest& engine_digest, const TTransferOptions& options,
                              std::vector<std::uint8_t>& message) {
  // Cleared first and assigned only on success, so every failure or time-out leaves message empty.
  message.clear();
  std::uint8_t head[kFrameCompressionOffset];
  // Only this read passes first as true, so a time-out before any digest byte returns TimedOut
  // rather than a failure.
  TReceiveResult result = ReceiveExactly(socket, std::span(head, kFrameDigestSize), options.timeout_ms, true,
                                         nullptr, 0);
  if (result.status != TReceiveStatus::Ok) return result;
  // The digest is checked before the length is read, so bytes from a frame that is not ours are
  // never taken as a length.
  if (!AcceptedDigest(std::span(head, kFrameDigestSize), engine_digest)) return Failed(EPROTO);

  result = ReceiveExactly(socket, std::span(head + kFrameLengthOffset, 4), options.timeout_ms, false, nullptr, 0);
  if (result.status != TReceiveStatus::Ok) return result;
  std::int32_t total = image::Load<std::int32_t>(head + kFrameLengthOffset);
  if (!AcceptedLength(total, options.max_message)) return Failed(EPROTO);

  // The buffer grows with the bytes that arrive: a length field alone never claims
  // memory.
  const auto size = static_cast<std::size_t>(total);
  // The frame starts as a copy of the head buffer, and the loop reads the remaining bytes after
  // it. The meter is told about the head bytes at once.
  std::vector<std::uint8_t> frame(head, head + kFrameCompressionOffset);
  TProgressMeter meter(options, size);
  meter.Advance(frame.size());
  while (frame.size() < size) {
    const std::size_t done = frame.size();
    // Each round grows the buffer by at most one piece before reading into it. With 100000 bytes
    // still to come, it grows by 65536 and then by 34464.
    frame.resize(done + std::min(size - done, kTransferPieceSize));
    result = ReceiveExactly(socket, std::span(frame).subspan(done), options.timeout_ms, false, &meter, done);
    if (result.status != TReceiveStatus::Ok) return result;
  }
  // message is replaced only once the whole frame has arrived.
  message = std::move(frame);
  return result;
}

}  // namespace kiln
