/*
 * Computes MD5 digests through nettle in one pass: init, one update over the whole range, then the
 * 16-byte digest.
 */
#include "engine/base/md5_digest.h"

#include <nettle/md5.h>

namespace kiln {

TMd5Digest Md5Of(std::span<const std::uint8_t> data) {
  md5_ctx context;
  md5_init(&context);
  md5_update(&context, data.size(), data.data());
  TMd5Digest digest;
  md5_digest(&context, digest.size(), digest.data());
  return digest;
}

// The text is hashed as its raw bytes, with no terminator added.
TMd5Digest Md5Of(std::string_view text) {
  return Md5Of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace kiln
