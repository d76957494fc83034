/*
 * Runs an index file on the block cache. TIndexStructure holds the decoded header and descriptors
 * in memory, and pages travel through TPageBuffers that PinPage hands out pinned and UnpinPage
 * releases. Opening and LoadDescription check a header in a temporary structure before adopting
 * it. Header, descriptor block and each page are read and written as whole units, deciphered after
 * reading and enciphered before writing when the table is encrypted. A page's geometry depends on
 * the slot it is pinned for, so a page that moves between indexes is either cleared or decoded
 * again.
 */
#include "engine/index/index_file.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "engine/core/data_engine.h"
#include "engine/index/text_parameter_pages.h"
#include "engine/table/table_error.h"

namespace kiln {

namespace {

constexpr std::uint32_t kIndexBufferAllowance = 56;

// Clamps a negative setting or size to 0, so -1 gives 0 and 4,096 stays 4,096; the unsigned
// arithmetic that follows then cannot wrap.
std::uint32_t NonNegative(std::int32_t value) { return value < 0 ? 0u : static_cast<std::uint32_t>(value); }

}  // namespace

TIndexFile::TIndexFile(TDataEngine& engine, TBufferedTable* table, TDataPassword& password)
    : TBufferedFile(engine, table), password_(password), structure_(page_size_) {}

// Buffers refer back to this file: free them while it is still whole.
TIndexFile::~TIndexFile() { DiscardAll(); }

void TIndexFile::SetPageSize(std::int32_t page_size) {
  if (IsOpen()) throw std::logic_error("the page size of an open index file cannot change");
  page_size_ = page_size;
  // The structure is rebuilt with the new size so that the page geometry it derives matches that
  // size.
  structure_ = TIndexStructure(page_size_);
}

void TIndexFile::SetEncrypted(bool encrypted) {
  if (IsOpen()) throw std::logic_error("the encryption of an open index file cannot change");
  encrypted_ = encrypted;
}

void TIndexFile::CheckOpenable() const { CheckIndexPageSize(page_size_, Engine(), table_name_); }

// ---- Creating, opening, closing

void TIndexFile::CreateNew() {
  CheckOpenable();
  TBufferedFile::CreateNew();
  // Buffers decoded under the previous structure's geometry are dropped before that structure is
  // replaced.
  DiscardAll();
  structure_ = TIndexStructure::CreateNew(page_size_, Engine().SignatureDigest());
  ResetBuffers();
}

void TIndexFile::CreateIndexFile() {
  CreateNew();
  try {
    // Both writes are forced, so the fresh structure reaches disk whatever its changed flags say.
    WriteHeader(true);
    WriteDescriptors(true);
  } catch (...) {
    Close();
    try {
      // Deleting is best effort: a delete failure of the engine's error type is swallowed, so the
      // rethrow below reports the original failure.
      Delete();
    } catch (const EKilnEngineError&) {
      // The first failure is the one to report.
    }
    throw;
  }
}

void TIndexFile::Open() {
  CheckOpenable();
  // The base open comes first, so the Close in the handler covers only failures after the file is
  // open.
  TBufferedFile::Open();
  try {
    DiscardAll();
    structure_ = TIndexStructure(page_size_);
    ReadHeader();
    ResetBuffers();
  } catch (...) {
    Close();
    throw;
  }
}

void TIndexFile::LoadDescription(std::span<const std::uint8_t, kIndexHeaderSize> header,
                                 const std::vector<std::array<std::uint8_t, kIndexDescriptorSize>>& descriptors) {
  TIndexStructure described(page_size_);
  described.LoadHeader(header);
  described.CheckOnOpen(Engine().SignatureDigest(), kBuiltInSignatureDigest, Engine(), table_name_);
  // The images must cover slots 0..secondary count plus slot 31. With 3 secondary indexes that is
  // 5 images: the first 4 go to slots 0..3 and the last to slot 31, and slots 4..30 stay zero,
  // which reads as unused.
  if (descriptors.size() != static_cast<std::size_t>(described.SecondaryCount()) + 2)
    RaiseTableError(Engine(), KILN_INDEXCORRUPT, table_name_);
  std::vector<std::uint8_t> block(kDescriptorBlockSize, 0);
  for (std::size_t slot = 0; slot + 1 < descriptors.size(); ++slot)
    std::copy(descriptors[slot].begin(), descriptors[slot].end(), block.begin() + slot * kIndexDescriptorSize);
  std::copy(descriptors.back().begin(), descriptors.back().end(),
            block.begin() + (kIndexSlotCount - 1) * kIndexDescriptorSize);
  described.LoadDescriptors(std::span<const std::uint8_t, kDescriptorBlockSize>(block.data(), kDescriptorBlockSize));
  // Adopted only after the checks and the load have passed, so a failure leaves the current
  // description as it was.
  structure_ = std::move(described);
}

void TIndexFile::Close() {
  TBufferedFile::Close();
  // Header and descriptors are forgotten, so nothing of the closed file is taken as current.
  structure_ = TIndexStructure(page_size_);
}

// ---- Geometry and policy

std::unique_ptr<TBuffer> TIndexFile::NewBuffer() { return std::make_unique<TPageBuffer>(*this); }

void TIndexFile::BuffersCorrupt() { RaiseTableError(Engine(), KILN_INDEXCORRUPT, table_name_); }

std::uint32_t TIndexFile::BufferDataSize() const {
  // The page bytes left after the page header; a page size not above the header size gives 0
  // rather than a wrapped value.
  return page_size_ > static_cast<std::int32_t>(kPageHeaderSize) ? NonNegative(page_size_) - kPageHeaderSize : 0u;
}

std::uint64_t TIndexFile::FirstBlockOffset() const { return static_cast<std::uint64_t>(kFirstPageOffset); }

std::uint32_t TIndexFile::BlockCount() const {
  // Pages are numbered from 1 and the next page number is one past the last page. Next page 1
  // means 0 blocks and next page 11 means 10; a damaged value below 1 also gives 0.
  return structure_.NextPageNumber() > 1 ? static_cast<std::uint32_t>(structure_.NextPageNumber() - 1) : 0u;
}

std::uint32_t TIndexFile::MaxBufferCount() const {
  const TEngineSettings& settings = Engine().Settings();
  // Negative settings count as 0 before the buffer limit is worked out from size, count, data size
  // per buffer and the allowance.
  return MaxBufferCountFor(NonNegative(settings.max_table_index_buffer_size),
                           NonNegative(settings.max_table_index_buffer_count), BufferDataSize(),
                           kIndexBufferAllowance);
}

void TIndexFile::CheckCanGrow() {
  // The second test stops page numbers at the largest int32, so appending can never overflow the
  // next page number.
  if (EndOfFile() > Engine().Limits().max_file_size ||
      structure_.NextPageNumber() >= std::numeric_limits<std::int32_t>::max())
    RaiseTableError(Engine(), KILN_TABLEFULL, table_name_);
}

void TIndexFile::BlockAppended() {
  structure_.BlockAppended();
  // The table handle may be absent; the marking is then skipped.
  if (Table() != nullptr) Table()->MarkWritten();
}

// ---- Header and descriptors

std::uint32_t TIndexFile::ChangeCount() const { return static_cast<std::uint32_t>(structure_.ChangeCount()); }

std::array<std::uint8_t, kIndexHeaderSize> TIndexFile::ReadHeaderImage() {
  std::array<std::uint8_t, kIndexHeaderSize> image;
  ReadAt(0, image.data(), kIndexHeaderSize);
  if (encrypted_) Engine().DecryptBuffer(password_.Context(), image);
  return image;
}

void TIndexFile::ReadDescriptors() {
  std::vector<std::uint8_t> image(kDescriptorBlockSize);
  ReadAt(kDescriptorBlockOffset, image.data(), kDescriptorBlockSize);
  if (encrypted_) Engine().DecryptBuffer(password_.Context(), image);
  structure_.LoadDescriptors(std::span<const std::uint8_t, kDescriptorBlockSize>(image.data(), kDescriptorBlockSize));
}

void TIndexFile::ReadHeader() {
  TIndexStructure read(page_size_);
  // The header is decoded and checked in a temporary first, so one that fails the version,
  // signature or count checks leaves structure_ unchanged.
  read.LoadHeader(ReadHeaderImage());
  read.CheckOnOpen(Engine().SignatureDigest(), kBuiltInSignatureDigest, Engine(), table_name_);
  structure_.LoadHeader(read.HeaderImage());
  // Reached only when the header passed its checks.
  ReadDescriptors();
}

void TIndexFile::WriteHeader(bool force) {
  std::array<std::uint8_t, kIndexHeaderSize> image;
  // Nothing is written when the call is not forced and the header has not changed.
  if (!structure_.HeaderToWrite(force, image)) return;
  if (encrypted_) Engine().EncryptBuffer(password_.Context(), image);
  WriteAt(0, image.data(), kIndexHeaderSize);
  if (Table() != nullptr) Table()->MarkWritten();
}

bool TIndexFile::WriteDescriptors(bool force) {
  std::vector<std::uint8_t> image;
  if (!structure_.DescriptorsToWrite(force, image)) return false;
  if (encrypted_) Engine().EncryptBuffer(password_.Context(), image);
  try {
    WriteAt(kDescriptorBlockOffset, image.data(), static_cast<std::uint32_t>(image.size()));
  } catch (...) {
    // The block is marked changed again, so a later unforced WriteDescriptors still writes it
    // after this failure.
    structure_.SetDescriptorsChanged(true);
    throw;
  }
  if (Table() != nullptr) Table()->MarkWritten();
  // Flushed only when the table forces buffer flushes.
  if (ForceFlush()) FlushToDisk();
  return true;
}

void TIndexFile::MarkHeaderChanged() {
  structure_.MarkHeaderChanged();
  if (Table() != nullptr) Table()->MarkWritten();
}

bool TIndexFile::HeaderChanged() {
  TIndexStructure on_disk(page_size_);
  on_disk.LoadHeader(ReadHeaderImage());
  // Only the raw change counters are compared; the full read with its checks runs only when they
  // differ.
  if (on_disk.ChangeCount() == structure_.ChangeCount()) return false;
  ReadHeader();
  return true;
}

void TIndexFile::Empty() {
  TBufferedFile::Empty();
  structure_.Empty();
  // structure_.Empty set the change counter to 0; this call advances it to 1 and marks the table
  // written.
  MarkHeaderChanged();
}

bool TIndexFile::ForceFlush() const { return Table() != nullptr && Table()->ForceBufferFlush(); }

// ---- Index definitions

void TIndexFile::SetPrimary(const TIndexDescriptor& definition, const std::vector<TFieldDefinition>& fields) {
  structure_.SetPrimary(definition, fields, Engine(), table_name_);
}

int TIndexFile::AddSecondary(const TIndexDescriptor& definition, const std::vector<TFieldDefinition>& fields) {
  return structure_.AddSecondary(definition, fields, Engine(), table_name_);
}

TKeyLayout TIndexFile::Layout(int slot, const std::vector<TFieldDefinition>& fields) {
  return structure_.Layout(slot, fields, Engine(), table_name_);
}

// ---- Text-index parameters

TTextIndexParameters TIndexFile::TextIndexParameters() { return LoadTextParameters(*this); }

void TIndexFile::ClearTextIndexParameters() {
  // The whole chain is checked before any page of it is freed.
  std::vector<std::int32_t> chain;
  // The walk stops at page 0. Visiting more pages than the file holds, or visiting a page twice,
  // means the chain loops, and 8965 is raised before anything is freed.
  for (std::int32_t page = AuxPage(kTextIndexSlot); page != 0;) {
    if (chain.size() >= BlockCount() || std::find(chain.begin(), chain.end(), page) != chain.end())
      Raise(KILN_INDEXCORRUPT);
    TPinnedPage held(*this, page, kTextIndexSlot);
    // A page of any other type ends the walk with 8965, so no tree page is ever freed here.
    if (held->Type() != PageType::TextParameters) Raise(KILN_INDEXCORRUPT);
    chain.push_back(page);
    page = held->NextPage();
  }
  // The second pass frees the collected pages, pinning each one while it is freed; only then is
  // slot 31's auxiliary page cleared.
  for (std::int32_t page : chain) {
    TPinnedPage held(*this, page, kTextIndexSlot);
    FreePage(*held);
  }
  SetAuxPage(kTextIndexSlot, 0);
}

void TIndexFile::SetTextIndexParameters(const TTextIndexParameters& parameters) {
  StoreTextParameters(*this, parameters);
}

// ---- Checks

void TIndexFile::Verify(const std::vector<TFieldDefinition>& fields) {
  structure_.Verify(fields, Engine(), table_name_);
}

bool TIndexFile::Repair(const std::vector<TFieldDefinition>& fields, bool verify_only, const TIndexRepairLog& log) {
  // The repair runs on the in-memory structure first; the forced writes then put every fix on disk
  // whatever the changed flags say.
  bool sound = structure_.Repair(fields, verify_only, log);
  if (!verify_only) {
    WriteHeader(true);
    WriteDescriptors(true);
  }
  return sound;
}

std::optional<TTreeFault> TIndexFile::CheckTrees(const std::vector<TFieldDefinition>& fields) {
  TIndexTreeChecker checker(*this);
  std::vector<int> slots;
  // Covers slots 0..secondary count and then slot 31; a slot whose root page is 0 has no tree and
  // is skipped.
  for (int slot = 0; slot <= SecondaryCount(); ++slot) slots.push_back(slot);
  slots.push_back(kTextIndexSlot);
  for (int slot : slots) {
    if (RootPage(slot) == 0) continue;
    TKeyLayout layout = Layout(slot, fields);
    // Each tree is checked with the key order of its own slot's layout.
    KeyCompare compare = [layout](KeyView a, KeyView b) { return layout.Compare(a, b); };
    if (auto fault = checker.CheckTree(slot, compare)) return fault;
  }
  if (auto fault = checker.CheckFreeList()) return fault;
  // Text-parameter pages belong to neither trees nor the free list: the page
  // accounting only holds without them.
  if (AuxPage(kTextIndexSlot) != 0) return std::nullopt;
  return checker.CheckNoLostPages();
}

// ---- Pages

TPage& TIndexFile::PinPage(std::int32_t page, int slot) {
  // The accepted range runs from 1 up to and including the next page number.
  if (page < 1 || page > NextPageNumber()) Raise(KILN_INDEXCORRUPT);
  TBuffer* buffer = nullptr;
  // GetBuffer leaves the buffer pinned, so the handler below must unpin it on every failure.
  GetBuffer(nullptr, static_cast<std::uint32_t>(slot), buffer, kReadNone, false, static_cast<std::uint32_t>(page));
  auto& held = static_cast<TPageBuffer&>(*buffer);
  try {
    TPage& content = held.Page();
    const TPageGeometry wanted = structure_.PageGeometry(slot);
    // Text-parameter pages hold no keys, so their geometry never counts as different.
    const bool other_geometry = content.Geometry() != wanted && content.Type() != PageType::TextParameters;
    if (other_geometry && !held.Damaged() && content.EntryCount() == 0) {
      // An empty page (free, or fresh) takes the geometry as it is; its links stay.
      const PageType type = content.Type();
      const std::int32_t prev = content.PrevPage(), next = content.NextPage();
      const bool modified = content.Modified();
      // Type, links and the modified flag are put back after Clear, so only the geometry changes.
      content.Clear(wanted);
      content.SetPageType(type);
      content.SetPrevPage(prev);
      content.SetNextPage(next);
      content.SetModified(modified);
    } else if (other_geometry || held.Damaged()) {
      // Read for another index (or not at all): decode the disk image again.
      if (held.Modified() || held.UseCount() > 1) Raise(KILN_INDEXCORRUPT);
      std::vector<std::uint8_t> image(static_cast<std::size_t>(page_size_));
      ReadAt(BlockOffset(static_cast<std::uint32_t>(page)), image.data(), static_cast<std::uint32_t>(page_size_));
      if (encrypted_) Engine().DecryptBuffer(password_.Context(), image);
      held.Reload(wanted, image.data());
    }
    // A page still damaged after the reload does not decode under this slot's geometry.
    if (held.Damaged()) Raise(KILN_INDEXCORRUPT);
    // Set on every pin, since BufferOf finds the buffer again by this number.
    content.SetNumber(page);
    return content;
  } catch (...) {
    held.Unpin();
    throw;
  }
}

TPageBuffer& TIndexFile::BufferOf(const TPage& page) {
  // A page whose number is not positive has no cached buffer to find.
  TBuffer* buffer = page.Number() > 0 ? CachedBuffer(static_cast<std::uint32_t>(page.Number())) : nullptr;
  auto* held = static_cast<TPageBuffer*>(buffer);
  // The cached buffer must hold this very page object, not merely a page with the same number.
  if (held == nullptr || &held->Page() != &page) Raise(KILN_INDEXCORRUPT);
  return *held;
}

void TIndexFile::UnpinPage(TPage& page) {
  TPageBuffer& held = BufferOf(page);
  // Keeps the use count from going below zero.
  if (held.UseCount() == 0) throw std::logic_error("unpinning an index page that is not pinned");
  held.Unpin();
}

void TIndexFile::PageModified(TPage& page) {
  page.SetModified(true);
  // The buffer is found through BufferOf, so for a page not held in the cache this raises 8965
  // after the page's own flag is already set.
  BufferOf(page).MarkModified();
}

}  // namespace kiln
