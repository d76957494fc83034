// TDynamicConnList: the process-wide connections of data sets that name a path
// instead of a connection component. One connection per path (letter case ignored),
// made on first use and kept until the program ends, when every one is disconnected.
//
// Thread-safety: guarded by one mutex; safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "arx/engine/arx_client.h"

namespace arx {

struct TDynamicConn {
  std::string path;
  ArxHandle handle = 0;
};

class TDynamicConnList {
 public:
  static TDynamicConnList& Instance();

  // The handle for `path`, connecting it (ArxConnect) when it is new. A failed connect
  // raises through the engine-result check and adds nothing.
  ArxHandle HandleFor(const std::string& path);
  int Count() const;
  // Disconnects every entry and empties the list.
  void DisconnectAll();

  ~TDynamicConnList();

 private:
  TDynamicConnList() = default;

  mutable std::mutex mutex_;
  std::vector<TDynamicConn> entries_;
};

}  // namespace arx
