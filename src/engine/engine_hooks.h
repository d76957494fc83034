// TEngineHooks: the replaceable steps of encryption and compression.
//
// Each hook is a callable bound to its receiver; an empty hook means the engine's own
// step runs (Blowfish in CBC mode, zlib). A compress hook returns the compressed
// bytes, a decompress hook the original bytes; either may throw, which the engine
// reports as its compression or decompression failure.
//
// Thread-safety: the engine lets hooks change only while it is not active, so a
// running engine reads them without locking.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/cipher_context.h"

namespace kiln {

struct TEngineHooks {
  std::function<void(TCipherContext& context, std::span<const std::uint8_t> key)> crypto_init;
  std::function<void(TCipherContext& context, TCipherBlock block)> encrypt_block;
  std::function<void(TCipherContext& context, TCipherBlock block)> decrypt_block;
  std::function<void(TCipherContext& context)> crypto_reset;
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> data, int level)> compress;
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> data)> decompress;
};

}  // namespace kiln
