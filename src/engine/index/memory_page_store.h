// TMemoryPageStore: an index file's pages kept in memory, for tests and benchmarks.
//
// Pages live decoded while cached and as on-disk page images once written back:
// WriteBack encodes every cached page (as the block cache would), DropCache forgets
// the decoded pages so that the next pin decodes the image again with the geometry
// of the slot it is pinned for. Together they let a test check that what the tree
// code leaves in a page really fits and decodes. Pins are counted per page; a page
// that is still pinned is never dropped.
//
// Thread-safety: none.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/index_descriptor.h"
#include "engine/index/index_page_store.h"
#include "engine/index/page.h"

namespace kiln {

class TMemoryPageStore : public TIndexPageStore {
 public:
  TMemoryPageStore(TDataEngine& engine, std::int32_t page_size, std::string table = "Test");

  TPage& PinPage(std::int32_t page, int slot) override;
  void UnpinPage(TPage& page) override;
  void PageModified(TPage& page) override { page.SetModified(true); }

  std::int32_t FreeListHead() const override { return free_list_head_; }
  void SetFreeListHead(std::int32_t page) override { free_list_head_ = page; }
  std::int32_t NextPageNumber() const override { return static_cast<std::int32_t>(pages_.size()) + 1; }
  std::int32_t RootPage(int slot) const override { return roots_.at(static_cast<std::size_t>(slot)); }
  void SetRootPage(int slot, std::int32_t page) override { roots_.at(static_cast<std::size_t>(slot)) = page; }
  std::int32_t AuxPage(int slot) const override { return aux_.at(static_cast<std::size_t>(slot)); }
  void SetAuxPage(int slot, std::int32_t page) override { aux_.at(static_cast<std::size_t>(slot)) = page; }
  const TIndexDescriptor& Descriptor(int slot) const override {
    return descriptors_.at(static_cast<std::size_t>(slot));
  }
  std::int32_t PageSize() const override { return page_size_; }
  TDataEngine& Engine() override { return engine_; }
  const std::string& TableName() const override { return table_; }

  void SetDescriptor(int slot, const TIndexDescriptor& descriptor) {
    descriptors_.at(static_cast<std::size_t>(slot)) = descriptor;
  }
  // Encodes every modified cached page into its image; 8965 when a page does not fit.
  void WriteBack();
  // WriteBack, then forgets every decoded page (all pins must be released).
  void DropCache();
  // Pins currently held over all pages.
  int PinCount() const { return pin_count_; }
  // The stored image of a page (after WriteBack).
  const std::vector<std::uint8_t>& Image(std::int32_t page) const { return pages_.at(Index(page)).image; }

 private:
  struct Slot {
    std::vector<std::uint8_t> image;
    std::unique_ptr<TPage> cached;
    int pins = 0;
  };
  std::size_t Index(std::int32_t page) const { return static_cast<std::size_t>(page - 1); }

  TDataEngine& engine_;
  std::int32_t page_size_;
  std::string table_;
  std::int32_t free_list_head_ = 0;
  std::array<std::int32_t, kIndexSlotCount> roots_{};
  std::array<std::int32_t, kIndexSlotCount> aux_{};
  std::array<TIndexDescriptor, kIndexSlotCount> descriptors_{};
  std::vector<Slot> pages_;
  int pin_count_ = 0;
};

}  // namespace kiln
