/*
 * Encodes and decodes the index file header at fixed little-endian offsets, applies the checks
 * made on opening, and resets the header when the file is emptied. Encode writes the changed flag,
 * but Decode leaves it false, so a decoded header always starts unchanged.
 */
#include "engine/index/index_header.h"

#include <cstring>

#include "engine/base/image_bytes.h"
#include "engine/table/table_error.h"

namespace kiln {
namespace {

constexpr std::size_t kChangeCounterOffset = 0;
constexpr std::size_t kVersionOffset = 8;
constexpr std::size_t kSignatureOffset = 9;
constexpr std::size_t kFirstFreeOffset = 25;
constexpr std::size_t kNextPageOffset = 29;
constexpr std::size_t kSecondaryCountOffset = 33;
// Each slot takes 4 bytes: the 32 root pages fill 34..161, the auxiliary pages start at 162 and
// fill 162..289, and byte 290 is left for the flag.
constexpr std::size_t kRootPagesOffset = 34;
constexpr std::size_t kAuxPagesOffset = 162;
constexpr std::size_t kChangedFlagOffset = 290;
// Version bytes of the older formats the engine recognises as such.
constexpr std::uint8_t kLastOldVersion = 5;

}  // namespace

TIndexHeader TIndexHeader::CreateNew(const TSignatureDigest& signature) {
  TIndexHeader h;
  h.signature = signature;
  h.changed = true;
  return h;
}

void TIndexHeader::Encode(std::span<std::uint8_t, kIndexHeaderSize> out) const {
  std::uint8_t* p = out.data();
  // Zeroed first, so reserved and unused bytes are always written as 0.
  std::memset(p, 0, kIndexHeaderSize);
  image::Store<std::int32_t>(p + kChangeCounterOffset, change_counter);
  p[kVersionOffset] = version;
  std::memcpy(p + kSignatureOffset, signature.data(), signature.size());
  image::Store<std::int32_t>(p + kFirstFreeOffset, first_free_page);
  image::Store<std::int32_t>(p + kNextPageOffset, next_page);
  p[kSecondaryCountOffset] = secondary_count;
  for (std::size_t s = 0; s < kIndexSlotCount; ++s) {
    image::Store<std::int32_t>(p + kRootPagesOffset + 4 * s, root_pages[s]);
    image::Store<std::int32_t>(p + kAuxPagesOffset + 4 * s, aux_pages[s]);
  }
  p[kChangedFlagOffset] = changed ? 1 : 0;
}

TIndexHeader TIndexHeader::Decode(std::span<const std::uint8_t, kIndexHeaderSize> image) {
  const std::uint8_t* p = image.data();
  TIndexHeader h;
  h.change_counter = image::Load<std::int32_t>(p + kChangeCounterOffset);
  h.version = p[kVersionOffset];
  std::memcpy(h.signature.data(), p + kSignatureOffset, h.signature.size());
  h.first_free_page = image::Load<std::int32_t>(p + kFirstFreeOffset);
  h.next_page = image::Load<std::int32_t>(p + kNextPageOffset);
  h.secondary_count = p[kSecondaryCountOffset];
  for (std::size_t s = 0; s < kIndexSlotCount; ++s) {
    h.root_pages[s] = image::Load<std::int32_t>(p + kRootPagesOffset + 4 * s);
    h.aux_pages[s] = image::Load<std::int32_t>(p + kAuxPagesOffset + 4 * s);
  }
  return h;
}

void TIndexHeader::CheckOnOpen(const TSignatureDigest& configured, const TSignatureDigest& built_in,
                               TDataEngine& engine, const std::string& table) const {
  // Any version other than 6 fails: 0..5 raise the old-version error, and 7 and above raise the
  // bad-signature error.
  if (version != kIndexFormatVersion)
    RaiseTableError(engine, version <= kLastOldVersion ? KILN_OLDVERSION : KILN_BADSIGNATURE, table);
  // Either digest is accepted.
  if (signature != configured && signature != built_in) RaiseTableError(engine, KILN_BADSIGNATURE, table);
  if (secondary_count > kMaxSecondaryIndexes) RaiseTableError(engine, KILN_HEADERCORRUPT, table);
}

void TIndexHeader::Empty() {
  // Signature and secondary count are left as they are, because the descriptors survive emptying.
  version = kIndexFormatVersion;
  change_counter = 0;
  next_page = 1;
  first_free_page = 0;
  root_pages.fill(0);
  aux_pages.fill(0);
  changed = true;
}

void TIndexHeader::IncrementChangeCounter() {
  // Incremented as unsigned, so the largest int32 wraps to the smallest instead of overflowing a
  // signed value.
  change_counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(change_counter) + 1u);
}

void CheckIndexPageSize(std::int32_t page_size, TDataEngine& engine, const std::string& table) {
  // The bounds are inclusive: 1,024 and 16,384 pass, while 1,023 and 16,385 raise KILN_INDEXLIMIT.
  if (page_size < kMinIndexPageSize || page_size > kMaxIndexPageSize) RaiseTableError(engine, KILN_INDEXLIMIT, table);
}

}  // namespace kiln
