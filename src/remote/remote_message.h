// The frame every request and reply travels in, and its compression-level rules.
//
// Layout (little-endian):
//   0   16  signature digest of the sender's engine
//   16  4   total length T (int32), a multiple of 8
//   20  1   compression byte
//   21  2   request code, or reply result code (0 = success)
//   23  4   payload length P (int32), after compression
//   27  P   payload: values, each an int32 byte count and that many bytes
//   27+P    zero padding up to T
// With a message key, bytes 20 .. T - 1 are enciphered block by block from byte 20;
// T - 20 is never a multiple of 8, so the last 4 bytes of every frame stay plain.
//
// Compression byte: the level actually used when it equals the configured level,
// otherwise actual + 10 x configured. A receiver decompresses when the byte (or the
// byte mod 10 from 10 on) is non-zero.
//
// Thread-safety: pure functions and constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/base/cipher_context.h"

namespace kiln {

inline constexpr std::size_t kFrameDigestOffset = 0;
inline constexpr std::size_t kFrameDigestSize = 16;
inline constexpr std::size_t kFrameLengthOffset = 16;
inline constexpr std::size_t kFrameCompressionOffset = 20;
inline constexpr std::size_t kFrameCodeOffset = 21;
inline constexpr std::size_t kFramePayloadLengthOffset = 23;
inline constexpr std::size_t kFrameHeaderSize = 27;
inline constexpr std::size_t kFrameAlignment = 8;
// The smallest valid T: the header rounded up to the alignment.
inline constexpr std::size_t kMinFrameSize = 32;

// Upper bound on a whole frame and on a decompressed payload. Anything larger from the
// wire is refused before memory is taken for it.
inline constexpr std::size_t kMaxFrameSize = std::size_t{1} << 30;

// Servers from this version take payloads of up to 16 bytes plain and payloads of up
// to 1,024 bytes at level 1 whatever the configured level.
inline constexpr std::int64_t kSmallPayloadServerVersion = 41100;
inline constexpr std::size_t kPlainPayloadLimit = 16;
inline constexpr std::size_t kFastPayloadLimit = 1024;

inline constexpr int kMaxRemoteCompression = 9;

// The level a payload of `payload_size` bytes is sent at.
int FrameCompressionLevel(int configured_level, std::int64_t server_version, std::size_t payload_size);
// The byte that announces `actual_level` under `configured_level` (both 0..9).
std::uint8_t FrameCompressionByte(int actual_level, int configured_level);
// Whether a payload announced by `compression_byte` must be decompressed.
bool FrameIsCompressed(std::uint8_t compression_byte);
// (27 + payload_size) rounded up to a multiple of 8.
std::size_t FrameSizeFor(std::size_t payload_size);

// Enciphers or deciphers bytes 20 .. end of a whole frame in place, in CBC blocks from
// byte 20 starting at the key's initial vector; the key's chaining value is back at
// its initial vector afterwards.
void EncipherFrame(TCipherContext& key, std::span<std::uint8_t> frame);
void DecipherFrame(TCipherContext& key, std::span<std::uint8_t> frame);

}  // namespace kiln
