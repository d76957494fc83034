/*
 * Stamps each event line with the current UTC time and writes it whole under the lock; Printable
 * masks control bytes in text that came from a client.
 */
#include "server/server_log.h"

#include <chrono>
#include <ctime>
#include <string>

namespace kiln {

void TServerLog::Write(std::string_view line) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  // The stamped line is built before locking, so the lock covers only one write and flush.
  std::size_t size = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);
  std::string stamped(stamp, size);
  stamped.append(line);
  stamped.push_back('\n');
  std::lock_guard guard(lock_);
  out_ << stamped << std::flush;
}

std::string TServerLog::Printable(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    auto byte = static_cast<unsigned char>(c);
    // A line break inside a user name thus shows as '?' and cannot start a second, forged line.
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return shown;
}

}  // namespace kiln
