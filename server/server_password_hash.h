// TServerPasswordHash: how the server's configuration keeps user passwords: the
// platform's salted PBKDF2 record (platform/password_hash.h), salt and digest written
// as lowercase hex in the file.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/password_hash.h"

namespace kiln {

using TServerPasswordRecord = TPasswordRecord;

class TServerPasswordHash {
 public:
  static constexpr std::uint32_t kIterations = TPasswordHash::kIterations;

  // Throws std::system_error when no random bytes can be had.
  static TServerPasswordRecord Make(std::string_view password, std::uint32_t iterations = kIterations) {
    return TPasswordHash::Make(password, iterations);
  }
  static bool Verify(std::string_view password, const TServerPasswordRecord& record) {
    return TPasswordHash::Verify(password, record);
  }

  static std::string ToHex(std::string_view bytes);
  // False when `hex` is not an even number of hex digits.
  static bool FromHex(std::string_view hex, std::string& bytes);
};

}  // namespace kiln
