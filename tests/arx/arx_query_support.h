// Fixtures of the connection and query tests: a generated sample practice (the
// practice list and dictionaries the fix-up reads) shared by a whole suite, and a
// small dictionary of one's own for field and parameter cases.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "arx/arx_connection.h"
#include "arx/arx_engine_support.h"
#include "arx/arx_query.h"

namespace arx::test {

inline constexpr char kSampleUser[] = "user";
inline constexpr char kSamplePassword[] = "marigold";

// A sample installation generated once per process.
class SamplePractices {
 public:
  static const SamplePractices& Get();
  const nlohmann::json& Manifest() const { return manifest_; }
  const nlohmann::json& Practice(int index) const { return manifest_["practices"][static_cast<std::size_t>(index)]; }
  std::string Root() const { return manifest_["root"].get<std::string>(); }

 private:
  SamplePractices();
  TempDir root_;
  nlohmann::json manifest_;
};

// A dictionary connection component as the data module configures it.
std::unique_ptr<TArxConnection> DictionaryConnection(const std::string& dictionary, const std::string& name = "ArxConnection1");

// A query on `connection` with the statement text.
std::unique_ptr<TArxQuery> QueryOn(TArxConnection& connection, const std::string& name, const std::string& sql);

// The values of `column` in every row, walking from the first row to the end.
std::vector<std::string> Column(kiln::TDataSet& data_set, const std::string& column);

// The message of the `Error` that `action` raises, or "(no error)".
template <typename Error>
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace arx::test
