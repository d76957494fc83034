// TLockFileImage: the content of a directory's lock file.
//
// Layout (little-endian):
//   0  int32  change counter, incremented on every rewrite (2,147,483,647 → 1)
//   4  int32  L = 4 + Σ (name length + 1)
//   8  L - 4  table names, one length byte followed by the characters each;
//             the i-th name (1-based) owns slot i.
// Slots are only ever appended. Pure value code; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiln {

struct TLockFileImage {
  static constexpr std::uint32_t kHeaderSize = 8;
  static constexpr std::size_t kMaxNameLength = 255;

  std::int32_t change_counter = 0;
  std::vector<std::string> names;

  // The counter value the next rewrite stores.
  static std::int32_t NextChangeCounter(std::int32_t counter);

  // The bytes of the file. Names longer than kMaxNameLength are a caller error.
  std::string Encode() const;

  // The counter from the first four bytes; nothing when fewer are given.
  static std::optional<std::int32_t> DecodeChangeCounter(const std::string& bytes);
  // L from bytes 4 … 7; nothing when fewer are given.
  static std::optional<std::int32_t> DecodeNameAreaLength(const std::string& bytes);

  // Reads a whole file image. An empty image is an empty file (no slots). Nothing
  // when the bytes are not a consistent image (L out of range, a name running past
  // L, or fewer bytes than L announces).
  static std::optional<TLockFileImage> Decode(const std::string& bytes);
};

}  // namespace kiln
