// Raising an engine error that names a table (and a field of it).
#pragma once

#include <string>

#include "engine/core/data_engine.h"

namespace kiln {

[[noreturn]] inline void RaiseTableError(TDataEngine& engine, EngineErrorCode code, const std::string& table,
                                         const std::string& field = {}) {
  ErrorArgs args;
  args.field = field;
  args.table = table;
  engine.RaiseError(code, args);
}

}  // namespace kiln
