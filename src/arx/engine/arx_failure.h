// ArxFailure: how the client engine's inner classes report a failure. The function
// interface (arx_client.cpp) catches it, remembers code and text for ArxGetLastError
// and returns the code; it never crosses that interface.
#pragma once

#include <stdexcept>
#include <string>

#include "arx/engine/arx_client.h"

namespace arx {

class ArxFailure : public std::runtime_error {
 public:
  ArxFailure(ArxResult code, const std::string& message) : std::runtime_error(message), code_(code) {}
  ArxResult Code() const { return code_; }

 private:
  ArxResult code_;
};

}  // namespace arx
