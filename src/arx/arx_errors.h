// The exceptions of the Arx access layer and the check that turns a client-engine
// result into one.
//
//   ArxConnectionError  a rule of the connection component was broken (message only).
//   ArxError            a client-engine failure outside any data set; its message is
//                       the engine's last error text.
//   EARXDatabaseError   a client-engine failure (or a component rule, code 5121) of a
//                       data set: engine code, SQL error code and the data set's names.
//
// CheckArxResult is the engine-result check: a non-zero result becomes an
// EARXDatabaseError whose code and text come from ArxGetLastError. While such an error
// is being built on a thread, checks on that thread do nothing, so engine calls made to
// collect its details cannot recurse.
//
// The error hook (SetArxShowErrorHook) is process-wide; install it before the first
// component is used.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "access/database_error.h"
#include "arx/engine/arx_client.h"

namespace arx {

// Code of the failures the components raise themselves.
inline constexpr std::uint32_t kArxComponentErrorCode = 5121;

class ArxConnectionError : public std::runtime_error {
 public:
  explicit ArxConnectionError(const std::string& message) : std::runtime_error(message) {}
};

class ArxError : public std::runtime_error {
 public:
  // Fetches the text of the calling thread's last engine failure.
  explicit ArxError(ArxResult code);
  ArxResult Code() const { return code_; }

 private:
  ArxError(ArxResult code, const std::string& message) : std::runtime_error(message), code_(code) {}
  static std::string LastErrorText();
  ArxResult code_;
};

// Names of the data set an error concerns; all empty for none.
struct TArxErrorSource {
  std::string data_set_name;
  std::string owner_name;
  std::string database_name;
  std::string path;
  std::string table_name;
};

class EARXDatabaseError : public kiln::EDatabaseError {
 public:
  EARXDatabaseError(std::uint32_t code, const std::string& text, const TArxErrorSource& source = {});

  std::uint32_t ErrorCode() const { return code_; }
  // The SQL engine's own code from a "NativeError = n" text (7200 errors), else 0.
  std::int32_t SQLErrorCode() const { return sql_code_; }
  const std::string& DataSetName() const { return source_.data_set_name; }
  const std::string& OwnerName() const { return source_.owner_name; }
  const std::string& DatabaseName() const { return source_.database_name; }
  const std::string& Path() const { return source_.path; }
  const std::string& TableName() const { return source_.table_name; }
  // The column a 5147-5149 failure names, else empty.
  const std::string& ColumnName() const { return column_name_; }

 private:
  std::uint32_t code_;
  std::int32_t sql_code_ = 0;
  TArxErrorSource source_;
  std::string column_name_;
};

// Raises EARXDatabaseError for a non-zero result (see the file comment).
void CheckArxResult(ArxResult result, const TArxErrorSource& source = {});

// Shows an error text to the operator when an engine error's own text cannot be read.
using TArxShowErrorHook = std::function<void(const std::string& text)>;
void SetArxShowErrorHook(TArxShowErrorHook hook);
void ArxShowError(const std::string& text);

}  // namespace arx
