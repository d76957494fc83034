// What a server request answers when it is refused: the engine code and the
// context texts of the error reply.
//
// Request handlers throw TRequestRefusal for what they refuse themselves (a handle
// that names nothing, items that do not fit, a missing right); engine failures come
// as EKilnEngineError and are answered with their own code and context.
#pragma once

#include <cstdint>
#include <string>

#include "access/engine_error.h"

namespace kiln {

// The context texts of an error reply.
struct TServerErrorContext {
  std::string user, database, table, field, index, detail, procedure, event;
  std::int32_t line = 0;
  std::int32_t column = 0;
};

struct TRequestRefusal {
  EngineErrorCode code = 0;
  TServerErrorContext context;
};

}  // namespace kiln
