/*
 * Keeps one engine connection per path, matched without regard to letter case and made on the
 * first request for it. Each call takes the single mutex. DisconnectAll, which the destructor of
 * the function-local static instance also runs, disconnects every entry and empties the list.
 */
#include "arx/arx_dynamic_conn_list.h"

#include "arx/arx_errors.h"
#include "platform/ansi_text.h"

namespace arx {

TDynamicConnList& TDynamicConnList::Instance() {
  static TDynamicConnList list;
  return list;
}

TDynamicConnList::~TDynamicConnList() { DisconnectAll(); }

ArxHandle TDynamicConnList::HandleFor(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (const TDynamicConn& entry : entries_) {
    if (kiln::SameText(entry.path, path)) return entry.handle;
  }
  ArxHandle handle = 0;
  CheckArxResult(ArxConnect(path.c_str(), &handle));
  entries_.push_back(TDynamicConn{path, handle});
  return handle;
}

int TDynamicConnList::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(entries_.size());
}

void TDynamicConnList::DisconnectAll() {
  std::lock_guard lock(mutex_);
  // The results of ArxDisconnect are not checked, and the list is emptied whatever they are.
  for (const TDynamicConn& entry : entries_) ArxDisconnect(entry.handle);
  entries_.clear();
}

}  // namespace arx
