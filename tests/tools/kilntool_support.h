// Running kilntool in-process on scratch copies of tables, for the kilntool tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kilntool::test {

std::filesystem::path FixtureTables();

// A fresh folder under the temporary path, removed again by the destructor.
class ToolDir {
 public:
  explicit ToolDir(const std::string& tag);
  ~ToolDir();
  ToolDir(const ToolDir&) = delete;
  ToolDir& operator=(const ToolDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::string Str() const { return path_.string(); }
  // Copies the fixture table's files (data, index and BLOB when present) here.
  void CopyFixture(const std::string& table) const;

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

RunResult RunTool(const std::vector<std::string>& args);

nlohmann::json ReadJsonFile(const std::filesystem::path& path);
std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void WriteText(const std::filesystem::path& path, const std::string& text);
std::vector<std::string> Lines(const std::string& text);

}  // namespace kilntool::test
