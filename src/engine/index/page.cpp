/*
 * Encodes and decodes index pages, holding the decoded entries as parallel vectors of keys,
 * pointers, counts, and prefix and trailing lengths. Every entry operation resizes, inserts into
 * or erases from all of these vectors together. Positions are 1-based and go through Index, which
 * throws outside 1..EntryCount. InsertEntry and DeleteEntry do not touch the compression lengths
 * or the running compressed size; UpdateCompression or RecomputeCompression must be called at the
 * right moment so that Overflows and SaveToDisk see correct sizes. SaveToDisk writes the header
 * and the entry bytes per compression kind, and LoadFromDisk reverses this, checking every length
 * against the image.
 */
#include "engine/index/page.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/base/image_bytes.h"

namespace kiln {
namespace {

constexpr std::size_t kTypeOffset = 0;
constexpr std::size_t kCountOffset = 1;
constexpr std::size_t kPrevOffset = 3;
constexpr std::size_t kNextOffset = 7;
constexpr std::size_t kCompressedSizeOffset = 11;
constexpr std::size_t kPointerSize = 4;
constexpr std::size_t kCountSize = 4;
constexpr std::size_t kTailSize = 4;  // RecordID tail of a non-unique key, never trailing-compressed

bool IsKnownPageType(std::uint8_t type) { return type <= static_cast<std::uint8_t>(PageType::TextParameters); }

// Reads forward through a page image with bounds checks.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> image, std::size_t at) : image_(image), at_(at) {}
  // Callers check Has before each read; Byte, Bytes and Int32 do no bounds checks of their own.
  bool Has(std::size_t n) const { return n <= image_.size() - at_; }
  std::uint8_t Byte() { return image_[at_++]; }
  void Bytes(std::uint8_t* out, std::size_t n) {
    std::memcpy(out, image_.data() + at_, n);
    at_ += n;
  }
  std::int32_t Int32() {
    std::int32_t v = image::Load<std::int32_t>(image_.data() + at_);
    at_ += 4;
    return v;
  }

 private:
  std::span<const std::uint8_t> image_;
  std::size_t at_;
};

}  // namespace

TPageGeometry TPageGeometry::Of(const TIndexDescriptor& descriptor) {
  TPageGeometry g;
  g.key_length = descriptor.key_length;
  g.unique = descriptor.unique;
  g.no_counts = descriptor.no_counts;
  // A stored compression code above icFull is read as no compression.
  g.compression = descriptor.compression <= static_cast<std::uint8_t>(IndexCompression::icFull)
                      ? descriptor.Compression()
                      : IndexCompression::icNone;
  return g;
}

void TPage::Assign(const TPage& other) {
  // Self-assignment returns early and does not set the modified flag.
  if (this == &other) return;
  *this = other;
  // The copy brings along the source's modified flag, so the flag is forced on afterwards.
  modified_ = true;
}

// Page size and page number keep their values.
void TPage::Clear(const TPageGeometry& geometry) {
  geometry_ = geometry;
  type_ = PageType::RootNode;
  prev_page_ = next_page_ = 0;
  compressed_size_ = 0;
  keys_.clear();
  pointers_.clear();
  counts_.clear();
  prefix_.clear();
  trailing_.clear();
  parameters_.clear();
  modified_ = false;
}

std::size_t TPage::Index(int i) const {
  if (i < 1 || i > EntryCount()) throw std::out_of_range("page entry position out of range");
  return static_cast<std::size_t>(i - 1);
}

void TPage::SetPageType(PageType type) {
  type_ = type;
  // A parameter page gets a data area of D bytes, or none when the page size is below the header
  // size.
  if (type == PageType::TextParameters) parameters_.resize(static_cast<std::size_t>(std::max(DataSize(), 0)));
  modified_ = true;
}

void TPage::SetPrevPage(std::int32_t page) {
  prev_page_ = page;
  modified_ = true;
}

void TPage::SetNextPage(std::int32_t page) {
  next_page_ = page;
  modified_ = true;
}

void TPage::MarkFree(std::int32_t next_free) {
  // SetEntryCount(0) empties every entry vector and sets the modified flag, which also covers the
  // new next link.
  SetEntryCount(0);
  compressed_size_ = 0;
  next_page_ = next_free;
}

void TPage::SetEntryCount(int count) {
  // Negative counts act as 0. New entries are all zeros, and keys_ holds count × key length bytes.
  std::size_t n = static_cast<std::size_t>(std::max(count, 0));
  keys_.resize(n * geometry_.key_length);
  pointers_.resize(n);
  counts_.resize(n);
  prefix_.resize(n);
  trailing_.resize(n);
  modified_ = true;
}

