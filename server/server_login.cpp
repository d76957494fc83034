/*
 * Deciphers the login buffer block by block into a private copy, parses the length-prefixed user
 * and password from it and zeroes the copy; WipeSecret blanks a string's bytes before clearing it.
 */
#include "server/server_login.h"

#include <algorithm>
#include <vector>

namespace kiln {

void WipeSecret(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

std::optional<TRemoteLogin> OpenLoginBuffer(std::span<const std::uint8_t> buffer, TCipherContext& key) {
  // Empty, ragged or oversized buffers are refused before any deciphering.
  if (buffer.empty() || buffer.size() % kCipherBlockSize != 0 || buffer.size() > kMaxLoginBufferSize) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> plain(buffer.begin(), buffer.end());
  // The reset on both sides makes this decipher start from a fresh cipher state and leave none
  // behind.
  BlowfishCryptoReset(key);
  for (std::size_t at = 0; at < plain.size(); at += kCipherBlockSize) {
    BlowfishDecryptBlock(key, TCipherBlock(plain.data() + at, kCipherBlockSize));
  }
  BlowfishCryptoReset(key);

  std::optional<TRemoteLogin> login;
  std::size_t user_size = plain[0];
  // E.g. 16 bytes with user length 3: 4 < 16, so the password length is plain[4], and it must be
  // at most 11.
  if (1 + user_size < plain.size()) {
    std::size_t password_size = plain[1 + user_size];
    if (2 + user_size + password_size <= plain.size()) {
      auto user = plain.begin() + 1;
      auto password = user + static_cast<std::ptrdiff_t>(user_size) + 1;
      login = TRemoteLogin{std::string(user, user + static_cast<std::ptrdiff_t>(user_size)),
                           std::string(password, password + static_cast<std::ptrdiff_t>(password_size))};
    }
  }
  std::fill(plain.begin(), plain.end(), 0);
  return login;
}

}  // namespace kiln
