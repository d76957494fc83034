// TArxPasswordHash: how a dictionary keeps its users' passwords: the platform's
// salted PBKDF2 record (platform/password_hash.h), with the client engine's error
// when no salt can be had.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/password_hash.h"

namespace arx {

using TArxPasswordRecord = kiln::TPasswordRecord;

class TArxPasswordHash {
 public:
  static constexpr std::uint32_t kIterations = kiln::TPasswordHash::kIterations;

  // Throws ArxFailure (ARX_IO_ERROR) when no random bytes can be had.
  static TArxPasswordRecord Make(std::string_view password);
  static bool Verify(std::string_view password, const TArxPasswordRecord& record) {
    return kiln::TPasswordHash::Verify(password, record);
  }
  static std::string Digest(std::string_view password, std::string_view salt, std::uint32_t iterations) {
    return kiln::TPasswordHash::Digest(password, salt, iterations);
  }
};

}  // namespace arx
