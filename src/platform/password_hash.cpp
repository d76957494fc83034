/*
 * Derives and checks password digests with Nettle's PBKDF2-HMAC-SHA256. Make draws a fresh salt
 * from the kernel and stores it with the count and the digest. Verify derives the digest again
 * from the record's salt and count and compares the bytes.
 */
#include "platform/password_hash.h"

#include <nettle/pbkdf2.h>
#include <nettle/sha2.h>
#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace kiln {
namespace {

constexpr std::size_t kSaltBytes = 16;

// getrandom may return fewer bytes than asked, so the loop fills the rest. EINTR retries; any
// other failure throws.
std::string RandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "no random bytes for a password salt");
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace

std::string TPasswordHash::Digest(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  std::string digest(SHA256_DIGEST_SIZE, '\0');
  pbkdf2_hmac_sha256(password.size(), reinterpret_cast<const std::uint8_t*>(password.data()), iterations,
                     salt.size(), reinterpret_cast<const std::uint8_t*>(salt.data()), digest.size(),
                     reinterpret_cast<std::uint8_t*>(digest.data()));
  return digest;
}

TPasswordRecord TPasswordHash::Make(std::string_view password, std::uint32_t iterations) {
  TPasswordRecord record;
  record.salt = RandomBytes(kSaltBytes);
  record.iterations = iterations;
  record.digest = Digest(password, record.salt, record.iterations);
  return record;
}

bool TPasswordHash::Verify(std::string_view password, const TPasswordRecord& record) {
  // A zero count or a digest of the wrong size fails before any derivation. This also keeps the
  // loop below within record.digest.
  if (record.iterations == 0 || record.digest.size() != SHA256_DIGEST_SIZE) return false;
  const std::string digest = Digest(password, record.salt, record.iterations);
  // ORs the XOR of every byte pair without stopping early, so the time taken does not depend on
  // where the first difference lies.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    difference |= static_cast<unsigned char>(digest[i] ^ record.digest[i]);
  }
  return difference == 0;
}

}  // namespace kiln
