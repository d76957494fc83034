#include "server/server_password_hash.h"

#include <nettle/pbkdf2.h>
#include <nettle/sha2.h>
#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace kiln {
namespace {

constexpr std::size_t kSaltBytes = 16;

std::string RandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "no random bytes for a password salt");
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string TServerPasswordHash::Digest(std::string_view password, std::string_view salt,
                                        std::uint32_t iterations) {
  std::string digest(SHA256_DIGEST_SIZE, '\0');
  pbkdf2_hmac_sha256(password.size(), reinterpret_cast<const std::uint8_t*>(password.data()), iterations,
                     salt.size(), reinterpret_cast<const std::uint8_t*>(salt.data()), digest.size(),
                     reinterpret_cast<std::uint8_t*>(digest.data()));
  return digest;
}

TServerPasswordRecord TServerPasswordHash::Make(std::string_view password, std::uint32_t iterations) {
  TServerPasswordRecord record;
  record.salt = RandomBytes(kSaltBytes);
  record.iterations = iterations;
  record.digest = Digest(password, record.salt, record.iterations);
  return record;
}

bool TServerPasswordHash::Verify(std::string_view password, const TServerPasswordRecord& record) {
  if (record.iterations == 0 || record.digest.size() != SHA256_DIGEST_SIZE) return false;
  std::string digest = Digest(password, record.salt, record.iterations);
  unsigned char difference = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    difference |= static_cast<unsigned char>(digest[i] ^ record.digest[i]);
  }
  return difference == 0;
}

std::string TServerPasswordHash::ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

bool TServerPasswordHash::FromHex(std::string_view hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t at = 0; at < hex.size(); at += 2) {
    int high = HexDigit(hex[at]);
    int low = HexDigit(hex[at + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

}  // namespace kiln
