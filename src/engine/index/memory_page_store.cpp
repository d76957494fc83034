/*
 * Keeps an index file's pages in a vector indexed by page number minus one. Each slot holds an
 * encoded image, an optional decoded TPage and a pin count. PinPage decodes an image on demand, or
 * appends a fresh page when asked for the next page number, and UnpinPage releases the pin.
 * WriteBack encodes modified pages; DropCache does that and then discards the decoded copies, so
 * later pins go through the image again.
 */
#include "engine/index/memory_page_store.h"

#include <stdexcept>

#include "engine/core/data_engine.h"

namespace kiln {

TMemoryPageStore::TMemoryPageStore(TDataEngine& engine, std::int32_t page_size, std::string table)
    : engine_(engine), page_size_(page_size), table_(std::move(table)) {}

namespace {

bool IsIndexSlot(int slot) { return slot >= 0 && slot < kIndexSlotCount; }

}  // namespace

TPage& TMemoryPageStore::PinPage(std::int32_t page, int slot) {
  // Slots outside the index range get an empty geometry.
  const TPageGeometry geometry = IsIndexSlot(slot) ? TPageGeometry::Of(Descriptor(slot)) : TPageGeometry{};
  // Valid numbers run from 1 up to NextPageNumber(); asking for NextPageNumber() itself extends
  // the store by one zeroed page.
  if (page < 1 || page > NextPageNumber()) Raise(KILN_INDEXCORRUPT);
  if (page == NextPageNumber()) {
    Slot fresh;
    fresh.image.assign(static_cast<std::size_t>(page_size_), 0);
    fresh.cached = std::make_unique<TPage>(page_size_);
    fresh.cached->SetNumber(page);
    fresh.cached->Clear(geometry);
    pages_.push_back(std::move(fresh));
  }
  Slot& entry = pages_[Index(page)];
  // A page dropped by DropCache is decoded again from its image with the geometry of the slot it
  // is now pinned for.
  if (!entry.cached) {
    auto decoded = std::make_unique<TPage>(page_size_);
    decoded->SetNumber(page);
    decoded->Clear(geometry);
    if (!decoded->LoadFromDisk(entry.image)) Raise(KILN_INDEXCORRUPT);
    entry.cached = std::move(decoded);
  }
  ++entry.pins;
  ++pin_count_;
  return *entry.cached;
}

void TMemoryPageStore::UnpinPage(TPage& page) {
  Slot& entry = pages_.at(Index(page.Number()));
  // Refuses a page with no pins, or a TPage object other than the one cached for that number.
  if (entry.pins <= 0 || entry.cached.get() != &page) throw std::logic_error("unpinning a page that is not pinned");
  --entry.pins;
  --pin_count_;
}

void TMemoryPageStore::WriteBack() {
  for (Slot& entry : pages_) {
    if (!entry.cached || !entry.cached->Modified()) continue;
    if (!entry.cached->SaveToDisk(entry.image)) Raise(KILN_INDEXCORRUPT);
  }
}

void TMemoryPageStore::DropCache() {
  // Dropping pinned pages would leave callers holding references to destroyed pages, so every pin
  // must be released first.
  if (pin_count_ != 0) throw std::logic_error("dropping pinned pages");
  WriteBack();
  for (Slot& entry : pages_) entry.cached.reset();
}

}  // namespace kiln
