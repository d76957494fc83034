// MD5 digests (RFC 1321, through nettle) of byte ranges and texts.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kiln {

using TMd5Digest = std::array<std::uint8_t, 16>;

TMd5Digest Md5Of(std::span<const std::uint8_t> data);
TMd5Digest Md5Of(std::string_view text);

}  // namespace kiln
