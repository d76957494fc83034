/*
 * Allocates and frees index pages over the abstract store: freed pages form a singly linked list
 * through their next link, headed by FreeListHead, and AllocatePage reuses that head before it
 * appends.
 */
#include "engine/index/index_page_store.h"

#include "engine/core/data_engine.h"
#include "engine/index/index_descriptor.h"
#include "engine/index/page.h"

namespace kiln {

void TIndexPageStore::Raise(EngineErrorCode code) {
  ErrorArgs args;
  args.table = TableName();
  Engine().RaiseError(code, args);
}

TPage& TIndexPageStore::AllocatePage(int slot) {
  const std::int32_t next = NextPageNumber();
  const std::int32_t head = FreeListHead();
  const std::int32_t candidate = head != 0 ? head : next;
  // A free-list head or next page number outside 1..next marks the file corrupt.
  if (candidate < 1 || candidate > next) Raise(KILN_INDEXCORRUPT);
  TPinnedPage page(*this, candidate, slot);
  if (candidate != next) {
    // A page on the free list that still holds entries belongs to some tree.
    if (page->EntryCount() != 0) Raise(KILN_INDEXCORRUPT);
    SetFreeListHead(page->NextPage());
  }
  page->Clear(TPageGeometry::Of(Descriptor(slot)));
  PageModified(*page);
  // Detach passes the pin on to the caller, who must unpin the page.
  return page.Detach();
}

void TIndexPageStore::FreePage(TPage& page) {
  page.SetNextPage(FreeListHead());
  page.SetEntryCount(0);
  page.RecomputeCompressedSize();
  SetFreeListHead(page.Number());
  PageModified(page);
}

}  // namespace kiln
