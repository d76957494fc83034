// Helpers for the client engine's tests: a temporary directory and short forms of the
// engine calls that fail the test on an unexpected result.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arx/engine/arx_client.h"

namespace arx::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The calling thread's last error text.
std::string LastErrorText();
std::uint32_t LastErrorCode();

// Creates a dictionary with one user and returns a connection to it.
ArxHandle CreateDictionary(const std::string& path, const std::string& user, const std::string& password);
// Prepares and executes; returns the cursor (0 when the statement gave none).
ArxHandle RunSql(ArxHandle connection, const std::string& sql);
ArxHandle RunWith(ArxHandle statement, const std::vector<std::string>& parameters);

// Every row of a cursor as the text of each field (ArxGetField), from the first row.
std::vector<std::vector<std::string>> Rows(ArxHandle cursor);
std::uint32_t RecordCount(ArxHandle cursor);

}  // namespace arx::test
