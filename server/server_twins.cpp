/*
 * Keeps, for each server session, the engine session plus the databases and cursors a remote
 * client names by handle, and keeps the server-wide table of those per-session holders.
 * TServerTwins::Of creates a TSessionTwins on first use and hands out shared pointers, so a
 * session freed while a request still runs lives until that request drops its pointer. Within a
 * session, databases and cursors draw handles from one counter. Closing a database first frees
 * every cursor created under its handle. Freeing a cursor closes its table, which drops its table
 * lock, its semaphores and its share of the per-handle table use count.
 */
#include "server/server_twins.h"

#include <limits>
#include <utility>
#include <vector>

#include "engine/handle/data_table.h"
#include "platform/ansi_text.h"
#include "server/server_request_error.h"

namespace kiln {

// Upper-casing lets names that differ only in case share one entry in table_uses.
std::string TableKey(const std::string& name) { return AnsiUpperCase(name); }

// The engine session made here is freed only by the destructor, after the twins that use it are
// gone.
TSessionTwins::TSessionTwins(TDataEngine& engine) : engine_(engine), session_(engine.CreateSession()) {}

TSessionTwins::~TSessionTwins() {
  {
    std::lock_guard guard(SessionLock());
    // The handles are copied first because CloseDatabase erases entries from databases_, which
    // would break a walk over the map itself.
    std::vector<std::uint32_t> handles;
    for (const auto& [handle, database] : databases_) handles.push_back(handle);
    for (std::uint32_t handle : handles) {
      try {
        CloseDatabase(handle);
      } catch (const std::exception&) {
        // Closing goes on for the others; the engine session frees what is left.
      }
    }
    // Any cursor twins still left are destroyed here, while the session lock is still held and
    // before the engine session is freed.
    cursors_.clear();
  }
  // This runs outside the guard's scope because the mutex it locked belongs to this engine
  // session.
  engine_.FreeSession(session_);
}

void TSessionTwins::ApplySettings(const TRemoteSessionParams& params) {
  session_->SetForceBufferFlush(params.force_buffer_flush);
  session_->SetStrictChangeDetection(params.strict_change_detection);
  session_->SetLockRetryCount(params.lock_retry_count);
  session_->SetLockWaitTime(params.lock_wait_time);
  // A lock_protocol of 0 selects pessimistic locking; any other value selects optimistic.
  session_->SetLockProtocol(params.lock_protocol == 0 ? TLockProtocol::Pessimistic : TLockProtocol::Optimistic);
  session_->SetProgressSteps(params.progress_steps);
}

void TSessionTwins::ReleaseTableLock(TCursorTwin& twin) {
  // `held` is read before the flag is cleared. The table is unlocked only when this cursor took
  // the lock and the table still reports it locked.
  bool held = twin.table_locked && twin.cursor->Table().DataLocks().TableLocked();
  twin.table_locked = false;
  // std::exchange empties the set before any unlock runs, so even if an unlock throws, the cursor
  // no longer lists those semaphores.
  std::set<std::uint32_t> semaphores = std::exchange(twin.semaphores, {});
  for (std::uint32_t semaphore : semaphores) twin.cursor->Table().UnlockSemaphore(semaphore);
  if (held) twin.cursor->Table().UnlockTable();
}

std::uint32_t TSessionTwins::NextHandle() {
  // At the maximum this throws instead of wrapping, so 0 and earlier handles are never issued
  // again. After 4294967295 handles, every further Add refuses.
  if (last_handle_ == std::numeric_limits<std::uint32_t>::max()) {
    throw TRequestRefusal{KILN_REMOTEINVREQUEST, {.detail = "the session has used up its handles"}};
  }
  // Pre-increment makes the first handle 1.
  return ++last_handle_;
}

std::uint32_t TSessionTwins::AddDatabase(std::unique_ptr<TDatabaseTwin> database) {
  // The handle is obtained before the twin is stored, so a refusal leaves the map unchanged.
  std::uint32_t handle = NextHandle();
  databases_[handle] = std::move(database);
  return handle;
}

TDatabaseTwin* TSessionTwins::Database(std::uint32_t handle) const {
  auto found = databases_.find(handle);
  // Both the twin and its directory must still carry TSafeObject's live marker; a stale entry
  // yields nullptr.
  if (found == databases_.end() || !TSafeObject::IsValid(found->second.get())) return nullptr;
  if (!TSafeObject::IsValid(found->second->directory)) return nullptr;
  return found->second.get();
}

void TSessionTwins::CloseDatabase(std::uint32_t handle) {
  auto found = databases_.find(handle);
  if (found == databases_.end()) return;
  // Cursor handles are collected first because FreeCursor erases from cursors_ while the loop
  // would still be walking it.
  std::vector<std::uint32_t> cursors;
  for (const auto& [cursor_handle, cursor] : cursors_) {
    if (cursor->database == handle) cursors.push_back(cursor_handle);
  }
  for (std::uint32_t cursor : cursors) FreeCursor(cursor);
  // The directory pointer is saved before erase destroys the twin holding it. The directory is
  // closed last, once none of this handle's cursors use it.
  TDataDirectory* directory = found->second->directory;
  databases_.erase(found);
  session_->CloseDirectory(directory);
}

std::uint32_t TSessionTwins::AddCursor(std::unique_ptr<TCursorTwin> cursor) {
  std::uint32_t handle = NextHandle();
  cursors_[handle] = std::move(cursor);
  return handle;
}

TCursorTwin* TSessionTwins::Cursor(std::uint32_t handle) const {
  auto found = cursors_.find(handle);
  // Only the cursor twin's own marker is checked, not that of the database it was created under.
  if (found == cursors_.end() || !TSafeObject::IsValid(found->second.get())) return nullptr;
  return found->second.get();
}

bool TSessionTwins::OpenTable(TCursorTwin& twin, const std::string& table, bool exclusive, bool read_only) {
  // Requires twin.database to name a live database of this session.
  TDatabaseTwin* database = Database(twin.database);
  twin.cursor = database->directory->OpenCursor(table, exclusive, read_only);
  // The key comes from the name the engine reports for the opened table, not from `table` as
  // passed in.
  twin.table_key = TableKey(twin.cursor->Table().Name());
  twin.in_step = true;
  // Returns true only when this open raises the count from 0 to 1. A second cursor on the same
  // table under the same handle gets false.
  return ++database->table_uses[twin.table_key] == 1;
}

void TSessionTwins::CloseTable(TCursorTwin& twin) {
  if (!twin.cursor) return;
  // Filters go first because TFilterTwins holds a reference to the cursor.
  twin.filters.reset();
  // Locks are released while the cursor still exists, since ReleaseTableLock reaches the table
  // through it.
  ReleaseTableLock(twin);
  // Moving the cursor out nulls twin.cursor at once, so a repeated CloseTable returns immediately.
  std::unique_ptr<TDataCursor> cursor = std::move(twin.cursor);
  // The count is touched only while the handle still answers. The entry is erased at zero, so a
  // later open counts as a first use again.
  if (TDatabaseTwin* database = Database(twin.database)) {
    auto uses = database->table_uses.find(twin.table_key);
    if (uses != database->table_uses.end() && --uses->second <= 0) database->table_uses.erase(uses);
  }
  twin.table_key.clear();
  cursor.reset();  // gives the table handle's use back
}

void TSessionTwins::FreeCursor(std::uint32_t handle) {
  auto found = cursors_.find(handle);
  if (found == cursors_.end()) return;
  // The twin leaves the map before its table is closed, so the handle stops answering even if
  // closing throws. The twin is destroyed when this returns.
  std::unique_ptr<TCursorTwin> twin = std::move(found->second);
  cursors_.erase(found);
  CloseTable(*twin);
}

void TSessionTwins::ReleaseLocks() {
  for (auto& [handle, twin] : cursors_) {
    // Cursors without a table are skipped. The twins and their open tables remain; only edits,
    // table locks and semaphores go.
    if (!twin->cursor) continue;
    try {
      twin->cursor->CancelEdit();
      ReleaseTableLock(*twin);
    } catch (const std::exception&) {
      // Every other cursor still gets its locks released.
    }
  }
}

std::shared_ptr<TSessionTwins> TServerTwins::Of(std::int32_t session_id, const TRemoteSessionParams& params) {
  std::lock_guard guard(lock_);
  // operator[] inserts an empty slot for a new id, which is filled just below; `params` apply only
  // on that creation.
  std::shared_ptr<TSessionTwins>& twins = sessions_[session_id];
  if (!twins) {
    twins = std::make_shared<TSessionTwins>(engine_);
    twins->ApplySettings(params);
  }
  return twins;
}

std::shared_ptr<TSessionTwins> TServerTwins::Find(std::int32_t session_id) const {
  std::lock_guard guard(lock_);
  auto found = sessions_.find(session_id);
  // Unlike Of, this never inserts an entry.
  return found == sessions_.end() ? nullptr : found->second;
}

void TServerTwins::Free(std::int32_t session_id) {
  std::shared_ptr<TSessionTwins> twins;
  {
    std::lock_guard guard(lock_);
    auto found = sessions_.find(session_id);
    if (found == sessions_.end()) return;
    // The twins are moved out under lock_ but destroyed only when this function returns. Their
    // destructor, which closes everything under the session lock, therefore never runs while the
    // server-wide lock is held.
    twins = std::move(found->second);
    sessions_.erase(found);
  }
  // The last holder (this call, or a request still running) frees the twins.
}

void TServerTwins::ReleaseLocks(std::int32_t session_id, const std::function<bool()>& still_detached) {
  // Find releases lock_ before the session lock is taken.
  std::shared_ptr<TSessionTwins> twins = Find(session_id);
  if (!twins) return;
  std::lock_guard guard(twins->SessionLock());
  // still_detached is asked only once the session lock is held, so a request already holding that
  // lock finishes before the check.
  if (still_detached()) twins->ReleaseLocks();
}

std::size_t TServerTwins::Count() const {
  std::lock_guard guard(lock_);
  return sessions_.size();
}

}  // namespace kiln
