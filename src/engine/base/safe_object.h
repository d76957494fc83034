// TSafeObject: base of engine objects that callers name by handle (directories,
// cursors, filters, BLOB buffers), with a test of whether a handle still names a
// live object.
//
// Each object carries the marker "KILN_OBJ" from construction until destruction
// (the destructor clears it). IsValid does not read through the pointer: live
// objects are kept in a process-wide set, so a stale or foreign pointer is answered
// safely, and only a pointer found in the set is checked for its marker.
//
// Thread-safety: construction, destruction and IsValid may run on any thread; the
// set has its own lock. IsValid says nothing about an object freed right after it
// returns: the owner's lock must keep the object alive while it is used.
#pragma once

#include <array>

namespace kiln {

class TSafeObject {
 public:
  TSafeObject();
  TSafeObject(const TSafeObject&) = delete;
  TSafeObject& operator=(const TSafeObject&) = delete;
  virtual ~TSafeObject();

  static bool IsValid(const TSafeObject* object);

 private:
  std::array<char, 8> marker_;
};

}  // namespace kiln
