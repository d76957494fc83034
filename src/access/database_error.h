// Exceptions shared by every layer of the data-access stack.
//
// EDatabaseError is the failure of a data-access rule ("Field 'X' not found", ...);
// EKilnEngineError (engine_error.h) derives from it. EConvertError is a failed value
// conversion ("'abc' is not a valid integer value").
#pragma once

#include <stdexcept>
#include <string>

namespace kiln {

class EDatabaseError : public std::runtime_error {
 public:
  explicit EDatabaseError(const std::string& message) : std::runtime_error(message) {}
};

class EConvertError : public std::runtime_error {
 public:
  explicit EConvertError(const std::string& message) : std::runtime_error(message) {}
};

// Raised by the remote layer's socket failure hook; the engine code that follows
// carries the socket error number in its context.
class ESocketError : public std::runtime_error {
 public:
  ESocketError() : std::runtime_error("Socket Error") {}
};

// Formats a component failure: "Name: message" when the component has a name,
// the bare message otherwise.
inline std::string ComponentMessage(const std::string& component_name, const std::string& message) {
  return component_name.empty() ? message : component_name + ": " + message;
}

}  // namespace kiln
