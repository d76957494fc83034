/*
 * Implements the cursor's open-value list: a record image refers to an open value by the negated
 * handle of its buffer, held in the field's first reference word. OpenBlob creates a buffer, loads
 * the whole value (re-reading the record once when the value is stale) and stores the handle in
 * the image. Reads, writes, truncation and length then reach the buffer through RequireBuffer. At
 * post, StampBlobs, WriteBlobs, PutBlobReferences and ReleaseBlobs must run in that order: each
 * step uses the stamp or first block the one before it set.
 */
#include "engine/blob/blob_buffer_list.h"

#include <algorithm>
#include <stdexcept>

#include "engine/base/image_bytes.h"
#include "engine/blob/blob_file.h"
#include "engine/core/data_engine.h"
#include "engine/table/data_file.h"
#include "engine/table/table_error.h"

namespace kiln {

namespace {

// The first four reference bytes: a first block (>= 0) or a negated handle.
std::int32_t FirstWord(std::span<const std::uint8_t> record, const TFieldDefinition& field) {
  // Handles are positive, so a negative word is always a handle and a word of 0 or more is a first
  // block; for example, the buffer with handle 7 appears here as -7.
  return image::Load<std::int32_t>(record.data() + field.ValueOffset());
}

void StoreHandle(std::span<std::uint8_t> record, const TFieldDefinition& field, const TBlobBuffer& buffer) {
  // The byte at field.offset is the null flag: 1 for a non-empty held value, 0 for an empty one.
  // It is rewritten on each open, write and truncate, so it always tracks the held length.
  record[field.offset] = buffer.Length() > 0 ? 1 : 0;
  image::Store<std::int32_t>(record.data() + field.ValueOffset(), -buffer.Handle());
}

void StoreStamp(std::span<std::uint8_t> record, const TFieldDefinition& field, std::int32_t stamp) {
  // The stamp is the second reference word, so it can be updated while the negated handle stays in
  // the first word.
  image::Store<std::int32_t>(record.data() + field.ValueOffset() + 4, stamp);
}

bool HoldsHandle(std::span<const std::uint8_t> record, const TBlobBuffer& buffer) {
  // Only an exact match counts, so a post step skips the buffers whose handles are in other record
  // images.
  return FirstWord(record, buffer.Field()) == -buffer.Handle();
}

}  // namespace

TBlobBufferList::TBlobBufferList(TDataFile& data_file, TBlobFile* blob_file, const void* owner)
    : data_file_(data_file), blob_file_(blob_file), owner_(owner) {}

TBlobBufferList::~TBlobBufferList() = default;

void TBlobBufferList::Raise(EngineErrorCode code, const std::string& field) const {
  // RaiseTableError names the table and, when given, the field; Raise is declared noreturn, so
  // callers go on as if the check had passed.
  RaiseTableError(data_file_.Engine(), code, data_file_.TableName(), field);
}

void TBlobBufferList::CheckRecord(std::span<const std::uint8_t> record) const {
  // A wrong-sized image is a caller's mistake rather than table damage, so a standard exception is
  // thrown instead of an engine error.
  if (record.size() != data_file_.Header().record_size)
    throw std::invalid_argument("record image of the record size expected");
}

TBlobFile& TBlobBufferList::File() const {
  // A table opened without a BLOB file reports any attempt to reach values as memo corruption.
  if (blob_file_ == nullptr) Raise(KILN_MEMOCORRUPT);
  return *blob_file_;
}

const TFieldDefinition& TBlobBufferList::BlobField(int field) const {
  // Field numbers start at 1, so 0 or a negative number is refused without a lookup.
  const TFieldDefinition* definition = field > 0 ? data_file_.FieldByNumber(field) : nullptr;
  if (definition == nullptr) Raise(KILN_INVALIDBLOBHANDLE);
  if (!definition->IsBlob()) Raise(KILN_INVALIDFLDTYPE, definition->name);
  return *definition;
}

TBlobBuffer* TBlobBufferList::FindHandle(std::int32_t handle) const {
  for (const auto& buffer : buffers_) {
    if (buffer->Handle() == handle) return buffer.get();
  }
  return nullptr;
}

TBlobBuffer* TBlobBufferList::BufferOf(int field, std::span<const std::uint8_t> record) const {
  const TFieldDefinition& definition = BlobField(field);
  CheckRecord(record);
  std::int32_t word = FirstWord(record, definition);
  // A word of 0 or more is a stored reference (0 means empty), so no buffer of this list is open
  // there.
  if (word >= 0) return nullptr;
  TBlobBuffer* buffer = FindHandle(-word);
  // The field check rejects a handle found in a field other than the one it was opened for.
  return buffer != nullptr && buffer->FieldNumber() == field ? buffer : nullptr;
}

TBlobBuffer& TBlobBufferList::RequireBuffer(int field, std::span<const std::uint8_t> record) const {
  TBlobBuffer* buffer = BufferOf(field, record);
  if (buffer == nullptr) Raise(KILN_INVALIDBLOBHANDLE);
  return *buffer;
}

// ---- Opening and closing

std::uint32_t TBlobBufferList::OpenExisting(TBlobBuffer& buffer, TBlobOpenMode mode, bool release_at_post) {
  // The caller's read-write opening takes over an engine opening marked release-at-post instead of
  // adding one. For example, FreeRecordBlobs opens with a count of 1; a caller then opens for
  // writing, the flag clears and the count stays 1, so the caller's single close releases the
  // buffer.
  if (mode == TBlobOpenMode::ReadWrite && !release_at_post && buffer.ReleaseAtPost()) {
    buffer.SetReleaseAtPost(false);
  } else {
    buffer.AddOpening();
  }
  // A read-only opening that is opened again for writing becomes writable, so that
  // the later writes are not silently dropped.
  if (mode == TBlobOpenMode::ReadWrite && buffer.Mode() == TBlobOpenMode::Read) buffer.SetMode(mode);
  // Reopening never reloads: the held value, with any unposted changes, is what is returned.
  return buffer.Length();
}

std::uint32_t TBlobBufferList::OpenBlob(int field, std::span<std::uint8_t> record, TBlobOpenMode mode,
                                        bool release_at_post) {
  const TFieldDefinition& definition = BlobField(field);
  CheckRecord(record);
  std::int32_t word = FirstWord(record, definition);
  if (word < 0) {
    TBlobBuffer* open = FindHandle(-word);
    // A negative word whose handle is not in this list, or belongs to another field, raises the
    // invalid-offset code rather than the invalid-handle code.
    if (open == nullptr || open->FieldNumber() != field) Raise(KILN_INVALIDBLOBOFFSET);
    return OpenExisting(*open, mode, release_at_post);
  }
  // Only a new buffer counts toward the limit; a further opening of a value already open does not.
  if (buffers_.size() >= kMaxOpenBlobs) Raise(KILN_OPENBLOBLIMIT);

  TConstRecordView view(record);
  // Link() is the record's physical number; a record not yet stored has none, and StampBlobs or
  // PutBlobReferences sets it later.
  auto buffer = std::make_unique<TBlobBuffer>(owner_, definition, view.GetBlobReference(definition), view.Link(), mode,
                                              release_at_post);
  // The load runs before the handle is stored, so a load that throws leaves the image with its
  // reference and the list unchanged, and the unique_ptr frees the buffer.
  LoadWithRecheck(*buffer, record);
  // The original is taken after the recheck, so it is the value the file actually holds.
  if (text_indexed_ && text_indexed_(field)) buffer->KeepOriginal();
  StoreHandle(record, definition, *buffer);
  buffers_.push_back(std::move(buffer));
  return buffers_.back()->Length();
}

// A freed block keeps its stamp and length, and its next link joins the free list:
// a record read before its value was freed (the record deleted, the value emptied)
// finds the stamp it expects and a chain that ends early. So a short chain is taken
// for a stale value first; on the record's current reference it is the file's fault.
TBlobFile::TReadResult TBlobBufferList::LoadOrStale(TBlobBuffer& buffer) {
  try {
    // Only the end-of-value error becomes Stale; every other engine error propagates.
    return buffer.Load(File(), data_file_.Engine());
  } catch (const EKilnEngineError& error) {
    if (error.EngineCode() != KILN_ENDOFBLOB) throw;
    return TBlobFile::TReadResult::Stale;
  }
}

void TBlobBufferList::LoadWithRecheck(TBlobBuffer& buffer, std::span<std::uint8_t> record) {
  // An empty reference has nothing to read and cannot be stale.
  if (buffer.FirstBlock() == 0) return;
  if (LoadOrStale(buffer) == TBlobFile::TReadResult::Read) return;

  // The value was rewritten since the caller read the record: take the record's
  // current reference when it is still the same record.
  TRecordView caller(record);
  std::int32_t number = buffer.RecordNumber();
  // A record number outside the data file means the record is gone.
  if (number < 1 || static_cast<std::uint32_t>(number) > data_file_.BlockCount()) Raise(KILN_KEYORRECDELETED);
  std::vector<std::uint8_t> current = data_file_.ReadRecord(number);
  TConstRecordView stored(current);
  // The same slot holding a different RecordID means the record was deleted and its slot reused.
  if (stored.IsDeleted() || stored.RecordID() != caller.RecordID()) Raise(KILN_KEYORRECDELETED);
  TBlobReference reference = stored.GetBlobReference(buffer.Field());
  // The image still holds a reference here (OpenBlob stores the handle only after this call), so
  // it takes the current one and names the value actually read.
  caller.SetBlobReference(buffer.Field(), reference);
  buffer.SetReference(reference);
  // The record's current value may have been emptied since the image was read.
  if (buffer.FirstBlock() == 0) return;
  // Load is called directly: an end-of-value error on the current reference propagates, and a
  // second Stale means the file is damaged.
  if (buffer.Load(File(), data_file_.Engine()) == TBlobFile::TReadResult::Stale) Raise(KILN_MEMOCORRUPT);
}

void TBlobBufferList::Release(TBlobBuffer& buffer, std::span<std::uint8_t> record) {
  // The reference, including a first block set by Store, goes back only into an image that still
  // holds this handle; an empty span leaves every image untouched.
  if (!record.empty() && HoldsHandle(record, buffer)) TRecordView(record).SetBlobReference(buffer.Field(), buffer.Reference());
  auto it = std::find_if(buffers_.begin(), buffers_.end(), [&](const auto& b) { return b.get() == &buffer; });
  // Erasing destroys the buffer, so `buffer` must not be used after this line.
  if (it != buffers_.end()) buffers_.erase(it);
}

void TBlobBufferList::CloseBlob(int field, std::span<std::uint8_t> record) {
  TBlobBuffer& buffer = RequireBuffer(field, record);
  // RemoveOpening is true at a count of zero or less.
  if (buffer.RemoveOpening()) Release(buffer, record);
}

void TBlobBufferList::Clear() { buffers_.clear(); }

void TBlobBufferList::DiscardChanges(std::int32_t record_number) {
  // A record number of 0 selects every buffer.
  auto concerned = [record_number](const TBlobBuffer& buffer) {
    return record_number == 0 || buffer.RecordNumber() == record_number;
  };
  // Buffers are collected first because Release erases from buffers_, which would break a loop
  // over it.
  std::vector<TBlobBuffer*> released;
  for (const auto& buffer : buffers_) {
    if (buffer->ReleaseAtPost() && concerned(*buffer)) released.push_back(buffer.get());
  }
  for (TBlobBuffer* buffer : released) Release(*buffer, {});
  for (const auto& buffer : buffers_) {
    // Unmodified buffers, internal copies and buffers of other records keep their held values.
    if (!buffer->Modified() || buffer->Mode() == TBlobOpenMode::InternalCopy || !concerned(*buffer)) continue;
    // A successful reload replaces the changes with what the file holds under the reference.
    if (buffer->Load(File(), data_file_.Engine()) == TBlobFile::TReadResult::Read) continue;
    // When the file holds another value under the reference, the reference is cleared and the load
    // yields an empty value.
    buffer->SetReference({});
    buffer->Load(File(), data_file_.Engine());
  }
}

bool TBlobBufferList::HasPendingChangesBesides(std::int32_t record_number) const {
  return std::any_of(buffers_.begin(), buffers_.end(), [record_number](const auto& buffer) {
    return buffer->Modified() && buffer->Mode() != TBlobOpenMode::InternalCopy &&
           buffer->RecordNumber() != record_number;
  });
}

// ---- Reading and writing

std::uint32_t TBlobBufferList::ReadBlob(int field, std::span<const std::uint8_t> record, std::uint32_t offset,
                                        std::uint32_t count, std::uint8_t* target) {
  // Read returns the number of bytes copied, 0 at or past the end.
  return RequireBuffer(field, record).Read(offset, count, target);
}

void TBlobBufferList::WriteBlob(int field, std::span<std::uint8_t> record, std::uint32_t offset,
                                std::span<const std::uint8_t> bytes) {
  TBlobBuffer& buffer = RequireBuffer(field, record);
  // A buffer that is not read-write ignores the write without raising an error.
  if (!buffer.Writable()) return;
  if (!buffer.Write(offset, bytes)) Raise(KILN_INVALIDBLOBLEN);
  // Restoring the handle brings the null flag up to date, for example back to 1 after a write to
  // an empty value.
  StoreHandle(record, buffer.Field(), buffer);
}

void TBlobBufferList::TruncateBlob(int field, std::span<std::uint8_t> record, std::uint32_t length) {
  TBlobBuffer& buffer = RequireBuffer(field, record);
  if (!buffer.Writable()) return;
  if (!buffer.Truncate(length)) Raise(KILN_INVALIDBLOBLEN);
  // Truncating to 0 sets the null flag to 0.
  StoreHandle(record, buffer.Field(), buffer);
}

std::uint32_t TBlobBufferList::BlobLength(int field, std::span<const std::uint8_t> record) {
  return RequireBuffer(field, record).Length();
}

void TBlobBufferList::FreeRecordBlobs(std::span<std::uint8_t> record) {
  CheckRecord(record);
  for (const TFieldDefinition& field : data_file_.Fields()) {
    if (!field.IsBlob()) continue;
    // Opened release-at-post, so ReleaseBlobs frees the buffer after the post. A value already
    // open here gets one more opening and is upgraded to read-write when it was open read-only.
    OpenBlob(field.number, record, TBlobOpenMode::ReadWrite, true);
    // Emptying marks the value modified; WriteBlobs then writes it empty, which frees its chain.
    TruncateBlob(field.number, record, 0);
  }
}

// ---- Post-time steps

std::vector<TBlobBuffer*> TBlobBufferList::PostOrder() const {
  std::vector<TBlobBuffer*> order;
  for (const auto& buffer : buffers_) {
    // Internal copies are never stamped, written or referenced.
    if (buffer->Mode() != TBlobOpenMode::InternalCopy) order.push_back(buffer.get());
  }
  // stable_sort keeps the opening order among buffers of the same field.
  std::stable_sort(order.begin(), order.end(),
                   [](const TBlobBuffer* a, const TBlobBuffer* b) { return a->FieldNumber() < b->FieldNumber(); });
  return order;
}

void TBlobBufferList::StampBlobs(std::span<std::uint8_t> record) {
  CheckRecord(record);
  // Link() is the record's physical number; 0 or less while the record has no slot yet.
  const std::int32_t number = TConstRecordView(record).Link();
  for (TBlobBuffer* buffer : PostOrder()) {
    const bool held = HoldsHandle(record, *buffer);
    // Values opened on a new record learn its number once the record has a slot.
    if (held && number > 0) buffer->SetRecordNumber(number);
    if (!buffer->Modified()) continue;
    // Each modified value takes a fresh stamp from the data header, which must then be marked
    // changed so the advanced counter is saved.
    buffer->SetStamp(data_file_.Header().NextBlobStamp());
    data_file_.MarkHeaderChanged();
    // Only the stamp is written into the image; the handle stays until PutBlobReferences.
    if (held) StoreStamp(record, buffer->Field(), buffer->Stamp());
  }
}

bool TBlobBufferList::WriteBlobs() {
  std::vector<TBlobBuffer*> modified;
  for (TBlobBuffer* buffer : PostOrder()) {
    if (buffer->Modified()) modified.push_back(buffer);
  }
  for (const TBlobBuffer* buffer : modified) {
    // All modified values are written as part of one record's post, so buffers from two records
    // mean corruption; front() is reached only when the list is not empty.
    if (buffer->RecordNumber() != modified.front()->RecordNumber()) Raise(KILN_MEMOCORRUPT);
  }
  // Store writes with the stamp StampBlobs set, which is why StampBlobs must run first.
  for (TBlobBuffer* buffer : modified) buffer->Store(File(), data_file_.Engine());
  return !modified.empty();
}

void TBlobBufferList::PutBlobReferences(std::span<std::uint8_t> record) {
  CheckRecord(record);
  TRecordView view(record);
  for (TBlobBuffer* buffer : PostOrder()) {
    if (!HoldsHandle(record, *buffer)) continue;
    if (view.Link() > 0) buffer->SetRecordNumber(view.Link());
    // The first block that Store produced replaces the negated handle, so the posted image refers
    // to the stored chain.
    view.SetBlobReference(buffer->Field(), buffer->Reference());
  }
}

void TBlobBufferList::ReleaseBlobs(std::span<std::uint8_t> record, bool all) {
  // An empty record is allowed: the buffers are freed without any image being updated.
  if (!record.empty()) CheckRecord(record);
  std::vector<TBlobBuffer*> released;
  for (const auto& buffer : buffers_) {
    // Collected first for the same reason as in DiscardChanges: Release erases from buffers_.
    if (all || buffer->ReleaseAtPost()) released.push_back(buffer.get());
  }
  for (TBlobBuffer* buffer : released) Release(*buffer, record);
}

}  // namespace kiln
