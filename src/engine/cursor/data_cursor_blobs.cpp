// BLOB values through a cursor: the operations on values open in the cursor's
// buffer list, and the BLOB steps of inserting, modifying and deleting records.
#include "engine/blob/blob_file.h"
#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/data_cursor_sections.h"
#include "engine/handle/data_table.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"

namespace kiln {

namespace {

// Frees the release-at-post openings of a post that failed part-way, so that they
// are not written by the next post.
class TBlobPostGuard {
 public:
  explicit TBlobPostGuard(TBlobBufferList& blobs) : blobs_(blobs) {}
  ~TBlobPostGuard() {
    if (!done_) blobs_.ReleaseBlobs({});
  }
  TBlobPostGuard(const TBlobPostGuard&) = delete;
  TBlobPostGuard& operator=(const TBlobPostGuard&) = delete;
  void Done() { done_ = true; }

 private:
  TBlobBufferList& blobs_;
  bool done_ = false;
};

}  // namespace

bool TDataCursor::HasBlobFields() const { return Data().Header().blob_field_count > 0; }

TBlobBufferList& TDataCursor::Blobs() {
  if (!blobs_) blobs_ = std::make_unique<TBlobBufferList>(Data(), dynamic_cast<TBlobFile*>(table_->BlobFile()), this);
  return *blobs_;
}

std::uint32_t TDataCursor::OpenBlob(int field, std::span<std::uint8_t> record, TBlobOpenMode mode,
                                    bool release_at_post) {
  CheckRecordSize(record.size());
  if (remote_) return RemoteOpenBlob(field, record.first(RecordSize()), mode, release_at_post);
  ReadSection section(*this);
  return Blobs().OpenBlob(field, record.first(RecordSize()), mode, release_at_post);
}

std::uint32_t TDataCursor::ReadBlob(int field, std::span<const std::uint8_t> record, std::uint32_t offset,
                                    std::uint32_t count, std::uint8_t* target) {
  CheckRecordSize(record.size());
  if (remote_) return RemoteReadBlob(field, record.first(RecordSize()), offset, count, target);
  return Blobs().ReadBlob(field, record.first(RecordSize()), offset, count, target);
}

void TDataCursor::WriteBlob(int field, std::span<std::uint8_t> record, std::uint32_t offset,
                            std::span<const std::uint8_t> bytes) {
  CheckRecordSize(record.size());
  if (remote_) return RemoteWriteBlob(field, record.first(RecordSize()), offset, bytes);
  Blobs().WriteBlob(field, record.first(RecordSize()), offset, bytes);
}

void TDataCursor::TruncateBlob(int field, std::span<std::uint8_t> record, std::uint32_t length) {
  CheckRecordSize(record.size());
  if (remote_) return RemoteTruncateBlob(field, record.first(RecordSize()), length);
  Blobs().TruncateBlob(field, record.first(RecordSize()), length);
}

std::uint32_t TDataCursor::BlobLength(int field, std::span<const std::uint8_t> record) {
  CheckRecordSize(record.size());
  if (remote_) return static_cast<std::uint32_t>(RemoteBlobOf(field, record.first(RecordSize())).value.size());
  return Blobs().BlobLength(field, record.first(RecordSize()));
}

void TDataCursor::CloseBlob(int field, std::span<std::uint8_t> record) {
  CheckRecordSize(record.size());
  if (remote_) return RemoteCloseBlob(field, record.first(RecordSize()));
  Blobs().CloseBlob(field, record.first(RecordSize()));
}

void TDataCursor::FreeRecordBlobs(std::span<std::uint8_t> record) {
  CheckRecordSize(record.size());
  if (remote_) return;  // the twin frees the deleted record's values itself
  ReadSection section(*this);
  Blobs().FreeRecordBlobs(record.first(RecordSize()));
}

void TDataCursor::ReleaseBlobs(bool all) {
  if (remote_) return RemoteReleaseBlobs(all);
  if (blobs_) blobs_->ReleaseBlobs({}, all);
}

// Decides which chain each BLOB field of `work` ends up on. A changed value is
// written over the chain the stored record has now, whatever reference it was
// opened with: the chain it was read from may have been rewritten or freed by
// another user since. A value the post does not change keeps the stored reference.
// A new record owns no chain yet: every value it carries, changed or not, open or
// only referenced (a record copied from another), is written to a new chain.
void TDataCursor::BindBlobsForPost(std::span<std::uint8_t> work, std::span<const std::uint8_t> stored) {
  TBlobBufferList& blobs = Blobs();
  TRecordView view(work);
  const bool insert = stored.empty();
  for (const TFieldDefinition& field : Data().Fields()) {
    if (!field.IsBlob()) continue;
    const TBlobReference now = insert ? TBlobReference{} : TConstRecordView(stored).GetBlobReference(field);
    TBlobBuffer* open = blobs.BufferOf(field.number, work);
    if (open != nullptr && (open->Modified() || insert)) {
      open->SetReference(now);
      if (insert && open->Length() > 0) open->MarkModified();
      continue;
    }
    if (!insert) {
      view.SetBlobReference(field, now);
      continue;
    }
    TBlobReference given = view.GetBlobReference(field);
    if (given.first_block < 0) table_->Engine().RaiseError(KILN_INVALIDBLOBHANDLE, {.table = TableName()});
    if (given.first_block == 0 || view.IsNull(field)) {
      view.SetBlobReference(field, {});
      continue;
    }
    blobs.OpenBlob(field.number, work, TBlobOpenMode::ReadWrite, true);
    TBlobBuffer* copy = blobs.BufferOf(field.number, work);
    copy->SetReference({});
    if (copy->Length() > 0) copy->MarkModified();
  }
}

bool TDataCursor::PostBlobs(std::span<std::uint8_t> work, std::span<const std::uint8_t> stored) {
  if (!HasBlobFields()) return false;
  TBlobBufferList& blobs = Blobs();
  TBlobPostGuard guard(blobs);
  BindBlobsForPost(work, stored);
  blobs.StampBlobs(work);
  const bool written = blobs.WriteBlobs();
  blobs.PutBlobReferences(work);
  blobs.ReleaseBlobs(work);
  guard.Done();
  return written;
}

void TDataCursor::CheckPendingBlobsOf(std::int32_t number) const {
  if (blobs_ && blobs_->HasPendingChangesBesides(number))
    table_->Engine().RaiseError(KILN_MEMOCORRUPT, {.table = TableName()});
}

bool TDataCursor::FreeStoredBlobs(std::span<const std::uint8_t> stored) {
  if (!HasBlobFields()) return false;
  TBlobBufferList& blobs = Blobs();
  std::vector<std::uint8_t> image(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(RecordSize()));
  // Changes not yet posted to values of this record die with it.
  blobs.DiscardChanges(TConstRecordView(image).Link());
  TBlobPostGuard guard(blobs);
  blobs.FreeRecordBlobs(image);
  blobs.StampBlobs(image);
  const bool written = blobs.WriteBlobs();
  blobs.PutBlobReferences(image);
  blobs.ReleaseBlobs(image);
  guard.Done();
  return written;
}

void TDataCursor::RestoreReleasedBlobs(std::span<std::uint8_t> buffer, std::span<const std::uint8_t> stored) const {
  if (!HasBlobFields()) return;
  TRecordView view(buffer.first(RecordSize()));
  for (const TFieldDefinition& field : Data().Fields()) {
    if (!field.IsBlob() || view.GetBlobReference(field).first_block >= 0) continue;
    if (blobs_ && blobs_->BufferOf(field.number, view.Bytes()) != nullptr) continue;
    view.SetBlobReference(field, TConstRecordView(stored).GetBlobReference(field));
  }
}

}  // namespace kiln
