// TPage: one page of an index file, held decoded: the 13-byte page header values and
// the entries uncompressed, plus the key geometry of the index the page belongs to.
// A page does not record its index; whoever reads it knows the tree it walks and
// clears or loads the page with that index's geometry.
//
// On-disk page (page-size bytes): type @0 (uint8), entry count @1 (uint16), previous
// page @3, next page @7 (int32; for free pages the next free page, for
// text-parameter pages the next parameter page), compressed size @11 (uint16: the
// bytes of the entries of a compressed leaf, else 0), then the entries without gaps;
// the rest of the page is unspecified (written as zeros).
//
// Entry formats (K key length, P prefix length, T trailing length):
//   node, counts kept          key (K), child page (int32), count (int32)
//   node, no counts            key (K), child page (int32)
//   leaf, icNone               key (K), record number (int32)
//   leaf, icDuplicateByte      P, key bytes P..K-1, record number
//   leaf, icTrailingByte       T, key bytes 0..K-T-1, record number (unique index);
//                              T, key bytes 0..K-T-5, K-4..K-1, record number (non-unique)
//   leaf, icFull               P, T, key bytes P..K-T-1, record number (unique, or K-P < 5);
//                              P, T, key bytes P..K-T-5, K-4..K-1, record number (otherwise)
// P counts leading bytes equal to the previous entry's key (0 for the first entry);
// T counts zero bytes backwards from the end of the key (unique) or from the byte
// before the last four (non-unique: those hold the RecordID tail and are always
// kept), never reaching into the prefix. Both are capped at 254. Compressed entry
// sizes: K - P + 5, K - T + 5, K - P - T + 6.
//
// Entry positions are 1-based. Prefix and trailing lengths are kept per entry and are
// only changed by UpdateCompression / RecomputeCompression (or by loading); the
// B-tree code calls them after it inserts, before it deletes, and after it moves
// entries between pages.
//
// A page is a plain value: the block cache's buffer for an index page holds one and
// hands its disk image to LoadFromDisk / SaveToDisk (deciphering and enciphering
// around them when the table is encrypted); the B-tree code works on it directly.
//
// Thread-safety: none; a page belongs to one cache block, guarded by its file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/index/index_descriptor.h"

namespace kiln {

inline constexpr std::size_t kPageHeaderSize = 13;
inline constexpr std::uint8_t kMaxCompressionCount = 254;

enum class PageType : std::uint8_t {
  RootNode = 0,        // root of a tree of two or more levels
  Node = 1,            // interior page below the root
  Leaf = 2,            // leaf of a tree of two or more levels
  RootLeaf = 3,        // the only page of a one-level tree
  TextParameters = 4,  // text-index parameter stream (slot 31 only)
};

// The key geometry a page takes from its index descriptor.
struct TPageGeometry {
  std::uint16_t key_length = 0;
  bool unique = false;
  bool no_counts = false;
  IndexCompression compression = IndexCompression::icNone;

  static TPageGeometry Of(const TIndexDescriptor& descriptor);
  bool operator==(const TPageGeometry&) const = default;
};

class TPage {
 public:
  explicit TPage(std::int32_t page_size = 0) : page_size_(page_size) {}

  std::int32_t PageSize() const { return page_size_; }
  void SetPageSize(std::int32_t page_size) { page_size_ = page_size; }
  // Bytes of the page after its header: page size - 13.
  std::int32_t DataSize() const { return page_size_ - static_cast<std::int32_t>(kPageHeaderSize); }
  const TPageGeometry& Geometry() const { return geometry_; }

  // The page's number in its file (0 = none); kept for the cache and the tree code.
  std::int32_t Number() const { return number_; }
  void SetNumber(std::int32_t number) { number_ = number; }
  // Set by every change; cleared by SaveToDisk.
  bool Modified() const { return modified_; }
  void SetModified(bool modified) { modified_ = modified; }

  // Copies header values, geometry and entries (page number and page size too).
  void Assign(const TPage& other);
  // Zeroes header and entries, takes `geometry` (an index's slot) and clears the
  // modified flag, as a buffer's Clear does.
  void Clear(const TPageGeometry& geometry);
  // Zeroes header, entries and geometry (no index).
  void Clear() { Clear(TPageGeometry{}); }

  // Decodes a page image of page-size bytes with the current geometry. Returns false,
  // leaving the page empty, when the image is inconsistent: an entry reaching past
  // the page, a prefix longer than the previous key (or any prefix on the first
  // entry), a trailing length reaching into the prefix, a key length of 0 with
  // entries, or an image shorter than the page.
  bool LoadFromDisk(std::span<const std::uint8_t> image);
  // Encodes into `image` (page-size bytes; bytes after the entries are zeroed) and
  // clears the modified flag. Returns false, writing nothing, when the entries do not
  // fit the page.
  bool SaveToDisk(std::span<std::uint8_t> image);
  // Bytes the entries take on disk (compressed leaves: the compressed size).
  std::size_t EncodedEntriesSize() const;

