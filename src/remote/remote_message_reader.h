// TRemoteMessageReader: the receiving side of a frame (see remote/remote_message.h).
//
// Parse takes the T bytes that arrived (the receiver has already checked the digest),
// deciphers them when given a key, checks the header, decompresses the payload when
// the compression byte says so and sets the read position to the first value.
// Every length from the wire is checked before use: T must be the buffer's size, at
// least 32 and a multiple of 8; P must lie within 0 .. T - 27; a decompressed payload
// may not exceed `max_payload`. Any violation, and a payload that does not
// decompress, gives KILN_UNCOMPRESS and leaves the reader empty.
//
// ReadValue takes the next value; a count that is negative or reaches beyond the
// payload gives nothing and leaves the read position where it was (the caller raises
// KILN_UNCOMPRESS). A reader is a plain value: a copy has its own read position.
//
// Thread-safety: none; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "access/engine_error.h"
#include "engine/base/cipher_context.h"
#include "remote/remote_message.h"

namespace kiln {

class TRemoteMessageReader {
 public:
  EngineErrorCode Parse(std::vector<std::uint8_t> message, TCipherContext* key,
                        std::size_t max_payload = kMaxFrameSize);

  std::uint16_t Code() const { return code_; }
  std::uint8_t CompressionByte() const { return compression_byte_; }
  // The payload after decompression.
  std::span<const std::uint8_t> Payload() const { return payload_; }
  std::size_t ReadPosition() const { return position_; }
  bool AtEnd() const { return position_ == payload_.size(); }

  // The next value's bytes (valid until the reader changes), or nullopt.
  std::optional<std::span<const std::uint8_t>> ReadValue();
  // The next value as a number: its count must be exactly sizeof(T).
  template <typename T>
  std::optional<T> ReadNumber();

 private:
  void Clear();

  std::uint16_t code_ = 0;
  std::uint8_t compression_byte_ = 0;
  std::vector<std::uint8_t> payload_;
  std::size_t position_ = 0;
};

template <typename T>
std::optional<T> TRemoteMessageReader::ReadNumber() {
  static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>);
  std::size_t start = position_;
  std::optional<std::span<const std::uint8_t>> value = ReadValue();
  if (!value || value->size() != sizeof(T)) {
    position_ = start;
    return std::nullopt;
  }
  T number;
  std::memcpy(&number, value->data(), sizeof(T));
  return number;
}

}  // namespace kiln
