// TRemoteMessageBuilder: assembles one frame (see remote/remote_message.h) from a code
// and a sequence of values.
//
// Begin starts a message and forgets the previous one; AddValue appends one value
// (int32 count, then the bytes); Finish chooses the level, compresses, writes the
// header and the zero padding, and enciphers when given a key. The builder keeps its
// payload after Finish, so that a failed exchange can send the same message again.
//
// Errors are returned as engine codes (0 = success): KILN_COMPRESS when compression
// fails, the level lies outside 0..9 or the frame would exceed kMaxFrameSize.
//
// Thread-safety: none; a builder belongs to one session, used under its lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "access/engine_error.h"
#include "engine/base/cipher_context.h"
#include "engine/base/md5_digest.h"

namespace kiln {

class TRemoteMessageBuilder {
 public:
  void Begin(std::uint16_t code);
  void AddValue(std::span<const std::uint8_t> bytes);
  void AddValue(std::string_view text);
  // A number as its little-endian bytes.
  template <typename T>
  void AddNumber(T value) {
    static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>);
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    AddValue(std::span<const std::uint8_t>(bytes, sizeof(T)));
  }

  // Writes the whole frame into `message` (T bytes). `key` null: plain.
  EngineErrorCode Finish(int configured_level, std::int64_t server_version, TCipherContext* key,
                         const TMd5Digest& digest, std::vector<std::uint8_t>& message) const;

  std::uint16_t Code() const { return code_; }
  // The values as added, before compression.
  std::span<const std::uint8_t> Payload() const { return payload_; }

 private:
  std::uint16_t code_ = 0;
  std::vector<std::uint8_t> payload_;
};

}  // namespace kiln
