// TPageBuffer: the cached block of one index page, holding the page decoded (TPage).
//
// The disk image of a page is page-size bytes. LoadFromDisk deciphers a copy of the
// image (encrypted tables: the whole page as one unit with the table's password)
// and decodes it with the key geometry the buffer was last cleared with; SaveToDisk
// encodes the page into the image and enciphers it in place. Clear takes the index
// slot the page is read or appended for (128 and 255: no index, no geometry).
//
// An image that does not decode with the buffer's geometry leaves the page empty
// and the buffer marked damaged; the index file refuses to hand out a damaged page
// (8965). Read without a geometry (free-list walks) only the page header is taken:
// type, entry count and links, with empty keys. A page whose entries do not fit its
// image when written back raises 8965 and stays modified.
//
// The byte area every buffer has (BufferDataSize bytes) is not used by pages: the
// page lives in its TPage, and SetData / GetData / SameData do not apply to it.
//
// Thread-safety: none; used under the table handle's serialisation.
#pragma once

#include <cstdint>

#include "engine/file/buffer.h"
#include "engine/index/page.h"

namespace kiln {

class TIndexFile;

class TPageBuffer : public TBuffer {
 public:
  explicit TPageBuffer(TIndexFile& file);

  // Copies the page with its header, geometry, entries and the damaged mark.
  void Assign(const TBuffer& other) override;
  // Empties the page and loads the geometry of index slot `page_kind`.
  void Clear(std::uint32_t page_kind = 0) override;
  void LoadFromDisk(const std::uint8_t* source) override;
  void SaveToDisk(std::uint8_t* target) override;
  bool SameAs(const TBuffer& other) const override;

  TPage& Page() { return page_; }
  const TPage& Page() const { return page_; }
  // The last image read did not decode with the page's geometry.
  bool Damaged() const { return damaged_; }
  // Decodes `image` (plain, page-size bytes) again with `geometry`, as LoadFromDisk
  // would after a Clear with that geometry. Used when a clean page is wanted for an
  // index other than the one it was read for.
  void Reload(const TPageGeometry& geometry, const std::uint8_t* image);

 private:
  TIndexFile& IndexFile() const;
  // Takes only the header values of `image` (no geometry to read entries with).
  void LoadHeaderOnly(const std::uint8_t* image);
  void Decode(const std::uint8_t* image);

  TPage page_;
  bool damaged_ = false;
};

}  // namespace kiln
