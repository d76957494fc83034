// TIndexStructure: the header and index descriptors of one index file, held in
// memory, with every rule about them that needs no file access: the descriptor
// block image, the page bookkeeping of the header, defining and removing indexes,
// the checks of opening and the verify and repair pass. The index file class
// (`TIndexFile`) reads and writes the images and pages; this class decides.
//
// Descriptor block (24,576 bytes at offset 512): slot 0 the primary index, slots
// 1..secondary count the secondary indexes in creation order, slot 31 the text
// index; only those slots are read, and only they are written (the other slots'
// bytes are zero).
//
// How the index file uses it: creating = CreateNew, then HeaderToWrite and
// DescriptorsToWrite; opening = LoadHeader, CheckOnOpen, LoadDescriptors (each image
// deciphered first for an encrypted table); flushing = HeaderToWrite then
// DescriptorsToWrite; emptying = Empty after truncating to 25,088 bytes. Pages are
// read and written as TPage images with PageGeometry(slot).
//
// Thread-safety: not synchronised; the owning index file guards it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/index_descriptor.h"
#include "engine/index/index_header.h"
#include "engine/index/key_layout.h"
#include "engine/index/page.h"
#include "engine/table/field_definition.h"

namespace kiln {

class TDataEngine;

// Receives one line per finding of the repair pass.
using TIndexRepairLog = std::function<void(const std::string& line)>;

class TIndexStructure {
 public:
  explicit TIndexStructure(std::int32_t page_size = kDefaultIndexPageSize) : page_size_(page_size) {}

  // A new file's header and descriptors: version 6, the signature, next page 1, the
  // default RecordID primary index in slot 0 and the empty "Sys Text" text index in
  // slot 31; header and descriptors marked changed.
  static TIndexStructure CreateNew(std::int32_t page_size, const TSignatureDigest& signature);

  std::int32_t PageSize() const { return page_size_; }
  TIndexHeader& Header() { return header_; }
  const TIndexHeader& Header() const { return header_; }

  // Images. Loading the header clears its changed flag; loading the block takes
  // slots 0..secondary count (at most 30) and 31, and zeroes the others.
  void LoadHeader(std::span<const std::uint8_t, kIndexHeaderSize> image);
  std::array<std::uint8_t, kIndexHeaderSize> HeaderImage() const;
  void LoadDescriptors(std::span<const std::uint8_t, kDescriptorBlockSize> image);
  std::vector<std::uint8_t> DescriptorBlockImage() const;

  // The steps of writing back, for the file to carry out. When `force` is set or
  // the header changed: the change counter advances, `image` receives the header
  // (its byte 290 holding the changed flag of the moment), the flag is cleared and
  // the result is true. The same for the descriptor block and its flag.
  bool HeaderToWrite(bool force, std::array<std::uint8_t, kIndexHeaderSize>& image);
  bool DescriptorsToWrite(bool force, std::vector<std::uint8_t>& image);

  bool HeaderChanged() const { return header_.changed; }
  void SetHeaderChanged(bool changed) { header_.changed = changed; }
  // Advances the change counter and marks the header changed.
  void MarkHeaderChanged();
  bool DescriptorsChanged() const { return descriptors_changed_; }
  void SetDescriptorsChanged(bool changed) { descriptors_changed_ = changed; }

  // Header values. Every setter marks the header changed only when the value changes.
  std::int32_t ChangeCount() const { return header_.change_counter; }
  int SecondaryCount() const { return header_.secondary_count; }
  void SetSecondaryCount(int count);
  std::int32_t RootPage(int slot) const { return header_.root_pages.at(static_cast<std::size_t>(slot)); }
  void SetRootPage(int slot, std::int32_t page);
  std::int32_t AuxPage(int slot) const { return header_.aux_pages.at(static_cast<std::size_t>(slot)); }
  void SetAuxPage(int slot, std::int32_t page);
  std::int32_t FreeListHead() const { return header_.first_free_page; }
  void SetFreeListHead(std::int32_t page);
  std::int32_t NextPageNumber() const { return header_.next_page; }
  std::int32_t AllocationCandidate() const { return header_.AllocationCandidate(); }
  // A page was appended: the next page number grows and the header is changed.
  void BlockAppended();
  // The file was emptied to its header and descriptors (see TIndexHeader::Empty).
  void Empty() { header_.Empty(); }

