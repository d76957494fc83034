// TDataCursor in a remote session: BLOB values. Opening one on the twin brings the
// whole value here and parks the twin's handle in the record's field, as a local
// opening parks its own; reads, writes and truncations then work on the copy here,
// and a post takes the changed values to the twin before the record. The last
// closing gives the twin's opening back and puts the field's bytes back.
#include <algorithm>

#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"

namespace kiln {

namespace {

// The handle an open value's field holds, or 0.
std::uint32_t ParkedHandle(const TFieldDefinition& field, std::span<const std::uint8_t> record) {
  std::int32_t first = TConstRecordView(record).GetBlobReference(field).first_block;
  return first < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(first)) : 0;
}

}  // namespace

std::uint32_t TDataCursor::RemoteOpenBlob(int field, std::span<std::uint8_t> record, TBlobOpenMode mode,
                                          bool release_at_post) {
  const TFieldDefinition* definition = Data().FieldByNumber(field);
  if (definition == nullptr || !definition->IsBlob())
    table_->Engine().RaiseError(KILN_INVALIDBLOBHANDLE, {.table = TableName()});
  auto open = remote_blobs_.find(field);
  if (open != remote_blobs_.end() && open->second.handle == ParkedHandle(*definition, record)) {
    ++open->second.openings;
    open->second.writable = open->second.writable || mode == TBlobOpenMode::ReadWrite;
    return static_cast<std::uint32_t>(open->second.value.size());
  }
  const auto area = record.subspan(definition->offset, std::size_t{1} + definition->physical_size);
  TRemoteBlob blob;
  blob.field_bytes.assign(area.begin(), area.end());
  blob.value = remote_->OpenBlob(field, record, static_cast<std::uint8_t>(mode), release_at_post);
  blob.handle = ParkedHandle(*definition, record);
  if (blob.handle == 0) table_->Engine().RaiseError(KILN_INVALIDBLOBHANDLE, {.table = TableName()});
  blob.openings = 1;
  blob.writable = mode == TBlobOpenMode::ReadWrite;
  blob.release_at_post = release_at_post;
  const auto length = static_cast<std::uint32_t>(blob.value.size());
  remote_blobs_[field] = std::move(blob);
  return length;
}

TDataCursor::TRemoteBlob& TDataCursor::RemoteBlobOf(int field, std::span<const std::uint8_t> record) {
  const TFieldDefinition* definition = Data().FieldByNumber(field);
  auto open = remote_blobs_.find(field);
  if (definition == nullptr || open == remote_blobs_.end() ||
      open->second.handle != ParkedHandle(*definition, record)) {
    table_->Engine().RaiseError(KILN_INVALIDBLOBHANDLE, {.table = TableName()});
  }
  return open->second;
}

std::uint32_t TDataCursor::RemoteReadBlob(int field, std::span<const std::uint8_t> record, std::uint32_t offset,
                                          std::uint32_t count, std::uint8_t* target) {
  const std::vector<std::uint8_t>& value = RemoteBlobOf(field, record).value;
  if (offset >= value.size()) return 0;
  const auto copied = static_cast<std::uint32_t>(std::min<std::size_t>(count, value.size() - offset));
  std::copy_n(value.begin() + offset, copied, target);
  return copied;
}

void TDataCursor::RemoteWriteBlob(int field, std::span<std::uint8_t> record, std::uint32_t offset,
                                  std::span<const std::uint8_t> bytes) {
  TRemoteBlob& blob = RemoteBlobOf(field, record);
  if (!blob.writable) return;
  const std::size_t end = std::size_t{offset} + bytes.size();
  if (end > blob.value.size()) blob.value.resize(end, 0);
  std::copy(bytes.begin(), bytes.end(), blob.value.begin() + offset);
  blob.modified = true;
}

void TDataCursor::RemoteTruncateBlob(int field, std::span<std::uint8_t> record, std::uint32_t length) {
  TRemoteBlob& blob = RemoteBlobOf(field, record);
  if (!blob.writable || length >= blob.value.size()) return;
  blob.value.resize(length);
  blob.modified = true;
}

void TDataCursor::RemoteCloseBlob(int field, std::span<std::uint8_t> record) {
  TRemoteBlob& blob = RemoteBlobOf(field, record);
  if (--blob.openings > 0) return;
  const TFieldDefinition& definition = *Data().FieldByNumber(field);
  std::vector<std::uint8_t> field_bytes = std::move(blob.field_bytes);
  remote_blobs_.erase(field);
  remote_->CloseBlob(field, record);
  std::copy(field_bytes.begin(), field_bytes.end(), record.begin() + definition.offset);
}

void TDataCursor::RemoteReleaseBlobs(bool all) {
  remote_->ReleaseBlobs(all);
  // Every opening of a remote cursor is its user's: only `all` frees them.
  if (all) remote_blobs_.clear();
}

std::vector<TRemoteBlobValue> TDataCursor::RemoteBlobsToPost() const {
  std::vector<TRemoteBlobValue> values;
  for (const auto& [field, blob] : remote_blobs_) {
    if (blob.modified) values.push_back({blob.handle, blob.release_at_post, blob.value});
  }
  return values;
}

void TDataCursor::PostedRemoteBlobs() {
  std::erase_if(remote_blobs_, [](const auto& entry) { return entry.second.release_at_post; });
  for (auto& [field, blob] : remote_blobs_) blob.modified = false;
}

}  // namespace kiln
