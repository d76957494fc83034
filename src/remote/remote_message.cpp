/*
 * Implements the frame rules declared beside it: the compression level a payload is sent at, how
 * that level is announced, the padded frame size, and in-place enciphering of a frame from the
 * compression byte onward.
 */
#include "remote/remote_message.h"

namespace kiln {

int FrameCompressionLevel(int configured_level, std::int64_t server_version, std::size_t payload_size) {
  // For configured level 6 on a server at 41100 or above: 10 bytes go at level 0, 500 bytes at
  // level 1, and 2000 bytes at level 6.
  if (configured_level == 0 || server_version < kSmallPayloadServerVersion) return configured_level;
  if (payload_size <= kPlainPayloadLimit) return 0;
  if (payload_size <= kFastPayloadLimit) return 1;
  return configured_level;
}

std::uint8_t FrameCompressionByte(int actual_level, int configured_level) {
  if (actual_level == configured_level) return static_cast<std::uint8_t>(actual_level);
  // Level 1 under configured 6 gives 61, and 61 mod 10 is 1, so the payload is compressed. Level 0
  // under 6 gives 60, which reads as plain.
  return static_cast<std::uint8_t>(actual_level + 10 * configured_level);
}

bool FrameIsCompressed(std::uint8_t compression_byte) {
  return (compression_byte < 10 ? compression_byte : compression_byte % 10) != 0;
}

std::size_t FrameSizeFor(std::size_t payload_size) {
  // A 5-byte payload needs 27 + 5 = 32 bytes, which is exactly 32. A 6-byte payload needs 33,
  // which rounds up to 40.
  return (kFrameHeaderSize + payload_size + kFrameAlignment - 1) / kFrameAlignment * kFrameAlignment;
}

namespace {

template <typename Step>
void CipherFrame(TCipherContext& key, std::span<std::uint8_t> frame, Step step) {
  if (frame.size() <= kFrameCompressionOffset) return;
  std::span<std::uint8_t> body = frame.subspan(kFrameCompressionOffset);
  BlowfishCryptoReset(key);
  // The subtraction form cannot overflow. A tail shorter than one block stays plain: a 32-byte
  // frame has a 12-byte body, one block of 8 and 4 plain bytes.
  for (std::size_t at = 0; body.size() - at >= kCipherBlockSize; at += kCipherBlockSize) {
    step(key, TCipherBlock(body.data() + at, kCipherBlockSize));
  }
  BlowfishCryptoReset(key);
}

}  // namespace

void EncipherFrame(TCipherContext& key, std::span<std::uint8_t> frame) {
  CipherFrame(key, frame, BlowfishEncryptBlock);
}

void DecipherFrame(TCipherContext& key, std::span<std::uint8_t> frame) {
  CipherFrame(key, frame, BlowfishDecryptBlock);
}

}  // namespace kiln
