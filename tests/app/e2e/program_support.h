// Running the real clinidex-fix and kilntool for the end-to-end tests: fork/exec
// with a registry folder of the test's own, output and exit code collected.
#pragma once

#include <string>
#include <vector>

namespace cxfix::test {

struct ProgramResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args`; `registry` becomes CXFIX_REGISTRY_DIR. Standard input
// is /dev/null.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& registry = "");

inline ProgramResult RunFix(const std::vector<std::string>& args, const std::string& registry) {
  return RunProgram(CXFIX_PROGRAM, args, registry);
}

// `kilntool dump DIR TABLE` as CSV rows (header first).
std::vector<std::vector<std::string>> Dump(const std::string& directory, const std::string& table);

// The bytes of every file in `directory` (not below), by name; the engine's lock
// file (coordination, not data) is left out.
std::vector<std::pair<std::string, std::string>> FolderBytes(const std::string& directory);

// The names of the files whose bytes differ between two FolderBytes results (or that
// only one has).
std::vector<std::string> ChangedFiles(const std::vector<std::pair<std::string, std::string>>& a,
                                      const std::vector<std::pair<std::string, std::string>>& b);

}  // namespace cxfix::test
