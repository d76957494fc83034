/*
 * Turns failed engine results into exceptions, taking the code and text from the engine's last
 * error and reading a column name and an SQL code out of the text. While an error is being built,
 * a scope guard sets a thread-local flag that makes further checks on that thread return at once.
 * The show-error hook is a mutex-guarded function-local static. ArxShowError copies it under the
 * lock and calls it outside the lock, and writes to standard error when no hook is set.
 */
#include "arx/arx_errors.h"

#include <cstdio>
#include <mutex>

#include "access/variant.h"
#include "platform/ansi_text.h"

namespace arx {
namespace {

// Per thread, so an error being built on one thread does not silence checks on other threads.
thread_local bool building_error = false;

std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}

TArxShowErrorHook& ShowErrorHook() {
  static TArxShowErrorHook hook;
  return hook;
}

// The name inside the double quotes that follow the word "column".
std::string ColumnNameOf(const std::string& text) {
  const std::string upper = kiln::AnsiUpperCase(text);
  // The word is found in an upper-case copy, and the quotes are then searched for in the original
  // text from that position: 'column "Name" is read-only' gives Name.
  const std::size_t word = upper.find("COLUMN");
  if (word == std::string::npos) return "";
  const std::size_t open = text.find('"', word);
  if (open == std::string::npos) return "";
  const std::size_t close = text.find('"', open + 1);
  if (close == std::string::npos) return "";
  return text.substr(open + 1, close - open - 1);
}

std::int32_t SqlErrorCodeOf(const std::string& text) {
  const std::string upper = kiln::AnsiUpperCase(text);
  static constexpr char kMarker[] = "NATIVEERROR = ";
  // Only texts that contain "ERROR 7200:" carry an SQL code: "... NativeError = 2121; ..." gives
  // 2121. A missing marker or text that is not a number gives 0.
  if (upper.find("ERROR 7200:") == std::string::npos) return 0;
  const std::size_t marker = upper.find(kMarker);
  if (marker == std::string::npos) return 0;
  const std::size_t start = marker + sizeof kMarker - 1;
  const std::size_t end = text.find(';', start);
  std::int64_t value = 0;
  if (!kiln::TextToInt64(text.substr(start, end == std::string::npos ? std::string::npos : end - start), value)) {
    return 0;
  }
  // A number outside the 32-bit range also gives 0 rather than a wrapped value.
  if (value < INT32_MIN || value > INT32_MAX) return 0;
  return static_cast<std::int32_t>(value);
}

class BuildingError {
 public:
  BuildingError() { building_error = true; }
  ~BuildingError() { building_error = false; }
  BuildingError(const BuildingError&) = delete;
  BuildingError& operator=(const BuildingError&) = delete;
};

}  // namespace

ArxError::ArxError(ArxResult code) : ArxError(code, LastErrorText()) {}

std::string ArxError::LastErrorText() {
  std::uint32_t code = 0;
  char text[kArxErrorTextLength + 1] = {};
  std::uint16_t length = kArxErrorTextLength;
  // When the text itself cannot be read, the operator is told through the hook and the message is
  // empty.
  if (ArxGetLastError(&code, text, &length) != ARX_SUCCESS) {
    ArxShowError("Arx Exception Error");
    return "";
  }
  return std::string(text, std::min<std::size_t>(length, kArxErrorTextLength));
}

EARXDatabaseError::EARXDatabaseError(std::uint32_t code, const std::string& text, const TArxErrorSource& source)
    : kiln::EDatabaseError(kiln::ComponentMessage(source.data_set_name, text)), code_(code), source_(source) {
  // Only codes 5147 to 5149 get a column name; for any other code it stays empty.
  if (code >= 5147 && code <= 5149) column_name_ = ColumnNameOf(text);
  sql_code_ = SqlErrorCodeOf(text);
}

void CheckArxResult(ArxResult result, const TArxErrorSource& source) {
  // Also returns while an error is already being built on this thread, so engine calls made while
  // collecting details cannot recurse.
  if (result == ARX_SUCCESS || building_error) return;
  BuildingError guard;
  std::uint32_t code = result;
  char text[kArxErrorTextLength + 1] = {};
  std::uint16_t length = kArxErrorTextLength;
  std::string message;
  if (ArxGetLastError(&code, text, &length) == ARX_SUCCESS) {
    message.assign(text, std::min<std::size_t>(length, kArxErrorTextLength));
    // If the engine's last error reports success, the failing result is kept as the code.
    if (code == ARX_SUCCESS) code = result;
  } else {
    code = result;
  }
  throw EARXDatabaseError(code, message, source);
}

void SetArxShowErrorHook(TArxShowErrorHook hook) {
  std::lock_guard lock(HookMutex());
  ShowErrorHook() = std::move(hook);
}

void ArxShowError(const std::string& text) {
  TArxShowErrorHook hook;
  {
    std::lock_guard lock(HookMutex());
    hook = ShowErrorHook();
  }
  if (hook) {
    hook(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

}  // namespace arx
