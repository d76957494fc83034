// TIndexPageStore: the pages of one index file as the B-tree code sees them.
//
// The store hands out pages by number, pinned, already decoded for the index slot
// they are fetched for (key geometry loaded), and keeps the file-wide page
// bookkeeping: the free-page list head, the next page number and the root page of
// every slot. Implementations: the index file over the block cache, and
// TMemoryPageStore for tests and benchmarks.
//
// Allocation and freeing are the same for every store and live here:
// - AllocatePage takes the free-list head (its next link becomes the new head) or,
//   when the list is empty, appends the page numbered by the next page number; the
//   page comes back cleared for the slot (header zeroed, geometry loaded), pinned
//   and marked modified.
// - FreePage puts a page at the head of the free list: 0 entries, next link = the
//   old head (0 when the list was empty). Type and previous link stay as they are.
//
// Thread-safety: none; tree changes run under the table's write lock, one cursor
// operation at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "access/engine_error.h"

namespace kiln {

class TDataEngine;
class TPage;
struct TIndexDescriptor;

class TIndexPageStore {
 public:
  virtual ~TIndexPageStore() = default;

  // Pins page `page` (1 <= page <= NextPageNumber(); NextPageNumber() itself appends
  // a fresh page), decoded with the geometry of `slot`.
  virtual TPage& PinPage(std::int32_t page, int slot) = 0;
  virtual void UnpinPage(TPage& page) = 0;
  // The page's content changed and must be written back.
  virtual void PageModified(TPage& page) = 0;

  virtual std::int32_t FreeListHead() const = 0;
  virtual void SetFreeListHead(std::int32_t page) = 0;
  // One more than the number of pages in the file.
  virtual std::int32_t NextPageNumber() const = 0;
  virtual std::int32_t RootPage(int slot) const = 0;
  virtual void SetRootPage(int slot, std::int32_t page) = 0;
  // The auxiliary page of a slot: for slot 31 the first text-parameter page.
  virtual std::int32_t AuxPage(int slot) const = 0;
  virtual void SetAuxPage(int slot, std::int32_t page) = 0;
  virtual const TIndexDescriptor& Descriptor(int slot) const = 0;
  virtual std::int32_t PageSize() const = 0;

  // Where failures are raised, and the table they name.
  virtual TDataEngine& Engine() = 0;
  virtual const std::string& TableName() const = 0;

  // Raises `code` naming the table (8965 corrupt pages, 9479 table full, ...).
  [[noreturn]] void Raise(EngineErrorCode code);

  TPage& AllocatePage(int slot);
  // `page` must be pinned by the caller; it stays pinned.
  void FreePage(TPage& page);
};

// A pin on one page, released when the handle goes. Move-only.
class TPinnedPage {
 public:
  TPinnedPage() = default;
  TPinnedPage(TIndexPageStore& store, TPage& page) : store_(&store), page_(&page) {}
  TPinnedPage(TIndexPageStore& store, std::int32_t page, int slot) : store_(&store), page_(&store.PinPage(page, slot)) {}
  TPinnedPage(TPinnedPage&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)), page_(std::exchange(other.page_, nullptr)) {}
  TPinnedPage& operator=(TPinnedPage&& other) noexcept {
    if (this != &other) {
      Release();
      store_ = std::exchange(other.store_, nullptr);
      page_ = std::exchange(other.page_, nullptr);
    }
    return *this;
  }
  TPinnedPage(const TPinnedPage&) = delete;
  TPinnedPage& operator=(const TPinnedPage&) = delete;
  ~TPinnedPage() { Release(); }

  void Release() {
    if (page_ != nullptr) store_->UnpinPage(*page_);
    page_ = nullptr;
  }
  // Hands the pin to the caller, who must unpin the page.
  TPage& Detach() { return *std::exchange(page_, nullptr); }
  explicit operator bool() const { return page_ != nullptr; }
  TPage& operator*() const { return *page_; }
  TPage* operator->() const { return page_; }
  TPage& get() const { return *page_; }

 private:
  TIndexPageStore* store_ = nullptr;
  TPage* page_ = nullptr;
};

}  // namespace kiln
