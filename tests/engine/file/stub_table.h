// A table stand-in for file-level tests: no transaction unless asked, no strict
// change detection, and a record of whether anything was written.
#pragma once

#include "engine/file/buffered_file.h"

namespace kiln::test {

class TStubTable : public TBufferedTable {
 public:
  bool InTransaction() const override { return in_transaction; }
  bool WrittenSinceOpen() const override { return written; }
  void MarkWritten() override { written = true; }
  bool StrictChangeDetection() const override { return false; }
  bool ForceBufferFlush() const override { return false; }

  bool written = false;
  bool in_transaction = false;
};

}  // namespace kiln::test
