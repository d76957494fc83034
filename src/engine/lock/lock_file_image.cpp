/*
 * Encodes and decodes the lock-file image as plain bytes, little-endian whatever the host order.
 * Encode builds the length-prefixed name area first so L can be written ahead of it. Decode checks
 * each length against the bytes given and returns nothing for an inconsistent image. An empty
 * input decodes to an image with no slots.
 */
#include "engine/lock/lock_file_image.h"

#include <limits>
#include <stdexcept>

namespace kiln {

namespace {

void PutInt32(std::string& out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  // Least significant byte first: 0x01020304 is written as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((bits >> shift) & 0xFF));
}

std::optional<std::int32_t> GetInt32(const std::string& bytes, std::size_t offset) {
  if (bytes.size() < offset + 4) return std::nullopt;
  std::uint32_t bits = 0;
  // Reads the bytes from the last to the first, undoing PutInt32.
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return static_cast<std::int32_t>(bits);
}

}  // namespace

std::int32_t TLockFileImage::NextChangeCounter(std::int32_t counter) {
  // The wrap goes to 1, so the counter never becomes 0, the value a missing counter is read as.
  return counter == std::numeric_limits<std::int32_t>::max() ? 1 : counter + 1;
}

std::string TLockFileImage::Encode() const {
  std::string area;
  for (const auto& name : names) {
    if (name.size() > kMaxNameLength) throw std::length_error("lock file table name too long");
    area.push_back(static_cast<char>(name.size()));
    area += name;
  }
  std::string out;
  PutInt32(out, change_counter);
  // L includes its own four bytes: an empty name list gives L = 4.
  PutInt32(out, static_cast<std::int32_t>(area.size() + 4));
  return out + area;
}

std::optional<std::int32_t> TLockFileImage::DecodeChangeCounter(const std::string& bytes) { return GetInt32(bytes, 0); }

std::optional<std::int32_t> TLockFileImage::DecodeNameAreaLength(const std::string& bytes) {
  return GetInt32(bytes, 4);
}

std::optional<TLockFileImage> TLockFileImage::Decode(const std::string& bytes) {
  TLockFileImage image;
  if (bytes.empty()) return image;
  const auto counter = DecodeChangeCounter(bytes);
  const auto length = DecodeNameAreaLength(bytes);
  if (!counter || !length || *length < 4) return std::nullopt;
  // end is measured from the file start: the area begins at 8 and holds L - 4 bytes.
  const std::size_t end = 4 + static_cast<std::size_t>(*length);
  if (bytes.size() < end) return std::nullopt;
  image.change_counter = *counter;
  for (std::size_t at = kHeaderSize; at < end;) {
    const std::size_t name_length = static_cast<unsigned char>(bytes[at]);
    // A length byte that points past end makes the whole image invalid instead of being cut short.
    if (at + 1 + name_length > end) return std::nullopt;
    image.names.push_back(bytes.substr(at + 1, name_length));
    at += 1 + name_length;
  }
  return image;
}

}  // namespace kiln
