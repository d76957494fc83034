/*
 * Keeps a process-wide set of live TSafeObject addresses under one mutex. Constructors add to it,
 * destructors remove from it and clear the marker, and IsValid tests membership before it reads
 * any marker.
 */
#include "engine/base/safe_object.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace kiln {

namespace {

constexpr std::array<char, 8> kMarker = {'K', 'I', 'L', 'N', '_', 'O', 'B', 'J'};

struct LiveObjects {
  std::mutex lock;
  std::unordered_set<const TSafeObject*> objects;
};

// Never destroyed: objects with static storage may outlive any other static.
LiveObjects& Live() {
  static LiveObjects* live = new LiveObjects;
  return *live;
}

}  // namespace

TSafeObject::TSafeObject() : marker_(kMarker) {
  LiveObjects& live = Live();
  std::lock_guard guard(live.lock);
  live.objects.insert(this);
}

TSafeObject::~TSafeObject() {
  LiveObjects& live = Live();
  std::lock_guard guard(live.lock);
  live.objects.erase(this);
  // The marker is cleared while the lock is still held, after the object has left the set.
  marker_.fill(0);
}

bool TSafeObject::IsValid(const TSafeObject* object) {
  if (object == nullptr) return false;
  LiveObjects& live = Live();
  std::lock_guard guard(live.lock);
  // The marker is read only after membership has proved that the pointer names a live object.
  return live.objects.contains(object) && object->marker_ == kMarker;
}

}  // namespace kiln