std::span<const std::uint8_t> TPage::Key(int i) const { return {KeyAt(Index(i)), geometry_.key_length}; }

void TPage::SetKey(int i, std::span<const std::uint8_t> key) {
  std::uint8_t* out = KeyAt(Index(i));
  std::size_t n = std::min<std::size_t>(key.size(), geometry_.key_length);
  std::memcpy(out, key.data(), n);
  // The zero fill matters: trailing compression counts zero bytes at the end of a key.
  std::memset(out + n, 0, geometry_.key_length - n);
  modified_ = true;
}

void TPage::SetPointer(int i, std::int32_t value) {
  pointers_.at(Index(i)) = value;
  modified_ = true;
}

std::int32_t TPage::Count(int i) const {
  std::size_t index = Index(i);
  // Index runs first, so a bad position throws even on a leaf, whose entries then count 1 without
  // reading counts_.
  if (IsLeaf()) return 1;
  return CountsKept() ? counts_[index] : 0;
}

void TPage::SetCount(int i, std::int32_t value) {
  // An empty page returns before Index, so a count update there is a no-op rather than a throw.
  if (!CountsKept() || EntryCount() == 0) return;
  counts_.at(Index(i)) = value;
  modified_ = true;
}

void TPage::IncCount(int i) {
  if (!CountsKept() || EntryCount() == 0) return;
  std::int32_t& c = counts_.at(Index(i));
  // The arithmetic goes through uint32_t, so INT32_MAX + 1 wraps to INT32_MIN instead of being
  // undefined signed overflow.
  c = static_cast<std::int32_t>(static_cast<std::uint32_t>(c) + 1u);
  modified_ = true;
}

void TPage::DecCount(int i) {
  if (!CountsKept() || EntryCount() == 0) return;
  std::int32_t& c = counts_.at(Index(i));
  c = static_cast<std::int32_t>(static_cast<std::uint32_t>(c) - 1u);
  modified_ = true;
}

int TPage::InsertEntry(std::span<const std::uint8_t> key, int& position) {
  // Clamping makes any position past the end append. Example: with 3 entries, position 7 inserts
  // at index 3 and returns 4; position -1 or 0 inserts in front and returns 1.
  std::size_t at = static_cast<std::size_t>(std::clamp(position, 0, EntryCount()));
  std::size_t k = geometry_.key_length;
  keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(at * k), k, 0);
  pointers_.insert(pointers_.begin() + static_cast<std::ptrdiff_t>(at), 0);
  counts_.insert(counts_.begin() + static_cast<std::ptrdiff_t>(at), 0);
  prefix_.insert(prefix_.begin() + static_cast<std::ptrdiff_t>(at), 0);
  trailing_.insert(trailing_.begin() + static_cast<std::ptrdiff_t>(at), 0);
  position = static_cast<int>(at) + 1;
  // Prefix and trailing lengths stay 0 until UpdateCompression(position, true) recounts this entry
  // and its follower.
  SetKey(position, key);
  return position;
}

void TPage::DeleteEntry(int& position) {
  std::size_t at = Index(position);
  std::size_t k = geometry_.key_length;
  keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(at * k),
              keys_.begin() + static_cast<std::ptrdiff_t>((at + 1) * k));
  pointers_.erase(pointers_.begin() + static_cast<std::ptrdiff_t>(at));
  counts_.erase(counts_.begin() + static_cast<std::ptrdiff_t>(at));
  prefix_.erase(prefix_.begin() + static_cast<std::ptrdiff_t>(at));
  trailing_.erase(trailing_.begin() + static_cast<std::ptrdiff_t>(at));
  // Example: deleting entry 3 of 3 leaves position 2; deleting the only entry leaves 0.
  position = std::min(position, EntryCount());
  modified_ = true;
}

