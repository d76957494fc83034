// TBlobBufferList: the open BLOB values of one cursor and the cursor's BLOB
// operations on them: open, read, write, truncate, length, close, and the steps
// that write the values of a record when it is posted.
//
// A value is opened from the 8-byte reference in a record buffer of the cursor (first
// block, change stamp). While it is open the field's first four reference bytes
// hold the negated handle of its buffer (the null flag tells whether the value is
// empty); closing the last opening puts the reference back. Every operation but
// OpenBlob requires the field to hold the handle of a buffer of this list (10030).
// At most 128 values are open at once (9494).
//
// Opening reads the whole value. When the file holds another value under the
// reference (a newer stamp: another process rewrote it since the record was read),
// the record is read again from the data file: if it is still the same record (active,
// same RecordID) its current reference is taken into the caller's buffer and read;
// otherwise the record changed (8708). A second stale read means the file is damaged
// (8963).
//
// Posting a record runs, with the image that is about to be stored: StampBlobs (each
// modified value gets the next BLOB change stamp of the data header, in field-number
// order), WriteBlobs (each modified value is written to the BLOB file; all of them
// must belong to one record, else 8963), PutBlobReferences (the image gets each open
// value's first block and stamp in place of the handle) and ReleaseBlobs (the
// openings the engine made for its own work are freed). FreeRecordBlobs prepares a
// delete: every BLOB of the record is opened for writing, to be released at post,
// and emptied, so that the post-time steps free its chains.
//
// Internal copies (mode 3) are never stamped, written or referenced.
//
// The caller holds the cursor's read or write section around each operation.
//
// Thread-safety: none; a list belongs to one cursor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/blob/blob_buffer.h"

namespace kiln {

class TDataFile;
class TBlobFile;

inline constexpr std::size_t kMaxOpenBlobs = 128;

class TBlobBufferList {
 public:
  // `blob_file` may be null for a table without BLOB fields (no value can be
  // opened then). `owner` is the cursor, recorded in each buffer.
  TBlobBufferList(TDataFile& data_file, TBlobFile* blob_file, const void* owner = nullptr);
  ~TBlobBufferList();
  TBlobBufferList(const TBlobBufferList&) = delete;
  TBlobBufferList& operator=(const TBlobBufferList&) = delete;

  // Whether a field carries a text index (its opened value is then kept as well).
  void SetTextIndexedTest(std::function<bool(int field)> test) { text_indexed_ = std::move(test); }

  // Opens the value of `field` in `record` (or counts one more opening of the one
  // open there) and returns its length.
  std::uint32_t OpenBlob(int field, std::span<std::uint8_t> record, TBlobOpenMode mode, bool release_at_post = false);
  std::uint32_t ReadBlob(int field, std::span<const std::uint8_t> record, std::uint32_t offset, std::uint32_t count,
                         std::uint8_t* target);
  // Read-write openings only (others do nothing): grows the value when needed and
  // copies; the field's null flag follows the length.
  void WriteBlob(int field, std::span<std::uint8_t> record, std::uint32_t offset, std::span<const std::uint8_t> bytes);
  void TruncateBlob(int field, std::span<std::uint8_t> record, std::uint32_t length);
  std::uint32_t BlobLength(int field, std::span<const std::uint8_t> record);
  // One opening less; at none the buffer is freed and the reference restored.
  void CloseBlob(int field, std::span<std::uint8_t> record);
  // Opens every BLOB of `record` for writing, to be released at post, and empties it.
  void FreeRecordBlobs(std::span<std::uint8_t> record);

  // ---- Post-time steps, in this order
  void StampBlobs(std::span<std::uint8_t> record);
  // True when any value was written (the BLOB file changed).
  bool WriteBlobs();
  void PutBlobReferences(std::span<std::uint8_t> record);
  // Frees the buffers marked release-at-post (all of them when `all`); a non-empty
  // `record` that holds their handles gets their references back.
  void ReleaseBlobs(std::span<std::uint8_t> record, bool all = false);

  // Drops the changes not yet posted (of the values of record `record_number`, or of
  // every value when 0): the buffers opened for the engine's own work
  // (release-at-post) are freed, the other modified ones read again the value their
  // reference names (empty when it is gone).
  void DiscardChanges(std::int32_t record_number = 0);

  // Frees every buffer without writing (the cursor closes).
  void Clear();

  std::size_t Count() const { return buffers_.size(); }
  // Whether a value of another record than `record_number` has changes not posted
  // (internal copies aside).
  bool HasPendingChangesBesides(std::int32_t record_number) const;
  // The buffer whose handle `field` holds in `record`, or null.
  TBlobBuffer* BufferOf(int field, std::span<const std::uint8_t> record) const;
  TBlobBuffer* FindHandle(std::int32_t handle) const;

 private:
  const TFieldDefinition& BlobField(int field) const;
  // The buffer the field's handle names; 10030 when there is none.
  TBlobBuffer& RequireBuffer(int field, std::span<const std::uint8_t> record) const;
  std::uint32_t OpenExisting(TBlobBuffer& buffer, TBlobOpenMode mode, bool release_at_post);
  TBlobFile::TReadResult LoadOrStale(TBlobBuffer& buffer);
  void LoadWithRecheck(TBlobBuffer& buffer, std::span<std::uint8_t> record);
  void Release(TBlobBuffer& buffer, std::span<std::uint8_t> record);
  // Buffers sorted by field number (those to stamp and write).
  std::vector<TBlobBuffer*> PostOrder() const;
  [[noreturn]] void Raise(EngineErrorCode code, const std::string& field = {}) const;
  void CheckRecord(std::span<const std::uint8_t> record) const;
  TBlobFile& File() const;

  TDataFile& data_file_;
  TBlobFile* blob_file_;
  const void* owner_;
  std::function<bool(int)> text_indexed_;
  std::vector<std::unique_ptr<TBlobBuffer>> buffers_;
};

}  // namespace kiln
