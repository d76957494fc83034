// TDataPassword: one password known to a session or held by a table handle.
//
// The text never reaches a file: tables keep only a check value, the password's
// MD5 digest enciphered under the password's own key. The cipher context is built
// from the digest (a 16-byte Blowfish key) when the password is made
// (TDataEngine::MakePassword) and enciphers and deciphers the table's blocks.
//
// Thread-safety: used under the owning session's lock.
#pragma once

#include <string>

#include "engine/base/cipher_context.h"
#include "engine/base/md5_digest.h"

namespace kiln {

class TDataSession;

inline constexpr std::size_t kMaxPasswordLength = 255;
inline constexpr std::size_t kPasswordCheckSize = 16;

using TPasswordCheck = std::array<std::uint8_t, kPasswordCheckSize>;

class TDataPassword {
 public:
  TDataPassword() = default;

  TDataSession* Session() const { return session_; }
  void SetSession(TDataSession* session) { session_ = session; }
  const std::string& Text() const { return text_; }
  const TMd5Digest& Digest() const { return digest_; }
  TCipherContext& Context() { return context_; }
  const TCipherContext& Context() const { return context_; }

  // Only the engine makes passwords; it sets text, digest and context together.
  void Assign(std::string text, const TMd5Digest& digest, const TCipherContext& context) {
    text_ = std::move(text);
    digest_ = digest;
    context_ = context;
  }
  // Takes text, digest and context of `other` (the session stays).
  void CopyFrom(const TDataPassword& other) { Assign(other.text_, other.digest_, other.context_); }

 private:
  TDataSession* session_ = nullptr;
  std::string text_;
  TMd5Digest digest_{};
  TCipherContext context_{};
};

}  // namespace kiln