void TPage::CountCompression(std::size_t index, const std::uint8_t* previous) {
  const std::uint8_t* key = KeyAt(index);
  const std::size_t k = geometry_.key_length;
  const IndexCompression kind = geometry_.compression;
  std::size_t prefix = 0;
  // Prefix counting needs a predecessor and is capped at 254 so that the length fits one byte.
  if (previous != nullptr && (kind == IndexCompression::icDuplicateByte || kind == IndexCompression::icFull)) {
    while (prefix < k && prefix < kMaxCompressionCount && key[prefix] == previous[prefix]) ++prefix;
  }
  std::size_t trailing = 0;
  if (kind == IndexCompression::icTrailingByte || kind == IndexCompression::icFull) {
    // Zero bytes are counted backwards from `end` (exclusive) down to the prefix.
    std::size_t end = k;
    // Non-unique keys count zeros only before the four-byte tail, and only when KeepsTail holds;
    // otherwise end equals the prefix and nothing is counted. Example: K = 10, prefix 2 gives end
    // = 6, so zeros in bytes 5 down to 2 count. With prefix 6, 10 < 11 and trailing stays 0.
    if (!geometry_.unique) end = KeepsTail(prefix) ? k - kTailSize : prefix;  // the tail is never dropped
    while (end > prefix && trailing < kMaxCompressionCount && key[end - 1] == 0) {
      --end;
      ++trailing;
    }
  }
  prefix_[index] = static_cast<std::uint8_t>(prefix);
  trailing_[index] = static_cast<std::uint8_t>(trailing);
  modified_ = true;
}

bool TPage::KeepsTail(std::size_t prefix) const {
  // Example: K = 10 keeps its tail for prefixes up to 5, since 10 >= 5 + 4 + 1.
  return !geometry_.unique && geometry_.key_length >= prefix + kTailSize + 1;
}

std::size_t TPage::UncompressedEntrySize() const {
  std::size_t size = geometry_.key_length + kPointerSize;
  if (CountsKept()) size += kCountSize;
  return size;
}

std::size_t TPage::EntrySizeAt(std::size_t index) const {
  if (!IsCompressedLeaf()) return UncompressedEntrySize();
  const std::size_t k = geometry_.key_length;
  switch (geometry_.compression) {
    case IndexCompression::icDuplicateByte:
      // One length byte plus the four-byte record number; icFull adds a second length byte.
      return k - prefix_[index] + 5;
    case IndexCompression::icTrailingByte:
      return k - trailing_[index] + 5;
    case IndexCompression::icFull:
      return k - prefix_[index] - trailing_[index] + 6;
    case IndexCompression::icNone:
      break;
  }
  return UncompressedEntrySize();
}

std::size_t TPage::EntrySize(int i) const { return EntrySizeAt(Index(i)); }

void TPage::UpdateCompression(int i, bool inserted) {
  if (!IsCompressedLeaf()) {
    compressed_size_ = 0;
    return;
  }
  const std::size_t index = Index(i);
  const std::size_t n = pointers_.size();
  // Entry i is compared with i-1. On deletion, i-1 is the entry that will precede i+1 afterwards.
  const std::uint8_t* before = index > 0 ? KeyAt(index - 1) : nullptr;
  auto size_of = [this](std::size_t at) { return static_cast<std::int32_t>(EntrySizeAt(at)); };
  // The new entry is counted and its size added. Its follower's old size is removed, then it is
  // recounted against the new entry and its new size added.
  if (inserted) {
    CountCompression(index, before);
    compressed_size_ += size_of(index);
    if (index + 1 < n) {
      compressed_size_ -= size_of(index + 1);
      CountCompression(index + 1, KeyAt(index));
      compressed_size_ += size_of(index + 1);
    }
  } else {
    // Entry i must still be present here. Its size leaves the total, and i+1 is recounted against
    // i-1; run after DeleteEntry, this would read the wrong entries.
    compressed_size_ -= size_of(index);
    if (index + 1 < n) {
      compressed_size_ -= size_of(index + 1);
      CountCompression(index + 1, before);
      compressed_size_ += size_of(index + 1);
    }
  }
  modified_ = true;
}

void TPage::RecomputeCompressedSize() {
  std::int32_t size = 0;
  if (IsCompressedLeaf())
    for (std::size_t index = 0; index < pointers_.size(); ++index) size += static_cast<std::int32_t>(EntrySizeAt(index));
  compressed_size_ = size;
  modified_ = true;
}

void TPage::RecomputeCompression() {
  if (IsCompressedLeaf())
    for (std::size_t index = 0; index < pointers_.size(); ++index)
      CountCompression(index, index > 0 ? KeyAt(index - 1) : nullptr);
  RecomputeCompressedSize();
}

std::int64_t TPage::SumCounts() const { return SumCountsBefore(EntryCount() + 1); }

