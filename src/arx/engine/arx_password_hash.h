// TArxPasswordHash: how a dictionary keeps its users' passwords.
//
// A password is never stored: a user row keeps a random 16-byte salt, an iteration
// count and PBKDF2-HMAC-SHA256(password, salt, iterations), 32 bytes. Verification
// recomputes the digest and compares it in constant time.
//
// Thread-safety: pure functions; the salt comes from the kernel's random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace arx {

struct TArxPasswordRecord {
  std::string salt;
  std::uint32_t iterations = 0;
  std::string digest;
};

class TArxPasswordHash {
 public:
  static constexpr std::uint32_t kIterations = 20000;

  // Throws ArxFailure (ARX_IO_ERROR) when no random bytes can be had.
  static TArxPasswordRecord Make(std::string_view password);
  static bool Verify(std::string_view password, const TArxPasswordRecord& record);
  static std::string Digest(std::string_view password, std::string_view salt, std::uint32_t iterations);
};

}  // namespace arx
