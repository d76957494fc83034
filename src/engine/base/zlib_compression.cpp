/*
 * Wraps zlib's one-shot compress2 for compression and a streaming inflate loop for decompression,
 * and turns every zlib failure into nullopt. Decompression grows its output in steps that stop one
 * byte past max_size. It feeds zlib in chunks that fit its uInt counters, so buffers larger than
 * one uInt can count still pass.
 */
#include "engine/base/zlib_compression.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace kiln {

std::optional<std::vector<std::uint8_t>> ZlibCompress(std::span<const std::uint8_t> data, int level) {
  if (level < kMinCompressionLevel || level > kMaxCompressionLevel) return std::nullopt;
  // uLong may be narrower than size_t, so an input it cannot count is refused.
  if (data.size() > std::numeric_limits<uLong>::max()) return std::nullopt;
  // compressBound gives the worst-case size, so compress2 has room. The length is then cut down to
  // the real size.
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  std::vector<std::uint8_t> out(length);
  if (compress2(out.data(), &length, data.data(), static_cast<uLong>(data.size()), level) != Z_OK) return std::nullopt;
  out.resize(length);
  return out;
}

std::optional<std::vector<std::uint8_t>> ZlibDecompress(std::span<const std::uint8_t> data, std::size_t max_size) {
  constexpr std::size_t kChunk = std::numeric_limits<uInt>::max();
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t consumed = 0;
  std::size_t produced = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    if (produced == out.size()) {
      // The output is already past max_size: the loop stops with status Z_OK, which the final
      // check turns into nullopt.
      if (produced > max_size) break;
      // One byte beyond the limit tells an oversized result from one that fits exactly.
      std::size_t limit = max_size == SIZE_MAX ? SIZE_MAX : max_size + 1;
      // The buffer grows to the largest of 64 KiB, twice the input and twice the current buffer,
      // but never past limit. For example, 10,000 input bytes with max_size 100,000 give 65,536
      // and then 100,001.
      std::size_t grown = std::min(limit, std::max<std::size_t>({65536, data.size() * 2, out.size() * 2}));
      out.resize(grown);
    }
    std::size_t in_chunk = std::min(data.size() - consumed, kChunk);
    std::size_t out_chunk = std::min(out.size() - produced, kChunk);
    stream.next_in = const_cast<Bytef*>(data.data() + consumed);
    stream.avail_in = static_cast<uInt>(in_chunk);
    stream.next_out = out.data() + produced;
    stream.avail_out = static_cast<uInt>(out_chunk);
    status = inflate(&stream, Z_NO_FLUSH);
    // The counters advance only by what inflate actually read and wrote.
    consumed += in_chunk - stream.avail_in;
    produced += out_chunk - stream.avail_out;
    // No progress for want of room is fine; for want of input the stream is cut short.
    if (status == Z_BUF_ERROR && stream.avail_out == 0) status = Z_OK;
  }
  inflateEnd(&stream);
  // The result is refused unless the stream ended cleanly, all input was used and the size fits.
  if (status != Z_STREAM_END || consumed != data.size() || produced > max_size) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace kiln
