/*
 * Helpers for the kilntool tests. FixtureTables finds the fixture folder, and ToolDir makes a
 * scratch folder per test and copies fixture tables into it. RunTool calls RunKilnTool in this
 * process and keeps its exit code and both output streams, and the remaining functions read and
 * write whole files.
 */
#include "kilntool_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kilntool_commands.h"

namespace kilntool::test {

namespace fs = std::filesystem;

fs::path FixtureTables() {
  // KILN_FIXTURES, when set, overrides the folder found from this source file's own location.
  if (const char* dir = std::getenv("KILN_FIXTURES")) return fs::path(dir) / "tables";
  return fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "tables";
}

ToolDir::ToolDir(const std::string& tag)
    : path_(fs::temp_directory_path() / ("kilntool_" + std::to_string(::getpid()) + "_" + tag)) {
  // Clears whatever an earlier run with the same id and tag left behind.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ToolDir::~ToolDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

void ToolDir::CopyFixture(const std::string& table) const {
  for (const char* extension : {".dat", ".idx", ".blb"}) {
    const fs::path source = FixtureTables() / (table + extension);
    // Skips any file a fixture lacks, such as the BLOB file of a table without BLOB fields.
    if (fs::exists(source)) fs::copy_file(source, path_ / (table + extension), fs::copy_options::overwrite_existing);
  }
}

RunResult RunTool(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  RunResult result;
  result.code = RunKilnTool(args, out, err);
  result.out = out.str();
  result.err = err.str();
  return result;
}

nlohmann::json ReadJsonFile(const fs::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

std::vector<std::uint8_t> ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file; a file that cannot be opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFileBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kilntool::test
