// TArxBlobCache: the value of one memo or BLOB field of one record buffer.
//
// A record buffer owns one cache per memo or BLOB field. Fetching a row loads the
// stored value (or marks it null); an edit assigns a new value, whole or through a
// BLOB stream, and marks the cache modified so that posting writes it. Resetting
// forgets both.
#pragma once

#include <string>

namespace arx {

class TArxBlobCache {
 public:
  void Reset();
  // The stored value of a fetched row (unmodified).
  void Load(std::string bytes);
  void LoadNull() { Reset(); }
  // A new value for the pending change; null clears the field.
  void Assign(std::string bytes);
  void AssignNull();

  bool IsNull() const { return is_null_; }
  const std::string& Bytes() const { return bytes_; }
  bool Modified() const { return modified_; }
  // The bytes to change in place (a stream's write): the value is no longer null and
  // counts as modified.
  std::string& Change();

 private:
  std::string bytes_;
  bool is_null_ = true;
  bool modified_ = false;
};

}  // namespace arx
