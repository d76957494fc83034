// Reading the login buffer of a login request.
//
// The buffer is [user length, user, password length, password], zero-padded to whole
// 8-byte blocks and enciphered with the message key. OpenLoginBuffer deciphers a copy
// and checks every length against the buffer; nullopt when anything does not fit.
// The deciphered copy is wiped before return.
//
// Thread-safety: uses only its arguments; `key` must not be shared with another
// thread during the call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/base/cipher_context.h"
#include "remote/remote_connection.h"

namespace kiln {

inline constexpr std::size_t kMaxLoginBufferSize = 512;  // 2 + 255 + 255, padded

std::optional<TRemoteLogin> OpenLoginBuffer(std::span<const std::uint8_t> buffer, TCipherContext& key);

// Overwrites a secret before its memory is given back.
void WipeSecret(std::string& text);

}  // namespace kiln
