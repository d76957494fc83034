/*
 * Holds the named parameters of a query and rewrites ":name" markers of SQL text into "?"
 * placeholders, optionally creating one TParam per marker. A parameter's data type is inferred
 * from the first non-null value assigned while it is ftUnknown. Name look-ups ignore letter case
 * and return the first match. AssignValues carries type, kind, value and bound state across a
 * reparse by name.
 */
#include "access/params.h"

#include <limits>

#include "platform/ansi_text.h"

namespace kiln {
namespace {

TFieldType DataTypeOfValue(const TVariant& value) {
  switch (value.Type()) {
    case VarType::Boolean: return ftBoolean;
    case VarType::Integer: {
      std::int64_t number = value.AsInt64();
      // A value outside the 32-bit range gives ftLargeint. Example: 3000000000 exceeds 2147483647,
      // so it gives ftLargeint.
      bool fits = number >= std::numeric_limits<std::int32_t>::min() &&
                  number <= std::numeric_limits<std::int32_t>::max();
      return fits ? ftInteger : ftLargeint;
    }
    case VarType::Double: return ftFloat;
    case VarType::Currency: return ftCurrency;
    case VarType::Bcd: return ftBCD;
    case VarType::DateTime: return ftDateTime;
    case VarType::String: return ftString;
    case VarType::Bytes: return ftBlob;
    // Null leaves the type ftUnknown, so a later non-null value can still set it.
    case VarType::Null: break;
  }
  return ftUnknown;
}

bool IsLiteralChar(char c) { return c == '\'' || c == '"' || c == '`'; }

bool IsNameDelimiter(char c) {
  return c == ' ' || c == ',' || c == ';' || c == ')' || c == '\r' || c == '\n';
}

// The name of a marker as written; a name that starts with a literal character
// loses it, and loses its last character too when that is one.
std::string MarkerName(const std::string& written) {
  if (written.empty() || !IsLiteralChar(written.front())) return written;
  std::string name = written.substr(1);
  // Example: `"Cust No"` becomes Cust No, and `"Cust` becomes Cust.
  if (!name.empty() && IsLiteralChar(name.back())) name.pop_back();
  return name;
}

}  // namespace

void TParam::SetValue(const TVariant& value) {
  if (data_type_ == ftUnknown) data_type_ = DataTypeOfValue(value);
  value_ = value;
  bound_ = true;
}

TParam& TParams::Add(const std::string& name) {
  items_.emplace_back(name);
  return items_.back();
}

TParam* TParams::FindParam(const std::string& name) {
  for (auto& param : items_) {
    if (SameText(param.Name(), name)) return &param;
  }
  return nullptr;
}

const TParam* TParams::FindParam(const std::string& name) const {
  // Both overloads share one search, and the const one returns only a const pointer.
  return const_cast<TParams*>(this)->FindParam(name);
}

void TParams::AssignValues(const TParams& old) {
  for (auto& param : items_) {
    const TParam* previous = old.FindParam(param.Name());
    if (previous == nullptr) continue;
    param.SetDataType(previous->DataType());
    param.SetParamType(previous->ParamType());
    // A null previous value is not copied. Bound is copied afterwards because SetValue always
    // marks the parameter bound.
    if (!previous->IsNull()) param.SetValue(previous->Value());
    param.SetBound(previous->Bound());
  }
}

std::string ParseParams(const std::string& sql, bool create, TParams& params) {
  if (create) params.Clear();
  std::string out;
  out.reserve(sql.size());
  bool in_literal = false;
  std::size_t pos = 0;
  while (pos < sql.size()) {
    char c = sql[pos];
    if (c == ':' && !in_literal) {
      // "::" outside a literal emits a single ':' and starts no marker.
      if (pos + 1 < sql.size() && sql[pos + 1] == ':') {
        out += ':';
        pos += 2;
        continue;
      }
      std::size_t name_start = pos + 1;
      std::size_t end = name_start;
      // Quote characters inside the name toggle the same flag, so :"Cust No" runs past the blank
      // to the closing quote.
      while (end < sql.size() && (in_literal || !IsNameDelimiter(sql[end]))) {
        if (IsLiteralChar(sql[end])) in_literal = !in_literal;
        ++end;
      }
      if (create) params.Add(MarkerName(sql.substr(name_start, end - name_start)));
      out += '?';
      pos = end;
      continue;
    }
    if (IsLiteralChar(c)) in_literal = !in_literal;
    out += c;
    ++pos;
  }
  return out;
}

}  // namespace kiln
