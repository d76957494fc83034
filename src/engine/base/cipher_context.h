// TCipherContext: the state of one Blowfish key in CBC mode, and the engine's own
// cipher steps over it.
//
// Layout (4,184 bytes, in this order): initial vector (8, always zero: the engine
// never supplies one), chaining value (8), the four S-boxes (4 x 256 x 32-bit words)
// and the P-array (18 x 32-bit words). The key schedule is nettle's Blowfish with
// the published initial tables; each 8-byte block is enciphered as two 32-bit halves
// read big-endian.
//
// CBC step: encrypting P with chaining value C gives Y = E(P xor C), then C = Y;
// decrypting Y gives D(Y) xor C, then C = Y. The buffer operations apply the step to
// every whole 8-byte block from the start, leave the last length mod 8 bytes as
// they are (a buffer shorter than 8 bytes is left alone) and reset the chaining
// value afterwards, so that every buffer is enciphered independently.
//
// Thread-safety: a context is state; one thread at a time may use it.
#pragma once

#include <nettle/blowfish.h>

#include <array>
#include <cstdint>
#include <span>

namespace kiln {

inline constexpr std::size_t kCipherBlockSize = 8;
inline constexpr std::size_t kMaxCipherKeySize = BLOWFISH_MAX_KEY_SIZE;

struct TCipherContext {
  std::array<std::uint8_t, kCipherBlockSize> initial_vector{};
  std::array<std::uint8_t, kCipherBlockSize> chaining_value{};
  blowfish_ctx schedule{};  // S-boxes, then P-array
};
static_assert(sizeof(TCipherContext) == 4184, "cipher context layout");

using TCipherBlock = std::span<std::uint8_t, kCipherBlockSize>;

// Key schedule for `key` (1..56 bytes; std::invalid_argument otherwise), initial
// vector and chaining value zero. Every key works: a key whose S-boxes hold
// repeated entries (a "weak" key) is scheduled and used like any other.
void BlowfishCryptoInit(TCipherContext& context, std::span<const std::uint8_t> key);
void BlowfishEncryptBlock(TCipherContext& context, TCipherBlock block);
void BlowfishDecryptBlock(TCipherContext& context, TCipherBlock block);
// Chaining value := initial vector.
void BlowfishCryptoReset(TCipherContext& context);

}  // namespace kiln
