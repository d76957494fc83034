// The read and write sections of TDataCursor: the table locks one cursor
// operation holds, with the synchronisation after changes made by others.
// Private to the cursor's sources.
#pragma once

#include <exception>

#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/lock/data_table_locks.h"

namespace kiln {

// Takes the table's read lock under strict change detection (else asks the handle
// to look at the file's change counter) and synchronises the cursor when the
// table changed; releases the lock when the operation ends, also by an error.
class TDataCursor::ReadSection {
 public:
  explicit ReadSection(TDataCursor& cursor) : cursor_(cursor) {
    cursor.ForgetKeptImage();
    bool reported = false;
    if (!cursor.SkipsLocking()) {
      if (cursor.table_->StrictChangeDetection()) {
        reported = cursor.table_->BeginRead();
        locked_ = true;
      } else {
        reported = cursor.table_->CheckForChanges();
      }
    }
    try {
      cursor.CheckChanged(reported);
    } catch (...) {
      Leave();
      throw;
    }
  }
  ~ReadSection() {
    cursor_.ForgetKeptImage();
    Leave();
  }
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;

 private:
  void Leave() {
    if (cursor_.record_lock_read_) {
      cursor_.record_lock_read_ = false;
      cursor_.table_->EndRead();
    }
    if (locked_) cursor_.table_->EndRead();
    locked_ = false;
  }
  TDataCursor& cursor_;
  bool locked_ = false;
};

// The table's write lock for one change (none for an exclusive or read-only-by-
// attribute handle, nor when this handle already holds it); synchronises the
// cursor when the table changed. Released when the change ends; when it ends by an
// error, the handle undoes what the change wrote (TDataTable::EndWrite).
class TDataCursor::WriteSection {
 public:
  explicit WriteSection(TDataCursor& cursor) : cursor_(cursor), exceptions_(std::uncaught_exceptions()) {
    cursor.ForgetKeptImage();
    if (cursor.SkipsLocking()) return;
    TDataTableLocks* locks = cursor.table_->Locks();
    bool held = locks != nullptr && locks->Holds(TDataTableLocks::kWriteHeld);
    bool reported = cursor.table_->BeginWrite();
    locked_ = !held;
    try {
      cursor.CheckChanged(reported);
    } catch (...) {
      Leave();
      throw;
    }
  }
  ~WriteSection() {
    cursor_.ForgetKeptImage();
    Leave(std::uncaught_exceptions() > exceptions_);
  }
  WriteSection(const WriteSection&) = delete;
  WriteSection& operator=(const WriteSection&) = delete;

 private:
  void Leave(bool failed = false) {
    if (cursor_.record_lock_read_) {
      cursor_.record_lock_read_ = false;
      cursor_.table_->EndRead();
    }
    if (locked_) cursor_.table_->EndWrite(failed);
    locked_ = false;
  }
  TDataCursor& cursor_;
  const int exceptions_;
  bool locked_ = false;
};

}  // namespace kiln
