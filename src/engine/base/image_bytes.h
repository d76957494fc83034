// Little-endian loads and stores on byte images (file headers, definitions and
// records). memcpy keeps unaligned access well defined; callers check bounds.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace kiln::image {

static_assert(std::endian::native == std::endian::little, "images are stored in host order on little-endian hosts");

template <typename T>
T Load(const std::uint8_t* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
void Store(std::uint8_t* p, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(p, &value, sizeof value);
}

// A length-prefixed text: one length byte, then the characters. Reading takes as
// many characters as the length byte says (the caller's area must hold 256 bytes
// from `p`, or the length must be checked first).
inline std::string LoadShortString(const std::uint8_t* p) {
  return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

// Writes at most `max_length` characters; the rest of the area (max_length + 1
// bytes from `p`) is zeroed.
inline void StoreShortString(std::uint8_t* p, std::string_view text, std::size_t max_length) {
  std::size_t n = text.size() < max_length ? text.size() : max_length;
  std::memset(p, 0, max_length + 1);
  p[0] = static_cast<std::uint8_t>(n);
  std::memcpy(p + 1, text.data(), n);
}

}  // namespace kiln::image
