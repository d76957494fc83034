/*
 * Encrypts and decrypts with Blowfish in cipher-block-chaining mode. BlowfishCryptoInit checks the
 * key length, builds the key schedule and zeroes both the initial vector and the chaining value.
 * Each block is combined with the previous block's ciphertext, so blocks must be processed in
 * stream order. BlowfishCryptoReset rewinds the chain to the initial vector to start a new stream
 * with the same key.
 */
#include "engine/base/cipher_context.h"

#include <algorithm>
#include <stdexcept>

namespace kiln {

void BlowfishCryptoInit(TCipherContext& context, std::span<const std::uint8_t> key) {
  if (key.empty() || key.size() > kMaxCipherKeySize) throw std::invalid_argument("Blowfish key of 1 to 56 bytes expected");
  context.initial_vector.fill(0);
  context.chaining_value.fill(0);
  // The result only tells whether the key is weak; the schedule is complete either way.
  (void)blowfish_set_key(&context.schedule, key.size(), key.data());
}

void BlowfishEncryptBlock(TCipherContext& context, TCipherBlock block) {
  for (std::size_t i = 0; i < kCipherBlockSize; ++i) block[i] ^= context.chaining_value[i];
  blowfish_encrypt(&context.schedule, kCipherBlockSize, block.data(), block.data());
  std::copy(block.begin(), block.end(), context.chaining_value.begin());
}

void BlowfishDecryptBlock(TCipherContext& context, TCipherBlock block) {
  std::array<std::uint8_t, kCipherBlockSize> cipher_text;
  // The ciphertext is saved before decrypting because decryption overwrites it, and it becomes the
  // chaining value for the next block.
  std::copy(block.begin(), block.end(), cipher_text.begin());
  blowfish_decrypt(&context.schedule, kCipherBlockSize, block.data(), block.data());
  for (std::size_t i = 0; i < kCipherBlockSize; ++i) block[i] ^= context.chaining_value[i];
  context.chaining_value = cipher_text;
}

void BlowfishCryptoReset(TCipherContext& context) { context.chaining_value = context.initial_vector; }

}  // namespace kiln
