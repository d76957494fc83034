// The engine's own compression step: whole buffers as zlib streams (deflate with
// the zlib header and Adler-32 checksum).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kiln {

inline constexpr int kMinCompressionLevel = 1;
inline constexpr int kMaxCompressionLevel = 9;

// nullopt when zlib fails or `level` lies outside 1..9.
std::optional<std::vector<std::uint8_t>> ZlibCompress(std::span<const std::uint8_t> data, int level);
// nullopt when `data` is not one complete zlib stream (damaged, cut short, or
// followed by other bytes) or the result would exceed `max_size` bytes.
std::optional<std::vector<std::uint8_t>> ZlibDecompress(std::span<const std::uint8_t> data,
                                                        std::size_t max_size = SIZE_MAX);

}  // namespace kiln
