// TIndexHeader: the 512-byte header at the start of an index file, decoded, with the
// file's region arithmetic.
//
// File regions: header (512 bytes) at 0, descriptor block (32 x 768 bytes) at 512,
// pages from 25,088; page n (1-based) starts at 25,088 + (n - 1) x page size. Page
// number 0 means no page everywhere.
//
// Header layout (little-endian): change counter @0 (int32), reserved @4, version @8
// (6), engine signature digest @9 (16), first free page @25, next page number @29
// (int32 each), number of secondary indexes @33 (uint8), root page of each slot @34
// (int32 x 32), auxiliary page of each slot @162 (int32 x 32; used by slot 31
// only), header-changed flag at the time of writing @290 (ignored on reading),
// reserved zero to 512.
//
// Thread-safety: a plain value; callers serialise access to a shared instance.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "engine/index/index_descriptor.h"
#include "engine/table/table_header.h"

namespace kiln {

class TDataEngine;

inline constexpr std::size_t kIndexHeaderSize = 512;
inline constexpr std::uint8_t kIndexFormatVersion = 6;
inline constexpr std::int64_t kDescriptorBlockOffset = 512;
inline constexpr std::int64_t kFirstPageOffset = 25088;
inline constexpr std::int32_t kMinIndexPageSize = 1024;
inline constexpr std::int32_t kMaxIndexPageSize = 16384;

struct TIndexHeader {
  std::int32_t change_counter = 0;
  std::uint8_t version = kIndexFormatVersion;
  TSignatureDigest signature{};
  std::int32_t first_free_page = 0;
  std::int32_t next_page = 1;
  std::uint8_t secondary_count = 0;
  std::array<std::int32_t, kIndexSlotCount> root_pages{};
  std::array<std::int32_t, kIndexSlotCount> aux_pages{};
  // Written at 290 from the in-memory flag of the moment; a decoded header starts
  // unchanged.
  bool changed = false;

  // A new file's header: version 6, the given signature, next page 1, changed.
  static TIndexHeader CreateNew(const TSignatureDigest& signature);

  void Encode(std::span<std::uint8_t, kIndexHeaderSize> out) const;
  static TIndexHeader Decode(std::span<const std::uint8_t, kIndexHeaderSize> image);

  // The checks of opening: a version byte 0..5 raises 12035, any other but 6 raises
  // 12036; a signature that is neither `configured` nor `built_in` raises 12036; more
  // than 30 secondary indexes raise 8961.
  void CheckOnOpen(const TSignatureDigest& configured, const TSignatureDigest& built_in, TDataEngine& engine,
                   const std::string& table) const;

  // Emptying the file: version 6, change counter 0, next page 1, no free pages, every
  // root and auxiliary page 0, changed. The secondary count stays (descriptors are
  // kept).
  void Empty();

  // Pages in the file: next page number - 1; none for a next page number below 1,
  // which only a damaged header holds.
  std::int32_t PageCount() const { return next_page > 0 ? next_page - 1 : 0; }
  // The page the next allocation takes: the free-list head, else the next page.
  std::int32_t AllocationCandidate() const { return first_free_page != 0 ? first_free_page : next_page; }
  // A page pointer is valid when it is 0 or names a page of the file.
  bool IsValidPagePointer(std::int32_t page) const { return page == 0 || (page >= 1 && page <= PageCount()); }

  void IncrementChangeCounter();
};

// Byte offset of page `page` (1-based) for pages of `page_size` bytes.
inline std::int64_t PageOffset(std::int32_t page, std::int32_t page_size) {
  return kFirstPageOffset + (static_cast<std::int64_t>(page) - 1) * page_size;
}

// Raises 9487 (naming `table`) for an index page size outside 1,024..16,384.
void CheckIndexPageSize(std::int32_t page_size, TDataEngine& engine, const std::string& table);

}  // namespace kiln
