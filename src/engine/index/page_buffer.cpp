/*
 * Holds one index page as a decoded TPage and converts it to and from its page-size disk image,
 * deciphering and enciphering with the table's password when the file is encrypted. LoadFromDisk
 * and Reload both end in Decode, which first tries to decode the full page with the page's current
 * geometry. When that fails, Decode either takes only the header (key length zero) or marks the
 * buffer damaged. Clear chooses the geometry that later loads decode with. SaveToDisk reports a
 * damaged or unencodable page to the file before enciphering the image in place.
 */
#include "engine/index/page_buffer.h"

#include <cstring>
#include <span>
#include <vector>

#include "engine/base/image_bytes.h"
#include "engine/core/data_engine.h"
#include "engine/index/index_file.h"

namespace kiln {

namespace {

// Header layout read by LoadHeaderOnly: byte 0 is the page type, bytes 1-2 the uint16 entry count,
// bytes 3-6 and 7-10 the int32 previous and next page links.
constexpr std::size_t kCountOffset = 1;
constexpr std::size_t kPrevOffset = 3;
constexpr std::size_t kNextOffset = 7;

}  // namespace

TPageBuffer::TPageBuffer(TIndexFile& file) : TBuffer(file), page_(file.PageSize()) {}

TIndexFile& TPageBuffer::IndexFile() const { return static_cast<TIndexFile&>(File()); }

void TPageBuffer::Assign(const TBuffer& other) {
  TBuffer::Assign(other);
  // A buffer of another kind copies only the base state; page, flags and damaged mark are copied
  // only between page buffers.
  if (const auto* page = dynamic_cast<const TPageBuffer*>(&other)) {
    page_.Assign(page->page_);
    // The modified flag is set from the source explicitly after the page is assigned.
    page_.SetModified(page->page_.Modified());
    damaged_ = page->damaged_;
  }
}

void TPageBuffer::Clear(std::uint32_t page_kind) {
  // The page size is reset from the file before clearing, so that the new geometry lays out a page
  // of the file's current size.
  page_.SetPageSize(IndexFile().PageSize());
  page_.Clear(IndexFile().Structure().PageGeometry(static_cast<int>(page_kind)));
  page_.SetNumber(static_cast<std::int32_t>(BlockNumber()));
  damaged_ = false;
  SetModified(false);
}

void TPageBuffer::LoadFromDisk(const std::uint8_t* source) {
  TIndexFile& file = IndexFile();
  // Works on a copy, so deciphering never alters the caller's source bytes.
  std::vector<std::uint8_t> image(source, source + file.PageSize());
  if (file.Encrypted()) file.Engine().DecryptBuffer(file.Password().Context(), image);
  Decode(image.data());
  SetModified(false);
}

void TPageBuffer::Reload(const TPageGeometry& geometry, const std::uint8_t* image) {
  page_.SetPageSize(IndexFile().PageSize());
  page_.Clear(geometry);
  Decode(image);
  SetModified(false);
}

void TPageBuffer::Decode(const std::uint8_t* image) {
  const std::size_t size = static_cast<std::size_t>(page_.PageSize());
  page_.SetNumber(static_cast<std::int32_t>(BlockNumber()));
  // Reset before every decode, so that a damaged mark left by an earlier image does not carry over
  // to a good one.
  damaged_ = false;
  if (page_.LoadFromDisk(std::span(image, size))) return;
  // A zero key length means no geometry is available (for example a free-list walk), so only the
  // header can be read; with a real geometry, a failed decode means the image is bad.
  if (page_.Geometry().key_length == 0) {
    LoadHeaderOnly(image);
  } else {
    damaged_ = true;
  }
}

void TPageBuffer::LoadHeaderOnly(const std::uint8_t* image) {
  const std::uint8_t type = image[0];
  // Type 4 pages decode without a geometry; any other unknown type reads as a node.
  page_.SetPageType(type <= static_cast<std::uint8_t>(PageType::RootLeaf) ? static_cast<PageType>(type)
                                                                          : PageType::RootNode);
  page_.SetEntryCount(image::Load<std::uint16_t>(image + kCountOffset));
  page_.SetPrevPage(image::Load<std::int32_t>(image + kPrevOffset));
  page_.SetNextPage(image::Load<std::int32_t>(image + kNextOffset));
  page_.SetModified(false);
}

void TPageBuffer::SaveToDisk(std::uint8_t* target) {
  TIndexFile& file = IndexFile();
  std::span<std::uint8_t> image(target, static_cast<std::size_t>(file.PageSize()));
  // Encoding still runs for an undamaged page; a page marked damaged is reported without being
  // encoded.
  if (damaged_ || !page_.SaveToDisk(image)) file.BuffersCorrupt();
  if (file.Encrypted()) file.Engine().EncryptBuffer(file.Password().Context(), image);
  SetModified(false);
}

bool TPageBuffer::SameAs(const TBuffer& other) const {
  const auto* page = dynamic_cast<const TPageBuffer*>(&other);
  if (page == nullptr || page->page_.PageSize() != page_.PageSize()) return false;
  std::vector<std::uint8_t> mine(static_cast<std::size_t>(page_.PageSize()));
  std::vector<std::uint8_t> theirs(mine.size());
  // Copies are encoded because the comparison is const. Equality means identical plain images, and
  // a page that fails to encode never compares equal.
  TPage a = page_, b = page->page_;
  return a.SaveToDisk(mine) && b.SaveToDisk(theirs) && mine == theirs;
}

}  // namespace kiln
