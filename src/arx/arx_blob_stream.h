// TArxBlobStream: reads or changes the value of one memo or BLOB field of the active
// record of an Arx data set, as a stream of bytes.
//
// The stream works on the record buffer's TArxBlobCache: a read stream sees the value
// as fetched or as changed so far; a write stream (opened only while the data set
// edits or inserts) changes it, and posting the record writes it to the table. A
// stream is valid until its data set leaves the record (scrolls, posts, cancels or
// closes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "arx/arx_blob_cache.h"

namespace arx {

enum TBlobStreamMode : std::uint8_t { bmRead, bmWrite, bmReadWrite };

inline constexpr char kBlobStreamReadOnlyMessage[] = "Cannot write to a read-only BLOB stream.";

class TArxBlobStream {
 public:
  // `written` runs after every change (the data set marks its record modified);
  // `refuse` raises the data set's own error with a text (a write to a read stream).
  // bmWrite starts from an empty value.
  TArxBlobStream(TArxBlobCache& cache, TBlobStreamMode mode, std::function<void()> written,
                 std::function<void(const std::string&)> refuse);

  std::size_t Size() const { return cache_.Bytes().size(); }
  std::size_t Position() const { return position_; }
  // Positions beyond the end are taken as the end.
  void Seek(std::size_t position);
  // Copies up to `count` bytes from the position on; returns how many it copied.
  std::size_t Read(void* buffer, std::size_t count);
  // Overwrites from the position on, growing the value as needed (refused with
  // kBlobStreamReadOnlyMessage on a read stream).
  void Write(const void* data, std::size_t count);
  // Cuts the value at the position.
  void Truncate();

 private:
  void CheckWritable() const;

  TArxBlobCache& cache_;
  TBlobStreamMode mode_;
  std::function<void()> written_;
  std::function<void(const std::string&)> refuse_;
  std::size_t position_ = 0;
};

}  // namespace arx
