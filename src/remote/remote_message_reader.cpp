/*
 * Unpacks a received frame into its code, compression byte and plain payload, then hands the
 * payload out value by value. Parse clears the reader first, so any failure leaves it empty at
 * position 0. ReadValue walks the payload with position_, and ReadNumber in the header builds on
 * it.
 */
#include "remote/remote_message_reader.h"

#include <optional>
#include <utility>

#include "engine/base/image_bytes.h"
#include "engine/base/zlib_compression.h"

namespace kiln {

void TRemoteMessageReader::Clear() {
  code_ = 0;
  compression_byte_ = 0;
  payload_.clear();
  position_ = 0;
}

EngineErrorCode TRemoteMessageReader::Parse(std::vector<std::uint8_t> message, TCipherContext* key,
                                            std::size_t max_payload) {
  Clear();
  std::size_t size = message.size();
  // These checks use only the buffer's size, before any header field is trusted or deciphered.
  if (size < kMinFrameSize || size % kFrameAlignment != 0 || size > kMaxFrameSize) return KILN_UNCOMPRESS;
  if (key != nullptr) DecipherFrame(*key, message);
  std::int32_t total = image::Load<std::int32_t>(message.data() + kFrameLengthOffset);
  std::int32_t payload_size = image::Load<std::int32_t>(message.data() + kFramePayloadLengthOffset);
  // A 40-byte buffer whose header claims T = 48 is refused.
  if (total < 0 || static_cast<std::size_t>(total) != size) return KILN_UNCOMPRESS;
  // For a 40-byte frame, P may be at most 40 - 27 = 13.
  if (payload_size < 0 || static_cast<std::size_t>(payload_size) > size - kFrameHeaderSize) return KILN_UNCOMPRESS;

  std::uint8_t compression_byte = message[kFrameCompressionOffset];
  auto first = message.begin() + kFrameHeaderSize;
  auto last = first + payload_size;
  if (FrameIsCompressed(compression_byte)) {
    std::optional<std::vector<std::uint8_t>> plain =
        ZlibDecompress(std::span<const std::uint8_t>(&*first, static_cast<std::size_t>(payload_size)), max_payload);
    if (!plain) return KILN_UNCOMPRESS;
    payload_ = std::move(*plain);
  } else {
    // A plain payload obeys the same bound as a decompressed one.
    if (static_cast<std::size_t>(payload_size) > max_payload) return KILN_UNCOMPRESS;
    payload_.assign(first, last);
  }
  // The code and compression byte are set only on success, so every failure above keeps the values
  // Clear set.
  code_ = image::Load<std::uint16_t>(message.data() + kFrameCodeOffset);
  compression_byte_ = compression_byte;
  return 0;
}

std::optional<std::span<const std::uint8_t>> TRemoteMessageReader::ReadValue() {
  // position_ never passes the payload size, so this cannot wrap.
  std::size_t remaining = payload_.size() - position_;
  if (remaining < sizeof(std::int32_t)) return std::nullopt;
  std::int32_t count = image::Load<std::int32_t>(payload_.data() + position_);
  // Comparing against remaining minus 4 avoids an addition that could overflow. With 10 bytes
  // left, a count of 6 fits and a count of 7 is refused.
  if (count < 0 || static_cast<std::size_t>(count) > remaining - sizeof(std::int32_t)) return std::nullopt;
  std::span<const std::uint8_t> value(payload_.data() + position_ + sizeof(std::int32_t),
                                      static_cast<std::size_t>(count));
  // The position moves only on success, so a refused value can be read again.
  position_ += sizeof(std::int32_t) + value.size();
  return value;
}

}  // namespace kiln