  // Header values.
  PageType Type() const { return type_; }
  void SetPageType(PageType type);
  bool IsLeaf() const { return type_ == PageType::Leaf || type_ == PageType::RootLeaf; }
  bool IsNode() const { return type_ == PageType::RootNode || type_ == PageType::Node; }
  bool IsRoot() const { return type_ == PageType::RootNode || type_ == PageType::RootLeaf; }
  std::int32_t PrevPage() const { return prev_page_; }
  void SetPrevPage(std::int32_t page);
  std::int32_t NextPage() const { return next_page_; }
  void SetNextPage(std::int32_t page);
  // The running compressed size (may exceed D while a page overflows; the header
  // stores it as 16 bits).
  std::int32_t CompressedSize() const { return compressed_size_; }

  // Puts the page on the free list in front of `next_free` (the list's former head,
  // 0 when it was empty): no entries, next link `next_free`; type and previous link
  // stay as they were.
  void MarkFree(std::int32_t next_free);

  // Entries.
  int EntryCount() const { return static_cast<int>(pointers_.size()); }
  // Grows with zeroed entries or drops entries from the end.
  void SetEntryCount(int count);
  std::span<const std::uint8_t> Key(int i) const;
  // Copies at most key-length bytes of `key` and zero-fills the rest of the entry's key.
  void SetKey(int i, std::span<const std::uint8_t> key);
  std::int32_t Pointer(int i) const { return pointers_.at(Index(i)); }
  void SetPointer(int i, std::int32_t value);
  // Leaf entries count 1; node entries of a no-counts index count 0.
  std::int32_t Count(int i) const;
  // The count operations do nothing on leaf pages, empty pages and no-counts indexes.
  void SetCount(int i, std::int32_t value);
  void IncCount(int i);
  void DecCount(int i);
  std::uint8_t PrefixLength(int i) const { return prefix_.at(Index(i)); }
  std::uint8_t TrailingLength(int i) const { return trailing_.at(Index(i)); }

  // Inserts an entry with `key` (pointer, count and compression counts 0) after
  // `position` (0 = in front); `position` becomes and the result is the new entry's
  // position.
  int InsertEntry(std::span<const std::uint8_t> key, int& position);
  // Removes entry `position`; `position` is then clamped to the new entry count.
  void DeleteEntry(int& position);

  // Compression bookkeeping of compressed leaves (compression kind != 0 and a leaf
  // type); on other pages the compressed size is set to 0. After an insertion at i
  // (inserted = true): counts of i against i-1 and of i+1 against i; before a
  // deletion at i: i's size leaves, i+1 is recounted against i-1. The compressed
  // size follows.
  void UpdateCompression(int i, bool inserted);
  // Sums the compressed size from the stored counts.
  void RecomputeCompressedSize();
  // Recounts every entry against its predecessor, then sums (after moves and splits).
  void RecomputeCompression();
  // On-disk bytes of entry i under the page's compression.
  std::size_t EntrySize(int i) const;
  bool IsCompressedLeaf() const { return geometry_.compression != IndexCompression::icNone && IsLeaf(); }

  // Leaf: the entry count; node: the sum of the entry counts.
  std::int64_t SumCounts() const;
  // The same over entries 1..i-1.
  std::int64_t SumCountsBefore(int i) const;

  // Most entries the page holds: floor(D / (K + 4)) for leaves and no-counts nodes,
  // floor(D / (K + 8)) for nodes with counts (D = page size - 13).
  int Capacity() const;
  // More entries than the capacity; a compressed leaf instead overflows when its
  // compressed size exceeds D.
  bool Overflows() const;

  // The data area of a text-parameter page (D bytes, written verbatim). Sized by
  // Clear / LoadFromDisk for type 4 and by SetPageType(TextParameters).
  std::span<std::uint8_t> ParameterData() { return parameters_; }
  std::span<const std::uint8_t> ParameterData() const { return parameters_; }

 private:
  std::size_t Index(int i) const;
  std::uint8_t* KeyAt(std::size_t index) { return keys_.data() + index * geometry_.key_length; }
  const std::uint8_t* KeyAt(std::size_t index) const { return keys_.data() + index * geometry_.key_length; }
  bool CountsKept() const { return IsNode() && !geometry_.no_counts; }
  // Recounts prefix and trailing lengths of entry `index` (0-based) against
  // `previous` (nullptr: none).
  void CountCompression(std::size_t index, const std::uint8_t* previous);
  std::size_t EntrySizeAt(std::size_t index) const;
  // Whether trailing compression after `prefix` leaves the 4-byte RecordID tail in
  // place (non-unique keys with at least five bytes beyond the prefix).
  bool KeepsTail(std::size_t prefix) const;
  std::size_t UncompressedEntrySize() const;

  std::int32_t page_size_ = 0;
  std::int32_t number_ = 0;
  bool modified_ = false;
  TPageGeometry geometry_;
  PageType type_ = PageType::RootNode;
  std::int32_t prev_page_ = 0;
  std::int32_t next_page_ = 0;
  std::int32_t compressed_size_ = 0;
  std::vector<std::uint8_t> keys_;  // entry count x key length
  std::vector<std::int32_t> pointers_;
  std::vector<std::int32_t> counts_;
  std::vector<std::uint8_t> prefix_;
  std::vector<std::uint8_t> trailing_;
  std::vector<std::uint8_t> parameters_;
};

}  // namespace kiln