std::int64_t TPage::SumCountsBefore(int i) const {
  // Clamping makes any i past the last entry sum all entries; i <= 1 sums none.
  int end = std::clamp(i - 1, 0, EntryCount());
  // Each leaf entry counts 1, so the sum is just the number of entries before i.
  if (IsLeaf()) return end;
  std::int64_t sum = 0;
  // Nodes of a no-counts index sum to 0.
  if (CountsKept())
    for (int index = 0; index < end; ++index) sum += counts_[static_cast<std::size_t>(index)];
  return sum;
}

int TPage::Capacity() const {
  if (DataSize() <= 0) return 0;
  std::size_t per_entry = geometry_.key_length + kPointerSize + (CountsKept() ? kCountSize : 0);
  // Example: page size 1024 (D = 1011), key length 12: a node with counts holds 1011 / 24 = 42
  // entries, a leaf 1011 / 16 = 63.
  return static_cast<int>(static_cast<std::size_t>(DataSize()) / per_entry);
}

bool TPage::Overflows() const {
  // Compressed leaves can hold more entries than Capacity, so only their byte size decides.
  if (IsCompressedLeaf()) return compressed_size_ > DataSize();
  return EntryCount() > Capacity();
}

std::size_t TPage::EncodedEntriesSize() const {
  std::size_t size = 0;
  for (std::size_t index = 0; index < pointers_.size(); ++index) size += EntrySizeAt(index);
  return size;
}

bool TPage::SaveToDisk(std::span<std::uint8_t> image) {
  // Every check comes before the memset, so a failed save leaves `image` untouched.
  if (page_size_ < static_cast<std::int32_t>(kPageHeaderSize) || image.size() < static_cast<std::size_t>(page_size_))
    return false;
  const bool parameters = type_ == PageType::TextParameters;
  const std::size_t entries_size = parameters ? 0 : EncodedEntriesSize();
  // The entry count is stored in 16 bits.
  if (kPageHeaderSize + entries_size > static_cast<std::size_t>(page_size_) || pointers_.size() > UINT16_MAX)
    return false;
  std::uint8_t* p = image.data();
  std::memset(p, 0, static_cast<std::size_t>(page_size_));
  p[kTypeOffset] = static_cast<std::uint8_t>(type_);
  // Parameter pages store an entry count of 0; their data area is copied verbatim below.
  image::Store<std::uint16_t>(p + kCountOffset, parameters ? 0 : static_cast<std::uint16_t>(pointers_.size()));
  image::Store<std::int32_t>(p + kPrevOffset, prev_page_);
  image::Store<std::int32_t>(p + kNextOffset, next_page_);
  // The header gets the encoded entry bytes just computed, not the running compressed_size_.
  image::Store<std::uint16_t>(p + kCompressedSizeOffset,
                              IsCompressedLeaf() ? static_cast<std::uint16_t>(entries_size) : std::uint16_t{0});
  std::uint8_t* out = p + kPageHeaderSize;
  if (parameters) {
    std::memcpy(out, parameters_.data(), std::min<std::size_t>(parameters_.size(), static_cast<std::size_t>(DataSize())));
    modified_ = false;
    return true;
  }
  const std::size_t k = geometry_.key_length;
  for (std::size_t index = 0; index < pointers_.size(); ++index) {
    const std::uint8_t* key = KeyAt(index);
    const std::size_t prefix = prefix_[index], trailing = trailing_[index];
    auto put = [&out](const std::uint8_t* from, std::size_t n) {
      std::memcpy(out, from, n);
      out += n;
    };
    if (!IsCompressedLeaf()) {
      put(key, k);
    } else {
      switch (geometry_.compression) {
        case IndexCompression::icDuplicateByte:
          *out++ = static_cast<std::uint8_t>(prefix);
          put(key + prefix, k - prefix);
          break;
        case IndexCompression::icTrailingByte:
          *out++ = static_cast<std::uint8_t>(trailing);
          // icTrailingByte has no prefix, hence KeepsTail(0): the zeros before the tail are
          // dropped and the four tail bytes are written after the kept bytes.
          if (KeepsTail(0)) {
            put(key, k - trailing - kTailSize);
            put(key + k - kTailSize, kTailSize);
          } else {
            put(key, k - trailing);
          }
          break;
        case IndexCompression::icFull:
          *out++ = static_cast<std::uint8_t>(prefix);
          *out++ = static_cast<std::uint8_t>(trailing);
          // Example: K = 10, non-unique, P = 2, T = 3 writes 2, 3, byte 2, bytes 6..9, then the
          // record number. That is 11 bytes, matching K - P - T + 6.
          if (KeepsTail(prefix)) {
            put(key + prefix, k - prefix - trailing - kTailSize);
            put(key + k - kTailSize, kTailSize);
          } else {
            put(key + prefix, k - prefix - trailing);
          }
          break;
        case IndexCompression::icNone:
          break;
      }
    }
    image::Store<std::int32_t>(out, pointers_[index]);
    out += kPointerSize;
    if (CountsKept()) {
      image::Store<std::int32_t>(out, counts_[index]);
      out += kCountSize;
    }
  }
  modified_ = false;
  return true;
}

