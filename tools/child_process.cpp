/*
 * Runs a program in a forked child with standard input from /dev/null and standard output and
 * error fed through two pipes, then reads both pipes in the parent until they close or a deadline
 * passes. TPipe owns the two descriptors of each pipe and closes whichever are still open when it
 * goes out of scope. The child duplicates the write ends onto descriptors 1 and 2 before execv.
 * The parent closes its own write ends before reading, or the pipes would never reach end of file.
 * A child still running at the deadline is killed, and every child is reaped with waitpid.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace kilntool {
namespace {

class TPipe {
 public:
  TPipe() {
    // O_CLOEXEC keeps the original pipe descriptors out of the executed program, so only the
    // copies that dup2 puts on 1 and 2 survive execv.
    if (::pipe2(ends_, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
  }
  ~TPipe() {
    CloseRead();
    CloseWrite();
  }
  int Read() const { return ends_[0]; }
  int Write() const { return ends_[1]; }
  void CloseRead() { Close(ends_[0]); }
  void CloseWrite() { Close(ends_[1]); }

 private:
  // Setting the descriptor to -1 makes a second close, such as the destructor after CloseWrite, a
  // no-op.
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int ends_[2] = {-1, -1};
};

[[noreturn]] void ExecChild(const std::vector<std::string>& argv, const TPipe& out, const TPipe& err) {
  int null_input = ::open("/dev/null", O_RDONLY);
  // Any failed set-up step exits with 127, the same code as a failed execv, and _exit runs none of
  // the atexit handlers or stdio flushes inherited from the parent.
  if (null_input < 0 || ::dup2(null_input, 0) < 0 || ::dup2(out.Write(), 1) < 0 || ::dup2(err.Write(), 2) < 0)
    ::_exit(127);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Drains both pipes until they close or the deadline passes; false on the deadline.
bool Collect(int out_fd, int err_fd, std::string& out, std::string& err,
             std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    // The wait is recomputed on every pass, so repeated wakeups cannot stretch the total past the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

}  // namespace

TChildResult RunChild(const std::vector<std::string>& argv, int timeout_seconds) {
  if (argv.empty()) throw std::invalid_argument("no program to run");
  TPipe out, err;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pid == 0) ExecChild(argv, out, err);
  out.CloseWrite();
  err.CloseWrite();

  TChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  if (!Collect(out.Read(), err.Read(), result.out, result.err, deadline)) {
    result.timed_out = true;
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  // Retrying on EINTR makes sure the child is reaped even when a signal arrives during the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace kilntool
