/*
 * These helpers run external programs for the tests and compare folders. RunProgram forks,
 * redirects the child's standard streams, sets the registry folder in the environment, execs the
 * program, waits for it and reads back what it wrote; Dump and RunFix go through it. FolderBytes
 * takes a snapshot of a folder's files and ChangedFiles compares two snapshots.
 */
#include "app/e2e/program_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "platform/csv_text.h"

namespace cxfix::test {
namespace {

// Reads until end of file; a read error also ends the loop and keeps what was read so far.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& registry) {
  // Output goes to unlinked temporary files rather than pipes. A full pipe could block the child
  // while the parent waits in waitpid; the files stay usable through their open descriptors.
  char out_name[] = "/tmp/cxfix-out-XXXXXX";
  char err_name[] = "/tmp/cxfix-err-XXXXXX";
  int out_fd = ::mkstemp(out_name);
  int err_fd = ::mkstemp(err_name);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(out_name);
  ::unlink(err_name);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Standard input is /dev/null, so a program that prompts reads end of file instead of waiting.
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // The variable is set only in the child, so the test process's environment never changes.
    if (!registry.empty()) ::setenv("CXFIX_REGISTRY_DIR", registry.c_str(), 1);
    // execv takes char*, hence the const_cast; if execv fails, the child exits with 127.
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ProgramResult result;
  // A child killed by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives
  // 137.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::lseek(out_fd, 0, SEEK_SET);
  ::lseek(err_fd, 0, SEEK_SET);
  // The child shared these descriptors' file offsets, which is why both were rewound to the start
  // before reading.
  result.out = ReadAll(out_fd);
  result.err = ReadAll(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  return result;
}

std::vector<std::vector<std::string>> Dump(const std::string& directory, const std::string& table) {
  // No registry folder is passed to the dump, and a non-zero exit throws with the error output in
  // the message.
  ProgramResult dump = RunProgram(KILNTOOL_PROGRAM, {"dump", directory, table});
  if (dump.code != 0) throw std::runtime_error("kilntool dump failed: " + dump.err);
  return kiln::ParseCsv(dump.out);
}

std::vector<std::pair<std::string, std::string>> FolderBytes(const std::string& directory) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    // Subfolders are skipped along with the lock file, so a new directory does not show up here.
    if (!entry.is_regular_file() || entry.path().filename() == "kiln.lck") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files.emplace_back(entry.path().filename().string(),
                       std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  // Sorting by name makes snapshots independent of the order the directory is listed in.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> ChangedFiles(const std::vector<std::pair<std::string, std::string>>& a,
                                      const std::vector<std::pair<std::string, std::string>>& b) {
  // Names in b that are missing from a or differ in bytes come first, in b's order. Each matched
  // name is erased, so the names left over exist only in a and are appended in name order.
  std::map<std::string, const std::string*> left;
  for (const auto& [name, bytes] : a) left[name] = &bytes;
  std::vector<std::string> changed;
  for (const auto& [name, bytes] : b) {
    auto found = left.find(name);
    if (found == left.end() || *found->second != bytes) changed.push_back(name);
    if (found != left.end()) left.erase(found);
  }
  for (const auto& [name, bytes] : left) changed.push_back(name);
  return changed;
}

}  // namespace cxfix::test
