// TIndexFile: the index file of a table over the block cache, one block per index
// page, and the page store the B-tree code runs on.
//
// Layout: the 512-byte header at 0, the descriptor block (32 slots of 768 bytes) at
// 512, page n (1-based) at 25,088 + (n - 1) x page size. Header and descriptors are
// held in memory (TIndexStructure) and are authoritative while the file is open;
// WriteHeader and WriteDescriptors put them back, each only when forced or changed.
// The page size comes from the table's data file and must lie in 1,024..16,384
// (9487 on creating or opening).
//
// Opening reads the header, checks version (12035 for older versions, 12036 for
// unknown ones), signature (the engine's or the built-in digest, else 12036) and the
// number of secondary indexes (8961 above 30), then reads the descriptor block. A
// file too short for header or descriptors raises 9217, so that the table handle
// can recreate it. In an encrypted table the header, the descriptor block and each
// page are each enciphered as one unit with the table's password (which the data
// file has found by the time the index file opens).
//
// Pages are TPageBuffers: decoded on read with the geometry of the slot they are
// fetched for, encoded on write-back. As a TIndexPageStore the file hands pages to
// the B-tree code pinned; a page read for one index and wanted for another is
// decoded again from disk when it is clean (8965 when it is not, or when its image
// does not decode); empty pages and text-parameter pages, which hold no keys, serve
// any slot. Allocation takes the free-list head or appends a page (the next
// page number grows); appending past the engine's maximum file size, or past the
// largest page number, raises 9479.
//
// Verify and Repair check the header and descriptors (TIndexStructure); CheckTrees
// walks the B-trees and the free list (TIndexTreeChecker). Repair writes what it
// fixed back at once.
//
// Errors are raised with the table name.
//
// Thread-safety: none of its own; used under the table handle's serialisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/data_password.h"
#include "engine/file/buffered_file.h"
#include "engine/index/index_page_store.h"
#include "engine/index/index_structure.h"
#include "engine/index/index_tree_checker.h"
#include "engine/index/page_buffer.h"
#include "engine/index/text_index_parameters.h"

namespace kiln {

class TIndexFile : public TBufferedFile, public TIndexPageStore {
 public:
  // `password` is the table handle's password entry (filled by the data file when
  // an encrypted table opens); it enciphers the header, descriptors and pages.
  TIndexFile(TDataEngine& engine, TBufferedTable* table, TDataPassword& password);
  ~TIndexFile() override;

  // The table name that errors carry.
  const std::string& TableName() const override { return table_name_; }
  void SetTableName(std::string name) { table_name_ = std::move(name); }
  // The table's index page size; set before CreateNew or Open.
  std::int32_t PageSize() const override { return page_size_; }
  void SetPageSize(std::int32_t page_size);
  bool Encrypted() const { return encrypted_; }
  // Set before CreateNew or Open, from the data file's header.
  void SetEncrypted(bool encrypted);
  TDataPassword& Password() const { return password_; }

  // Creates the file with a new header (version 6, the engine's signature digest,
  // next page 1) and descriptors (default RecordID primary index, empty "Sys Text"
  // text index), both marked changed. Nothing is written yet.
  void CreateNew() override;
  // CreateNew, then header and descriptors written. On failure the file is closed
  // and deleted.
  void CreateIndexFile();
  // Opens the file, reads and checks header and descriptors, resets the buffers. On
  // failure the file is closed again.
  void Open() override;
  // Takes header and descriptors (slots 0..secondary count, then slot 31) from
  // images another party read (a remote table's description) without a file; the
  // checks of opening run on the header.
  void LoadDescription(std::span<const std::uint8_t, kIndexHeaderSize> header,
                       const std::vector<std::array<std::uint8_t, kIndexDescriptorSize>>& descriptors);
  // Closes the file and forgets header and descriptors.
  void Close() override;

  // ---- Geometry and policy of the block cache
  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void BuffersCorrupt() override;
  std::uint32_t DiskBlockSize() const override { return static_cast<std::uint32_t>(page_size_); }
  std::uint32_t BufferDataSize() const override;
  std::uint64_t FirstBlockOffset() const override;
  std::uint32_t BlockCount() const override;
  std::uint32_t MaxBufferCount() const override;
  std::uint32_t ReadAheadWindow() const override { return 1; }
  std::uint32_t ReadAheadCount(TBufferCursor*, int) override { return 1; }
  std::uint32_t RecentScanDepth() const override { return 2; }
  std::uint32_t GrowStep() const override { return 4; }
  // 9479 when the file has passed the maximum file size or no page number is left.
  void CheckCanGrow() override;
  // The next page number grows; the header is marked changed.
  void BlockAppended() override;

