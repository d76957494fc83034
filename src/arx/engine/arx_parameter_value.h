// TArxParameterValue: a value set through the function interface (ArxSetString,
// ArxSetDouble, ...) for a statement's parameter or a live cursor's field, as it will be
// bound to an SQLite statement.
//
// Thread-safety: a plain value; BindParameterValue works on the caller's statement.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "arx/engine/arx_field_codec.h"

namespace arx {

struct TArxParameterValue {
  enum class Kind { kNull, kText, kInteger, kReal, kBlob } kind = Kind::kNull;
  std::string bytes;  // UTF-8 text or blob bytes
  std::int64_t integer = 0;
  double real = 0;
};

// sqlite3_bind_* for one value; returns the SQLite result.
int BindParameterValue(sqlite3_stmt* statement, int index, const TArxParameterValue& value);

// The value as SQLite would deliver it back before column affinity applies.
TArxCell CellOfParameterValue(const TArxParameterValue& value);

}  // namespace arx
