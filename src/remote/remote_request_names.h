// The names of the request codes, as the remote trace prints them.
//
// Thread-safety: pure function over a constant table.
#pragma once

#include <cstdint>
#include <string_view>

namespace kiln {

inline constexpr std::uint16_t REQUEST_CONNECTPARAMS = 0;
inline constexpr std::uint16_t REQUEST_PING = 1;
inline constexpr std::uint16_t REQUEST_RECONNECT = 10;
inline constexpr std::uint16_t REQUEST_LOGIN = 20;
inline constexpr std::uint16_t REQUEST_LOGOUT = 30;
inline constexpr std::uint16_t REQUEST_SESSIONPARAMS = 40;
inline constexpr std::uint16_t REQUEST_CALLBACKRESPONSE = 780;

// The name of `code` ("REQUEST_LOGIN"), or "" for a code without a name.
std::string_view RemoteRequestName(std::uint16_t code);

}  // namespace kiln
