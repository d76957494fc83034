// TServerLog: one line per event on a stream shared by every connection thread.
//
// Lines carry a UTC time stamp. Callers never pass secrets (passwords, login
// buffers); user names and addresses are fine, passed through Printable when they
// come from a client so that they cannot forge lines.
//
// Thread-safety: Write may be called from any thread; lines never interleave.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace kiln {

class TServerLog {
 public:
  explicit TServerLog(std::ostream& out) : out_(out) {}
  void Write(std::string_view line);
  // `text` with control characters shown as '?'.
  static std::string Printable(std::string_view text);

 private:
  std::mutex lock_;
  std::ostream& out_;
};

}  // namespace kiln
