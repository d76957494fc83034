// RunChild: runs a program as a child process and collects what it printed and how
// it ended, for tools that must survive their subject crashing (the damage probe).
//
// The child gets no standard input; its standard output and error are captured
// whole. A child still running after `timeout_seconds` is killed (SIGKILL) and
// reported as timed out.
//
// Thread-safety: one call at a time per thread; no shared state.
#pragma once

#include <string>
#include <vector>

namespace kilntool {

struct TChildResult {
  int exit_code = -1;  // when the child exited
  int signal = 0;      // when a signal ended it (SIGKILL after a timeout included)
  bool timed_out = false;
  std::string out;
  std::string err;

  bool Exited() const { return signal == 0 && !timed_out; }
};

// `argv[0]` is the program's path; the environment is the caller's.
TChildResult RunChild(const std::vector<std::string>& argv, int timeout_seconds);

}  // namespace kilntool