  const TIndexDescriptor& Descriptor(int slot) const { return descriptors_.at(static_cast<std::size_t>(slot)); }
  // The key geometry pages of a slot are cleared and loaded with; slots 128 and 255
  // (no index, physical order) and any other slot outside 0..31 have none.
  TPageGeometry PageGeometry(int slot) const;
  // The key layout of a slot: the text-index form for slot 31, else built from the
  // descriptor (raising as TKeyLayout::Make does).
  TKeyLayout Layout(int slot, const std::vector<TFieldDefinition>& fields, TDataEngine& engine,
                    const std::string& table) const;

  // Replaces the primary index. Raises 9993 unless slot 0 is unset (key length 0)
  // or the default RecordID index, 9487 for more than 128 fields, 12292 for a BLOB
  // key field, then as TKeyLayout::Make. The stored definition has an empty name,
  // unique set, its computed key length, field count and descending option; root and
  // auxiliary page become 0; header and descriptors are marked changed.
  void SetPrimary(const TIndexDescriptor& definition, const std::vector<TFieldDefinition>& fields,
                  TDataEngine& engine, const std::string& table);
  // Appends a secondary index and returns its slot (count + 1). Raises 9487 when 30
  // exist or for more than 128 fields, 10010 for an empty name, 10022 for a name
  // whose first character is not a letter, "_" or 128..254, 10027 for a name another
  // secondary index has (trimmed, ignoring case), 12292 for a BLOB key field, then as
  // TKeyLayout::Make. The name is kept to 60 characters; key length, field count and
  // descending option are computed.
  int AddSecondary(const TIndexDescriptor& definition, const std::vector<TFieldDefinition>& fields,
                   TDataEngine& engine, const std::string& table);
  // With `remove` and a secondary slot that exists, the slots above it move down
  // one (descriptors, root and auxiliary pages together), slot 30 is cleared and the
  // count drops. Otherwise the slot's root page becomes 0, and slot 0 becomes the
  // default primary index again. Freeing the tree's pages is the caller's.
  void RemoveIndex(int slot, bool remove);
  // Copies name, key fields and their flags of `definition` into an existing slot.
  void SetDescriptorDefinition(int slot, const TIndexDescriptor& definition);
  // The slot among 0..secondary count with that name (trimmed, ignoring case), or -1.
  int FindIndexByName(std::string_view name) const;

  // The checks of opening (TIndexHeader::CheckOnOpen).
  void CheckOnOpen(const TSignatureDigest& configured, const TSignatureDigest& built_in, TDataEngine& engine,
                   const std::string& table) const;
  // Raises 8961 at the first inconsistency of header or descriptors: page pointers
  // outside the file, a primary index with a name, without unique or without
  // fields, secondary names that break the name rules or repeat, field lists that
  // are empty, longer than 128, hold a 0 (or entries after their count) or name no
  // keyable field, a key size
  // outside the limits or a stored key length other than the fields give, a text
  // index that is not the "Sys Text" form or indexes fields other than String and
  // Memo fields.
  void Verify(const std::vector<TFieldDefinition>& fields, TDataEngine& engine, const std::string& table) const;
  // The repair pass: each finding goes to `log`; unless `verify_only` the fixes are
  // applied (lines end in ", error fixed"), indexes that cannot be kept are removed,
  // the version becomes 6 and header and descriptors are marked changed. True when
  // nothing was found.
  bool Repair(const std::vector<TFieldDefinition>& fields, bool verify_only, const TIndexRepairLog& log);

  // The first character rule of index names: a letter, "_" or a character 128..254.
  static bool IsValidNameStart(char c);

 private:
  void StoreDescriptor(int slot, const TIndexDescriptor& descriptor);
  // Checks the key fields of a new definition and returns it completed.
  TIndexDescriptor Complete(const TIndexDescriptor& definition, const std::vector<TFieldDefinition>& fields,
                            TDataEngine& engine, const std::string& table) const;

  std::int32_t page_size_;
  TIndexHeader header_;
  std::array<TIndexDescriptor, kIndexSlotCount> descriptors_{};
  bool descriptors_changed_ = false;
};

}  // namespace kiln
