/*
 * Makes salted password records with the platform hasher, reporting a failure to get random salt
 * bytes as ARX_IO_ERROR.
 */
#include "arx/engine/arx_password_hash.h"

#include <system_error>

#include "arx/engine/arx_failure.h"

namespace arx {

TArxPasswordRecord TArxPasswordHash::Make(std::string_view password) {
  try {
    return kiln::TPasswordHash::Make(password, kIterations);
  } catch (const std::system_error&) {
    throw ArxFailure(ARX_IO_ERROR, "No random bytes for a password salt.");
  }
}

}  // namespace arx