  // ---- Header and descriptors
  std::uint32_t ChangeCount() const override;
  // Re-reads header and descriptor block from disk (with the opening checks) and
  // clears the changed flags.
  void ReadHeader() override;
  // When forced or changed: the change counter advances and the 512 bytes are
  // written; the table is marked written.
  void WriteHeader(bool force) override;
  // When forced or changed: the descriptor block is written (flushed to disk when
  // the table forces buffer flushes). Returns whether it wrote.
  bool WriteDescriptors(bool force);
  // Advances the change counter, marks the header changed and the table written.
  void MarkHeaderChanged() override;
  // Re-reads the header; true when the change counter moved (the descriptors are
  // then re-read as well).
  bool HeaderChanged() override;
  // Truncates the file after the descriptors, drops the buffers and resets the
  // header's counters, roots and auxiliary pages (descriptors are kept).
  void Empty() override;

  TIndexStructure& Structure() { return structure_; }
  const TIndexStructure& Structure() const { return structure_; }
  int SecondaryCount() const { return structure_.SecondaryCount(); }
  std::int32_t AllocationCandidate() const { return structure_.AllocationCandidate(); }

  // Index definitions (TIndexStructure's rules, naming this table).
  void SetPrimary(const TIndexDescriptor& definition, const std::vector<TFieldDefinition>& fields);
  int AddSecondary(const TIndexDescriptor& definition, const std::vector<TFieldDefinition>& fields);
  void RemoveIndex(int slot, bool remove) { structure_.RemoveIndex(slot, remove); }
  int FindIndexByName(std::string_view name) const { return structure_.FindIndexByName(name); }
  TKeyLayout Layout(int slot, const std::vector<TFieldDefinition>& fields);

  // ---- Text-index parameters (the type-4 page chain from slot 31's auxiliary page)
  // The stored parameters, or the engine's defaults when none are stored. 8965 when
  // the chain holds a page of another type, loops, or ends before the stream does.
  TTextIndexParameters TextIndexParameters();
  // Stores `parameters` on the chain (reusing its pages, allocating or freeing the
  // difference); 8965 when a stop word does not fit a page.
  void SetTextIndexParameters(const TTextIndexParameters& parameters);
  // Frees the stored chain; the defaults apply again.
  void ClearTextIndexParameters();

  // ---- Checks
  // Raises 8961 at the first inconsistency of header or descriptors.
  void Verify(const std::vector<TFieldDefinition>& fields);
  // The repair pass of header and descriptors with its log lines; unless
  // `verify_only` the fixes are written back (header and descriptors). True when
  // nothing was found.
  bool Repair(const std::vector<TFieldDefinition>& fields, bool verify_only, const TIndexRepairLog& log);
  // The first fault of the trees of slots 0..secondary count and 31, of the free
  // list and of the page accounting (every page in a tree or free; not checked while
  // text-index parameters are stored); nullopt when the pages are sound.
  std::optional<TTreeFault> CheckTrees(const std::vector<TFieldDefinition>& fields);

  // ---- TIndexPageStore
  TPage& PinPage(std::int32_t page, int slot) override;
  void UnpinPage(TPage& page) override;
  void PageModified(TPage& page) override;
  std::int32_t FreeListHead() const override { return structure_.FreeListHead(); }
  void SetFreeListHead(std::int32_t page) override { structure_.SetFreeListHead(page); }
  std::int32_t NextPageNumber() const override { return structure_.NextPageNumber(); }
  std::int32_t RootPage(int slot) const override { return structure_.RootPage(slot); }
  void SetRootPage(int slot, std::int32_t page) override { structure_.SetRootPage(slot, page); }
  std::int32_t AuxPage(int slot) const override { return structure_.AuxPage(slot); }
  void SetAuxPage(int slot, std::int32_t page) override { structure_.SetAuxPage(slot, page); }
  const TIndexDescriptor& Descriptor(int slot) const override { return structure_.Descriptor(slot); }
  TDataEngine& Engine() override { return TEngineFile::Engine(); }
  TDataEngine& Engine() const { return TEngineFile::Engine(); }

 private:
  std::array<std::uint8_t, kIndexHeaderSize> ReadHeaderImage();
  void ReadDescriptors();
  void CheckOpenable() const;
  // The cached buffer that holds `page`; 8965 when there is none.
  TPageBuffer& BufferOf(const TPage& page);
  bool ForceFlush() const;

  TDataPassword& password_;
  std::string table_name_;
  std::int32_t page_size_ = kDefaultIndexPageSize;
  bool encrypted_ = false;
  TIndexStructure structure_;
};

}  // namespace kiln
