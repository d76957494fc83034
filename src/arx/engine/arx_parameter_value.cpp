/*
 * Turns a TArxParameterValue into SQLite terms in two ways: by binding it to a statement
 * parameter, or by building the TArxCell that reading the bound value back would give. Both switch
 * on the same kinds.
 */
#include "arx/engine/arx_parameter_value.h"

namespace arx {

int BindParameterValue(sqlite3_stmt* statement, int index, const TArxParameterValue& value) {
  switch (value.kind) {
    case TArxParameterValue::Kind::kNull: return sqlite3_bind_null(statement, index);
    case TArxParameterValue::Kind::kText:
      // Binding with an explicit byte length keeps embedded NUL bytes, and SQLITE_TRANSIENT makes
      // SQLite copy the bytes before the call returns.
      return sqlite3_bind_text64(statement, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    case TArxParameterValue::Kind::kInteger: return sqlite3_bind_int64(statement, index, value.integer);
    case TArxParameterValue::Kind::kReal: return sqlite3_bind_double(statement, index, value.real);
    case TArxParameterValue::Kind::kBlob:
      return sqlite3_bind_blob64(statement, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT);
  }
  // Reached only for a kind outside the enum, which is reported as a binding failure.
  return SQLITE_MISUSE;
}

TArxCell CellOfParameterValue(const TArxParameterValue& value) {
  TArxCell cell;
  switch (value.kind) {
    // Kinds use SQLite's type codes, the same ones ReadCell stores for cells read from a
    // statement.
    case TArxParameterValue::Kind::kNull: cell.kind = SQLITE_NULL; break;
    case TArxParameterValue::Kind::kText:
      cell.kind = SQLITE_TEXT;
      cell.bytes = value.bytes;
      break;
    case TArxParameterValue::Kind::kInteger:
      cell.kind = SQLITE_INTEGER;
      cell.integer = value.integer;
      break;
    case TArxParameterValue::Kind::kReal:
      cell.kind = SQLITE_FLOAT;
      cell.real = value.real;
      break;
    case TArxParameterValue::Kind::kBlob:
      cell.kind = SQLITE_BLOB;
      cell.bytes = value.bytes;
      break;
  }
  return cell;
}

}  // namespace arx
