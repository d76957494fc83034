// The server's twins of a remote session's engine objects, named by handles.
//
// TSessionTwins belongs to one server session (not to a connection, so a reconnect
// finds every handle again): an engine session on the server's engine carrying the
// client's session settings, the databases it opened (TDataDirectory twins) and
// its cursors (TDataCursor twins). Handles are 32-bit, issued from one counter per
// session starting at 1 and never reused within it (a session that used up the
// 32-bit range gets no more); 0 names nothing. A handle is
// answered only while its twin is in the session's table and still carries the
// live marker of TSafeObject.
//
// Table uses are counted per database handle (not per directory, which the engine
// shares between handles naming the same database), so that the first opening of a
// table under a handle is known: that is the one whose reply describes the table.
//
// TServerTwins keeps the twins of every session. Free ends them (logout, or a
// detached session that expired): cursors closed, databases closed, the engine
// session freed. ReleaseLocks is for a connection that broke: its edits in progress
// are cancelled and its table locks and semaphores released at once, while the
// rest waits for a reconnect.
//
// Thread-safety: TServerTwins guards its table with its own lock. The twins of one
// session are used under that session's engine lock (SessionLock), which every
// member of TSessionTwins expects its caller to hold; Free and ReleaseLocks take it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/base/safe_object.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "expr/cursor_filter_source.h"
#include "expr/filter_list.h"
#include "remote/remote_connection.h"
#include "server/server_config.h"

namespace kiln {

struct TDatabaseTwin : TSafeObject {
  TDataDirectory* directory = nullptr;
  std::string name;  // as configured
  TDatabaseRights rights;
  std::map<std::string, int> table_uses;  // by TableKey
};

// The filters a client keeps on a server cursor (server_cursor_filters.cpp): the
// cursor's filter list, and the filters by the handles the client was given.
class TFilterTwins {
 public:
  explicit TFilterTwins(TDataCursor& cursor);
  TFilterTwins(const TFilterTwins&) = delete;
  TFilterTwins& operator=(const TFilterTwins&) = delete;
  ~TFilterTwins();

  TFilterList& List() { return list_; }
  std::int32_t Add(TFilter* filter);
  // nullptr when the handle names no filter.
  TFilter* Find(std::int32_t handle) const;
  // Handle 0: every filter.
  void Forget(std::int32_t handle);

 private:
  TDataCursor& cursor_;
  TCursorFilterSource source_;
  TFilterList list_;
  std::map<std::int32_t, TFilter*> handles_;
  std::int32_t last_handle_ = 0;
};

struct TCursorTwin : TSafeObject {
  std::uint32_t database = 0;            // the handle it was created under
  std::unique_ptr<TDataCursor> cursor;   // null while no table is open on it
  std::string table_key;                 // TableKey of the open table's handle name
  // The server cursor stands where the client's does; cleared when a block read sent
  // more records than the client may have taken.
  bool in_step = true;
  bool table_locked = false;
  std::set<std::uint32_t> semaphores;  // held through this cursor
  std::unique_ptr<TFilterTwins> filters;  // made with the first filter; goes before the cursor
};

class TSessionTwins {
 public:
  explicit TSessionTwins(TDataEngine& engine);
  TSessionTwins(const TSessionTwins&) = delete;
  TSessionTwins& operator=(const TSessionTwins&) = delete;
  ~TSessionTwins();

  TDataSession& Session() { return *session_; }
  std::recursive_mutex& SessionLock() { return session_->SessionLock(); }
  void ApplySettings(const TRemoteSessionParams& params);

  std::uint32_t AddDatabase(std::unique_ptr<TDatabaseTwin> database);
  // nullptr when the handle names no live database of this session.
  TDatabaseTwin* Database(std::uint32_t handle) const;
  // Frees the database's cursors, then closes its directory.
  void CloseDatabase(std::uint32_t handle);

  std::uint32_t AddCursor(std::unique_ptr<TCursorTwin> cursor);
  // nullptr when the handle names no live cursor of this session.
  TCursorTwin* Cursor(std::uint32_t handle) const;
  // Opens `table` on the cursor; true when it is the table's first use under the
  // cursor's database handle.
  bool OpenTable(TCursorTwin& twin, const std::string& table, bool exclusive, bool read_only);
  // Closes the cursor's table (its table lock too); nothing when none is open.
  void CloseTable(TCursorTwin& twin);
  void FreeCursor(std::uint32_t handle);

  // Cancels every edit in progress and releases every table lock and semaphore.
  void ReleaseLocks();

 private:
  TDataEngine& engine_;
  TDataSession* session_;
  std::uint32_t last_handle_ = 0;
  std::map<std::uint32_t, std::unique_ptr<TDatabaseTwin>> databases_;
  std::map<std::uint32_t, std::unique_ptr<TCursorTwin>> cursors_;

  std::uint32_t NextHandle();
  // The table lock and the semaphores the cursor took, when they are still held.
  void ReleaseTableLock(TCursorTwin& twin);
};

class TServerTwins {
 public:
  explicit TServerTwins(TDataEngine& engine) : engine_(engine) {}

  // The twins of a session, made (with `params`) at its first table request.
  std::shared_ptr<TSessionTwins> Of(std::int32_t session_id, const TRemoteSessionParams& params);
  // nullptr when the session has none yet.
  std::shared_ptr<TSessionTwins> Find(std::int32_t session_id) const;
  void Free(std::int32_t session_id);
  // Under the session's engine lock, and only while `still_detached` answers true:
  // a reconnect that came first keeps its edits.
  void ReleaseLocks(std::int32_t session_id, const std::function<bool()>& still_detached);
  std::size_t Count() const;

 private:
  TDataEngine& engine_;
  mutable std::mutex lock_;
  std::map<std::int32_t, std::shared_ptr<TSessionTwins>> sessions_;
};

// The form under which table names compare (upper case of the ANSI code page).
std::string TableKey(const std::string& name);

}  // namespace kiln
