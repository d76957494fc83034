/*
 * Checks BLOB chains for verification and repair by reading each block straight from the file,
 * bypassing the block buffers. A claim map with one entry per block records 0 for free, 1 for a
 * block taken by an accepted value and 2 for a block on the free list. ReadValue and WalkFreeList
 * claim blocks, and a block that is already claimed fails the second claim. Unclaimed is
 * meaningful only after every value has been read and the free list walked.
 */
#include "engine/blob/blob_chain_reader.h"

#include <algorithm>

#include "engine/core/data_engine.h"

namespace kiln {

TBlobChainReader::TBlobChainReader(TEngineFile& file, std::int32_t block_size, bool encrypted,
                                   TDataPassword& password)
    : file_(file), block_size_(block_size), encrypted_(encrypted), password_(password) {
  const std::uint64_t size = file_.GetSize();
  // A file no longer than its header has no blocks.
  const std::uint64_t body = size > kBlobFileHeaderSize ? size - kBlobFileHeaderSize : 0;
  // An invalid block size gives zero blocks, so every claim fails as outside the file.
  const std::uint64_t blocks = ValidBlobBlockSize(block_size_) ? body / static_cast<std::uint64_t>(block_size_) : 0;
  // Capped so that every block number and claim index fits in an int32.
  block_count_ = static_cast<std::int32_t>(std::min<std::uint64_t>(blocks, INT32_MAX - 1));
  claimed_.assign(static_cast<std::size_t>(block_count_), 0);
}

bool TBlobChainReader::Claimable(std::int32_t number) const {
  // Block numbers are 1-based; block n is claim entry n - 1.
  return number >= 1 && number <= block_count_ && claimed_[static_cast<std::size_t>(number - 1)] == 0;
}

TBlockHeader TBlobChainReader::ReadBlock(std::int32_t number, std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> image(static_cast<std::size_t>(block_size_));
  const std::uint64_t offset =
      kBlobFileHeaderSize + static_cast<std::uint64_t>(number - 1) * static_cast<std::uint64_t>(block_size_);
  file_.ReadAt(offset, image.data(), static_cast<std::uint32_t>(block_size_));
  // The whole block, header included, is deciphered before decoding.
  if (encrypted_) file_.Engine().DecryptBuffer(password_.Context(), image);
  data.assign(image.begin() + kBlobBlockHeaderSize, image.end());
  // The first kBlobBlockHeaderSize bytes are the block header; `data` receives the rest.
  return TBlockHeader::Decode(std::span<const std::uint8_t, kBlobBlockHeaderSize>(image.data(), kBlobBlockHeaderSize));
}

// A block is claimed only once it passed every check of the chain, and a chain that
// fails gives its blocks back: a reference damaged to point into another value must
// not take that value's block from it, and the blocks of a value that cannot be read
// are left for the repair to free.
std::optional<std::vector<std::uint8_t>> TBlobChainReader::ReadValue(const TBlobReference& reference,
                                                                     std::string& reason) {
  std::vector<std::uint8_t> value;
  // The empty value claims no blocks.
  if (reference.first_block == 0) return value;
  std::vector<std::int32_t> taken;
  auto fail = [&](std::string why) -> std::optional<std::vector<std::uint8_t>> {
    // Undo this chain's claims so the blocks stay unclaimed for other values and for Unclaimed.
    for (std::int32_t block : taken) claimed_[static_cast<std::size_t>(block - 1)] = 0;
    reason = std::move(why);
    return std::nullopt;
  };
  const std::size_t capacity = static_cast<std::size_t>(block_size_) - kBlobBlockHeaderSize;
  std::int32_t number = reference.first_block;
  std::int32_t previous = 0;
  std::size_t length = 0;
  std::vector<std::uint8_t> data;
  for (;;) {
    // A block this chain has already claimed is not claimable, so a cycle is caught here too.
    if (!Claimable(number)) {
      return fail(number < 1 || number > block_count_ ? "links to block " + std::to_string(number) + " outside the file"
                                                      : "shares block " + std::to_string(number) + " with another value");
    }
    const TBlockHeader header = ReadBlock(number, data);
    const std::string at = "block " + std::to_string(number);
    if (header.stamp != reference.stamp) return fail(at + " carries another stamp");
    if (header.previous != previous) return fail(at + " links back to the wrong block");
    if (previous == 0) {
      // Blocks needed is total_length divided by capacity, rounded up: with capacity 500, a length
      // of 1201 needs 3. A length of zero or less is impossible, because the empty value has first
      // block 0.
      const std::uint64_t blocks = header.total_length <= 0 ? 0 : (static_cast<std::uint64_t>(header.total_length) + capacity - 1) / capacity;
      if (blocks == 0 || blocks > static_cast<std::uint64_t>(block_count_)) return fail(at + " gives an impossible length");
      length = static_cast<std::size_t>(header.total_length);
      value.reserve(length);
    } else if (header.total_length != 0) {
      // Only the first block carries the value's length.
      return fail(at + " gives a length though it is not the first");
    }
    // Every block but the last must be full: with capacity 500 and length 1201, the blocks must
    // hold 500, 500 and 201 bytes.
    const std::size_t expected = std::min(capacity, length - value.size());
    if (header.used != expected) {
      return fail(at + " holds " + std::to_string(header.used) + " bytes instead of " + std::to_string(expected));
    }
    // The block is claimed only after all of its checks have passed.
    claimed_[static_cast<std::size_t>(number - 1)] = 1;
    taken.push_back(number);
    value.insert(value.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(expected));
    if (value.size() == length) {
      // The last block must not link on.
      if (header.next != 0) return fail(at + " links on past the end of the value");
      return value;
    }
    // A chain that stops short of the stored length fails.
    if (header.next == 0) return fail("the value ends at " + at + " before its length");
    previous = number;
    number = header.next;
  }
}

bool TBlobChainReader::WalkFreeList(std::int32_t head, std::string& reason) {
  std::vector<std::uint8_t> data;
  for (std::int32_t number = head; number != 0;) {
    if (!Claimable(number)) {
      reason = number < 1 || number > block_count_ ? "links to block " + std::to_string(number) + " outside the file"
                                                    : "reaches block " + std::to_string(number) + " a second time";
      return false;
    }
    // Free blocks get their own claim value; only their links are followed, and their stamps and
    // lengths are not checked.
    claimed_[static_cast<std::size_t>(number - 1)] = 2;
    number = ReadBlock(number, data).next;
  }
  return true;
}

std::vector<std::int32_t> TBlobChainReader::Unclaimed() const {
  std::vector<std::int32_t> blocks;
  for (std::size_t i = 0; i < claimed_.size(); ++i)
    if (claimed_[i] == 0) blocks.push_back(static_cast<std::int32_t>(i + 1));
  return blocks;
}

}  // namespace kiln
