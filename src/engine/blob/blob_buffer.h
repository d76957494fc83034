// TBlobBuffer: one BLOB, memo or graphic value opened by a cursor, held whole and
// uncompressed in memory until it is closed or written back when its record is
// posted.
//
// A buffer knows the value's reference (first block and change stamp), the field,
// the physical number of its record, how it was opened and how many openings it
// counts. Reads copy out of the held value; writes and truncation change it only in
// read-write mode and mark it modified. For a text-indexed field the value as it was
// opened is kept beside it, so that the words it had can be taken out of the text
// index when it is written.
//
// Each buffer has a process-wide handle (a positive number, never 0); a cursor's
// record buffers carry its negation in the first four reference bytes of the field
// while the value is open.
//
// Thread-safety: a buffer belongs to one cursor and is used under its serialisation.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/base/safe_object.h"
#include "engine/blob/blob_file.h"
#include "engine/table/field_definition.h"
#include "engine/table/record_view.h"

namespace kiln {

class TDataEngine;

enum class TBlobOpenMode : std::uint8_t {
  Read = 1,
  ReadWrite = 2,
  InternalCopy = 3,  // a copy the engine makes for itself: never written back
};

class TBlobBuffer : public TSafeObject {
 public:
  TBlobBuffer(const void* owner, const TFieldDefinition& field, const TBlobReference& reference,
              std::int32_t record_number, TBlobOpenMode mode, bool release_at_post);

  std::int32_t Handle() const { return handle_; }
  const void* Owner() const { return owner_; }
  const TFieldDefinition& Field() const { return field_; }
  int FieldNumber() const { return field_.number; }

  // The value's reference: first block (0: empty) and change stamp.
  TBlobReference Reference() const { return {first_block_, stamp_}; }
  void SetReference(const TBlobReference& reference);
  std::int32_t Stamp() const { return stamp_; }
  void SetStamp(std::int32_t stamp) { stamp_ = stamp; }
  std::int32_t FirstBlock() const { return first_block_; }
  std::int32_t RecordNumber() const { return record_number_; }
  void SetRecordNumber(std::int32_t record_number) { record_number_ = record_number; }

  TBlobOpenMode Mode() const { return mode_; }
  void SetMode(TBlobOpenMode mode) { mode_ = mode; }
  bool Writable() const { return mode_ == TBlobOpenMode::ReadWrite; }
  int OpenCount() const { return open_count_; }
  void AddOpening() { ++open_count_; }
  // One opening less; true when none is left.
  bool RemoveOpening() { return --open_count_ <= 0; }
  bool ReleaseAtPost() const { return release_at_post_; }
  void SetReleaseAtPost(bool value) { release_at_post_ = value; }
  bool Modified() const { return modified_; }
  // The held value is to be written at the next post even though it was not
  // changed (it moves to a chain of its own).
  void MarkModified() { modified_ = true; }
  std::int32_t RemoteHandle() const { return remote_handle_; }
  void SetRemoteHandle(std::int32_t handle) { remote_handle_ = handle; }

  // ---- The value
  std::uint32_t Length() const { return static_cast<std::uint32_t>(data_.size()); }
  std::span<const std::uint8_t> Value() const { return data_; }
  // The value as opened (text-indexed fields only; empty otherwise).
  std::span<const std::uint8_t> OriginalValue() const { return original_; }
  void KeepOriginal() { original_ = data_; }
  // Copies min(count, length - offset) bytes (0 when offset >= length); returns them.
  std::uint32_t Read(std::uint32_t offset, std::uint32_t count, std::uint8_t* target) const;
  // Read-write mode only: grows the value to offset + count when needed (zero-filling
  // any gap) and copies. False when the value would pass 2,147,483,647 bytes.
  bool Write(std::uint32_t offset, std::span<const std::uint8_t> bytes);
  // Read-write mode only: sets the length (growing zero-fills). False when too long.
  bool Truncate(std::uint32_t length);

  // ---- The file
  // Reads the value the reference names and uncompresses it when the field has a
  // compression level (15002 when that fails). Stale: the file holds another value
  // under this reference; the held value is then empty.
  TBlobFile::TReadResult Load(TBlobFile& file, TDataEngine& engine);
  // Writes the value with the current stamp (compressed at the field's level; 15001
  // when that fails), takes the new first block and clears the modified flag.
  void Store(TBlobFile& file, TDataEngine& engine);

 private:
  int CompressionLevel() const;

  const void* owner_;
  bool modified_ = false;
  std::int32_t stamp_;
  TFieldDefinition field_;
  std::int32_t first_block_;
  std::int32_t record_number_;
  std::vector<std::uint8_t> data_;
  std::vector<std::uint8_t> original_;
  TBlobOpenMode mode_;
  int open_count_ = 1;
  bool release_at_post_;
  std::int32_t remote_handle_ = 0;
  std::int32_t handle_;
};

}  // namespace kiln
