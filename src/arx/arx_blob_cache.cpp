/*
 * Keeps one field's bytes with two flags: Load and Reset describe the stored row as unmodified,
 * while Assign, AssignNull and Change record a pending edit by setting modified_.
 */
#include "arx/arx_blob_cache.h"

#include <utility>

namespace arx {

void TArxBlobCache::Reset() {
  bytes_.clear();
  is_null_ = true;
  modified_ = false;
}

void TArxBlobCache::Load(std::string bytes) {
  bytes_ = std::move(bytes);
  is_null_ = false;
  modified_ = false;
}

void TArxBlobCache::Assign(std::string bytes) {
  bytes_ = std::move(bytes);
  is_null_ = false;
  modified_ = true;
}

void TArxBlobCache::AssignNull() {
  bytes_.clear();
  is_null_ = true;
  modified_ = true;
}

std::string& TArxBlobCache::Change() {
  is_null_ = false;
  modified_ = true;
  return bytes_;
}

}  // namespace arx
