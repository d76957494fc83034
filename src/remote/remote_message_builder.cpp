/*
 * Turns values into one wire frame. Begin resets the code and payload, and each AddValue appends
 * an int32 count followed by the bytes. Finish is const, so the payload survives for a resend. It
 * picks the level, compresses, checks both sizes, writes the zero-padded header into the caller's
 * buffer and enciphers it when given a key.
 */
#include "remote/remote_message_builder.h"

#include <algorithm>
#include <optional>

#include "engine/base/image_bytes.h"
#include "engine/base/zlib_compression.h"
#include "remote/remote_message.h"

namespace kiln {

void TRemoteMessageBuilder::Begin(std::uint16_t code) {
  code_ = code;
  // Values left over from the previous message must not end up in this one.
  payload_.clear();
}

void TRemoteMessageBuilder::AddValue(std::span<const std::uint8_t> bytes) {
  std::uint8_t count[4];
  image::Store(count, static_cast<std::int32_t>(bytes.size()));
  payload_.insert(payload_.end(), count, count + 4);
  payload_.insert(payload_.end(), bytes.begin(), bytes.end());
}

void TRemoteMessageBuilder::AddValue(std::string_view text) {
  AddValue(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

EngineErrorCode TRemoteMessageBuilder::Finish(int configured_level, std::int64_t server_version, TCipherContext* key,
                                              const TMd5Digest& digest, std::vector<std::uint8_t>& message) const {
  if (configured_level < 0 || configured_level > kMaxRemoteCompression) return KILN_COMPRESS;
  // Every count and length must fit the int32 fields, uncompressed as well.
  if (payload_.size() > kMaxFrameSize) return KILN_COMPRESS;
  // From here on, payload_ holds the uncompressed values and `level` decides whether payload_
  // itself or the compressed copy is sent.
  int level = FrameCompressionLevel(configured_level, server_version, payload_.size());
  std::optional<std::vector<std::uint8_t>> compressed;
  if (level != 0) {
    compressed = ZlibCompress(payload_, level);
    if (!compressed) return KILN_COMPRESS;
  }
  std::span<const std::uint8_t> payload = compressed ? std::span<const std::uint8_t>(*compressed) : payload_;
  // This leaves room for the 27-byte header and up to 7 padding bytes, so the total stays within
  // kMaxFrameSize (2^30), which fits the int32 length field.
  if (payload.size() > kMaxFrameSize - kFrameHeaderSize - kFrameAlignment) return KILN_COMPRESS;

  std::size_t total = FrameSizeFor(payload.size());
  // Assigning zeros also writes the padding, so the bytes after the payload are always 0.
  message.assign(total, 0);
  std::copy(digest.begin(), digest.end(), message.begin() + kFrameDigestOffset);
  image::Store(message.data() + kFrameLengthOffset, static_cast<std::int32_t>(total));
  message[kFrameCompressionOffset] = FrameCompressionByte(level, configured_level);
  image::Store(message.data() + kFrameCodeOffset, code_);
  image::Store(message.data() + kFramePayloadLengthOffset, static_cast<std::int32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), message.begin() + kFrameHeaderSize);
  // Enciphering comes last and starts at byte 20, so the digest and the total length stay readable
  // before the frame is deciphered.
  if (key != nullptr) EncipherFrame(*key, message);
  return 0;
}

}  // namespace kiln