bool TPage::LoadFromDisk(std::span<const std::uint8_t> image) {
  // Clear also resets the geometry, so it is saved and passed back in; decoding uses the geometry
  // the page already had.
  const TPageGeometry geometry = geometry_;
  Clear(geometry);
  if (page_size_ < static_cast<std::int32_t>(kPageHeaderSize) || image.size() < static_cast<std::size_t>(page_size_))
    return false;
  image = image.first(static_cast<std::size_t>(page_size_));
  const std::uint8_t* p = image.data();
  const std::uint8_t type = p[kTypeOffset];
  const std::uint16_t count = image::Load<std::uint16_t>(p + kCountOffset);
  type_ = static_cast<PageType>(type);
  prev_page_ = image::Load<std::int32_t>(p + kPrevOffset);
  next_page_ = image::Load<std::int32_t>(p + kNextOffset);
  if (type_ == PageType::TextParameters) {
    parameters_.assign(image.begin() + kPageHeaderSize, image.end());
    return true;
  }
  // An empty page of any type decodes without further checks.
  if (count == 0) return true;
  const std::size_t k = geometry_.key_length;
  if (!IsKnownPageType(type) || k == 0) {
    Clear(geometry);
    return false;
  }
  SetEntryCount(count);
  Reader in(image, kPageHeaderSize);
  const bool compressed = IsCompressedLeaf();
  for (std::size_t index = 0; index < count; ++index) {
    // Entries are decoded in order, because a prefix copies its bytes from the previous, already
    // decoded key.
    std::uint8_t* key = KeyAt(index);
    std::size_t prefix = 0, trailing = 0;
    bool ok = true;
    if (!compressed) {
      ok = in.Has(k);
      if (ok) in.Bytes(key, k);
    } else {
      const IndexCompression kind = geometry_.compression;
      const bool has_prefix = kind != IndexCompression::icTrailingByte;
      const bool has_trailing = kind != IndexCompression::icDuplicateByte;
      ok = in.Has((has_prefix ? 1 : 0) + (has_trailing ? 1 : 0));
      if (ok) {
        if (has_prefix) prefix = in.Byte();
        if (has_trailing) trailing = in.Byte();
      }
      // Only kinds with a trailing length split off the tail; icDuplicateByte writes every byte
      // after the prefix.
      bool split_tail = has_trailing && prefix <= k && KeepsTail(prefix);
      std::size_t kept_end = split_tail ? k - kTailSize : k;  // bytes before kept_end may be trailing zeros
      // Rejects a prefix longer than the key, any prefix on the first entry, and lengths that
      // together pass kept_end.
      ok = ok && prefix <= k && (prefix == 0 || index > 0) && prefix + trailing <= kept_end;
      if (ok) {
        // Dropped trailing bytes are not read; they stay zero from SetEntryCount.
        std::size_t middle = kept_end - trailing - prefix;
        ok = in.Has(middle + (split_tail ? kTailSize : 0));
        if (ok) {
          if (prefix > 0) std::memcpy(key, KeyAt(index - 1), prefix);
          in.Bytes(key + prefix, middle);
          if (split_tail) in.Bytes(key + k - kTailSize, kTailSize);
        }
      }
    }
    ok = ok && in.Has(kPointerSize + (CountsKept() ? kCountSize : 0));
    if (!ok) {
      Clear(geometry);
      return false;
    }
    pointers_[index] = in.Int32();
    if (CountsKept()) counts_[index] = in.Int32();
    prefix_[index] = static_cast<std::uint8_t>(prefix);
    trailing_[index] = static_cast<std::uint8_t>(trailing);
  }
  // The compressed size is summed from the decoded lengths, not taken from the header.
  RecomputeCompressedSize();
  // SetEntryCount marked the page modified while decoding; a freshly loaded page matches its
  // image.
  modified_ = false;
  return true;
}

}  // namespace kiln
