// TServerPasswordHash: how the server's configuration keeps user passwords.
//
// A password is never stored: a user entry holds a random salt, an iteration count and
// PBKDF2-HMAC-SHA256(password, salt, iterations), salt and digest as lowercase hex.
// Verify recomputes the digest and compares it in constant time; a record whose
// digest is not 32 bytes or whose count is 0 matches nothing.
//
// Thread-safety: pure functions; the salt comes from the kernel's random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiln {

struct TServerPasswordRecord {
  std::string salt;    // raw bytes
  std::uint32_t iterations = 0;
  std::string digest;  // raw bytes
};

class TServerPasswordHash {
 public:
  static constexpr std::uint32_t kIterations = 20000;

  // Throws std::system_error when no random bytes can be had.
  static TServerPasswordRecord Make(std::string_view password, std::uint32_t iterations = kIterations);
  static bool Verify(std::string_view password, const TServerPasswordRecord& record);
  static std::string Digest(std::string_view password, std::string_view salt, std::uint32_t iterations);

  static std::string ToHex(std::string_view bytes);
  // False when `hex` is not an even number of hex digits.
  static bool FromHex(std::string_view hex, std::string& bytes);
};

}  // namespace kiln
