/*
 * Reads and writes the text-index parameters as a chain of pages that starts at the store's
 * auxiliary page for kTextIndexSlot and is linked through next-page numbers. Chain walks and
 * checks that list, raising KILN_INDEXCORRUPT for a bad link or page type. LoadTextParameters
 * hands the chain's pages one at a time to TTextIndexParameters::Decode through a callback.
 * StoreTextParameters encodes into page-sized areas, reuses, allocates or frees pages to match the
 * area count, then relinks the pages and repoints the auxiliary page.
 */
#include "engine/index/text_parameter_pages.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "engine/index/index_descriptor.h"
#include "engine/index/page.h"

namespace kiln {
namespace {

// The page numbers of the chain from the auxiliary page, checked.
std::vector<std::int32_t> Chain(TIndexPageStore& store) {
  std::vector<std::int32_t> chain;
  // limit is the highest allocated page number, so a chain with more pages than that must revisit
  // one. With NextPageNumber 10, valid pages are 1 to 9.
  const std::int32_t limit = store.NextPageNumber() - 1;
  for (std::int32_t page = store.AuxPage(kTextIndexSlot); page != 0;) {
    // The size check runs before the push, so a tenth page under limit 9 raises; together with the
    // duplicate search this stops a looping chain.
    if (page < 1 || page > limit || static_cast<std::int32_t>(chain.size()) >= limit ||
        std::find(chain.begin(), chain.end(), page) != chain.end())
      store.Raise(KILN_INDEXCORRUPT);
    // The pin lasts one iteration only; NextPage is read while it is still held.
    TPinnedPage pinned(store, page, kTextIndexSlot);
    if (pinned->Type() != PageType::TextParameters) store.Raise(KILN_INDEXCORRUPT);
    chain.push_back(page);
    page = pinned->NextPage();
  }
  return chain;
}

}  // namespace

TTextIndexParameters LoadTextParameters(TIndexPageStore& store) {
  // With no auxiliary page the chain is not walked at all.
  if (store.AuxPage(kTextIndexSlot) == 0) return TTextIndexParameters::Defaults();
  std::vector<std::int32_t> chain = Chain(store);
  std::size_t next = 0;
  // Holds the pin of the page whose data span Decode is reading; reassigning it on the next call
  // unpins the previous page.
  TPinnedPage current;
  std::optional<TTextIndexParameters> parameters =
      TTextIndexParameters::Decode([&]() -> std::optional<std::span<const std::uint8_t>> {
        // An empty result ends the stream; whether that was too early is Decode's call, reported
        // by an empty optional.
        if (next >= chain.size()) return std::nullopt;
        current = TPinnedPage(store, chain[next++], kTextIndexSlot);
        return current->ParameterData();
      });
  if (!parameters) store.Raise(KILN_INDEXCORRUPT);
  return *parameters;
}

void StoreTextParameters(TIndexPageStore& store, const TTextIndexParameters& parameters) {
  // Each area must fit the data part of one page, after the page header.
  const std::int32_t data_size = store.PageSize() - static_cast<std::int32_t>(kPageHeaderSize);
  auto areas = parameters.Encode(static_cast<std::size_t>(data_size));
  // Encoding fails before the chain is touched, so nothing is changed on this path.
  if (!areas) store.Raise(KILN_INDEXCORRUPT);
  std::vector<std::int32_t> chain = Chain(store);
  std::vector<TPinnedPage> pages;
  // Chain pages are reused in order, then new ones added: 3 areas on a 2-page chain reuse both and
  // allocate one, while 3 areas on a 5-page chain reuse 3 and free the last 2.
  for (std::size_t i = 0; i < areas->size(); ++i) {
    if (i < chain.size()) {
      pages.emplace_back(store, chain[i], kTextIndexSlot);
    } else {
      pages.emplace_back(store, store.AllocatePage(kTextIndexSlot));
      pages.back()->SetPageType(PageType::TextParameters);
    }
  }
  for (std::size_t i = areas->size(); i < chain.size(); ++i) {
    TPinnedPage surplus(store, chain[i], kTextIndexSlot);
    store.FreePage(*surplus);
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    TPage& page = *pages[i];
    std::span<std::uint8_t> data = page.ParameterData();
    const std::vector<std::uint8_t>& area = (*areas)[i];
    // Copies no more than the page's data span holds.
    std::copy_n(area.begin(), std::min(area.size(), data.size()), data.begin());
    page.SetPrevPage(0);
    // Every page is relinked, so a reused page that was the old tail gets the right next page.
    page.SetNextPage(i + 1 < pages.size() ? pages[i + 1]->Number() : 0);
    store.PageModified(page);
  }
  // No areas leaves the auxiliary page at 0, so the next load returns the defaults.
  store.SetAuxPage(kTextIndexSlot, pages.empty() ? 0 : pages.front()->Number());
}

}  // namespace kiln
