// TPasswordHash: how a stored login keeps its password (the data dictionary's users,
// the database server's users).
//
// A password is never stored: a record keeps a random 16-byte salt, an iteration
// count and PBKDF2-HMAC-SHA256(password, salt, iterations), 32 bytes. Verify
// recomputes the digest and compares it in constant time; a record whose digest is
// not 32 bytes or whose count is 0 matches nothing.
//
// Thread-safety: pure functions; the salt comes from the kernel's random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiln {

struct TPasswordRecord {
  std::string salt;  // raw bytes
  std::uint32_t iterations = 0;
  std::string digest;  // raw bytes
};

class TPasswordHash {
 public:
  static constexpr std::uint32_t kIterations = 20000;

  // Throws std::system_error when no random bytes can be had.
  static TPasswordRecord Make(std::string_view password, std::uint32_t iterations = kIterations);
  static bool Verify(std::string_view password, const TPasswordRecord& record);
  static std::string Digest(std::string_view password, std::string_view salt, std::uint32_t iterations);
};

}  // namespace kiln
