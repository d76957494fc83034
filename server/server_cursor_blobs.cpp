// The BLOB requests of a cursor: 640 (open a value of a record: the value goes back
// whole), 650 (close it), 660 (release the openings), and the values that come with
// a post (270, 280), written into their openings before the record is posted.
#include <algorithm>

#include "engine/handle/data_table.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"
#include "remote/remote_request_names.h"
#include "server/server_cursor_handlers.h"
#include "server/server_request_items.h"

namespace kiln {

namespace {

// Reads the field number and refuses the request unless the table's data file has a BLOB field
// with that number, so the cursor calls that follow only ever see BLOB fields.
int NeedBlobField(TRemoteMessageReader& request, const TDataCursor& cursor) {
  const int field = Need<std::uint16_t>(request);
  const TFieldDefinition* definition = cursor.Table().DataFile().FieldByNumber(field);
  if (definition == nullptr || !definition->IsBlob()) RefuseRequest(request.Code(), "the field is not a BLOB field");
  return field;
}

void OpenBlob(TCursorTwin& twin, TRemoteMessageReader& request, TRemoteMessageBuilder& reply) {
  TDataCursor& cursor = *twin.cursor;
  const int field = NeedBlobField(request, cursor);
  std::vector<std::uint8_t> record = NeedBytes(request, cursor.RecordSize());
  const std::uint8_t mode = Need<std::uint8_t>(request);
  NeedFlag(request);  // the field list: the table's is the only one
  const bool release_at_post = NeedFlag(request);
  // Every item is read before the mode is checked; only values from Read to ReadWrite pass.
  if (mode < static_cast<std::uint8_t>(TBlobOpenMode::Read) || mode > static_cast<std::uint8_t>(TBlobOpenMode::ReadWrite))
    RefuseRequest(request.Code(), "unknown open mode");
  // The whole value is read from offset 0. The reply is the record as the opening left it, then,
  // only when the value is not empty, its length and bytes.
  const std::uint32_t length = cursor.OpenBlob(field, record, static_cast<TBlobOpenMode>(mode), release_at_post);
  std::vector<std::uint8_t> value(length);
  if (length > 0) cursor.ReadBlob(field, record, 0, length, value.data());
  reply.AddValue(record);
  if (length == 0) return;
  reply.AddNumber(static_cast<std::int32_t>(length));
  reply.AddValue(value);
}

void CloseBlob(TCursorTwin& twin, TRemoteMessageReader& request) {
  TDataCursor& cursor = *twin.cursor;
  const int field = NeedBlobField(request, cursor);
  std::vector<std::uint8_t> record = NeedBytes(request, cursor.RecordSize());
  NeedFlag(request);  // the field list
  // Read only to consume the item.
  NeedFlag(request);
  cursor.CloseBlob(field, record);
}

// The field of `record` that holds the handle of an opening, or 0.
int FieldHolding(const TDataCursor& cursor, std::span<const std::uint8_t> record, std::uint32_t handle) {
  // A negative first_block marks an opening whose handle is its negation: first_block -3 matches
  // handle 3. Widening to 64 bits first keeps the negation of the lowest 32-bit value from
  // overflowing. The first BLOB field in field order wins.
  for (const TFieldDefinition& field : cursor.Table().DataFile().Fields()) {
    if (!field.IsBlob()) continue;
    std::int32_t first = TConstRecordView(record).GetBlobReference(field).first_block;
    if (first < 0 && static_cast<std::uint32_t>(-static_cast<std::int64_t>(first)) == handle) return field.number;
  }
  return 0;
}

}  // namespace

std::vector<TPostedBlob> NeedPostedBlobs(TRemoteMessageReader& request) {
  const std::int32_t count = Need<std::int32_t>(request);
  // A negative count, or one above kMaxOpenBlobs, is refused before the vector is sized.
  if (count < 0 || static_cast<std::size_t>(count) > kMaxOpenBlobs) RefuseRequest(request.Code(), "too many BLOB values");
  std::vector<TPostedBlob> blobs(static_cast<std::size_t>(count));
  for (TPostedBlob& blob : blobs) {
    blob.handle = Need<std::uint32_t>(request);
    NeedFlag(request);  // release at post: the opening said so already
    const std::int32_t length = Need<std::int32_t>(request);
    if (length < 0) RefuseRequest(request.Code(), "a BLOB value of negative length");
    // A zero length reads no bytes and leaves the value empty.
    if (length > 0) blob.value = NeedBytes(request, static_cast<std::size_t>(length));
  }
  return blobs;
}

void WritePostedBlobs(TDataCursor& cursor, std::span<std::uint8_t> record, const std::vector<TPostedBlob>& blobs,
                      std::uint16_t code) {
  for (const TPostedBlob& blob : blobs) {
    const int field = FieldHolding(cursor, record, blob.handle);
    if (field == 0) RefuseRequest(code, "a BLOB handle names no value of the record");
    // Truncating to 0 first keeps a shorter new value from leaving a tail of the old one; an empty
    // value just empties the opening.
    cursor.TruncateBlob(field, record, 0);
    if (!blob.value.empty()) cursor.WriteBlob(field, record, 0, blob.value);
  }
}

// Returns false for codes outside this group, so the caller can try another.
bool ServeCursorBlob(TCursorTwin& twin, TRemoteMessageReader& request, TRemoteMessageBuilder& reply) {
  switch (request.Code()) {
    case REQUEST_OPENBLOB:
      OpenBlob(twin, request, reply);
      return true;
    case REQUEST_FREEBLOB:
      CloseBlob(twin, request);
      return true;
    case REQUEST_FREEALLBLOBS:
      // The flag item goes straight to ReleaseBlobs.
      twin.cursor->ReleaseBlobs(NeedFlag(request));
      return true;
    default:
      return false;
  }
}

}  // namespace kiln
