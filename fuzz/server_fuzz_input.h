// The input format of server_fuzz, shared by the target and the seed writer.
//
//   byte 0      options: bit 0 raw frames, bit 1 the server requires encryption
//   then        chunks: a 16-bit little-endian length and that many bytes
//
// Raw: each chunk is a whole frame as it would come off the wire. Otherwise a chunk
// is a frame from its compression byte on (byte 20 .. end): the target puts the
// signature digest and the total length in front, pads it to whole blocks and
// enciphers it when the server expects enciphered requests, as a client would, so
// that mutations reach the requests rather than die at the frame checks.
//
// The server knows one user, kFuzzUser with kFuzzPassword, and the default
// encryption password. It serves one database, kFuzzDatabase, holding the table
// kFuzzTable (Code String(10), Type Integer; a primary index on Code and the
// secondary index "ByType"), on which the user has the read right only, so that no
// input changes what the next one finds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kiln::fuzz {

inline constexpr std::uint8_t kRawFrames = 1;
inline constexpr std::uint8_t kEncryptionRequired = 2;
inline constexpr std::string_view kFuzzUser = "fuzz";
inline constexpr std::string_view kFuzzPassword = "fuzz-pass";
inline constexpr std::string_view kFuzzSalt = "fuzz-salt-bytes!";
inline constexpr std::size_t kChunkLengthSize = 2;
inline constexpr std::string_view kFuzzDatabase = "fuzzdb";
inline constexpr std::string_view kFuzzTable = "Address";

}  // namespace kiln::fuzz
